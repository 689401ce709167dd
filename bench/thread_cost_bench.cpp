// Threads one hosted leaf and one backbone link cost, counted in /proc/self/task.
//
// Leaves: an ultrapeer server on loopback hosts 100 leaves (two from each of 127.0.0.2 to
// 127.0.0.51, the per-address limit). The server's threads are counted with no leaf, with
// the 100 leaves while their route tables are awaited, and again after every leaf sent its
// table and the server's clock moved past the table's time limit. Each figure is the
// difference to the empty server divided by 100.
//
// Backbone links: a pool in the ultrapeer role dials 8 ultrapeers on 127.0.0.61 to
// 127.0.0.68. The far side is one thread of this benchmark that answers the handshakes and
// then only reads, so every thread counted is the pool's. Counted with the pool idle (no
// peer known), with the 8 links waiting for their proof, and after the pool's clock moved
// past the proof time and every link was proven. The host-name look-up of a new link is
// answered at once: its thread is short-lived and not part of a link's cost.
//
// Clocks are fake, so "two minutes later" takes no time. Every wait is on an event,
// bounded against hangs.
//
// Figures (Release, 2026-12-16), threads per leaf awaiting its table / after the table's
// limit, and per link awaiting its proof / proven:
//   each watchdog and proof on a thread of its own:   leaf 3 / 2,        link 3 / 3
//   watchdogs and proofs on one timer:                 leaf 2.01 / 2.01,  link 2.125 / 2.125
// The fractions are the one timer thread itself (1/100 of it per leaf, 1/8 per link); in the
// node the pool and the server share one. By name (printed with the figures), a leaf is its
// session's two threads, up-leaf and session-read, and a link its session's peer and
// session-read; the timer is ultrapeer-timer or peers-timer here, core-timer in the node.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/temp_dir_testing.h"
#include "gnutella/message.h"
#include "gnutella/qrp_update.h"
#include "net/resolver.h"
#include "net/tcp_listener.h"
#include "peers/host_store.h"
#include "peers/manager.h"
#include "peers/pool_config_testing.h"
#include "quarantine/quarantine.h"
#include "ultrapeer/server.h"

namespace marlix {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr int kLeaves = 100;
constexpr int kLeafAddresses = 50;  // two leaves each: the server's per-address limit
constexpr int kLinks = 8;
constexpr Duration kHangBound = 60s;

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The process's threads counted by name (/proc/self/task/*/comm); a thread that ends while
// it is read is left out.
using ThreadNames = std::map<std::string, int>;
ThreadNames threadNames() {
  ThreadNames names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) ++names[name];
  }
  return names;
}

// The names `after` has more of than `before`, as "name +n, ...", so a figure says which
// threads it is made of.
std::string addedThreads(const ThreadNames& before, const ThreadNames& after) {
  std::string out;
  for (const auto& [name, n] : after) {
    const auto it = before.find(name);
    const int added = n - (it == before.end() ? 0 : it->second);
    if (added == 0) continue;
    out += fmt::format("{}{} {:+d}", out.empty() ? "" : ", ", name, added);
  }
  return out.empty() ? "none" : out;
}

// Polls `pred` until it holds; false after kHangBound.
bool waitFor(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + kHangBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The thread count once it has stayed the same over 50 readings 2 ms apart: threads that
// end on their own (a finished handshake's, say) are gone by then.
int settledThreadCount() {
  int last = threadCount();
  for (int same = 0; same < 50;) {
    std::this_thread::sleep_for(2ms);
    const int now = threadCount();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// The settled count and the names of the threads counted.
struct Threads {
  int count = 0;
  ThreadNames names;
};
Threads settledThreads() {
  Threads t;
  t.count = settledThreadCount();
  t.names = threadNames();
  return t;
}

// A blocking socket from `source_ip` to `to`; -1 on failure.
int dialFrom(const std::string& source_ip, const net::Endpoint& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source_ip.c_str(), &src.sin_addr);
  sockaddr_storage dst{};
  const socklen_t len = to.ToSockaddr(&dst);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads through the first empty line; "" on error or after kHangBound.
std::string readBlock(int fd) {
  std::string block;
  while (!block.ends_with("\r\n\r\n")) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kHangBound / 1ms)) <= 0) return "";
    char c = 0;
    if (::recv(fd, &c, 1, 0) != 1) return "";
    block.push_back(c);
  }
  return block;
}

// ---- Leaves ----

class NoBackbone final : public ultrapeer::Backbone {
 public:
  std::vector<std::string> ProvenAddresses(int) override { return {}; }
  std::optional<net::Endpoint> PublicEndpoint() override { return std::nullopt; }
  Result<int> PublishInterUltrapeerQRP(std::vector<gnutella::Message>) override { return 0; }
  std::vector<std::string> QueryRoutingTargets(const gnutella::QueryRouting&, std::uint8_t,
                                               std::string_view, int) override {
    return {};
  }
  ultrapeer::RouteQueryResult RouteQueryToProvenExcept(const gnutella::Message&,
                                                       const gnutella::QueryRouting&,
                                                       std::string_view) override {
    return {};
  }
  Result<> SendToProven(std::string_view, const gnutella::Message&) override { return {}; }
  int Target() override { return 32; }
};

int freePort() {
  auto l = net::TcpListener::Listen("tcp4", "127.0.0.1:0");
  return l ? (*l)->LocalEndpoint().port : 0;
}

void BM_HostedLeafThreads(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    FakeClock clock;
    NoBackbone backbone;
    quarantine::Quarantine quarantine(
        quarantine::Quarantine::Options{dir.path() / "peer-quarantine.json", nullptr});
    ultrapeer::Config cfg;
    cfg.Enabled = true;
    cfg.ListenPort = freePort();
    cfg.NetworkMode = netmode::Mode(std::string(netmode::kModeIPv4));
    cfg.NodeID = "0123456789ABCDEF0123456789ABCDEF";
    cfg.LeafSlots = kLeaves;
    cfg.HandshakeTimeout = 10s;
    cfg.ReadIdleTimeout = 1h;  // the leaves send nothing but their tables
    cfg.WriteTimeout = 10s;
    cfg.KeepAliveInterval = 1h;
    cfg.MaxPayloadBytes = 64 * 1024;
    auto server =
        ultrapeer::New(&backbone, Logger::Discard(), cfg,
                       {.clock = &clock, .quarantine = &quarantine, .listen_on_loopback = true});
    if (!server) {
      state.SkipWithError(server.error().message().c_str());
      return;
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread runner([&, ctx = ctx] { (void)(*server)->Run(ctx); });
    if (!waitFor([&] { return !(*server)->listenEndpoints().empty(); })) {
      state.SkipWithError("the server did not listen");
      cancel();
      runner.join();
      return;
    }
    const net::Endpoint to = (*server)->listenEndpoints().at(0);
    const Threads empty = settledThreads();

    std::vector<int> leaves;
    for (int i = 0; i < kLeaves; ++i) {
      const int fd = dialFrom(fmt::format("127.0.0.{}", 2 + i % kLeafAddresses), to);
      if (fd < 0) break;
      leaves.push_back(fd);
      const std::string request =
          "GNUTELLA CONNECT/0.6\r\nUser-Agent: Leafy/1\r\nX-Ultrapeer: False\r\n"
          "X-Query-Routing: 0.1\r\n\r\n";
      if (!writeAll(fd, AsBytes(request)) || !readBlock(fd).starts_with("GNUTELLA/0.6 200") ||
          !writeAll(fd, AsBytes(std::string_view("GNUTELLA/0.6 200 OK\r\n\r\n"))))
        break;
    }
    const bool hosted = leaves.size() == kLeaves &&
                        waitFor([&] { return (*server)->Snapshot().LeavesConnected == kLeaves; });
    const Threads waiting = settledThreads();

    // Every leaf's table, then the table's time limit passes.
    const std::vector<std::string> words = {"holiday", "songs"};
    auto table = gnutella::BuildLeafQRP(words);
    bool sent = table.has_value();
    for (int fd : leaves) {
      for (const gnutella::Message& m : table.value_or(std::vector<gnutella::Message>{}))
        sent = sent && writeAll(fd, gnutella::EncodeMessage(m));
    }
    const bool ready = sent && waitFor([&] { return (*server)->Snapshot().QRPReady == kLeaves; });
    clock.Advance(ultrapeer::kDefaultQRPReadyTimeout);
    const Threads settled = settledThreads();
    const bool kept = (*server)->Snapshot().LeavesConnected == kLeaves;

    cancel();
    for (int fd : leaves) ::close(fd);
    runner.join();
    if (!hosted || !ready || !kept) {
      state.SkipWithError("the leaves were not hosted");
      return;
    }
    state.counters["server_threads_no_leaf"] = empty.count;
    state.counters["threads_per_leaf_awaiting_table"] =
        static_cast<double>(waiting.count - empty.count) / kLeaves;
    state.counters["threads_per_leaf_after_table_limit"] =
        static_cast<double>(settled.count - empty.count) / kLeaves;
    fmt::print(
        "hosted leaves: server without leaves [{}]\n  {} leaves awaiting tables add [{}]\n"
        "  after the tables' limit [{}]\n",
        addedThreads({}, empty.names), kLeaves, addedThreads(empty.names, waiting.names),
        addedThreads(empty.names, settled.names));
  }
}
BENCHMARK(BM_HostedLeafThreads)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Backbone links ----

// Look-ups that answer at once and find no name.
class InstantResolver final : public net::Resolver {
 protected:
  Result<std::vector<net::IpAddr>> ResolveName(const Context&, std::string_view, net::LookupFamily,
                                               net::Deadline) override {
    return Fail("no such host");
  }
  Result<std::uint16_t> ResolveUdpService(std::string_view) override {
    return Fail("unknown port");
  }
  Result<std::vector<std::string>> ResolveAddr(const Context&, const net::IpAddr&,
                                               SteadyTime) override {
    return Fail("no such host");
  }
};

// Ultrapeers on 127.0.0.61 and up that accept every handshake and then only read: one
// thread for all of them, so the process's other threads are the pool's.
class SilentUltrapeers {
 public:
  explicit SilentUltrapeers(int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      const std::string ip = fmt::format("127.0.0.{}", 61 + i);
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      socklen_t len = sizeof a;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      listeners_.push_back(fd);
      addresses_.push_back(fmt::format("{}:{}", ip, ntohs(a.sin_port)));
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentUltrapeers() {
    stop_ = true;
    thread_.join();
    for (int fd : listeners_) ::close(fd);
    for (auto& [fd, c] : conns_) ::close(fd);
  }
  const std::vector<std::string>& Addresses() const { return addresses_; }

 private:
  struct conn {
    std::string block;
    bool answered = false;
  };

  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds;
      for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      for (auto& [fd, c] : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd < 0) continue;
        if (std::find(listeners_.begin(), listeners_.end(), p.fd) != listeners_.end()) {
          const int c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) conns_[c] = {};
          continue;
        }
        char buf[4096];
        const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
        auto it = conns_.find(p.fd);
        if (n <= 0) {
          ::close(p.fd);
          conns_.erase(it);
          continue;
        }
        if (it->second.answered) continue;  // the session's messages: read and dropped
        it->second.block.append(buf, static_cast<std::size_t>(n));
        if (it->second.block.find("\r\n\r\n") == std::string::npos) continue;
        it->second.answered = true;
        (void)writeAll(p.fd, AsBytes(std::string_view(
                                 "GNUTELLA/0.6 200 OK\r\nUser-Agent: gtk-gnutella/1.2.3\r\n"
                                 "X-Ultrapeer: True\r\n\r\n")));
      }
    }
  }

  std::vector<int> listeners_;
  std::vector<std::string> addresses_;
  std::map<int, conn> conns_;  // the serving thread's only
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int provenLinks(const peers::Manager& m) { return m.Snapshot().ProvenPeers; }
int connectedLinks(const peers::Manager& m) { return m.Snapshot().ConnectedPeers; }

// The pool's thread count after its loop settled, with the peers of `seeds` to dial.
struct PoolRun {
  Threads settled;  // links waiting for their proof
  Threads proven;   // every link proven
  bool ok = false;
};

PoolRun runPool(const std::vector<std::string>& seeds, int links) {
  PoolRun out;
  TempDir dir;
  FakeClock clock;
  InstantResolver resolver;
  quarantine::Quarantine quarantine(
      quarantine::Quarantine::Options{dir.path() / "peer-quarantine.json", &clock});
  peers::StoreOptions so;
  so.clock = &clock;
  so.logger = Logger::Discard();
  auto store = peers::OpenStore(dir.path() / "peers.json", seeds, so);
  if (!store) return out;
  peers::ManagerConfig cfg = peers::testing::UltrapeerTestConfig();
  cfg.ReadIdleTimeout = 1h;  // the far side sends nothing
  cfg.KeepAliveInterval = 1h;
  cfg.ProofDuration = 10s;
  auto m = peers::NewManager(std::move(*store), Logger::Discard(), cfg,
                             {.clock = &clock,
                              .resolver = &resolver,
                              .quarantine = &quarantine,
                              .dial_loopback_only_for_tests = true});
  if (!m) return out;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] { (void)(*m)->Run(ctx); });
  const bool connected = waitFor([&] { return connectedLinks(**m) == links; });
  out.settled = settledThreads();
  clock.Advance(cfg.ProofDuration);
  const bool proven = connected && waitFor([&] { return provenLinks(**m) == links; });
  out.proven = settledThreads();
  out.ok = connected && proven;
  cancel();
  runner.join();
  return out;
}

void BM_BackboneLinkThreads(benchmark::State& state) {
  for (auto _ : state) {
    SilentUltrapeers far(kLinks);
    if (far.Addresses().size() != kLinks) {
      state.SkipWithError("could not listen on 127.0.0.61 and up");
      return;
    }
    const PoolRun idle = runPool({}, 0);
    const PoolRun linked = runPool(far.Addresses(), kLinks);
    if (!idle.ok || !linked.ok) {
      state.SkipWithError("the links did not come up and prove");
      return;
    }
    state.counters["pool_threads_no_link"] = idle.settled.count;
    state.counters["threads_per_link_awaiting_proof"] =
        static_cast<double>(linked.settled.count - idle.settled.count) / kLinks;
    state.counters["threads_per_link_proven"] =
        static_cast<double>(linked.proven.count - idle.proven.count) / kLinks;
    fmt::print(
        "backbone links: pool without links [{}]\n  {} links awaiting proof add [{}]\n"
        "  proven [{}]\n",
        addedThreads({}, idle.settled.names), kLinks,
        addedThreads(idle.settled.names, linked.settled.names),
        addedThreads(idle.proven.names, linked.proven.names));
  }
}
BENCHMARK(BM_BackboneLinkThreads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlix
