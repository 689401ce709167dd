/*
 * Checks the helpers that read and write transfer header text: request paths, alternate endpoints,
 * byte ranges, SHA-1 URNs and queue hints. Most cases are rows of raw input and expected result
 * fed through one loop, with the input streamed into the failure message so that a broken row can
 * be found. Nothing is shared between the tests, so they can run in any order.
 */
#include "downloads/detail/transfer_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace marlix::downloads::detail {
namespace {

using std::chrono::seconds;
using Strings = std::vector<std::string>;

TEST(TransferPathTest, URNAndLegacyForms) {
  EXPECT_EQ(urnPath(" abcdefghijklmnopqrstuvwxyz234567 "),
            "/uri-res/N2R?urn:sha1:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
  // The name must stay one path segment, so a slash inside it becomes %2F, while characters such
  // as ~$&+:=@ pass through unescaped.
  EXPECT_EQ(legacyPath(12, "my song.mp3"), "/get/12/my%20song.mp3/");
  EXPECT_EQ(legacyPath(0, "a/b;c,d?e!f'g(h)i*j%k~$&+:=@"),
            "/get/0/a%2Fb%3Bc%2Cd%3Fe%21f%27g%28h%29i%2Aj%25k~$&+:=@/");
  // Escaping works on UTF-8 bytes, not characters: the accented letter takes two escapes, C3 and
  // A9. The index is the largest 32-bit unsigned value.
  EXPECT_EQ(legacyPath(4294967295u, "caf\u00e9\t"), "/get/4294967295/caf%C3%A9%09/");
}

// An empty result means the item was refused. A missing port becomes 6346, scheme, user info and
// path are dropped, and IPv6 comes out bracketed in lower case. Host names are refused, as are
// ports 0 and 65536.
TEST(AlternateLocationTest, NormalisesEachItem) {
  struct Case {
    std::string_view item;
    std::string_view want;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4:6346"},
      {" 1.2.3.4:6347 ", "1.2.3.4:6347"},
      {"http://1.2.3.4:6347/uri-res/N2R?urn:sha1:X", "1.2.3.4:6347"},
      {"HTTPS://user@1.2.3.4/", "1.2.3.4:6346"},
      {"1.2.3.4:6346/path", "1.2.3.4:6346"},
      {"[2A00:1450::1]", "[2a00:1450::1]:6346"},
      {"[2a00:1450::1]:7000", "[2a00:1450::1]:7000"},
      {"2a00:1450::1", "[2a00:1450::1]:6346"},
      {"1.2.3.4:+80", "1.2.3.4:80"},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80"},
      {"host.example:6346", ""},
      {"1.2.3.4:0", ""},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:6346 2024-01-02T03:04Z", ""},
      {"1.2.3.4:x", ""},
      {"http://", ""},
      {"http://%zz/", ""},
      {"/1.2.3.4", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeAlternateEndpoint(c.item), c.want) << c.item;
}

TEST(AlternateLocationTest, FiltersDeduplicatesAndLimits) {
  const Strings values = {"1.2.3.4, http://1.2.3.4:6347/x,1.2.3.4:6346",
                          "10.0.0.1:1, 127.0.0.1,"
                          "[::ffff:8.8.8.8]:1, 8.8.8.8:1"};
  EXPECT_EQ(parseAlternateLocations(values, false, 10),
            (Strings{"1.2.3.4:6346", "1.2.3.4:6347", "8.8.8.8:1"}));
  EXPECT_EQ(parseAlternateLocations(values, true, 10),
            (Strings{"1.2.3.4:6346", "1.2.3.4:6347", "10.0.0.1:1", "127.0.0.1:6346",
                     "[::ffff:8.8.8.8]:1", "8.8.8.8:1"}));
  EXPECT_EQ(parseAlternateLocations(values, false, 2), (Strings{"1.2.3.4:6346", "1.2.3.4:6347"}));
  EXPECT_TRUE(parseAlternateLocations(values, false, 0).empty());

  // Merging compares without regard to case but keeps the first spelling, trimmed; blank entries
  // vanish.
  EXPECT_EQ(mergeEndpointStrings({" [2A00::1]:1 ", ""}, {"[2a00::1]:1", "9.9.9.9:9"}, 5),
            (Strings{"[2A00::1]:1", "9.9.9.9:9"}));
  // The first list fills the limit before the second gets a turn, so "c" is left out.
  EXPECT_EQ(mergeEndpointStrings({"a", "b"}, {"c"}, 2), (Strings{"a", "b"}));
  EXPECT_TRUE(mergeEndpointStrings({"a"}, {}, 0).empty());
}

// Ranges include both ends, are clipped to size - 1 and come out sorted. In the first row 100-199
// and 0-99 touch and join into 0-199, 500-400 is dropped as reversed, and 900-5000 is cut to
// 900-999. By contrast 0-10 and 12-20 stay apart because byte 11 is missing.
TEST(AvailableRangesTest, ParsesClipsAndMerges) {
  struct Case {
    Strings values;
    std::int64_t size;
    std::vector<ByteRange> want;
  } cases[] = {
      {{"bytes 100-199, 0-99, 500-400, 900-5000"}, 1000, {{0, 199}, {900, 999}}},
      {{"bytes=0-99,200-299"}, 1000, {{200, 299}}},
      {{"BYTES -5-10, 7, 1000-1001, 999-999, 20 - 30"}, 1000, {{20, 30}, {999, 999}}},
      {{"bytes 0-10", "bytes 5-20", "range 30-40"}, 100, {{0, 20}}},
      {{"bytes 0-10,12-20"}, 100, {{0, 10}, {12, 20}}},
      {{"bytes 0-9223372036854775807"}, 100, {{0, 99}}},
      {{"bytes 0-10"}, 0, {}},
      {{""}, 100, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseAvailableRanges(c.values, c.size), c.want) << c.values[0];

  // Items past the cap are ignored, however many follow.
  std::string many = "bytes ";
  // The repeated 0-0 items collapse into one range, so a missing 50-60 shows that the cap counts
  // items read, not ranges kept.
  for (std::size_t i = 0; i < kMaxAvailableRangeItems; ++i) many += "0-0,";
  many += "50-60";
  EXPECT_EQ(parseAvailableRanges({many}, 100), (std::vector<ByteRange>{{0, 0}}));
}

TEST(ContentRangeTest, ParsesAndChecksTheSubset) {
  auto range = parseContentRange(" bytes 0-99/1000 ");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first, 0);
  EXPECT_EQ(range->last, 99);
  EXPECT_EQ(range->total, 1000);
  EXPECT_TRUE(parseContentRange("Bytes=5 - 6 / 7"));
  // An unknown total or range, written as an asterisk, is refused like any malformed value, and
  // the error quotes the header.
  for (std::string_view bad : {"bytes 0-99/*", "bytes */1000", "bytes 0-99", "bytes 0-1-2/3",
                               "items 0-1/2", "bytes 0-99/1000/1", "bytes0-99/1000"}) {
    auto got = parseContentRange(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "invalid Content-Range \"" + std::string(bad) + "\"");
  }
  EXPECT_EQ(parseContentRange("  ").error().message(), "missing Content-Range header");

  // The arguments after the header are the requested first byte, last byte and total. A shorter
  // answer is fine: 0-99 satisfies 0-299 and yields 99, but the start and the total must match
  // exactly.
  auto last = validateContentRangeSubset("bytes 0-99/1000", 0, 299, 1000);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, 99);
  for (std::string_view bad :
       {"bytes 1-99/1000", "bytes 0-300/1000", "bytes 0-99/999", "bytes 50-40/1000"}) {
    auto got = validateContentRangeSubset(bad, 0, 299, 1000);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "Content-Range \"" + std::string(bad) +
                                         "\" is not a valid subset of requested 0-299/1000");
  }
  // A header that does not parse reports the parser's error, not the subset one.
  EXPECT_EQ(validateContentRangeSubset("bytes 0-99/*", 0, 299, 1000).error().message(),
            "invalid Content-Range \"bytes 0-99/*\"");
}

TEST(ContentURNTest, MatchesSHA1AndBitprint) {
  const std::string sha1 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // Differs from sha1 in the first character only.
  const std::string other = "BBCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  EXPECT_TRUE(headerContainsSHA1("urn:sha1:" + sha1, AsciiToLower(sha1)));
  EXPECT_TRUE(headerContainsSHA1("URN:BITPRINT:" + AsciiToLower(sha1) + ".TIGERTIGER", sha1));
  EXPECT_TRUE(headerContainsSHA1("urn:bitprint:" + sha1, sha1));
  EXPECT_FALSE(headerContainsSHA1("urn:sha1:" + other, sha1));
  EXPECT_TRUE(headerContainsSHA1("urn:sha1:" + other + ", urn:sha1:" + sha1, sha1));
  EXPECT_TRUE(headerContainsSHA1("urn:sha1:" + other + "\turn:sha1:" + sha1 + ";", sha1));
  // The digits match here, but the URN type does not, so it must not count.
  EXPECT_FALSE(headerContainsSHA1("urn:tree:tiger:" + sha1, sha1));
  EXPECT_FALSE(headerContainsSHA1("", sha1));
}

// A positive pollMin wins, then Retry-After, then 5 seconds, with long waits cut to 30: pollMin=45
// gives 30, and pollMin=0 with a retry of 7 gives 7. Only semicolons split fields, so "position=1,
// pollMin=15" is all position and the delay falls to the default.
TEST(RemoteQueueTest, PollMinThenRetryAfterThenDefault) {
  struct Case {
    std::string_view queued, retry;
    Duration delay;
    std::string_view position;
  } cases[] = {
      {"position=3; pollMin=10", "", seconds(10), "3"},
      {"position=3; pollmin=0", "7", seconds(7), "3"},
      {"pollMin=45", "", seconds(30), ""},
      {"", "0", seconds(5), ""},
      {"", "", seconds(5), ""},
      {"", "100", seconds(30), ""},
      {"pollMin=10; position=4", "", seconds(10), ""},
      {"position=1; pollMin=15; pollMax=45", "15", seconds(15), "1"},
      {"position=1, pollMin=15", "", seconds(5), "1, pollMin=15"},
      {"POSITION= 2 ; position=5", "x", seconds(5), "5"},
  };
  for (const Case& c : cases) {
    QueueHint hint = remoteQueueDelay(c.queued, c.retry);
    EXPECT_EQ(hint.delay, c.delay) << c.queued << " / " << c.retry;
    EXPECT_EQ(hint.position, c.position) << c.queued;
  }
}

}  // namespace
}  // namespace marlix::downloads::detail
