#include "core/app.h"

#include <fmt/format.h>

#include <span>
#include <unordered_set>

#include "base/files.h"
#include "base/mutex.h"
#include "base/project_root.h"
#include "base/text.h"
#include "core/detail/app_parts.h"
#include "core/legacy_import.h"
#include "core/remembered_address.h"
#include "gnutella/handshake_block.h"
#include "nat/upnp_mapper.h"
#include "netmode/mode.h"
#include "peers/bootstrap_defaults.h"
#include "peers/host_store_record.h"
#include "peers/host_store_seed.h"
#include "peers/local_ipv4.h"
#include "quarantine/path.h"

namespace marlix::core {
namespace {

using namespace std::chrono_literals;

constexpr int kCollectorCapacity = 500;
constexpr std::string_view kHostStoreFileName = "peers.json";

// The GUESS client's settings, fixed here.
constexpr int kGuessMaxHosts = 75;
constexpr int kGuessCandidatePool = 500;
constexpr int kGuessConcurrency = 5;
constexpr int kGuessWaveSize = 10;
constexpr Duration kGuessQueryKeyTimeout = 2500ms;
constexpr Duration kGuessQueryKeyTTL = std::chrono::hours(23);
constexpr Duration kGuessQueryCooldown = std::chrono::minutes(30);

const std::vector<std::string>& builtinSeeds() {
  static const std::vector<std::string> seeds(peers::kBuiltInBootstrapSeeds.begin(),
                                              peers::kBuiltInBootstrapSeeds.end());
  return seeds;
}

}  // namespace

std::vector<std::string> EffectiveSharedFolders(std::string_view downloads_dir,
                                                std::span<const std::string> folders) {
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  auto add = [&](std::string_view entry) {
    const std::string_view trimmed = TrimSpace(entry);
    if (trimmed.empty()) return;
    // The system reads a path only up to a NUL: the folder shared would not be the one named.
    if (trimmed.find('\0') != std::string_view::npos) return;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(trimmed, ec);
    if (ec) return;
    std::string cleaned = CleanPath(absolute).string();
    // Linux names files case-sensitively: two spellings that differ in case are two folders.
    if (!taken.insert(cleaned).second) return;
    out.push_back(std::move(cleaned));
  };
  add(downloads_dir);
  for (const std::string& f : folders) add(f);
  return out;
}

namespace {

// A peer store file the store moves aside (it does not decode, is larger than any store,
// or has no version a program ever wrote): the store starts from the seeds, so it must not
// stop the start here either.
const Error& errDamagedPeerStore() {
  static const Error e("damaged peer store");
  return e;
}

Result<bool> damagedPeerStore(const Error& why) {
  return std::unexpected(Error::WithCause(
      fmt::format("built-in bootstrap decision: {}", why.message()), errDamagedPeerStore()));
}

}  // namespace

Result<bool> ShouldUseBuiltInBootstrapSeeds(const std::filesystem::path& path) {
  // Read as the store reads it, so that the two never disagree on what is damaged.
  auto text = ReadFileText(path, peers::kMaxPeerStoreFileBytes);
  if (!text) {
    if (text.error().Is(ErrorCode::kNotExist)) return true;
    if (text.error().Is(ErrFileTooLarge())) return damagedPeerStore(text.error());
    return Fail("read peer store for built-in bootstrap decision", text.error());
  }
  auto records = peers::decodePeerStore(*text);
  if (!records) {
    // A later program's file is refused, as the store refuses it.
    if (records.error().Is(peers::ErrNewerPeerStore())) return Fail(records.error());
    return damagedPeerStore(records.error());
  }
  return records->empty();
}

App::App(std::shared_ptr<detail::AppParts> parts) : parts_(std::move(parts)) {}

App::~App() = default;

const Config& App::config() const { return parts_->cfg; }

Time App::StartedAt() const { return parts_->started_at; }

std::int64_t App::ActiveWorkers() const {
  MutexLock lock(parts_->run_mu);
  return parts_->workers ? parts_->workers->Active() : 0;
}

census::NetworkCensusSnapshot App::NetworkCensusSnapshot() const {
  return parts_->census->Snapshot();
}

census::NetworkEndpointEstimate App::NetworkEndpointEstimate() const {
  return parts_->census->EndpointEstimate(parts_->clock.Now(), parts_->IsUltrapeer());
}

census::NetworkTopologyEstimate App::NetworkTopologyEstimate() const {
  return parts_->census->TopologyEstimate(parts_->clock.Now(), parts_->IsUltrapeer());
}

namespace {

// The seeds a host cache opens with: the built-in ones first when the cache is clean, then
// the configuration's, then the seed file's.
struct startSeeds {
  std::vector<std::string> seeds;
  std::size_t builtin = 0;  // how many of them are built in
};

Result<startSeeds> collectSeeds(const Config& cfg, const AppOptions& options,
                                const std::filesystem::path& store_path) {
  auto file_seeds = peers::ReadSeedFile(cfg.PeerFile);
  if (!file_seeds) return Fail(file_seeds.error());
  startSeeds out;
  out.seeds = cfg.SeedPeers;
  out.seeds.insert(out.seeds.end(), file_seeds->begin(), file_seeds->end());
  auto use_builtin = ShouldUseBuiltInBootstrapSeeds(store_path);
  // A damaged file must not keep the node from starting: the store moves it aside and
  // starts clean, and a clean store takes the built-in seeds first. A later version's file
  // or one that cannot be read still stops the start (the store refuses those too).
  if (!use_builtin && use_builtin.error().Is(errDamagedPeerStore())) use_builtin = true;
  if (!use_builtin) return Fail(use_builtin.error());
  const std::vector<std::string>& builtin =
      options.builtin_seeds ? *options.builtin_seeds : builtinSeeds();
  if (*use_builtin && !builtin.empty()) {
    out.seeds.insert(out.seeds.begin(), builtin.begin(), builtin.end());
    out.builtin = builtin.size();
  }
  return out;
}

// The host cache, with the peers an earlier program learned unproven pruned.
Result<> openPeerStore(detail::AppParts& p, const std::filesystem::path& store_path,
                       const startSeeds& seeds) {
  peers::StoreOptions store_options;
  store_options.logger = p.logger;
  auto store = peers::OpenStore(store_path, seeds.seeds, std::move(store_options));
  if (!store) return Fail(store.error());
  p.store = std::move(*store);
  if (seeds.builtin > 0) {
    p.logger.Info("built-in bootstrap seeds supplied to clean peer store",
                  {{"seeds", seeds.builtin}});
  }
  auto pruned = p.store->PruneLegacyUnprovenLearned();
  if (!pruned) return Fail("prune legacy unproven learned peers", pruned.error());
  if (*pruned > 0) p.logger.Info("legacy unproven handshake peers pruned", {{"removed", *pruned}});
  return {};
}

// The traffic records, the page's transport telemetry, the quarantine and the detector that
// feeds it.
void buildObservers(detail::AppParts& p, AppOptions& options) {
  p.observer = std::make_shared<observability::Collector>(kCollectorCapacity);
  p.gui_transport = options.gui_transport
                        ? std::move(options.gui_transport)
                        : std::make_shared<observability::GUITransportTelemetry>();
  p.quarantine = std::make_shared<quarantine::Quarantine>(quarantine::Quarantine::Options{
      .path = quarantine::resolvePathIn(p.cfg.DataDir), .logger = p.logger});
  p.quarantine_actions = std::make_shared<protection::QuarantineBinding>(*p.quarantine);
  p.protection = protection::NewDirectOriginDetector(p.logger, *p.quarantine_actions);
}

Result<> buildSearch(detail::AppParts& p) {
  detail::AppParts* const parts = &p;
  const Config& cfg = p.cfg;
  auto service = search::New({.Timeout = cfg.SearchTimeout,
                              .PeerWait = cfg.SearchPeerWait,
                              .TTL = static_cast<std::uint8_t>(cfg.SearchTTL & 0xff),
                              .MinimumPeers = 1,
                              .MaximumGroups = static_cast<int>(cfg.SearchMaxGroups)},
                             p.logger, [parts] { return parts->Reachable(); });
  if (!service) return Fail(service.error());
  p.search = std::move(*service);
  return {};
}

void buildCensus(detail::AppParts& p) {
  census::Config census_cfg = census::DefaultConfig();
  census_cfg.NetworkMode = p.cfg.NetworkMode;
  p.census = std::make_shared<census::NetworkCensusState>(census_cfg);
  p.census_exchange = std::make_shared<census::CensusExchangeRound>();
}

// The shared files, the catalog of content seen and the index of completed downloads.
Result<> openContentStores(detail::AppParts& p) {
  const Config& cfg = p.cfg;
  auto engine = sharing::Engine::New(
      cfg.DataDir, EffectiveSharedFolders(cfg.DownloadsDir, cfg.SharedFolders), p.logger);
  if (!engine) return Fail("open sharing engine", engine.error());
  p.sharing = std::move(*engine);

  const std::filesystem::path data(cfg.DataDir);
  downloads::CatalogOptions catalog_options;
  catalog_options.logger = p.logger;
  auto catalog = downloads::OpenCatalog((data / downloads::kCatalogFileName).string(),
                                        cfg.DownloadMaxFileSize, std::move(catalog_options));
  if (!catalog) return Fail("open durable content catalog", catalog.error());
  p.catalog = std::move(*catalog);
  // Content seen by earlier runs' unattended searches, for a catalog that starts empty.
  if (p.catalog->Len() == 0) importLegacySearchLogsAtStart(p.catalog.get(), cfg.LogDir, p.logger);

  downloads::OwnedIndexOptions owned_options;
  owned_options.logger = p.logger;
  auto owned = downloads::OpenOwnedIndex(
      cfg.DownloadsDir, (data / downloads::kOwnedIndexFileName).string(), std::move(owned_options));
  if (!owned) return Fail("open completed-download index", owned.error());
  p.owned = std::move(*owned);
  return {};
}

// The download manager's settings and its ways into the shared files and the catalog.
downloads::Config downloadsConfig(detail::AppParts& p) {
  detail::AppParts* const parts = &p;
  const Config& cfg = p.cfg;
  downloads::Config dc;
  dc.DownloadsDir = cfg.DownloadsDir;
  dc.StateDir = (std::filesystem::path(cfg.DataDir) / kDownloadStateFolder).string();
  dc.ChunkSize = cfg.DownloadChunkSize;
  dc.ParallelSources = static_cast<int>(cfg.DownloadParallel);
  dc.MaxConcurrentDownloads = static_cast<int>(cfg.MaxConcurrentDownloads);
  dc.RequestTimeout = cfg.DownloadRequestTimeout;
  dc.SourceFailureLimit = static_cast<int>(cfg.DownloadSourceFailures);
  dc.QueueCapacity = static_cast<int>(cfg.DownloadQueueCapacity);
  dc.MaximumFileSize = cfg.DownloadMaxFileSize;
  dc.NetworkMode = cfg.NetworkMode;
  dc.OwnedCheck = [parts](const downloads::ContentID& id) {
    return parts->sharing->HasContent(id.SHA1, id.Size);
  };
  dc.OnCompleted = [parts](const std::string& path, const downloads::ContentID& id) {
    parts->OnDownloadCompleted(path, id);
  };
  dc.OnSourcesChanged = [parts](const downloads::ContentID& id,
                                const std::vector<downloads::Source>& sources) {
    parts->OnDownloadSourcesChanged(id, sources);
  };
  dc.AltLocations = [parts](const downloads::ContentID& id, const std::string& requester,
                            int limit) {
    return parts->catalog->MeshEndpoints(id, requester, limit);
  };
  dc.SelfAltLocation = [parts](const downloads::ContentID&, const std::string& requester) {
    return parts->SelfAltLocation(requester);
  };
  dc.KnownJob = [parts](const std::string& sha1) -> std::optional<downloads::Job> {
    auto jobs = parts->catalog->FindBySHA1(sha1);
    if (!jobs || jobs->empty()) return std::nullopt;
    return jobs->front();
  };
  // The core's clock and timer: the idle peer connections time out on the timer the pool
  // and the server use, not on a thread of their own.
  dc.clock = &p.clock;
  dc.timer = p.timer;
  return dc;
}

Result<> buildDownloads(detail::AppParts& p) {
  auto manager = downloads::Manager::New(downloadsConfig(p), p.logger);
  if (!manager) return Fail(manager.error());
  p.downloads = std::move(*manager);
  return {};
}

// The upload slots and the engine's ways to partial files and alternate locations.
Result<> bindUploads(detail::AppParts& p) {
  detail::AppParts* const parts = &p;
  if (auto slots = p.sharing->SetMaxConcurrentUploads(static_cast<int>(p.cfg.MaxConcurrentUploads));
      !slots) {
    return Fail(slots.error());
  }
  p.sharing->SetPartialFileProvider(
      [parts](std::string_view sha1) { return parts->PartialFileOf(sha1); });
  p.sharing->SetPartialFileListProvider([parts] { return parts->PartialFiles(); });
  p.sharing->SetAlternateLocations(
      [parts](const sharing::File& f, std::string_view requester, int limit) {
        return parts->UploadAltLocations(f, requester, limit);
      },
      [parts](const sharing::File& f, const std::vector<std::string>& endpoints) {
        parts->UploadAltLocationsAnnounced(f, endpoints);
      });
  return {};
}

Result<> buildNat(detail::AppParts& p, const netmode::Mode& mode) {
  const bool upnp = p.cfg.UPnPEnabled && mode.AllowsIPv4();
  auto nat =
      nat::NewManager(upnp, static_cast<int>(p.cfg.ListenPort), nat::NewUPnPMapper(), p.logger);
  if (!nat) return Fail(nat.error());
  p.nat = std::move(*nat);
  return {};
}

// The pool's settings: its timings, its bootstrap and its ways to the other parts.
peers::ManagerConfig poolConfig(detail::AppParts& p, const netmode::Mode& mode,
                                const sharing::Identity& identity,
                                std::shared_ptr<RememberedAddress> remembered,
                                std::string remembered_ipv4) {
  detail::AppParts* const parts = &p;
  const Config& cfg = p.cfg;
  peers::ManagerConfig pc;
  pc.Target = static_cast<int>(cfg.PeerTarget);
  pc.DialTimeout = cfg.DialTimeout;
  pc.HandshakeTimeout = cfg.HandshakeTimeout;
  pc.ReadIdleTimeout = cfg.ReadIdleTimeout;
  pc.WriteTimeout = cfg.WriteTimeout;
  pc.KeepAliveInterval = cfg.KeepAliveInterval;
  pc.ReconnectMin = cfg.ReconnectMin;
  pc.ReconnectMax = cfg.ReconnectMax;
  pc.UnprovenFailureLimit = static_cast<int>(cfg.UnprovenFailureLimit);
  pc.ProofDuration = Duration::zero();
  pc.MaxPayloadBytes = cfg.MaxPayloadBytes;
  pc.ActAsUltrapeer = cfg.UltrapeerMode;
  pc.AcceptInbound = true;
  pc.ListenPort = static_cast<int>(cfg.ListenPort);
  pc.NetworkMode = cfg.NetworkMode;
  pc.NodeID = identity.NodeID;
  pc.ExternalEndpoint = [nat = p.nat] { return nat->ExternalEndpoint(); };
  if (mode.AllowsIPv4()) pc.LocalIPv4Provider = peers::discoverLocalPublicIPv4;
  pc.RememberedIPv4 = std::move(remembered_ipv4);
  pc.OnPublicIPv4Confirmed = [remembered, logger = p.logger, parts](const std::string& ip) {
    if (auto r = remembered->Remember(ip, parts->clock.Now()); !r) {
      logger.Warn("confirmed public address could not be kept for the next run",
                  {{"ip", ip}, {"error", r.error()}});
    }
  };
  pc.OnMessage = [parts](std::string_view peer, const gnutella::Message& m) {
    detail::DispatchBackboneMessage(*parts, peer, m);
  };
  pc.OnSent = [observer = p.observer](std::string_view peer, const gnutella::Message& m) {
    observer->RecordOutbound(peer, m);
  };
  pc.OnConnected = [observer = p.observer](std::string_view peer) {
    observer->RecordConnected(peer);
  };
  pc.LeafQRP = [parts] { return parts->sharing->LeafQRP(); };
  pc.Bootstrap.Enabled = cfg.BootstrapEnabled && !cfg.BootstrapURLs.empty();
  pc.Bootstrap.URLs = cfg.BootstrapURLs;
  pc.Bootstrap.Timeout = cfg.BootstrapTimeout;
  pc.Bootstrap.MaxHosts = static_cast<int>(cfg.BootstrapMaxHosts);
  pc.Bootstrap.MaxBytes = cfg.BootstrapMaxBytes;
  pc.Bootstrap.UserAgent = std::string(gnutella::kHandshakeUserAgent);
  pc.UDPBootstrap.Enabled = cfg.BootstrapEnabled && cfg.UDPBootstrapEnabled;
  pc.UDPBootstrap.Hosts = cfg.UDPBootstrapHosts;
  pc.UDPBootstrap.Timeout = cfg.UDPBootstrapTimeout;
  pc.UDPBootstrap.MaxAttempts = static_cast<int>(cfg.UDPBootstrapMaxAttempts);
  pc.UDPBootstrap.MaxHosts = static_cast<int>(cfg.UDPBootstrapMaxHosts);
  pc.UDPBootstrap.MaxDatagrams = static_cast<int>(cfg.UDPBootstrapMaxDatagrams);
  pc.UDPBootstrap.MaxBytes = cfg.UDPBootstrapMaxBytes;
  pc.BootstrapRetryMin = cfg.BootstrapRetryMin;
  pc.BootstrapRetryMax = cfg.BootstrapRetryMax;
  pc.BootstrapRefresh = cfg.BootstrapRefresh;
  return pc;
}

// The connection pool on the shared timer, and the adapters through which the other parts
// reach the pool.
Result<> buildPool(detail::AppParts& p, const netmode::Mode& mode,
                   const sharing::Identity& identity) {
  // The address the peers confirmed in the last run: announced until this run learns one.
  auto remembered = std::make_shared<RememberedAddress>(std::filesystem::path(p.cfg.DataDir) /
                                                        kPublicAddressFileName);
  std::string remembered_ipv4;
  if (auto loaded = remembered->Load()) {
    remembered_ipv4 = std::move(*loaded);
  } else {
    p.logger.Warn("remembered public address could not be read; starting without it",
                  {{"error", loaded.error()}});
  }
  peers::ManagerConfig pc =
      poolConfig(p, mode, identity, std::move(remembered), std::move(remembered_ipv4));
  auto pool = peers::NewManager(p.store, p.logger, std::move(pc),
                                {.timer = p.timer, .quarantine = p.quarantine.get()});
  if (!pool) return Fail(pool.error());
  p.network = std::move(*pool);
  p.pool_cell.store(p.network.get());
  p.backbone = std::make_shared<detail::PoolBackbone>(p.network);
  p.sender = std::make_shared<detail::PoolSender>(p.network);
  p.census_pool = std::make_shared<detail::PoolCensus>(p.network);

  p.sharing->SetEndpointProvider(std::make_shared<detail::PoolEndpoints>(p.network));
  return {};
}

// The leaf-and-upload server's settings and its ways to the other parts.
ultrapeer::Config ultrapeerConfig(detail::AppParts& p, const netmode::Mode& mode,
                                  const sharing::Identity& identity) {
  detail::AppParts* const parts = &p;
  const Config& cfg = p.cfg;
  ultrapeer::Config sc;
  sc.Enabled = cfg.UltrapeerMode;
  sc.ListenForUploads = true;
  sc.ListenPort = static_cast<int>(cfg.ListenPort);
  sc.NetworkMode = mode;
  sc.NodeID = identity.NodeID;
  sc.LeafSlots = static_cast<int>(cfg.LeafSlots);
  sc.QRPReadyTimeout = Duration::zero();
  sc.HandshakeTimeout = cfg.HandshakeTimeout;
  sc.ReadIdleTimeout = cfg.ReadIdleTimeout;
  sc.WriteTimeout = cfg.WriteTimeout;
  sc.KeepAliveInterval = cfg.KeepAliveInterval;
  sc.MaxPayloadBytes = cfg.MaxPayloadBytes;
  sc.OnMessage = [parts](std::string_view leaf, const gnutella::Message& m,
                         const gnutella::LazyQueryRouting& query) {
    detail::DispatchLeafMessage(*parts, leaf, m, query);
  };
  // Counted once per write: a query fanned out to many leaves is not a call per copy.
  sc.OnSentBatch = [observer = p.observer](std::string_view leaf,
                                           std::span<const gnutella::Message* const> sent) {
    observer->RecordOutboundBatch(leaf, sent);
  };
  sc.OnMarlixLeafConnected = [parts](std::string_view leaf) { parts->OnMarlixLeafConnected(leaf); };
  sc.OnInboundConnection = [parts](std::string_view remote) { parts->OnInboundConnection(remote); };
  sc.HTTPHandler = [sharing = p.sharing](std::unique_ptr<net::Conn> conn,
                                         std::unique_ptr<net::BufferedReader> reader) {
    sharing->ServeHTTPConnection(std::move(conn), std::move(reader));
  };
  sc.LocalQRPPresence = [sharing = p.sharing](int slots) {
    return sharing->InterUPPresence(slots);
  };
  return sc;
}

// The server, the census's view of both kinds of link and its publisher, and the route
// table's change notice.
Result<> buildUltrapeer(detail::AppParts& p, const AppOptions& options, const netmode::Mode& mode,
                        const sharing::Identity& identity) {
  detail::AppParts* const parts = &p;
  ultrapeer::ServerOptions so;
  so.listen_on_loopback = options.listen_on_loopback_for_tests;
  so.unlimited_query_rates = options.unlimited_query_rates_for_benchmarks;
  so.timer = p.timer;
  so.quarantine = p.quarantine.get();
  so.backbone_extras = p.backbone->Extras();
  auto server = ultrapeer::New(p.backbone.get(), p.logger, ultrapeerConfig(p, mode, identity), so);
  if (!server) return Fail(server.error());
  p.ultrapeer = std::move(*server);
  p.ultrapeer_cell.store(p.ultrapeer.get());
  p.census_links = std::make_shared<detail::CensusLinksOf>(p.network, p.ultrapeer);
  p.census_publisher = std::make_shared<census::CensusPublisher>(
      *p.census, *p.census_exchange, *p.census_links, identity.NodeID, p.logger);

  p.sharing->SetQRPNotifier([parts] { parts->OnRouteTableChanged(); });
  return {};
}

// The GUESS client over the pool's hosts, handed to the search service.
Result<> buildGuess(detail::AppParts& p, const netmode::Mode& mode) {
  p.guess_hosts = std::make_shared<detail::PoolGuessHosts>(p.network);
  guess::Config gc;
  gc.MaxHosts = kGuessMaxHosts;
  gc.CandidatePool = kGuessCandidatePool;
  gc.Concurrency = kGuessConcurrency;
  gc.WaveSize = kGuessWaveSize;
  gc.QueryKeyTimeout = kGuessQueryKeyTimeout;
  gc.QueryKeyTTL = kGuessQueryKeyTTL;
  gc.QueryCooldown = kGuessQueryCooldown;
  gc.MaxPayloadBytes = p.cfg.MaxPayloadBytes;
  gc.NetworkMode = mode;
  auto guess = guess::Client::New(p.guess_hosts.get(), p.logger, gc);
  if (!guess) return Fail(guess.error());
  p.guess = std::move(*guess);
  p.search->SetGUESSClient(std::make_shared<detail::GuessSearches>(p.guess));
  return {};
}

}  // namespace

// Builds the parts in the order each needs the ones before it; a failure returns before
// any worker starts.
Result<std::unique_ptr<App>> NewApp(Logger logger, Config cfg, AppOptions options) {
  if (auto prepared = cfg.Prepare(); !prepared) return Fail(prepared.error());
  // First, so that no download of a cancelled wish recovers.
  auto wanted = OpenWantedDownloads(cfg, logger, SystemClock());
  if (!wanted) return Fail(wanted.error());

  // The host cache, with the user's seeds and, for a clean cache, the built-in ones first.
  const std::filesystem::path store_path = std::filesystem::path(cfg.DataDir) / kHostStoreFileName;
  auto seeds = collectSeeds(cfg, options, store_path);
  if (!seeds) return Fail(seeds.error());

  auto mode = netmode::Normalize(cfg.NetworkMode);
  if (!mode) return Fail(mode.error());
  cfg.NetworkMode = mode->text();

  auto p = std::make_shared<detail::AppParts>(cfg, logger, SystemClock());
  p->wanted = std::move(*wanted);
  if (auto r = openPeerStore(*p, store_path, *seeds); !r) return Fail(r.error());
  buildObservers(*p, options);
  if (auto r = buildSearch(*p); !r) return Fail(r.error());
  buildCensus(*p);
  if (auto r = openContentStores(*p); !r) return Fail(r.error());
  if (auto r = buildDownloads(*p); !r) return Fail(r.error());
  if (auto r = bindUploads(*p); !r) return Fail(r.error());
  if (auto r = buildNat(*p, *mode); !r) return Fail(r.error());
  const sharing::Identity identity = p->sharing->Identity();
  if (auto r = buildPool(*p, *mode, identity); !r) return Fail(r.error());
  if (auto r = buildUltrapeer(*p, options, *mode, identity); !r) return Fail(r.error());
  if (auto r = buildGuess(*p, *mode); !r) return Fail(r.error());

  p->status = std::make_shared<storage::StatusStore>(cfg.DataDir);
  p->started_at = p->clock.Now();

  p->auto_role = std::make_shared<census::AutoNetworkRoleState>(
      cfg.AutoRole, static_cast<int>(cfg.PeerTarget), static_cast<int>(cfg.AutoUltrapeerTarget),
      identity.NodeID);

  p->forwarders_ready.store(true);
  return std::unique_ptr<App>(new App(std::move(p)));
}

}  // namespace marlix::core
