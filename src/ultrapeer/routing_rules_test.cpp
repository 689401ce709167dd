/*
 * Checks the routing rules that need no table or network: the dense score against fixed vectors,
 * the query pressure window through a timed sequence, and the header fields of routed copies.
 * Times are offsets from one fake clock reading, so no test waits.
 */
#include <gtest/gtest.h>

#include <string>

#include "ultrapeer/routing.h"

namespace marlix::ultrapeer {
namespace {

using namespace std::chrono_literals;

// With `ramp` set the fill value is ignored and the bytes run from 0 to 15, which makes the score
// depend on the order they are hashed in.
gnutella::MessageID IDOf(std::uint8_t fill_or_ramp, bool ramp) {
  gnutella::MessageID id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    id[i] = ramp ? static_cast<std::uint8_t>(i) : fill_or_ramp;
  }
  return id;
}

TEST(DenseQueryScore, KnownVectors) {
  // Values computed independently with the published FNV-1a 32-bit parameters.
  struct Case {
    gnutella::MessageID id;
    std::string address;
    std::uint32_t want;
  };
  const Case cases[] = {
      {IDOf(0, false), "", 65},
      {IDOf(0, false), "203.0.113.10:6346", 5},
      {IDOf(0, false), "[2001:db8::1]:6346", 44},
      {IDOf(0, true), "", 53},
      {IDOf(0, true), "203.0.113.10:6346", 41},
      {IDOf(0, true), "[2001:db8::1]:6346", 60},
      {IDOf(0xFF, false), "203.0.113.10:6346", 73},
      {IDOf(0xFF, false), "[2001:db8::1]:6346", 64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(denseQueryScore(c.id, c.address), c.want) << c.address;
  }
}

TEST(QueryPressure, TwoPassFreelyPerWindowCountedFromItsFirstQuery) {
  const SteadyTime t0 = FakeClock().SteadyNow();
  std::optional<SteadyTime> start;
  std::uint32_t n = 0;
  struct Step {
    Duration at;
    bool pressured;
  };
  const Step steps[] = {
      {0ms, false},     // opens the window
      {100ms, false},   // second in the window
      {200ms, true},    // third: pressured
      {999ms, true},    // still the same window
      {1000ms, false},  // a full second after the window opened: new window
      {1500ms, false}, {1600ms, true}, {5000ms, false},
  };
  // The steps share `start` and `n`, so their order matters: 1000 ms opens a window, 1500 ms is
  // its second query and 1600 ms its third, hence pressured; 5000 ms opens another.
  for (const Step& s : steps) {
    EXPECT_EQ(queryPressureStep(start, n, t0 + s.at), s.pressured)
        << std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count() << " ms";
  }
}

TEST(RoutedCopy, KeepsIdentityAndPayload) {
  gnutella::Message m =
      gnutella::MakeMessage(IDOf(7, false), gnutella::kTypeQuery, 5, 2, Bytes{1, 2, 3});
  gnutella::Message c = RoutedCopy(m, 4, 3);
  EXPECT_EQ(c.Header.ID, m.Header.ID);
  EXPECT_EQ(c.Header.Type, gnutella::kTypeQuery);
  EXPECT_EQ(c.Header.TTL, 4);
  EXPECT_EQ(c.Header.Hops, 3);
  EXPECT_EQ(c.Header.Length, 3u);
  EXPECT_EQ(c.Payload, m.Payload);
  // A leaf's copy is expected to lose one hop but stay at 1 or more: 7 gives 6, while 0, 1 and 2
  // give 1.
  EXPECT_EQ(LeafCopyTTL(0), 1);
  EXPECT_EQ(LeafCopyTTL(1), 1);
  EXPECT_EQ(LeafCopyTTL(2), 1);
  EXPECT_EQ(LeafCopyTTL(7), 6);
}

}  // namespace
}  // namespace marlix::ultrapeer
