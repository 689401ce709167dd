/*
 * Checks the message dispatch and its two helpers without a running node. A fake set of consumers
 * writes each call as a word in a list; a test sets its role and client flags, sends a message
 * through and compares the list with the expected order. The fake also keeps the addresses of the
 * routing keys, which shows that consumers got the same object and not just equal ones. Lambdas
 * stand in for the endpoint and partial-file lookups.
 */
#include "core/detail/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gnutella/message.h"

namespace marlix::core::detail {
namespace {

using Steps = std::vector<std::string>;

// Records which consumer saw the message, in order.
class RecordingTargets final : public MessageTargets {
 public:
  std::optional<bool> ultrapeer;  // nothing: no pool
  bool marlix = false;
  bool has_pool = true;
  bool has_server = true;
  Steps steps;
  // The routing keys each consumer was handed, in order.
  std::vector<const gnutella::LazyQueryRouting*> keys;
  // Stays false unless a query reaches the routing step, so a dispatch that never routes it fails
  // the check too.
  bool routed_with_answer_keys = false;

  void RecordAbuse(std::string_view, const gnutella::Message&,
                   const gnutella::LazyQueryRouting& query) override {
    steps.push_back("abuse");
    keys.push_back(&query);
  }
  void RecordTraffic(std::string_view, const gnutella::Message&,
                     const gnutella::LazyQueryRouting& query) override {
    steps.push_back("traffic");
    keys.push_back(&query);
  }
  // This answer and the next steer the census branch but record no step, so the lists do not
  // depend on how often they are asked.
  std::optional<bool> PoolIsUltrapeer() override { return ultrapeer; }
  bool IsMarlixPeer(std::string_view) override { return marlix; }
  void ObserveCensusExchange(std::string_view, const gnutella::Message&) override {
    steps.push_back("census-exchange");
  }
  void ObserveCensusEstimates(std::string_view, const gnutella::Message&) override {
    steps.push_back("census-estimates");
  }
  bool AnswerBackboneQuery(std::string_view, const gnutella::Message&,
                           const gnutella::LazyQueryRouting& query) override {
    steps.push_back("sharing-via-pool");
    keys.push_back(&query);
    return has_pool;
  }
  bool AnswerLeafQuery(std::string_view, const gnutella::Message&,
                       const gnutella::LazyQueryRouting& query) override {
    steps.push_back("sharing-via-leaf");
    keys.push_back(&query);
    return has_server;
  }
  void RouteBackboneMessage(std::string_view, const gnutella::Message& m,
                            const gnutella::LazyQueryRouting& query) override {
    steps.push_back("ultrapeer");
    // Compared while the dispatch still holds them.
    if (m.Header.Type == gnutella::kTypeQuery)
      routed_with_answer_keys =
          keys.size() == 3 && keys[0] == &query && keys[1] == &query && keys[2] == &query;
  }
  void DeliverToSearch(std::string_view, const gnutella::Message&) override {
    steps.push_back("search");
  }
};

// The payload stays empty; a test that needs query content fills it in itself.
gnutella::Message messageOfType(std::uint8_t type) {
  gnutella::Message m;
  m.Header.Type = type;
  return m;
}

constexpr std::uint8_t kVendor = gnutella::kTypeVendor;
constexpr std::uint8_t kQuery = gnutella::kTypeQuery;
constexpr std::uint8_t kQueryHit = 0x81;
constexpr std::uint8_t kPing = 0x00;

// The first four rows cross role with client for vendor messages: only the same client's reach the
// census, as an exchange at an ultrapeer and as estimates at a leaf. Without a pool neither
// happens, though the client matches. A query gains one step, the answer, between the counters and
// routing.
TEST(DispatchTest, BackboneMessagesReachTheirConsumersInOrder) {
  struct Row {
    const char* name;
    std::optional<bool> ultrapeer;
    std::uint8_t type;
    bool marlix;
    Steps want;
  };
  const Row rows[] = {
      {"ultrapeer, vendor, same client",
       true,
       kVendor,
       true,
       {"abuse", "traffic", "census-exchange", "ultrapeer", "search"}},
      {"leaf, vendor, same client",
       false,
       kVendor,
       true,
       {"abuse", "traffic", "census-estimates", "ultrapeer", "search"}},
      {"ultrapeer, vendor, other client",
       true,
       kVendor,
       false,
       {"abuse", "traffic", "ultrapeer", "search"}},
      {"leaf, vendor, other client",
       false,
       kVendor,
       false,
       {"abuse", "traffic", "ultrapeer", "search"}},
      {"no pool, vendor", std::nullopt, kVendor, true, {"abuse", "traffic", "ultrapeer", "search"}},
      {"leaf, query, same client",
       false,
       kQuery,
       true,
       {"abuse", "traffic", "sharing-via-pool", "ultrapeer", "search"}},
      {"ultrapeer, query, other client",
       true,
       kQuery,
       false,
       {"abuse", "traffic", "sharing-via-pool", "ultrapeer", "search"}},
      {"ultrapeer, query hit, same client",
       true,
       kQueryHit,
       true,
       {"abuse", "traffic", "ultrapeer", "search"}},
      {"leaf, ping, same client", false, kPing, true, {"abuse", "traffic", "ultrapeer", "search"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fake for each row, since steps only grows and would carry one row's calls into the
    // next comparison.
    RecordingTargets t;
    t.ultrapeer = row.ultrapeer;
    t.marlix = row.marlix;
    DispatchBackboneMessage(t, "11.0.0.1:6346", messageOfType(row.type));
    EXPECT_EQ(t.steps, row.want);
  }
}

// A backbone query is parsed once: the counters, the sharing engine and the server are
// handed one set of routing keys.
TEST(DispatchTest, BackboneQueryKeysAreSharedByTheEngineAndTheServer) {
  gnutella::Message m = messageOfType(kQuery);
  m.Payload = {0xE0, 0x00, 'a', 'b', 'c', 0x00};
  RecordingTargets t;
  t.ultrapeer = true;
  DispatchBackboneMessage(t, "11.0.0.1:6346", m);
  EXPECT_EQ(t.steps, (Steps{"abuse", "traffic", "sharing-via-pool", "ultrapeer", "search"}));
  EXPECT_TRUE(t.routed_with_answer_keys);
}

TEST(DispatchTest, LeafMessagesReachOnlyTheCountersAndTheSharingEngine) {
  const std::pair<std::uint8_t, Steps> rows[] = {
      {kQuery, {"abuse", "traffic", "sharing-via-leaf"}},
      {kVendor, {"abuse", "traffic"}},
      {kQueryHit, {"abuse", "traffic"}},
  };
  for (const auto& [type, want] : rows) {
    RecordingTargets t;
    // Both flags are set so that a census step would show if the leaf path took one; the vendor
    // row expects the two counters alone.
    t.ultrapeer = true;
    t.marlix = true;
    const gnutella::Message m = messageOfType(type);
    const gnutella::LazyQueryRouting query(m.Payload);
    DispatchLeafMessage(t, "leaf:11.0.0.2:6346", m, query);
    EXPECT_EQ(t.steps, want) << int(type);
    // The counters and the engine read the keys the server routes the query by.
    const std::vector<const gnutella::LazyQueryRouting*> want_keys(want.size(), &query);
    // Each step on the leaf path takes the keys, so there are as many keys as steps: three for a
    // query, two for the others. This would not hold for a backbone message, where search records
    // a step without keys.
    EXPECT_EQ(t.keys, want_keys) << int(type);
  }
}

TEST(DispatchTest, OwnAlternateLocationFollowsTheRequestersFamily) {
  const net::Endpoint v4{*net::IpAddr::Parse("11.0.0.5"), 6346};
  const net::Endpoint v6{*net::IpAddr::Parse("2a0b:1a6::5"), 6347};
  const net::Endpoint no_port{*net::IpAddr::Parse("11.0.0.5"), 0};
  struct Row {
    const char* name;
    std::optional<net::Endpoint> ipv4, ipv6;
    std::string requester;
    std::string want;
  };
  // In the third row the IPv6 lookup finds nothing and the IPv4 endpoint is offered instead. The
  // host name row ends at IPv4 whether its family reads as IPv4 or as one the lambda does not
  // know.
  const Row rows[] = {
      {"IPv4 requester", v4, v6, "11.0.0.9:6346", "11.0.0.5:6346"},
      {"IPv6 requester", v4, v6, "[2a0b:1a6::9]:6346", "[2a0b:1a6::5]:6347"},
      {"IPv6 requester, no IPv6 endpoint", v4, std::nullopt, "[2a0b:1a6::9]:6346", "11.0.0.5:6346"},
      {"host name requester", v4, v6, "peer.example:6346", "11.0.0.5:6346"},
      {"nothing known", std::nullopt, std::nullopt, "11.0.0.9:6346", ""},
      {"port 0", no_port, std::nullopt, "11.0.0.9:6346", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto endpoints = [&](std::string_view family) -> std::optional<net::Endpoint> {
      if (family == net::kFamilyIPv4) return row.ipv4;
      if (family == net::kFamilyIPv6) return row.ipv6;
      return std::nullopt;
    };
    EXPECT_EQ(OwnAlternateLocation(endpoints, row.requester), row.want);
  }
  // With no function to ask, the result is empty text; this has to be noticed before the first
  // call.
  EXPECT_EQ(OwnAlternateLocation(nullptr, "11.0.0.9:6346"), "");
}

TEST(DispatchTest, PartialFileListTakesEachSHA1OnceAndOnlyWithVerifiedChunks) {
  const std::string a = "QLFYWY2RI5WZCTEP6MJKR5CAFGP7FQ5X";
  const std::string b = "7LCTVMYGCVPC4ZNSKQSNNPAYUNHJT4YQ";
  const std::string c = "MSLYHRJNALZJGNPPUWTRMS2OIALOF5PA";
  std::vector<downloads::QueueItem> queue(6);
  queue[0].ContentID = a + ":100";  // paused
  queue[1].ContentID = a + ":100";  // the same content queued again
  queue[2].ContentID = "";
  queue[3].ContentID = "not an identity";
  queue[4].ContentID = b + ":200";  // no verified chunk yet
  queue[5].ContentID = c + ":300";
  std::vector<std::string> asked;
  auto partial = [&](std::string_view sha1) -> std::optional<downloads::PartialFileInfo> {
    asked.emplace_back(sha1);
    downloads::PartialFileInfo info;
    info.SHA1 = std::string(sha1);
    info.Name = "file " + std::string(sha1.substr(0, 2));
    info.Path = "/d/.marlix-" + std::string(sha1) + ".part";
    // The same size for each file, though the row of c says 300: the list takes the size from this
    // answer and does not compare it with the content ID.
    info.Size = 100;
    info.ChunkSize = 65536;
    if (sha1 == b) return info;
    info.Chunks = {{.Index = 0, .Start = 0, .End = 49, .SHA256 = "ab"},
                   {.Index = 1, .Start = 50, .End = 99, .SHA256 = "cd"}};
    return info;
  };
  std::vector<sharing::PartialFile> got = PartialFileList(queue, partial);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].SHA1, a);
  EXPECT_EQ(got[1].SHA1, c);
  // Six rows lead to three lookups. The second row of a is skipped because a is already listed,
  // and the empty and malformed IDs do not parse. b is asked for but, having no chunks, is not
  // listed.
  EXPECT_EQ(asked, (std::vector<std::string>{a, b, c}));
  ASSERT_EQ(got[0].Chunks.size(), 2u);
  // The second chunk is the telling one: the first has Index and Start 0, which a field left at
  // zero would match as well.
  EXPECT_EQ(got[0].Chunks[1].Index, 1);
  EXPECT_EQ(got[0].Chunks[1].Start, 50);
  EXPECT_EQ(got[0].Chunks[1].End, 99);
  EXPECT_EQ(got[0].Chunks[1].SHA256, "cd");
  EXPECT_EQ(got[0].Path, "/d/.marlix-" + a + ".part");
  EXPECT_EQ(got[0].ChunkSize, 65536);
}

}  // namespace
}  // namespace marlix::core::detail
