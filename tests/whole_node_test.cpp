// Whole nodes in the lab: seven unchanged marlix-node processes, each in a network
// namespace of its own with a public lab address, configured only through their files and
// watched through their logs, their state files and the network.
//
//   A 11.0.0.1  ultrapeer, no seeds, shares nothing
//   B 11.0.0.2  leaf under A; searches each file's name in turn, unattended
//   C 11.0.0.3  leaf under A and W; shares "sunset symphony.mp3"
//   D 11.0.0.4  leaf under A and W; shares "mountain holiday.jpg"
//   E 11.0.0.5  ultrapeer seeded with A: it dials A, which takes it onto its backbone
//   F 11.0.0.6  leaf under E and W; shares "evening rain.ogg"
//   W 11.0.0.7  ultrapeer, no seeds, on nobody's backbone: the sharers' second ultrapeer
//
// A query of B reaches A as a leaf query, A delivers it only to the leaves whose route
// tables match and sends it over the backbone to E, which delivers it to F; the matching
// leaf's hit travels back along the route to B's search. A sharer names in its hits only
// an address it has confirmed: two ultrapeers (its own and W) report the same address in
// their handshakes, as a leaf's several ultrapeers do in the network. W carries no query.
// Each shared file holds its own name.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/io.h"
#include "base/queue.h"
#include "gnutella/handshake_outgoing.h"
#include "gnutella/query.h"
#include "gnutella/session.h"
#include "lab/lab.h"
#include "lab/marlix_nodes.h"
#include "lab/marlix_nodes_testing.h"
#include "lab/process.h"
#include "net/dial.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::AttrStartsWith;
using lab::LogRecord;
using nlohmann::json;

constexpr std::string_view kSunset = "sunset symphony.mp3";
constexpr std::string_view kHoliday = "mountain holiday.jpg";
constexpr std::string_view kRain = "evening rain.ogg";

// Guards against a hang only: a node dials at once and proves its session after the pool's
// proof time (10 s); a leaf then sends its table. B's searches collect for 3 s each, one
// after another. Each wait ends at its event, so these allow a machine ten times slower.
constexpr auto kStartWait = 60s;
constexpr auto kReadyWait = 120s;
constexpr auto kSearchWait = 120s;
// A connection of the test to a node, and each exchange on it.
constexpr auto kExchangeWait = 30s;
constexpr auto kPollInterval = 50ms;
// Deployed ultrapeers drop a backbone link that carries nothing for this long.
constexpr std::int64_t kIdleLinkLimitMillis = 20'000;

constexpr int kA = 0, kB = 1, kC = 2, kD = 3, kE = 4, kF = 5, kW = 6;
constexpr const char* kNames[] = {"A", "B", "C", "D", "E", "F", "W"};
constexpr int kSharers[] = {kC, kD, kF};

// The SHA-1 of a shared file, which holds its own name.
std::string SHA1Of(std::string_view name) { return EncodeBase32(Sha1(AsBytes(name))); }

// The query B sends for a shared file: its name without the extension.
std::string QueryFor(std::string_view file) { return std::string(file.substr(0, file.find('.'))); }

class WholeNodeTest : public lab::MarlixNodesSuite<WholeNodeTest> {
 public:
  static lab::MarlixNodes& nodes() { return *nodes_; }
  static lab::Lab& lab() { return *lab_; }
  static std::string address(int i) { return nodes_->address(i); }
  static std::string output(int i) { return nodes_->process(i).Output(); }
  static std::vector<LogRecord> records(int i, std::string_view msg,
                                        const lab::RecordPredicate& pred = nullptr) {
    return nodes_->Records(i, msg, pred);
  }

 protected:
  static void SetUpTestSuite() {
    if (!MakeLab(static_cast<int>(std::size(kNames)), "marlix-whole-node",
                 std::vector<std::string>(std::begin(kNames), std::end(kNames))))
      return;

    const std::map<int, std::string_view> shares = {{kC, kSunset}, {kD, kHoliday}, {kF, kRain}};
    auto leaf = [&](int i, std::vector<int> seeds) {
      json c = nodes_->LeafConfig(i, seeds);
      if (auto it = shares.find(i); it != shares.end()) {
        const fs::path shared = nodes_->home(i) / "shared";
        const std::string name(it->second);
        if (auto made = EnsureDir(shared); !made) noteSetup(Fail("shared folder", made.error()));
        if (auto w = WriteFileAtomic(shared / name, AsBytes(name)); !w) {
          noteSetup(Fail("write shared file", w.error()));
        }
        c["SharedFolders"] = {shared.string()};
      }
      return c;
    };
    json b = leaf(kB, {kA});
    b["SoakQueries"] = {QueryFor(kSunset), QueryFor(kHoliday), QueryFor(kRain)};
    b["SoakSearchInterval"] = "1s";
    b["RunFor"] = "1h";  // the suite stops it
    b["SearchTimeout"] = "3s";
    b["SearchPeerWait"] = "120s";  // B's first search waits for its proven session

    // Every node starts after the ones it dials listen: a refused first dial would put it
    // off for seconds.
    if (!start(kA, nodes_->UltrapeerConfig(kA)) || !start(kW, nodes_->UltrapeerConfig(kW)) ||
        !listening(kA) || !listening(kW))
      return;
    if (!start(kB, b) || !start(kC, leaf(kC, {kA, kW})) || !start(kD, leaf(kD, {kA, kW})) ||
        !start(kE, nodes_->UltrapeerConfig(kE, {kA})) || !listening(kE) ||
        !start(kF, leaf(kF, {kE, kW})))
      return;
  }

  static bool listening(int i) { return MarlixNodesSuite::listening(i, kStartWait); }

  static lab::RecordPredicate peerIs(std::string_view key, std::string prefix) {
    return [key, prefix = std::move(prefix)](const LogRecord& r) {
      return AttrStartsWith(r, key, prefix);
    };
  }

  // Waits until every session has passed its proof, every ultrapeer holds its leaves'
  // complete route tables and every sharer has its address confirmed: before that a query
  // could miss a leaf, or a hit name no address, for reasons of timing alone.
  static void waitForNetwork() {
    struct Link {
      int leaf_or_dialler, ultrapeer;
      bool leaf;
    };
    const Link links[] = {{kB, kA, true}, {kC, kA, true}, {kD, kA, true}, {kE, kA, false},
                          {kF, kE, true}, {kC, kW, true}, {kD, kW, true}, {kF, kW, true}};
    for (const Link& l : links) {
      const int from = l.leaf_or_dialler, to = l.ultrapeer;
      EXPECT_TRUE(nodes_->WaitForRecord(from, "ultrapeer session proven",
                                        peerIs("peer", address(to)), kReadyWait))
          << kNames[from] << " never proved its session with " << kNames[to];
      const std::string prefix = lab().ipv4(from) + ":";
      if (l.leaf) {
        EXPECT_TRUE(nodes_->WaitForRecord(to, "leaf route table complete", peerIs("leaf", prefix),
                                          kReadyWait))
            << kNames[to] << " never held a complete route table of " << kNames[from];
      } else {
        EXPECT_TRUE(nodes_->WaitForRecord(to, "inbound ultrapeer session proven",
                                          peerIs("peer", prefix), kReadyWait))
            << kNames[to] << " never proved the inbound session of " << kNames[from];
      }
    }
    for (int i : kSharers) {
      EXPECT_TRUE(nodes_->WaitForRecord(
          i, "public IPv4 Gnutella endpoint verified by backbone peers", kReadyWait))
          << kNames[i] << " never had its address confirmed";
    }
  }

  // The end of B's first search for `file` that started once the network was complete.
  static std::optional<LogRecord> searchAfterNetwork(std::string_view file) {
    static const int network_cycle = nodes_->LastSoakCycle(kB);
    // The cycle that ended last may have been running before the network was complete.
    return nodes_->WaitForSoakSearch(kB, QueryFor(file), network_cycle + 1, kSearchWait);
  }
};

TEST_F(WholeNodeTest, SessionsAreProvenAndAnInboundUltrapeerJoinsTheBackbone) {
  waitForNetwork();
  // A dials nobody (no seeds, no host caches): its one session is E's, taken inbound onto
  // its backbone. E dials only A, each leaf only its seeds.
  EXPECT_TRUE(records(kA, "ultrapeer session proven").empty()) << output(kA);
  auto a = records(kA, "inbound ultrapeer session proven");
  ASSERT_EQ(a.size(), 1u) << output(kA);
  EXPECT_TRUE(AttrStartsWith(a[0], "peer", lab().ipv4(kE) + ":")) << a[0].dump();
  auto e = records(kE, "ultrapeer session proven");
  ASSERT_EQ(e.size(), 1u) << output(kE);
  EXPECT_EQ(e[0].value("peer", ""), address(kA)) << e[0].dump();
  EXPECT_TRUE(records(kE, "inbound ultrapeer session proven").empty()) << output(kE);
  EXPECT_EQ(records(kB, "ultrapeer session proven").size(), 1u);
  for (int i : kSharers) {
    EXPECT_EQ(records(i, "ultrapeer session proven").size(), 2u) << kNames[i];
  }
  EXPECT_TRUE(records(kW, "ultrapeer session proven").empty()) << "W dials nobody";
  EXPECT_TRUE(records(kW, "inbound ultrapeer session proven").empty()) << "W is on no backbone";
  for (int i : {kA, kE}) {
    EXPECT_TRUE(records(i, "peer disconnected").empty()) << output(i);
    EXPECT_TRUE(records(i, "inbound ultrapeer session ended").empty()) << output(i);
  }
}

// B's search for `file`: it reached B's one ultrapeer and found one group, the file at
// `sharer` only (B's content catalog holds the group's sources).
void ExpectOneSource(const LogRecord& search, std::string_view file, const std::string& sharer) {
  EXPECT_EQ(search.value("msg", ""), "public soak search completed") << search.dump();
  EXPECT_EQ(search.value("sent_peers", 0), 1) << "the leaf sends to its one ultrapeer";
  EXPECT_EQ(search.value("query_hit_packets", 0), 1) << search.dump();
  EXPECT_EQ(search.value("result_groups", 0), 1) << search.dump();
  EXPECT_EQ(search.value("malformed_hits", -1), 0) << search.dump();
  const json job = WholeNodeTest::nodes().CatalogJob(kB, file);
  ASSERT_TRUE(job.is_object()) << "B's catalog lacks " << file;
  EXPECT_EQ(job.value("sha1", ""), SHA1Of(file));
  EXPECT_EQ(job.value("size", 0u), file.size());
  EXPECT_EQ(lab::SourceEndpoints(job), std::vector<std::string>{sharer}) << job.dump();
}

// The hits `sharer` sent, each to `via` with the query's and the hit's TTL and hops as a
// query that crossed `hops` links arrives and its hit must leave.
void ExpectHitsSentTo(int sharer, const std::string& via, int hops) {
  auto sent = WholeNodeTest::records(sharer, "local shared QUERY HIT sent");
  ASSERT_FALSE(sent.empty()) << kNames[sharer] << " answered nothing";
  for (const LogRecord& h : sent) {
    EXPECT_EQ(h.value("peer", ""), via) << h.dump();
    EXPECT_EQ(h.value("results", 0), 1) << h.dump();
    EXPECT_EQ(h.value("query_hops", 0), hops) << h.dump();
    EXPECT_EQ(h.value("query_ttl", 0), 1) << "the last hop of the query: " << h.dump();
    EXPECT_EQ(h.value("hit_ttl", 0), hops + 1) << "enough to get back to B: " << h.dump();
  }
}

// The query IDs (as sharers log them, their first bytes) of every search B started for
// `file`.
std::vector<std::string> QueryIDsOf(std::string_view file) {
  std::vector<std::string> ids;
  for (const LogRecord& r : WholeNodeTest::records(kB, "search started")) {
    if (r.value("query", "") == QueryFor(file)) ids.push_back(r.value("query_id", ""));
  }
  return ids;
}

// Every hit `sharer` sent answered one of B's searches for its own file: no other query
// reached a leaf whose table it did not match.
void ExpectHitsAnswerOnly(int sharer, std::string_view file) {
  const auto ids = QueryIDsOf(file);
  for (const LogRecord& h : WholeNodeTest::records(sharer, "local shared QUERY HIT sent")) {
    const std::string id = h.value("query_id", "");
    EXPECT_TRUE(!id.empty() && std::any_of(ids.begin(), ids.end(),
                                           [&](const std::string& q) { return q.starts_with(id); }))
        << kNames[sharer] << " answered a query that was not B's for " << file << ": " << h.dump();
  }
}

TEST_F(WholeNodeTest, QueriesReachOnlyMatchingLeavesAndHitsComeBackAlongTheRoute) {
  waitForNetwork();
  ASSERT_FALSE(HasFailure());
  struct Want {
    int sharer;
    std::string_view file;
  };
  const Want wants[] = {{kC, kSunset}, {kD, kHoliday}};
  for (const Want& want : wants) {
    SCOPED_TRACE(want.file);
    auto search = searchAfterNetwork(want.file);
    ASSERT_TRUE(search) << "no search ended";
    ExpectOneSource(*search, want.file, address(want.sharer));
  }
  // Each sharer answered only B's searches for its own file, from A with the leaf copy's
  // TTL and hops; B, A and W share nothing and answer nothing.
  for (const Want& want : wants) {
    SCOPED_TRACE(want.file);
    ExpectHitsSentTo(want.sharer, address(kA), 1);
    ExpectHitsAnswerOnly(want.sharer, want.file);
  }
  for (int i : {kA, kB, kW}) {
    EXPECT_TRUE(records(i, "local shared QUERY HIT sent").empty()) << output(i);
  }
}

// B -> A (leaf query) -> E (backbone) -> F (leaf), and F's hit back the same way: it must
// leave F with a TTL that lasts three links.
TEST_F(WholeNodeTest, HitOfALeafUnderAnotherUltrapeerCrossesTheBackbone) {
  waitForNetwork();
  ASSERT_FALSE(HasFailure());
  auto search = searchAfterNetwork(kRain);
  ASSERT_TRUE(search) << "no search ended";
  ExpectOneSource(*search, kRain, address(kF));
  ExpectHitsSentTo(kF, address(kE), 2);
  ExpectHitsAnswerOnly(kF, kRain);
}

// E's only report of its address is A's "Remote-IP": one vote, no confirmed endpoint. It
// still announces that address to a leaf in "Listen-IP" and in its pongs.
TEST_F(WholeNodeTest, AnUltrapeerAnnouncesTheAddressOnePeerReportedInHandshakesAndPongs) {
  waitForNetwork();
  ASSERT_FALSE(HasFailure());
  const std::string e_address = address(kE);
  struct Probe {
    std::string listen_ip;
    Bytes pong;
  };
  // From B's host, as a new leaf of E.
  auto probe = [&]() -> Result<Probe> {
    auto conn = net::Dial(Context(), "tcp4", e_address, kExchangeWait);
    if (!conn) return Fail(conn.error());
    auto hs = gnutella::performOutgoingHandshake(**conn, kExchangeWait, false, 0, "", 0);
    if (!hs.ok()) return Fail("handshake", *hs.error);
    Probe out;
    out.listen_ip = std::string(hs.result.Headers.Get("listen-ip"));
    BoundedQueue<gnutella::Message> pongs(4);
    gnutella::SessionConfig sc;
    sc.KeepAliveInterval = 60s;
    sc.ReadIdleTimeout = kExchangeWait;
    sc.WriteTimeout = kExchangeWait;
    sc.MaxPayloadBytes = 1 << 20;
    sc.IncomingDeflate = hs.result.IncomingDeflate;
    sc.OutgoingDeflate = hs.result.OutgoingDeflate;
    auto session = gnutella::NewSession(
        **conn, std::move(hs.result.Reader),
        [&](const gnutella::Message& m) {
          if (m.Header.Type == gnutella::kTypePong) (void)pongs.TryPush(m);
        },
        sc);
    if (!session) return Fail(session.error());
    auto [ctx, cancel] = WithCancel(Context());
    lab::GuardedThread runner([&, ctx = ctx] { (void)(*session)->Run(ctx); });
    auto id = gnutella::NewMessageID();
    Result<gnutella::Message> pong = Fail("no ping sent");
    if (id && (*session)->Send(gnutella::MakeMessage(*id, gnutella::kTypePing, 1, 0, {}))) {
      pong = pongs.PopUntil(Context(), std::chrono::steady_clock::now() + kExchangeWait);
    }
    cancel();
    runner.Join(lab::kGuardedJoinWait, "the probe's session after its cancellation");
    if (!pong) return Fail("pong", pong.error());
    out.pong = pong->Payload;
    return out;
  };
  // From B's host, as a new leaf of E, until E announces the address A reported (it learns
  // it from A's handshake, before their session is proven).
  Result<Result<Probe>> probed = Fail("not probed");
  const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  do {
    probed = lab().RunIn(kB, probe);
    if (probed && *probed && (*probed)->listen_ip == e_address) break;
    std::this_thread::sleep_for(500ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(probed) << probed.error().message();
  ASSERT_TRUE(*probed) << probed->error().message();
  const Probe& p = probed->value();
  EXPECT_EQ(p.listen_ip, e_address);
  // Port 6346 little-endian, then E's address, then no files.
  const net::IpAddr e_ip = net::IpAddr::Parse(lab().ipv4(kE)).value();
  const auto ip = e_ip.Bytes();  // a view into e_ip
  Bytes want = {0xCA, 0x18};
  want.insert(want.end(), ip.begin(), ip.end());
  want.resize(14, 0);
  EXPECT_EQ(p.pong, want);
}

// A leaf hosts nobody, but a node that reaches it learns where its ultrapeer is; and
// having been reached, the leaf stops telling sharers it cannot take their connections.
TEST_F(WholeNodeTest, ALeafAnswersWith503AndStopsSayingFirewalledOnceReached) {
  waitForNetwork();
  ASSERT_FALSE(HasFailure());
  const std::string reached_msg = "reachable: inbound connection from a public address";
  ASSERT_TRUE(records(kB, reached_msg).empty()) << "nothing has dialled B yet";
  ASSERT_TRUE(nodes().WaitForRecord(kB, "search started", kSearchWait)) << output(kB);
  const auto before = records(kB, "search started");
  for (const LogRecord& r : before) EXPECT_EQ(r.value("query_flags", ""), "0xe000") << r.dump();

  // From C's host, as a node that found B's address somewhere.
  auto refused = lab().RunIn(
      kC, [&]() -> Result<gnutella::HandshakeOutcome<gnutella::OutgoingHandshakeResult>> {
        auto conn = net::Dial(Context(), "tcp4", address(kB), kExchangeWait);
        if (!conn) return Fail(conn.error());
        return gnutella::performOutgoingHandshake(**conn, kExchangeWait, false, 0, "", 0);
      });
  ASSERT_TRUE(refused) << refused.error().message();
  ASSERT_TRUE(*refused) << refused->error().message();
  const auto& hs = refused->value();
  ASSERT_TRUE(hs.error);
  EXPECT_EQ(hs.error->message(),
            "remote rejected handshake with status 503 I am a shielded leaf node");
  EXPECT_EQ(hs.result.SuggestedPeers, std::vector<std::string>{address(kA)});
  EXPECT_EQ(hs.result.Headers.Get("x-ultrapeer"), "False");

  auto reached = nodes().WaitForRecord(kB, reached_msg, kReadyWait);
  ASSERT_TRUE(reached) << output(kB);
  EXPECT_TRUE(AttrStartsWith(*reached, "remote", lab().ipv4(kC) + ":")) << reached->dump();
  // The search running at the call may have been sent before it: the one after it shows.
  const std::size_t called_at = records(kB, "search started").size();
  const auto deadline = std::chrono::steady_clock::now() + kSearchWait;
  std::vector<LogRecord> after;
  while ((after = records(kB, "search started")).size() < called_at + 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
  }
  ASSERT_GE(after.size(), called_at + 2) << output(kB);
  EXPECT_EQ(after.back().value("query_flags", ""), "0xa000") << after.back().dump();
}

// A shared file fetched by its URN from another node, as a downloader would: the listener
// hands the request to the upload server, which sends the file and records the upload.
TEST_F(WholeNodeTest, ASharedFileIsServedOverHTTPOnTheListenPort) {
  waitForNetwork();
  ASSERT_FALSE(HasFailure());
  // From B's host.
  auto answer = lab().RunIn(kB, [&]() -> Result<std::string> {
    auto conn = net::Dial(Context(), "tcp4", address(kC), kExchangeWait);
    if (!conn) return Fail(conn.error());
    (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + kExchangeWait);
    const std::string request =
        fmt::format("GET /uri-res/N2R?urn:sha1:{} HTTP/1.1\r\nHost: c\r\nConnection: close\r\n\r\n",
                    SHA1Of(kSunset));
    auto written = (*conn)->Write(AsBytes(request));
    if (!written) return Fail(written.error());
    auto body = ReadAll(**conn, 64 * 1024);
    if (!body) return Fail(body.error());
    return std::string(AsText(*body));
  });
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_TRUE(*answer) << answer->error().message();
  const std::string& text = answer->value();
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
  EXPECT_TRUE(text.ends_with("\r\n\r\n" + std::string(kSunset))) << text;

  // The completed upload reaches C's history file.
  const auto history = nodes().data(kC) / "completed-uploads.json";
  const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  std::string saved;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto read = ReadFileText(history, 1 << 20); read) saved = *read;
    if (saved.find(std::string(kSunset)) != std::string::npos) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  EXPECT_NE(saved.find("\"status\": \"completed\""), std::string::npos) << saved;
  EXPECT_NE(saved.find(std::string(kSunset)), std::string::npos) << saved;
}

// How long node i's connections to `peer` (its address or an address prefix) have sent
// no data, the longest of them, as ss reports it from their sockets; -1 when there is no
// such connection.
std::int64_t SilenceTowards(int i, const std::string& peer) {
  std::int64_t out = -1;
  auto ss = WholeNodeTest::lab().RunIn(i, [] {
    return lab::RunProgram({"ss", "-tinH", "state", "established"});
  });
  if (!ss || !*ss) return out;
  std::istringstream lines(**ss);
  bool matched = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line[0] != ' ' && line[0] != '\t') {
      std::istringstream words(line);
      matched = false;
      for (std::string w; words >> w;) matched = matched || w.starts_with(peer);
      continue;
    }
    if (!matched) continue;
    // Left out while it is 0: the connection sent just now.
    const std::size_t at = line.find("lastsnd:");
    out = std::max<std::int64_t>(out,
                                 at == std::string::npos ? 0 : std::atoll(line.c_str() + at + 8));
  }
  return out;
}

// Deployed ultrapeers drop a backbone link that carries nothing for 20 s. With B stopped
// the A-E link carries almost nothing once its tables are exchanged; whatever it carries,
// neither end may stay silent that long (seen from each end's socket). Each end is watched
// until its silence has been broken twice, so a whole gap between two of its sends lies in
// the watch however slow the machine; the kernel counts the silence, so a late look at the
// socket cannot lengthen it. Last of the lab tests: it stops B.
TEST_F(WholeNodeTest, AnIdleBackboneLinkCarriesAMessageAtLeastEvery20Seconds) {
  waitForNetwork();
  ASSERT_FALSE(HasFailure());
  // B's searches would cross the link.
  auto stopped = nodes().Stop(kB, kStopWait);
  ASSERT_TRUE(stopped) << stopped.error().message();

  struct Direction {
    int from;
    std::string peer;
    std::int64_t longest = -1;
    int sends = 0;  // times the silence restarted
    std::int64_t previous = -1;
  };
  Direction directions[] = {{kE, address(kA)}, {kA, lab().ipv4(kE) + ":"}};
  constexpr int kSendsWatched = 2;
  const auto watched = [&] {
    return std::all_of(std::begin(directions), std::end(directions),
                       [](const Direction& d) { return d.sends >= kSendsWatched; });
  };
  // Only a hang lasts this long: the nodes send every 15 s.
  const auto give_up = std::chrono::steady_clock::now() + kReadyWait;
  while (!watched() && std::chrono::steady_clock::now() < give_up) {
    for (Direction& d : directions) {
      const std::int64_t silence = SilenceTowards(d.from, d.peer);
      ASSERT_GE(silence, 0) << kNames[d.from] << " holds no connection to " << d.peer;
      d.longest = std::max(d.longest, silence);
      if (d.previous >= 0 && silence < d.previous) ++d.sends;
      d.previous = silence;
    }
    std::this_thread::sleep_for(250ms);
  }
  for (const Direction& d : directions) {
    SCOPED_TRACE(fmt::format("from {}", kNames[d.from]));
    EXPECT_GE(d.sends, kSendsWatched) << "keep-alives fill the silence";
    EXPECT_LE(d.longest, kIdleLinkLimitMillis) << "a silence of " << d.longest << " ms";
  }
}

}  // namespace
}  // namespace marlix
