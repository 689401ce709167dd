// One whole test node: the pieces of the client built so far, assembled from a NodeConfig
// and wired as the core wires them.
//
//   host store (peers.json, with the seed file the node writes)
//   pool ──(PoolBackbone)──> ultrapeer server      (the core's adapters; one listen port)
//   pool ──(PoolSender)────> search service
//   pool ──(PoolEndpoints)─> sharing engine        (root/downloads and root/shared)
//   download manager (root/downloads, state in root/data/download-state):
//     owned check and completed downloads -> sharing engine
//     files still downloading (the core's adapters) -> sharing engine's partial files
//   backbone hook: sharing engine (queries, hit back over the same link)
//                  -> server.HandleBackboneMessage -> search.HandleMessage
//   leaf hook:     sharing engine (queries, hit back to that leaf)
//   listener:      HTTP requests to the sharing engine's upload server
//   route table:   the engine's tokens as the leaf table and the ultrapeer's presence
//                  bitmap; a change of the shared set republishes it
//
// Host caches (web and UDP) and UPnP are off by configuration and no built-in seeds are
// added, so the node dials only its seeds and the hosts they lead to.
//
// Besides its log (standard error) the node emits events (standard output):
//   listening {port}          the listen port is open
//   proven {peer, direction, at_ms}  a pool session passed its proof (at_ms: the machine's
//                             steady clock in milliseconds, within the watch interval)
//   advertised {endpoint}     the endpoint the pool announces in pongs and handshakes
//                             changed
//   peer_lost {peer}          a proven session left the pool
//   leaf_ready {leaf}         (ultrapeer) a hosted leaf's route table is complete
//   pool_sent {peer, type, at_ms}  every message a pool session wrote (not with
//                             --query-events off); at_ms is the machine's steady clock in
//                             milliseconds
//   reachable {remote}        the first inbound connection from a public address: from
//                             here on the node's queries no longer say "firewalled"
//   query {from, text, ttl, hops}   every query handed to the sharing engine (not with
//                             --query-events off)
//   hit_sent / hit_failed {to, ttl, files}  every hit the engine sent back
//   report {...}              the end of a search, with its groups
//   download {type, sha1, name, position, completed, size, path, error}
//                             every event of the download manager ("queued", "started",
//                             "progress", "completed", "paused", "failed", ...)
//   download_refused {error}  a download command the manager did not take
//   download_limit {kib, error}  the answer to a download limit command
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/detail/adapters.h"
#include "downloads/manager.h"
#include "node/events.h"
#include "node/node_config.h"
#include "peers/host_store.h"
#include "peers/manager.h"
#include "quarantine/quarantine.h"
#include "search/service.h"
#include "sharing/engine.h"
#include "ultrapeer/server.h"

namespace marlix::testnode {

// How often the node looks for state changes to report as events.
inline constexpr std::chrono::milliseconds kWatchInterval{100};
// Name of the seed file in the data folder, as the desktop program names it.
inline constexpr std::string_view kSeedFileName = "bootstrap-peers.txt";
inline constexpr std::string_view kHostStoreFileName = "peers.json";
// The user's shared folder and the downloads folder (always shared), under the root.
inline constexpr std::string_view kSharedFolderName = "shared";
inline constexpr std::string_view kDownloadsFolderName = "downloads";
// The download manager's state folder, under the data folder.
inline constexpr std::string_view kDownloadStateFolderName = "download-state";

// Thread-safety: Start, StartSearch, the download commands and Stop are called from one
// thread (the command loop); the pieces run on their own threads in between.
class Node {
 public:
  // Builds every piece; nothing runs yet. `events` must outlive the node.
  static Result<std::unique_ptr<Node>> Open(const NodeConfig& cfg, EventLog& events, Logger logger);
  // Stops the node when Stop was not called.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Starts the pool ("peer-network"), the server ("ultrapeer-listener") and the watcher.
  void Start();
  // Runs one classic search on a thread of its own and emits its final report.
  void StartSearch(std::string text);
  // Queues the download of a job given in its JSON form ({"name", "size", "sha1",
  // "sources": [{"endpoint"}...]}), as a user queues a search result; a refusal is emitted.
  void QueueDownload(std::string_view job_json);
  // The download speed limit setting in KiB/s (0: unlimited); the answer is emitted.
  void SetDownloadLimit(std::string_view kib);
  // Ends every thread; the first error the pool or the server returned. Calling it again
  // does nothing.
  Result<> Stop();

 private:
  Node(const NodeConfig& cfg, EventLog& events, Logger logger);
  // Files still downloading that hold a verified chunk, as the sharing engine lists them.
  std::vector<sharing::PartialFile> partialFiles();
  // The core's backbone and leaf message hooks.
  void onBackboneMessage(std::string_view peer, const gnutella::Message& m);
  void onLeafMessage(std::string_view label, const gnutella::Message& m);
  // Hands a query to the sharing engine, reporting it and the hit sent through `send`.
  void answerQuery(std::string_view label, const gnutella::Message& m,
                   const std::function<Result<>(const gnutella::Message&)>& send);
  // Every message a pool session wrote (under its write lock: only emits).
  void onPoolSent(std::string_view peer, const gnutella::Message& m);
  // The listener's report of every accepted connection: one from a public address proves
  // that others can reach the node (the core adds a port mapping; the node maps none).
  void onInboundConnection(std::string_view remote);
  void watch(const Context& ctx);
  void runSearch(const Context& ctx, const std::string& text);
  // Emits the download manager's events and tells the sharing engine when the set of
  // files still downloading with verified chunks changed (their route-table tokens).
  void pumpDownloadEvents(const Context& ctx);

  const NodeConfig cfg_;
  EventLog& events_;
  const Logger logger_;

  // Whether the node is known to be reachable: the search service's reachability. Before
  // the pieces that read it, so it outlives them.
  std::atomic<bool> reachable_{false};

  // Built in this order by Open and destroyed in reverse: the server goes before the
  // adapters and the pool it calls.
  std::unique_ptr<quarantine::Quarantine> quarantine_;
  std::shared_ptr<peers::Store> store_;
  std::unique_ptr<search::Service> search_;
  std::unique_ptr<sharing::Engine> sharing_;
  std::unique_ptr<downloads::Manager> downloads_;
  std::shared_ptr<peers::Manager> pool_;
  std::unique_ptr<core::detail::PoolBackbone> backbone_;
  std::unique_ptr<core::detail::PoolSender> sender_;
  std::unique_ptr<ultrapeer::Server> server_;

  Context ctx_;
  CancelFunc cancel_;
  bool started_ = false;
  bool stopped_ = false;
  std::thread pool_thread_, server_thread_, watch_thread_, downloads_thread_, download_events_;
  std::mutex result_mu_;
  std::optional<Error> pool_error_, server_error_, downloads_error_;  // guarded by result_mu_
  std::vector<std::thread> searches_;
};

}  // namespace marlix::testnode
