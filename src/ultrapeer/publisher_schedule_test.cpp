/*
 * Checks the pacing rules and the bitmap merge. Time comes from a hand-advanced clock, so the
 * interval's edge is tested to the nanosecond without waiting.
 */
#include <gtest/gtest.h>

#include "ultrapeer/publisher.h"

namespace marlix::ultrapeer {
namespace {

using namespace std::chrono_literals;

TEST(ReadyCountCrossedZero, Table) {
  struct Case {
    int last, now;
    bool want;
  };
  const Case cases[] = {{-1, 0, true}, {-1, 3, true}, {0, 1, true},  {0, 0, false},
                        {1, 0, true},  {5, 0, true},  {1, 5, false}, {5, 1, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(readyCountCrossedZero(c.last, c.now), c.want) << c.last << " -> " << c.now;
  }
}

TEST(PublisherSchedule, FirstAtOnceThenPacedUnlessForcedOrCrossingZero) {
  FakeClock clock;
  PublisherSchedule s;
  EXPECT_TRUE(s.Due(false, 0, clock.SteadyNow())) << "first publication";
  // Until this call the count stays at -1, and Due would keep answering true as for a first
  // publication.
  s.Published(0, clock.SteadyNow());
  EXPECT_EQ(s.LastCount(), 0);

  clock.Advance(10s);
  EXPECT_FALSE(s.Due(false, 0, clock.SteadyNow())) << "10 s later waits for the tick";
  // Due changes nothing, so forced and unforced attempts can be tried at the same instant.
  EXPECT_TRUE(s.Due(true, 0, clock.SteadyNow())) << "the tick forces it";
  EXPECT_TRUE(s.Due(false, 1, clock.SteadyNow())) << "0 -> 1 ready leaves";
  s.Published(1, clock.SteadyNow());

  clock.Advance(10s);
  EXPECT_FALSE(s.Due(false, 4, clock.SteadyNow())) << "1 -> 4 does not cross zero";
  EXPECT_TRUE(s.Due(false, 0, clock.SteadyNow())) << "1 -> 0 does";
  // With the 10 s above, this stops 1 ns short of 300 s since the second publication; the next
  // nanosecond meets the inclusive bound.
  clock.Advance(kInterUPQRPPeriod - 10s - 1ns);
  EXPECT_FALSE(s.Due(false, 4, clock.SteadyNow()));
  clock.Advance(1ns);
  EXPECT_TRUE(s.Due(false, 4, clock.SteadyNow())) << "300 s after the last";
}

TEST(OrPresence, OnlyExactSizeContributes) {
  Bytes table(4, 0x00);
  // A bit set beforehand shows that merging keeps it: 0x80 | 0x01 gives 0x81.
  table[0] = 0x80;
  EXPECT_TRUE(orPresence(table, Bytes{0x01, 0x00, 0xF0, 0x00}));
  EXPECT_EQ(table, (Bytes{0x81, 0x00, 0xF0, 0x00}));
  EXPECT_FALSE(orPresence(table, Bytes{0xFF, 0xFF}));
  EXPECT_EQ(table, (Bytes{0x81, 0x00, 0xF0, 0x00}));
}

}  // namespace
}  // namespace marlix::ultrapeer
