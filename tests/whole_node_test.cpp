// Whole nodes in the lab: seven unchanged test nodes (tests/node), each in a network
// namespace of its own with a public lab address, wired as the core wires the pieces.
//
//   A 11.0.0.1  ultrapeer, no seeds, shares nothing
//   B 11.0.0.2  leaf under A; searches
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
// Each shared file holds its own name. The flag parser of the test node is checked here
// too, without the lab.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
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
#include "net/dial.h"
#include "node/lab_nodes_testing.h"
#include "node/node_config.h"
#include "node/node_events_testing.h"

namespace marlix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testnode::EventsNamed;
using testnode::Is;
using testnode::LogRecords;
using testnode::StartsWith;
using testnode::WaitForEvent;

constexpr std::string_view kSunset = "sunset symphony.mp3";
constexpr std::string_view kHoliday = "mountain holiday.jpg";
constexpr std::string_view kRain = "evening rain.ogg";

// Bounds of the waits: a node dials at once, proves its session after 1 s and a leaf then
// sends its table; a search collects for 3 s.
constexpr auto kStartWait = 10s;
constexpr auto kReadyWait = 15s;
constexpr auto kReportWait = 15s;
constexpr auto kPollInterval = 50ms;
constexpr int kProofMillis = 1000;
constexpr int kSearchMillis = 3000;
constexpr int kSearchPeerWaitMillis = 10000;
// Deployed ultrapeers drop a backbone link that carries nothing for this long.
constexpr std::int64_t kIdleLinkLimitMillis = 20'000;

constexpr int kA = 0, kB = 1, kC = 2, kD = 3, kE = 4, kF = 5, kW = 6;
// Host i of the lab runs kNodes[i].
const testnode::LabNode kNodes[] = {
    {"A", true, "A0000000000000000000000000000001", {}, {}},
    {"B", false, "B0000000000000000000000000000002", {kA}, {}},
    {"C", false, "C0000000000000000000000000000003", {kA, kW}, {std::string(kSunset)}},
    {"D", false, "D0000000000000000000000000000004", {kA, kW}, {std::string(kHoliday)}},
    {"E", true, "E0000000000000000000000000000005", {kA}, {}},
    {"F", false, "F0000000000000000000000000000006", {kE, kW}, {std::string(kRain)}},
    {"W", true, "A0000000000000000000000000000007", {}, {}},
};
constexpr int kSharers[] = {kC, kD, kF};

// The SHA-1 of a shared file, which holds its own name.
std::string SHA1Of(std::string_view name) { return EncodeBase32(Sha1(AsBytes(name))); }
constexpr int kLeavesOfA[] = {kB, kC, kD};

std::int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class WholeNodeTest : public testnode::LabNodesTest<WholeNodeTest> {
 protected:
  static void SetUpTestSuite() {
    if (!MakeNodes({std::begin(kNodes), std::end(kNodes)}, "marlix-whole-node",
                   {"--proof-ms", std::to_string(kProofMillis), "--search-timeout-ms",
                    std::to_string(kSearchMillis), "--search-peer-wait-ms",
                    std::to_string(kSearchPeerWaitMillis)}))
      return;
    // Every node starts after the one it dials listens: a refused first dial would put it
    // off for seconds.
    if (!spawn(kA) || !spawn(kW) || !waitListening(kA, kStartWait) ||
        !waitListening(kW, kStartWait))
      return;
    for (int i : {kB, kC, kD, kE}) {
      if (!spawn(i)) return;
    }
    if (!waitListening(kE, kStartWait) || !spawn(kF)) return;
  }

  static bool provenWith(const json& e, int peer, std::string_view direction) {
    // An outbound session is keyed by the address dialled, an inbound one by the remote's.
    const std::string prefix = direction == "OUT" ? address(peer) : lab().ipv4(peer) + ":";
    return StartsWith(e["peer"], prefix) && e.value("direction", "") == direction;
  }

  // Waits until every session has passed its proof and every ultrapeer holds its leaves'
  // complete route tables: before that a query could miss a leaf for reasons of timing
  // alone.
  static void waitForNetwork() {
    struct Link {
      int leaf_or_dialler, ultrapeer;
      bool leaf;
    };
    const Link links[] = {{kB, kA, true}, {kC, kA, true}, {kD, kA, true}, {kE, kA, false},
                          {kF, kE, true}, {kC, kW, true}, {kD, kW, true}, {kF, kW, true}};
    for (const Link& l : links) {
      const int from = l.leaf_or_dialler, to = l.ultrapeer;
      EXPECT_TRUE(WaitForEvent(
          node(from), Is("proven", [&](const json& e) { return provenWith(e, to, "OUT"); }),
          kReadyWait))
          << kNodes[from].name << " never proved its session with " << kNodes[to].name;
      if (l.leaf) {
        const std::string leaf_prefix = lab().ipv4(from) + ":";
        EXPECT_TRUE(WaitForEvent(
            node(to),
            Is("leaf_ready", [&](const json& e) { return StartsWith(e["leaf"], leaf_prefix); }),
            kReadyWait))
            << kNodes[to].name << " never held a complete route table of " << kNodes[from].name;
      } else {
        EXPECT_TRUE(WaitForEvent(
            node(to), Is("proven", [&](const json& e) { return provenWith(e, from, "IN"); }),
            kReadyWait))
            << kNodes[to].name << " never proved the inbound session of " << kNodes[from].name;
      }
    }
  }

  // The "search started" record of `node`'s search for `query`, waiting for it.
  static std::optional<json> searchStarted(int i, std::string_view query) {
    const auto deadline = std::chrono::steady_clock::now() + kReportWait;
    for (;;) {
      for (json& r : LogRecords(node(i), "search started")) {
        if (r.value("query", "") == query) return std::move(r);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(kPollInterval);
    }
  }
};

TEST_F(WholeNodeTest, SessionsAreProvenAndAnInboundUltrapeerJoinsTheBackbone) {
  waitForNetwork();
  // A dials nobody (no seeds, no host caches): its one session is E's, taken inbound onto
  // its backbone. E dials only A, each leaf only its seed.
  auto a = EventsNamed(node(kA), "proven");
  ASSERT_EQ(a.size(), 1u) << node(kA).Output();
  EXPECT_TRUE(provenWith(a[0], kE, "IN")) << a[0].dump();
  auto e = EventsNamed(node(kE), "proven");
  ASSERT_EQ(e.size(), 1u) << node(kE).Output();
  EXPECT_TRUE(provenWith(e[0], kA, "OUT")) << e[0].dump();
  EXPECT_EQ(EventsNamed(node(kB), "proven").size(), 1u);
  for (int i : kSharers) {
    EXPECT_EQ(EventsNamed(node(i), "proven").size(), 2u) << kNodes[i].name;
  }
  EXPECT_TRUE(EventsNamed(node(kW), "proven").empty()) << "W dials nobody";
  EXPECT_TRUE(EventsNamed(node(kA), "peer_lost").empty()) << node(kA).Output();
  EXPECT_TRUE(EventsNamed(node(kE), "peer_lost").empty()) << node(kE).Output();
}

// B's final report for `query`: one group, `file` from `sharer`, which came back through
// B's ultrapeer A.
void ExpectOneSourceThroughA(const json& report, std::string_view file, const std::string& sharer,
                             const std::string& via_a) {
  EXPECT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(report.value("sent_peers", 0), 1) << "the leaf sends to its one ultrapeer";
  EXPECT_EQ(report.value("hit_packets", 0), 1) << report.dump();
  const json& groups = report["groups"];
  ASSERT_EQ(groups.size(), 1u) << report.dump();
  EXPECT_EQ(groups[0].value("name", ""), file);
  EXPECT_EQ(groups[0].value("sha1", ""), SHA1Of(file));
  EXPECT_EQ(groups[0].value("size", 0u), file.size());
  const json& sources = groups[0]["sources"];
  ASSERT_EQ(sources.size(), 1u) << report.dump();
  EXPECT_EQ(sources[0].value("endpoint", ""), sharer);
  EXPECT_EQ(sources[0].value("route", ""), via_a) << "the hit came back through A";
  EXPECT_EQ(sources[0].value("vendor", ""), "MRLX");
}

TEST_F(WholeNodeTest, QueriesReachOnlyMatchingLeavesAndHitsComeBackAlongTheRoute) {
  waitForNetwork();
  ASSERT_FALSE(HasFailure());
  // Two searches at once, each matching the table of one leaf only.
  ASSERT_TRUE(node(kB).WriteInput("search sunset symphony\nsearch mountain holiday\n"));

  struct Want {
    std::string query;
    int sharer;
    std::string_view file;
  };
  const Want wants[] = {{"sunset symphony", kC, kSunset}, {"mountain holiday", kD, kHoliday}};
  for (const Want& want : wants) {
    SCOPED_TRACE(want.query);
    auto report = WaitForEvent(
        node(kB), Is("report", [&](const json& e) { return e.value("query", "") == want.query; }),
        kReportWait);
    ASSERT_TRUE(report) << "no report";
    ExpectOneSourceThroughA(*report, want.file, address(want.sharer), address(kA));
  }

  // Who saw which query: A from leaf B (on the leaf hook), each sharer only its own, from
  // A with the leaf copy's TTL and hops; B never answers itself.
  for (const Want& want : wants) {
    SCOPED_TRACE(want.query);
    std::vector<json> at_a;
    for (json& e : EventsNamed(node(kA), "query")) {
      if (e.value("text", "") == want.query) at_a.push_back(std::move(e));
    }
    ASSERT_EQ(at_a.size(), 1u) << node(kA).Output();
    EXPECT_TRUE(StartsWith(at_a[0]["from"], "leaf:" + lab().ipv4(kB) + ":")) << at_a[0].dump();
  }
  EXPECT_TRUE(EventsNamed(node(kA), "hit_sent").empty());
  EXPECT_TRUE(EventsNamed(node(kB), "query").empty()) << "a query went back to its origin";
  EXPECT_TRUE(EventsNamed(node(kW), "query").empty()) << "W is on nobody's backbone";
  for (const Want& want : wants) {
    SCOPED_TRACE(want.query);
    auto seen = EventsNamed(node(want.sharer), "query");
    ASSERT_EQ(seen.size(), 1u) << node(want.sharer).Output();
    EXPECT_EQ(seen[0].value("text", ""), want.query);
    EXPECT_EQ(seen[0].value("from", ""), address(kA));
    EXPECT_EQ(seen[0].value("ttl", 0), 1);
    EXPECT_EQ(seen[0].value("hops", 0), 1);
    auto sent = EventsNamed(node(want.sharer), "hit_sent");
    ASSERT_EQ(sent.size(), 1u) << node(want.sharer).Output();
    EXPECT_EQ(sent[0].value("to", ""), address(kA));
    EXPECT_EQ(sent[0].value("ttl", 0), 2) << "enough to get back to B";
    EXPECT_EQ(sent[0]["files"], json::array({std::string(want.file)}));
  }
}

// B -> A (leaf query) -> E (backbone) -> F (leaf), and F's hit back the same way: it must
// leave F with a TTL that lasts three links.
TEST_F(WholeNodeTest, HitOfALeafUnderAnotherUltrapeerCrossesTheBackbone) {
  waitForNetwork();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(node(kB).WriteInput("search evening rain\n"));
  auto report = WaitForEvent(
      node(kB), Is("report", [](const json& e) { return e.value("query", "") == "evening rain"; }),
      kReportWait);
  ASSERT_TRUE(report) << "no report";
  ExpectOneSourceThroughA(*report, kRain, address(kF), address(kA));

  auto seen = EventsNamed(node(kF), "query");
  ASSERT_EQ(seen.size(), 1u) << node(kF).Output();
  EXPECT_EQ(seen[0].value("text", ""), "evening rain");
  EXPECT_EQ(seen[0].value("from", ""), address(kE));
  EXPECT_EQ(seen[0].value("hops", 0), 2) << "B's query crossed A and E";
  auto sent = EventsNamed(node(kF), "hit_sent");
  ASSERT_EQ(sent.size(), 1u) << node(kF).Output();
  EXPECT_EQ(sent[0].value("to", ""), address(kE));
  EXPECT_EQ(sent[0].value("ttl", 0), 3);
}

// E's only report of its address is A's "Remote-IP": one vote, no confirmed endpoint. It
// still announces that address to a leaf in "Listen-IP" and in its pongs.
TEST_F(WholeNodeTest, AnUltrapeerAnnouncesTheAddressOnePeerReportedInHandshakesAndPongs) {
  waitForNetwork();
  ASSERT_FALSE(HasFailure());
  const std::string e_address = address(kE);
  ASSERT_TRUE(WaitForEvent(
      node(kE),
      Is("advertised", [&](const json& ev) { return ev.value("endpoint", "") == e_address; }),
      kReadyWait))
      << node(kE).Output();

  struct Probe {
    std::string listen_ip;
    Bytes pong;
  };
  // From B's host, as a new leaf of E.
  auto probed = lab().RunIn(kB, [&]() -> Result<Probe> {
    auto conn = net::Dial(Context(), "tcp4", e_address, 5s);
    if (!conn) return Fail(conn.error());
    auto hs = gnutella::performOutgoingHandshake(**conn, 5s, false, 0, "", 0);
    if (!hs.ok()) return Fail("handshake", *hs.error);
    Probe out;
    out.listen_ip = std::string(hs.result.Headers.Get("listen-ip"));
    BoundedQueue<gnutella::Message> pongs(4);
    gnutella::SessionConfig sc;
    sc.KeepAliveInterval = 60s;
    sc.ReadIdleTimeout = 10s;
    sc.WriteTimeout = 5s;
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
    std::thread runner([&, ctx = ctx] { (void)(*session)->Run(ctx); });
    auto id = gnutella::NewMessageID();
    Result<gnutella::Message> pong = Fail("no ping sent");
    if (id && (*session)->Send(gnutella::MakeMessage(*id, gnutella::kTypePing, 1, 0, {}))) {
      pong = pongs.PopUntil(Context(), std::chrono::steady_clock::now() + 5s);
    }
    cancel();
    runner.join();
    if (!pong) return Fail("pong", pong.error());
    out.pong = pong->Payload;
    return out;
  });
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
  ASSERT_TRUE(EventsNamed(node(kB), "reachable").empty()) << "nothing has dialled B yet";
  ASSERT_TRUE(node(kB).WriteInput("search before anyone called\n"));
  auto before = searchStarted(kB, "before anyone called");
  ASSERT_TRUE(before) << node(kB).Output();
  EXPECT_EQ(before->value("query_flags", ""), "0xe000");

  // From C's host, as a node that found B's address somewhere.
  auto refused = lab().RunIn(
      kC, [&]() -> Result<gnutella::HandshakeOutcome<gnutella::OutgoingHandshakeResult>> {
        auto conn = net::Dial(Context(), "tcp4", address(kB), 5s);
        if (!conn) return Fail(conn.error());
        return gnutella::performOutgoingHandshake(**conn, 5s, false, 0, "", 0);
      });
  ASSERT_TRUE(refused) << refused.error().message();
  ASSERT_TRUE(*refused) << refused->error().message();
  const auto& hs = refused->value();
  ASSERT_TRUE(hs.error);
  EXPECT_EQ(hs.error->message(),
            "remote rejected handshake with status 503 I am a shielded leaf node");
  EXPECT_EQ(hs.result.SuggestedPeers, std::vector<std::string>{address(kA)});
  EXPECT_EQ(hs.result.Headers.Get("x-ultrapeer"), "False");

  auto reached = WaitForEvent(node(kB), Is("reachable"), 5s);
  ASSERT_TRUE(reached) << node(kB).Output();
  EXPECT_TRUE(StartsWith((*reached)["remote"], lab().ipv4(kC) + ":")) << reached->dump();
  ASSERT_TRUE(node(kB).WriteInput("search after being called\n"));
  auto after = searchStarted(kB, "after being called");
  ASSERT_TRUE(after) << node(kB).Output();
  EXPECT_EQ(after->value("query_flags", ""), "0xa000");
}

// A shared file fetched by its URN from another node, as a downloader would: the listener
// hands the request to the upload server, which sends the file and records the upload.
TEST_F(WholeNodeTest, ASharedFileIsServedOverHTTPOnTheListenPort) {
  waitForNetwork();
  ASSERT_FALSE(HasFailure());
  // From B's host.
  auto answer = lab().RunIn(kB, [&]() -> Result<std::string> {
    auto conn = net::Dial(Context(), "tcp4", address(kC), 5s);
    if (!conn) return Fail(conn.error());
    (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + 5s);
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
  const auto history = root_ / kNodes[kC].name / "data" / "completed-uploads.json";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string saved;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto read = ReadFileText(history, 1 << 20); read) saved = *read;
    if (saved.find(std::string(kSunset)) != std::string::npos) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  EXPECT_NE(saved.find("\"status\": \"completed\""), std::string::npos) << saved;
  EXPECT_NE(saved.find(std::string(kSunset)), std::string::npos) << saved;
}

// Deployed ultrapeers drop a backbone link that carries nothing for 20 s. The A-E link
// carries almost nothing once its tables are exchanged; whatever it carries, neither end
// may stay silent that long. Last of the lab tests, so most of the wait has passed.
TEST_F(WholeNodeTest, AnIdleBackboneLinkCarriesAMessageAtLeastEvery20Seconds) {
  waitForNetwork();
  ASSERT_FALSE(HasFailure());
  auto proof = WaitForEvent(
      node(kE), Is("proven", [](const json& e) { return provenWith(e, kA, "OUT"); }), 1s);
  ASSERT_TRUE(proof);
  // The sessions ran a second before their proof; one limit past it shows the silence
  // never lasted a whole limit.
  const std::int64_t start = proof->value("at_ms", std::int64_t{0});
  const std::int64_t until = start + kIdleLinkLimitMillis + 1'000;
  if (const std::int64_t now = SteadyMillis(); now < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(until - now));
  }
  const std::int64_t end = SteadyMillis();

  struct Direction {
    int from;
    std::string peer_prefix;
  };
  const Direction directions[] = {{kE, address(kA)}, {kA, lab().ipv4(kE) + ":"}};
  for (const Direction& d : directions) {
    SCOPED_TRACE(fmt::format("from {}", kNodes[d.from].name));
    std::vector<std::int64_t> at = {start};
    int pings = 0;
    for (const json& e : EventsNamed(node(d.from), "pool_sent")) {
      if (!StartsWith(e["peer"], d.peer_prefix)) continue;
      const std::int64_t t = e.value("at_ms", std::int64_t{0});
      if (t < start) continue;
      at.push_back(t);
      if (e.value("type", -1) == gnutella::kTypePing) ++pings;
    }
    at.push_back(end);
    std::int64_t longest = 0;
    for (std::size_t i = 1; i < at.size(); ++i) longest = std::max(longest, at[i] - at[i - 1]);
    EXPECT_LE(longest, kIdleLinkLimitMillis) << "a silence of " << longest << " ms";
    EXPECT_GE(pings, 1) << "keep-alive pings fill the silence";
  }
}

// ---- The test node's own parts, without the lab ----

TEST(TestNodeFlags, ReadEverySettingAndNameTheFlagThatIsWrong) {
  const std::vector<std::string_view> full = {"--role",
                                              "leaf",
                                              "--listen=11.0.0.3:6346",
                                              "--root",
                                              "/tmp/n",
                                              "--node-id",
                                              "0123456789abcdef0123456789abcdef",
                                              "--seed",
                                              "11.0.0.1:6346",
                                              "--seed",
                                              "11.0.0.9:6346",
                                              "--share",
                                              "a b.mp3",
                                              "--proof-ms",
                                              "1500",
                                              "--search-timeout-ms=3000",
                                              "--search-peer-wait-ms",
                                              "10000",
                                              "--target",
                                              "2",
                                              "--query-events",
                                              "off",
                                              "--query-rates",
                                              "off"};
  auto cfg = testnode::ParseNodeFlags(full);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_FALSE(cfg->ultrapeer);
  EXPECT_EQ(cfg->listen.String(), "11.0.0.3:6346");
  EXPECT_EQ(cfg->root, "/tmp/n");
  EXPECT_EQ(cfg->node_id, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(cfg->seeds, (std::vector<std::string>{"11.0.0.1:6346", "11.0.0.9:6346"}));
  EXPECT_EQ(cfg->shares, (std::vector<std::string>{"a b.mp3"}));
  EXPECT_EQ(cfg->proof, 1500ms);
  EXPECT_EQ(cfg->search_timeout, 3000ms);
  EXPECT_EQ(cfg->search_peer_wait, 10000ms);
  EXPECT_EQ(cfg->peer_target, 2);
  EXPECT_FALSE(cfg->query_events);
  EXPECT_FALSE(cfg->query_rates);

  const std::vector<std::string_view> base = {
      "--role", "ultrapeer", "--listen",  "11.0.0.1:6346",
      "--root", "/tmp/a",    "--node-id", "0123456789ABCDEF0123456789ABCDEF"};
  struct Case {
    std::vector<std::string_view> extra;
    std::string want;
  };
  const Case cases[] = {
      {{"--colour", "red"}, "unknown flag \"--colour\""},
      {{"--proof-ms"}, "flag --proof-ms needs a value"},
      {{"--role", "servent"}, "--role must be leaf or ultrapeer"},
      {{"--listen", "host:1"}, "--listen: invalid IP address \"host\""},
      {{"--listen", "11.0.0.1:0"}, "--listen port must not be 0"},
      {{"--node-id", "0123"}, "--node-id must be 32 hexadecimal digits"},
      {{"--proof-ms", "-1"}, "--proof-ms must be a non-negative number"},
      {{"--query-events", "quiet"}, "--query-events must be on or off"},
      {{"--query-rates", "none"}, "--query-rates must be on or off"},
      {{"--search-timeout-ms", "3s"}, "--search-timeout-ms must be a non-negative number"},
      {{"--share", " "}, "--share must not be blank"},
  };
  auto ok = testnode::ParseNodeFlags(base);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->ultrapeer);
  EXPECT_EQ(ok->proof, Duration::zero()) << "the pool's own default";
  EXPECT_TRUE(ok->query_events);
  EXPECT_TRUE(ok->query_rates);
  for (const Case& c : cases) {
    std::vector<std::string_view> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = testnode::ParseNodeFlags(args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  for (std::string_view missing : {"--role", "--listen", "--root", "--node-id"}) {
    std::vector<std::string_view> args;
    for (std::size_t i = 0; i < base.size(); i += 2) {
      if (base[i] != missing) args.insert(args.end(), {base[i], base[i + 1]});
    }
    auto r = testnode::ParseNodeFlags(args);
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error().message(), fmt::format("{} is required", missing));
  }
}

}  // namespace
}  // namespace marlix
