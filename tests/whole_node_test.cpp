// Whole nodes in the lab: four unchanged test nodes (tests/node), each in a network
// namespace of its own with a public lab address, wired as the core wires the pieces.
//
//   A 11.0.0.1  ultrapeer, no seeds, shares nothing
//   B 11.0.0.2  leaf seeded with A; searches
//   C 11.0.0.3  leaf seeded with A; shares "sunset symphony.mp3"
//   D 11.0.0.4  leaf seeded with A; shares "mountain holiday.jpg"
//
// A query of B reaches A as a leaf query, A delivers it only to the leaves whose route
// tables match, and the matching leaf's hit travels back along the route to B's search.
// The stub sharing engine and the flag parser of the test node are checked here too,
// without the lab.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/io.h"
#include "gnutella/query.h"
#include "lab/lab.h"
#include "net/dial.h"
#include "node/node_config.h"
#include "node/stub_sharing.h"
#include "search/query_hit.h"

namespace marlix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kSunset = "sunset symphony.mp3";
constexpr std::string_view kHoliday = "mountain holiday.jpg";
constexpr int kPort = 6346;

// Bounds of the waits: a leaf dials at once, proves its session after 1 s and sends its
// table; a search collects for 3 s.
constexpr auto kStartWait = 10s;
constexpr auto kReadyWait = 15s;
constexpr auto kReportWait = 15s;
constexpr auto kStopWait = 15s;
constexpr auto kPollInterval = 50ms;
constexpr int kProofMillis = 1000;
constexpr int kSearchMillis = 3000;
constexpr int kSearchPeerWaitMillis = 10000;

struct NodeSpec {
  const char* name;
  bool ultrapeer;
  const char* node_id;
  std::vector<std::string> shares;
};

// Host i of the lab runs kNodes[i].
const NodeSpec kNodes[] = {
    {"A", true, "A0000000000000000000000000000001", {}},
    {"B", false, "B0000000000000000000000000000002", {}},
    {"C", false, "C0000000000000000000000000000003", {std::string(kSunset)}},
    {"D", false, "D0000000000000000000000000000004", {std::string(kHoliday)}},
};
constexpr int kA = 0, kB = 1, kC = 2, kD = 3;

// The events a node printed so far (its log lines are skipped).
std::vector<json> Events(const lab::Process& p) {
  std::vector<json> out;
  const std::string text = p.Output();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (!line.starts_with("{\"event\":")) continue;
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<json> EventsNamed(const lab::Process& p, std::string_view name) {
  std::vector<json> out;
  for (json& e : Events(p)) {
    if (e.value("event", "") == name) out.push_back(std::move(e));
  }
  return out;
}

// The first event for which `pred` holds, waiting up to `timeout`.
std::optional<json> WaitForEvent(const lab::Process& p,
                                 const std::function<bool(const json&)>& pred, Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const json& e : Events(p)) {
      if (pred(e)) return e;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::function<bool(const json&)> Is(std::string_view name,
                                    std::function<bool(const json&)> more = nullptr) {
  return [name = std::string(name), more](const json& e) {
    return e.value("event", "") == name && (!more || more(e));
  };
}

bool StartsWith(const json& value, std::string_view prefix) {
  return value.is_string() && value.get<std::string>().starts_with(prefix);
}

class WholeNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto reason = lab::Lab::Unavailable()) {
      skip_reason_ = *reason;
      return;
    }
    root_ =
        std::filesystem::temp_directory_path() / fmt::format("marlix-whole-node-{}", ::getpid());
    std::filesystem::remove_all(root_);
    auto lab = lab::Lab::Create(static_cast<int>(std::size(kNodes)));
    if (!lab) {
      setup_error_ = "create lab: " + lab.error().message();
      return;
    }
    lab_ = std::move(*lab);
    // A first: the leaves dial it as soon as they start.
    if (!spawn(kA)) return;
    if (!WaitForEvent(*nodes_[kA], Is("listening"), kStartWait)) {
      setup_error_ = "A never listened:\n" + nodes_[kA]->Output();
      return;
    }
    for (int i : {kB, kC, kD}) {
      if (!spawn(i)) return;
    }
  }

  static void TearDownTestSuite() {
    if (lab_) {
      // Every node stops by itself on "quit", its workers ended; leaks would fail the
      // exit status under the sanitizers.
      for (auto& p : nodes_) {
        if (p) (void)p->WriteInput("quit\n");
      }
      for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (!nodes_[i]) continue;
        auto code = nodes_[i]->Wait(kStopWait);
        if (!code || *code != 0) {
          ADD_FAILURE() << "node " << kNodes[i].name << " did not stop cleanly ("
                        << (code ? std::to_string(*code) : code.error().message()) << "):\n"
                        << nodes_[i]->Output();
        }
      }
      if (auto closed = lab_->Close(); !closed) ADD_FAILURE() << closed.error().message();
    }
    nodes_.clear();
    lab_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i]) std::cerr << "==== node " << kNodes[i].name << "\n" << nodes_[i]->Output();
    }
  }

  static bool spawn(int i) {
    const NodeSpec& n = kNodes[i];
    std::vector<std::string> argv = {MARLIX_TEST_NODE,
                                     "--role",
                                     n.ultrapeer ? "ultrapeer" : "leaf",
                                     "--listen",
                                     fmt::format("{}:{}", lab_->ipv4(i), kPort),
                                     "--root",
                                     (root_ / n.name).string(),
                                     "--node-id",
                                     n.node_id,
                                     "--proof-ms",
                                     std::to_string(kProofMillis),
                                     "--search-timeout-ms",
                                     std::to_string(kSearchMillis),
                                     "--search-peer-wait-ms",
                                     std::to_string(kSearchPeerWaitMillis)};
    if (!n.ultrapeer) {
      argv.insert(argv.end(), {"--seed", fmt::format("{}:{}", lab_->ipv4(kA), kPort)});
    }
    for (const std::string& s : n.shares) argv.insert(argv.end(), {"--share", s});
    auto p = lab_->Spawn(i, argv, {}, {.input = true});
    if (!p) {
      setup_error_ = fmt::format("spawn {}: {}", n.name, p.error().message());
      return false;
    }
    nodes_[i] = *p;
    return true;
  }

  static lab::Process& node(int i) { return *nodes_[i]; }
  static std::string address(int i) { return fmt::format("{}:{}", lab_->ipv4(i), kPort); }

  // Waits until every leaf has proven its session with A and A holds every leaf's complete
  // route table: before that a query could miss a leaf for reasons of timing alone.
  static void waitForNetwork() {
    for (int i : {kB, kC, kD}) {
      EXPECT_TRUE(WaitForEvent(node(i),
                               Is("proven",
                                  [](const json& e) {
                                    return e.value("peer", "") == address(kA) &&
                                           e.value("direction", "") == "OUT";
                                  }),
                               kReadyWait))
          << kNodes[i].name << " never proved its session with A";
      const std::string leaf_prefix = lab_->ipv4(i) + ":";
      EXPECT_TRUE(WaitForEvent(
          node(kA),
          Is("leaf_ready", [&](const json& e) { return StartsWith(e["leaf"], leaf_prefix); }),
          kReadyWait))
          << "A never held a complete route table of " << kNodes[i].name;
    }
  }

  static inline std::string skip_reason_;
  static inline std::string setup_error_;
  static inline std::filesystem::path root_;
  static inline std::unique_ptr<lab::Lab> lab_;
  static inline std::vector<std::shared_ptr<lab::Process>> nodes_ =
      std::vector<std::shared_ptr<lab::Process>>(std::size(kNodes));
};

TEST_F(WholeNodeTest, LeavesProveTheirSessionsAndTheUltrapeerHoldsTheirTables) {
  waitForNetwork();
  // The ultrapeer dials nobody (no seeds, no host caches) and the leaves only their seed.
  EXPECT_TRUE(EventsNamed(node(kA), "proven").empty()) << node(kA).Output();
  for (int i : {kB, kC, kD}) EXPECT_EQ(EventsNamed(node(i), "proven").size(), 1u) << kNodes[i].name;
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
    EXPECT_FALSE(report->contains("error")) << report->dump();
    EXPECT_EQ(report->value("sent_peers", 0), 1) << "the leaf sends to its one ultrapeer";
    EXPECT_EQ(report->value("hit_packets", 0), 1) << report->dump();
    const json& groups = (*report)["groups"];
    ASSERT_EQ(groups.size(), 1u) << report->dump();
    EXPECT_EQ(groups[0].value("name", ""), want.file);
    EXPECT_EQ(groups[0].value("sha1", ""), testnode::StubSharing::sha1Of(want.file));
    EXPECT_EQ(groups[0].value("size", 0u), testnode::kStubFileSize);
    const json& sources = groups[0]["sources"];
    ASSERT_EQ(sources.size(), 1u) << report->dump();
    EXPECT_EQ(sources[0].value("endpoint", ""), address(want.sharer));
    EXPECT_EQ(sources[0].value("route", ""), address(kA)) << "the hit came back through A";
    EXPECT_EQ(sources[0].value("vendor", ""), "MRLX");
  }

  // Who saw which query: A from leaf B (on the leaf hook), each sharer only its own, from
  // A with the leaf copy's TTL and hops; B never answers itself.
  auto texts = [](const lab::Process& p) {
    std::vector<std::string> out;
    for (const json& e : EventsNamed(p, "query")) out.push_back(e.value("text", ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(texts(node(kA)), (std::vector<std::string>{"mountain holiday", "sunset symphony"}));
  for (const json& e : EventsNamed(node(kA), "query")) {
    EXPECT_TRUE(StartsWith(e["from"], "leaf:" + lab_->ipv4(kB) + ":")) << e.dump();
  }
  EXPECT_TRUE(EventsNamed(node(kA), "hit_sent").empty());
  EXPECT_TRUE(EventsNamed(node(kB), "query").empty()) << "a query went back to its origin";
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
  }
}

TEST_F(WholeNodeTest, HttpRequestOnTheListenPortReachesTheHttpHandler) {
  // From B's host, as a downloader would come.
  auto answer = lab_->RunIn(kB, [&]() -> Result<std::string> {
    auto conn = net::Dial(Context(), "tcp4", address(kA), 5s);
    if (!conn) return Fail(conn.error());
    (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + 5s);
    auto written = (*conn)->Write(AsBytes("GET /whole-node-probe HTTP/1.1\r\nHost: a\r\n\r\n"));
    if (!written) return Fail(written.error());
    auto body = ReadAll(**conn, 64 * 1024);
    if (!body) return Fail(body.error());
    return std::string(AsText(*body));
  });
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_TRUE(*answer) << answer->error().message();
  EXPECT_TRUE(answer->value().starts_with("HTTP/1.1 200 OK\r\n")) << answer->value();
  auto http = WaitForEvent(node(kA), Is("http"), 5s);
  ASSERT_TRUE(http) << node(kA).Output();
  EXPECT_EQ(http->value("line", ""), "GET /whole-node-probe HTTP/1.1");
  EXPECT_TRUE(StartsWith((*http)["remote"], lab_->ipv4(kB) + ":")) << http->dump();
}

// ---- The test node's own parts, without the lab ----

TEST(StubSharing, AnswersQueriesWhoseWordsAllOccurInASharedName) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  testnode::EventLog events(sink);
  const std::vector<std::string> names = {std::string(kSunset), std::string(kHoliday),
                                          "Sunset Boulevard.avi"};
  const std::string node_id = "0123456789ABCDEF0123456789ABCDEF";
  testnode::StubSharing stub(names, node_id, net::Endpoint::Parse("11.0.0.3:6346").value(), events);

  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"sunset symphony", {std::string(kSunset)}},
      {"SUNSET", {std::string(kSunset), "Sunset Boulevard.avi"}},
      {"holiday mountain", {std::string(kHoliday)}},
      {"sunset holiday", {}},
      {"mp", {}},  // no word of three bytes or more
      {"urn:sha1:" + testnode::StubSharing::sha1Of(kSunset), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto query = gnutella::NewQueryMessage(c.query, 2);
    ASSERT_TRUE(query) << query.error().message();
    std::vector<gnutella::Message> replies;
    stub.HandleQuery("11.0.0.1:6346", *query, [&](const gnutella::Message& m) -> Result<> {
      replies.push_back(m);
      return {};
    });
    if (c.want.empty()) {
      EXPECT_TRUE(replies.empty());
      continue;
    }
    ASSERT_EQ(replies.size(), 1u);
    const gnutella::Message& hit = replies[0];
    EXPECT_EQ(hit.Header.ID, query->Header.ID);
    EXPECT_EQ(hit.Header.Type, gnutella::kTypeQueryHit);
    EXPECT_EQ(hit.Header.TTL, 1);
    EXPECT_EQ(hit.Header.Hops, 0);
    // The search service's own decoder reads what the stub wrote.
    auto parsed = search::ParseQueryHit("route", hit);
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_EQ(parsed->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const search::ParsedHit& r = (*parsed)[i];
      EXPECT_EQ(r.Name, c.want[i]);
      EXPECT_EQ(r.SHA1, testnode::StubSharing::sha1Of(c.want[i]));
      EXPECT_EQ(r.Size, testnode::kStubFileSize);
      EXPECT_EQ(r.Index, i + 1);
      EXPECT_EQ(r.Endpoint, "11.0.0.3:6346");
      EXPECT_EQ(r.Vendor, "MRLX");
      EXPECT_EQ(EncodeHexUpper(r.ServentID), node_id);
    }
  }
  // A failed reply is reported, not retried; anything but a query is ignored.
  auto query = gnutella::NewQueryMessage("sunset", 2).value();
  int calls = 0;
  stub.HandleQuery("x", query, [&](const gnutella::Message&) -> Result<> {
    ++calls;
    return Fail("link closed");
  });
  EXPECT_EQ(calls, 1);
  query.Header.Type = gnutella::kTypePing;
  stub.HandleQuery("x", query, [&](const gnutella::Message&) -> Result<> {
    ++calls;
    return {};
  });
  EXPECT_EQ(calls, 1);
  std::fclose(sink);
}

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
      {{"--search-timeout-ms", "3s"}, "--search-timeout-ms must be a non-negative number"},
      {{"--share", " "}, "--share must not be blank"},
  };
  auto ok = testnode::ParseNodeFlags(base);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->ultrapeer);
  EXPECT_EQ(ok->proof, Duration::zero()) << "the pool's own default";
  EXPECT_TRUE(ok->query_events);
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
