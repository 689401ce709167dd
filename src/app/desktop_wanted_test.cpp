#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/desktop_app.h"
#include "app/desktop_app_testing.h"
#include "base/eventually_testing.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "downloads/wanted_store.h"

namespace marlix::app {
namespace {

using ::testing::ElementsAre;
using testing::Eventually;
using ::testing::IsEmpty;
using testing::WriteWholeFile;

constexpr std::string_view kSHA = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

core::InteractiveSearchResult known(std::int64_t size, bool owned = false) {
  core::InteractiveSearchResult r;
  r.ContentID = fmt::format("{}:{}", kSHA, size);
  r.Name = fmt::format("file-{}.bin", size);
  r.Size = size;
  r.SHA1 = std::string(kSHA);
  r.Sources = 1;
  r.Owned = owned;
  r.Downloadable = !owned;
  return r;
}

downloads::Event event(std::string type, std::string sha1, std::string name = "",
                       std::int64_t size = 0, std::string error = "") {
  downloads::Event e;
  e.Type = std::move(type);
  e.SHA1 = std::move(sha1);
  e.Name = std::move(name);
  e.Size = size;
  e.Error = std::move(error);
  return e;
}

std::string json(const WantedAction& a) {
  JsonWriter w;
  WriteJSON(w, a);
  return w.Take();
}

class CountingOutput final : public SoundOutput {
 public:
  void Play(const Context&, ByteView) override { ++plays; }
  std::atomic<int> plays{0};
};

// A started application object that is shut down before it goes, also when an assertion
// ends the test early (its destructor would wait for the running core for ever).
struct ShutdownFirst {
  void operator()(DesktopApp* app) const {
    app->Shutdown(shell::ShellContext{});
    delete app;
  }
};
using RunningApp = std::unique_ptr<DesktopApp, ShutdownFirst>;

class WantedTest : public DesktopAppTest {
 protected:
  RunningApp start() {
    auto o = options();
    o.sound_output = sound_;
    auto app = DesktopApp::New(std::move(o));
    EXPECT_TRUE(app) << app.error().message();
    if (!app) return nullptr;
    steady0_ = clock_.SteadyNow();
    (*app)->Startup(shellContext());
    return RunningApp(app->release());
  }

  // The wishes as stored in the file.
  std::optional<downloads::WantedSHA> wish(std::string_view sha1 = kSHA) {
    auto store = downloads::OpenWantedStore((data() / "wanted-downloads.json").string());
    EXPECT_TRUE(store);
    return (*store)->Lookup(sha1);
  }
  bool canceled(std::string_view sha1 = kSHA) {
    auto store = downloads::OpenWantedStore((data() / "wanted-downloads.json").string());
    return (*store)->IsCanceled(sha1);
  }
  std::uint64_t attempts() {
    auto w = wish();
    return w ? w->Attempts : 0;
  }
  int searches() {
    MutexLock lock(script_->mu);
    return static_cast<int>(std::count(script_->calls.begin(), script_->calls.end(),
                                       "SearchNowWithUpdates urn:sha1:" + std::string(kSHA)));
  }
  // Waits until the resolver is back waiting for the tick at `at` after the start.
  bool resolverWaitsFor(Duration at) {
    return Eventually([&] { return clock_.NextWaitDeadline() == steady0_ + at; });
  }

  std::shared_ptr<CountingOutput> sound_ = std::make_shared<CountingOutput>();
  SteadyTime steady0_;
};

TEST_F(WantedTest, RequestQueuesAKnownFileOrWishesForIt) {
  auto app = start();
  ASSERT_TRUE(app);
  {
    MutexLock lock(script_->mu);
    script_->known = {known(100)};
  }
  // Exactly one downloadable file in the catalog: queued at once, no wish left.
  auto queued = app->RequestSHA1Download("urn:sha1:" + AsciiToLower(kSHA));
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_EQ(json(*queued), fmt::format(R"({{"sha1":"{}","created":false,"queued":true,)"
                                       R"("position":1,"retry_seconds":0}})",
                                       kSHA));
  EXPECT_FALSE(wish());
  // Now in the queue: asked again, refused.
  auto again = app->RequestSHA1Download(kSHA);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), fmt::format("SHA-1 {} is already queued or active", kSHA));

  // Two sizes and no size asked: ambiguous, so wished for with the magnet's name.
  {
    MutexLock lock(script_->mu);
    script_->snapshot.Downloads.Queue.clear();
    script_->known = {known(100), known(200)};
  }
  auto wished = app->RequestSHA1Download(fmt::format("magnet:?xt=urn:sha1:{}&dn=Song", kSHA));
  ASSERT_TRUE(wished) << wished.error().message();
  EXPECT_EQ(json(*wished), fmt::format(R"({{"sha1":"{}","name":"Song","created":true,)"
                                       R"("queued":false,"position":0,"retry_seconds":300}})",
                                       kSHA));
  ASSERT_TRUE(wish());
  EXPECT_EQ(wish()->Name, "Song");
}

TEST_F(WantedTest, RequestOfAnOwnedFile) {
  auto app = start();
  ASSERT_TRUE(app);
  {
    MutexLock lock(script_->mu);
    script_->known = {known(100, /*owned=*/true)};
  }
  // Another exact size than the owned one: not owned, wished for with that size.
  auto other = app->RequestSHA1Download(fmt::format("magnet:?xt=urn:sha1:{}&xl=300", kSHA));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_TRUE(other->created);
  EXPECT_EQ(other->size, 300);
  // Without a size it is the owned file: the wish goes.
  auto owned = app->RequestSHA1Download(kSHA);
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().message(), "This file is already in Downloads or a Shared folder.");
  EXPECT_FALSE(wish());
}

TEST_F(WantedTest, ARequestClearsTheCancelledMark) {
  auto app = make();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->CancelWantedSHA1(kSHA));
  EXPECT_TRUE(canceled());
  ASSERT_TRUE(app->RequestSHA1Download(kSHA));
  EXPECT_FALSE(canceled());
  EXPECT_TRUE(wish());
}

TEST_F(WantedTest, BuildMagnet) {
  auto app = make();
  ASSERT_TRUE(app);
  EXPECT_EQ(call(*app, "BuildMagnet", {"urn:sha1:" + AsciiToLower(kSHA), "a b.mp3", 42}).value(),
            nlohmann::json(fmt::format("magnet:?xt=urn:sha1:{}", kSHA)).dump());
  EXPECT_FALSE(app->BuildMagnet("not a sha1", "", 0));
}

TEST_F(WantedTest, CancelDeletesLeftoversOnlyWithoutAQueuedDownload) {
  const auto part = tmp_ / "root" / "downloads" / (".marlix-" + std::string(kSHA) + ".part");
  const auto state = data() / "download-state" / (std::string(kSHA) + ".json");
  WriteWholeFile(part, "partial");
  WriteWholeFile(state, "{}");
  auto app = make();
  ASSERT_TRUE(app);
  {
    MutexLock lock(script_->mu);
    script_->known = {known(100)};
    downloads::QueueItem item;
    item.ContentID = known(100).ContentID;
    script_->snapshot.Downloads.Queue.push_back(item);
  }
  // Queued: the download is cancelled, its files stay for the download manager.
  ASSERT_TRUE(app->CancelWantedSHA1(kSHA));
  EXPECT_THAT(script_->takeCalls(), ElementsAre("CancelContent " + known(100).ContentID));
  EXPECT_TRUE(std::filesystem::exists(part));
  // Nothing queued: the leftovers go.
  ASSERT_TRUE(app->CancelWantedSHA1(kSHA));
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_TRUE(canceled());
  EXPECT_FALSE(app->CancelWantedSHA1("bad"));
}

// The resolver's timing, on the fake clock: a wish is searched at once, then again only once
// five minutes have passed since the start of the previous attempt, whatever ticks came
// between.
TEST_F(WantedTest, ResolverRetriesEveryFiveMinutes) {
  auto app = start();
  ASSERT_TRUE(app);
  ASSERT_TRUE(resolverWaitsFor(kWantedResolverTick));
  const Time t0 = clock_.Now();
  ASSERT_TRUE(app->RequestSHA1Download(kSHA));
  ASSERT_TRUE(Eventually([&] { return attempts() == 1; }));
  EXPECT_EQ(searches(), 1);
  EXPECT_EQ(wish()->LastAttempt, t0);
  EXPECT_EQ(wish()->NextAttempt, t0 + kWantedRetryDelay);
  EXPECT_EQ(wish()->LastError, "No source found yet");

  // Ticks before the five minutes: passes without a search.
  for (int tick = 1; tick < 20; ++tick) {
    ASSERT_TRUE(resolverWaitsFor(tick * kWantedResolverTick));
    clock_.Advance(kWantedResolverTick);
  }
  ASSERT_TRUE(resolverWaitsFor(20 * kWantedResolverTick));
  EXPECT_EQ(searches(), 1);
  // The tick at five minutes: due again.
  clock_.Advance(kWantedResolverTick);
  ASSERT_TRUE(Eventually([&] { return attempts() == 2; }));
  EXPECT_EQ(searches(), 2);
  EXPECT_EQ(wish()->NextAttempt, t0 + 2 * kWantedRetryDelay);
}

// What one attempt records, by what the search and the catalog say.
TEST_F(WantedTest, ResolverAttemptOutcomes) {
  struct Case {
    std::string name;
    std::optional<std::string> search_error;
    std::vector<std::int64_t> found;    // sizes the search reports, downloadable
    std::vector<std::int64_t> catalog;  // what the search leaves in the catalog
    std::string last_error;             // empty: queued and the wish removed
  };
  const std::vector<Case> cases = {
      {"search fails", "too few proven ultrapeers", {}, {}, "too few proven ultrapeers"},
      {"nothing found", std::nullopt, {}, {}, "No source found yet"},
      {"found, catalog ambiguous",
       std::nullopt,
       {100},
       {100, 200},
       "Network reported this SHA-1 with multiple sizes; waiting for an unambiguous result"},
      {"found and queued", std::nullopt, {100}, {100}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<CoreScript>();
    script_->search = [c, script = script_.get()](const Context&, std::string_view) {
      {
        MutexLock lock(script->mu);
        for (auto size : c.catalog) script->known.push_back(known(size));
      }
      core::InteractiveSearchOutcome out;
      for (auto size : c.found) out.report.Results.push_back(known(size));
      if (c.search_error) out.error = Error(*c.search_error);
      return out;
    };
    auto app = start();
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->RequestSHA1Download(kSHA));
    if (c.last_error.empty()) {
      ASSERT_TRUE(Eventually([&] { return !wish(); }));
      EXPECT_EQ(script_->queueSize(), 1u);
    } else {
      ASSERT_TRUE(Eventually([&] { return attempts() == 1; }));
      EXPECT_EQ(wish()->LastError, c.last_error);
    }
    app.reset();
    std::filesystem::remove(data() / "wanted-downloads.json");
  }
}

// A search that shows a wished SHA-1 lets the resolver queue it at once, when the catalog
// knows exactly one downloadable file of it, without counting an attempt.
TEST_F(WantedTest, ASearchShowingAWishQueuesIt) {
  auto app = start();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->RequestSHA1Download(kSHA));
  ASSERT_TRUE(Eventually([&] { return attempts() == 1; }));
  {
    MutexLock lock(script_->mu);
    script_->known = {known(100)};
  }
  script_->task_search = [](std::string_view, const Context&, std::string_view,
                            const core::InteractiveSearchUpdate& update) {
    core::InteractiveSearchOutcome out;
    out.report.Query = "music";
    out.report.Results = {known(100)};
    update(out.report);
    return out;
  };
  ASSERT_TRUE(call(*app, "StartSearch", {"music"}));
  ASSERT_TRUE(Eventually([&] { return !wish(); }));
  EXPECT_EQ(script_->queueSize(), 1u);
  EXPECT_EQ(searches(), 1);  // queued on the search's word, not by a URN search of its own
}

TEST_F(WantedTest, DownloadEvents) {
  WriteWholeFile(data() / "gui-settings.json",
                 R"({"version":14,"peer_target":3,"download_complete_sound_enabled":false})");
  auto app = start();
  ASSERT_TRUE(app);
  // The resolver's first pass is over before a failure adds a wish: a pass running between
  // the wish and its attempt would search for it and record its own attempt first.
  ASSERT_TRUE(resolverWaitsFor(kWantedResolverTick));
  const std::string other = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
  auto push = [&](downloads::Event e) { ASSERT_TRUE(script_->events.TryPush(std::move(e))); };

  // A failure wishes again, with the download's error, due in five minutes.
  push(event("failed", AsciiToLower(kSHA), "a.bin", 100, " connection refused "));
  ASSERT_TRUE(Eventually([&] { return wish() && wish()->Attempts == 1; }));
  EXPECT_EQ(wish()->Name, "a.bin");
  EXPECT_EQ(wish()->Size, 100);
  EXPECT_EQ(wish()->LastError, "connection refused");
  EXPECT_EQ(wish()->NextAttempt, clock_.Now() + kWantedRetryDelay);
  // A completion ends it; the chime is off in the settings.
  push(event("completed", std::string(kSHA)));
  ASSERT_TRUE(Eventually([&] { return !wish(); }));
  // A cancellation marks the SHA-1, and a later failure of it stays off the list.
  push(event("canceled", other));
  push(event("failed", other, "b.bin"));
  push(event("failed", std::string(kSHA)));
  ASSERT_TRUE(Eventually([&] { return wish() && wish()->Attempts == 1; }));
  EXPECT_EQ(wish()->LastError, "All currently known sources failed");
  EXPECT_TRUE(canceled(other));
  EXPECT_FALSE(wish(other));
  EXPECT_EQ(sound_->plays.load(), 0);
}

// The core reports a cancellation on a thread of its own, and an active download's only once
// its run has ended: by then the user may have asked for the file again. That late report
// must leave the new download or wish alone: its cancelled mark would have the next start
// discard the new download's files, and it would end the wish.
TEST_F(WantedTest, ALateCancellationReportSparesTheFileAskedForAgain) {
  auto app = start();
  ASSERT_TRUE(app);
  // Events are handled in order: the wish of a later failure shows the report was handled.
  auto reportLate = [&](const std::string& sha1, const std::string& sentinel) {
    ASSERT_TRUE(script_->events.TryPush(event("canceled", sha1, "a.bin", 100)));
    ASSERT_TRUE(script_->events.TryPush(event("failed", sentinel, "b.bin", 7)));
    ASSERT_TRUE(Eventually([&] { return wish(sentinel).has_value(); }));
  };

  // Queued again.
  const std::string id = fmt::format("{}:100", kSHA);
  const std::string shown =
      "marlix-result:" +
      nlohmann::json{{"content_id", id}, {"name", "a.bin"}, {"endpoints", {"1.2.3.4:6346"}}}.dump();
  ASSERT_TRUE(call(*app, "QueueDownload", {shown}));
  ASSERT_TRUE(call(*app, "CancelDownload", {id}));
  EXPECT_TRUE(canceled());
  ASSERT_TRUE(call(*app, "QueueDownload", {shown}));
  EXPECT_FALSE(canceled());
  reportLate(std::string(kSHA), "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
  EXPECT_FALSE(canceled());

  // Wished for again: the core knows no source of it.
  const std::string wished = "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD";
  ASSERT_TRUE(app->CancelWantedSHA1(wished));
  auto asked = app->RequestSHA1Download(wished);
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_FALSE(asked->queued);
  reportLate(wished, "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE");
  EXPECT_TRUE(wish(wished));
  EXPECT_FALSE(canceled(wished));
}

TEST_F(WantedTest, CompletionPlaysTheChimeWhenOn) {
  auto app = start();  // the chime is on by default
  ASSERT_TRUE(app);
  ASSERT_TRUE(script_->events.TryPush(event("completed", std::string(kSHA))));
  ASSERT_TRUE(script_->events.TryPush(event("progress", std::string(kSHA))));
  EXPECT_TRUE(Eventually([&] { return sound_->plays.load() == 1; }));
}

}  // namespace
}  // namespace marlix::app
