/*
 * Tests the page's searches by calling the app's operations by name, as the page does, with a
 * scripted core and a fake clock behind them. The fixture records each task's route and query,
 * then hands over to a function the test supplies, which can report progress, fail, or block until
 * it is cancelled. Searches run beside the test, so results are awaited by polling, and revisions
 * tell the states apart: 1 for a new task, 2 after its first report. Polls that should be held run
 * on a second thread while the test moves the clock. Tests start the core themselves, since some
 * check what happens before that.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "app/desktop_app.h"
#include "app/desktop_app_testing.h"
#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "observability/gui_transport_telemetry.h"

namespace marlix::app {
namespace {

using ::testing::ElementsAre;
using testing::Eventually;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The file that most tests find. Its content ID is this hash, a colon and the size, so the 10-byte
// clip is `kClipSHA1 + ":10"`.
const std::string kClipSHA1 = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";

// Builds a result with one plain endpoint and no source details; tests change single fields from
// there. The vendor is given in the core's raw form, because turning it into a client name is part
// of what is tested.
core::InteractiveSearchResult coreResult(std::string name, std::string vendor) {
  core::InteractiveSearchResult r;
  r.Rank = 1;
  r.ContentID = kClipSHA1 + ":10";
  r.SHA1 = kClipSHA1;
  r.Size = 10;
  r.Name = std::move(name);
  r.Sources = 1;
  r.Endpoints = {"10.0.0.1:6346"};
  r.Vendors = {std::move(vendor)};
  r.Downloadable = true;
  return r;
}

// Waits on a search's context: the route of a search that runs until it is cancelled.
core::InteractiveSearchOutcome untilCancelled(const Context& ctx) {
  // The wait is bounded, so a cancellation that never comes aborts the run instead of hanging it.
  // The error is read only once the context is done, when there is one to dereference.
  if (!marlix::testing::Eventually([&] { return ctx.Done(); }))
    marlix::testing::AbortOnHang("a search nobody cancelled");
  core::InteractiveSearchOutcome out;
  out.error = *ctx.Err();
  return out;
}

// Owns an app that is built but not started, and the record of the searches its tasks have run.
class DesktopSearchTest : public DesktopAppTest {
 protected:
  void SetUp() override {
    // The script is in place before the app is made, so no task can run without being recorded.
    script_->task_search = [this](std::string_view route, const Context& ctx,
                                  std::string_view query,
                                  const core::InteractiveSearchUpdate& update) {
      {
        // The lock covers only the recording. A route may block until it is cancelled, and
        // `calls()` must stay usable meanwhile.
        MutexLock lock(calls_mu_);
        calls_.push_back(std::string(route) + " " + std::string(query));
      }
      // Without a route the search ends at once, with an empty report and no error.
      return route_ ? route_(ctx, update) : core::InteractiveSearchOutcome{};
    };
    app_ = make();
    ASSERT_TRUE(app_);
  }
  // Also runs after tests that shut the app down themselves, so a second shutdown must do no harm.
  // Locals of the test body are gone by now; a route that is still running must not touch them.
  void TearDown() override {
    if (app_) app_->Shutdown(shellContext());
  }

  // A failed call is noted as a test failure and gives a null value, so the caller carries on. In
  // `startID` reading the missing id as a string then throws.
  Json callJSON(std::string_view name, Json args) {
    auto r = call(*app_, name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << r.error().message();
    return r ? Json::parse(*r) : Json();
  }
  std::string startID(std::string query) {
    return callJSON("StartSearch", {std::move(query)})["search_id"].get<std::string>();
  }
  // Polls without waiting (the task has changed since `since`, or the task is new).
  Json state(const std::string& id, std::uint64_t since) {
    return callJSON("GetSearchDelta", {id, since});
  }
  std::vector<std::string> calls() {
    MutexLock lock(calls_mu_);
    return calls_;
  }
  // A poll holds the call until the fake clock reaches `after` from now.
  void expectHeldFor(Duration after) {
    // Compares the exact deadline of the waiting poll, so the clock must not move between the
    // start of the poll and this call.
    const SteadyTime until = clock_.SteadyNow() + after;
    EXPECT_TRUE(Eventually([&] { return clock_.NextWaitDeadline() == until; }));
  }

  std::unique_ptr<DesktopApp> app_;
  // What each route does after it was recorded; set before the searches start.
  std::function<core::InteractiveSearchOutcome(const Context&,
                                               const core::InteractiveSearchUpdate&)>
      route_;
  // Tasks record from their own threads while the test reads.
  Mutex calls_mu_;
  std::vector<std::string> calls_ GUARDED_BY(calls_mu_);  // "<route> <query>"
};

TEST_F(DesktopSearchTest, StartsNeedTheRunningCore) {
  struct Case {
    const char* op;
    Json args;
  } cases[] = {{"StartSearch", {"q"}}, {"StartNewestSearch", Json::array()}, {"Search", {"q"}}};
  // Before the first startup the refusal is "core is starting". After a shutdown it becomes "core
  // is stopped", which the lines after the loop check.
  for (const auto& c : cases) {
    auto r = call(*app_, c.op, c.args);
    ASSERT_FALSE(r) << c.op;
    EXPECT_EQ(r.error().message(), "core is starting") << c.op;
  }
  app_->Startup(shellContext());
  app_->Shutdown(shellContext());
  EXPECT_EQ(call(*app_, "StartSearchMore", {"q"}).error().message(), "core is stopped");
  // None of the refused starts got as far as a search route.
  EXPECT_THAT(calls(), ::testing::IsEmpty());
}

TEST_F(DesktopSearchTest, EachStartRunsItsRoute) {
  app_->Startup(shellContext());
  const std::string magnet = "magnet:?xt=urn:sha1:" + kClipSHA1 + "&dn=Clip.avi&xl=10";
  // `route` is the recorded text, a route name, a space and the query. It ends in the space for
  // the newest search, whose route receives no query.
  struct Case {
    const char* op;
    Json args;
    std::string route;
    Json answer;  // without "search_id"
  } cases[] = {
      {"StartSearch", {"  free music "}, "fresh free music", {{"query", "free music"}}},
      {"StartSearchMore",
       {magnet},
       "more urn:sha1:" + kClipSHA1,
       {{"query", "urn:sha1:" + kClipSHA1},
        {"sha1", kClipSHA1},
        {"name", "Clip.avi"},
        {"size", 10}}},
      {"StartNewestSearch", Json::array(), "newest ", {{"query", "WhatIsNewXOXO"}}},
      {"StartSearch",
       {std::string(512, 'x')},
       "fresh " + std::string(512, 'x'),
       {{"query", std::string(512, 'x')}}},
  };
  for (const auto& c : cases) {
    Json answer = callJSON(c.op, c.args);
    EXPECT_THAT(answer["search_id"].get<std::string>(), MatchesRegex("[0-9a-f]{24}")) << c.op;
    answer.erase("search_id");
    // The random id is taken out first, so the rest can be compared whole and an unexpected member
    // fails the test too.
    EXPECT_EQ(answer, c.answer) << c.op;
    // Waiting for this row's search before the next start keeps `back()` on the right call.
    EXPECT_TRUE(Eventually([&] { return !calls().empty() && calls().back() == c.route; })) << c.op;
  }
  // One byte over the limit; the last row above is exactly at it.
  auto long_query = call(*app_, "StartSearch", {std::string(513, 'x')});
  EXPECT_EQ(long_query.error().message(), "search query must not exceed 512 bytes");
  EXPECT_EQ(call(*app_, "StartSearch", {" "}).error().message(), "search query is empty");
}

TEST_F(DesktopSearchTest, TasksShowTheCoresReportsAfterTheKnownFiles) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Reports once and then waits for `release`, which keeps the search running while the test looks
  // at its progress.
  route_ = [&](const Context&, const core::InteractiveSearchUpdate& update) {
    core::InteractiveSearchReport progress;
    progress.Query = "urn:sha1:" + kClipSHA1;
    progress.SentPeers = 2;
    progress.ResultGroups = 1;
    progress.Results = {coreResult("live.avi", " lime ")};
    update(progress);
    released.wait();
    core::InteractiveSearchOutcome out;
    out.report = progress;
    // The outcome has both a report and an error, as when the core gives up after some results
    // were found.
    out.error = Error("insufficient proven ultrapeers");
    return out;
  };
  {
    auto known = coreResult("known.avi", "");
    known.Vendors.clear();
    MutexLock lock(script_->mu);
    script_->known = {known};
  }
  app_->Startup(shellContext());
  // The bare hash is accepted as a query, and it is what makes the task ask the catalog for known
  // files.
  const std::string id = startID(kClipSHA1);

  Json s;
  // Revision 1 may still show the catalog's entry alone, so the test waits for 2, which includes
  // the progress report.
  ASSERT_TRUE(Eventually([&] {
    s = state(id, 0);
    return s["revision"] == 2;
  }));
  const Json& result = s["report"]["results"][0];
  EXPECT_EQ(s["report"]["result_groups"], 1);
  EXPECT_EQ(result["name"], "live.avi");  // the live name over the catalog's
  // The raw vendor " lime " is trimmed and shown by its client name.
  EXPECT_EQ(result["clients"], Json({"LimeWire"}));
  EXPECT_EQ(s["report"]["sent_peers"], 2);

  release.set_value();
  ASSERT_TRUE(Eventually([&] { return state(id, 0)["complete"] == true; }));
  s = state(id, 0);
  EXPECT_EQ(s["error"], "insufficient proven ultrapeers");
  EXPECT_EQ(s["report"]["results"][0]["name"], "live.avi");  // kept from the progress
}

TEST_F(DesktopSearchTest, PollsArePacedPerTabAndRecorded) {
  // The search reports nothing and stays open, so its revision remains 1 and a poll with `since` 1
  // has no news to return.
  route_ = [](const Context& ctx, const core::InteractiveSearchUpdate&) {
    return untilCancelled(ctx);
  };
  app_->Startup(shellContext());
  const std::string id = startID("q");
  // Recording starts after the search does, so only the polls below are counted.
  app_->TransportTelemetry().Start();

  struct Case {
    const char* op;
    Json args;
    Duration held;
    std::uint8_t route;
  } cases[] = {
      {"GetSearchDelta", {id, 1u}, 750ms, observability::kRouteSearchForeground},
      {"GetSearchBackgroundDelta", {id, 1u}, 1s, observability::kRouteSearchBackground},
  };
  for (const auto& c : cases) {
    // The poll blocks until the clock moves, so it needs its own thread. The clock is advanced
    // only once the poll is seen waiting; otherwise its deadline would be set from the later time.
    auto poll = std::async(std::launch::async, [&] { return callJSON(c.op, c.args); });
    expectHeldFor(c.held);
    clock_.Advance(c.held);
    EXPECT_EQ(poll.get()["revision"], 1) << c.op;
  }
  // An unknown id fails at once, without being held, and still counts as a foreground call.
  EXPECT_EQ(call(*app_, "GetSearch", {"nope"}).error().message(), "search not found");

  auto snap = app_->TransportTelemetry().Stop();
  // The state a held poll should return, rebuilt by hand so that the recorded response size can be
  // compared with its estimate.
  GUISearchState unchanged{
      .search_id = id, .revision = 1, .complete = false, .error = "", .report = {.query = "q"}};
  const auto& fg = snap.Routes[observability::kRouteSearchForeground];
  // Two foreground calls: the delta poll, which got a response, and the failed `GetSearch`.
  EXPECT_EQ(fg.Calls, 2u);
  EXPECT_EQ(fg.Responses, 1u);
  EXPECT_EQ(fg.Errors, 1u);
  // Only the ids count as request bytes: 24 for the real one and 4 for "nope", 28 in all. The
  // `since` argument adds nothing.
  EXPECT_EQ(fg.RequestBytes, id.size() + 4);
  EXPECT_EQ(fg.ResponseBytes,
            static_cast<std::uint64_t>(EstimateGUISearchStateResponseBytes(unchanged)));
  const auto& bg = snap.Routes[observability::kRouteSearchBackground];
  EXPECT_EQ(bg.Calls, 1u);
  EXPECT_EQ(bg.Responses, 1u);
}

TEST_F(DesktopSearchTest, ShutdownEndsRunningSearchesAndClosingEndsOne) {
  // Counts searches that have returned, from their own threads. It is a local, so both must end
  // before the test body does.
  std::atomic<int> ended{0};
  route_ = [&](const Context& ctx, const core::InteractiveSearchUpdate&) {
    auto out = untilCancelled(ctx);
    ++ended;
    return out;
  };
  app_->Startup(shellContext());
  const std::string closed = startID("a");
  const std::string open = startID("b");
  ASSERT_TRUE(call(*app_, "CloseSearch", {closed}));
  EXPECT_TRUE(Eventually([&] { return ended == 1; }));
  EXPECT_EQ(call(*app_, "GetSearch", {closed}).error().message(), "search not found");
  ASSERT_TRUE(call(*app_, "CloseSearch", {closed}));  // again: fine

  app_->Shutdown(shellContext());
  // Checked without waiting: shutdown may return only after the running search has ended.
  EXPECT_EQ(ended, 2);
  // A search that shutdown ended can still be polled, unlike a closed one, and tells the page why
  // it stopped.
  Json s = state(open, 0);
  EXPECT_EQ(s["complete"], true);
  EXPECT_EQ(s["error"], "Search canceled");
}

TEST_F(DesktopSearchTest, QueueingAContentIDTakesTheLiveResultWithTheMostSources) {
  // Two tabs show the file: the one listing more sources wins; a third shows another file
  // without any source.
  std::atomic<int> route{0};
  route_ = [&](const Context& ctx, const core::InteractiveSearchUpdate& update) {
    core::InteractiveSearchReport r;
    r.Query = "q";
    auto shown = coreResult("clip.avi", "GNUT");
    // The number of the search, counted from 0. The results depend on this order, so the loop
    // below waits for each search to report before it starts the next.
    const int n = route++;
    if (n == 1) {
      shown.SourceDetails = {core::InteractiveSearchSource{}, core::InteractiveSearchSource{}};
      shown.SourceDetails[0].Endpoint = "10.0.0.2:6346";
      shown.SourceDetails[0].ServentID = std::string(32, 'A');
      shown.SourceDetails[1].Endpoint = "10.0.0.3:6346";
    }
    if (n == 2) {
      shown.ContentID = "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD:7";
      // Without endpoints or source details, this file leaves a download nothing to fetch from.
      shown.Endpoints.clear();
    }
    r.Results = {shown};
    update(r);
    // Keeps the three searches open, so their results are still live when the download is queued.
    return untilCancelled(ctx);
  };
  app_->Startup(shellContext());
  for (const char* q : {"a", "b", "c"}) {
    const std::string id = startID(q);
    ASSERT_TRUE(Eventually([&] { return state(id, 0)["revision"] == 2; }));
  }
  (void)script_->takeCalls();

  // The blanks around the content ID are deliberate: both calls to the core below must show it
  // trimmed.
  Json queued = callJSON("QueueDownload", {" " + kClipSHA1 + ":10 "});
  EXPECT_EQ(queued["position"], 1);
  // The order matters here: the result is remembered before its content is queued.
  EXPECT_THAT(script_->takeCalls(), ElementsAre("RememberInteractiveDownload " + kClipSHA1,
                                                "QueueContent " + kClipSHA1 + ":10"));
  {
    MutexLock lock(script_->mu);
    ASSERT_FALSE(script_->jobs.empty());
    const downloads::Job& job = script_->jobs.back();
    EXPECT_EQ(job.Name, "clip.avi");
    ASSERT_EQ(job.Sources.size(), 2u);  // the listed sources, not the plain endpoint
    EXPECT_EQ(job.Sources[0].Endpoint, "10.0.0.2:6346");
    // The servent ID arrives as 32 hex digits and is kept as bytes, so each pair "AA" becomes
    // 0xAA.
    EXPECT_EQ(job.Sources[0].ServentID[0], 0xAA);
  }
  EXPECT_EQ(call(*app_, "QueueDownload", {"DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD:7"}).error().message(),
            "visible content DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD:7 has no direct source endpoint");
}

TEST_F(DesktopSearchTest, BlockingSearch) {
  // The blocking search has its own hook in the script, so the fixture's recording of tasks does
  // not see it.
  script_->search = [](const Context&, std::string_view) {
    core::InteractiveSearchOutcome out;
    out.report.Query = "q";
    out.report.ResultGroups = 1;
    out.report.Results = {coreResult("a", "RAZA")};
    return out;
  };
  app_->Startup(shellContext());
  Json report = callJSON("Search", {" q "});
  EXPECT_EQ(report["results"][0]["clients"], Json({"Shareaza"}));
  // The text as given: the core trims it.
  EXPECT_THAT(script_->takeCalls(), ElementsAre("SearchNowWithUpdates  q "));

  // This script fails for whatever text it gets, so the check is that the core's error reaches the
  // page unchanged.
  script_->search = [](const Context&, std::string_view) {
    core::InteractiveSearchOutcome out;
    out.error = Error("search query contains a reserved separator");
    return out;
  };
  EXPECT_EQ(call(*app_, "Search", {"a\x1c"}).error().message(),
            "search query contains a reserved separator");
}

}  // namespace
}  // namespace marlix::app
