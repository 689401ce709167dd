/*
 * Runs the GUESS client against responders on loopback and checks which hosts a search asks, in
 * what order, with which keys, and what it counts. Unless it is refused, a search here goes on
 * until its context ends, so searchUntil runs it on a second thread, polls a condition and then
 * cancels. The tests compare the returned Stats, the client's own Snapshot and the messages the
 * responders recorded. Rules about time or the exact content of a wave are checked with a
 * FakeClock and direct calls to nextWave and queryKey.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/bytes_testing.h"
#include "base/queue.h"
#include "gnutella/ggep.h"
#include "gnutella/query.h"
#include "guess/client.h"
#include "guess/guess_testing.h"

namespace marlix::guess {
namespace {

using namespace std::chrono_literals;
using marlix::testing::B;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::IPPEntry;
using ::testing::Not;
using testing::Pong;
using testing::PongPayload;
using testing::Responder;
using testing::RunningClient;
using testing::With;
using testing::Within;
using Options = Responder::Options;

// Only the first byte varies, so different n give different IDs, and the fixed bytes keep every ID
// from being all zero, which Search refuses. Byte 8 is 0xFF and byte 15 is 0, as in the GUIDs of
// modern Gnutella nodes.
gnutella::MessageID searchID(std::uint8_t n) {
  return gnutella::MessageID{n, 0x5E, 0xA7, 0xC4, 1, 2, 3, 4, 0xFF, 5, 6, 7, 8, 9, 10, 0};
}

// Keeps the order of the responders, so index i in the candidate list and in rs means the same
// host.
std::vector<std::string> addresses(const std::vector<std::unique_ptr<Responder>>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r->Address());
  return out;
}

// Held by pointer, so a Responder stays at its place in memory while the vector grows or is moved.
std::vector<std::unique_ptr<Responder>> startResponders(int n, Options options = {}) {
  std::vector<std::unique_ptr<Responder>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<Responder>(options));
  return out;
}

// The flags word searchUntil's queries carry: a reachable node's, so that it shows it is
// the caller's word and not the builder's default.
constexpr std::uint16_t kReachableFlags = gnutella::QueryFlags(true);

// Runs a search until `done` holds (or the wait limit passes), then cancels it.
SearchResult searchUntil(Client& client, std::string_view query, const gnutella::MessageID& id,
                         const std::function<bool()>& done, HitCallback on_hit = nullptr) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  SearchResult result;
  // The thread gets its own copy of the context but writes result by reference, so result may be
  // read only after the join.
  std::thread t(
      [&, ctx = ctx] { result = client.Search(ctx, query, id, kReachableFlags, on_hit); });
  auto until = std::chrono::steady_clock::now() + testing::kWaitLimit;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // This calls done once more after the loop, so a condition must still hold when it is asked
  // again. A failure is only recorded, because the thread must still be cancelled and joined
  // below.
  EXPECT_TRUE(done()) << "the search did not get there in time";
  // Must come before the join: the search ends only with its context, and this one has no
  // deadline.
  cancel();
  t.join();
  return result;
}

TEST(WavesTest, SeventyFiveHostsInWavesOfTen) {
  RunningClient rc({});
  auto rs = startResponders(80);
  rc.source.SetCandidates(addresses(rs));

  // The condition reads the client-wide counters, which equal this search's own because the client
  // has run no other.
  auto result = searchUntil(*rc.client, "abc", searchID(1),
                            [&] { return rc.client->Snapshot().Acknowledgements == 75; });
  EXPECT_TRUE(result.error && result.error->Is(ErrCanceled()));
  // Fields left unset keep their defaults, so the comparison also demands that nothing else was
  // counted, such as a key cache hit.
  Stats want;
  want.HostsAttempted = 75;
  want.QueriesSent = 75;
  want.QueryKeysRequested = 75;
  want.Acknowledgements = 75;
  EXPECT_EQ(result.stats, want);
  // One candidate request per wave: 7 waves of 10 and a last one of 5.
  EXPECT_THAT(rc.source.Requests(), ElementsAreArray(std::vector<int>(8, 500)));
  // Candidates are taken in list order up to the limit of 75, so the last five of the 80 hear no
  // query.
  for (int i = 0; i < 80; ++i)
    EXPECT_EQ(rs[i]->CountOfType(gnutella::kTypeQuery), i < 75 ? 1u : 0u) << i;
  for (const auto& r : rs[0]->Messages()) {
    if (r.msg.Header.Type != gnutella::kTypeQuery) continue;
    EXPECT_EQ(gnutella::ParseQueryPayload(r.msg.Payload).value().Flags, kReachableFlags);
  }
}

TEST(WavesTest, NextWaveTakesFreshHostsBeforeRecentOnes) {
  FakeClock clock;
  testing::FakeHostSource source;
  // The client gets plain pointers to the clock and the source, which are declared first and so
  // outlive it.
  auto made = Client::New(&source, Logger::Discard(), {}, ClientOptions{&clock, nullptr});
  ASSERT_TRUE(made.has_value());
  Client& client = **made;

  std::vector<std::string> hosts;
  for (int i = 1; i <= 12; ++i) hosts.push_back(fmt::format("198.51.100.{}:6346", i));
  source.SetCandidates(hosts);
  // Marks the first three hosts as asked for " Foo ". The waves below ask for "foo", so this also
  // checks that case and outer spaces do not make another text.
  for (int i = 0; i < 3; ++i) client.markQueried(" Foo ", hosts[i]);
  clock.Advance(29min);

  std::unordered_set<std::string> queried;
  // Nine hosts are fresh and a wave may hold ten, yet the tenth place stays empty: recent hosts
  // are not mixed into a wave that has fresh ones.
  auto first = client.nextWave("foo", queried, 75);
  EXPECT_EQ(first, std::vector<std::string>(hosts.begin() + 3, hosts.end()));
  // nextWave does not add to the set it is given; the caller records the wave, or the same nine
  // would come again.
  queried.insert(first.begin(), first.end());
  EXPECT_EQ(client.nextWave("foo", queried, 75),
            std::vector<std::string>(hosts.begin(), hosts.begin() + 3));
  // Another text, or the end of the cool-down, makes them fresh again.
  EXPECT_EQ(client.nextWave("bar", queried, 75).size(), 3u);
  // Now 30 minutes have passed since the marks, so all twelve hosts are fresh and the wave stops
  // at ten. It also shows that nextWave leaves no mark itself: had it marked the nine returned a
  // minute ago, only three would be fresh.
  clock.Advance(1min);
  EXPECT_EQ(client.nextWave("foo", {}, 75).size(), 10u);

  struct Case {
    std::string_view name;
    std::vector<std::string> candidates;
    std::unordered_set<std::string> queried;
    int room;
    std::vector<std::string> want;
  };
  // No host here was ever marked as queried, so only parsing, repeats, the queried set and room
  // decide the result. In the first case the mapped IPv6 form and the plain one become the same
  // text, leaving two hosts out of four candidates.
  const std::vector<Case> kCases = {
      {"one host in two forms, and junk",
       {"[::ffff:1.2.3.4]:6346", "nonsense", "1.2.3.4:6346", " 5.6.7.8:06346"},
       {},
       75,
       {"1.2.3.4:6346", "5.6.7.8:6346"}},
      {"hosts of earlier waves are skipped",
       {"1.2.3.4:1", "1.2.3.4:2"},
       {"1.2.3.4:1"},
       75,
       {"1.2.3.4:2"}},
      {"room limits the wave",
       {"1.2.3.4:1", "1.2.3.4:2", "1.2.3.4:3"},
       {},
       2,
       {"1.2.3.4:1", "1.2.3.4:2"}},
      {"no room", {"1.2.3.4:1"}, {}, 0, {}},
  };
  for (const Case& c : kCases) {
    source.SetCandidates(c.candidates);
    EXPECT_EQ(client.nextWave("foo", c.queried, c.room), c.want) << c.name;
  }
}

TEST(WavesTest, RecentHostsWaitForTheFreshWave) {
  RunningClient rc({});
  auto rs = startResponders(12);
  auto all = addresses(rs);

  // The first search sends Foo to the first three hosts.
  rc.source.SetCandidates({all.begin(), all.begin() + 3});
  // Compares for equality, so a host that got one query too many never satisfies the condition and
  // the wait times out.
  auto received = [&](int i, std::size_t n) {
    return rs[i]->CountOfType(gnutella::kTypeQuery) == n;
  };
  // Waiting for all three queries makes sure that the hosts are marked and their keys cached
  // before the second search starts.
  searchUntil(*rc.client, " Foo ", searchID(1),
              [&] { return received(0, 1) && received(1, 1) && received(2, 1); });

  // The fresh hosts hold back their keys: while they do, the recent hosts must not hear
  // anything, since the first wave holds only fresh hosts.
  for (int i = 3; i < 12; ++i) rs[i]->Hold();
  rc.source.SetCandidates(all);
  // Lets the check inside the condition run once, although the condition is polled every
  // millisecond.
  std::atomic<bool> checked{false};
  auto result = searchUntil(*rc.client, "foo", searchID(2), [&] {
    if (!checked) {
      int pinged = 0;
      for (int i = 3; i < 12; ++i) pinged += rs[i]->CountOfType(gnutella::kTypePing) > 0 ? 1 : 0;
      if (pinged < 5) return false;  // all five workers are waiting for a fresh host's key
      for (int i = 0; i < 3; ++i) EXPECT_EQ(rs[i]->Messages().size(), 2u) << i;  // ping, query
      // From here on the recent hosts may get a second query, so the count of two messages must
      // not be checked again.
      checked = true;
      // The held keys now go out, the fresh wave can finish and the recent hosts get their turn.
      for (int i = 3; i < 12; ++i) rs[i]->Release();
    }
    // The counts include the first search: the first three hosts end with two queries each, the
    // other nine with one.
    for (int i = 0; i < 12; ++i)
      if (!received(i, i < 3 ? 2 : 1)) return false;
    return true;
  });
  Stats want;
  want.HostsAttempted = 12;
  want.QueriesSent = 12;
  // Only the nine fresh hosts need a key request; the first three still have keys cached from the
  // first search, which gives the three cache hits.
  want.QueryKeysRequested = 9;
  want.QueryKeyCacheHits = 3;
  want.Acknowledgements = result.stats.Acknowledgements;  // still arriving when cancelled
  EXPECT_EQ(result.stats, want);
}

TEST(WavesTest, KeysAreCachedAndRenewedAfterTheirLifetime) {
  FakeClock clock;
  RunningClient rc({}, ClientOptions{&clock, nullptr});
  Responder r;
  rc.source.SetCandidates({r.Address()});
  // n is captured by value because the returned condition outlives this call. The responder counts
  // over its whole life, so each later search waits for a total one higher.
  auto queries = [&](std::size_t n) {
    return [&, n] { return r.CountOfType(gnutella::kTypeQuery) == n; };
  };

  auto first = searchUntil(*rc.client, "abc", searchID(1), queries(1));
  EXPECT_EQ(first.stats.QueryKeysRequested, 1);
  EXPECT_EQ(first.stats.QueryKeyCacheHits, 0);

  // One nanosecond short of the lifetime the key must still serve; the next step of 1ns reaches
  // exactly 23 hours, where it must already have expired.
  clock.Advance(23h - 1ns);
  auto cached = searchUntil(*rc.client, "abc", searchID(2), queries(2));
  EXPECT_EQ(cached.stats.QueryKeysRequested, 0);
  EXPECT_EQ(cached.stats.QueryKeyCacheHits, 1);

  clock.Advance(1ns);
  auto renewed = searchUntil(*rc.client, "abc", searchID(3), queries(3));
  EXPECT_EQ(renewed.stats.QueryKeysRequested, 1);
  EXPECT_EQ(renewed.stats.QueryKeyCacheHits, 0);
  // One ping for the first search and one for the renewal; the search in between sent none.
  EXPECT_EQ(r.CountOfType(gnutella::kTypePing), 2u);
  // The lifetime holds also where no search start prunes the cache first.
  clock.Advance(23h);
  // Calls queryKey directly, 23 hours after the renewal, so the lookup itself must notice that the
  // key is too old.
  EXPECT_TRUE(rc.client->queryKey(Within(testing::kWaitLimit), r.Address()).requested);
  for (const auto& m : r.Messages())
    EXPECT_EQ(m.from, r.Messages().front().from) << "every datagram comes from the one socket";
}

// The way the search service runs a GUESS search: the client's Search on a task of its own
// with a deadline, every hit handed to the service's non-blocking intake, the service's
// thread reading them from the search's inbox.
TEST(WavesTest, KeyedQueriesBringTheRespondersHits) {
  RunningClient rc({});
  const Bytes key{0x11, 0x22, 0x33};
  const std::vector<gnutella::GGEPExtension> ack_ipp = {
      {"IPP", marlix::testing::Cat({IPPEntry({20, 0, 0, 1}, 1), IPPEntry({20, 0, 0, 2}, 2),
                                    IPPEntry({20, 0, 0, 3}, 3), IPPEntry({20, 0, 0, 4}, 4)})}};
  // This host gives out no key and answers no query; it sends only what the callback below tells
  // it to. It is declared before rs, so it outlives the callback that uses it.
  Responder spoofer(With<Options>([](Options& o) {
    o.key = std::nullopt;
    o.answer_queries = false;
  }));
  std::vector<std::unique_ptr<Responder>> rs;
  for (int i = 0; i < 3; ++i) {
    rs.push_back(std::make_unique<Responder>(With<Options>([&](Options& o) {
      o.key = key;
      o.ack_extensions = ack_ipp;
      // Each acknowledgement carries a key of its own, different from the one given for the ping,
      // so that the end of the test can tell which one the cache holds.
      o.ack_extensions.push_back({"QK", B({0x99, static_cast<std::uint8_t>(i)})});
      o.hit_payload = marlix::testing::Text(fmt::format("hit from {}", i));
      if (i == 0) {
        // Someone we never asked acknowledges the search too.
        o.after_answer = [&](Responder&, const testing::Received& got) {
          // Without this check the callback would also act on the key ping, whose message ID is
          // not the search's.
          if (got.msg.Header.Type != gnutella::kTypeQuery) return;
          // The forged pong repeats the query's message ID, so it matches the running search in
          // everything but its sender.
          spoofer.Send(got.from,
                       Pong(got.msg.Header.ID,
                            PongPayload({{"IPP", IPPEntry({66, 6, 6, 6}, 1)}, {"QK", B({0x66})}})));
        };
      }
    })));
  }
  rc.source.SetCandidates(addresses(rs));

  using Hit = std::pair<std::string, gnutella::Message>;
  BoundedQueue<Hit> inbox(2048);
  const auto id = searchID(7);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1500ms);
  BoundedQueue<SearchResult> outcome(1);
  std::thread task([&, ctx = ctx] {
    outcome.TryPush(rc.client->Search(ctx, "abc", id, gnutella::kQueryFlagsFirewalled,
                                      [&](std::string_view peer, const gnutella::Message& m) {
                                        inbox.TryPush({std::string(peer), m});
                                      }));
  });
  std::vector<Hit> hits;
  std::optional<SearchResult> result;
  // One signal serves both queues, so a single wait wakes for a hit or for the end of the search.
  auto signal = std::make_shared<Signal>();
  inbox.Attach(signal);
  outcome.Attach(signal);
  while (!result) {
    while (auto h = inbox.TryPop()) hits.push_back(std::move(*h));
    if (auto o = outcome.TryPop()) result = std::move(*o);
    // The limit of 50ms makes the loop look at both queues again even if no signal comes.
    signal->WaitUntil(Context::Background(), std::chrono::steady_clock::now() + 50ms);
  }
  // A hit may arrive between the loop's last look at the inbox and the result, so the inbox is
  // emptied once more after the join.
  task.join();
  while (auto h = inbox.TryPop()) hits.push_back(std::move(*h));

  ASSERT_TRUE(result->error.has_value());
  EXPECT_TRUE(result->error->Is(ErrDeadlineExceeded()));
  Stats want;
  want.HostsAttempted = 3;
  want.QueriesSent = 3;
  want.QueryKeysRequested = 3;
  want.Acknowledgements = 4;  // the spoofer's pong counts as an acknowledgement...
  // Three responders with four endpoints each make 12, and the spoofer's one makes 13; the search
  // counts repeated endpoints again.
  want.DiscoveredHosts = 13;  // ...and its endpoint in the search's count
  EXPECT_EQ(result->stats, want);

  std::set<std::pair<std::string, std::string>> got;
  for (const auto& [peer, m] : hits) {
    EXPECT_EQ(m.Header.Type, gnutella::kTypeQueryHit);
    EXPECT_EQ(m.Header.ID, id);
    got.emplace(peer, std::string(AsText(m.Payload)));
  }
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{rs[0]->Address(), "hit from 0"},
                                                                {rs[1]->Address(), "hit from 1"},
                                                                {rs[2]->Address(), "hit from 2"}}));

  // Each responder got a keyed query of this search with its key and the SCP byte.
  for (const auto& r : rs) {
    auto messages = r->Messages();
    // Skips the key ping that came before. The iterator points into the local list, which must
    // therefore outlive q.
    auto q = std::find_if(messages.begin(), messages.end(), [](const testing::Received& m) {
      return m.msg.Header.Type == gnutella::kTypeQuery;
    });
    ASSERT_NE(q, messages.end());
    EXPECT_EQ(q->msg.Header.ID, id);
    EXPECT_EQ(q->msg.Header.TTL, 1);
    // Built without a flags word, so equality of the whole message also shows that the builder's
    // default is the firewalled word this search passed.
    auto want_query = gnutella::NewGuessQueryMessage("abc", key, 0x00, id);
    ASSERT_TRUE(want_query.has_value());
    EXPECT_EQ(q->msg, *want_query);
  }

  // Only the endpoints of hosts we asked went to the host source.
  auto remembered = rc.source.Remembered();
  EXPECT_EQ(remembered.size(), 3u);
  for (const auto& list : remembered)
    EXPECT_THAT(list, ElementsAre("20.0.0.1:1", "20.0.0.2:2", "20.0.0.3:3", "20.0.0.4:4"));
  Stats life = rc.client->Snapshot();
  // The three lists name the same four endpoints, so the client-wide count is 4 where the search's
  // was 13, and the spoofer's endpoint is not in it.
  EXPECT_EQ(life.DiscoveredHosts, 4);
  EXPECT_EQ(life.QueryHits, 3);

  // An acknowledgement's key replaces the cached one, but only from a host we queried.
  auto refreshed = rc.client->queryKey(Within(testing::kWaitLimit), rs[2]->Address());
  EXPECT_TRUE(refreshed.cacheHit);
  EXPECT_EQ(refreshed.key, B({0x99, 2}));
  // The spoofer never answers a ping, so a short wait is enough. A cache hit here would mean that
  // its forged key had been stored.
  auto spoofed = rc.client->queryKey(Within(50ms), spoofer.Address());
  EXPECT_FALSE(spoofed.cacheHit);
  EXPECT_TRUE(spoofed.requested);

  // A hit that comes after the search returned reaches nobody.
  rs[1]->Send(rc.LoopbackV4(), gnutella::MakeMessage(id, gnutella::kTypeQueryHit, 1, 0, B({1})));
  Responder sync;
  // The late hit was sent to the client's socket before this exchange started, so a finished key
  // exchange stands in for a sleep before checking that nothing arrived.
  ASSERT_FALSE(rc.client->queryKey(Within(testing::kWaitLimit), sync.Address()).error);
  EXPECT_EQ(inbox.size(), 0u);
  EXPECT_EQ(rc.client->Snapshot().QueryHits, 3);
}

TEST(WavesTest, UnansweredKeyRequestCountsAsAttemptedAndRequested) {
  // The key timeout is much shorter than the search's 300ms, so the request expires while the
  // search still runs; the counts of one show that the host is not tried again.
  RunningClient rc(With<Config>([](Config& c) { c.QueryKeyTimeout = 50ms; }));
  Responder silent(With<Options>([](Options& o) { o.key = std::nullopt; }));
  rc.source.SetCandidates({silent.Address()});
  auto result = rc.client->Search(Within(300ms), "abc", searchID(1),
                                  gnutella::kQueryFlagsFirewalled, nullptr);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_TRUE(result.error->Is(ErrDeadlineExceeded()));
  Stats want;
  want.HostsAttempted = 1;
  want.QueryKeysRequested = 1;
  EXPECT_EQ(result.stats, want);
  EXPECT_EQ(silent.CountOfType(gnutella::kTypeQuery), 0u);
}

TEST(WavesTest, NoCandidatesSendsNothingUntilTheDeadline) {
  RunningClient rc({});
  Context ctx = Within(100ms);
  auto result =
      rc.client->Search(ctx, "abc", searchID(1), gnutella::kQueryFlagsFirewalled, nullptr);
  // A finished context proves that Search waited for the deadline and did not return early for
  // lack of hosts.
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(result.error.has_value());
  EXPECT_TRUE(result.error->Is(ErrDeadlineExceeded()));
  EXPECT_EQ(result.stats, Stats{});
  EXPECT_EQ(rc.client->Snapshot().DatagramsOut, 0);
}

TEST(WavesTest, SearchRefusals) {
  RunningClient rc({});
  // The context has no deadline, so this call returns only because the ID is refused before any
  // waiting.
  auto zero = rc.client->Search(Context::Background(), "abc", gnutella::MessageID{},
                                gnutella::kQueryFlagsFirewalled, nullptr);
  ASSERT_TRUE(zero.error.has_value());
  EXPECT_EQ(zero.error->message(), "GUESS query message ID is zero");

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread running([&, ctx = ctx] {
    rc.client->Search(ctx, "abc", searchID(4), gnutella::kQueryFlagsFirewalled, nullptr);
  });
  // The first search has registered once it asked for candidates.
  auto until = std::chrono::steady_clock::now() + testing::kWaitLimit;
  // Starting the second search earlier could let it register the ID first, and then the wrong one
  // would be refused.
  while (rc.source.Requests().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  auto twice = rc.client->Search(Context::Background(), "abc", searchID(4),
                                 gnutella::kQueryFlagsFirewalled, nullptr);
  ASSERT_TRUE(twice.error.has_value());
  EXPECT_EQ(twice.error->message(), "GUESS query message ID collision");
  // Ends the first search, which has no deadline, so that the join can return.
  cancel();
  running.join();
}

}  // namespace
}  // namespace marlix::guess
