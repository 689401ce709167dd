// Fakes of the census's collaborators for its tests.
#pragma once

#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "census/state.h"

namespace marlix::census::testing {

// The time the tests start at, and the node ID of the census's own node.
inline constexpr Time kT0 = FromUnixSeconds(1'780'000'000);
inline constexpr std::string_view kNodeID = "5F8A1C0D4B7E9A2036C1D8F0E2B4A6C8";

// A peer pool with fixed proven addresses and ping sample.
class FakePool final : public CensusPeerPool {
 public:
  std::vector<std::string> ProvenAddresses(int limit) override {
    limit_asked = limit;
    return addresses;
  }
  CrawlerPingSample RunCrawlerPing(const Context& ctx, Duration wait) override {
    ping_wait = wait;
    ping_deadline = ctx.Deadline().has_value();
    return sample;
  }

  std::vector<std::string> addresses = {"198.51.100.1:6346", "198.51.100.2:6346"};
  CrawlerPingSample sample;
  int limit_asked = 0;
  Duration ping_wait{};
  bool ping_deadline = false;
};

// Crawls that end with a scripted result: at once, or once released (or cancelled). With
// a clock, the result's start and completion times are the clock's at those moments.
class ScriptedCrawls {
 public:
  explicit ScriptedCrawls(const Clock* stamp = nullptr) : stamp_(stamp) {}

  CrawlFunc func() {
    return [this](const Context& ctx, const Config& cfg, std::span<const std::string> seeds,
                  const ProgressFunc& progress) {
      CrawlResult running;
      running.Status = kStatusRunning;
      running.Seeds = static_cast<std::int64_t>(seeds.size());
      if (stamp_ != nullptr) running.StartedAt = stamp_->Now();
      progress(running);
      MutexLock lock(mu_);
      starts_.push_back(running.StartedAt);
      got_cfg_ = cfg;
      ++started_;
      cv_.notify_all();
      ctx.Wait(cv_, lock.Native(), [this]() REQUIRES(mu_) { return !hold_; });
      if (auto err = ctx.Err()) {
        CrawlResult cancelled = running;
        cancelled.Status = kStatusCancelled;
        cancelled.LastError = err->message();
        progress(cancelled);
        return cancelled;
      }
      CrawlResult result = next_;
      if (stamp_ != nullptr) {
        result.StartedAt = running.StartedAt;
        result.CompletedAt = stamp_->Now();
      }
      progress(result);
      return result;
    };
  }
  void hold() {
    MutexLock lock(mu_);
    hold_ = true;
  }
  void release() {
    MutexLock lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  void next(CrawlResult r) {
    MutexLock lock(mu_);
    next_ = std::move(r);
  }
  int started() {
    MutexLock lock(mu_);
    return started_;
  }
  Config cfg() {
    MutexLock lock(mu_);
    return got_cfg_;
  }
  // The wall times of the stamped starts.
  std::vector<Time> starts() {
    MutexLock lock(mu_);
    return starts_;
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  bool hold_ = false;
  CrawlResult next_;
  Config got_cfg_;
  int started_ = 0;
  std::vector<Time> starts_;
  const Clock* stamp_;
};

}  // namespace marlix::census::testing
