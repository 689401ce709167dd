// Test helpers of the desktop program: a scripted core behind the port, a fake desktop for
// the shell's services, and a fixture that builds the application object on a temporary
// data root with a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/core_port.h"
#include "app/desktop_app.h"
#include "base/clock.h"
#include "base/temp_dir_testing.h"
#include "shell/bound_object.h"
#include "storage/status_store.h"

namespace marlix::app {

// What a scripted core saw and does.
struct CoreScript {
  std::mutex mu;
  std::optional<core::Config> config;  // guarded by mu
  std::optional<std::pair<std::int64_t, std::int64_t>> limits;
  std::optional<bool> monitor;
  Result<> limits_result;
  Result<> run_result;
  bool ignore_cancel = false;  // Run returns only when released
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
};

class ScriptedCore final : public Core {
 public:
  explicit ScriptedCore(std::shared_ptr<CoreScript> s) : s_(std::move(s)) {}
  Result<> Run(const Context& ctx) override {
    s_->runs++;
    while (!(s_->ignore_cancel ? s_->release.load() : ctx.Done()))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return s_->run_result;
  }
  Result<> SetBandwidthLimits(std::int64_t down, std::int64_t up) override {
    s_->limits = {down, up};
    return s_->limits_result;
  }
  void SetSearchMonitorEnabled(bool on) override { s_->monitor = on; }

 private:
  std::shared_ptr<CoreScript> s_;
};

class FakeDesktop final : public shell::Desktop {
 public:
  Result<std::string> ClipboardText() override { return clip; }
  Result<> SetClipboardText(std::string_view text) override {
    clip = text;
    return {};
  }
  Result<std::string> AskQuestion(const shell::Question&) override { return std::string("No"); }
  Result<std::string> ChooseFolder(std::string_view) override { return std::string(); }
  Result<> OpenFolder(std::string_view) override { return {}; }
  Result<> OpenURL(std::string_view) override { return {}; }
  std::string clip;
};

class DesktopAppTest : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return tmp_ / "root" / "data"; }

  DesktopAppOptions options(std::shared_ptr<CoreScript> script = nullptr) {
    if (!script) script = script_;
    return {.root = tmp_ / "root",
            .new_core = [script](Logger, const core::Config& c) -> Result<std::unique_ptr<Core>> {
              std::lock_guard lock(script->mu);
              script->config = c;
              return std::make_unique<ScriptedCore>(script);
            },
            .clock = &clock_,
            .desktop_dir = tmp_ / "home" / "Desktop",
            .applications_dir = tmp_ / "home" / "apps",
            .shutdown_timeout = std::chrono::milliseconds(50)};
  }

  std::unique_ptr<DesktopApp> make() {
    auto app = DesktopApp::New(options());
    EXPECT_TRUE(app) << app.error().message();
    return app ? std::move(*app) : nullptr;
  }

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
