// Rationing of repeated searches: Fresh (classic at most once per 30 minutes for a text,
// GUESS otherwise), More (GUESS only) and Newest (What's New at most once per 5 minutes).
#include <fmt/format.h>

#include <mutex>

#include "base/mutex.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "gnutella/query.h"
#include "search/service.h"

namespace marlix::search {

namespace {

// Time since `then`, or nothing when the wall clock now reads earlier than `then` (it was
// set back): such a record must not hold a window shut for as long as the jump.
std::optional<Duration> elapsedSince(Time then, Time now) {
  if (now < then) return std::nullopt;
  return now - then;
}

}  // namespace

std::string formatRetryIn(Duration remaining) {
  using std::chrono::seconds;
  // Nearest second, halves away from zero.
  const auto half = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(500));
  const auto rounded = remaining >= Duration::zero() ? std::chrono::floor<seconds>(remaining + half)
                                                     : std::chrono::ceil<seconds>(remaining - half);
  return FormatDuration(rounded);
}

bool Service::reserveClassic(const std::string& key, Time now, Time& held_until) {
  if (key.empty()) return true;
  MutexLock lock(route_mu_);
  if (auto it = classic_issued_.find(key); it != classic_issued_.end()) {
    auto age = elapsedSince(it->second, now);
    if (age && *age < kClassicReissueWindow) {
      held_until = it->second + kClassicReissueWindow;
      return false;
    }
  }
  classic_issued_[key] = now;
  std::erase_if(classic_issued_, [now](const auto& entry) {
    auto age = elapsedSince(entry.second, now);
    return !age || *age >= kClassicReissueWindow;
  });
  return true;
}

void Service::releaseClassic(const std::string& key) {
  if (key.empty()) return;
  MutexLock lock(route_mu_);
  classic_issued_.erase(key);
}

SearchOutcome Service::RunFreshWithUpdates(const Context& ctx, std::string_view query,
                                           Sender& sender, const ReportCallback& on_report) {
  const std::string_view text = TrimSpace(query);
  const std::string key = ToLower(text);
  if (Time held_until{}; !reserveClassic(key, now(), held_until)) {
    logger_.Info("repeated search sent over GUESS only",
                 {{"query", text}, {"classic_held_until", held_until}});
    return runGUESS(ctx, text, on_report, held_until);
  }
  SearchOutcome outcome = RunWithUpdates(ctx, text, sender, on_report);
  // A classic attempt that reached nobody does not use up the text's turn.
  if (outcome.report.SentPeers == 0) releaseClassic(key);
  return outcome;
}

SearchOutcome Service::RunMoreWithUpdates(const Context& ctx, std::string_view query,
                                          const ReportCallback& on_report) {
  return RunGUESSWithUpdates(ctx, TrimSpace(query), on_report);
}

SearchOutcome Service::RunWhatsNewWithUpdates(const Context& ctx, Sender& sender,
                                              const ReportCallback& on_report) {
  const Time t = now();
  {
    MutexLock lock(route_mu_);
    if (!IsZero(last_whats_new_)) {
      auto elapsed = elapsedSince(last_whats_new_, t);
      if (elapsed && *elapsed < kWhatsNewWindow) {
        return {Report{},
                Error(fmt::format("Newest can be issued once every 5 minutes; try again in {}",
                                  formatRetryIn(kWhatsNewWindow - *elapsed)))};
      }
    }
    last_whats_new_ = t;
  }
  auto message = gnutella::NewWhatsNewQueryMessage(queryFlags());
  // Fails only when the random source does; the slot stays taken.
  if (!message) return {Report{}, message.error()};
  SearchOutcome outcome =
      runClassic(ctx, std::string(gnutella::kWhatsNewCriteria), *message, sender, on_report);
  if (outcome.report.SentPeers == 0) {
    MutexLock lock(route_mu_);
    if (last_whats_new_ == t) last_whats_new_ = kZeroTime;
  }
  return outcome;
}

}  // namespace marlix::search
