// Everything an App owns: its configuration, its logger, every component and the adapters
// that bind them. The workers share it with the App (see shutdown/coordinator.h: a worker
// owns what it uses), so a worker stuck past a timed-out shut-down keeps all of it alive.
//
// The components' callbacks hold plain pointers into this block: the block owns the
// components that own the callbacks, so they never outlive it. Members are destroyed in
// reverse order: the components that call others (the ultrapeer server, the pool) go before
// the ones they call.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/timer.h"
#include "census/auto_census.h"
#include "census/auto_role.h"
#include "census/exchange.h"
#include "census/publication.h"
#include "census/state.h"
#include "core/config.h"
#include "core/detail/adapters.h"
#include "core/detail/catalog_sources.h"
#include "core/detail/dispatch.h"
#include "downloads/catalog.h"
#include "downloads/manager.h"
#include "downloads/owned_index.h"
#include "downloads/wanted_store.h"
#include "guess/client.h"
#include "nat/manager.h"
#include "observability/collector.h"
#include "observability/gui_transport_telemetry.h"
#include "peers/host_store.h"
#include "peers/manager.h"
#include "protection/detector.h"
#include "protection/quarantine_actions.h"
#include "quarantine/quarantine.h"
#include "search/service.h"
#include "sharing/engine.h"
#include "shutdown/coordinator.h"
#include "storage/status_store.h"
#include "ultrapeer/server.h"

namespace marlix::core::detail {

// Thread-safety: the pointers are written during construction, before any thread of the
// core exists (the cells too), and only read afterwards. run_mu_ guards `workers`.
struct AppParts final : MessageTargets, census::AutoCensusHost, census::AutoRoleHost {
  AppParts(Config c, Logger l, const Clock& clk);
  ~AppParts();

  // ---- MessageTargets: the message callbacks' consumers ----
  void RecordAbuse(std::string_view peer, const gnutella::Message& m,
                   const gnutella::LazyQueryRouting& query) override;
  void RecordTraffic(std::string_view peer, const gnutella::Message& m,
                     const gnutella::LazyQueryRouting& query) override;
  std::optional<bool> PoolIsUltrapeer() override;
  bool IsMarlixPeer(std::string_view peer) override;
  void ObserveCensusExchange(std::string_view peer, const gnutella::Message& m) override;
  void ObserveCensusEstimates(std::string_view peer, const gnutella::Message& m) override;
  bool AnswerBackboneQuery(std::string_view peer, const gnutella::Message& m,
                           const gnutella::LazyQueryRouting& query) override;
  bool AnswerLeafQuery(std::string_view leaf, const gnutella::Message& m,
                       const gnutella::LazyQueryRouting& query) override;
  void RouteBackboneMessage(std::string_view peer, const gnutella::Message& m,
                            const gnutella::LazyQueryRouting& query) override;
  void DeliverToSearch(std::string_view peer, const gnutella::Message& m) override;

  // ---- The components' callbacks ----
  void OnRouteTableChanged();
  void OnDownloadCompleted(const std::string& path, const downloads::ContentID& id);
  void OnDownloadSourcesChanged(const downloads::ContentID& id,
                                const std::vector<downloads::Source>& sources);
  std::string SelfAltLocation(const std::string& requester);
  std::optional<sharing::PartialFile> PartialFileOf(std::string_view sha1);
  std::vector<sharing::PartialFile> PartialFiles();
  std::vector<std::string> UploadAltLocations(const sharing::File& file, std::string_view requester,
                                              int limit);
  void UploadAltLocationsAnnounced(const sharing::File& file,
                                   const std::vector<std::string>& endpoints);
  void OnMarlixLeafConnected(std::string_view leaf);
  void OnInboundConnection(std::string_view remote);
  // Whether other hosts can reach the node: a public inbound connection was accepted, or
  // the listen port is mapped.
  bool Reachable() const;

  // ---- census::AutoCensusHost, census::AutoRoleHost ----
  bool IsUltrapeer() override;
  void PublishNetworkCensusEstimate(const census::NetworkCensusSnapshot& s) override;
  census::AutoRoleHealth LinkHealth() override;
  census::NetworkTopologyEstimate Topology() override;
  void WithRoleLock(const std::function<void()>& fn) override;
  // The role switch (role_control.cpp), for the user's changes and the automatic role: the
  // role in force only takes the target; otherwise the pool switches (its refusal changes
  // nothing else), then the server, the census and the search minimum follow.
  Result<> SetNetworkRoleLocked(bool ultrapeer, int target) override REQUIRES(role_mu);

  // The pool's target for its current role, then a search minimum of one proven ultrapeer.
  Result<> SetPeerTargetLocked(int target) REQUIRES(role_mu);

  const Config cfg;  // NetworkMode normalised
  const Logger logger;
  const Clock& clock;
  Time started_at;

  // Serialises peer-target changes, manual role switches and automatic ones; taken before
  // the automatic-role state's own lock.
  Mutex role_mu;

  // The one thread on which the pool's proofs, the hosted leaves' watchdogs, the download
  // client's idle-connection time-outs and the run's periodic workers (timed_worker.h) wait;
  // made first, on `clock`, so every part built after it can be handed it. The pool, the
  // server and the download client hold it too.
  const std::shared_ptr<Timer> timer;
  // The node's one quarantine, on the file under the data folder. The pool, the server and
  // the abuse detector use it by reference: the workers that run them hold it too.
  std::shared_ptr<quarantine::Quarantine> quarantine;
  std::shared_ptr<protection::QuarantineBinding> quarantine_actions;
  std::shared_ptr<peers::Store> store;
  std::shared_ptr<observability::Collector> observer;
  // The bridge's page-operation telemetry (AppOptions::gui_transport or the core's own);
  // the status writer holds it through these parts.
  std::shared_ptr<observability::GUITransportTelemetry> gui_transport;
  std::shared_ptr<protection::Detector> protection;
  std::shared_ptr<search::Service> search;
  std::shared_ptr<census::NetworkCensusState> census;
  std::shared_ptr<census::CensusExchangeRound> census_exchange;
  std::shared_ptr<sharing::Engine> sharing;
  std::shared_ptr<downloads::Catalog> catalog;
  CatalogSourceMerger catalog_sources{logger};
  std::shared_ptr<downloads::OwnedIndex> owned;
  std::shared_ptr<downloads::Manager> downloads;
  // The desktop's wishes; opened before the download manager recovers.
  std::unique_ptr<downloads::WantedStore> wanted;
  std::shared_ptr<nat::Manager> nat;
  std::shared_ptr<peers::Manager> network;
  std::shared_ptr<PoolBackbone> backbone;
  std::shared_ptr<PoolSender> sender;
  std::shared_ptr<PoolCensus> census_pool;
  std::shared_ptr<ultrapeer::Server> ultrapeer;
  std::shared_ptr<CensusLinksOf> census_links;
  std::shared_ptr<census::CensusPublisher> census_publisher;
  std::shared_ptr<PoolGuessHosts> guess_hosts;
  std::shared_ptr<guess::Client> guess;
  std::shared_ptr<storage::StatusStore> status;
  std::shared_ptr<census::AutoNetworkRoleState> auto_role;

  // The cells: filled once their target exists (the pool, the server) and, last, the two
  // forwarders to the finished core; a callback that finds its cell empty does nothing.
  std::atomic<peers::Manager*> pool_cell{nullptr};
  std::atomic<ultrapeer::Server*> ultrapeer_cell{nullptr};
  std::atomic<bool> forwarders_ready{false};

  std::atomic<bool> public_inbound_seen{false};

  Mutex run_mu;
  std::shared_ptr<shutdown::Coordinator> workers GUARDED_BY(run_mu);  // set once by Run
};

}  // namespace marlix::core::detail
