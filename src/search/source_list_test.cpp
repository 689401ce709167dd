#include "search/source_list.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <utility>
#include <vector>

#include "base/eventually_testing.h"

namespace marlix::search {
namespace {

Source source(int n) {
  Source s;
  s.Endpoint = fmt::format("198.51.100.{}:{}", n % 250 + 1, 6346 + n);
  s.Index = static_cast<std::uint32_t>(n);
  s.Vendor = n % 2 == 0 ? "LIME" : "";
  s.Metadata = {{"Title", fmt::format("Track {}", n)}};
  return s;
}

std::vector<Source> sources(int n) {
  std::vector<Source> out;
  for (int i = 0; i < n; ++i) out.push_back(source(i));
  return out;
}

// Every way of reading the list agrees with `want`.
void expectReads(const SourceList& list, const std::vector<Source>& want) {
  ASSERT_EQ(list.size(), want.size());
  EXPECT_EQ(list.empty(), want.empty());
  EXPECT_TRUE(list == want);
  EXPECT_TRUE(std::equal(list.begin(), list.end(), want.begin(), want.end()));
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(list[i], want[i]) << i;
  if (!want.empty()) {
    EXPECT_EQ(list.front(), want.front());
    EXPECT_EQ(list.back(), want.back());
    EXPECT_EQ(list.end() - list.begin(), static_cast<std::ptrdiff_t>(want.size()));
    EXPECT_EQ(*(list.end() - 1), want.back());
  }
}

// Sizes on both sides of the chunk bounds: chunks of 2, 4, ... 64 sources, then 64 each.
TEST(SourceList, ReadsAsTheSourcesItWasGivenAcrossChunkBounds) {
  for (int n : {0, 1, 2, 3, 5, 6, 7, 62, 63, 125, 126, 127, 189, 190, 191, 700}) {
    SCOPED_TRACE(n);
    const std::vector<Source> want = sources(n);
    SourceList pushed;
    for (const Source& s : want) pushed.push_back(s);
    expectReads(pushed, want);
    expectReads(SourceList(want), want);
    expectReads(SourceList(std::vector<Source>(want)), want);
  }
  expectReads(SourceList{source(1), source(2)}, {source(1), source(2)});
}

// A list and its copies, each changed in every way a list can be (sources added, changed,
// written through an iterator, cleared), in random order, some copies taken before and some
// after the changes of others: each always reads as a plain vector that took the same
// changes. Copies share chunks, so a change that wrote into a shared chunk or directory, or
// freed one still held, shows here (or to the sanitizer).
TEST(SourceList, CopiesNeverSeeEachOthersChanges) {
  std::mt19937 rng(21);
  struct Held {
    SourceList list;
    std::vector<Source> model;
  };
  std::vector<Held> held(1);
  int next = 0;
  for (int step = 0; step < 6000; ++step) {
    Held& h = held[rng() % held.size()];
    switch (rng() % 8) {
      case 0:  // a copy, which later steps change apart from the original
        if (held.size() < 12) {
          Held copy = h;
          held.push_back(std::move(copy));
        } else {
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(rng() % held.size()));
        }
        break;
      case 1:
      case 2:
      case 3:
        h.list.push_back(source(next));
        h.model.push_back(source(next++));
        break;
      case 4:
        if (!h.model.empty()) {
          const std::size_t i = rng() % h.model.size();
          h.list[i].Nickname = fmt::format("n{}", step);
          h.model[i].Nickname = fmt::format("n{}", step);
        }
        break;
      case 5:
        if (!h.model.empty()) {
          // Written as a search of the list by its callers does: found through an iterator.
          const auto i = static_cast<std::ptrdiff_t>(rng() % h.model.size());
          auto at = std::find_if(h.list.begin(), h.list.end(),
                                 [&](const Source& s) { return s.Index == h.model[i].Index; });
          ASSERT_NE(at, h.list.end());
          at->SpeedKbps = static_cast<std::uint32_t>(step);
          h.model[static_cast<std::size_t>(i)].SpeedKbps = static_cast<std::uint32_t>(step);
        }
        break;
      case 6:
        if (rng() % 50 == 0) {
          h.list.clear();
          h.model.clear();
        }
        break;
      case 7:
        h.list = SourceList(h.model);
        break;
    }
    if (step % 61 == 0) {
      for (const Held& each : held) {
        ASSERT_TRUE(each.list == each.model) << step;
      }
    }
  }
  for (const Held& each : held) expectReads(each.list, each.model);
}

// What makes copies cheap: a source added to a list leaves the sources before it where they
// were, shared with the copies that hold them, and a changed source takes only its chunk
// along (the sources of other chunks stay shared).
TEST(SourceList, ChangesCopyOnlyTheChunkTheyTouch) {
  SourceList list(sources(200));
  const SourceList before = list;
  list.push_back(source(200));
  for (std::size_t i = 0; i < before.size(); ++i)
    ASSERT_EQ(&std::as_const(list)[i], &before[i]) << i;

  // Source 150 lies in the chunk of sources 126 to 189.
  list[150].Nickname = "changed";
  EXPECT_EQ(before[150].Nickname, "");
  EXPECT_EQ(std::as_const(list)[150].Nickname, "changed");
  for (std::size_t i : {0, 125, 190, 199}) EXPECT_EQ(&std::as_const(list)[i], &before[i]) << i;
  EXPECT_NE(&std::as_const(list)[126], &before[126]);

  // A copy that adds past the same place as the list it came from gets a chunk of its own.
  SourceList other = before;
  other.push_back(source(999));
  const SourceList& read = other;
  EXPECT_EQ(read.back().Index, 999u);
  EXPECT_EQ(std::as_const(list)[200].Index, 200u);
  EXPECT_EQ(&read[0], &before[0]);
}

// Copies of one list adding sources on several threads at once: each claims the place past
// the shared sources or, losing the claim, adds to a copy; every list ends with its own
// sources and the shared lists are untouched.
TEST(SourceList, CopiesAddOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4, kRounds = 100, kAdds = 40;
  // A list per round, so that every round's first adds race for the same free place.
  std::vector<SourceList> shared;
  for (int round = 0; round < kRounds; ++round) shared.emplace_back(sources(round % 9 + 1));
  auto add = [&shared](int thread) {
    int mismatches = 0;
    for (const SourceList& base : shared) {
      SourceList mine = base;
      for (int i = 0; i < kAdds; ++i) mine.push_back(source(100'000 * (thread + 1) + i));
      for (std::size_t i = 0; i < mine.size(); ++i) {
        const std::size_t added = i - base.size();
        const std::uint32_t want = i < base.size()
                                       ? static_cast<std::uint32_t>(i)
                                       : static_cast<std::uint32_t>(100'000 * (thread + 1) + added);
        if (std::as_const(mine)[i].Index != want) ++mismatches;
      }
    }
    return mismatches;
  };
  std::vector<std::future<int>> threads;
  for (int t = 0; t < kThreads; ++t) threads.push_back(std::async(std::launch::async, add, t));
  for (std::future<int>& t : threads)
    EXPECT_EQ(marlix::testing::GetWithinGuard(t, "a thread adding sources"), 0);
  for (int round = 0; round < kRounds; ++round) expectReads(shared[round], sources(round % 9 + 1));
}

}  // namespace
}  // namespace marlix::search
