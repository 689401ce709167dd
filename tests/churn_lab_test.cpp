// Churn around a real ultrapeer in the lab: round after round peers come, search, fetch and
// go, and the node must give back the descriptors and threads each of them took. A node
// that runs for days on a small machine cannot afford to keep one of either per departed
// peer.
//
//   U 11.0.0.1  the ultrapeer under churn, whose figures are taken
//   W 11.0.0.2  a second ultrapeer, so that H's address is confirmed by two (hits name it)
//   H 11.0.0.3  leaf under U and W; shares one file, serves the downloads (its figures too)
//   L 11.0.0.4  a real leaf, started and ended every round
//   P 11.0.0.5  the test's scripted peers, from a handful of addresses in turn
//
// Each round: L joins U; a scripted leaf joins U, sends its route table and a query, gets
// H's hit through U and downloads the file from H (whole, or cut off mid-transfer), then
// leaves (with a Bye, or with a reset); a second scripted peer gives up mid-handshake
// (before or after U's answer); L stops (cleanly, or killed). Four kinds of round, taken in
// turn, mix these ways of coming and going. Once U has recorded every departure and neither
// U nor H holds a connection to a round's peer, their descriptor count, thread count and
// resident memory are read from /proc.
//
// The first round's figures are the baseline: the first peer, search and upload start what
// the node then keeps for its whole run (pools, timers, caches of its own size). After the
// last round the descriptor and thread counts must be no higher, with no allowance: the
// caches that outlive a peer (the route-table buffer pool, up to 8 MiB; query routes, for
// 5 minutes; the last 500 searches seen; upload sessions, dropped after 30 quiet minutes;
// the last 1000 completed uploads; the last 80 inbound connection events) hold memory
// only, never a descriptor or a thread. Memory is printed, not asserted: those caches fill
// over hundreds of rounds, and the sanitizers' quarantine grows regardless of leaks.
// MARLIX_CHURN_ROUNDS sets the number of rounds (a long soak, best on a Release tree); the figures
// are printed every tenth round.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/eventually_testing.h"
#include "base/files.h"
#include "gnutella/bye.h"
#include "gnutella/message.h"
#include "gnutella/qrp_update.h"
#include "gnutella/query.h"
#include "lab/lab.h"
#include "lab/marlix_nodes.h"
#include "lab/marlix_nodes_testing.h"
#include "lab/process.h"
#include "lab/socket.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::AttrStartsWith;
using lab::LogRecord;
using lab::Socket;

constexpr int kU = 0, kW = 1, kH = 2, kL = 3, kP = 4;
constexpr const char* kNames[] = {"U", "W", "H", "L", "P"};
constexpr int kPort = lab::kNodePort;
// P's addresses, used in turn: peers come back, as in the network, and whatever the node
// keeps per address is bounded by how many there are.
constexpr int kPeerAddresses = 8;
// Rounds of the ctest: two passes over the four kinds of round, so that every kind has
// run once more after the baseline.
constexpr int kDefaultRounds = 9;

constexpr std::string_view kFile = "churn tune.bin";
// Large enough that a download cut off after its first bytes is cut off mid-transfer.
constexpr std::size_t kFileSize = 2 << 20;
// What a download cut off mid-transfer reads before it resets the connection.
constexpr std::size_t kCutAfter = 64 * 1024;

// Guards against a hang only; each wait ends at its event (a node listens within a second
// or two, a session counts once it has held for the pool's proof time, 10 s).
constexpr auto kStartWait = 60s;
constexpr auto kReadyWait = 120s;
constexpr auto kExchangeWait = 60s;

// How a round's peers behave.
struct RoundKind {
  bool bye;                 // the scripted leaf leaves with a Bye (else with a reset)
  bool whole_download;      // its download runs to the end (else is reset mid-transfer)
  bool leaf_table;          // L leaves once U holds its route table (else just joined)
  bool kill_leaf;           // L is killed (else stopped cleanly)
  bool abort_after_answer;  // the half-done handshake ends after U's answer (else before it)
};
// L sends its route table only once its session is proven (10 s): one kind in four waits
// for that, the others keep the rounds quick.
constexpr RoundKind kKinds[] = {
    {.bye = true,
     .whole_download = true,
     .leaf_table = true,
     .kill_leaf = false,
     .abort_after_answer = false},
    {.bye = false,
     .whole_download = false,
     .leaf_table = false,
     .kill_leaf = true,
     .abort_after_answer = true},
    {.bye = true,
     .whole_download = false,
     .leaf_table = false,
     .kill_leaf = false,
     .abort_after_answer = false},
    {.bye = false,
     .whole_download = true,
     .leaf_table = false,
     .kill_leaf = true,
     .abort_after_answer = true},
};

bool holdsConnectionTo(pid_t pid, const std::vector<std::string>& addresses) {
  for (const lab::TcpConnection& c : lab::OpenTcpConnections(pid)) {
    if (std::find(addresses.begin(), addresses.end(), c.remote_ip) != addresses.end()) return true;
  }
  return false;
}

// ---- The scripted peers (raw sockets: they end connections in ways a client library
// would not) ----

// A blocking connection from `source` to `target` ("ip"), its reads and writes bounded by
// kExchangeWait; `receive_buffer` above 0 keeps the window the remote sees that small.
Result<Socket> connectFrom(const std::string& source, const std::string& target,
                           int receive_buffer = 0) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return Fail("socket");
  if (receive_buffer > 0)
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval tv{.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kExchangeWait).count(),
             .tv_usec = 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in src{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
  sockaddr_in dst{.sin_family = AF_INET, .sin_port = htons(kPort), .sin_addr = {}, .sin_zero = {}};
  if (::inet_pton(AF_INET, source.c_str(), &src.sin_addr) != 1 ||
      ::inet_pton(AF_INET, target.c_str(), &dst.sin_addr) != 1)
    return Fail("address");
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
    return Fail(fmt::format("bind {}: {}", source, std::strerror(errno)));
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0)
    return Fail(fmt::format("connect {}: {}", target, std::strerror(errno)));
  return s;
}

std::string localAddress(const Socket& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(a.sin_port));
}

Result<> sendAll(const Socket& s, ByteView bytes) {
  if (::send(s.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(bytes.size()))
    return Fail(fmt::format("send: {}", std::strerror(errno)));
  return {};
}

Result<Bytes> readExactly(const Socket& s, std::size_t n) {
  Bytes out(n);
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::recv(s.fd(), out.data() + got, n - got, 0);
    if (r <= 0) return Fail(r == 0 ? "closed by the node" : std::strerror(errno));
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// A handshake block, byte by byte: what follows it stays unread.
Result<std::string> readBlock(const Socket& s) {
  std::string block;
  while (!block.ends_with("\r\n\r\n")) {
    if (block.size() > 65536) return Fail("handshake block too long");
    auto c = readExactly(s, 1);
    if (!c) return Fail("read handshake", c.error());
    block.push_back(static_cast<char>((*c)[0]));
  }
  return block;
}

Result<gnutella::Message> readMessage(const Socket& s) {
  auto head = readExactly(s, gnutella::kHeaderSize);
  if (!head) return Fail("read message header", head.error());
  gnutella::Message m;
  m.Header = gnutella::DecodeHeader(*head);
  if (m.Header.Length > 65536) return Fail(fmt::format("payload of {}", m.Header.Length));
  auto payload = readExactly(s, m.Header.Length);
  if (!payload) return Fail("read message payload", payload.error());
  m.Payload = std::move(*payload);
  return m;
}

const std::string& fileContent() {
  static const std::string content = [] {
    std::string out(kFileSize, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15;
    for (char& c : out) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    return out;
  }();
  return content;
}
std::string fileSHA1() { return EncodeBase32(Sha1(AsBytes(fileContent()))); }

// A peer that opens a handshake with U and drops it: after sending its request, or after
// U's answer in place of its acknowledgement.
Result<> abandonHandshake(const std::string& source, const std::string& ultrapeer,
                          bool after_answer) {
  auto s = connectFrom(source, ultrapeer);
  if (!s) return Fail(s.error());
  if (auto sent = sendAll(
          *s, AsBytes(std::string_view("GNUTELLA CONNECT/0.6\r\nUser-Agent: Churn/1.0\r\n"
                                       "X-Ultrapeer: False\r\nX-Query-Routing: 0.1\r\n\r\n")));
      !sent)
    return sent;
  if (after_answer) {
    if (auto answer = readBlock(*s); !answer) return Fail(answer.error());
  }
  s->Reset();
  return {};
}

// Downloads the file from H, whole (checking every byte) or cut off by a reset once its
// first bytes arrived.
Result<> download(const std::string& source, const std::string& sharer, bool whole) {
  auto s = connectFrom(source, sharer, whole ? 0 : 16 * 1024);
  if (!s) return Fail(s.error());
  const std::string request = fmt::format(
      "GET /uri-res/N2R?urn:sha1:{} HTTP/1.1\r\nHost: {}:{}\r\nUser-Agent: Churn/1.0\r\n"
      "Connection: close\r\n\r\n",
      fileSHA1(), sharer, kPort);
  if (auto sent = sendAll(*s, AsBytes(request)); !sent) return sent;
  std::string got;
  std::array<char, 65536> buf;
  std::size_t body_at = std::string::npos;
  for (;;) {
    const ssize_t n = ::recv(s->fd(), buf.data(), buf.size(), 0);
    if (n < 0) return Fail(fmt::format("read download: {}", std::strerror(errno)));
    if (n == 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
    if (body_at == std::string::npos && (body_at = got.find("\r\n\r\n")) != std::string::npos) {
      body_at += 4;
      if (!got.starts_with("HTTP/1.1 200 ")) return Fail("answer: " + got.substr(0, body_at));
    }
    if (!whole && body_at != std::string::npos && got.size() - body_at >= kCutAfter) {
      s->Reset();
      return {};
    }
  }
  if (body_at == std::string::npos) return Fail("no answer");
  if (got.substr(body_at) != fileContent())
    return Fail(fmt::format("{} bytes of the file differ", got.size() - body_at));
  return {};
}

// The scripted leaf: joins U, publishes its route table, searches the file, gets H's hit
// through U, downloads from H, and leaves. Returns its address as U names it.
Result<std::string> scriptedLeaf(const std::string& source, const std::string& ultrapeer,
                                 const std::string& sharer, const RoundKind& kind) {
  auto s = connectFrom(source, ultrapeer);
  if (!s) return Fail(s.error());
  const std::string address = localAddress(*s);
  if (auto sent = sendAll(
          *s, AsBytes(std::string_view("GNUTELLA CONNECT/0.6\r\nUser-Agent: Churn/1.0\r\n"
                                       "X-Ultrapeer: False\r\nX-Query-Routing: 0.1\r\n\r\n")));
      !sent)
    return Fail(sent.error());
  auto answer = readBlock(*s);
  if (!answer) return Fail(answer.error());
  if (!answer->starts_with("GNUTELLA/0.6 200")) return Fail("refused: " + *answer);
  if (auto sent = sendAll(*s, AsBytes(std::string_view("GNUTELLA/0.6 200 OK\r\n\r\n"))); !sent)
    return Fail(sent.error());
  const std::vector<std::string> tokens = {"churn", "leaf"};
  auto table = gnutella::BuildLeafQRP(tokens);
  if (!table) return Fail(table.error());
  for (const gnutella::Message& m : *table) {
    if (auto sent = sendAll(*s, gnutella::EncodeMessage(m)); !sent) return Fail(sent.error());
  }
  auto query = gnutella::NewQueryMessage("churn tune", 3);
  if (!query) return Fail(query.error());
  if (auto sent = sendAll(*s, gnutella::EncodeMessage(*query)); !sent) return Fail(sent.error());
  const std::string_view name = kFile;
  for (;;) {
    auto m = readMessage(*s);
    if (!m) return Fail("wait for the hit", m.error());
    if (m->Header.Type != gnutella::kTypeQueryHit || m->Header.ID != query->Header.ID) continue;
    const std::string_view payload(reinterpret_cast<const char*>(m->Payload.data()),
                                   m->Payload.size());
    if (payload.find(name) == std::string_view::npos) return Fail("a hit without the file");
    break;
  }
  if (auto got = download(source, sharer, kind.whole_download); !got) return Fail(got.error());
  if (kind.bye) {
    auto bye = gnutella::NewByeMessage(gnutella::kByeCodeUserClosed, "churn");
    if (!bye) return Fail(bye.error());
    if (auto sent = sendAll(*s, gnutella::EncodeMessage(*bye)); !sent) return Fail(sent.error());
    ::shutdown(s->fd(), SHUT_WR);
  } else {
    s->Reset();
  }
  return address;
}

class ChurnLabTest : public lab::MarlixNodesSuite<ChurnLabTest> {
 protected:
  static void SetUpTestSuite() {
    if (!MakeLab(static_cast<int>(std::size(kNames)), "marlix-churn", {"U", "W", "H", "L", ""}))
      return;
    auto extra = lab_->AddIPv4Addresses(kP, kPeerAddresses);
    if (!extra) {
      setup_error_ = extra.error().message();
      return;
    }
    peer_addresses_ = *extra;
    const fs::path shared = nodes_->home(kH) / "shared";
    if (!EnsureDir(shared) || !WriteFileAtomic(shared / kFile, AsBytes(fileContent()))) {
      setup_error_ = "write H's shared file";
      return;
    }
    nlohmann::json h = nodes_->LeafConfig(kH, {kU, kW});
    h["SharedFolders"] = {shared.string()};
    if (!start(kU, nodes_->UltrapeerConfig(kU)) || !start(kW, nodes_->UltrapeerConfig(kW)) ||
        !listening(kU, kStartWait) || !listening(kW, kStartWait) || !start(kH, h))
      return;
  }

  static std::string ip(int host) { return lab_->ipv4(host); }
  static lab::RecordPredicate from(std::string prefix) {
    return [prefix = std::move(prefix)](const LogRecord& r) {
      return AttrStartsWith(r, "leaf", prefix);
    };
  }

  // H is under both ultrapeers with its route table, and knows its address (its hits name
  // it only then).
  static void waitForSharer() {
    for (int up : {kU, kW}) {
      EXPECT_TRUE(
          nodes_->WaitForRecord(up, "leaf route table complete", from(ip(kH) + ":"), kReadyWait))
          << kNames[up] << " never took H";
    }
    EXPECT_TRUE(nodes_->WaitForRecord(
        kH, "public IPv4 Gnutella endpoint verified by backbone peers", kReadyWait))
        << "H never learned its address";
  }

  static void runRound(int r) {
    const RoundKind& kind = kKinds[r % std::size(kKinds)];
    const std::string source = peer_addresses_[static_cast<std::size_t>(r) % kPeerAddresses];
    const std::string l_prefix = ip(kL) + ":";

    const char* l_joined =
        kind.leaf_table ? "leaf route table complete" : "shielded leaf connected";
    const std::size_t l_joins = nodes_->Records(kU, l_joined, from(l_prefix)).size();
    const std::size_t l_leaves =
        nodes_->Records(kU, "shielded leaf disconnected", from(l_prefix)).size();

    ASSERT_TRUE(nodes_->Start(kL, nodes_->LeafConfig(kL, {kU})));
    ASSERT_TRUE(nodes_->WaitForNewRecord(kU, l_joined, from(l_prefix), l_joins, kReadyWait))
        << "round " << r << ": U never took L";

    auto leaf = lab_->RunIn(kP, [&]() -> Result<std::string> {
      if (auto dropped = abandonHandshake(source, ip(kU), kind.abort_after_answer); !dropped)
        return Fail("half a handshake", dropped.error());
      return scriptedLeaf(source, ip(kU), ip(kH), kind);
    });
    ASSERT_TRUE(leaf) << leaf.error().message();
    ASSERT_TRUE(*leaf) << "round " << r << ": " << leaf->error().message();

    if (kind.kill_leaf) {
      ASSERT_TRUE(nodes_->Kill(kL, kStopWait));
    } else {
      ASSERT_TRUE(nodes_->Stop(kL, kStopWait));
    }

    // Settled: U saw both leaves go, and neither node holds a connection of the round.
    ASSERT_TRUE(nodes_->WaitForNewRecord(kU, "shielded leaf disconnected", from(l_prefix), l_leaves,
                                         kReadyWait))
        << "round " << r << ": U never saw L go";
    ASSERT_TRUE(nodes_->WaitForRecord(
        kU, "shielded leaf disconnected",
        [&](const LogRecord& rec) { return rec.value("leaf", "") == **leaf; }, kReadyWait))
        << "round " << r << ": U never saw " << **leaf << " go";
    const pid_t u = nodes_->process(kU).pid();
    const pid_t h = nodes_->process(kH).pid();
    const std::vector<std::string> gone = {source, ip(kL)};
    ASSERT_TRUE(testing::Eventually([&] { return !holdsConnectionTo(u, gone); }, kReadyWait))
        << "round " << r << ": U holds a connection of the round";
    ASSERT_TRUE(testing::Eventually([&] { return !holdsConnectionTo(h, gone); }, kReadyWait))
        << "round " << r << ": H holds a connection of the round";
  }

  static inline std::vector<std::string> peer_addresses_;
};

int roundsToRun() {
  const char* text = std::getenv("MARLIX_CHURN_ROUNDS");
  const int n = text ? std::atoi(text) : 0;
  return n > 1 ? n : kDefaultRounds;
}

void print(int r, const char* node, const lab::ProcessFigures& f) {
  std::cout << fmt::format("round {:4} {}: fds {:4} threads {:4} rss {:7} KiB\n", r, node, f.fds,
                           f.threads, f.rss_kib)
            << std::flush;  // a long soak is watched while it runs
}

TEST_F(ChurnLabTest, PeersThatComeAndGoLeaveNoDescriptorsOrThreadsBehind) {
  waitForSharer();
  ASSERT_FALSE(HasFailure());
  const int rounds = roundsToRun();
  const pid_t u = nodes_->process(kU).pid();
  const pid_t h = nodes_->process(kH).pid();
  lab::ProcessFigures u_base, h_base, u_last, h_last;
  for (int r = 0; r < rounds; ++r) {
    runRound(r);
    ASSERT_FALSE(HasFailure()) << "round " << r;
    u_last = lab::ReadProcessFigures(u);
    h_last = lab::ReadProcessFigures(h);
    if (r == 0) {
      u_base = u_last;
      h_base = h_last;
    }
    if (r == 0 || (r + 1) % 10 == 0 || r == rounds - 1) {
      print(r + 1, "U", u_last);
      print(r + 1, "H", h_last);
    }
  }
  // A thread ends just after the connection it served closed: the count comes back
  // shortly, or never when something holds it.
  EXPECT_TRUE(testing::Eventually(
      [&] {
        u_last = lab::ReadProcessFigures(u);
        return u_last.fds <= u_base.fds && u_last.threads <= u_base.threads;
      },
      kReadyWait))
      << fmt::format("U: {} descriptors and {} threads after round 1, {} and {} at the end",
                     u_base.fds, u_base.threads, u_last.fds, u_last.threads);
  EXPECT_TRUE(testing::Eventually(
      [&] {
        h_last = lab::ReadProcessFigures(h);
        return h_last.fds <= h_base.fds && h_last.threads <= h_base.threads;
      },
      kReadyWait))
      << fmt::format("H: {} descriptors and {} threads after round 1, {} and {} at the end",
                     h_base.fds, h_base.threads, h_last.fds, h_last.threads);
}

}  // namespace
}  // namespace marlix
