#include "ultrapeer/dynamic_query.h"

#include <algorithm>
#include <utility>

#include "base/thread_name.h"
#include "gnutella/query.h"

namespace marlix::ultrapeer {

namespace {

// Bit 15 of a query's flags word says its low 9 bits carry the results it wants.
constexpr std::uint16_t kFlagsWantedResultsPresent = 0x8000;
constexpr std::uint16_t kFlagsWantedResultsMask = 0x01FF;

}  // namespace

std::vector<std::string> rotateByIDByte(std::vector<std::string> list, std::uint8_t first_id_byte) {
  if (list.empty()) return list;
  const std::size_t r = first_id_byte % list.size();
  std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(r), list.end());
  return list;
}

std::uint8_t dynamicLaterTTL(std::uint8_t ttl) {
  const int cap = std::clamp(static_cast<int>(ttl) - 1, 1, static_cast<int>(kDynamicMaxTTLCap));
  return static_cast<std::uint8_t>(std::min(cap, static_cast<int>(kDynamicMaxLaterTTL)));
}

std::uint64_t dynamicWantedResults(ByteView payload) {
  auto parsed = gnutella::ParseQueryPayload(payload);
  if (!parsed || (parsed->Flags & kFlagsWantedResultsPresent) == 0) return kDynamicDefaultWanted;
  const std::uint64_t wanted = parsed->Flags & kFlagsWantedResultsMask;
  return wanted == 0 ? kDynamicDefaultWanted : wanted;
}

DynamicQueryPlan PlanDynamicQuery(std::vector<std::string> targets, std::vector<std::string> proven,
                                  const gnutella::Message& query) {
  const std::uint8_t first = query.Header.ID[0];
  DynamicQueryPlan plan;
  plan.probes = std::min(targets.size(), kDynamicProbePeers);
  plan.order = rotateByIDByte(std::move(targets), first);
  const std::size_t target_count = plan.order.size();
  for (std::string& addr : rotateByIDByte(std::move(proven), first)) {
    const auto targets_end = plan.order.begin() + static_cast<std::ptrdiff_t>(target_count);
    if (std::find(plan.order.begin(), targets_end, addr) == targets_end) {
      plan.order.push_back(std::move(addr));
    }
  }
  plan.later_ttl = dynamicLaterTTL(query.Header.TTL);
  plan.wanted = dynamicWantedResults(query.Payload);
  return plan;
}

namespace {

std::size_t heldBytes(const gnutella::Message& query) {
  return gnutella::kHeaderSize + query.Payload.size();
}

}  // namespace

struct DynamicQueryScheduler::Job {
  gnutella::Message query;
  DynamicQueryPlan plan;
  std::shared_ptr<DynamicQueryState> state;
  bool probed = false;
  std::size_t next = 0;  // position in plan.order of the next batch
  SteadyTime next_tick{};
  SteadyTime ends{};

  SteadyTime due() const { return probed ? std::min(next_tick, ends) : SteadyTime::min(); }
};

DynamicQueryScheduler::DynamicQueryScheduler(const Clock& clock, DynamicQueryHost& host,
                                             DynamicQueryTiming timing)
    : clock_(clock), host_(host), timing_(timing) {}

DynamicQueryScheduler::~DynamicQueryScheduler() { Stop(); }

bool DynamicQueryScheduler::Start(gnutella::Message query, DynamicQueryPlan plan,
                                  std::shared_ptr<DynamicQueryState> state) {
  auto job = std::make_unique<Job>();
  job->query = std::move(query);
  job->plan = std::move(plan);
  job->state = std::move(state);
  const std::size_t bytes = heldBytes(job->query);
  {
    std::lock_guard lock(mu_);
    if (stopped_ || jobs_.size() + in_step_ >= kMaxRunningDynamicQueries ||
        held_bytes_ + bytes > kDynamicQueryByteBudget)
      return false;
    held_bytes_ += bytes;
    jobs_.push_back(std::move(job));
    if (!timing_.manual && !thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token stop) {
        SetCurrentThreadName("dyn-query");
        threadLoop(std::move(stop));
      });
    }
  }
  cv_.notify_all();
  return true;
}

std::optional<SteadyTime> DynamicQueryScheduler::RunDue() {
  const SteadyTime now = clock_.SteadyNow();
  std::vector<std::unique_ptr<Job>> due;
  {
    std::lock_guard lock(mu_);
    auto split = std::stable_partition(jobs_.begin(), jobs_.end(),
                                       [now](const auto& job) { return job->due() > now; });
    due.assign(std::make_move_iterator(split), std::make_move_iterator(jobs_.end()));
    jobs_.erase(split, jobs_.end());
    in_step_ += due.size();
  }

  std::vector<std::unique_ptr<Job>> keep;
  std::size_t ended_bytes = 0;
  for (auto& job : due) {
    const StepResult r = step(*job, now);
    if (r == StepResult::kContinue) {
      keep.push_back(std::move(job));
    } else {
      ended_bytes += heldBytes(job->query);
      host_.DynamicQueryEnded(job->query.Header.ID, job->state.get(),
                              r == StepResult::kEnoughResults);
    }
  }

  std::lock_guard lock(mu_);
  in_step_ -= due.size();
  if (!stopped_) {
    held_bytes_ -= ended_bytes;
    for (auto& job : keep) jobs_.push_back(std::move(job));
  }
  std::optional<SteadyTime> next;
  for (const auto& job : jobs_) {
    if (!next || job->due() < *next) next = job->due();
  }
  return next;
}

DynamicQueryScheduler::StepResult DynamicQueryScheduler::step(Job& job, SteadyTime now) {
  if (!job.probed) {
    job.probed = true;
    job.next = job.plan.probes;
    job.next_tick = now + timing_.tick;
    job.ends = now + timing_.lifetime;
    if (!host_.DynamicRoleEnabled()) return StepResult::kEnded;
    if (job.plan.probes > 0) {
      host_.SendDynamicBatch(job.query, std::span(job.plan.order).first(job.plan.probes), 1);
    }
    return host_.DynamicRoleEnabled() ? StepResult::kContinue : StepResult::kEnded;
  }
  // The lifetime ends the query even when a tick falls due at the same moment.
  if (now >= job.ends) return StepResult::kEnded;
  // Ticks missed while the thread was busy are dropped, not sent in a burst.
  while (job.next_tick <= now) job.next_tick += timing_.tick;

  if (!host_.DynamicRoleEnabled()) return StepResult::kEnded;
  if (job.state->results.load(std::memory_order_relaxed) >= job.plan.wanted) {
    return StepResult::kEnoughResults;
  }
  if (job.next >= job.plan.order.size()) return StepResult::kEnded;
  const std::size_t n = std::min(kDynamicBatchPeers, job.plan.order.size() - job.next);
  host_.SendDynamicBatch(job.query, std::span(job.plan.order).subspan(job.next, n),
                         job.plan.later_ttl);
  job.next += kDynamicBatchPeers;
  return host_.DynamicRoleEnabled() ? StepResult::kContinue : StepResult::kEnded;
}

std::size_t DynamicQueryScheduler::Running() const {
  std::lock_guard lock(mu_);
  return jobs_.size() + in_step_;
}

std::size_t DynamicQueryScheduler::HeldBytes() const {
  std::lock_guard lock(mu_);
  return held_bytes_;
}

void DynamicQueryScheduler::Stop() {
  std::vector<std::unique_ptr<Job>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(jobs_);
    held_bytes_ = 0;
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
}

void DynamicQueryScheduler::threadLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const std::optional<SteadyTime> next = RunDue();
    std::unique_lock lock(mu_);
    // A query started since RunDue looked is due at once (its probe).
    auto ready = [this] {
      return std::any_of(jobs_.begin(), jobs_.end(), [](const auto& j) { return !j->probed; });
    };
    if (!next) {
      cv_.wait(lock, stop, ready);
    } else {
      // The injected clock decides what is due; the wait itself runs on the real clock. A
      // query started during RunDue's steps is due at SteadyTime::min(): it is waited for
      // not at all, and that time is never subtracted from (it would overflow).
      const SteadyTime now = clock_.SteadyNow();
      const Duration left = *next > now ? *next - now : Duration::zero();
      cv_.wait_until(lock, stop, std::chrono::steady_clock::now() + left, ready);
    }
  }
}

}  // namespace marlix::ultrapeer
