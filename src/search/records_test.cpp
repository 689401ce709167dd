/*
 * Checks the merge rules for search results from the smallest piece up: text lists, metadata
 * pairs, sources, then whole records and lists of records. Inputs are plain values built inside
 * each test, so no state passes from one test to another. Where a test has a table, one loop runs
 * every row and prints its text on failure to name the row. Lists of texts and metadata pairs are
 * compared in order, so a merge that keeps the right entries in the wrong order fails too.
 */
#include "search/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "search/records_testing.h"

namespace marlix::search {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Strings = std::vector<std::string>;

using testing::MakeResult;
using testing::MakeSource;

TEST(ResultRecordsTest, MergeStrings) {
  struct Case {
    const char* what;
    Strings existing, incoming;
    // Signed, so that a row can pass -1 as well as 0 for no limit.
    std::ptrdiff_t limit;
    Strings want;
  } cases[] = {
      {"trimmed, blanks skipped", {" a ", ""}, {"  ", "b\t"}, 8, {"a", "b"}},
      {"first spelling wins ignoring case",
       {"Host:1"},
       {"host:1", "HOST:2"},
       8,
       {"Host:1", "HOST:2"}},
      {"stops at the limit", {"a", "b"}, {"c", "d"}, 3, {"a", "b", "c"}},
      {"no limit at 0", {"a", "b"}, {"c", "d"}, 0, {"a", "b", "c", "d"}},
      {"no limit below 0", {"a"}, {"b"}, -1, {"a", "b"}},
      {"duplicates of the existing list merge too", {"x", "X"}, {}, 8, {"x"}},
  };
  for (const auto& c : cases)
    EXPECT_THAT(MergeStrings(c.existing, c.incoming, c.limit), ElementsAreArray(c.want)) << c.what;
}

TEST(ResultRecordsTest, MergeMetadata) {
  std::vector<ResultMetadata> forty;
  for (int i = 0; i < 40; ++i) forty.push_back({"k" + std::to_string(i), "v"});
  // The names k0 to k39 all differ, so only the limit drops pairs. The size shows that 32 stay,
  // and k31 at the end shows that they are the first 32, not the last.
  auto kept = MergeResultMetadata({}, forty, kMaxSourceMetadata);
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.back().name, "k31");

  // Title is kept trimmed, artist falls out for its blank value and the third pair for its blank
  // name. From the second list TITLE is already taken, so only Bitrate is added.
  const std::vector<ResultMetadata> a = {{" Title ", " Song "}, {"artist", "  "}, {"", "x"}};
  const std::vector<ResultMetadata> b = {{"TITLE", "Other"}, {"Bitrate", "128"}};
  EXPECT_THAT(MergeResultMetadata(a, b, 32),
              ElementsAre(ResultMetadata{"Title", "Song"}, ResultMetadata{"Bitrate", "128"}));
}

TEST(ResultRecordsTest, MergeSources) {
  // Same endpoint and index, IDs differing in case: one source, blanks filled from the later.
  auto a = MakeSource(" 1.2.3.4:6346 ", 7, "abcd", "", "");
  // The titles differ only in case, so the pair seen first keeps its value x and y is lost; length
  // is new and is added.
  a.metadata = {{"title", "x"}};
  auto b = MakeSource("1.2.3.4:6346", 7, "ABCD", "LimeWire", "bob");
  b.metadata = {{"TITLE", "y"}, {"length", "3"}};
  auto merged = MergeResultSources(std::vector{a}, std::vector{b}, 64);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].endpoint, "1.2.3.4:6346");
  EXPECT_EQ(merged[0].id, "ABCD");
  EXPECT_EQ(merged[0].client, "LimeWire");
  EXPECT_EQ(merged[0].nickname, "bob");
  EXPECT_THAT(merged[0].metadata,
              ElementsAre(ResultMetadata{"title", "x"}, ResultMetadata{"length", "3"}));

  struct Case {
    const char* what;
    ResultSource first, second;
    // Number of sources left after the merge: 1 when the two are taken as the same source, 2 when
    // they stay apart.
    std::size_t want;
  } cases[] = {
      // Without endpoint and ID, sources merge only on index and client (ignoring case).
      {"same index and client", MakeSource("", 1, "", "Phex"), MakeSource(" ", 1, "", "PHEX"), 1},
      {"other client", MakeSource("", 1, "", "Phex"), MakeSource("", 1, "", "Gnut"), 2},
      {"other index", MakeSource("", 1, "", "Phex"), MakeSource("", 2, "", "Phex"), 2},
      {"with an endpoint the client does not count", MakeSource("h:1", 1, "", "Phex"),
       MakeSource("h:1", 1, "", "Gnut"), 1},
      // A host's file is one source, as the group table counts it, whichever ID it gave:
      // a source known without its ID (read back from the catalog) is not listed twice.
      {"with an endpoint the ID does not count", MakeSource("h:1", 1, ""),
       MakeSource("h:1", 1, "ABCD"), 1},
      {"other IDs at one endpoint", MakeSource("h:1", 1, "AAAA"), MakeSource("h:1", 1, "BBBB"), 1},
      {"the same endpoint at another index", MakeSource("h:1", 1, "ABCD"),
       MakeSource("h:1", 2, "ABCD"), 2},
      {"without endpoint, other IDs", MakeSource("", 1, "AAAA"), MakeSource("", 1, "BBBB"), 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MergeResultSources(std::vector{c.first}, std::vector{c.second}, 64).size(), c.want)
        << c.what;

  // Once 64 are taken the walk stops: the 65th is not merged into the first.
  std::vector<ResultSource> many;
  for (int i = 0; i < 64; ++i) many.push_back(MakeSource("h:" + std::to_string(i), 0, ""));
  // Has the endpoint and index of the first of the 64, so it would fill that source's blank
  // nickname if the walk still reached it.
  auto late = MakeSource("h:0", 0, "", "", "late");
  auto capped = MergeResultSources(many, std::vector{late}, 64);
  ASSERT_EQ(capped.size(), 64u);
  // The size alone proves nothing here, as merging the late source would leave 64 as well; the
  // nickname still being blank does.
  EXPECT_EQ(capped[0].nickname, "");
}

TEST(ResultRecordsTest, ResultKeysAndContent) {
  auto a = MakeResult("", "Song.MP3", 1);
  a.sha1 = "abcd";
  a.size = 12;
  // Without a content ID the key is put together from the parts: abcd in upper case, the size 12,
  // and Song.MP3 in lower case.
  EXPECT_EQ(ResultKey(a), "ABCD:12:song.mp3");
  EXPECT_EQ(ResultKey(MakeResult("ABCD:12", "x", 1)), "ABCD:12");

  auto b = a;
  b.rank = 9;
  EXPECT_TRUE(SameResultContent(a, b));
  b.source_details = {MakeSource("h:1", 0, "")};
  EXPECT_FALSE(SameResultContent(a, b));
  // Starts again from a, since the source added above would make the records differ whatever the
  // clients are.
  b = a;
  b.clients = {"Gnut"};
  EXPECT_FALSE(SameResultContent(a, b));
}

// Two sightings of one file: what the merged record keeps of each.
TEST(ResultRecordsTest, MergeResultInto) {
  // Every sighting has the same content ID, as MergeResultInto needs two records with one key. The
  // source count follows the endpoint list, so a sighting without endpoints gives 0 and cannot
  // raise the count.
  auto sighting = [](std::string name, std::vector<std::string> endpoints) {
    ResultRecord r = MakeResult("AAAA:10", std::move(name), 1);
    r.sha1 = "AAAA";
    r.size = 10;
    r.endpoints = std::move(endpoints);
    r.sources = static_cast<std::int64_t>(r.endpoints.size());
    r.downloadable = true;
    return r;
  };
  const ResultRecord first = sighting("First.mp3", {"a:1", "b:1"});
  struct Case {
    const char* what;
    ResultRecord later;
    // States only the fields that should change. The whole record is compared afterwards, so a
    // change to another field fails the row.
    std::function<void(ResultRecord&)> want;  // applied to a copy of `first`
  } cases[] = {
      {"the later name wins", sighting("Later.mp3", {"a:1"}),
       [](ResultRecord& r) { r.name = "Later.mp3"; }},
      {"a blank later name keeps the first", sighting("", {"a:1"}), [](ResultRecord&) {}},
      {"endpoints are the union in order, ignoring case", sighting("", {"B:1", "c:1"}),
       [](ResultRecord& r) {
         // B:1 is b:1 in another case, so only c:1 is new. Both sightings count 2 sources, but the
         // merged list has 3 entries and lifts the count to 3.
         r.endpoints = {"a:1", "b:1", "c:1"};
         r.sources = 3;
       }},
      {"endpoints stop at 8; the count is never below the list",
       sighting("", {"c:1", "d:1", "e:1", "f:1", "g:1", "h:1", "i:1", "j:1"}),
       [](ResultRecord& r) {
         // Two and eight different endpoints make ten; i:1 and j:1 fall off at the limit of 8.
         r.endpoints = {"a:1", "b:1", "c:1", "d:1", "e:1", "f:1", "g:1", "h:1"};
         r.sources = 8;
       }},
      {"the largest count given wins",
       [&] {
         ResultRecord r = sighting("", {});
         // More sources than endpoints listed is valid: the largest of 2 and 40 is kept, and the
         // endpoint list stays as it was.
         r.sources = 40;
         return r;
       }(),
       [](ResultRecord& r) { r.sources = 40; }},
      {"clients are the union, ignoring case",
       [&] {
         ResultRecord r = sighting("", {});
         r.clients = {"LIMEWIRE", "Phex"};
         return r;
       }(),
       [](ResultRecord& r) {
         r.clients = {"LimeWire", "Phex"};
       }},
      {"downloadable when either sighting was",
       [&] {
         ResultRecord r = sighting("", {});
         r.downloadable = false;
         return r;
       }(),
       [](ResultRecord&) {}},
      {"owned by the later sighting: not downloadable",
       [&] {
         ResultRecord r = sighting("", {});
         // Both sightings still say downloadable, so the false expected below can come only from
         // the ownership.
         r.owned = true;
         return r;
       }(),
       [](ResultRecord& r) {
         r.owned = true;
         r.downloadable = false;
       }},
      {"the same sighting again changes nothing", first, [](ResultRecord&) {}},
  };
  for (auto& c : cases) {
    ResultRecord kept = first;
    // Set on the copy and not in the first sighting, so rows whose later sighting has no clients
    // also show that an empty list removes nothing.
    kept.clients = {"LimeWire"};
    ResultRecord want = kept;
    c.want(want);
    MergeResultInto(kept, c.later);
    EXPECT_EQ(kept, want) << c.what;
  }

  // Sources of both sightings: one per host file, the blank fields filled from the later.
  ResultRecord with_sources = first;
  // The same host file as in the later sighting, but without ID and client, so the merge has
  // blanks to fill. The source at z:1 matches nothing and becomes the second entry.
  with_sources.source_details = {MakeSource("a:1", 3, "")};
  ResultRecord later = sighting("", {});
  later.source_details = {MakeSource("a:1", 3, "ABCD", "Gnut"), MakeSource("z:1", 0, "")};
  MergeResultInto(with_sources, later);
  ASSERT_EQ(with_sources.source_details.size(), 2u);
  EXPECT_EQ(with_sources.source_details[0].id, "ABCD");
  EXPECT_EQ(with_sources.source_details[0].client, "Gnut");
}

TEST(ResultRecordsTest, MergeResultsKeepsTheOrderKeysFirstAppear) {
  auto a = MakeResult("AAAA:1", "a", 1);
  auto b = MakeResult("", "B.txt", 2);
  b.sha1 = "bbbb";
  b.size = 5;
  // Another spelling of b: both give the key BBBB:5:b.txt, so they must end as one record.
  auto b_again = MakeResult("", "b.TXT", 1);
  b_again.sha1 = "BBBB";
  b_again.size = 5;
  b_again.endpoints = {"q:1"};
  auto c = MakeResult("CCCC:1", "c", 2);
  const std::vector<ResultRecord> earlier = {a, b};
  // The order differs from the earlier list on purpose: b and a keep the places they took there,
  // and only c, a new key, goes to the end.
  const std::vector<ResultRecord> later = {c, b_again, a};
  auto merged = MergeResults(earlier, later);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].content_id, "AAAA:1");
  // The place comes from the earlier sighting, but the name and the endpoint come from the later
  // one.
  EXPECT_EQ(merged[1].name, "b.TXT");
  EXPECT_THAT(merged[1].endpoints, ElementsAre("q:1"));
  EXPECT_EQ(merged[2].content_id, "CCCC:1");
  EXPECT_TRUE(MergeResults({}, {}).empty());
}

}  // namespace
}  // namespace marlix::search
