/*
 * Checks the store's selection methods and counts through real Store objects built from hand-made
 * records. Each test varies a few fields, such as failures, times, vendor or family, opens a store
 * on them through the fixture or openWith, and compares the returned addresses with a written-out
 * expectation. Order matters where address lists are compared, and only membership where sets are.
 * Times are offsets from the fixture's fake clock, whose now() is also passed to the methods that
 * take a time.
 */
#include "peers/candidates.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "peers/host_store.h"
#include "peers/host_store_testing.h"

namespace marlix::peers {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testing::addressesOf;
using testing::at;
using testing::makeRecord;
using testing::openWith;
using testing::TempDir;
using Addresses = std::vector<std::string>;

const netmode::Mode kIPv4{"ipv4"}, kIPv6{"ipv6"}, kDual{"dual"};

// Supplies a temporary directory, a clock set to a fixed moment and a shortcut for opening a store
// on given records. No test here moves the clock, so offsets such as now() - 1h are all measured
// from the same instant.
class CandidatesTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> open(const std::vector<Record>& records, AddressBanCheck banned = {}) {
    return openWith(dir_ / "peers.json", records, clock_, std::move(banned));
  }
  Time now() const { return clock_.Now(); }

  TempDir dir_;
  FakeClock clock_{at("2026-01-05T09:30:00Z")};
};

// An empty store and a request for no hosts must both give an empty result.
// UnknownVendorCandidateNetwork has no n, so it shows emptiness as a missing optional.
TEST_F(CandidatesTest, NothingAskedOrNothingThere) {
  auto empty = open({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->UnknownVendorCandidateNetwork(nullptr, now(), kDual));
  EXPECT_TRUE(empty->CandidatesNetwork(1, nullptr, now(), kDual).empty());

  auto store = open({makeRecord("1.1.1.1:1"), makeRecord("1.1.1.2:1")});
  ASSERT_TRUE(store);
  // The -1 matters because n is later cast to an unsigned size, where it would become a huge limit
  // instead of none; the early return in each method prevents that.
  for (int n : {0, -1}) {
    EXPECT_TRUE(store->CandidatesNetwork(n, nullptr, now(), kDual).empty());
    EXPECT_TRUE(store->CandidatesBalancedNetwork(n, nullptr, now(), "MRLX", 1, kDual).empty());
    EXPECT_TRUE(store->Candidates(n, nullptr, now()).empty());
    EXPECT_TRUE(store->CandidatesBalanced(n, nullptr, now(), "MRLX", 1).empty());
    EXPECT_TRUE(store->GuessCandidatesNetwork(n, nullptr, kDual).empty());
    EXPECT_TRUE(store->GuessCandidates(n, nullptr).empty());
  }
}

TEST_F(CandidatesTest, DialOrder) {
  Record proven = makeRecord("9.9.9.9:1");
  proven.LastSuccess = now() - 1h;
  Record fresh = makeRecord("8.8.8.8:1");
  fresh.LastSeen = now() - 1s;
  Record old = makeRecord("7.7.7.7:1");  // seen long ago
  Record twin = old;                     // same history, larger address
  twin.Address = "7.7.7.8:1";
  // This host has the most recent success and the smallest address, yet its two failures must put
  // it last, which shows that failures are compared before anything else.
  Record failing = makeRecord("1.1.1.1:1");
  failing.FailureCount = 2;
  failing.LastSuccess = now() - 1s;

  // Fewer failures first; then a success (however old) before none; then latest
  // sighting; then the address.
  const Addresses want = {"9.9.9.9:1", "8.8.8.8:1", "7.7.7.7:1", "7.7.7.8:1", "1.1.1.1:1"};
  // The records go in as the exact reverse of the expected order, so a method that merely kept the
  // input order would fail.
  auto store = open({failing, twin, old, fresh, proven});
  ASSERT_TRUE(store);
  EXPECT_EQ(addressesOf(store->CandidatesNetwork(10, nullptr, now(), kDual)), want);
  EXPECT_EQ(addressesOf(store->Candidates(10, nullptr, now())), want);
  // Asking for two of five covers the case where the partial sort orders only the front of the
  // list.
  EXPECT_EQ(addressesOf(store->CandidatesNetwork(2, nullptr, now(), kDual)),
            (Addresses{"9.9.9.9:1", "8.8.8.8:1"}));

  // The single-best scan agrees with the sorted list at every step of exclusion.
  ExclusionSet exclude;
  // Each round excludes the winners so far, so the scan for n = 1 must return the next address in
  // want. After five rounds nothing is left, which the check after the loop confirms.
  for (const std::string& next : want) {
    auto one = store->CandidatesNetwork(1, &exclude, now(), kDual);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].Address, next);
    exclude.insert(next);
  }
  EXPECT_TRUE(store->CandidatesNetwork(1, &exclude, now(), kDual).empty());

  // One failure on the proven host puts the unproven one ahead of it.
  proven.FailureCount = 1;
  TempDir other;
  auto second = openWith(other / "peers.json", {proven, fresh}, clock_);
  ASSERT_TRUE(second);
  EXPECT_EQ(addressesOf(second->CandidatesNetwork(2, nullptr, now(), kDual)),
            (Addresses{"8.8.8.8:1", "9.9.9.9:1"}));
}

// Each record stands for one filter case: due exactly now, due one nanosecond later, an IPv6
// literal, a host name, and a family stored in unusual letter case.
TEST_F(CandidatesTest, BackoffAndFamilyFilters) {
  Record due = makeRecord("1.1.1.1:1");
  due.NextAttempt = now();
  Record later = makeRecord("1.1.1.2:1");
  later.NextAttempt = now() + 1ns;
  Record v6 = makeRecord("[2a0b:1a6::1]:1");
  Record host = makeRecord("peer.example:1");
  Record edited = makeRecord("1.1.1.3:1");
  // Despite the capitals this record must pass in IPv4 mode and be refused in IPv6 mode, so the
  // family filter accepts this spelling, whereas Stats counts only the lower-case one.
  edited.AddressFamily = "IPv4";
  auto store = open({due, later, v6, host, edited});
  ASSERT_TRUE(store);

  using Set = std::set<std::string>;
  // Reduces a result to its set of addresses, because this test is about which hosts pass and not
  // about their order.
  auto set = [](const std::vector<Record>& rs) {
    Set s;
    for (const Record& r : rs) s.insert(r.Address);
    return s;
  };
  EXPECT_EQ(set(store->CandidatesNetwork(10, nullptr, now(), kDual)),
            (Set{"1.1.1.1:1", "[2a0b:1a6::1]:1", "peer.example:1", "1.1.1.3:1"}));
  EXPECT_EQ(set(store->CandidatesNetwork(10, nullptr, now(), kIPv4)),
            (Set{"1.1.1.1:1", "peer.example:1", "1.1.1.3:1"}));
  // The host name appears here and in the IPv4 result above: a name is not tied to one family, so
  // neither single-family mode drops it.
  EXPECT_EQ(set(store->CandidatesNetwork(10, nullptr, now(), kIPv6)),
            (Set{"[2a0b:1a6::1]:1", "peer.example:1"}));
  // The mode-less form has no family filter; backed-off hosts stay out.
  EXPECT_EQ(set(store->Candidates(10, nullptr, now())),
            set(store->CandidatesNetwork(10, nullptr, now(), kDual)));
  // Moving the time forward by one nanosecond makes the fifth host due, so the count rises from
  // four to five.
  EXPECT_EQ(set(store->CandidatesNetwork(10, nullptr, now() + 1ns, kDual)).size(), 5u);
  // GUESS ignores back-off but keeps the family filter.
  EXPECT_EQ(set(store->GuessCandidates(10, nullptr)).size(), 5u);
  // The host in back-off is missing here only because it is IPv4; the GUESS methods do not look at
  // NextAttempt.
  EXPECT_EQ(set(store->GuessCandidatesNetwork(10, nullptr, kIPv6)),
            (Set{"[2a0b:1a6::1]:1", "peer.example:1"}));
  const ExclusionSet exclude = {"1.1.1.2:1", "peer.example:1"};
  EXPECT_EQ(set(store->GuessCandidatesNetwork(10, &exclude, kIPv4)),
            (Set{"1.1.1.1:1", "1.1.1.3:1"}));
}

// Two hosts have just one of the two fields filled, and neither may be offered. Of the remaining
// two, the one with whitespace in both fields was seen an hour ago and wins over the one seen two
// hours ago; once it is excluded, the other follows.
TEST_F(CandidatesTest, UnknownVendorCandidate) {
  Record known_vendor = makeRecord("1.1.1.1:1");
  known_vendor.VendorCode = "GTKG";
  Record known_agent = makeRecord("1.1.1.2:1");
  known_agent.UserAgent = "SomeClient/1";
  Record blank = makeRecord("1.1.1.3:1");
  blank.VendorCode = " ";
  blank.UserAgent = "\t";
  blank.LastSeen = now() - 1h;
  Record unknown = makeRecord("1.1.1.4:1");
  unknown.LastSeen = now() - 2h;
  auto store = open({known_vendor, known_agent, blank, unknown});
  ASSERT_TRUE(store);

  auto best = store->UnknownVendorCandidateNetwork(nullptr, now(), kDual);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->Address, "1.1.1.3:1");
  const ExclusionSet exclude = {"1.1.1.3:1"};
  best = store->UnknownVendorCandidateNetwork(&exclude, now(), kDual);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->Address, "1.1.1.4:1");
  // The four hosts are IPv4 literals, so IPv6 mode leaves no candidate and the optional is empty.
  EXPECT_FALSE(store->UnknownVendorCandidateNetwork(nullptr, now(), kIPv6));
}

TEST_F(CandidatesTest, BalancedSelection) {
  // Five eligible hosts whose dial order is X1, M1, X2, M2, X3 (by latest sighting).
  std::vector<Record> records;
  const std::pair<std::string_view, std::string_view> hosts[] = {{"1.1.1.1:1", ""},
                                                                 {"2.2.2.2:1", "MRLX"},
                                                                 {"3.3.3.3:1", "GTKG"},
                                                                 {"4.4.4.4:1", "mrlx"},
                                                                 {"5.5.5.5:1", ""}};
  for (std::size_t i = 0; i < std::size(hosts); ++i) {
    Record r = makeRecord(std::string(hosts[i].first));
    r.VendorCode = std::string(hosts[i].second);
    // Each host was seen one minute earlier than the one before it, which makes the dial order
    // equal to the array order.
    r.LastSeen = now() - std::chrono::minutes(i);
    records.push_back(r);
  }
  auto store = open(records);
  ASSERT_TRUE(store);

  struct Case {
    std::string_view name;
    int n;
    std::string_view preferred;
    int quota;
    Addresses want;
  };
  const Case cases[] = {
      {"quota 1 puts one preferred host first",
       4,
       "MRLX",
       1,
       {"2.2.2.2:1", "1.1.1.1:1", "3.3.3.3:1", "4.4.4.4:1"}},
      {"quota 2", 4, "MRLX", 2, {"2.2.2.2:1", "4.4.4.4:1", "1.1.1.1:1", "3.3.3.3:1"}},
      {"code trimmed and compared in any case", 2, " mrlx ", 5, {"2.2.2.2:1", "4.4.4.4:1"}},
      {"one slot, quota 1", 1, "MRLX", 1, {"2.2.2.2:1"}},
      {"quota 0 is plain dial order", 3, "MRLX", 0, {"1.1.1.1:1", "2.2.2.2:1", "3.3.3.3:1"}},
      {"blank code is plain dial order", 3, "  ", 2, {"1.1.1.1:1", "2.2.2.2:1", "3.3.3.3:1"}},
      {"other vendor", 2, "GTKG", 1, {"3.3.3.3:1", "1.1.1.1:1"}},
      {"n beyond the store",
       9,
       "MRLX",
       1,
       {"2.2.2.2:1", "1.1.1.1:1", "3.3.3.3:1", "4.4.4.4:1", "5.5.5.5:1"}},
  };
  // Both forms must agree on each case, since dual mode turns none of these hosts away and none is
  // in back-off.
  for (const Case& c : cases) {
    EXPECT_EQ(addressesOf(store->CandidatesBalancedNetwork(c.n, nullptr, now(), c.preferred,
                                                           c.quota, kDual)),
              c.want)
        << c.name;
    EXPECT_EQ(addressesOf(store->CandidatesBalanced(c.n, nullptr, now(), c.preferred, c.quota)),
              c.want)
        << c.name;
  }

  // Only preferred hosts eligible: the quota is a preference, not a cap.
  const ExclusionSet others = {"1.1.1.1:1", "3.3.3.3:1", "5.5.5.5:1"};
  Record third = makeRecord("6.6.6.6:1");
  third.VendorCode = "MRLX";
  third.LastSeen = now() - 10min;
  records.push_back(third);
  TempDir dir;
  auto more = openWith(dir / "peers.json", records, clock_);
  ASSERT_TRUE(more);
  EXPECT_EQ(addressesOf(more->CandidatesBalancedNetwork(3, &others, now(), "MRLX", 2, kDual)),
            (Addresses{"2.2.2.2:1", "4.4.4.4:1", "6.6.6.6:1"}));
}

TEST_F(CandidatesTest, GuessOrders) {
  Record proven_old = makeRecord("9.9.9.9:1");
  proven_old.LastSuccess = now() - 2h;
  proven_old.FailureCount = 5;  // failures come after success in GUESS order
  Record proven_new = makeRecord("8.8.8.8:1");
  proven_new.LastSuccess = now() - 1h;
  proven_new.FailureCount = 9;
  Record seen = makeRecord("7.7.7.7:1");
  seen.LastSeen = now() - 1min;
  // Two hosts that differ only in failures: the larger address has fewer.
  Record few = makeRecord("2.2.2.2:1");
  few.FailureCount = 1;
  Record many = makeRecord("1.1.1.1:1");
  many.FailureCount = 3;
  Record backed_off = makeRecord("3.3.3.3:1");
  // A full day of back-off must not keep this host out of either GUESS list.
  backed_off.NextAttempt = now() + 24h;
  backed_off.LastSeen = now() - 30s;
  auto store = open({many, few, seen, proven_new, proven_old, backed_off});
  ASSERT_TRUE(store);

  EXPECT_EQ(
      addressesOf(store->GuessCandidates(10, nullptr)),
      (Addresses{"8.8.8.8:1", "9.9.9.9:1", "3.3.3.3:1", "7.7.7.7:1", "2.2.2.2:1", "1.1.1.1:1"}));
  EXPECT_EQ(
      addressesOf(store->GuessCandidatesNetwork(10, nullptr, kDual)),
      (Addresses{"8.8.8.8:1", "9.9.9.9:1", "3.3.3.3:1", "7.7.7.7:1", "1.1.1.1:1", "2.2.2.2:1"}));
  EXPECT_EQ(addressesOf(store->GuessCandidates(2, nullptr)), (Addresses{"8.8.8.8:1", "9.9.9.9:1"}));
  const ExclusionSet exclude = {"8.8.8.8:1"};
  EXPECT_EQ(addressesOf(store->GuessCandidatesNetwork(1, &exclude, kIPv4)),
            (Addresses{"9.9.9.9:1"}));
}

TEST_F(CandidatesTest, OnlyCandidatesAsksTheQuarantine) {
  std::vector<std::string> asked;
  // The check holds a reference to asked, which is declared before the store and therefore
  // outlives it.
  auto banned = [&](std::string_view address) {
    asked.emplace_back(address);
    return address == "1.1.1.1:1";
  };
  Record backed_off = makeRecord("3.3.3.3:1");
  backed_off.NextAttempt = now() + 1h;
  auto store = open({makeRecord("1.1.1.1:1"), makeRecord("[2a0b:1a6::2]:1"), backed_off}, banned);
  ASSERT_TRUE(store);

  EXPECT_EQ(addressesOf(store->Candidates(10, nullptr, now())), (Addresses{"[2a0b:1a6::2]:1"}));
  // The banned host must not use up the single slot: it is dropped before the list is cut to n.
  EXPECT_EQ(addressesOf(store->Candidates(1, nullptr, now())), (Addresses{"[2a0b:1a6::2]:1"}));
  // The host in back-off was never asked about, because the ban check runs after the cheaper
  // filters. A set is compared since both calls above ask about the same addresses again.
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()),
            (std::set<std::string>{"1.1.1.1:1", "[2a0b:1a6::2]:1"}));

  asked.clear();
  // With no ban check the banned host is back, giving two due hosts; GUESS also admits the one in
  // back-off and returns three. An empty asked list proves that none of these methods consulted
  // the check.
  EXPECT_EQ(store->CandidatesNetwork(10, nullptr, now(), kDual).size(), 2u);
  EXPECT_EQ(store->CandidatesBalanced(10, nullptr, now(), "MRLX", 1).size(), 2u);
  EXPECT_EQ(store->GuessCandidates(10, nullptr).size(), 3u);
  EXPECT_TRUE(asked.empty());
}

TEST_F(CandidatesTest, Stats) {
  Record proven = makeRecord("1.1.1.1:1");
  proven.LastSuccess = now();
  proven.VendorCode = "mrlx";
  Record marlix = makeRecord("[2a0b:1a6::1]:1");
  marlix.VendorCode = "MRLX";
  Record host = makeRecord("peer.example:1");
  host.VendorCode = "GTKG";
  Record edited = makeRecord("1.1.1.2:1");
  edited.AddressFamily = "IPv4";  // counted in no family
  auto store = open({proven, marlix, host, edited});
  ASSERT_TRUE(store);
  // The lower-case vendor code counts towards Marlix, giving two. The family counts add up to
  // three of four records, because the edited one belongs to none.
  EXPECT_EQ(store->Stats(),
            (StoreStats{.Total = 4, .Proven = 1, .Marlix = 2, .IPv4 = 1, .IPv6 = 1, .DNS = 1}));
}

}  // namespace
}  // namespace marlix::peers
