/*
 * Joins a peer pool, an ultrapeer server, a search service, a sharing engine and a download
 * manager into one node and reports what they do as events. Open builds them in dependency order
 * and links them through callbacks that capture the node; Start then runs the workers on threads
 * of their own. Queries from the pool or a leaf are answered by the sharing engine, and pool
 * messages also go on to the server and the search service. All threads share one context: Stop
 * cancels it, joins them and returns a kept worker error.
 */
#include "node/node.h"

#include <fmt/format.h>

#include <condition_variable>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "core/detail/dispatch.h"
#include "downloads/job.h"
#include "gnutella/message.h"
#include "gnutella/query.h"
#include "peers/address.h"
#include "peers/host_store_seed.h"
#include "quarantine/path.h"
#include "quarantine/quarantine.h"
#include "search/query_hit.h"

namespace marlix::testnode {
namespace {

using namespace std::chrono_literals;

// The core's defaults for what the node's flags do not set.
constexpr int kLeafTarget = 3;
constexpr int kUltrapeerTarget = 32;
constexpr int kLeafSlots = 100;
constexpr Duration kDialTimeout = 6s;
// This limit, the read, write and keep-alive times and the payload limit go to both the pool and
// the ultrapeer server, so a change here moves both sides.
constexpr Duration kHandshakeTimeout = 8s;
constexpr Duration kReadIdleTimeout = 90s;
constexpr Duration kWriteTimeout = 5s;
// Three of these intervals fit into kReadIdleTimeout (3 x 30 s = 90 s). Keep it well below that
// limit, or quiet connections could time out between two keep-alives.
constexpr Duration kKeepAliveInterval = 30s;
constexpr Duration kReconnectMin = 2s;
constexpr Duration kReconnectMax = 120s;
constexpr int kUnprovenFailureLimit = 3;
constexpr std::uint32_t kMaxPayloadBytes = 2 * 1024 * 1024;
constexpr Duration kBootstrapRetryMin = 15s;
constexpr Duration kBootstrapRetryMax = 600s;
constexpr Duration kBootstrapRefresh = 3600s;
constexpr std::uint8_t kSearchTTL = 2;
constexpr int kSearchMaxGroups = 5000;
constexpr std::int64_t kDownloadChunkSize = 512 * 1024;
constexpr Duration kDownloadRequestTimeout = 20s;
constexpr int kDownloadSourceFailures = 3;
constexpr int kDownloadQueueCapacity = 32;
// The shift is done on a 64-bit value because the result, 8,589,934,592 bytes, does not fit a
// 32-bit int.
constexpr std::int64_t kDownloadMaxFileSize = std::int64_t{8} << 30;
// Longest job a download command carries.
constexpr std::size_t kMaxJobJsonBytes = 1 << 20;

// The machine's steady clock, which the test process reads too.
std::int64_t steadyMillis() {
  // The clock's zero point is arbitrary, so at_ms values serve for order and differences, not as
  // times of day. The cast drops fractions: 1,234,999 microseconds give 1234.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The context is made here, before Open can fail, because Stop calls cancel_ without a check even
// on a node that is only partly built.
Node::Node(const NodeConfig& cfg, EventLog& events, Logger logger)
    : cfg_(cfg), events_(events), logger_(std::move(logger)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

// Also runs when Open returns early, so Stop has to cope with parts that were never made. A caller
// that wants the worker error must call Stop itself, since it is dropped here.
Node::~Node() { (void)Stop(); }

// Each step that fails returns at once, and the unique_ptr then destroys the partly built node.
// The callbacks below capture the node by reference; that holds after the return because the node
// lives on the heap and only its pointer moves.
Result<std::unique_ptr<Node>> Node::Open(const NodeConfig& cfg, EventLog& events, Logger logger) {
  std::unique_ptr<Node> node(new Node(cfg, events, std::move(logger)));
  Node& n = *node;
  const std::filesystem::path data = cfg.root / "data";
  if (auto made = EnsureDir(data); !made) return Fail("create data folder", made.error());

  // The user's seed file, as the user would have written it.
  std::string seed_text(peers::kSeedFileTemplate);
  // One seed a line after the template. The file must be written before ReadSeedFile below reads
  // it back, which is how the flags' seeds reach the host store.
  for (const std::string& s : cfg.seeds) seed_text += s + "\n";
  const std::filesystem::path seed_file = data / kSeedFileName;
  if (auto w = WriteFileAtomic(seed_file, AsBytes(seed_text)); !w) {
    return Fail("write seed file", w.error());
  }
  // The node's one quarantine, on the file the client keeps under its data folder.
  n.quarantine_ = std::make_unique<quarantine::Quarantine>(quarantine::Quarantine::Options{
      .path = data / quarantine::kStateFileName, .logger = n.logger_});
  auto seeds = peers::ReadSeedFile(seed_file);
  if (!seeds) return Fail(seeds.error());
  peers::StoreOptions store_options;
  store_options.logger = n.logger_;
  auto store = peers::OpenStore(data / kHostStoreFileName, *seeds, std::move(store_options));
  if (!store) return Fail(store.error());
  n.store_ = std::move(*store);
  if (auto pruned = n.store_->PruneLegacyUnprovenLearned(); !pruned) {
    return Fail("prune legacy unproven learned peers", pruned.error());
  }

  // The last argument is called for the current value of reachable_, so the service sees the
  // change when onInboundConnection sets it later; a plain bool would stay as it was at this
  // point.
  auto service = search::New({.Timeout = cfg.search_timeout,
                              .PeerWait = cfg.search_peer_wait,
                              .TTL = kSearchTTL,
                              .MinimumPeers = 1,
                              .MaximumGroups = kSearchMaxGroups},
                             n.logger_, [&n] { return n.reachable_.load(); });
  if (!service) return Fail(service.error());
  n.search_ = std::move(*service);

  // The user's shared folder, with the files the flags name, and the downloads folder,
  // always shared.
  const std::filesystem::path shared = cfg.root / kSharedFolderName;
  const std::filesystem::path downloads = cfg.root / kDownloadsFolderName;
  for (const std::filesystem::path& dir : {shared, downloads}) {
    if (auto made = EnsureDir(dir); !made) return Fail("create shared folder", made.error());
  }
  // Each shared file holds its own name as its content: "song.mp3" becomes a file of 8 bytes.
  // Different names thus give different content and different hashes, and a test can work out both
  // from the name alone.
  for (const std::string& name : cfg.shares) {
    if (auto w = WriteFileAtomic(shared / name, AsBytes(name)); !w) {
      return Fail("write shared file", w.error());
    }
  }
  const std::vector<std::string> folders = {downloads.string(), shared.string()};
  // The engine comes before the download manager because the manager's callbacks below use it. The
  // engine needs the manager too, so that link is set afterwards through the two partial-file
  // providers.
  auto engine = sharing::Engine::New(data, folders, n.logger_);
  if (!engine) return Fail("open sharing engine", engine.error());
  n.sharing_ = std::move(*engine);

  downloads::Config dc;
  dc.DownloadsDir = downloads.string();
  dc.StateDir = (data / kDownloadStateFolderName).string();
  dc.ChunkSize = kDownloadChunkSize;
  dc.RequestTimeout = kDownloadRequestTimeout;
  dc.SourceFailureLimit = kDownloadSourceFailures;
  dc.QueueCapacity = kDownloadQueueCapacity;
  dc.MaximumFileSize = kDownloadMaxFileSize;
  dc.NetworkMode = "ipv4";
  dc.OwnedCheck = [&n](const downloads::ContentID& id) {
    return n.sharing_->HasContent(id.SHA1, id.Size);
  };
  // The folder is copied into the callback when the lambda is made, before dc is moved into the
  // manager. A failure to share the finished file is logged and nothing more; the download itself
  // stays completed.
  dc.OnCompleted = [&n, dir = dc.DownloadsDir](const std::string& path,
                                               const downloads::ContentID& id) {
    if (auto added = n.sharing_->AddCompletedDownload(dir, path, id.SHA1, id.Size); !added) {
      n.logger_.Warn(
          "completed download could not be published immediately through automatic Downloads "
          "sharing",
          {{"content_id", id.String()}, {"path", path}, {"error", added.error()}});
    }
  };
  auto manager = downloads::Manager::New(std::move(dc), n.logger_);
  if (!manager) return Fail("open download manager", manager.error());
  n.downloads_ = std::move(*manager);
  // Set only once downloads_ holds the manager, since the lambda dereferences it. An empty answer
  // tells the engine that no such file is being downloaded.
  n.sharing_->SetPartialFileProvider(
      [&n](std::string_view sha1) -> std::optional<sharing::PartialFile> {
        auto info = n.downloads_->PartialFile(sha1);
        if (!info) return std::nullopt;
        return core::detail::ToSharingPartialFile(*info);
      });
  n.sharing_->SetPartialFileListProvider([&n] { return n.partialFiles(); });

  peers::ManagerConfig pc;
  // A positive peer_target wins for either role; zero or less picks the role's default. With 0 a
  // leaf aims for 3 peers and an ultrapeer for 32, while 2 gives 2 for both.
  pc.Target =
      cfg.peer_target > 0 ? cfg.peer_target : (cfg.ultrapeer ? kUltrapeerTarget : kLeafTarget);
  pc.DialTimeout = kDialTimeout;
  pc.HandshakeTimeout = kHandshakeTimeout;
  pc.ReadIdleTimeout = kReadIdleTimeout;
  pc.WriteTimeout = kWriteTimeout;
  pc.KeepAliveInterval = kKeepAliveInterval;
  pc.ReconnectMin = kReconnectMin;
  pc.ReconnectMax = kReconnectMax;
  pc.UnprovenFailureLimit = kUnprovenFailureLimit;
  pc.ProofDuration = cfg.proof;
  pc.MaxPayloadBytes = kMaxPayloadBytes;
  pc.ActAsUltrapeer = cfg.ultrapeer;
  pc.AcceptInbound = true;
  pc.ListenPort = cfg.listen.port;
  pc.NetworkMode = "ipv4";
  pc.NodeID = cfg.node_id;
  // UPnP is off: the port-mapping manager then never has an external endpoint.
  pc.ExternalEndpoint = [] { return std::optional<net::Endpoint>(); };
  // onBackboneMessage uses server_, which is built further down, so no message may arrive before
  // Open is done. Start, which runs the pool, comes after that.
  pc.OnMessage = [&n](std::string_view peer, const gnutella::Message& m) {
    n.onBackboneMessage(peer, m);
  };
  // Without query events the hook stays unset, so a run that did not ask for them gets no
  // pool_sent lines.
  if (cfg.query_events) {
    pc.OnSent = [&n](std::string_view peer, const gnutella::Message& m) { n.onPoolSent(peer, m); };
  }
  pc.LeafQRP = [&n] { return n.sharing_->LeafQRP(); };
  // Host caches off: neither client is built.
  pc.Bootstrap.Enabled = false;
  pc.UDPBootstrap.Enabled = false;
  pc.BootstrapRetryMin = kBootstrapRetryMin;
  pc.BootstrapRetryMax = kBootstrapRetryMax;
  pc.BootstrapRefresh = kBootstrapRefresh;
  auto pool =
      peers::NewManager(n.store_, n.logger_, std::move(pc), {.quarantine = n.quarantine_.get()});
  if (!pool) return Fail(pool.error());
  n.pool_ = std::move(*pool);
  // These wrap the pool for its two users: the server reaches its backbone through the first, and
  // each search sends through the second. The server keeps working with the raw pointer passed
  // below, so backbone_ must outlive it.
  n.backbone_ = std::make_unique<core::detail::PoolBackbone>(n.pool_);
  n.sender_ = std::make_unique<core::detail::PoolSender>(n.pool_);

  auto mode = netmode::Normalize("ipv4");
  if (!mode) return Fail(mode.error());
  ultrapeer::Config sc;
  sc.Enabled = cfg.ultrapeer;
  sc.ListenForUploads = true;
  sc.ListenPort = cfg.listen.port;
  sc.NetworkMode = *mode;
  sc.NodeID = cfg.node_id;
  sc.LeafSlots = kLeafSlots;
  sc.HandshakeTimeout = kHandshakeTimeout;
  sc.ReadIdleTimeout = kReadIdleTimeout;
  sc.WriteTimeout = kWriteTimeout;
  sc.KeepAliveInterval = kKeepAliveInterval;
  sc.MaxPayloadBytes = kMaxPayloadBytes;
  sc.OnMessage = [&n](std::string_view label, const gnutella::Message& m) {
    n.onLeafMessage(label, m);
  };
  // The connection and its reader move together, since a buffered reader may already hold bytes
  // taken from the connection.
  sc.HTTPHandler = [&n](std::unique_ptr<net::Conn> conn,
                        std::unique_ptr<net::BufferedReader> reader) {
    n.sharing_->ServeHTTPConnection(std::move(conn), std::move(reader));
  };
  sc.LocalQRPPresence = [&n](int slots) { return n.sharing_->InterUPPresence(slots); };
  sc.OnInboundConnection = [&n](std::string_view remote) { n.onInboundConnection(remote); };
  ultrapeer::ServerOptions so;
  // The sense is reversed: query_rates false means the server gets unlimited rates.
  so.unlimited_query_rates = !cfg.query_rates;
  so.quarantine = n.quarantine_.get();
  so.backbone_extras = n.backbone_->Extras();
  auto server = ultrapeer::New(n.backbone_.get(), n.logger_, std::move(sc), so);
  if (!server) return Fail(server.error());
  n.server_ = std::move(*server);

  n.sharing_->SetEndpointProvider(std::make_shared<core::detail::PoolEndpoints>(n.pool_));
  // Set last, because it uses both the server and the pool. The role decides who spreads a changed
  // route table: an ultrapeer tells its server, a leaf publishes through the pool, and a failure
  // to publish is ignored.
  n.sharing_->SetQRPNotifier([&n] {
    if (n.cfg_.ultrapeer) {
      n.server_->NotifyLocalQRP();
    } else {
      (void)n.pool_->PublishLeafQRP();
    }
  });
  return node;
}

// The type is written as its number in the message header, and the time is taken when the event is
// built.
void Node::onPoolSent(std::string_view peer, const gnutella::Message& m) {
  events_.Emit("pool_sent", [&](JsonWriter& w) {
    w.Key("peer").String(peer);
    w.Key("type").Int(m.Header.Type);
    w.Key("at_ms").Int(steadyMillis());
  });
}

// A connection from an address that does not parse or is not public proves nothing about
// reachability and is ignored. The exchange returns the old value, so even with several
// connections at once just one of them emits the event, and the flag is never cleared.
void Node::onInboundConnection(std::string_view remote) {
  auto endpoint = net::Endpoint::Parse(remote);
  if (!endpoint || !peers::isPublicAddress(endpoint->ip)) return;
  if (!reachable_.exchange(true)) {
    events_.Emit("reachable", [&](JsonWriter& w) { w.Key("remote").String(remote); });
  }
}

// Shared by both message paths; `send` is the only difference, as it decides how a hit travels
// back to the asker. A query that does not parse is still reported, with empty text, and still
// handed to the engine.
void Node::answerQuery(std::string_view label, const gnutella::Message& m,
                       const std::function<Result<>(const gnutella::Message&)>& send) {
  if (cfg_.query_events) {
    auto payload = gnutella::ParseQueryPayload(m.Payload);
    events_.Emit("query", [&](JsonWriter& w) {
      w.Key("from").String(label);
      w.Key("text").String(payload ? payload->Criteria : "");
      w.Key("ttl").Int(m.Header.TTL);
      w.Key("hops").Int(m.Header.Hops);
    });
  }
  sharing_->HandleQuery(label, m, [&](const gnutella::Message& hit) -> Result<> {
    // The hit is sent first so that the event can tell the outcome. Parsing it serves the event
    // alone: if it fails, the file list is empty but the hit has gone out. The result goes back to
    // the engine unchanged.
    Result<> sent = send(hit);
    auto records = search::ParseQueryHit(label, hit);
    events_.Emit(sent ? "hit_sent" : "hit_failed", [&](JsonWriter& w) {
      w.Key("to").String(label);
      w.Key("ttl").Int(hit.Header.TTL);
      w.Key("files").BeginArray();
      if (records) {
        for (const search::ParsedHit& r : *records) w.String(r.Name);
      }
      w.EndArray();
      if (!sent) w.Key("error").String(sent.error().message());
    });
    return sent;
  });
}

// A query is answered from the node's own files and then still passed on, as every other message
// is: the server and the search service both see all pool traffic.
void Node::onBackboneMessage(std::string_view peer, const gnutella::Message& m) {
  if (m.Header.Type == gnutella::kTypeQuery) {
    answerQuery(peer, m,
                [&](const gnutella::Message& hit) { return pool_->SendToProven(peer, hit); });
  }
  server_->HandleBackboneMessage(peer, m);
  search_->HandleMessage(peer, m);
}

// Messages other than queries are dropped here. The answer goes back through the server, which
// holds the leaf's connection, not through the pool.
void Node::onLeafMessage(std::string_view label, const gnutella::Message& m) {
  if (m.Header.Type == gnutella::kTypeQuery) {
    answerQuery(label, m,
                [&](const gnutella::Message& hit) { return server_->SendToLeaf(label, hit); });
  }
}

// A second call does nothing. A worker that fails does not stop the others: its error is logged
// and kept under result_mu_ until Stop returns it.
void Node::Start() {
  if (started_) return;
  started_ = true;
  pool_thread_ = std::thread([this] {
    if (auto r = pool_->Run(ctx_); !r) {
      logger_.Error("worker failed", {{"worker", "peer-network"}, {"error", r.error()}});
      std::lock_guard lock(result_mu_);
      pool_error_ = r.error();
    }
  });
  server_thread_ = std::thread([this] {
    if (auto r = server_->Run(ctx_); !r) {
      logger_.Error("worker failed", {{"worker", "ultrapeer-listener"}, {"error", r.error()}});
      std::lock_guard lock(result_mu_);
      server_error_ = r.error();
    }
  });
  watch_thread_ = std::thread([this] { watch(ctx_); });
  downloads_thread_ = std::thread([this] {
    if (auto r = downloads_->Run(ctx_); !r) {
      logger_.Error("worker failed", {{"worker", "download-manager"}, {"error", r.error()}});
      std::lock_guard lock(result_mu_);
      downloads_error_ = r.error();
    }
  });
  download_events_ = std::thread([this] { pumpDownloadEvents(ctx_); });
}

// Each refusal is an event, not a return value. The size is checked before parsing, so at most
// 1,048,576 bytes reach the parser, and parsing runs without exceptions: bad text gives a
// discarded value.
void Node::QueueDownload(std::string_view job_json) {
  auto refuse = [&](const Error& err) {
    events_.Emit("download_refused", [&](JsonWriter& w) { w.Key("error").String(err.message()); });
  };
  if (job_json.size() > kMaxJobJsonBytes) return refuse(Error("download job is too long"));
  auto doc = nlohmann::json::parse(job_json, nullptr, false);
  if (doc.is_discarded()) return refuse(Error("download job is not JSON"));
  auto job = downloads::JobFromJson(doc);
  if (!job) return refuse(job.error());
  // The manager reports the admission itself ("queued").
  if (auto queued = downloads_->Enqueue(*job); !queued) refuse(queued.error());
}

// The range is checked before the cast to int, so "3000000000" is refused instead of wrapping. The
// event reads the limit back from the manager, so after a refusal it shows the value still in
// force, next to the error.
void Node::SetDownloadLimit(std::string_view kib) {
  auto value = ParseInt64(kib);
  Result<> set = value && *value >= 0 && *value <= std::numeric_limits<int>::max()
                     ? downloads_->SetDownloadSpeedLimitKiB(static_cast<int>(*value))
                     : Result<>(Fail("download limit must be a number of KiB/s"));
  events_.Emit("download_limit", [&](JsonWriter& w) {
    w.Key("kib").Int(downloads_->DownloadSpeedLimitKiB());
    if (!set) w.Key("error").String(set.error().message());
  });
}

// Runs on one thread until Pop returns nothing, so `shareable` needs no lock.
void Node::pumpDownloadEvents(const Context& ctx) {
  std::string shareable;  // the SHA-1s of the files still downloading with verified chunks
  for (;;) {
    auto e = downloads_->Events().Pop(ctx);
    if (!e) return;
    events_.Emit("download", [&](JsonWriter& w) {
      w.Key("type").String(e->Type);
      w.Key("sha1").String(e->SHA1);
      w.Key("name").String(e->Name);
      w.Key("position").Int(e->QueuePosition);
      w.Key("completed").Int(e->Completed);
      w.Key("size").Int(e->Size);
      if (!e->Path.empty()) w.Key("path").String(e->Path);
      if (!e->Error.empty()) w.Key("error").String(e->Error);
    });
    // A chunk verified (or a download ended): the route table changes when the set of
    // files offered while downloading does.
    std::string now;
    // The joined SHA-1s act as a fingerprint of the offer. When file X enters the list, "" becomes
    // "X|" and the engine is notified; further chunks of X leave "X|" as it is and cost no new
    // route table; when X leaves, "" notifies again.
    for (const sharing::PartialFile& pf : partialFiles()) now += pf.SHA1 + "|";
    if (now != shareable) {
      shareable = std::move(now);
      sharing_->NotifyPartialAvailability();
    }
  }
}

// The text is moved into the thread, so it does not depend on the caller's string. Nothing locks
// searches_, so StartSearch and Stop must not run at the same time. Finished threads stay in the
// list until Stop joins them.
void Node::StartSearch(std::string text) {
  searches_.emplace_back([this, text = std::move(text)] { runSearch(ctx_, text); });
}

// The first call does the work and gives the result; later ones, such as the destructor's, return
// success at once.
Result<> Node::Stop() {
  if (stopped_) return {};
  stopped_ = true;
  // Must come before the joins: the loops in watch and pumpDownloadEvents end through this
  // context, and joining them first would wait forever.
  cancel_();
  // Upload connections would otherwise hold the listener until their time-outs.
  if (sharing_) sharing_->StopUploads();
  for (std::thread* t :
       {&pool_thread_, &server_thread_, &watch_thread_, &downloads_thread_, &download_events_}) {
    // Threads that Start never created are not joinable and are skipped, which lets Stop run on a
    // node that was opened but not started.
    if (t->joinable()) t->join();
  }
  for (std::thread& t : searches_) t.join();
  searches_.clear();
  if (sharing_) {
    // Nothing answers queries any more; the provider must not outlive its use of the pool.
    sharing_->SetEndpointProvider(nullptr);
    if (auto flushed = sharing_->FlushStats(); !flushed) {
      logger_.Warn("shared statistics could not be written", {{"error", flushed.error()}});
    }
  }
  // If several workers failed, only one error is returned, the pool's before the server's and the
  // server's before the download manager's; the log has them all.
  std::lock_guard lock(result_mu_);
  if (pool_error_) return Fail("peer-network", *pool_error_);
  if (server_error_) return Fail("ultrapeer-listener", *server_error_);
  if (downloads_error_) return Fail("download-manager", *downloads_error_);
  return {};
}

// Turns state into events by polling: each pass compares the present state with what the last one
// saw. A change that comes and goes between two passes is therefore not reported.
void Node::watch(const Context& ctx) {
  bool listening = false;
  std::string advertised;
  std::map<std::string, std::string> proven;  // address -> direction
  std::set<std::string> ready_leaves;
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    // Reported once. The port is the configured one, not one read back from the server.
    if (!listening && server_->Summary(false).Listening) {
      listening = true;
      events_.Emit("listening", [&](JsonWriter& w) { w.Key("port").Int(cfg_.listen.port); });
    }
    std::map<std::string, std::string> now_proven;
    for (const peers::PeerSnapshot& p : pool_->Snapshot().Peers) {
      if (p.Proven) now_proven.emplace(p.Address, p.Direction);
    }
    // With {A} before and {A, B} now, only B is reported as proven; with {B} on the next pass,
    // only A is reported as lost. A peer that stays but changes direction gives no event.
    for (const auto& [address, direction] : now_proven) {
      if (proven.count(address)) continue;
      events_.Emit("proven", [&](JsonWriter& w) {
        w.Key("peer").String(address);
        w.Key("direction").String(direction);
        w.Key("at_ms").Int(steadyMillis());
      });
    }
    for (const auto& [address, direction] : proven) {
      if (now_proven.count(address)) continue;
      events_.Emit("peer_lost", [&](JsonWriter& w) { w.Key("peer").String(address); });
    }
    proven = std::move(now_proven);
    // Emitted again whenever the endpoint changes, but not when it disappears; the last one is
    // then kept for comparison.
    if (auto mine = pool_->AdvertisedEndpoint(); mine && mine->String() != advertised) {
      advertised = mine->String();
      events_.Emit("advertised", [&](JsonWriter& w) { w.Key("endpoint").String(advertised); });
    }
    if (auto leaves = server_->Detail(false).Leaves) {
      for (const ultrapeer::LeafSnapshot& leaf : *leaves) {
        // The insert both tests and records the address. Addresses are never removed, so a leaf
        // that leaves and returns under the same address is not reported again.
        if (!leaf.QRPReady || !ready_leaves.insert(leaf.Address).second) continue;
        events_.Emit("leaf_ready", [&](JsonWriter& w) { w.Key("leaf").String(leaf.Address); });
      }
    }
    // The mutex and condition variable are local and nothing here notifies them; they only give
    // the context something to wait on between passes.
    std::unique_lock lock(mu);
    (void)ctx.WaitUntil(cv, lock, std::chrono::steady_clock::now() + kWatchInterval,
                        [] { return false; });
    if (ctx.Done()) return;
  }
}

// Blocks its own thread for the whole search. The null last argument means no interim updates are
// taken, so a search gives a single report; on an error the report still carries its counts and
// groups, with the error added.
void Node::runSearch(const Context& ctx, const std::string& text) {
  search::SearchOutcome out = search_->RunWithUpdates(ctx, text, *sender_, nullptr);
  events_.Emit("report", [&](JsonWriter& w) {
    const search::Report& r = out.report;
    w.Key("query").String(text);
    w.Key("sent_peers").Int(r.SentPeers);
    w.Key("hit_packets").Int(r.QueryHitPackets);
    w.Key("raw_results").Int(r.RawResults);
    w.Key("malformed_hits").Int(r.MalformedHits);
    w.Key("groups").BeginArray();
    for (const search::Group& g : r.Groups) {
      w.BeginObject();
      w.Key("name").String(g.Name);
      w.Key("size").Uint(g.Size);
      w.Key("sha1").String(g.SHA1);
      w.Key("sources").BeginArray();
      for (const search::Source& s : g.Sources) {
        w.BeginObject();
        w.Key("endpoint").String(s.Endpoint);
        w.Key("route").String(s.RoutePeer);
        w.Key("vendor").String(s.Vendor);
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    if (out.error) w.Key("error").String(out.error->message());
  });
}

// Used by the engine's list provider and by pumpDownloadEvents, so both work from the same list.
// The queue is a snapshot while each file is looked up afterwards, so a download may have ended in
// between and its lookup can come back empty.
std::vector<sharing::PartialFile> Node::partialFiles() {
  return core::detail::PartialFileList(
      downloads_->TakeSnapshot().Queue,
      [this](std::string_view sha1) { return downloads_->PartialFile(sha1); });
}

}  // namespace marlix::testnode
