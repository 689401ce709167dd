#include "ultrapeer/dynamic_query.h"

#include <algorithm>
#include <utility>

#include "base/mutex.h"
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
                                             DynamicQueryTiming timing,
                                             std::shared_ptr<Timer> timer)
    : clock_(clock),
      host_(host),
      timing_(timing),
      timer_(timing.manual      ? nullptr
             : timer != nullptr ? std::move(timer)
                                : std::make_shared<Timer>(clock, "dyn-query")) {}

DynamicQueryScheduler::~DynamicQueryScheduler() { Stop(); }

bool DynamicQueryScheduler::Start(gnutella::Message query, DynamicQueryPlan plan,
                                  std::shared_ptr<DynamicQueryState> state) {
  auto job = std::make_unique<Job>();
  job->query = std::move(query);
  job->plan = std::move(plan);
  job->state = std::move(state);
  const std::size_t bytes = heldBytes(job->query);
  {
    MutexLock lock(mu_);
    if (stopped_ || jobs_.size() + in_step_ >= kMaxRunningDynamicQueries ||
        held_bytes_ + bytes > kDynamicQueryByteBudget)
      return false;
    // The probe is due at once.
    if (timer_ != nullptr && !armLocked(clock_.SteadyNow())) return false;
    held_bytes_ += bytes;
    jobs_.push_back(std::move(job));
  }
  return true;
}

bool DynamicQueryScheduler::armLocked(SteadyTime when) {
  for (const auto& [token, entry] : armed_) {
    if (entry.when <= when) return true;
  }
  const std::uint64_t token = next_token_++;
  // The callback cannot get past mu_ before its entry is recorded below.
  const Timer::Id id = timer_->At(when, [this, token] { onTimer(token); });
  if (id == Timer::kNone) return false;
  armed_.emplace(token, armed{when, id});
  return true;
}

void DynamicQueryScheduler::onTimer(std::uint64_t token) {
  {
    MutexLock lock(mu_);
    if (stopped_) {
      armed_.erase(token);
      return;
    }
  }
  (void)RunDue();
  MutexLock lock(mu_);
  armed_.erase(token);
  if (stopped_ || jobs_.empty()) return;
  // The next step is looked up only now that this entry is gone: a query started since
  // RunDue looked found this entry armed and left its probe to it.
  SteadyTime next = SteadyTime::max();
  for (const auto& job : jobs_) next = std::min(next, job->due());
  // A query not probed yet is due at SteadyTime::min(), that is at once. Should the timer
  // refuse (it only does once stopped, as the node shuts down), the queries go with it.
  (void)armLocked(std::max(next, clock_.SteadyNow()));
}

std::optional<SteadyTime> DynamicQueryScheduler::RunDue() {
  const SteadyTime now = clock_.SteadyNow();
  std::vector<std::unique_ptr<Job>> due;
  {
    MutexLock lock(mu_);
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

  MutexLock lock(mu_);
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
  MutexLock lock(mu_);
  return jobs_.size() + in_step_;
}

std::size_t DynamicQueryScheduler::HeldBytes() const {
  MutexLock lock(mu_);
  return held_bytes_;
}

void DynamicQueryScheduler::Stop() {
  std::vector<std::unique_ptr<Job>> dropped;
  std::vector<Timer::Id> entries;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    dropped.swap(jobs_);
    held_bytes_ = 0;
    for (const auto& [token, entry] : armed_) entries.push_back(entry.id);
  }
  // Outside the lock: Cancel waits for a callback that runs, and that callback takes mu_.
  // Once stopped_ is set no callback arms another entry.
  for (Timer::Id id : entries) timer_->Cancel(id);
}

}  // namespace marlix::ultrapeer
