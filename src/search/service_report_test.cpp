#include "search/service_report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "base/text.h"
#include "search/service_testing.h"

namespace marlix::search {
namespace {

using testing::kSHA1A;
using testing::kSHA1B;

ParsedHit hit(std::string name, std::uint32_t size, std::string sha1 = "",
              std::string endpoint = "203.0.113.5:6346", std::uint32_t index = 1) {
  ParsedHit h;
  h.Name = std::move(name);
  h.Size = size;
  h.SHA1 = std::move(sha1);
  h.Endpoint = std::move(endpoint);
  h.Index = index;
  return h;
}

std::vector<std::string> keysOf(const std::vector<Group>& groups) {
  std::vector<std::string> keys;
  for (const Group& g : groups) keys.push_back(g.Key);
  return keys;
}

TEST(GroupKey, ShaAndLegacyForms) {
  struct Case {
    ParsedHit hit;
    std::string want;
  };
  const Case cases[] = {
      {hit("a.mp3", 100, kSHA1A), std::string("sha1:") + kSHA1A + ":100"},
      {hit("  Song.MP3 ", 100), "legacy:100:song.mp3"},
      {hit("ÄRGER.txt", 7), "legacy:7:ärger.txt"},
      {hit("x", 0), "legacy:0:x"},
  };
  for (const Case& c : cases) EXPECT_EQ(groupKey(c.hit), c.want) << c.hit.Name;
}

TEST(GroupTable, SourcesAreOneHostAndIndex) {
  GroupTable table(10);
  ParsedHit first = hit("a.mp3", 100, kSHA1A);
  first.Metadata = {{"Title", "X"}};
  ParsedHit again = first;  // same endpoint and index: the same source
  again.ServentID.fill(7);
  again.RoutePeer = "198.51.100.1:6346";
  again.Vendor = "LIME";
  again.Nickname = "nick";
  again.SpeedKbps = 500;
  again.Metadata = {{"title", "Y"}, {"Artist", "Z"}};
  ParsedHit other_index = hit("a.mp3", 100, kSHA1A, "203.0.113.5:6346", 2);
  ParsedHit other_size = hit("a.mp3", 101, kSHA1A);

  for (const ParsedHit& h : {first, again, other_index, other_size}) table.mergeHit(h);

  auto groups = table.sortedGroups();
  ASSERT_EQ(groups.size(), 2u);
  const Group& g = groups[0];
  EXPECT_EQ(g.Key, std::string("sha1:") + kSHA1A + ":100");
  ASSERT_EQ(g.Sources.size(), 2u);
  const Source& s = g.Sources[0];
  EXPECT_EQ(s.Index, 1u);
  EXPECT_EQ(s.ServentID, again.ServentID);  // was all zero
  EXPECT_EQ(s.RoutePeer, "198.51.100.1:6346");
  EXPECT_EQ(s.Vendor, "LIME");
  EXPECT_EQ(s.Nickname, "nick");
  EXPECT_EQ(s.SpeedKbps, 500u);
  EXPECT_EQ(s.Metadata, (std::vector<MetadataField>{{"Title", "X"}, {"Artist", "Z"}}));
  EXPECT_EQ(g.Sources[1].Index, 2u);
  EXPECT_EQ(groups[1].Sources.size(), 1u);  // the same SHA-1 with another size

  // Fields already set are kept.
  ParsedHit later = first;
  later.ServentID.fill(9);
  later.Vendor = "BEAR";
  later.SpeedKbps = 1;
  table.mergeHit(later);
  const auto after = table.sortedGroups();
  const Source& kept = after[0].Sources[0];
  EXPECT_EQ(kept.ServentID, again.ServentID);
  EXPECT_EQ(kept.Vendor, "LIME");
  EXPECT_EQ(kept.SpeedKbps, 500u);
}

TEST(GroupTable, LegacyNamesGroupIgnoringCaseAndBlanks) {
  GroupTable table(10);
  table.mergeHit(hit(" Song.MP3 ", 100, "", "203.0.113.5:6346"));
  table.mergeHit(hit("song.mp3", 100, "", "203.0.113.6:6346"));
  table.mergeHit(hit("song.mp3", 101, "", "203.0.113.6:6346"));
  auto groups = table.sortedGroups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Key, "legacy:100:song.mp3");
  EXPECT_EQ(groups[0].Name, " Song.MP3 ");
  EXPECT_EQ(groups[0].SHA1, "");
  EXPECT_EQ(groups[0].Sources.size(), 2u);
}

TEST(GroupTable, FullTableDropsOnlyNewKeys) {
  GroupTable table(2);
  table.mergeHit(hit("a", 1, kSHA1A));
  table.mergeHit(hit("b", 1, kSHA1B));
  table.mergeHit(hit("c", 1));                              // new key: dropped
  table.mergeHit(hit("a", 1, kSHA1A, "203.0.113.9:6346"));  // known key: new source
  auto groups = table.sortedGroups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Name, "a");
  EXPECT_EQ(groups[0].Sources.size(), 2u);
  EXPECT_EQ(table.size(), 2u);
}

TEST(GroupTable, DisplayOrder) {
  GroupTable table(10);
  // "two" has 2 sources, "three" 3; equal counts compare names ignoring case, then keys.
  for (int i = 0; i < 2; ++i) table.mergeHit(hit("two", 5, "", "203.0.113.5:6346", i));
  for (int i = 0; i < 3; ++i) table.mergeHit(hit("three", 5, "", "203.0.113.5:6346", i));
  table.mergeHit(hit("ABD", 1));
  table.mergeHit(hit("abc", 1));
  table.mergeHit(hit("x", 9, kSHA1B));
  table.mergeHit(hit("x", 9, kSHA1A));
  EXPECT_EQ(keysOf(table.sortedGroups()),
            (std::vector<std::string>{"legacy:5:three", "legacy:5:two", "legacy:1:abc",
                                      "legacy:1:abd", std::string("sha1:") + kSHA1A + ":9",
                                      std::string("sha1:") + kSHA1B + ":9"}));
}

// Many groups whose names differ only in case: the order must still be a strict weak order
// (std::sort reads out of bounds otherwise, which the sanitizer would catch) and respect
// every rule between neighbours.
TEST(GroupTable, OrderHoldsForManyCaseVariants) {
  GroupTable table(5000);
  std::mt19937 rng(7);
  const std::string names[] = {"x", "X", "y", "Y", "xy", "XY"};
  for (int i = 0; i < 3000; ++i) {
    ParsedHit h = hit(names[rng() % 6], static_cast<std::uint32_t>(rng() % 50), "",
                      fmt::format("203.0.113.{}:6346", rng() % 3));
    table.mergeHit(h);
  }
  auto groups = table.sortedGroups();
  ASSERT_EQ(groups.size(), table.size());
  for (std::size_t i = 1; i < groups.size(); ++i) {
    const Group& a = groups[i - 1];
    const Group& b = groups[i];
    ASSERT_GE(a.Sources.size(), b.Sources.size());
    if (a.Sources.size() != b.Sources.size()) continue;
    if (a.Name == b.Name) {
      EXPECT_LT(a.Key, b.Key);
    } else {
      EXPECT_LE(ToLower(a.Name), ToLower(b.Name));
    }
  }
}

TEST(GroupTable, SortedGroupsAreCopies) {
  GroupTable table(10);
  ParsedHit h = hit("a", 1, kSHA1A);
  h.Metadata = {{"Title", "T"}};
  table.mergeHit(h);
  auto groups = table.sortedGroups();
  groups[0].Name = "changed";
  groups[0].Sources[0].Metadata[0].Value = "changed";
  groups[0].Sources.clear();
  auto again = table.sortedGroups();
  EXPECT_EQ(again[0].Name, "a");
  ASSERT_EQ(again[0].Sources.size(), 1u);
  EXPECT_EQ(again[0].Sources[0].Metadata[0].Value, "T");
}

}  // namespace
}  // namespace marlix::search
