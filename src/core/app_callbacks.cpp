// The consumers of the message callbacks and the callbacks the core hands the components:
// each a few calls into the components it binds.
#include <utility>

#include "census/auto_role.h"
#include "core/detail/app_parts.h"
#include "downloads/content_id.h"
#include "gnutella/census_messages.h"

namespace marlix::core::detail {

// The members are set in their declaration order, not the order written here, and the timer is
// built from the member clock, so clock has to stay declared ahead of timer.
AppParts::AppParts(Config c, Logger l, const Clock& clk)
    : cfg(std::move(c)),
      logger(std::move(l)),
      clock(clk),
      timer(std::make_shared<Timer>(clock, "core-timer")) {}

AppParts::~AppParts() {
  // The engine's providers reach the download manager and the pool through this block:
  // nothing may call them while the block comes apart.
  if (sharing) {
    // A destructor body runs before the members are destroyed, so the download manager and the
    // pool still exist while these links are cut. A block whose engine was never set has nothing
    // to detach.
    sharing->SetEndpointProvider(nullptr);
    sharing->SetPartialFileProvider(nullptr);
    sharing->SetPartialFileListProvider(nullptr);
    sharing->SetAlternateLocations(nullptr, nullptr);
    sharing->SetQRPNotifier(nullptr);
  }
}

// The protection component is used without a null test, unlike the pool and server cells below, so
// it has to be set before the first message arrives here.
void AppParts::RecordAbuse(std::string_view peer, const gnutella::Message& m,
                           const gnutella::LazyQueryRouting& query) {
  protection->RecordInbound(peer, m, query);
}

void AppParts::RecordTraffic(std::string_view peer, const gnutella::Message& m,
                             const gnutella::LazyQueryRouting& query) {
  observer->RecordInbound(peer, m, query);
}

// Three answers are possible: nullopt says that no pool is bound, which a caller must not take for
// the leaf role. The cell is loaded once, so the test and the call use the same pointer.
std::optional<bool> AppParts::PoolIsUltrapeer() {
  peers::Manager* pool = pool_cell.load();
  if (pool == nullptr) return std::nullopt;
  return pool->IsUltrapeer();
}

bool AppParts::IsMarlixPeer(std::string_view peer) {
  peers::Manager* pool = pool_cell.load();
  return pool != nullptr && pool->IsMarlixPeer(peer);
}

void AppParts::ObserveCensusExchange(std::string_view peer, const gnutella::Message& m) {
  // One reading of the clock serves both the observation and the logged round size, so the two
  // refer to the same instant.
  const Time now = clock.Now();
  census::CensusExchangeMessageOutcome out =
      census::ObserveCensusExchangeMessage(*census_exchange, now, peer, m);
  if (!out.Ok) return;
  logger.Info("MRLX census exchange received", {{"peer", peer},
                                                {"observations", out.Observations},
                                                {"accepted", out.Accepted},
                                                {"round_size", census_exchange->Len(now)}});
}

// Both parsers see the message, since neither branch returns. The census is asked only about what
// parsed, and a line is logged only when it reports true for that estimate.
void AppParts::ObserveCensusEstimates(std::string_view peer, const gnutella::Message& m) {
  const Time now = clock.Now();
  if (auto e = gnutella::ParseMarlixCensusEstimate(m);
      e && census->ObserveRemoteEstimate(peer, *e, now)) {
    logger.Debug("fresh Marlix Ultrapeer census estimate received",
                 {{"peer", peer}, {"endpoints", e->Nodes}, {"observed_at", e->ObservedAt}});
  }
  if (auto t = gnutella::ParseMarlixCensusTopology(m);
      t && census->ObserveRemoteTopology(peer, *t, now)) {
    logger.Debug("fresh Marlix Ultrapeer topology estimate received",
                 {{"peer", peer},
                  {"ultrapeers", t->Ultrapeers},
                  {"leaves", t->Leaves},
                  {"observed_at", t->ObservedAt}});
  }
}

// True means that the query was handed to the sharing engine, not that a hit was found or sent.
// False means that no pool is bound and nothing was done.
bool AppParts::AnswerBackboneQuery(std::string_view peer, const gnutella::Message& m,
                                   const gnutella::LazyQueryRouting& query) {
  peers::Manager* pool = pool_cell.load();
  if (pool == nullptr) return false;
  // The callback holds peer as a view and pool as a bare pointer, so both must outlive its last
  // call.
  sharing->HandleQuery(peer, m, query, [pool, peer](const gnutella::Message& hit) {
    return pool->SendToProven(peer, hit);
  });
  return true;
}

// Works as the backbone case does, but hits leave through the ultrapeer server, so a node without
// one returns false.
bool AppParts::AnswerLeafQuery(std::string_view leaf, const gnutella::Message& m,
                               const gnutella::LazyQueryRouting& query) {
  ultrapeer::Server* server = ultrapeer_cell.load();
  if (server == nullptr) return false;
  sharing->HandleQuery(leaf, m, query, [server, leaf](const gnutella::Message& hit) {
    return server->SendToLeaf(leaf, hit);
  });
  return true;
}

void AppParts::RouteBackboneMessage(std::string_view peer, const gnutella::Message& m,
                                    const gnutella::LazyQueryRouting& query) {
  // With no server bound the message is dropped here and the caller is not told.
  if (ultrapeer::Server* server = ultrapeer_cell.load())
    server->HandleBackboneMessage(peer, m, query);
}

void AppParts::DeliverToSearch(std::string_view peer, const gnutella::Message& m) {
  search->HandleMessage(peer, m);
}

void AppParts::OnRouteTableChanged() {
  peers::Manager* pool = pool_cell.load();
  // The role decides who announces the changed table: the server for an ultrapeer, the pool for a
  // leaf. The return stands outside the server test, so an ultrapeer whose server is not bound yet
  // does not publish a leaf table instead.
  if (pool != nullptr && pool->IsUltrapeer()) {
    if (ultrapeer::Server* server = ultrapeer_cell.load()) server->NotifyLocalQRP();
    return;
  }
  if (pool == nullptr) return;
  peers::FanOutOutcome out = pool->PublishLeafQRP();
  // The error is looked at first, so a refresh that reached some peers and then failed logs only
  // the failure. No error and nothing sent logs nothing.
  if (out.error) {
    logger.Debug("local leaf QRP refresh failed", {{"error", *out.error}});
  } else if (out.sent > 0) {
    logger.Info("local leaf QRP refreshed", {{"ultrapeers", out.sent}});
  }
}

void AppParts::OnDownloadCompleted(const std::string& path, const downloads::ContentID& id) {
  // The steps after this one are independent: when the ownership index refuses the file, it is
  // still offered to sharing, and either failure ends as a warning.
  catalog_sources.Forget(id);
  if (auto r = owned->Remember(path, id); !r) {
    logger.Warn("completed download could not be added to local ownership index",
                {{"content_id", id.String()}, {"path", path}, {"error", r.error()}});
  }
  if (auto r = sharing->AddCompletedDownload(cfg.DownloadsDir, path, id.SHA1, id.Size); !r) {
    logger.Warn(
        "completed download could not be published immediately through automatic "
        "Downloads sharing",
        {{"content_id", id.String()}, {"path", path}, {"error", r.error()}});
  }
}

void AppParts::OnDownloadSourcesChanged(const downloads::ContentID& id,
                                        const std::vector<downloads::Source>& sources) {
  catalog_sources.Merge(*catalog, id, sources);
}

std::string AppParts::SelfAltLocation(const std::string& requester) {
  peers::Manager* pool = pool_cell.load();
  // An empty string stands for no address to announce.
  if (pool == nullptr) return "";
  return OwnAlternateLocation(
      [pool](std::string_view family) { return pool->PublicEndpointForFamily(family); }, requester);
}

std::optional<sharing::PartialFile> AppParts::PartialFileOf(std::string_view sha1) {
  std::optional<downloads::PartialFileInfo> info = downloads->PartialFile(sha1);
  if (!info) return std::nullopt;
  return ToSharingPartialFile(*info);
}

std::vector<sharing::PartialFile> AppParts::PartialFiles() {
  // The queue is a snapshot, but each partial file is looked up afterwards, so a lookup may find
  // nothing for a queued entry.
  return PartialFileList(downloads->TakeSnapshot().Queue,
                         [this](std::string_view sha1) { return downloads->PartialFile(sha1); });
}

std::vector<std::string> AppParts::UploadAltLocations(const sharing::File& file,
                                                      std::string_view requester, int limit) {
  auto id = downloads::NewContentID(file.SHA1, file.Size);
  // The catalog is asked by hash and size together; a pair that forms no valid id yields an empty
  // list.
  if (!id) return {};
  return catalog->MeshEndpoints(*id, requester, limit);
}

void AppParts::UploadAltLocationsAnnounced(const sharing::File& file,
                                           const std::vector<std::string>& endpoints) {
  auto id = downloads::NewContentID(file.SHA1, file.Size);
  if (!id || endpoints.empty()) return;
  // The upload server passes only public addresses, at most its own cap; the catalog and
  // the download manager normalise the sources again (public addresses, their own caps)
  // before anything is stored or dialled.
  downloads::Job job{.Name = file.Name, .Size = file.Size, .SHA1 = id->SHA1, .Sources = {}};
  job.Sources.reserve(endpoints.size());
  // Only the endpoint of each source is filled in. The braces in the catalog call copy the job, so
  // its sources are still there for the download manager. Both results are dropped, so a refusal
  // does not reach the upload.
  for (const std::string& e : endpoints) {
    downloads::Source source;
    source.Endpoint = e;
    job.Sources.push_back(std::move(source));
  }
  (void)catalog->RememberMany({job});
  (void)downloads->AddSources(*id, job.Sources);
}

void AppParts::OnMarlixLeafConnected(std::string_view leaf) {
  // The flag guards the use of the publisher: a leaf that connects before it is set gets no
  // estimate from this call.
  if (forwarders_ready.load()) census_publisher->PublishNetworkCensusEstimateToLeaf(leaf);
}

void AppParts::OnInboundConnection(std::string_view remote) {
  if (!forwarders_ready.load()) return;
  // Role selection sees the connection whatever its address; only the mark below asks for a public
  // one.
  auto_role->ObserveInbound(remote);
  // The first such connection ends the "firewalled" mark of the node's queries.
  if (census::PublicInboundRemote(remote) && !public_inbound_seen.exchange(true)) {
    // The exchange returns the former value, so the line is logged once even when two connections
    // arrive together. A non-public remote ends the condition earlier and leaves the mark unset.
    logger.Info("reachable: inbound connection from a public address", {{"remote", remote}});
  }
}

bool AppParts::Reachable() const {
  // Either sign is enough. The inbound mark stays once set, while the mapped endpoint is asked for
  // afresh, and nat may be null.
  return public_inbound_seen.load() || (nat && nat->ExternalEndpoint().has_value());
}

bool AppParts::IsUltrapeer() {
  if (peers::Manager* pool = pool_cell.load()) return pool->IsUltrapeer();
  // Until a pool is bound the configured mode answers, where PoolIsUltrapeer would report nullopt.
  return cfg.UltrapeerMode;
}

void AppParts::PublishNetworkCensusEstimate(const census::NetworkCensusSnapshot& s) {
  census_publisher->PublishNetworkCensusEstimate(s);
}

census::AutoRoleHealth AppParts::LinkHealth() {
  const peers::AutoRoleHealth h = network->AutoRoleHealth();
  // The two health types are copied field by field, so a field added to both stays at its default
  // until it is copied here.
  return {.ProvenPeers = h.ProvenPeers,
          .MeasuredRTTPeers = h.MeasuredRTTPeers,
          .AverageRTTMillis = h.AverageRTTMillis,
          .UltrapeerNeededPeers = h.UltrapeerNeededPeers};
}

census::NetworkTopologyEstimate AppParts::Topology() {
  // The role comes from the method above, so the estimate can be made before a pool exists.
  return census->TopologyEstimate(clock.Now(), IsUltrapeer());
}

}  // namespace marlix::core::detail
