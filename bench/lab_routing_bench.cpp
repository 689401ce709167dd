// Whole-node routing in the lab: queries per second from one leaf through an ultrapeer node
// (marlix-node's program and configuration file, with its links' query rates lifted:
// bench/bench_node.cpp) to the other leaves it hosts, as a ratio of a minimal relay
// measured in the same run.
//
//   host 0        the ultrapeer node, or in turn the reference relay (in this process)
//   host 1        the leaf that sends the queries
//   hosts 2..N    the leaves that receive them (their route tables match every query)
//
// Every leaf sits in a lab host of its own (the node may bound what one address holds) and
// speaks uncompressed Gnutella over a plain socket: a leaf handshake, a route table, then
// sending or counting queries. The relay accepts the same handshakes and gives each leaf
// one thread that reads its messages; the queries of what one read brought are written to
// each other leaf at once, one `send` per destination: the least a forwarding node must do
// (the batching relay, the reference of "ratio"). The per-copy relay, one `send` per
// message and destination, is measured too ("per_copy_ratio"): it is the weaker reference
// earlier figures were given against. The batching relay forwards every query blindly; the
// routing relay batches alike and also does what a forwarding ultrapeer cannot leave out
// ("routing_relay_ratio", "routing_relay_cpu_per_copy_ratio"): it drops a query whose ID it
// saw lately, keeps the route back for the ID, counts the hop, and gives the query only to
// the leaves whose route tables match its words. The node does more still (it answers
// from its library, watches for floods, counts what it sees for the page); neither relay
// does.
//
// Besides queries per second, each side's CPU time per delivered copy is compared
// ("cpu_per_copy_ratio", node over batching relay): the node's process time from /proc, the
// relay's threads' own clocks.
//
// The sender keeps at most kWindow queries in flight (sent and not yet counted by every
// receiver), so nothing queues without bound on either side, sends for kSendTime and then
// waits until every receiver has every query. A round measures the two relays and the node
// (each on fresh connections, the node freshly started), in an order that turns every
// round; the reported figures are the medians over kRounds rounds. Needs root for the lab;
// skips with the reason otherwise.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/io.h"
#include "gnutella/message.h"
#include "gnutella/qrp_hash.h"
#include "gnutella/qrp_table.h"
#include "gnutella/qrp_update.h"
#include "gnutella/query.h"
#include "lab/lab.h"
#include "lab/marlix_nodes.h"
#include "lab/socket.h"

namespace marlix {
namespace {

using namespace std::chrono_literals;

constexpr int kNodePort = lab::kNodePort;
constexpr int kRelayPort = 7346;
constexpr int kMaxLeaves = 100;  // the node hosts at most 100 leaves
constexpr std::size_t kWindow = 1024;
constexpr std::size_t kSendBatch = 64;
constexpr auto kSendTime = 2s;
constexpr auto kDrainWait = 30s;
constexpr auto kReadyWait = 30s;
constexpr auto kIOTimeout = 10s;
constexpr int kRounds = 3;
constexpr auto kPoll = 50us;
const std::vector<std::string> kReceiverWords = {"harbour", "moon", "lantern", "tide"};
const std::vector<std::string> kSenderWords = {"quiet", "meadow"};

using lab::Socket;

std::string Errno(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

void SetTimeouts(int fd) {
  timeval tv{static_cast<time_t>(kIOTimeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

Result<> SendAll(int fd, ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("send"));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads up to the blank line that ends a handshake block; returns the block.
Result<std::string> ReadBlock(int fd) {
  std::string block;
  char c;
  while (!block.ends_with("\r\n\r\n")) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return Fail(n == 0 ? std::string("handshake: end of stream") : Errno("recv"));
    block.push_back(c);
    if (block.size() > 16384) return Fail("handshake block too long");
  }
  return block;
}

Bytes Encode(const gnutella::Message& m) {
  MemoryWriter w;
  (void)gnutella::WriteMessage(w, m);
  return w.bytes();
}

// Frames of one direction of a connection, parsed from a buffer as bytes arrive.
class FrameReader {
 public:
  // Calls `on_frame(type, frame)` for every complete message; false at the end of the
  // stream or on an error.
  template <class OnFrame>
  bool Next(int fd, OnFrame on_frame) {
    if (start_ > 0 && start_ == end_) start_ = end_ = 0;
    if (end_ == buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    ssize_t n = ::recv(fd, buf_.data() + end_, buf_.size() - end_, 0);
    if (n <= 0) return n < 0 && errno == EINTR;
    end_ += static_cast<std::size_t>(n);
    while (end_ - start_ >= gnutella::kHeaderSize) {
      const std::uint8_t* h = buf_.data() + start_;
      const std::uint32_t len = h[19] | h[20] << 8 | h[21] << 16 | std::uint32_t{h[22]} << 24;
      const std::size_t size = gnutella::kHeaderSize + len;
      if (size > buf_.size()) return false;  // nothing this benchmark sends is that large
      if (end_ - start_ < size) break;
      on_frame(h[16], ByteView(h, size));
      start_ += size;
    }
    return true;
  }

 private:
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(1 << 16);
  std::size_t start_ = 0, end_ = 0;
};

// One leaf of the benchmark: its connection, and for a receiver the thread that counts
// the queries it is given and answers the ultrapeer's pings.
struct Leaf {
  Socket sock;
  std::atomic<std::uint64_t> queries{0};
  std::thread reader;

  void StartCounting() {
    reader = std::thread([this] {
      FrameReader frames;
      const int fd = sock.fd();
      for (;;) {
        bool ok = frames.Next(fd, [&](std::uint8_t type, ByteView frame) {
          if (type == gnutella::kTypeQuery) {
            queries.fetch_add(1, std::memory_order_release);
          } else if (type == gnutella::kTypePing) {
            gnutella::MessageID id;
            std::copy_n(frame.begin(), id.size(), id.begin());
            (void)SendAll(
                fd, Encode(gnutella::MakeMessage(id, gnutella::kTypePong, 1, 0, Bytes(14, 0))));
          }
        });
        if (!ok) return;
      }
    });
  }
  void Stop() {
    sock.Shutdown();
    if (reader.joinable()) reader.join();
  }
};

// Dials `to` from lab host `host` and runs a leaf handshake without compression.
Result<std::unique_ptr<Leaf>> ConnectLeaf(lab::Lab& lab, int host, const std::string& ip,
                                          int port) {
  auto fd = lab.RunIn(host, [&]() -> Result<int> {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return Fail(Errno("socket"));
    SetTimeouts(s);
    sockaddr_in sa = Address(ip, port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      Error e(Errno("connect"));
      ::close(s);
      return Fail(e);
    }
    return s;
  });
  if (!fd) return Fail(fd.error());
  if (!*fd) return Fail(fd->error());
  auto leaf = std::make_unique<Leaf>();
  leaf->sock = Socket(**fd);
  const std::string request =
      "GNUTELLA CONNECT/0.6\r\nUser-Agent: RelayBench/1.0\r\nX-Ultrapeer: False\r\n"
      "X-Query-Routing: 0.1\r\nGGEP: 0.5\r\n\r\n";
  if (auto r = SendAll(leaf->sock.fd(), AsBytes(request)); !r) return Fail(r.error());
  auto answer = ReadBlock(leaf->sock.fd());
  if (!answer) return Fail(answer.error());
  if (!answer->starts_with("GNUTELLA/0.6 200")) {
    return Fail(fmt::format("handshake refused: {}", answer->substr(0, answer->find('\r'))));
  }
  if (auto r = SendAll(leaf->sock.fd(), AsBytes(std::string("GNUTELLA/0.6 200 OK\r\n\r\n"))); !r)
    return Fail(r.error());
  return leaf;
}

Result<> SendTable(const Leaf& leaf, const std::vector<std::string>& words) {
  auto table = gnutella::BuildLeafQRP(words);
  if (!table) return Fail(table.error());
  for (const gnutella::Message& m : *table) {
    if (auto r = SendAll(leaf.sock.fd(), Encode(m)); !r) return r;
  }
  return {};
}

// How a relay writes what it forwards.
enum class RelayWrites {
  kBatched,  // the queries of one read, to each destination in one send
  kPerCopy,  // one send per query and destination
  kRouted,   // as kBatched, each query routed as a forwarding node must (below)
};

// The reference: one thread per leaf reading its messages; each query is written to every
// other leaf as RelayWrites says.
class Relay {
 public:
  static Result<std::unique_ptr<Relay>> Listen(lab::Lab& lab, const std::string& ip,
                                               RelayWrites writes) {
    auto fd = lab.RunIn(0, [&]() -> Result<int> {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) return Fail(Errno("socket"));
      int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa = Address(ip, kRelayPort);
      if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 256) != 0) {
        Error e(Errno("bind relay"));
        ::close(s);
        return Fail(e);
      }
      return s;
    });
    if (!fd) return Fail(fd.error());
    if (!*fd) return Fail(fd->error());
    auto relay = std::unique_ptr<Relay>(new Relay(writes));
    relay->listener_ = Socket(**fd);
    relay->acceptor_ = std::thread([r = relay.get()] { r->acceptLoop(); });
    return relay;
  }

  // CPU time its forwarding threads used so far, in seconds.
  double CpuSeconds() {
    std::lock_guard lock(mu_);
    double total = 0;
    for (auto& p : peers_) {
      clockid_t clock;
      timespec ts{};
      if (p->thread.joinable() && ::pthread_getcpuclockid(p->thread.native_handle(), &clock) == 0 &&
          ::clock_gettime(clock, &ts) == 0) {
        total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
      }
    }
    return total;
  }

  // Waits until `count` leaves are destinations. A leaf's handshake ends with its own last
  // block, which the relay reads after the leaf has gone on to its table; the last leaf to
  // connect may therefore not be a destination yet when the first queries are forwarded,
  // and would never get them. The node's side waits for every leaf's route table alike.
  // A routing relay also waits for every leaf's route table, as the node's side does.
  Result<> WaitForLeaves(std::size_t count, std::chrono::steady_clock::duration wait) {
    std::unique_lock lock(mu_);
    if (!joined_.wait_for(lock, wait, [&] { return peers_.size() >= count; }))
      return Fail(fmt::format("{} of {} leaves joined the relay", peers_.size(), count));
    if (writes_ == RelayWrites::kRouted &&
        !joined_.wait_for(lock, wait, [&] { return tables_ >= count; }))
      return Fail(fmt::format("{} of {} leaf tables complete", tables_, count));
    return {};
  }

  ~Relay() {
    listener_.Shutdown();
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& p : peers_) p->sock.Shutdown();
    for (auto& p : peers_) {
      if (p->thread.joinable()) p->thread.join();
    }
  }

 private:
  struct Peer {
    Socket sock;
    std::mutex write_mu;
    std::thread thread;
    // kRouted: the route table the leaf sent, built by its own reader thread and read by
    // the others only once `table_ready` is set; later updates are not applied (the
    // benchmark's leaves send one table).
    gnutella::QRPTable table;
    std::atomic<bool> table_ready{false};
  };

  // kRouted: the IDs of the queries forwarded lately, each with the leaf it came from (where
  // its hits would go back), in two generations: when the young one is full the old one is
  // dropped, so a repeat is recognised for at least kRememberedRoutes queries.
  static constexpr std::size_t kRememberedRoutes = 100000;
  struct IDHash {
    std::size_t operator()(const gnutella::MessageID& id) const {
      std::uint64_t h;
      std::memcpy(&h, id.data(), sizeof h);
      return h ^ (h >> 29);
    }
  };
  using RouteMap = std::unordered_map<gnutella::MessageID, const Peer*, IDHash>;

  // Records the route for a query's ID; false when the ID was seen (a repeat to drop).
  bool recordRoute(const gnutella::MessageID& id, const Peer& from) {
    std::lock_guard lock(routes_mu_);
    if (old_routes_.contains(id)) return false;
    if (young_routes_.size() >= kRememberedRoutes) {
      old_routes_.swap(young_routes_);
      young_routes_.clear();
    }
    return young_routes_.emplace(id, &from).second;
  }

  // kRouted: the QRP hash codes of the words of a query's criteria (ASCII letters and
  // digits, lower-cased; everything else separates).
  static void HashWords(ByteView frame, gnutella::QueryRoutingHashes& out) {
    out.WordCodes.clear();
    std::string word;
    for (std::size_t i = gnutella::kHeaderSize + 2; i < frame.size() && frame[i] != 0; ++i) {
      const unsigned char c = frame[i];
      if (std::isalnum(c)) {
        word.push_back(static_cast<char>(std::tolower(c)));
        continue;
      }
      if (!word.empty()) out.WordCodes.push_back(gnutella::qrpHashCode(word));
      word.clear();
    }
    if (!word.empty()) out.WordCodes.push_back(gnutella::qrpHashCode(word));
  }

  // kRouted: applies a route-table update from `from`'s own reader thread.
  void applyTable(Peer& from, ByteView frame) {
    if (from.table_ready.load(std::memory_order_relaxed)) return;
    MemoryReader r(frame);
    auto m = gnutella::ReadMessage(r, 1 << 20);
    if (!m || !from.table.Apply(*m) || !from.table.Ready()) return;
    from.table_ready.store(true, std::memory_order_release);
    std::lock_guard lock(mu_);
    ++tables_;
    joined_.notify_all();
  }

  explicit Relay(RelayWrites writes) : writes_(writes) {}

  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      SetTimeouts(fd);
      auto peer = std::make_shared<Peer>();
      peer->sock = Socket(fd);
      if (!ReadBlock(fd) ||
          !SendAll(fd, AsBytes(std::string("GNUTELLA/0.6 200 OK\r\nX-Ultrapeer: True\r\n\r\n"))) ||
          !ReadBlock(fd)) {
        continue;
      }
      std::lock_guard lock(mu_);
      peers_.push_back(peer);
      peer->thread = std::thread([this, p = peer.get()] { relayFrom(*p); });
      joined_.notify_all();
    }
  }

  void relayFrom(Peer& from) {
    FrameReader frames;
    std::vector<std::shared_ptr<Peer>> others;
    std::size_t known = 0;
    Bytes pending;              // the queries of the last read, for kBatched
    std::vector<Bytes> routed;  // kRouted: the last read's queries for each of `others`
    gnutella::QueryRoutingHashes hashes;
    auto refreshOthers = [&] {
      std::lock_guard lock(mu_);
      if (known == peers_.size()) return;
      others.clear();
      for (auto& p : peers_) {
        if (p.get() != &from) others.push_back(p);
      }
      known = peers_.size();
      routed.resize(others.size());
    };
    // A forwarding node's work on a query: drop a repeat, keep the route back, count the
    // hop, and give it only to the leaves whose tables match its words (at TTL 1, as a
    // leaf is the last hop).
    auto route = [&](ByteView frame) {
      gnutella::MessageID id;
      std::copy_n(frame.begin(), id.size(), id.begin());
      const std::uint8_t ttl = frame[17];
      if (ttl == 0 || !recordRoute(id, from)) return;
      HashWords(frame, hashes);
      refreshOthers();
      for (std::size_t i = 0; i < others.size(); ++i) {
        const Peer& to = *others[i];
        if (to.table_ready.load(std::memory_order_acquire) &&
            !to.table.MatchRoutingHashes(hashes, 1))
          continue;
        Bytes& out = routed[i];
        const std::size_t at = out.size();
        out.insert(out.end(), frame.begin(), frame.end());
        out[at + 17] = static_cast<std::uint8_t>(ttl - 1);
        out[at + 18] = static_cast<std::uint8_t>(frame[18] + 1);
      }
    };
    for (;;) {
      pending.clear();
      bool ok = frames.Next(from.sock.fd(), [&](std::uint8_t type, ByteView frame) {
        if (writes_ == RelayWrites::kRouted && type == gnutella::kTypeRouteTableUpdate)
          return applyTable(from, frame);
        if (type != gnutella::kTypeQuery) return;
        if (writes_ == RelayWrites::kRouted) return route(frame);
        if (writes_ == RelayWrites::kBatched) {
          pending.insert(pending.end(), frame.begin(), frame.end());
          return;
        }
        refreshOthers();
        for (auto& to : others) {
          std::lock_guard lock(to->write_mu);
          (void)SendAll(to->sock.fd(), frame);
        }
      });
      if (!ok) return;
      if (writes_ == RelayWrites::kRouted) {
        for (std::size_t i = 0; i < others.size(); ++i) {
          if (routed[i].empty()) continue;
          std::lock_guard lock(others[i]->write_mu);
          (void)SendAll(others[i]->sock.fd(), routed[i]);
          routed[i].clear();
        }
        continue;
      }
      if (pending.empty()) continue;
      refreshOthers();
      for (auto& to : others) {
        std::lock_guard lock(to->write_mu);
        (void)SendAll(to->sock.fd(), pending);
      }
    }
  }

  const RelayWrites writes_;
  Socket listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable joined_;            // a leaf was added to peers_
  std::vector<std::shared_ptr<Peer>> peers_;  // guarded by mu_
  std::size_t tables_ = 0;                    // kRouted: complete leaf tables; guarded by mu_
  std::mutex routes_mu_;
  RouteMap young_routes_, old_routes_;  // guarded by routes_mu_
};

// The queries of one measurement: encoded queries taken in turn, each ID renewed per send.
// Their texts are every ordering of every non-empty set of the receivers' words (64), so
// each query matches every receiver's table and no two queries in a row have one text, as
// a busy leaf's searches do not: a forwarding node may not do a repeated text's work once.
class QueryStream {
 public:
  QueryStream() {
    const std::size_t n = kReceiverWords.size();
    for (std::size_t set = 1; set < (std::size_t{1} << n); ++set) {
      std::vector<std::string> words;
      for (std::size_t i = 0; i < n; ++i)
        if (set & (std::size_t{1} << i)) words.push_back(kReceiverWords[i]);
      std::sort(words.begin(), words.end());
      do {
        std::string text;
        for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
        frames_.push_back(Encode(gnutella::NewQueryMessage(text, 3).value()));
      } while (std::next_permutation(words.begin(), words.end()));
    }
  }
  // kSendBatch frames with fresh IDs, in one buffer.
  ByteView Batch() {
    batch_.clear();
    for (std::size_t i = 0; i < kSendBatch; ++i) {
      ++serial_;
      Bytes& frame = frames_[serial_ % frames_.size()];
      std::memcpy(frame.data(), &serial_, sizeof serial_);
      std::memcpy(frame.data() + 8, &stamp_, sizeof stamp_);
      batch_.insert(batch_.end(), frame.begin(), frame.end());
    }
    return batch_;
  }

 private:
  std::vector<Bytes> frames_;
  Bytes batch_;
  std::uint64_t serial_ = 0;
  const std::uint64_t stamp_ =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
};

std::uint64_t Slowest(std::span<const std::unique_ptr<Leaf>> receivers) {
  std::uint64_t low = UINT64_MAX;
  for (const auto& r : receivers) low = std::min(low, r->queries.load(std::memory_order_acquire));
  return low;
}

// What one side did in one measurement.
struct Figures {
  double qps = 0;              // queries per second, until the last receiver had them all
  double copies = 0;           // queries delivered, every receiver counted (warm-up too)
  double cpu_per_copy_ns = 0;  // CPU time of the forwarding side per copy delivered
};

// Sends from the first leaf to the others (already counting) as fast as the window allows
// for kSendTime; fills in qps and copies.
Result<Figures> Measure(const std::vector<std::unique_ptr<Leaf>>& leaves) {
  Leaf& sender = *leaves.front();
  const auto receivers = std::span(leaves).subspan(1);
  QueryStream stream;
  // A first window unmeasured: connections and caches settle.
  std::uint64_t sent = 0;
  auto wait_for = [&](std::uint64_t want, std::chrono::steady_clock::time_point until) {
    while (Slowest(receivers) < want) {
      if (std::chrono::steady_clock::now() >= until) return false;
      // Short naps rather than spinning: the sender must not take a core from the router.
      std::this_thread::sleep_for(kPoll);
    }
    return true;
  };
  while (sent < kWindow) {
    if (auto r = SendAll(sender.sock.fd(), stream.Batch()); !r) return Fail(r.error());
    sent += kSendBatch;
  }
  if (!wait_for(sent, std::chrono::steady_clock::now() + kDrainWait)) {
    return Fail(fmt::format("warm-up: {} of {} queries arrived", Slowest(receivers), sent));
  }
  const std::uint64_t base = sent;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < kSendTime) {
    if (!wait_for(sent + kSendBatch - kWindow, start + kSendTime + kDrainWait)) {
      return Fail(fmt::format("{} of {} queries arrived", Slowest(receivers), sent));
    }
    if (auto r = SendAll(sender.sock.fd(), stream.Batch()); !r) return Fail(r.error());
    sent += kSendBatch;
  }
  if (!wait_for(sent, std::chrono::steady_clock::now() + kDrainWait)) {
    return Fail(fmt::format("{} of {} queries arrived", Slowest(receivers), sent));
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  Figures f;
  f.qps = static_cast<double>(sent - base) / took.count();
  f.copies = static_cast<double>(sent) * static_cast<double>(receivers.size());
  return f;
}

// User and system CPU seconds process `pid` used so far (0 when unreadable).
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) in parentheses: utime and stime
  // are the 12th and 13th of them.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct LabFixture {
  std::unique_ptr<lab::Lab> lab;
  std::string error;
};

LabFixture& SharedLab() {
  static LabFixture fixture = [] {
    LabFixture f;
    if (auto reason = lab::Lab::Unavailable()) {
      f.error = "needs the lab (root): " + *reason;
      return f;
    }
    auto lab = lab::Lab::Create(kMaxLeaves + 1);
    if (!lab) {
      f.error = "create lab: " + lab.error().message();
      return f;
    }
    f.lab = std::move(*lab);
    return f;
  }();
  return fixture;
}

// Connects the sender (host 1) and `receivers` receivers (hosts 2..) to ip:port, sends their
// tables and starts counting.
Result<std::vector<std::unique_ptr<Leaf>>> ConnectAll(lab::Lab& lab, const std::string& ip,
                                                      int port, int receivers) {
  std::vector<std::unique_ptr<Leaf>> leaves;
  for (int i = 0; i <= receivers; ++i) {
    auto leaf = ConnectLeaf(lab, 1 + i, ip, port);
    if (!leaf) return Fail(fmt::format("leaf {}", i), leaf.error());
    if (auto r = SendTable(**leaf, i == 0 ? kSenderWords : kReceiverWords); !r)
      return Fail(r.error());
    leaves.push_back(std::move(*leaf));
  }
  return leaves;
}

void StopAll(std::vector<std::unique_ptr<Leaf>>& leaves) {
  for (auto& l : leaves) l->Stop();
  leaves.clear();
}

Result<Figures> MeasureRelay(lab::Lab& lab, int hosted, RelayWrites writes) {
  auto relay = Relay::Listen(lab, lab.ipv4(0), writes);
  if (!relay) return Fail(relay.error());
  auto leaves = ConnectAll(lab, lab.ipv4(0), kRelayPort, hosted - 1);
  if (!leaves) return Fail(leaves.error());
  if (auto r = (*relay)->WaitForLeaves(leaves->size(), kReadyWait); !r) return Fail(r.error());
  for (std::size_t i = 1; i < leaves->size(); ++i) (*leaves)[i]->StartCounting();
  const double cpu_before = (*relay)->CpuSeconds();
  auto figures = Measure(*leaves);
  if (figures)
    figures->cpu_per_copy_ns = ((*relay)->CpuSeconds() - cpu_before) * 1e9 / figures->copies;
  StopAll(*leaves);
  return figures;
}

Result<Figures> MeasureNode(lab::Lab& lab, int hosted, int round) {
  const auto root = std::filesystem::temp_directory_path() /
                    fmt::format("marlix-lab-routing-{}-{}-{}", ::getpid(), hosted, round);
  std::filesystem::remove_all(root);
  std::vector<std::string> names(static_cast<std::size_t>(lab.hosts()));
  names[0] = "ultrapeer";
  Result<Figures> figures = [&]() -> Result<Figures> {
    lab::MarlixNodes nodes(lab, root, names, MARLIX_BENCH_NODE);
    nlohmann::json cfg = nodes.UltrapeerConfig(0);
    cfg["LeafSlots"] = kMaxLeaves;
    if (auto r = nodes.Start(0, cfg); !r) return Fail(r.error());
    if (auto r = nodes.WaitListening(0, kReadyWait); !r) return Fail(r.error());
    auto leaves = ConnectAll(lab, lab.ipv4(0), kNodePort, hosted - 1);
    if (!leaves) return Fail(leaves.error());
    for (std::size_t i = 1; i < leaves->size(); ++i) (*leaves)[i]->StartCounting();
    const auto until = std::chrono::steady_clock::now() + kReadyWait;
    while (nodes.Records(0, "leaf route table complete").size() <
           static_cast<std::size_t>(hosted)) {
      if (std::chrono::steady_clock::now() >= until) {
        StopAll(*leaves);
        return Fail("leaf tables never became ready:\n" + nodes.process(0).Output());
      }
      std::this_thread::sleep_for(50ms);
    }
    const pid_t pid = nodes.process(0).pid();
    const double cpu_before = ProcessCpuSeconds(pid);
    auto measured = Measure(*leaves);
    if (measured)
      measured->cpu_per_copy_ns = (ProcessCpuSeconds(pid) - cpu_before) * 1e9 / measured->copies;
    StopAll(*leaves);
    if (auto stopped = nodes.Stop(0, 20s); !stopped) return Fail(stopped.error());
    return measured;
  }();
  std::filesystem::remove_all(root);
  return figures;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_LabRouting(benchmark::State& state) {
  LabFixture& fixture = SharedLab();
  if (!fixture.lab) return state.SkipWithError(fixture.error.c_str());
  const int hosted = static_cast<int>(state.range(0));
  std::vector<double> node, relay, per_copy, ratio, per_copy_ratio, cpu_ratio;
  std::vector<double> routed, routed_ratio, routed_cpu_ratio;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      std::optional<Figures> n, r, c, q;
      // The order turns each round: load that comes and goes falls on every side alike.
      for (int k = 0; k < 4; ++k) {
        switch ((round + k) % 4) {
          case 0: {
            auto m = MeasureRelay(*fixture.lab, hosted, RelayWrites::kBatched);
            if (!m) return state.SkipWithError(("relay: " + m.error().message()).c_str());
            r = *m;
            break;
          }
          case 1: {
            auto m = MeasureNode(*fixture.lab, hosted, round);
            if (!m) return state.SkipWithError(("node: " + m.error().message()).c_str());
            n = *m;
            break;
          }
          case 2: {
            auto m = MeasureRelay(*fixture.lab, hosted, RelayWrites::kRouted);
            if (!m) return state.SkipWithError(("routing relay: " + m.error().message()).c_str());
            q = *m;
            break;
          }
          default: {
            auto m = MeasureRelay(*fixture.lab, hosted, RelayWrites::kPerCopy);
            if (!m) return state.SkipWithError(("per-copy relay: " + m.error().message()).c_str());
            c = *m;
            break;
          }
        }
      }
      node.push_back(n->qps);
      relay.push_back(r->qps);
      per_copy.push_back(c->qps);
      ratio.push_back(n->qps / r->qps);
      per_copy_ratio.push_back(n->qps / c->qps);
      cpu_ratio.push_back(r->cpu_per_copy_ns > 0 ? n->cpu_per_copy_ns / r->cpu_per_copy_ns : 0);
      routed.push_back(q->qps);
      routed_ratio.push_back(n->qps / q->qps);
      routed_cpu_ratio.push_back(q->cpu_per_copy_ns > 0 ? n->cpu_per_copy_ns / q->cpu_per_copy_ns
                                                        : 0);
    }
  }
  state.counters["node_qps"] = Median(node);
  state.counters["relay_qps"] = Median(relay);
  state.counters["ratio"] = Median(ratio);
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
  state.counters["goal_ratio"] = 1.0;
  state.counters["cpu_per_copy_ratio"] = Median(cpu_ratio);
  state.counters["cpu_per_copy_ratio_min"] = *std::min_element(cpu_ratio.begin(), cpu_ratio.end());
  state.counters["cpu_per_copy_ratio_max"] = *std::max_element(cpu_ratio.begin(), cpu_ratio.end());
  state.counters["goal_cpu_per_copy_ratio"] = 1.1;
  state.counters["per_copy_relay_qps"] = Median(per_copy);
  state.counters["per_copy_ratio"] = Median(per_copy_ratio);
  state.counters["routing_relay_qps"] = Median(routed);
  state.counters["routing_relay_ratio"] = Median(routed_ratio);
  state.counters["routing_relay_ratio_min"] =
      *std::min_element(routed_ratio.begin(), routed_ratio.end());
  state.counters["routing_relay_ratio_max"] =
      *std::max_element(routed_ratio.begin(), routed_ratio.end());
  state.counters["routing_relay_cpu_per_copy_ratio"] = Median(routed_cpu_ratio);
  state.SetLabel(fmt::format("{} leaves hosted, one sending", hosted));
}
BENCHMARK(BM_LabRouting)->Arg(10)->Arg(kMaxLeaves)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace marlix
