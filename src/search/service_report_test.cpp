#include "search/service_report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <tuple>

#include "base/context.h"
#include "base/eventually_testing.h"
#include "base/queue.h"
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

// The lists handed out share the table's groups, and later merges never show through them:
// a group is copied before it changes, untouched groups stay shared, and a merge that
// changes nothing hands out the same list again.
TEST(GroupTable, SharedListsNeverChange) {
  GroupTable table(10);
  ParsedHit a = hit("a", 1, kSHA1A);
  a.Metadata = {{"Title", "T"}};
  table.mergeHit(a);
  table.mergeHit(hit("b", 2, kSHA1B));
  const GroupList first = table.sharedGroups();
  const std::vector<Group> first_values(first.begin(), first.end());
  EXPECT_EQ(first_values, table.sortedGroups());

  EXPECT_EQ(table.sharedGroups(), first);
  EXPECT_EQ(&table.sharedGroups()[0], &first[0]);  // nothing changed: nothing copied

  ParsedHit a_again = a;  // the same source: fills empty fields, adds a field
  a_again.Vendor = "LIME";
  a_again.Metadata = {{"Artist", "X"}};
  table.mergeHit(a_again);
  table.mergeHit(hit("b", 2, kSHA1B, "198.51.100.9:6346"));  // a new source: b moves up
  table.mergeHit(hit("c", 3));                               // a new group
  const GroupList second = table.sharedGroups();

  EXPECT_EQ(std::vector<Group>(first.begin(), first.end()), first_values);
  EXPECT_EQ(std::vector<Group>(second.begin(), second.end()), table.sortedGroups());
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].Name, "b");
  EXPECT_EQ(second[1].Sources[0].Vendor, "LIME");
  EXPECT_EQ(second[1].Sources[0].Metadata,
            (std::vector<MetadataField>{{"Title", "T"}, {"Artist", "X"}}));

  // A hit that only repeats what the table holds changes nothing and copies nothing.
  table.mergeHit(a_again);
  EXPECT_EQ(&table.sharedGroups()[1], &second[1]);
  // A group changed after the second list is copied again; the others stay shared.
  table.mergeHit(hit("c", 3, "", "198.51.100.9:6346"));
  const GroupList third = table.sharedGroups();
  EXPECT_EQ(second[2].Sources.size(), 1u);
  EXPECT_EQ(&third[2], &second[1]);  // "a" is now last, the same group as before
}

// A merge copies what it changes and no more: a group that gains a source shares its texts
// and every earlier source with its copy in the list before, and a group with one source
// changed shares the sources of the other chunks. (Copying whole groups made each message
// cost as much as the sources of the groups it touched.)
TEST(GroupTable, AChangedGroupSharesItsSourcesAndTextsWithTheListBefore) {
  GroupTable table(10);
  for (int h = 0; h < 150; ++h)
    table.mergeHit(hit("a.mp3", 1, kSHA1A, fmt::format("203.0.113.{}:{}", h % 250 + 1, 6346 + h)));
  const GroupList first = table.sharedGroups();

  table.mergeHit(hit("a.mp3", 1, kSHA1A, "198.51.100.1:6346"));
  const GroupList second = table.sharedGroups();
  ASSERT_NE(&second[0], &first[0]);
  ASSERT_EQ(first[0].Sources.size(), 150u);
  ASSERT_EQ(second[0].Sources.size(), 151u);
  EXPECT_EQ(second[0].Sources[150].Endpoint, "198.51.100.1:6346");
  for (std::size_t i = 0; i < 150; ++i) ASSERT_EQ(&second[0].Sources[i], &first[0].Sources[i]) << i;
  EXPECT_EQ(second[0].Key.data(), first[0].Key.data());
  EXPECT_EQ(second[0].Name.data(), first[0].Name.data());

  // A repeat that fills the vendor of the first source: the later chunks stay shared.
  ParsedHit again = hit("a.mp3", 1, kSHA1A, "203.0.113.1:6346");
  again.Vendor = "LIME";
  table.mergeHit(again);
  const GroupList third = table.sharedGroups();
  EXPECT_EQ(third[0].Sources[0].Vendor, "LIME");
  EXPECT_EQ(second[0].Sources[0].Vendor, "");
  EXPECT_EQ(first[0].Sources[0].Vendor, "");
  for (std::size_t i : {126, 149, 150}) EXPECT_EQ(&third[0].Sources[i], &second[0].Sources[i]) << i;
  EXPECT_EQ(std::vector<Group>(third.begin(), third.end()), table.sortedGroups());
}

// Every list keeps its groups whatever the table does after it: lists taken between many
// changes (each change replacing a group the last list holds), some let go early and some
// kept, still read as they were made once the table itself is gone.
TEST(GroupTable, ListsKeepTheirGroupsThroughLaterChangesAndTheTablesEnd) {
  auto table = std::make_unique<GroupTable>(100);
  for (int g = 0; g < 20; ++g) table->mergeHit(hit(fmt::format("g{:02}", g), 1));
  std::vector<std::pair<GroupList, std::vector<Group>>> kept;
  std::mt19937 rng(5);
  for (int step = 0; step < 400; ++step) {
    ParsedHit h = hit(fmt::format("g{:02}", rng() % 20), 1);
    // A field the source lacks (a change), or a new source (a change that moves the group).
    if (rng() % 2 == 0) {
      h.Nickname = fmt::format("n{}", step);
    } else {
      h.Endpoint = fmt::format("198.51.100.{}:6346", step % 250 + 1);
      h.Index = static_cast<std::uint32_t>(step);
    }
    table->mergeHit(h);
    GroupList list = table->sharedGroups();
    if (step % 37 == 0) kept.emplace_back(list, std::vector<Group>(list.begin(), list.end()));
  }
  table.reset();
  ASSERT_FALSE(kept.empty());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(std::vector<Group>(kept[i].first.begin(), kept[i].first.end()), kept[i].second)
        << "list " << i;
  }
  // Let go oldest first, then newest first: neither order frees a group still held.
  kept.erase(kept.begin());
  kept.pop_back();
  for (const auto& [list, values] : kept)
    EXPECT_EQ(std::vector<Group>(list.begin(), list.end()), values);
}

// A random change to one of `groups` groups: a field its source lacks, or a new source
// (which moves the group).
ParsedHit randomChange(std::mt19937& rng, int groups, int step) {
  ParsedHit h = hit(fmt::format("g{:02}", rng() % groups), 1);
  if (rng() % 2 == 0) {
    h.Nickname = fmt::format("n{}", step);
  } else {
    h.Endpoint = fmt::format("198.51.100.{}:6346", step % 250 + 1);
    h.Index = static_cast<std::uint32_t>(step);
  }
  return h;
}

// A list's order is made when it is first read, from the list read before it or from a base
// the table makes once changes pile up. Lists read at once, lists first read only after
// hundreds more were made (across many such bases), and lists first read after the table
// is gone all read as the groups were when they were made.
TEST(GroupTable, ListsFirstReadLateReadAsTheyWereMade) {
  constexpr int kGroups = 80;
  auto table = std::make_unique<GroupTable>(100);
  for (int g = 0; g < kGroups; ++g) table->mergeHit(hit(fmt::format("g{:02}", g), 1));
  std::deque<std::pair<GroupList, std::vector<Group>>> kept;
  std::mt19937 rng(9);
  for (int step = 0; step < 500; ++step) {
    // Now and then a burst that changes most groups at once: more than a log takes.
    const int changes = rng() % 40 == 0 ? 300 : 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < changes; ++i) table->mergeHit(randomChange(rng, kGroups, step));
    if (step % 100 == 0) table->mergeHit(hit(fmt::format("new{}", step), 2));
    GroupList list = table->sharedGroups();
    ASSERT_EQ(list.size(), table->size());
    if (rng() % 2 == 0) {
      // Read at once, as a reader that takes every report does.
      ASSERT_EQ(std::vector<Group>(list.begin(), list.end()), table->sortedGroups()) << step;
    }
    if (rng() % 4 == 0) kept.emplace_back(list, table->sortedGroups());
    if (kept.size() > 30) kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(rng() % 30));
  }
  ASSERT_FALSE(kept.empty());
  // Half first read now, the rest once the table is gone.
  for (std::size_t i = 0; i < kept.size(); i += 2) {
    EXPECT_EQ(std::vector<Group>(kept[i].first.begin(), kept[i].first.end()), kept[i].second)
        << "list " << i;
  }
  table.reset();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(std::vector<Group>(kept[i].first.begin(), kept[i].first.end()), kept[i].second)
        << "list " << i;
    EXPECT_EQ(kept[i].first.size(), kept[i].second.size());
  }
}

// Readers on other threads read lists, each for the first time and several at once, while
// the table goes on changing groups and making lists on the same logs.
TEST(GroupTable, ListsReadOnOtherThreadsWhileTheTableGoesOn) {
  GroupTable table(100);
  for (int g = 0; g < 30; ++g) table.mergeHit(hit(fmt::format("g{:02}", g), 1));
  struct Made {
    GroupList list;
    std::vector<Group> expected;
  };
  BoundedQueue<std::shared_ptr<const Made>> to_readers(16);
  auto [ctx, cancel] = WithTimeout(Context::Background(), marlix::testing::kHangGuard);
  auto reader = [&, ctx = ctx] {
    int mismatches = 0;
    for (;;) {
      Result<std::shared_ptr<const Made>> made = to_readers.Pop(ctx);
      if (!made) break;
      const Made& m = **made;
      if (std::vector<Group>(m.list.begin(), m.list.end()) != m.expected) ++mismatches;
    }
    return mismatches;
  };
  std::vector<std::future<int>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(std::async(std::launch::async, reader));
  std::mt19937 rng(12);
  bool pushed = true;
  for (int step = 0; step < 600 && pushed; ++step) {
    table.mergeHit(randomChange(rng, 30, step));
    auto made = std::make_shared<const Made>(Made{table.sharedGroups(), table.sortedGroups()});
    // Every reader is handed the same list now and then: their first reads race.
    const int copies = step % 10 == 0 ? 3 : 1;
    for (int i = 0; i < copies && pushed; ++i) pushed = to_readers.Push(ctx, made).has_value();
  }
  to_readers.Close();
  EXPECT_TRUE(pushed);
  for (std::future<int>& r : readers)
    EXPECT_EQ(marlix::testing::GetWithinGuard(r, "a list reader"), 0);
  cancel();
}

// A list kept while very many were made after it holds a long chain of what they replaced;
// letting it go frees the chain without a frame per link.
TEST(GroupList, ALongChainOfKeptGroupsGoesWithoutDeepRecursion) {
  auto head = std::make_shared<GroupList::Keep>();
  GroupList::Keep* tail = head.get();
  for (int i = 0; i < 1'000'000; ++i) {
    tail->newer = std::make_shared<GroupList::Keep>();
    tail = tail->newer.get();
  }
  // A link in the middle held elsewhere stays, with the links after it.
  std::shared_ptr<GroupList::Keep> middle = head;
  for (int i = 0; i < 500'000; ++i) middle = middle->newer;
  head.reset();
  int after = 0;
  for (const GroupList::Keep* k = middle.get(); k->newer; k = k->newer.get()) ++after;
  EXPECT_EQ(after, 500'000);
  middle.reset();
}

// Groups keep their display order as they gain sources, in any order of merges: the order
// kept as they change equals sorting the groups afresh.
TEST(GroupTable, OrderKeptAsGroupsChangeEqualsAFreshSort) {
  GroupTable table(300);
  std::mt19937 rng(11);
  const std::string names[] = {"x", "X", "song", "Song", "alpha", "beta", "Beta"};
  // Count, lower-cased name and key of each group, sorted as the display order says.
  auto freshOrder = [](const std::vector<Group>& groups) {
    std::vector<std::tuple<std::size_t, std::string, const Group*>> keyed;
    for (const Group& g : groups) keyed.emplace_back(g.Sources.size(), ToLower(g.Name), &g);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
      if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
      return std::get<2>(a)->Key < std::get<2>(b)->Key;
    });
    std::vector<Group> out;
    for (const auto& k : keyed) out.push_back(*std::get<2>(k));
    return out;
  };
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 50; ++i) {
      const std::string sha1 = rng() % 2 ? "" : (rng() % 2 ? kSHA1A : kSHA1B);
      table.mergeHit(hit(names[rng() % 7], static_cast<std::uint32_t>(rng() % 40), sha1,
                         fmt::format("203.0.113.{}:6346", rng() % 20), rng() % 3));
    }
    const GroupList list = table.sharedGroups();
    ASSERT_EQ(std::vector<Group>(list.begin(), list.end()), freshOrder(table.sortedGroups()))
        << "round " << round;
  }
}

// A first hit's metadata is kept as it came; the same source seen again leaves the merged
// list, cleaned, even when the new hit brings nothing.
TEST(GroupTable, RepeatedSourceCleansMetadataAsTheMergeDoes) {
  GroupTable table(10);
  ParsedHit first = hit("a", 1, kSHA1A);
  first.Metadata = {{" Title ", "T"}, {"title", "U"}, {"Empty", ""}};
  table.mergeHit(first);
  EXPECT_EQ(table.sortedGroups()[0].Sources[0].Metadata, first.Metadata);
  const GroupList kept = table.sharedGroups();

  ParsedHit again = hit("a", 1, kSHA1A);
  table.mergeHit(again);
  EXPECT_EQ(table.sortedGroups()[0].Sources[0].Metadata,
            mergeMetadataFields(first.Metadata, again.Metadata));
  EXPECT_EQ(kept[0].Sources[0].Metadata, first.Metadata);
}

// Many random merges, some of them repeats that fill fields or bring metadata (names that
// match the source's exactly, ignoring case, or not at all; more names than a source's
// record keeps), while lists are taken and let go between them: the groups always equal a
// plain model's, and a merge the model says changes nothing hands out the very groups of
// the list before it. The table finds sources through its own index and decides on a
// repeat by its records (what the source lacks, the names of its metadata), so a record
// that is wrong or stale shows up here as a missed or needless change.
TEST(GroupTable, AgreesWithAPlainModelThroughManyMerges) {
  constexpr int kMaximumGroups = 300;
  GroupTable table(kMaximumGroups);
  std::map<std::string, Group> model;
  std::mt19937 rng(18);
  const std::vector<MetadataField> fields[] = {
      {},
      {{"Title", "T"}},
      {{"title", "U"}, {"Artist", "A"}},
      {{" Album ", "B"}, {"Year", ""}},
      {{"Bitrate", "128"}, {"bitrate", "192"}},
      {{"A rather long metadata name", "x"}, {"Another long metadata name", "y"}},
      {{std::string(300, 'n'), "z"}, {"Title", "V"}},
  };
  auto maybe = [&](const std::string& s) { return rng() % 3 == 0 ? s : std::string(); };
  std::deque<GroupList> held;
  for (int step = 0; step < 20'000; ++step) {
    const std::string sha1 = rng() % 3 == 0 ? "" : (rng() % 2 ? kSHA1A : kSHA1B);
    ParsedHit h = hit(rng() % 2 ? "Song" : "song", static_cast<std::uint32_t>(rng() % 200), sha1,
                      fmt::format("203.0.113.{}:6346", rng() % 8), rng() % 3);
    if (rng() % 3 == 0) h.ServentID.fill(static_cast<std::uint8_t>(1 + rng() % 3));
    h.RoutePeer = maybe(fmt::format("198.51.100.{}:6346", rng() % 3));
    h.Vendor = maybe("LIME");
    h.Nickname = maybe("nick");
    h.SpeedKbps = rng() % 3 == 0 ? 100 : 0;
    h.Metadata = fields[rng() % std::size(fields)];

    // The model: a known source fills its empty fields and merges the metadata; a new
    // source joins its group; a new group is made while there is room.
    bool changed = true;
    auto g = model.find(groupKey(h));
    if (g == model.end()) {
      if (model.size() < kMaximumGroups) {
        Group made{groupKey(h), h.Name, h.Size, h.SHA1, {}};
        made.Sources.push_back({h.Endpoint, h.Index, h.ServentID, h.RoutePeer, h.SpeedKbps,
                                h.Vendor, h.Nickname, h.Metadata});
        model.emplace(made.Key, std::move(made));
      } else {
        changed = false;
      }
    } else {
      auto& sources = g->second.Sources;
      auto s = std::find_if(sources.begin(), sources.end(), [&](const Source& s) {
        return s.Endpoint == h.Endpoint && s.Index == h.Index;
      });
      if (s == sources.end()) {
        sources.push_back({h.Endpoint, h.Index, h.ServentID, h.RoutePeer, h.SpeedKbps, h.Vendor,
                           h.Nickname, h.Metadata});
      } else {
        const Source before = *s;
        if (s->ServentID == gnutella::MessageID{}) s->ServentID = h.ServentID;
        if (s->RoutePeer.empty()) s->RoutePeer = h.RoutePeer;
        if (s->Vendor.empty()) s->Vendor = h.Vendor;
        if (s->Nickname.empty()) s->Nickname = h.Nickname;
        if (s->SpeedKbps == 0) s->SpeedKbps = h.SpeedKbps;
        s->Metadata = mergeMetadataFields(s->Metadata, h.Metadata);
        changed = *s != before;
      }
    }

    const bool listed = rng() % 3 == 0;
    const GroupList before = listed ? table.sharedGroups() : GroupList();
    table.mergeHit(h);
    if (listed && !changed) {
      const GroupList after = table.sharedGroups();
      ASSERT_EQ(after.size(), before.size()) << step;
      for (std::size_t i = 0; i < after.size(); ++i) ASSERT_EQ(&after[i], &before[i]) << step;
    }
    if (listed) held.push_back(before);
    if (held.size() > 4 || rng() % 5 == 0) {
      if (!held.empty()) held.pop_front();  // frees groups no longer the table's
    }
    if (step % 1000 == 999) {
      std::vector<Group> got = table.sortedGroups();
      std::sort(got.begin(), got.end(),
                [](const Group& a, const Group& b) { return a.Key < b.Key; });
      std::vector<Group> want;
      for (const auto& [key, group] : model) want.push_back(group);
      ASSERT_EQ(got, want) << step;
    }
  }
}

}  // namespace
}  // namespace marlix::search
