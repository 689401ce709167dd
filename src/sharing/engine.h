// The sharing engine: the one object through which the rest of the system uses the shared
// files. It owns the node identity, the shared library, the per-file counters and the
// upload server, answers incoming queries with a QUERY HIT, offers verified chunks of
// files still downloading (in those answers and in the route-table tokens), tells the rest
// of the system when the local route table should be republished, and builds the views
// the status polls read.
//
// The core builds one engine at start-up and then connects it: the endpoint provider (the
// peer pool), the partial-file providers (the download manager's partial-file view), the
// alternate-location hooks (the content catalog and the download manager) and the
// route-table notifier. Until the endpoint provider is set, queries are matched and
// counted but not answered.
//
// The engine starts no thread: every operation runs on its caller's thread (start-up, the
// reader threads of the Gnutella connections, the listener's connection threads, the
// request threads of the core and the desktop bridge).
//
// Files: engine.cpp (construction, settings, the shared set, queries), engine_views.cpp
// (the views and their JSON).
//
// Thread-safety: every method is safe from any thread. mu_ guards the identity and the
// installed collaborators; setters take it for writing, readers copy under it and release
// it before calling anything. Nickname changes are serialised by nickname_mu_ (taken before
// mu_), held across the identity file's write; mu_ is taken only to publish the new
// identity, so queries answered meanwhile do not wait for the disk. Callbacks (the
// notifier, the providers, the send callback) and the library, counters and upload server
// (each with its own locks) are always called with mu_ released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "gnutella/message.h"
#include "gnutella/query_routing.h"
#include "sharing/identity.h"
#include "sharing/library.h"
#include "sharing/query_hit.h"
#include "sharing/records.h"
#include "sharing/stats_store.h"
#include "sharing/upload_server.h"

namespace marlix {
class JsonWriter;
namespace net {
class BufferedReader;
class Conn;
}  // namespace net
}  // namespace marlix

namespace marlix::sharing {

inline constexpr std::string_view kIdentityFileName = "identity.json";
inline constexpr std::string_view kLibraryCacheFileName = "shared-library-cache.json";
inline constexpr std::string_view kStatsFileName = "shared-stats.json";
inline constexpr std::string_view kCompletedUploadsFileName = "completed-uploads.json";
inline constexpr std::string_view kUploadPrioritiesFileName = "upload-priorities.json";

// A query asks for at most this many library results.
inline constexpr int kMaxQueryResults = 10;
// The work one received query may cause. A query is bounded only by the message size
// limit, and each word is searched through every listed name: a query with more words is
// not answered (dropping words would answer with files that lack some). Of its URNs only
// the first ones are looked up (any one of them matching is enough).
inline constexpr std::size_t kMaxAnsweredQueryWords = 16;
inline constexpr std::size_t kMaxAnsweredQueryURNs = 8;

// Every file still downloading that has at least one verified chunk, one record per
// content. The core binds the download manager's partial-file view.
using PartialFileListProvider = std::function<std::vector<PartialFile>()>;
// Asks for the local route table to be republished; runs on the thread that changed the
// shared set, with no lock of the engine held (it may call LeafQRP or InterUPPresence).
using QRPNotifier = std::function<void()>;
// Sends a QUERY HIT back over the connection the query came by.
using QueryHitSendFunc = std::function<Result<>(const gnutella::Message&)>;

struct EngineOptions {
  // The counters' and the upload server's clock and the time of searches counted;
  // SystemClock() when null. Must outlive the engine.
  const Clock* clock = nullptr;
  LibraryOptions library;      // its clock is `clock` when unset
  UploadServerOptions upload;  // its clock is `clock` when unset
};

class Engine {
 public:
  using Options = EngineOptions;

  // Opens the identity, the library (on the shared folders) and the counters in
  // `data_dir`, makes the upload server with its history and priority files, and scans the
  // folders once. Fails with the identity's or the library's error; an unreadable counters
  // file, history or priorities file and a scan that could not save its cache are only
  // warned about.
  static Result<std::unique_ptr<Engine>> New(const std::filesystem::path& data_dir,
                                             std::span<const std::string> folders, Logger logger,
                                             Options options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Collaborators and settings ----
  void SetEndpointProvider(std::shared_ptr<const EndpointProvider> provider);
  // 0 (unlimited) to 256; else "maximum concurrent uploads must be between 0 (unlimited)
  // and 256".
  Result<> SetMaxConcurrentUploads(int slots);
  Result<> SetUploadSpeedLimitKiB(int kib);
  int UploadSpeedLimitKiB() const;
  Result<std::string> SetUploadPriority(std::string_view sha1, std::int64_t size,
                                        std::string_view priority);
  Result<std::size_t> RemoveCompletedUploads(std::span<const std::uint64_t> ids);
  Result<std::size_t> ClearCompletedUploads();
  void SetAlternateLocations(AlternateLocationProvider provider, AlternateLocationSink sink);
  // Also handed to the upload server, which serves verified chunks through it.
  void SetPartialFileProvider(PartialFileProvider provider);
  void SetPartialFileListProvider(PartialFileListProvider provider);
  void SetQRPNotifier(QRPNotifier notifier);

  // ---- The shared set and the identity ----
  // Whether this content is held now: a listed file of that SHA-1 and size whose file on
  // disk still has the recorded size and modification time (the first listed copy, then
  // every other copy of the same content). No for a size of 0 or less.
  bool HasContent(std::string_view sha1, std::int64_t size) const;
  // Downloads gained verified chunks: runs the notifier.
  void NotifyPartialAvailability();
  sharing::Identity Identity() const;
  Result<sharing::Identity> SetNickname(std::string_view nickname);
  // Replaces the folders and rescans; the rescan's error.
  Result<> SetFolders(std::span<const std::string> folders);
  // Shares a completed download at once (the library's AddKnownFile) and runs the
  // notifier; on an error the notifier is not run.
  Result<> AddCompletedDownload(std::string_view root, std::string_view path, std::string_view sha1,
                                std::int64_t size);
  // Rescans the folders, then runs the notifier even when saving the cache failed; that
  // failure is returned.
  Result<> Rescan();
  // The leaf route table of the shared set (library tokens and verified partial files):
  // one RESET and its PATCH messages.
  Result<std::vector<gnutella::Message>> LeafQRP() const;
  // The presence bitmap of the shared set for a table of `slots` slots.
  Result<Bytes> InterUPPresence(int slots) const;

  // Serves the HTTP upload requests of a connection the Gnutella listener accepted.
  void ServeHTTPConnection(std::unique_ptr<net::Conn> conn,
                           std::unique_ptr<net::BufferedReader> reader);
  // At shut-down: ends every upload connection and refuses new ones (the upload server's
  // Stop), so the listener's wait for its connections ends promptly.
  void StopUploads();
  // Answers a QUERY that arrived from `peer` (an endpoint text, or "leaf:" and the
  // endpoint of a hosted leaf) by sending a QUERY HIT through `send`. Other messages, and
  // queries that do not parse, match nothing or exceed the work limits, get no answer.
  // The files' search hits are counted only once a hit was sent. Never fails: problems are
  // logged at debug level, except that a node with no address to answer with says so once
  // ("not answering searches") until it answers again.
  void HandleQuery(std::string_view peer, const gnutella::Message& message,
                   const QueryHitSendFunc& send);
  // The same with the query's routing keys as the other consumers of the message share them
  // (`keys` views `message`'s payload).
  void HandleQuery(std::string_view peer, const gnutella::Message& message,
                   const gnutella::LazyQueryRouting& keys, const QueryHitSendFunc& send);

  // ---- Views ----
  // The full view: folders, summaries, upload sessions and the first `limit` files (all
  // for a negative limit); writes the counters and the upload history when due.
  sharing::Snapshot Snapshot(int limit);
  // Totals and the upload counters only; writes the counters and the upload history when
  // due.
  sharing::Snapshot Summary();
  // One page of a folder's files: offset below 0 counts as 0, limit 0 or less as 250,
  // above 1000 as 1000.
  sharing::FolderPage FolderPage(std::string_view folder, int offset, int limit) const;
  // Writes the counters and the upload history now if they changed (at shut-down); the
  // counters' error first.
  Result<> FlushStats();

 private:
  Engine(Logger logger, std::filesystem::path identity_path, sharing::Identity identity,
         std::unique_ptr<Library> library, std::unique_ptr<StatsStore> stats, const Clock* clock);

  void runNotifier() const;
  std::vector<std::string> qrpTokens() const;
  // The file still downloading that answers an exact-SHA-1 query, if it has a verified
  // chunk and the library gave no file of that SHA-1.
  std::optional<File> partialResult(const gnutella::QueryRouting& keys,
                                    std::span<const File> results) const;
  sharing::Snapshot view(bool full, int limit);
  // Whether an answer could name an endpoint now (the provider knows one of either family).
  bool answering() const;
  // A matching query could not be answered for want of an address: logged once per spell.
  void noteUnanswered(std::string_view peer);

  const Logger logger_;
  const std::filesystem::path identity_path_;
  const Clock* const clock_;
  const std::unique_ptr<Library> library_;
  const std::unique_ptr<StatsStore> stats_;
  std::unique_ptr<UploadServer> upload_;  // set once in New, before the engine is shared

  Mutex nickname_mu_;  // taken before mu_
  mutable SharedMutex mu_;
  // Guarded by mu_ (identity_ written with nickname_mu_ held too):
  sharing::Identity identity_ GUARDED_BY(mu_);
  std::shared_ptr<const EndpointProvider> endpoint_ GUARDED_BY(mu_);
  QRPNotifier on_qrp_ GUARDED_BY(mu_);
  PartialFileProvider partial_get_ GUARDED_BY(mu_);
  PartialFileListProvider partial_list_ GUARDED_BY(mu_);
  // A spell without an address to answer with was logged; cleared by the next answer.
  std::atomic<bool> unanswered_noted_{false};
};

// The file still downloading offered in route-table tokens and query answers: its path and
// name are not blank, its size is positive, its SHA-1 valid, and at least one chunk lies
// inside the file (0 <= Start <= End < Size) with a SHA-256.
bool partialHasVerifiedChunk(const PartialFile& pf);

}  // namespace marlix::sharing
