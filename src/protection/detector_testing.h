// Test helpers for the abuse detector: query messages, a neutral content policy, a scripted
// quarantine, and a driver that plays a planned stream of queries on a FakeClock.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "gnutella/message.h"
#include "protection/content_filter.h"
#include "protection/detector.h"
#include "protection/quarantine_actions.h"

namespace marlix::protection::testutil {

// Placeholder words with no meaning, one per role.
inline ContentPolicy NeutralPolicy() {
  return ContentPolicy{
      .conclusive = R"(\bzzspamword\b)",
      .qualifier_a = R"(\bzzqualone\b)",
      .whole_query = R"(zzwholeonly)",
      .companion = R"(\bzzcompanion\b)",
      .qualifier_b = R"(\bzzqualtwo\b)",
      .qualifier_c = R"(\bzzqualthree\b)",
  };
}

inline std::shared_ptr<const ContentFilter> NeutralFilter() {
  auto filter = ContentFilter::Compile(NeutralPolicy());
  EXPECT_TRUE(filter) << filter.error().message();
  return *filter;
}

// A query message with `text` as its criteria (not validated, so tests can send any bytes).
inline gnutella::Message QueryMessage(std::string_view text, std::uint8_t hops = 0,
                                      std::uint8_t type = gnutella::kTypeQuery) {
  Bytes payload{0xE0, 0x00};
  payload.insert(payload.end(), text.begin(), text.end());
  payload.push_back(0x00);
  return gnutella::MakeMessage(gnutella::MessageID{1, 2, 3}, type, 7, hops, std::move(payload));
}

// Answers as scripted and records every call. Apply can be held until Release().
// Thread-safety: every method is safe from any thread.
class FakeQuarantine final : public QuarantineActions {
 public:
  // Scripted answers; set before the detector runs.
  bool connected = true;
  std::optional<Error> apply_error;
  int closed = 1;
  std::optional<Error> add_error;
  bool hold_apply = false;

  bool HasConnectedIP(std::string_view ip) override {
    MutexLock lock(mu_);
    has_calls_.emplace_back(ip);
    return connected;
  }
  Result<quarantine::Record> Apply(const quarantine::Evidence& evidence) override {
    MutexLock lock(mu_);
    applied_.push_back(evidence);
    cv_.notify_all();
    cv_.wait(lock.Native(), [this]() REQUIRES(mu_) { return !hold_apply || released_; });
    if (apply_error) return Fail(*apply_error);
    quarantine::Record r;
    r.IP = evidence.IP;
    r.Strike = 1;
    r.BanUntil = FromUnixSeconds(1'800'000'000);
    r.Reason = evidence.TriggerReason;
    return r;
  }
  int DisconnectIP(std::string_view ip) override {
    MutexLock lock(mu_);
    disconnected_.emplace_back(ip);
    return closed;
  }
  Result<quarantine::Record> AddClosedStreams(std::string_view ip, std::int64_t count) override {
    MutexLock lock(mu_);
    added_.push_back(count);
    if (add_error) return Fail(*add_error);
    quarantine::Record r;
    r.IP = std::string(ip);
    r.Strike = 2;
    r.BanUntil = FromUnixSeconds(1'900'000'000);
    r.Reason = "counted";
    r.ClosedStreams = count;
    return r;
  }

  // Waits until Apply has been entered `n` times in all.
  void WaitForApply(std::size_t n) {
    MutexLock lock(mu_);
    if (!cv_.wait_for(lock.Native(), marlix::testing::kHangGuard,
                      [&]() REQUIRES(mu_) { return applied_.size() >= n; }))
      marlix::testing::AbortOnHang("the detector's apply");
  }
  void Release() {
    MutexLock lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<std::string> HasCalls() const {
    MutexLock lock(mu_);
    return has_calls_;
  }
  std::vector<quarantine::Evidence> Applied() const {
    MutexLock lock(mu_);
    return applied_;
  }
  std::vector<std::string> Disconnected() const {
    MutexLock lock(mu_);
    return disconnected_;
  }
  std::vector<std::int64_t> Added() const {
    MutexLock lock(mu_);
    return added_;
  }

 private:
  mutable Mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> has_calls_;
  std::vector<quarantine::Evidence> applied_;
  std::vector<std::string> disconnected_;
  std::vector<std::int64_t> added_;
};

// What one planned query is.
enum class Kind { kAbusive, kSpam, kClean };

// A stream of `total` queries whose first `abusive` are abusive ("zzspamword <n>"),
// followed by `spam` pairs of a fresh clean text and its immediate repeat, then clean
// texts, each unique. Every repeat follows its original by less than the spam window as
// long as the queries are less than 8 s apart.
inline std::vector<std::string> PlanTexts(int total, int abusive, int spam) {
  std::vector<std::string> texts;
  for (int i = 0; i < abusive; ++i) texts.push_back("zzspamword " + std::to_string(i));
  for (int i = 0; i < spam; ++i) {
    texts.push_back("pair " + std::to_string(i));
    texts.push_back("pair " + std::to_string(i));
  }
  for (int i = 0; static_cast<int>(texts.size()) < total; ++i) {
    texts.push_back("clean " + std::to_string(i));
  }
  texts.resize(total);
  return texts;
}

// Sends `texts` from `peer`, evenly spread so that the first goes at `start` and the last
// at `start + span`.
inline void PlayEvenly(Detector& d, FakeClock& clock, std::string_view peer,
                       const std::vector<std::string>& texts, Time start, Duration span) {
  const auto n = static_cast<std::int64_t>(texts.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const Duration at = n > 1 ? span * i / (n - 1) : Duration::zero();
    clock.SetWall(start + at);
    d.RecordInbound(peer, QueryMessage(texts[static_cast<std::size_t>(i)]));
  }
}

}  // namespace marlix::protection::testutil
