// The search service's GUESS mode driving the real GUESS client over loopback UDP, bound
// through a thin adapter as the core binds them.
#include <gtest/gtest.h>

#include <set>

#include "guess/client.h"
#include "guess/guess_testing.h"
#include "search/service.h"
#include "search/service_testing.h"

namespace marlix {
namespace {

using namespace std::chrono_literals;

// What the core's adapter does: the search service's view of the GUESS client.
class GuessAdapter final : public search::GUESSClient {
 public:
  explicit GuessAdapter(guess::Client& client) : client_(client) {}
  search::GUESSSearchResult Search(const Context& ctx, std::string_view query,
                                   const gnutella::MessageID& id, std::uint16_t query_flags,
                                   search::GUESSHitCallback on_hit) override {
    guess::SearchResult r = client_.Search(ctx, query, id, query_flags, std::move(on_hit));
    search::GUESSSearchResult out;
    out.stats.HostsAttempted = static_cast<int>(r.stats.HostsAttempted);
    out.stats.QueriesSent = static_cast<int>(r.stats.QueriesSent);
    out.stats.QueryKeysRequested = static_cast<int>(r.stats.QueryKeysRequested);
    out.stats.QueryKeyCacheHits = static_cast<int>(r.stats.QueryKeyCacheHits);
    out.stats.Acknowledgements = static_cast<int>(r.stats.Acknowledgements);
    out.stats.DiscoveredHosts = static_cast<int>(r.stats.DiscoveredHosts);
    out.error = std::move(r.error);
    return out;
  }

 private:
  guess::Client& client_;
};

TEST(SearchOverGuess, KeyedQueriesToLoopbackRespondersComeBackAsResults) {
  guess::testing::RunningClient rc({});
  ASSERT_TRUE(rc.client);
  const std::vector<search::testing::HitResult> results[] = {
      {{1, 1000, "first song.mp3", search::testing::kSHA1A}},
      {{2, 2000, "second song.mp3", search::testing::kSHA1B}}};
  std::vector<std::unique_ptr<guess::testing::Responder>> responders;
  std::vector<std::string> addresses;
  for (const auto& r : results) {
    guess::testing::Responder::Options o;
    o.hit_payload = search::testing::BuildHit(gnutella::MessageID{}, r).Payload;
    responders.push_back(std::make_unique<guess::testing::Responder>(o));
    addresses.push_back(responders.back()->Address());
  }
  rc.source.SetCandidates(addresses);

  auto service = search::New(
      {.Timeout = 1500ms, .PeerWait = 1s, .TTL = 3, .MinimumPeers = 1, .MaximumGroups = 5000},
      Logger::Discard(), nullptr);
  ASSERT_TRUE(service) << service.error().message();
  (*service)->SetGUESSClient(std::make_shared<GuessAdapter>(*rc.client));

  int reports = 0;
  auto outcome =
      (*service)->RunGUESSWithUpdates(Context(), "song", [&](const search::Report&) { ++reports; });
  ASSERT_FALSE(outcome.error) << outcome.error->message();  // running out its time succeeds
  std::set<std::string> names;
  for (const auto& g : outcome.report.Groups) names.insert(g.Name);
  EXPECT_EQ(names, (std::set<std::string>{"first song.mp3", "second song.mp3"}));
  EXPECT_EQ(outcome.report.QueryHitPackets, 2);
  EXPECT_EQ(outcome.report.SentPeers, 2);
  EXPECT_GE(reports, 2);
}

}  // namespace
}  // namespace marlix
