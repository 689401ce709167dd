#include "ultrapeer/admission.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace marlix::ultrapeer {
namespace {

// Admits in order and reports, for each step, "in", "refused" or "in, displaced <n>" (n:
// the step whose holder had to go).
std::vector<std::string> runSteps(admissionTable::Limits limits,
                                  const std::vector<std::string>& ips) {
  admissionTable table(limits);
  std::vector<std::string> out;
  std::vector<bool> cancelled(ips.size(), false);
  std::vector<ContextCallback> marks;  // each holder's cancel marks its step
  for (std::size_t i = 0; i < ips.size(); ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    marks.push_back(ctx.OnDone([&cancelled, i] { cancelled[i] = true; }));
    auto got = table.Admit(ips[i], cancel);
    std::string step = got.ticket ? "in" : "refused";
    if (got.displaced) {
      (*got.displaced)();
      for (std::size_t j = 0; j < i; ++j) {
        if (cancelled[j]) {
          step += ", displaced " + std::to_string(j);
          cancelled[j] = false;
        }
      }
    }
    out.push_back(step);
  }
  return out;
}

TEST(AdmissionTest, BoundsPerAddressAndInTotalAndWhoGivesWay) {
  struct Case {
    const char* name;
    admissionTable::Limits limits;
    std::vector<std::string> ips;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"per address", {4, 2, true}, {"a", "a", "a", "b"}, {"in", "in", "refused", "in"}},
      {"full without displacing",
       {3, 2, false},
       {"a", "a", "b", "c"},
       {"in", "in", "in", "refused"}},
      // A flood from a few addresses gives way to a newcomer: the oldest of the address
      // holding the most goes.
      {"newcomer displaces the oldest of the largest holder",
       {4, 3, true},
       {"a", "b", "b", "b", "c"},
       {"in", "in", "in", "in", "in, displaced 1"}},
      // One place each: nobody is displaced, the newcomer is refused.
      {"single holders are never displaced",
       {3, 3, true},
       {"a", "b", "c", "d"},
       {"in", "in", "in", "refused"}},
      // Displacing needs a lead of two: the flood cannot swap its own places round.
      {"an address does not displace one holding only one more",
       {4, 3, true},
       {"a", "a", "b", "b", "a"},
       {"in", "in", "in", "in", "refused"}},
      {"ties go to the oldest holder",
       {4, 2, true},
       {"a", "b", "b", "a", "c"},
       {"in", "in", "in", "in", "in, displaced 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runSteps(c.limits, c.ips), c.want);
  }
}

TEST(AdmissionTest, ReleaseGivesThePlaceBackOnceAndDisplacedTicketsAreIgnored) {
  admissionTable table({.total = 2, .per_ip = 2, .displace = true});
  auto a1 = table.Admit("a");
  auto a2 = table.Admit("a");
  ASSERT_TRUE(a1.ticket && a2.ticket);
  EXPECT_EQ(table.Held(), 2);
  // "b" displaces a1; a1's own release later must not free a second place.
  auto b = table.Admit("b");
  ASSERT_TRUE(b.ticket);
  ASSERT_TRUE(b.displaced);
  table.Release(*a1.ticket);
  EXPECT_EQ(table.Held(), 2);
  EXPECT_EQ(table.HeldBy("a"), 1);
  EXPECT_EQ(table.HeldBy("b"), 1);
  table.Release(*a2.ticket);
  table.Release(*a2.ticket);
  EXPECT_EQ(table.Held(), 1);
  EXPECT_EQ(table.HeldBy("a"), 0);
  EXPECT_TRUE(table.Admit("c").ticket);
  EXPECT_TRUE(table.Admit("c").ticket == std::nullopt);  // full, nobody leads by two
}

}  // namespace
}  // namespace marlix::ultrapeer
