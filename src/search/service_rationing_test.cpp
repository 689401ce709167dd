#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/mutex.h"
#include "base/text.h"
#include "gnutella/query.h"
#include "search/service.h"
#include "search/service_testing.h"

namespace marlix::search {
namespace {

using namespace std::chrono_literals;
using testing::FakeGUESSClient;
using testing::FakeSender;

// A service on a hand-moved clock whose searches last 10 ms, with a GUESS client. Its
// searches run through the helpers below, which move the clock through each classic search
// (by its 10 ms); the windows' figures allow for that.
struct RationingHarness {
  RationingHarness() {
    Config cfg;
    cfg.Timeout = 10ms;
    cfg.PeerWait = 1s;
    cfg.TTL = 3;
    cfg.MinimumPeers = 1;
    cfg.MaximumGroups = 100;
    ServiceOptions options;
    options.clock = &clock;
    service = std::move(New(cfg, Logger(), nullptr, options).value());
    service->SetGUESSClient(guess);
  }

  SearchOutcome fresh(std::string_view text) {
    return testing::RunOnFakeTime(
        clock, [&] { return service->RunFreshWithUpdates(Context(), text, sender, nullptr); });
  }
  SearchOutcome whatsNew(const ReportCallback& on_report = nullptr) {
    return testing::RunOnFakeTime(
        clock, [&] { return service->RunWhatsNewWithUpdates(Context(), sender, on_report); });
  }

  std::size_t classicCount() {
    MutexLock lock(sender.mu);
    return sender.broadcasts.size();
  }
  std::size_t guessCount() {
    MutexLock lock(guess->mu);
    return guess->queries.size();
  }

  FakeClock clock;
  FakeSender sender;
  std::shared_ptr<FakeGUESSClient> guess = std::make_shared<FakeGUESSClient>();
  std::unique_ptr<Service> service;
};

TEST(FreshSearch, ClassicOncePerWindowThenGUESS) {
  RationingHarness h;
  // Each step: the clock move before it, the text, whether it goes out classically.
  struct Step {
    Duration advance;
    std::string text;
    bool want_classic;
  };
  const Step steps[] = {
      {0s, "  Foo  ", true},       {0s, "foo", false},  // same text ignoring case and blanks
      {0s, "bar", true},                                // texts are rationed one by one
      {29min + 59s, "FOO", false},                      // still inside 30 minutes
      {1s, "foo", true},                                // 30 minutes after the first
      {0s, "foo", false},
  };
  std::map<std::string, Time> issued;  // last classic issue of each text
  for (const Step& s : steps) {
    SCOPED_TRACE(s.text);
    h.clock.Advance(s.advance);
    const std::size_t classic = h.classicCount();
    const std::size_t guess = h.guessCount();
    const std::string key = ToLower(TrimSpace(s.text));
    if (s.want_classic) issued[key] = h.clock.Now();
    auto out = h.fresh(s.text);
    ASSERT_TRUE(out.ok()) << out.error->message();
    EXPECT_EQ(h.classicCount() - classic, s.want_classic ? 1u : 0u);
    EXPECT_EQ(h.guessCount() - guess, s.want_classic ? 0u : 1u);
    EXPECT_EQ(out.report.Query, std::string(TrimSpace(s.text)));
    // The report says which way it went and, kept off the links, when the text may go again.
    EXPECT_EQ(out.report.SentOver, s.want_classic ? Route::kLinks : Route::kGUESS);
    EXPECT_EQ(out.report.ClassicHeldUntil,
              s.want_classic ? kZeroTime : issued[key] + kClassicReissueWindow);
  }
  MutexLock lock(h.guess->mu);
  EXPECT_EQ(h.guess->queries.front(), "foo");
}

TEST(FreshSearch, AttemptThatReachedNobodyGivesItsTurnBack) {
  RationingHarness h;
  h.sender.result = {0, std::nullopt};
  auto out = h.fresh("foo");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error->SameAs(ErrInsufficientProvenUltrapeers()));
  h.sender.result = {1, std::nullopt};
  out = h.fresh("foo");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(h.classicCount(), 2u);
  EXPECT_EQ(h.guessCount(), 0u);
}

// A wall clock set back must not keep a text away from classic sending for the length of
// the jump.
TEST(FreshSearch, ClockSetBackReopensTheWindow) {
  RationingHarness h;
  ASSERT_TRUE(h.fresh("foo").ok());
  h.clock.SetWall(h.clock.Now() - 24h);
  ASSERT_TRUE(h.fresh("foo").ok());
  EXPECT_EQ(h.classicCount(), 2u);
}

TEST(MoreSearch, GoesOverGUESS) {
  RationingHarness h;
  auto out = h.service->RunMoreWithUpdates(Context(), "  more of this ", nullptr);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(h.classicCount(), 0u);
  EXPECT_EQ(out.report.SentOver, Route::kGUESS);
  EXPECT_TRUE(IsZero(out.report.ClassicHeldUntil));  // GUESS by choice, not held back
  MutexLock lock(h.guess->mu);
  EXPECT_EQ(h.guess->queries, std::vector<std::string>{"more of this"});
}

TEST(NewestSearch, OncePerFiveMinutes) {
  struct Case {
    Duration after;
    std::string want_error;  // empty: let through
  };
  const Case cases[] = {
      {48s, "Newest can be issued once every 5 minutes; try again in 4m12s"},
      {47600ms, "Newest can be issued once every 5 minutes; try again in 4m12s"},
      {47400ms, "Newest can be issued once every 5 minutes; try again in 4m13s"},
      {240s, "Newest can be issued once every 5 minutes; try again in 1m0s"},
      {241s, "Newest can be issued once every 5 minutes; try again in 59s"},
      {299600ms, "Newest can be issued once every 5 minutes; try again in 0s"},
      {300s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    RationingHarness h;
    auto first = h.whatsNew();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.report.Query, "WhatIsNewXOXO");
    h.clock.Advance(c.after);
    int reports = 0;
    auto second = h.whatsNew([&](Report) { ++reports; });
    EXPECT_EQ(second.ok() ? "" : second.error->message(), c.want_error);
    EXPECT_EQ(h.classicCount(), c.want_error.empty() ? 2u : 1u);
    if (!c.want_error.empty()) {
      EXPECT_EQ(reports, 0);
      EXPECT_EQ(second.report, Report{});
    }
  }
}

TEST(NewestSearch, SendsTheWhatsNewQuery) {
  RationingHarness h;
  ASSERT_TRUE(h.whatsNew().ok());
  ASSERT_EQ(h.sender.Broadcasts().size(), 1u);
  const gnutella::Message q = h.sender.Broadcasts()[0];
  EXPECT_EQ(q.Header.Type, gnutella::kTypeQuery);
  EXPECT_EQ(q.Header.TTL, gnutella::kWhatsNewQueryTTL);
  auto payload = gnutella::ParseQueryPayload(q.Payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->Criteria, "WhatIsNewXOXO");
}

TEST(NewestSearch, SlotComesBackWhenNobodyWasReachedOrTheClockWentBack) {
  RationingHarness h;
  h.sender.result = {0, std::nullopt};
  auto first = h.whatsNew();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error->SameAs(ErrInsufficientProvenUltrapeers()));
  h.sender.result = {1, std::nullopt};
  ASSERT_TRUE(h.whatsNew().ok());
  h.clock.SetWall(h.clock.Now() - 1h);
  ASSERT_TRUE(h.whatsNew().ok());
  EXPECT_EQ(h.classicCount(), 3u);
}

TEST(FormatRetryIn, RoundsToTheNearestSecond) {
  struct Case {
    Duration in;
    std::string want;
  };
  const Case cases[] = {
      {252s, "4m12s"},  {60s, "1m0s"},     {59s, "59s"},  {59500ms, "1m0s"},
      {59499ms, "59s"}, {3725s, "1h2m5s"}, {400ms, "0s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatRetryIn(c.in), c.want) << c.in.count();
}

}  // namespace
}  // namespace marlix::search
