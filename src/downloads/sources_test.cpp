/*
 * Exercises the rules that turn a raw download request into a usable job: which addresses count as
 * public, how fields are checked, how sources are filtered, merged, sorted and capped, and how a
 * job survives a trip through JSON. The small builders at the top let a test spell out just the
 * fields it depends on. The normalization tests go through normalizeJob, while the identity,
 * matching and merging tests call the helpers directly with hand-made sources. No state is shared
 * between the tests, so they can run in any order.
 */
#include "downloads/detail/sources.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/json_writer.h"
#include "base/text.h"
#include "downloads/downloads_testing.h"
#include "net/address_table_test.h"
#include "net/endpoint.h"

namespace marlix::downloads::detail {
namespace {

// Endpoints and ServentID keep their defaults, so a test that needs an alternative address or an
// ID sets it on the returned value.
Source at(std::string endpoint, std::uint32_t index = 0, std::uint32_t speed = 0) {
  Source s;
  s.Endpoint = std::move(endpoint);
  s.Index = index;
  s.SpeedKbps = speed;
  return s;
}

// Name, size and hash are valid and 100 lies below the limit of 1000 that the callers pass, so the
// sources alone decide the outcome.
Job jobWith(std::vector<Source> sources) { return Job{"song.mp3", 100, kSHA1, std::move(sources)}; }

// Keeps the order of the list, so comparing the result checks which sources survived and how they
// were sorted in one step.
std::vector<std::string> primaries(const std::vector<Source>& sources) {
  std::vector<std::string> out;
  for (const Source& s : sources) out.push_back(s.Endpoint);
  return out;
}

// The downloads rule against every row of the shared table. It differs from the peer
// pool's rule: it refuses every IPv4-mapped IPv6 address outright (the pool judges them as
// IPv4) and 192.0.0.0/24, and it accepts 240.0.0.0/4 and 255.255.255.255.
TEST(PublicAddressTest, FollowsTheSharedAddressTable) {
  using namespace net::testdata;
  for (const AddressRow& row : kAddressTable) {
    auto ip = net::IpAddr::Parse(row.text);
    ASSERT_TRUE(ip) << row.text;
    // An address in IPv6 form that still carries the IPv4 trait is the mapped kind, such as
    // ::ffff:8.8.8.8.
    const bool mapped = ip->IsV6Form() && (row.traits & kIs4);
    const unsigned refused_traits = kUnspecified | kLoopback | kPrivate | kMulticast |
                                    kLinkLocalUnicast | kCGNAT | kDocumentation | kBenchmark |
                                    kThisNetwork | kProtocolAssignments;
    const bool want = !mapped && !(row.traits & refused_traits);
    EXPECT_EQ(isPublicIP(*ip), want) << row.text;
    // The port has to be a valid one: port 0 would make the endpoint refused whatever the address
    // is.
    const std::string endpoint = net::FormatEndpoint(*ip, 6346);
    // FormatEndpoint writes a mapped address as plain IPv4, which then is judged as IPv4.
    if (!mapped) {
      EXPECT_EQ(isPublicEndpoint(endpoint), want) << endpoint;
    }
  }
  // Each family function refuses the other family.
  EXPECT_FALSE(isPublicIPv4(*net::IpAddr::Parse("2a00:1450::1")));
  EXPECT_FALSE(isPublicIPv6(*net::IpAddr::Parse("8.8.8.8")));
  EXPECT_FALSE(isPublicIPv4(*net::IpAddr::Parse("::ffff:8.8.8.8")));
}

// The port text is read leniently (a plus sign and a leading zero pass) but its value must fit 1
// to 65535. An IPv6 address needs brackets, since otherwise its last group cannot be told from a
// port, and an octet with a leading zero such as 010 is refused.
TEST(PublicAddressTest, EndpointText) {
  struct Case {
    std::string_view endpoint;
    bool want;
  } cases[] = {
      {"8.8.8.8:6346", true},
      {" 8.8.8.8:6346\t", true},
      {"8.8.8.8:+6346", true},
      {"8.8.8.8:06346", true},
      {"[2a00:1450::1]:6346", true},
      {"240.0.0.1:6346", true},
      {"8.8.8.8", false},
      {"8.8.8.8:0", false},
      {"8.8.8.8:65536", false},
      {"8.8.8.8:-1", false},
      {"8.8.8.8:", false},
      {"host.example:6346", false},
      {"2a00:1450::1:6346", false},
      {"[8.8.8.8]:6346", true},
      {"[::ffff:8.8.8.8]:6346", false},
      {"[fe80::1%eth0]:6346", false},
      {"", false},
      {"010.1.1.1:6346", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPublicEndpoint(c.endpoint), c.want) << c.endpoint;
}

// Rows that break several rules show which check wins. The first has a blank name, size 0, a bad
// hash and no sources, and the name is reported; later rows without sources still report the hash
// or the size, so the sources come last.
TEST(NormalizeJobTest, ChecksFieldsInOrder) {
  struct Case {
    Job job;
    std::int64_t max;
    std::string want;
  } cases[] = {
      {{"   ", 0, "bad", {}}, 10, "download name is empty"},
      {{std::string(4097, 'a'), 1, kSHA1, {at("8.8.8.8:1")}},
       10,
       "download name exceeds 4096 bytes"},
      // A multi-byte name is measured in bytes: 2049 two-byte letters are 4098 bytes.
      {{[] {
          std::string s;
          for (int i = 0; i < 2049; ++i) s += "\u00e9";
          return s;
        }(),
        1,
        kSHA1,
        {at("8.8.8.8:1")}},
       10,
       "download name exceeds 4096 bytes"},
      {{"a", 1, "urn:sha1:" + kSHA1, {}},
       10,
       "download requires a valid 32-character Base32 SHA-1"},
      {{"a", 1, kSHA1 + "A", {}}, 10, "download requires a valid 32-character Base32 SHA-1"},
      {{"a", 0, kSHA1, {}}, 10, "download size 0 is outside the configured limit"},
      {{"a", -1, kSHA1, {}}, 10, "download size -1 is outside the configured limit"},
      {{"a", 11, kSHA1, {}}, 10, "download size 11 is outside the configured limit"},
      {{"a", 1, kSHA1, {}}, 0, "download size 1 is outside the configured limit"},
      {{"a", 1, kSHA1, {at("10.1.2.3:6346"), at("[::1]:6346")}},
       10,
       "download has no usable direct public sources"},
  };
  for (const Case& c : cases) {
    // False keeps the address rule on. The last row depends on it, as its two addresses are well
    // formed but private and loopback.
    auto got = normalizeJob(c.job, c.max, false);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A job that arrives without sources fails with the same error as one whose sources were all
  // filtered out, and it is matched as an error value, not by its text.
  auto none = normalizeJob(jobWith({}), 1000, false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(errNoUsableSources()));

  // Both limits are inclusive: a name of exactly 4096 bytes and a size equal to the maximum pass.
  // The padded lower-case hash comes back in its canonical spelling, which later comparisons can
  // rely on.
  auto ok = normalizeJob(
      Job{std::string(4096, 'a'), 1048576, " " + AsciiToLower(kSHA1) + " ", {at("8.8.8.8:1")}},
      1048576, false);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->SHA1, kSHA1);
  EXPECT_TRUE(normalizeJob(Job{"  a ", 1, kSHA1, {at("8.8.8.8:1")}}, 1048576, false));
  EXPECT_EQ(normalizeJob(Job{"  a ", 1, kSHA1, {at("8.8.8.8:1")}}, 1048576, false)->Name, "a");
}

TEST(NormalizeJobTest, KeepsOnlyPublicEndpoints) {
  Source mixed = at("192.168.1.2:6346");
  mixed.Endpoints = {"8.8.8.8:6346"};
  // The padded primary and the listed address are equal once trimmed, so one entry remains, and
  // the blank entries vanish.
  Source blanks = at(" 9.9.9.9:6346 ");
  blanks.Endpoints = {"9.9.9.9:6346", "", "  "};
  // These two differ in letter case alone and count as one address. The spelling met first, the
  // primary's, is the one kept.
  Source v6 = at("[2A00::1]:6346");
  v6.Endpoints = {"[2a00::1]:6346"};
  Source named = at("peer.example:6346");
  named.Vendor = " lime ";
  named.Nickname = "  nick ";
  auto job = normalizeJob(jobWith({mixed, blanks, v6, named, at("10.0.0.1:1")}), 1000, false);
  ASSERT_TRUE(job);
  ASSERT_EQ(job->Sources.size(), 3u);
  EXPECT_EQ(primaries(job->Sources),
            (std::vector<std::string>{"8.8.8.8:6346", "9.9.9.9:6346", "[2A00::1]:6346"}));
  EXPECT_EQ(job->Sources[0].Endpoints, std::vector<std::string>{"8.8.8.8:6346"});
  EXPECT_EQ(job->Sources[1].Endpoints, std::vector<std::string>{"9.9.9.9:6346"});
  EXPECT_EQ(job->Sources[2].Endpoints, std::vector<std::string>{"[2A00::1]:6346"});

  // The test-only switch admits every non-blank endpoint, host names included.
  auto open = normalizeJob(jobWith({named, at("127.0.0.1:1")}), 1000, true);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->Sources.size(), 2u);
  EXPECT_EQ(open->Sources[1].Endpoint, "peer.example:6346");
  // The vendor is trimmed and put in capitals, while the nickname is just trimmed.
  EXPECT_EQ(open->Sources[1].Vendor, "LIME");
  EXPECT_EQ(open->Sources[1].Nickname, "nick");
}

TEST(NormalizeJobTest, MergesOnePeerAndSorts) {
  Source a = at("1.1.1.1:1");
  Source b = at("2.2.2.2:2");
  // A shared ID joins two sources that have no address in common. The first keeps its primary, and
  // the second's address is added behind it.
  a.ServentID[0] = 7;
  b.ServentID[0] = 7;
  auto same_id = normalizeJob(jobWith({a, b}), 1000, false);
  ASSERT_TRUE(same_id);
  ASSERT_EQ(same_id->Sources.size(), 1u);
  EXPECT_EQ(same_id->Sources[0].Endpoint, "1.1.1.1:1");
  EXPECT_EQ(same_id->Sources[0].Endpoints, (std::vector<std::string>{"1.1.1.1:1", "2.2.2.2:2"}));

  // The index plays no part in deciding whether two sources are the same peer. When merged, a
  // later nonzero index replaces the earlier one (5 then 9 gives 9), but a later 0 does not erase
  // it (5 then 0 stays 5).
  EXPECT_EQ(normalizeJob(jobWith({at("8.8.8.8:6346", 5), at("8.8.8.8:6346", 9)}), 1000, false)
                ->Sources[0]
                .Index,
            9u);
  EXPECT_EQ(normalizeJob(jobWith({at("8.8.8.8:6346", 5), at("8.8.8.8:6346", 0)}), 1000, false)
                ->Sources[0]
                .Index,
            5u);

  auto sorted = normalizeJob(
      jobWith({at("9.9.9.9:1", 0, 100), at("1.1.1.1:1", 0, 0), at("2.2.2.2:1", 0, 100)}), 1000,
      false);
  EXPECT_EQ(primaries(sorted->Sources),
            (std::vector<std::string>{"2.2.2.2:1", "9.9.9.9:1", "1.1.1.1:1"}));
}

TEST(NormalizeJobTest, KeepsTheFirst256Sources) {
  std::vector<Source> many;
  for (int i = 0; i < 300; ++i)
    many.push_back(at(fmt::format("8.{}.{}.1:1", 8 + i / 200, i % 200 + 1)));
  Source repeat_first = many[0];
  repeat_first.Index = 77;
  many.push_back(repeat_first);  // the 301st repeats the first: not merged, the walk stopped
  auto job = normalizeJob(jobWith(many), 1000, false);
  ASSERT_TRUE(job);
  ASSERT_EQ(job->Sources.size(), 256u);
  const std::vector<std::string> kept_list = primaries(job->Sources);
  const std::set<std::string> kept(kept_list.begin(), kept_list.end());
  for (std::size_t i = 0; i < 256; ++i) EXPECT_TRUE(kept.contains(many[i].Endpoint)) << i;
  // Had the repeat been merged into the first source, that source would now carry index 77.
  for (const Source& s : job->Sources) EXPECT_EQ(s.Index, 0u);
}

TEST(SourceIdentityTest, ServentOrEndpointAndIndex) {
  Source s = at(" 8.8.8.8:6346 ", 12);
  EXPECT_EQ(sourceIdentity(s), "endpoint:8.8.8.8:6346|12");
  EXPECT_EQ(sourceIdentity(at("[2A00::1]:1", 0)), "endpoint:[2a00::1]:1|0");
  // The ID's first byte stays 0, so a set ID is recognized by its other bytes too. Once set, it
  // replaces the address and the index in the identity altogether.
  for (std::uint8_t i = 0; i < 16; ++i) s.ServentID[i] = i;
  EXPECT_EQ(sourceIdentity(s), "servent:000102030405060708090a0b0c0d0e0f");
}

TEST(SourceMatchTest, SameServentOrAnySharedAddress) {
  Source a = at("1.1.1.1:1");
  a.Endpoints = {"1.1.1.1:1", "3.3.3.3:3"};
  Source b = at("2.2.2.2:2");
  b.ServentID[5] = 1;
  const std::vector<Source> list = {a, b};
  Source by_id = at("9.9.9.9:9");
  by_id.ServentID[5] = 1;
  Source other_id = at(" 3.3.3.3:3 ");
  other_id.ServentID[0] = 9;  // differing IDs do not keep apart entries that share an address
  EXPECT_EQ(matchingSourceIndex(list, by_id), 1);
  EXPECT_EQ(matchingSourceIndex(list, other_id), 0);
  EXPECT_EQ(matchingSourceIndex(list, at("4.4.4.4:4")), -1);
  // A blank address matches nothing; otherwise two sources without an address would pass for one
  // peer.
  EXPECT_EQ(matchingSourceIndex(list, at("")), -1);
  EXPECT_TRUE(sourceHasEndpoint(" 3.3.3.3:3", a));
  EXPECT_FALSE(sourceHasEndpoint("  ", at("")));
}

TEST(MergeTest, MeshGoodAddressBecomesPrimary) {
  Source incoming = at("2.2.2.2:2");
  Source plain = mergeSourceKnowledge(at("1.1.1.1:1"), incoming);
  EXPECT_EQ(plain.Endpoint, "1.1.1.1:1");
  EXPECT_EQ(plain.Endpoints, (std::vector<std::string>{"1.1.1.1:1", "2.2.2.2:2"}));
  incoming.MeshGood = true;
  incoming.Vendor = " mrlx ";
  incoming.SpeedKbps = 5;
  // The incoming speed 5 replaces 9 although it is lower, because it is the newer nonzero value,
  // while the incoming index 0 leaves 3 in place.
  Source good = mergeSourceKnowledge(at("1.1.1.1:1", 3, 9), incoming);
  EXPECT_EQ(good.Endpoint, "2.2.2.2:2");
  // Changing the primary does not reorder the list, so the primary need not be its first entry.
  EXPECT_EQ(good.Endpoints, (std::vector<std::string>{"1.1.1.1:1", "2.2.2.2:2"}));
  EXPECT_TRUE(good.MeshGood);
  EXPECT_EQ(good.Index, 3u);
  EXPECT_EQ(good.SpeedKbps, 5u);
  EXPECT_EQ(good.Vendor, "MRLX");
  // A blank primary takes the first known address.
  Source blank = at("");
  blank.Endpoints = {"", "5.5.5.5:5"};
  EXPECT_EQ(mergeSourceKnowledge(blank, at("")).Endpoint, "5.5.5.5:5");
}

TEST(MergeTest, ExistingFirstThenNewPeersUpTo256) {
  Source q = at("2.2.2.2:2");
  Source q2 = at("2.2.2.2:2", 4);
  q2.Endpoints = {"3.3.3.3:3"};
  auto merged = mergeSources({at("1.1.1.1:1"), q}, {q2, at("4.4.4.4:4")});
  EXPECT_EQ(primaries(merged), (std::vector<std::string>{"1.1.1.1:1", "2.2.2.2:2", "4.4.4.4:4"}));
  EXPECT_EQ(merged[1].Index, 4u);
  EXPECT_EQ(merged[1].Endpoints, (std::vector<std::string>{"2.2.2.2:2", "3.3.3.3:3"}));
  // No address rule and no re-sorting here.
  EXPECT_EQ(primaries(mergeSources({at("10.0.0.1:1", 0, 1)}, {at("8.8.8.8:1", 0, 99)})),
            (std::vector<std::string>{"10.0.0.1:1", "8.8.8.8:1"}));

  std::vector<Source> full;
  for (int i = 0; i < 256; ++i)
    full.push_back(at(fmt::format("9.9.{}.{}:1", i / 250, i % 250 + 1)));
  // With 256 sources already known there is no room, so the new peer is dropped and the existing
  // list returns unchanged.
  EXPECT_EQ(mergeSources(full, {at("4.4.4.4:4")}), full);
}

// One source has just the required values and the other has the optional ones set, which shows
// which keys may be left out. The index and the ID are written even when zero; speed, vendor,
// nickname, the mesh mark and an empty address list are omitted.
TEST(JobJsonTest, WritesKeysInOrderAndReadsBack) {
  Source zero = at("8.8.8.8:6346", 3);
  Source full = at("[2a00::1]:1", 0, 56);
  full.Endpoints = {"[2a00::1]:1", "9.9.9.9:9"};
  full.ServentID[15] = 255;
  full.Vendor = "MRLX";
  full.Nickname = "a<b";
  full.MeshGood = true;
  Job job{"x & y", 5, kSHA1, {zero, full}};
  JsonWriter w;
  WriteJob(w, job);
  const std::string want =
      R"({"name":"x \u0026 y","size":5,"sha1":")" + kSHA1 +
      R"(","sources":[{"endpoint":"8.8.8.8:6346","index":3,"servent_id":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]},)"
      R"({"endpoint":"[2a00::1]:1","endpoints":["[2a00::1]:1","9.9.9.9:9"],"index":0,)"
      R"("servent_id":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255],"speed_kbps":56,"vendor":"MRLX",)"
      R"("nickname":"a\u003cb","mesh_good":true}]})";
  EXPECT_EQ(w.str(), want);
  auto back = JobFromJson(nlohmann::json::parse(w.str()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, job);

  // Wrong types and values that do not fit are refused instead of wrapped: 256 is one past a byte,
  // and 4294967296 is one past the 32-bit index.
  for (std::string_view bad :
       {R"({"size":"1"})", R"({"sources":[{"servent_id":[256]}]})", R"({"sources":[{"index":-1}]})",
        R"({"sources":[{"index":4294967296}]})", R"({"name":1})", R"([1])"}) {
    EXPECT_FALSE(JobFromJson(nlohmann::json::parse(bad))) << bad;
  }
  // Unknown keys are ignored, and a null or absent field leaves the default value.
  auto lenient = JobFromJson(nlohmann::json::parse(R"({"extra":1,"sources":null,"name":null})"));
  ASSERT_TRUE(lenient);
  EXPECT_EQ(*lenient, Job{});
}

}  // namespace
}  // namespace marlix::downloads::detail
