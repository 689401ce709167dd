// The search service's GUESS mode driving the real GUESS client over loopback UDP, bound
// through the core's own adapter.
#include <gtest/gtest.h>

#include <set>

#include "core/detail/adapters.h"
#include "guess/client.h"
#include "guess/guess_testing.h"
#include "search/service.h"
#include "search/service_testing.h"

namespace marlix {
namespace {

using namespace std::chrono_literals;

// Two loopback responders each hold one hit, and the service, bound to the real client, has to
// bring both back within its 1500 ms timeout.
TEST(SearchOverGuess, KeyedQueriesToLoopbackRespondersComeBackAsResults) {
  guess::testing::RunningClient rc({});
  ASSERT_TRUE(rc.client);
  // One inner list per responder. Names and hashes differ, so the names found at the end show
  // which responder's answer came through.
  const std::vector<search::testing::HitResult> results[] = {
      {{1, 1000, "first song.mp3", search::testing::kSHA1A}},
      {{2, 2000, "second song.mp3", search::testing::kSHA1B}}};
  // The responders are held here until the test ends, so they can still answer while the search
  // runs.
  std::vector<std::unique_ptr<guess::testing::Responder>> responders;
  std::vector<std::string> addresses;
  for (const auto& r : results) {
    guess::testing::Responder::Options o;
    // Only the payload goes to the responder; the header built around it is dropped.
    o.hit_payload = search::testing::BuildHit(gnutella::MessageID{}, r).Payload;
    responders.push_back(std::make_unique<guess::testing::Responder>(o));
    addresses.push_back(responders.back()->Address());
  }
  rc.source.SetCandidates(addresses);

  auto service = search::New(
      {.Timeout = 1500ms, .PeerWait = 1s, .TTL = 3, .MinimumPeers = 1, .MaximumGroups = 5000},
      Logger::Discard(), nullptr);
  ASSERT_TRUE(service) << service.error().message();
  // The fixture owns the client and outlives the service.
  const std::shared_ptr<guess::Client> client(std::shared_ptr<guess::Client>{}, rc.client.get());
  (*service)->SetGUESSClient(std::make_shared<core::detail::GuessSearches>(client));

  int reports = 0;
  auto outcome =
      (*service)->RunGUESSWithUpdates(Context(), "song", [&](const search::Report&) { ++reports; });
  ASSERT_FALSE(outcome.error) << outcome.error->message();  // running out its time succeeds
  std::set<std::string> names;
  // A set, because the two answers may arrive in either order.
  for (const auto& g : outcome.report.Groups) names.insert(g.Name);
  EXPECT_EQ(names, (std::set<std::string>{"first song.mp3", "second song.mp3"}));
  // Two responders with one hit packet each make 2; the equality also fails if a packet is counted
  // twice.
  EXPECT_EQ(outcome.report.QueryHitPackets, 2);
  EXPECT_EQ(outcome.report.SentPeers, 2);
  EXPECT_GE(reports, 2);
}

}  // namespace
}  // namespace marlix
