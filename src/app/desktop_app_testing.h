// Test helpers of the desktop program: a fake desktop for the shell's services, and a fixture
// that builds the application object on a temporary data root with a fake clock and the
// scripted core (app/scripted_core_testing.h).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop_app.h"
#include "app/scripted_core_testing.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/temp_dir_testing.h"
#include "shell/bound_object.h"
#include "shell/desktop.h"
#include "storage/status_store.h"

namespace marlix::app {

// Answers "No" to questions and cancels the picker unless told otherwise, and keeps what it
// was asked.
class FakeDesktop final : public shell::Desktop {
 public:
  Result<std::string> ClipboardText() override { return clip; }
  Result<> SetClipboardText(std::string_view text) override {
    clip = text;
    return {};
  }
  // One preset answer serves every question, so a test sets `answer` before the app asks. The
  // question is recorded first, so it can be checked even when `answer` holds an error.
  Result<std::string> AskQuestion(const shell::Question& q) override {
    MutexLock lock(mu);
    questions.push_back(q);
    return answer;
  }
  Result<std::string> ChooseFolder(std::string_view title) override {
    MutexLock lock(mu);
    picker_titles.emplace_back(title);
    return picked;
  }
  Result<> OpenFolder(std::string_view path) override {
    MutexLock lock(mu);
    folders.emplace_back(path);
    return {};
  }
  Result<> OpenFile(std::string_view path) override {
    MutexLock lock(mu);
    files.emplace_back(path);
    return {};
  }
  Result<> OpenURL(std::string_view url) override {
    MutexLock lock(mu);
    urls.emplace_back(url);
    return {};
  }
  std::size_t Questions() {
    MutexLock lock(mu);
    return questions.size();
  }
  // Returns a copy made under the lock, so a test can look through it without holding `mu` while
  // the app goes on asking.
  std::vector<shell::Question> AskedQuestions() {
    MutexLock lock(mu);
    return questions;
  }
  std::vector<std::string> PickerTitles() {
    MutexLock lock(mu);
    return picker_titles;
  }
  std::vector<std::string> OpenedURLs() {
    MutexLock lock(mu);
    return urls;
  }

  // Guards the recorded lists. A test that reads `files` or `folders` directly must take it, since
  // those two have no locking accessor.
  Mutex mu;
  std::string clip;
  Result<std::string> answer = std::string("No");  // of every question
  Result<std::string> picked = std::string();      // of every folder picker; "" cancels
  std::vector<shell::Question> questions GUARDED_BY(mu);
  std::vector<std::string> picker_titles GUARDED_BY(mu);
  std::vector<std::string> urls GUARDED_BY(mu);
  std::vector<std::string> folders GUARDED_BY(mu);  // opened
  std::vector<std::string> files GUARDED_BY(mu);    // opened
};

// The options hand the app a raw pointer to `clock_` and paths below `tmp_`, so an app must not
// outlive the fixture. A derived fixture that keeps the app as its own member gets this for free,
// because derived members are destroyed before those of the base.
class DesktopAppTest : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return tmp_ / "root" / "data"; }

  // A null `script` selects the fixture's own. The script's clock is filled in only when unset, so
  // a test may give the core another clock than the app. The factory captures the shared pointer
  // by value and so keeps the script alive for as long as the options or a copy of them exist.
  DesktopAppOptions options(std::shared_ptr<CoreScript> script = nullptr) {
    if (!script) script = script_;
    if (!script->clock) script->clock = &clock_;
    return {.root = tmp_ / "root",
            .new_core = [script](Logger logger, const core::Config& c,
                                 std::shared_ptr<observability::GUITransportTelemetry> telemetry)
                -> Result<std::unique_ptr<core::DesktopCore>> {
              {
                // The inner block ends the lock before `ScriptedCore::New` receives the same
                // script.
                MutexLock lock(script->mu);
                script->config = c;
                script->gui_transport = std::move(telemetry);
              }
              return ScriptedCore::New(script, c, logger);
            },
            .clock = &clock_,
            .desktop_dir = tmp_ / "home" / "Desktop",
            .applications_dir = tmp_ / "home" / "apps",
            .shutdown_timeout = std::chrono::milliseconds(50)};
  }

  // A failure is recorded without stopping the test and gives a null pointer, so the caller has to
  // check the result before using it.
  std::unique_ptr<DesktopApp> make() {
    auto app = DesktopApp::New(options());
    EXPECT_TRUE(app) << app.error().message();
    return app ? std::move(*app) : nullptr;
  }

  // Writes through a second clock set back by `age`, leaving `clock_` where it is. With an age of
  // 30 s and the clock at 1800000000, the store sees 1799999970. The assertion on failure leaves
  // this helper, not the calling test.
  void writeStatus(std::string state, std::int64_t pid, Duration age) {
    FakeClock then(clock_.Now() - age);
    storage::RuntimeStatus s;
    s.State = std::move(state);
    s.PID = pid;
    ASSERT_TRUE(storage::StatusStore(data(), then).Write(s));
  }

  shell::ShellContext shellContext() { return {.ctx = Context(), .desktop = desktop_}; }

  // Calls an operation by name as the page does.
  Result<std::string> call(DesktopApp& app, std::string_view name, nlohmann::json args) {
    // Takes the first operation with the given name. `args` is the JSON array of arguments, so its
    // size is compared with the arity; a mismatch fails the test but the operation still runs. An
    // error of the operation comes back as the error of this call.
    for (auto& op : app.Operations()) {
      if (op.name != name) continue;
      EXPECT_EQ(op.arity, args.size()) << name;
      auto r = op.run(shell::Args(args));
      if (!r) return Fail(r.error());
      return r->str();
    }
    return Fail("no operation " + std::string(name));
  }

  testing::TempDir tmp_;
  FakeClock clock_{Time(std::chrono::seconds(1800000000))};
  std::shared_ptr<CoreScript> script_ = std::make_shared<CoreScript>();
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
};

}  // namespace marlix::app
