/*
 * Tests the daily update check at three depths: the schedule and notice rules as plain functions,
 * the state file with its recovery from damage, and the whole application against a local release
 * server and a clock moved by hand. In the last, moving the clock wakes the checking thread, which
 * stores the attempt, asks the server, logs the answer and may question the user; the tests then
 * read the traces of each step. The thread runs on its own, so the clock moves only while the
 * timers sleep. The state file outlives a restart within a test and carries what was attempted and
 * announced.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "app/desktop_app.h"
#include "app/desktop_app_testing.h"
#include "app/update_check.h"
#include "base/eventually_testing.h"
#include "base/log_records_testing.h"
#include "base/timefmt.h"
#include "updatecheck/release_server_testing.h"

namespace marlix::app {
namespace {

namespace fs = std::filesystem;
using marlix::testing::Eventually;
using marlix::testing::ReadWholeFile;
using marlix::testing::WriteWholeFile;
using std::chrono::hours;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kSite = "https://marlix.test/";

std::string releaseJSON(std::string_view version) {
  return fmt::format(
      R"({{"version":"{}","sha256":"{}","download_url":"{}","published_at":"2026-03-01T10:00:00Z"}})",
      version, std::string(64, 'b'), kSite);
}

TEST(UpdateCheckSchedule, DelayAndNotice) {
  const Time now = FromUnixSeconds(1800000000);
  struct Case {
    std::string name;
    Time last;
    UpdateCheckDelay want;
  };
  // An attempt 2 h old leaves 24 - 2 = 22 h, and one exactly 24 h old is due. One an hour ahead
  // would leave 25 h, but the wait is capped at 24, so a wrong clock cannot put checks off for
  // long. The 1677 row lies some 350 years back, more than a signed 64-bit count of nanoseconds
  // can hold.
  const Case cases[] = {
      {"never checked", Time{}, {Duration{}, true}},
      {"checked 2 h ago", now - hours(2), {hours(22), false}},
      {"checked a day ago", now - hours(24), {Duration{}, true}},
      {"checked in the future", now + hours(1), {hours(24), false}},
      // A hand-edited state file: the earliest and the latest time a file can hold.
      {"checked centuries ago", *ParseRFC3339("1677-09-22T00:00:00Z"), {Duration{}, true}},
      {"checked centuries ahead", *ParseRFC3339("2262-04-10T00:00:00Z"), {hours(24), false}},
  };
  for (const auto& c : cases) {
    const UpdateCheckDelay got = nextUpdateCheckDelay(c.last, now);
    EXPECT_EQ(got.due, c.want.due) << c.name;
    EXPECT_EQ(got.delay, c.want.delay) << c.name;
  }
  EXPECT_TRUE(shouldNotifyUpdate(true, "1.0.3", ""));
  EXPECT_TRUE(shouldNotifyUpdate(true, "1.0.4", "1.0.3"));
  // Versions are compared trimmed, and a blank one is not announced even when flagged as newer.
  EXPECT_FALSE(shouldNotifyUpdate(true, " 1.0.3 ", "1.0.3"));
  EXPECT_FALSE(shouldNotifyUpdate(false, "1.0.3", ""));
  EXPECT_FALSE(shouldNotifyUpdate(true, "  ", ""));
}

TEST(UpdateCheckState, FileRoundTripAndDamage) {
  marlix::testing::TempDir tmp;
  const fs::path path = tmp / "data" / "update-check-state.json";
  auto empty = loadUpdateCheckState(path);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->last_attempt_at, Time{});

  const Time at = FromUnixSeconds(1800000000) + std::chrono::milliseconds(250);
  ASSERT_TRUE(saveUpdateCheckState(path, {at, ""}));
  EXPECT_EQ(ReadWholeFile(path), "{\"last_attempt_at\":\"2027-01-15T08:00:00.25Z\"}\n");
  ASSERT_TRUE(saveUpdateCheckState(path, {at, "1.0.3"}));
  // Must change the time alone: if it dropped "1.0.3", each daily attempt would forget the
  // announcement and the user would be asked again.
  ASSERT_TRUE(saveUpdateCheckLastAttempt(path, at + hours(1)));
  auto loaded = loadUpdateCheckState(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->last_attempt_at, at + hours(1));
  EXPECT_EQ(loaded->last_notified_version, "1.0.3");

  // Valid JSON can be damaged too: [] is not an object and "yesterday" is not a time. Each load
  // must still succeed, since an error would end the update check's loop.
  for (std::string damaged : {"{", "[]", "", R"({"last_attempt_at":"yesterday"})"}) {
    WriteWholeFile(path, damaged);
    auto sink = std::make_shared<CaptureLogSink>();
    auto state = loadUpdateCheckState(path, Logger(sink));
    ASSERT_TRUE(state) << damaged;
    EXPECT_EQ(state->last_attempt_at, Time{}) << damaged;
    // Set aside with a record, not written over unseen by the next check.
    EXPECT_FALSE(fs::exists(path)) << damaged;
    auto warned = marlix::testing::LogRecords(
        *sink, "unreadable update check state moved aside; checking as if for the first time");
    ASSERT_EQ(warned.size(), 1u) << damaged;
    EXPECT_EQ(ReadWholeFile(warned[0].value("moved_to", "")), damaged);
  }
}

class DesktopUpdateCheckTest : public DesktopAppTest {
 protected:
  std::unique_ptr<DesktopApp> start() {
    DesktopAppOptions o = options();
    o.update_check = updatecheck::CheckerOptions{.endpoint_url = server_.URL(),
                                                 .website_url = std::string(kSite),
                                                 .ca_file = server_.AuthorityFile()};
    auto app = DesktopApp::New(std::move(o));
    EXPECT_TRUE(app) << app.error().message();
    if (!app) return nullptr;
    (*app)->Startup(shellContext());
    countWaiters();
    return std::move(*app);
  }
  // Counts the threads that wait on the clock once the program has settled after its start
  // (the update check's and the desktop's other timers).
  void countWaiters() {
    std::size_t last = 0;
    int stable = 0;
    for (int i = 0; i < 5000 && stable < 50; ++i) {
      const std::size_t n = clock_.TimedWaiters();
      // Settled means 50 equal, nonzero readings in a row, 2 ms apart, so about 100 ms without
      // change. Zero does not count, or the threads' slow start would pass for quiet. After 5000
      // readings the last one is taken as it is.
      stable = n == last && n > 0 ? stable + 1 : 0;
      last = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    waiters_ = last;
  }
  // Waits until every timer sleeps on the clock again, none of them due. A timer that came
  // to its first wait after the count (a slow machine's late start) counts from then on.
  void waitIdle() {
    ASSERT_TRUE(Eventually([&] {
      auto next = clock_.NextWaitDeadline();
      const std::size_t waiting = clock_.TimedWaiters();
      // The count only grows, so fewer waiters than this means a thread is still at work.
      waiters_ = std::max(waiters_, waiting);
      return waiting == waiters_ && next && *next > clock_.SteadyNow();
    }));
  }
  // Moves the clock by `d` and waits for the thread to settle.
  void advance(Duration d) {
    // Without this wait the clock could jump after the thread had worked out its delay but before
    // it slept, and the sleep would end late by the whole jump. The second wait lets a check
    // finish before the test looks at its results.
    waitIdle();
    clock_.Advance(d);
    waitIdle();
  }
  Time lastAttempt() {
    auto state = loadUpdateCheckState(data() / "update-check-state.json");
    return state ? state->last_attempt_at : Time{};
  }

  updatecheck::testing::ReleaseServer server_{tmp_ / "tls"};
  std::size_t waiters_ = 1;
};

TEST_F(DesktopUpdateCheckTest, ChecksDailyAndAnnouncesAVersionOnce) {
  server_.Answer(200, releaseJSON("1.0.3"));
  desktop_->answer = std::string(" yes ");
  auto app = start();
  ASSERT_TRUE(app);
  advance(seconds(44));
  EXPECT_EQ(server_.Requests(), 0);
  EXPECT_FALSE(fs::exists(data() / "update-check-state.json"));
  advance(seconds(1));
  EXPECT_EQ(server_.Requests(), 1);
  // The clock stands still while the check runs, so the stored time is exactly the present one.
  EXPECT_EQ(lastAttempt(), clock_.Now());
  ASSERT_EQ(desktop_->Questions(), 1u);
  const std::vector<shell::Question> asked = desktop_->AskedQuestions();
  EXPECT_EQ(asked[0].title, "Marlix update available");
  EXPECT_EQ(asked[0].default_button, "No");
  EXPECT_THAT(asked[0].message, HasSubstr("Current version: 1.0.2\nAvailable version: 1.0.3\n"));
  EXPECT_THAT(desktop_->OpenedURLs(), ElementsAre(std::string(kSite)));
  EXPECT_THAT(ReadWholeFile(tmp_ / "root" / "logs" / "update-check.log"),
              HasSubstr(" current=1.0.2 available=1.0.3 newer=true sha256=" + std::string(64, 'b') +
                        " published_at=2026-03-01T10:00:00Z\n"));

  // The next day the same version is not announced again.
  advance(hours(24));
  EXPECT_EQ(server_.Requests(), 2);
  EXPECT_EQ(desktop_->Questions(), 1u);
  app->Shutdown(shellContext());
  app.reset();

  // Nor after a restart; the restart does not check again within the day.
  app = start();
  // The clock has not moved since the second check, so the first wait ends 45 s into that day and
  // 23:59:15 remain, which the next advance covers exactly.
  advance(seconds(45));
  EXPECT_EQ(server_.Requests(), 2);
  advance(hours(24) - seconds(45));
  EXPECT_EQ(server_.Requests(), 3);
  EXPECT_EQ(desktop_->Questions(), 1u);
  // A newer version is announced anew.
  server_.Answer(200, releaseJSON("1.0.4"));
  advance(hours(24));
  EXPECT_EQ(desktop_->Questions(), 2u);
  app->Shutdown(shellContext());
}

TEST_F(DesktopUpdateCheckTest, FailuresAreSilentAndWaitADay) {
  // A damaged state file counts as none: the check runs 45 s after start.
  ASSERT_TRUE(fs::create_directories(data()) || fs::exists(data()));
  WriteWholeFile(data() / "update-check-state.json", "not json");
  // Two JSON documents in a row are not one valid document, so the check fails although the status
  // is 200.
  server_.Answer(200, releaseJSON("1.0.3") + releaseJSON("1.0.3"));
  auto app = start();
  ASSERT_TRUE(app);
  advance(seconds(45));
  EXPECT_EQ(server_.Requests(), 1);
  // The attempt is stored before the server is asked, so it stands although the check failed, and
  // the retry comes after the full 24 h.
  EXPECT_EQ(lastAttempt(), clock_.Now());
  EXPECT_EQ(desktop_->Questions(), 0u);
  EXPECT_FALSE(fs::exists(tmp_ / "root" / "logs" / "update-check.log"));
  advance(hours(23));
  EXPECT_EQ(server_.Requests(), 1);
  advance(hours(1));
  EXPECT_EQ(server_.Requests(), 2);
  app->Shutdown(shellContext());
}

}  // namespace
}  // namespace marlix::app
