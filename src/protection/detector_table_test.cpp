// The detector's table against a plain model of it: the model prunes every address and every
// text on every query and on every read of the rows, the detector only once something can
// have expired. A seeded random stream of queries and reads must leave both with the same
// addresses, counters and texts, through expiry boundaries, ties, a clock that steps back
// and both caps. The queries come alone or with their payload's parse shared with other
// consumers, and among them come messages that must not count.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "protection/detector.h"
#include "protection/detector_testing.h"
#include "protection/query_text.h"

namespace marlix::protection {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The table as the detector kept it before pruning became lazy, step by step.
class plainTable {
 public:
  void Record(const std::string& ip, const std::string& endpoint, std::uint64_t hash, bool abusive,
              Time now) {
    prune(now);
    auto [it, created] = origins.try_emplace(ip);
    originState& st = it->second;
    if (created) {
      st.ip = ip;
      st.firstAt = now;
    }
    st.endpoint = endpoint;
    st.lastAt = now;
    bool spam = false;
    if (!abusive) {
      auto seen = st.recent.find(hash);
      spam = seen != st.recent.end() && now - seen->second.at <= kSpamWindow;
    }
    st.recent[hash].at = now;
    pruneRecent(st, now);
    ++st.total;
    if (abusive || spam) ++st.filtered;
    if (abusive) ++st.abusive;
    if (spam) ++st.spam;
  }

  std::vector<ObservedOriginDiagnostic> Rows(Time now) {
    prune(now);
    std::vector<ObservedOriginDiagnostic> rows;
    for (const auto& [ip, st] : origins) {
      rows.push_back({.IP = ip,
                      .RiskPercent = diagnosticOriginRisk(&st, now),
                      .LastSeenUnix = IsZero(st.lastAt) ? 0 : UnixSeconds(st.lastAt)});
    }
    return rows;
  }

  std::unordered_map<std::string, originState> origins;

 private:
  void prune(Time now) {
    for (auto it = origins.begin(); it != origins.end();) {
      if (now - it->second.lastAt > kOriginRetention) {
        it = origins.erase(it);
      } else {
        pruneRecent(it->second, now);
        ++it;
      }
    }
    while (origins.size() > kMaxOrigins) {
      auto oldest = std::min_element(
          origins.begin(), origins.end(),
          [](const auto& a, const auto& b) { return a.second.lastAt < b.second.lastAt; });
      origins.erase(oldest);
    }
  }
  static void pruneRecent(originState& st, Time now) {
    std::erase_if(st.recent,
                  [now](const auto& e) { return now - e.second.at > kRecentHashRetention; });
    while (st.recent.size() > kMaxRecentHashes) {
      auto oldest =
          std::min_element(st.recent.begin(), st.recent.end(),
                           [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      st.recent.erase(oldest);
    }
  }
};

// Everything but inFlight, which the detector's enforcement threads clear on their own time.
void expectSameState(const originState& want, const originState& got) {
  EXPECT_EQ(got.ip, want.ip);
  EXPECT_EQ(got.endpoint, want.endpoint);
  EXPECT_EQ(got.firstAt, want.firstAt);
  EXPECT_EQ(got.lastAt, want.lastAt);
  EXPECT_EQ(got.total, want.total);
  EXPECT_EQ(got.filtered, want.filtered);
  EXPECT_EQ(got.abusive, want.abusive);
  EXPECT_EQ(got.spam, want.spam);
  ASSERT_EQ(got.recent.size(), want.recent.size()) << want.ip;
  for (const auto& [hash, seen] : want.recent) {
    auto it = got.recent.find(hash);
    ASSERT_NE(it, got.recent.end()) << want.ip << " lost text " << hash;
    EXPECT_EQ(it->second.at, seen.at) << want.ip;
  }
}

struct phase {
  const char* name;
  int addresses;  // drawn from the first this many
  int texts;      // drawn from the first this many
  int steps;
  int ties;   // per mille of steps that move the clock by 0 or 1 ns
  int jumps;  // per mille of steps across a boundary or back
};

void runAgainstModel(Time start) {
  FakeClock clock(start);
  testutil::FakeQuarantine quarantine;
  quarantine.connected = false;  // triggers may start enforcements; none bans
  Detector detector(
      quarantine,
      DetectorConfig{.logger = Logger(), .clock = &clock, .filter = testutil::NeutralFilter()});
  plainTable model;

  std::mt19937_64 rng(53);
  auto draw = [&rng](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  auto ipOf = [](int i) {
    return "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  };
  auto textOf = [](int i) {
    // Every fifth text is caught by the filter, so repeats of it are not spam.
    return (i % 5 == 0 ? "zzspamword " : "song ") + std::to_string(i);
  };
  // Steps of the clock: many ties, the spam and retention boundaries exactly and one past,
  // and now and then a step back.
  const Duration steps[] = {Duration::zero(),
                            Duration::zero(),
                            Duration(1),
                            milliseconds(3),
                            milliseconds(250),
                            seconds(1),
                            kSpamWindow,
                            kRecentHashRetention,
                            kRecentHashRetention + Duration(1),
                            seconds(-5),
                            -kRecentHashRetention - Duration(1),
                            kOriginRetention,
                            kOriginRetention + Duration(1)};
  const phase phases[] = {
      {"few addresses, many texts", 2, 700, 4000, 995, 1},  // fills an address's 512 texts
      {"many addresses", 600, 8, 3000, 300, 2},             // fills the 512 addresses
      {"mixed", 40, 60, 3000, 400, 30},
      {"many addresses again", 600, 4, 2000, 300, 1},
      {"few addresses again", 2, 600, 2000, 950, 10},
  };
  std::size_t most_origins = 0, most_texts = 0;

  int checked = 0;
  for (const phase& ph : phases) {
    SCOPED_TRACE(ph.name);
    for (int step = 0; step < ph.steps; ++step) {
      const int pick = draw(1000);
      Duration d;
      if (pick < ph.jumps) {
        d = steps[6 + draw(7)];
      } else if (pick < ph.jumps + ph.ties) {
        d = steps[draw(3)];
      } else {
        d = steps[3 + draw(3)];
      }
      clock.Advance(d);
      const Time now = clock.Now();
      if (draw(100) == 0) {
        auto got = detector.ObservedOrigins(0, 100);
        auto want = model.Rows(now);
        std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
          if (a.RiskPercent != b.RiskPercent) return a.RiskPercent > b.RiskPercent;
          if (a.LastSeenUnix != b.LastSeenUnix) return a.LastSeenUnix > b.LastSeenUnix;
          return a.IP < b.IP;
        });
        if (want.size() > 100) want.resize(100);
        ASSERT_EQ(got, want) << "rows at step " << step;
        continue;
      }
      const int a = draw(ph.addresses);
      const std::string ip = ipOf(a);
      const std::string endpoint = ip + ":" + std::to_string(6346 + draw(3));
      const std::string text = textOf(draw(ph.texts));
      const std::string normalized = normalizeQuery(text);
      const std::string peer = draw(2) == 0 ? endpoint : "leaf:" + endpoint;
      gnutella::Message m = testutil::QueryMessage(text);
      const int uncounted = draw(40);
      if (uncounted == 0) m.Header.Hops = 1;
      if (uncounted == 1) m.Header.Type = gnutella::kTypeQueryHit;
      if (uncounted == 2) {
        m.Payload.pop_back();  // the criteria's terminator
        m.Header.Length -= 1;
      }
      const gnutella::LazyQueryRouting shared(m.Payload);
      switch (draw(4)) {
        case 0:
          detector.RecordInbound(peer, m);
          break;
        case 1:
          (void)shared.Fields();
          [[fallthrough]];
        case 2:
          (void)shared.Get();
          [[fallthrough]];
        default:
          detector.RecordInbound(peer, m, shared);
      }
      if (uncounted <= 2) {
        auto got = detector.originSnapshot(ip);
        auto it = model.origins.find(ip);
        ASSERT_EQ(got.has_value(), it != model.origins.end()) << ip << " at step " << step;
        if (got) {
          ASSERT_NO_FATAL_FAILURE(expectSameState(it->second, *got));
        }
        continue;
      }
      model.Record(ip, endpoint, queryHash(normalized), normalized.starts_with("zzspamword"), now);
      auto got = detector.originSnapshot(ip);
      ASSERT_TRUE(got) << ip << " at step " << step;
      ASSERT_NO_FATAL_FAILURE(expectSameState(model.origins.at(ip), *got));
      most_origins = std::max(most_origins, model.origins.size());
      most_texts = std::max(most_texts, got->recent.size());
      if (step % 250 == 0) {
        // The whole table: the same addresses, and each the same.
        for (int i = 0; i < 600; ++i) {
          const std::string other = ipOf(i);
          auto mine = detector.originSnapshot(other);
          auto it = model.origins.find(other);
          ASSERT_EQ(mine.has_value(), it != model.origins.end()) << other << " at step " << step;
          if (mine) {
            ASSERT_NO_FATAL_FAILURE(expectSameState(it->second, *mine));
          }
        }
        ++checked;
      }
    }
  }
  detector.WaitForEnforcements();
  EXPECT_GT(checked, 0);
  // The stream reached both caps.
  EXPECT_EQ(most_origins, kMaxOrigins + 1);
  EXPECT_EQ(most_texts, kMaxRecentHashes);
}

TEST(DetectorTable, LazyPruningKeepsWhatPruningEveryQueryKeeps) {
  FakeClock clock;
  runAgainstModel(clock.Now());
}

// A text seen first must not pass for a repeat of the zero time, whatever the wall clock.
TEST(DetectorTable, SameAgainstTheModelWithAWallClockAtTheEpoch) { runAgainstModel(Time{}); }

}  // namespace
}  // namespace marlix::protection
