#include "ultrapeer/admission.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ultrapeer/server.h"

namespace marlix::ultrapeer {
namespace {

// Admits in order and reports, for each step, "in", "refused" or "in, displaced <n>" (n:
// the step whose holder had to go). Every holder is waited on once in, except those of a
// step ending in "!" (not yet read; the address is the text before it).
std::vector<std::string> runSteps(admissionTable::Limits limits,
                                  const std::vector<std::string>& ips) {
  admissionTable table(limits);
  std::vector<std::string> out;
  std::vector<bool> cancelled(ips.size(), false);
  std::vector<ContextCallback> marks;  // each holder's cancel marks its step
  for (std::size_t i = 0; i < ips.size(); ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    marks.push_back(ctx.OnDone([&cancelled, i] { cancelled[i] = true; }));
    const bool unread = ips[i].ends_with("!");
    auto got = table.Admit(unread ? ips[i].substr(0, ips[i].size() - 1) : ips[i], cancel);
    if (got.ticket && !unread) table.Waiting(*got.ticket);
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
      // Full: a newcomer takes the place of a holder of the address that holds the most,
      // the oldest of those; a lone address's place, older still, is kept.
      {"a lone address keeps its place, the flood's address gives way",
       {4, 3, true},
       {"a", "b", "b", "b", "c"},
       {"in", "in", "in", "in", "in, displaced 1"}},
      {"of addresses holding as many, the oldest holder gives way",
       {5, 2, true},
       {"a", "b", "c", "c", "b", "d"},
       {"in", "in", "in", "in", "in", "in, displaced 1"}},
      // A flood that keeps coming from a few addresses pushes out only its own places.
      {"a flood from a few addresses only displaces itself",
       {4, 3, true},
       {"a", "b", "b", "c", "c", "b", "c", "b"},
       {"in", "in", "in", "in", "in, displaced 1", "in, displaced 3", "in, displaced 2",
        "in, displaced 4"}},
      // A flood from as many addresses as there are places still gives way.
      {"single holders give way in turn",
       {3, 3, true},
       {"a", "b", "c", "d", "e"},
       {"in", "in", "in", "in, displaced 0", "in, displaced 1"}},
      // The per-address bound comes first: an address at it displaces nobody.
      {"an address at its bound is refused, not let in",
       {3, 2, true},
       {"a", "a", "b", "a", "c"},
       {"in", "in", "in", "refused", "in, displaced 0"}},
      // The place of a displaced holder counts for the newcomer's address from then on:
      // holding one, as its victim's address does now, it takes no more.
      {"displaced places move to the newcomer's address",
       {2, 2, true},
       {"a", "a", "b", "b", "b"},
       {"in", "in", "in, displaced 0", "refused", "refused"}},
      // A holder not yet waited on keeps its place: the oldest waited on goes instead, and
      // with none (and no address holding two) the newcomer is refused.
      {"holders not yet read are passed over",
       {3, 3, true},
       {"a!", "b", "c!", "d", "e!", "f"},
       {"in", "in", "in", "in, displaced 1", "in, displaced 3", "refused"}},
      // With none waited on, an address holding no place still gets one, from the address
      // holding the most (two or more), its oldest; an address holding some is refused,
      // and the lone newcomer's place, once waited on, is not the flood's to take.
      {"a lone newcomer takes an unread place from the address holding the most",
       {4, 3, true},
       {"a!", "b!", "b!", "b!", "a", "c", "b"},
       {"in", "in", "in", "in", "refused", "in, displaced 1", "refused"}},
      // Of the address holding the most, a holder waited on goes before its unread ones; a
      // lone address's place, waited on too, is kept.
      {"the flood's waited-on holder goes before its unread ones",
       {4, 3, true},
       {"a", "b!", "b!", "b", "c"},
       {"in", "in", "in", "in", "in, displaced 3"}},
      {"a lone holder waited on outlasts a flood not yet read",
       {3, 3, true},
       {"a", "b!", "b!", "c"},
       {"in", "in", "in", "in, displaced 1"}},
      {"unread single holders keep their places",
       {2, 2, true},
       {"a!", "b!", "c"},
       {"in", "in", "refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runSteps(c.limits, c.ips), c.want);
  }
}

// The HTTP hand-overs' own limits. Their holders are never marked waited on (the
// listener cannot tell a handler idle between requests from one at work), so every step
// here is unread ("!").
TEST(AdmissionTest, HTTPHandOversLetANewAddressInWithoutPushingOutALoneClient) {
  struct Case {
    const char* name;
    std::vector<std::string> fill;  // the table full, oldest first
    std::vector<std::string> then;  // the newcomers, in order
    std::vector<std::string> want;  // of the newcomers
  };
  // `count` places each for `addresses` addresses named prefix0, prefix1, ..., in turn
  // (one place each round) so that every address has old and new places.
  auto spread = [](std::string_view prefix, int addresses, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
      for (int a = 0; a < addresses; ++a) out.push_back(fmt::format("{}{}!", prefix, a));
    return out;
  };
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const int total = kHTTPHandOverLimits.total;
  const int per_ip = kHTTPHandOverLimits.per_ip;
  ASSERT_EQ(total % per_ip, 0);
  // A crowd of 30 a head, as many as fit beside a lone client and one address at the
  // per-address bound; the rest of the room goes to one more crowd address.
  std::vector<std::string> crowd_beside_lone = join({"lone!"}, spread("big", 1, per_ip));
  {
    const int room = total - static_cast<int>(crowd_beside_lone.size());
    crowd_beside_lone = join(crowd_beside_lone, spread("crowd", room / 30, 30));
    crowd_beside_lone = join(crowd_beside_lone, spread("rest", 1, room % 30));
  }
  const Case cases[] = {
      {"every address at its bound: a new address takes the oldest place, then no more",
       spread("crowd", total / per_ip, per_ip),
       {"new!", "new!", "other!"},
       {"in, displaced 0", "refused", "in, displaced 1"}},
      {"the address holding the most gives way, not the older lone client",
       crowd_beside_lone,
       {"new!", "new!", "new2!"},
       {"in, displaced 1", "refused", "in, displaced 2"}},
      {"a newcomer from an address holding places is refused",
       join({"mine!"}, spread("crowd", 33, 31)),
       {"mine!", "crowd0!"},
       {"refused", "refused"}},
      {"a table of lone clients keeps them all", spread("lone", total, 1), {"new!"}, {"refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(static_cast<int>(c.fill.size()), total);
    auto got = runSteps(kHTTPHandOverLimits, join(c.fill, c.then));
    const std::vector<std::string> filled(got.begin(), got.begin() + total);
    EXPECT_EQ(filled, std::vector<std::string>(total, "in"));
    // Steps are numbered from the start of the fill, which is what "displaced <n>" names.
    const std::vector<std::string> newcomers(got.begin() + total, got.end());
    EXPECT_EQ(newcomers, c.want);
  }
}

TEST(AdmissionTest, ReleaseGivesThePlaceBackOnceAndDisplacedTicketsAreIgnored) {
  admissionTable table({.total = 2, .per_ip = 2, .displace = true});
  auto a1 = table.Admit("a");
  auto a2 = table.Admit("a");
  ASSERT_TRUE(a1.ticket && a2.ticket);
  EXPECT_EQ(table.HeldWaiting(), 0);
  table.Waiting(*a1.ticket);
  table.Waiting(*a2.ticket);
  EXPECT_EQ(table.Held(), 2);
  EXPECT_EQ(table.HeldWaiting(), 2);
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
  // Without displacement a full table refuses.
  admissionTable strict({.total = 1, .per_ip = 1, .displace = false});
  EXPECT_TRUE(strict.Admit("a").ticket);
  auto refused = strict.Admit("b");
  EXPECT_FALSE(refused.ticket);
  EXPECT_FALSE(refused.displaced);
}

}  // namespace
}  // namespace marlix::ultrapeer
