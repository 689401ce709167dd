// The benchmark node's flags (tests/node), without the lab.
#include "node/node_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace marlix {
namespace {

using namespace std::chrono_literals;

// Three stages share one parser call: a full command line checked field by field, a minimal one
// extended by a faulty flag, and a minimal one with a required flag left out. Error messages are
// compared whole, so rewording one in the parser breaks this test.
TEST(TestNodeFlags, ReadEverySettingAndNameTheFlagThatIsWrong) {
  // Both spellings appear here, "--flag value" as two strings and "--flag=value" as one. The query
  // switches are set to off because they are on when left out, so a parser that ignored them would
  // fail below.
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
  // This has to be an ASSERT, since the lines below dereference the result.
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_FALSE(cfg->ultrapeer);
  EXPECT_EQ(cfg->listen.String(), "11.0.0.3:6346");
  EXPECT_EQ(cfg->root, "/tmp/n");
  // The flag was given in lower case: the parser stores the ID in upper case.
  EXPECT_EQ(cfg->node_id, "0123456789ABCDEF0123456789ABCDEF");
  // A repeated flag adds to the list, in command-line order, rather than replacing the earlier
  // value.
  EXPECT_EQ(cfg->seeds, (std::vector<std::string>{"11.0.0.1:6346", "11.0.0.9:6346"}));
  EXPECT_EQ(cfg->shares, (std::vector<std::string>{"a b.mp3"}));
  EXPECT_EQ(cfg->proof, 1500ms);
  EXPECT_EQ(cfg->search_timeout, 3000ms);
  EXPECT_EQ(cfg->search_peer_wait, 10000ms);
  EXPECT_EQ(cfg->peer_target, 2);
  EXPECT_FALSE(cfg->query_events);
  EXPECT_FALSE(cfg->query_rates);

  // Just the four required flags, kept as strict flag and value pairs: the last loop steps through
  // them two at a time.
  const std::vector<std::string_view> base = {
      "--role", "ultrapeer", "--listen",  "11.0.0.1:6346",
      "--root", "/tmp/a",    "--node-id", "0123456789ABCDEF0123456789ABCDEF"};
  struct Case {
    std::vector<std::string_view> extra;
    std::string want;
  };
  // The extras come after the base flags, so a second --role or --listen must still be checked,
  // neither skipped nor reported as a duplicate. "-1" must be read as the value of --proof-ms and
  // refused as a number, not taken for another flag.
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
  // The base has to parse alone, otherwise the failures below could come from it and not from the
  // added flag.
  auto ok = testnode::ParseNodeFlags(base);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->ultrapeer);
  EXPECT_EQ(ok->proof, Duration::zero()) << "the pool's own default";
  EXPECT_TRUE(ok->query_events);
  EXPECT_TRUE(ok->query_rates);
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one bad flag from leaking into the next.
    std::vector<std::string_view> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = testnode::ParseNodeFlags(args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  for (std::string_view missing : {"--role", "--listen", "--root", "--node-id"}) {
    std::vector<std::string_view> args;
    // For "--root" the pair at index 2 is skipped, which leaves six of the eight strings and must
    // give "--root is required".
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
