// A download manager on a temporary folder whose sources are scripted loopback peers (the
// test-only switch admits loopback), with its scheduler loop on a thread of the test's and
// its events collected.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/log.h"
#include "base/temp_dir_testing.h"
#include "downloads/detail/content_peer_testing.h"
#include "downloads/detail/state_files.h"
#include "downloads/manager.h"
#include "downloads/whole_download_config_testing.h"

namespace marlix::testing {

namespace fs = std::filesystem;

inline constexpr std::int64_t kTestChunk = 65536;

class DownloadFixture : public ::testing::Test {
 protected:
  downloads::Config config() {
    // The whole-download settings with a small chunk and a short patience.
    downloads::Config c = downloads::WholeDownloadConfig(
        (dir_.path() / "downloads").string(), (dir_.path() / "data" / "download-state").string());
    c.ChunkSize = kTestChunk;
    c.RequestTimeout = std::chrono::seconds(5);
    c.QueueCapacity = 8;
    c.MaximumFileSize = std::int64_t{1} << 32;
    return c;
  }
  void open(downloads::Config c) {
    auto m = downloads::Manager::New(std::move(c), Logger(log_));
    ASSERT_TRUE(m) << m.error().message();
    manager_ = std::move(*m);
  }
  void open() { open(config()); }

  // The content shared by the peers of a test.
  std::shared_ptr<const std::string> content(std::size_t size, std::uint64_t seed = 1) {
    return std::make_shared<const std::string>(PatternContent(size, seed));
  }
  static downloads::Job jobFor(const std::string& content,
                               const std::vector<std::string>& endpoints,
                               std::string name = "song.mp3") {
    downloads::Job job{
        std::move(name), static_cast<std::int64_t>(content.size()), Base32SHA1(content), {}};
    for (const std::string& e : endpoints) {
      downloads::Source s;
      s.Endpoint = e;
      job.Sources.push_back(s);
    }
    return job;
  }

  void startRun() {
    std::tie(run_ctx_, stop_run_) = WithCancel(Context::Background());
    run_ended_ = false;
    runner_ = std::thread([this] {
      run_result_ = manager_->Run(run_ctx_);
      run_ended_ = true;
    });
  }
  void stopRun() {
    if (!runner_.joinable()) return;
    stop_run_();
    if (!Eventually([&] { return run_ended_.load(); }))
      AbortOnHang("the download manager's run after its stop");
    runner_.join();
  }
  void TearDown() override { stopRun(); }

  // The next event of `type` (and SHA-1, when given); the events before it are kept in
  // seen_. Fails the test after `timeout`.
  downloads::Event waitEvent(std::string_view type, std::string_view sha1 = {},
                             Duration timeout = std::chrono::seconds(30)) {
    const SteadyTime until = std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<SteadyTime::duration>(timeout);
    for (;;) {
      auto e = manager_->Events().PopUntil(Context::Background(), until);
      if (!e) {
        ADD_FAILURE() << "no \"" << type << "\" event";
        return {};
      }
      seen_.push_back(*e);
      if (e->Type == type && (sha1.empty() || e->SHA1 == sha1)) return *e;
    }
  }
  std::vector<std::string> seenTypes() const {
    std::vector<std::string> out;
    for (const downloads::Event& e : seen_) out.push_back(e.Type);
    return out;
  }

  const downloads::detail::StateFiles& files() { return manager_->files(); }
  fs::path downloads() { return dir_.path() / "downloads"; }
  bool exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  }
  std::string slurp(const fs::path& p) {
    auto text = ReadFileText(p, 1u << 30);
    return text ? *text : std::string();
  }

  TempDir dir_;
  std::shared_ptr<CaptureLogSink> log_ = std::make_shared<CaptureLogSink>();
  std::unique_ptr<downloads::Manager> manager_;
  Context run_ctx_;
  CancelFunc stop_run_;
  std::thread runner_;
  std::atomic<bool> run_ended_{false};
  Result<> run_result_;
  std::vector<downloads::Event> seen_;
};

}  // namespace marlix::testing
