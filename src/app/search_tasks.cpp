/*
 * Holds running and ended searches in one map and lets callers poll them. Start inserts a task
 * whose first report is the seed; its thread then calls run, which passes what the runner delivers
 * to apply. There the seed is merged in, the result is published as an immutable snapshot under
 * the next revision, and waiting polls are signalled. Poll decides under mu_ whether to wait or
 * answer, and builds the answer with the lock released. Once Close or ReapIdle has taken a task
 * out of the map, a late report finds no entry and is dropped.
 */
#include "app/search_tasks.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/response_size.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "downloads/content_id.h"

namespace marlix::app {
namespace {

constexpr std::size_t kSearchIDBytes = 12;

// A result's identity among the results of one task: its content ID when it has one, else
// its SHA-1, size and name exactly as given. Views into a report that outlives the map.
struct Identity {
  std::string_view content_id{};
  std::string_view sha1{};
  std::int64_t size = 0;
  std::string_view name{};

  // With a content ID the other members keep their defaults, so a result that comes back under a
  // new name still matches its earlier self, and the change is found by comparing content.
  static Identity Of(const GUISearchResult& r) {
    if (!r.content_id.empty()) return {.content_id = r.content_id};
    return {.sha1 = r.sha1, .size = r.size, .name = r.name};
  }
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct IdentityHash {
  std::size_t operator()(const Identity& id) const {
    std::hash<std::string_view> h;
    std::size_t v = h(id.content_id);
    v = v * 31 + h(id.sha1);
    v = v * 31 + std::hash<std::int64_t>()(id.size);
    return v * 31 + h(id.name);
  }
};

// Decides whether a report is worth publishing. A query alone is enough, whereas the
// default-constructed report that run passes for a failed search is not, so the earlier report
// stays in place.
bool hasContent(const GUISearchReport& r) {
  return !r.query.empty() || !r.results.empty() || r.sent_peers > 0;
}

// A report as a task published it, with the revision at which each of its results last
// changed (in the report's order). Never changed once made: polls answer from it after
// letting go of the lock, and a newer report replaces it whole.
struct PublishedReport {
  GUISearchReport report;
  std::vector<std::uint64_t> result_revisions;
};

// What a poll answers from `published`: the whole report, or for 0 < since <= revision only
// the results changed after `since`.
GUISearchState stateOf(std::string_view id, std::uint64_t revision, bool complete, std::string err,
                       const PublishedReport& published, std::optional<std::uint64_t> since) {
  const GUISearchReport& report = published.report;
  GUISearchState s{.search_id = std::string(id),
                   .revision = revision,
                   .complete = complete,
                   .error = std::move(err),
                   .report = {}};
  // A `since` above the revision matches nothing this task has published, so everything is sent:
  // at revision 8, since 13 answers like since 0.
  if (!since || *since == 0 || *since > revision) {
    s.report = report;
    return s;
  }
  // Report-wide values go into every delta, copied one by one to avoid copying the whole result
  // list. A field added to GUISearchReport has to be added here too, or deltas will carry its
  // default.
  s.report.query = report.query;
  s.report.elapsed_seconds = report.elapsed_seconds;
  s.report.sent_peers = report.sent_peers;
  s.report.query_hit_packets = report.query_hit_packets;
  s.report.raw_results = report.raw_results;
  s.report.malformed_hits = report.malformed_hits;
  s.report.dropped_inbound = report.dropped_inbound;
  s.report.result_groups = report.result_groups;
  s.report.sent_over = report.sent_over;
  s.report.waiting_for_peers = report.waiting_for_peers;
  s.report.proven_peers = report.proven_peers;
  s.report.required_peers = report.required_peers;
  s.report.links_free_in_seconds = report.links_free_in_seconds;
  // The two vectors run in parallel. With revisions {1, 3}, since 1 sends the second result and
  // since 3 sends none.
  for (std::size_t i = 0; i < report.results.size(); ++i)
    if (published.result_revisions[i] > *since) s.report.results.push_back(report.results[i]);
  return s;
}

}  // namespace

// Shared between the map and the polls waiting on it, so it may outlive its map entry. Once it is
// in the map, its changing state is read and written under SearchTasks::mu_.
struct SearchTasks::Task {
  CancelFunc cancel;
  std::shared_ptr<const PublishedReport> published;  // never empty
  GUISearchReport seed;  // holds results only for a search of a SHA-1 known locally
  bool complete = false;
  std::string err;
  // Starts at 1 because Start publishes the first report as revision 1, which leaves 0 to mean
  // that a poll holds nothing yet.
  std::uint64_t revision = 1;
  std::uint64_t published_revision = 0;
  // Whole-state and delta polls are paced by separate times, so one kind does not delay the other.
  std::optional<SteadyTime> published_at;
  std::optional<SteadyTime> delta_published_at;
  // Raised on every change and when the task is closed; polls wait on `changed` for it.
  std::uint64_t generation = 0;
  std::condition_variable_any changed;
  // The latest of its creation, its end and the last poll that asked for it.
  SteadyTime last_asked{};

  // Makes `next` the task's report: each result keeps the revision at which it last changed
  // when the report before held the same content under its identity, else gets `revision`.
  // Answers the report before, for the caller to let go of outside the lock.
  std::shared_ptr<const PublishedReport> publish(GUISearchReport next, std::uint64_t revision) {
    auto made = std::make_shared<PublishedReport>();
    made->report = std::move(next);
    const std::vector<GUISearchResult>& results = made->report.results;
    // Assumes that everything changed, then restores the old revision where the content is the
    // same. With earlier revisions {1, 2} and a second result that differs, revision 3 gives {1,
    // 3}.
    made->result_revisions.assign(results.size(), revision);
    if (published) {
      const std::vector<GUISearchResult>& before = published->report.results;
      // The keys view strings of the report before, which `published` keeps alive until the
      // exchange below. If two earlier results share an identity, the later one is compared.
      std::unordered_map<Identity, std::size_t, IdentityHash> at;
      at.reserve(before.size());
      for (std::size_t i = 0; i < before.size(); ++i) at[Identity::Of(before[i])] = i;
      for (std::size_t i = 0; i < results.size(); ++i) {
        auto it = at.find(Identity::Of(results[i]));
        if (it != at.end() && search::SameResultContent(before[it->second], results[i]))
          made->result_revisions[i] = published->result_revisions[it->second];
      }
    }
    return std::exchange(published, std::move(made));
  }

  // Call with mu_ held. Waiters test the counter and not the notification, so a spurious wake-up
  // does not pass for a change.
  void signal() {
    ++generation;
    changed.notify_all();
  }
};

// clock_ is bound through options_, not the moved-from parameter, which relies on options_ being
// declared before clock_.
SearchTasks::SearchTasks(SearchTasksOptions options)
    : options_(std::move(options)), clock_(*options_.clock) {}

Result<GUISearchStart> NormalizeDesktopSearchInput(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail("search query is empty");
  GUISearchStart out;
  if (AsciiHasPrefixFold(trimmed, "magnet:")) {
    auto input = downloads::ParseDownloadInput(trimmed);
    if (!input) return Fail("invalid Magnet link", input.error());
    out.query = "urn:sha1:" + input->SHA1;
    out.sha1 = input->SHA1;
    out.name = input->Name;
    out.size = input->Size;
    return out;
  }
  // Just the SHA-1 is kept: a size written after it, as in ":4096", is accepted but leaves `size`
  // at 0.
  if (auto sha1 = downloads::NormalizeSHA1(trimmed)) {
    out.query = "urn:sha1:" + *sha1;
    out.sha1 = *sha1;
    return out;
  }
  out.query = std::string(trimmed);
  return out;
}

std::string NewSearchID(const Clock& clock) {
  auto bytes = RandomBytes(kSearchIDBytes);
  // Without random bytes the ID depends on the clock alone and may repeat within one instant;
  // Start asks again until the ID is unused.
  if (!bytes) return fmt::format("search-{}", clock.Now().time_since_epoch().count());
  return EncodeHex(*bytes);
}

std::size_t SearchTasks::runningLocked() const {
  return static_cast<std::size_t>(std::count_if(
      tasks_.begin(), tasks_.end(), [](const auto& entry) { return !entry.second->complete; }));
}

std::size_t SearchTasks::Running() const {
  MutexLock lock(mu_);
  return runningLocked();
}

std::size_t SearchTasks::Size() const {
  MutexLock lock(mu_);
  return tasks_.size();
}

Result<GUISearchStart> SearchTasks::Start(const Context& parent, GUISearchStart start,
                                          const SeedLookup& seed, SearchRunner runner) {
  const Error too_many("maximum of 8 simultaneous searches reached");
  // Refuses early, to spare the seed lookup when the limit is already reached.
  if (Running() >= kMaxRunningSearches) return Fail(too_many);

  auto task = std::make_shared<Task>();
  GUISearchReport first;
  first.query = start.query;
  if (seed) first.results = seed();
  first.result_groups = static_cast<std::int64_t>(first.results.size());
  if (!first.results.empty()) task->seed = first;
  task->publish(std::move(first), 1);
  task->last_asked = clock_.SteadyNow();
  auto [ctx, cancel] = WithCancel(parent);
  task->cancel = cancel;

  // Checked again with the insertion: starts racing past the first check must not make a
  // ninth running task.
  {
    MutexLock lock(mu_);
    if (runningLocked() >= kMaxRunningSearches) {
      cancel();
      return Fail(too_many);
    }
    do {
      start.search_id = NewSearchID(clock_);
    } while (tasks_.contains(start.search_id));
    // Inserted before the thread starts; otherwise the runner's first report could find no task
    // and be lost.
    tasks_.emplace(start.search_id, task);
  }
  const bool started = options_.threads->Go(
      [this, id = start.search_id, ctx, query = start.query, runner = std::move(runner)] {
        SetCurrentThreadName("search");
        run(id, ctx, query, runner);
      });
  if (!started) {
    // Takes back the insertion, so a task without a thread does not occupy a running slot.
    Close(start.search_id);
    return Fail("start search task: no thread");
  }
  return start;
}

void SearchTasks::run(const std::string& id, const Context& ctx, const std::string& query,
                      const SearchRunner& runner) {
  auto final_report = runner(ctx, query, [this, &id](GUISearchReport progress) {
    apply(id, false, {}, std::move(progress));
  });
  if (!final_report) {
    // A failed search keeps what its progressive reports brought.
    const Error& err = final_report.error();
    // The empty report has no content, so apply changes just the completion, the error and the
    // revision.
    apply(id, true, err.Is(ErrCanceled()) ? "Search canceled" : err.message(), {});
    return;
  }
  apply(id, true, {}, std::move(*final_report));
}

void SearchTasks::apply(const std::string& id, bool complete, std::string error,
                        GUISearchReport report) {
  std::vector<std::string> sha1s;
  if (options_.offer_sha1) {
    // Collected before the seed is merged in and the report moved away, so the SHA-1s offered come
    // from the route and not from the seed.
    for (const auto& r : report.results)
      if (auto sha1 = downloads::NormalizeSHA1(r.sha1)) sha1s.push_back(std::move(*sha1));
  }
  // Declared outside the locked block, so that an old report with no other owner is destroyed
  // after the lock is released.
  std::shared_ptr<const PublishedReport> replaced;
  {
    MutexLock lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    Task& task = *it->second;
    const bool content = hasContent(report);
    if (content) {
      if (!task.seed.results.empty()) report = MergeGUISearchReports(task.seed, report);
      // Stamps changed results with the revision that the increment below is about to reach.
      replaced = task.publish(std::move(report), task.revision + 1);
    }
    if (complete) {
      task.complete = true;
      task.err = std::move(error);
      task.last_asked = clock_.SteadyNow();
    }
    // A final report with content raises the revision once, not twice: 1 at the start, 2 after one
    // progress report, 3 at the end.
    if (content || complete) {
      ++task.revision;
      task.signal();
    }
  }
  for (auto& sha1 : sha1s) options_.offer_sha1(std::move(sha1));
}

Result<GUISearchState> SearchTasks::Poll(std::string_view search_id,
                                         std::optional<std::uint64_t> since, PollPolicy policy,
                                         std::stop_token stop) {
  const std::string_view id = TrimSpace(search_id);
  // Negative durations count as zero, and zero turns that kind of waiting off.
  const Duration interval = std::max(policy.min_interval, Duration::zero());
  const Duration max_wait = std::max(policy.max_wait, Duration::zero());
  bool timed_out = false;
  MutexLock lock(mu_);
  for (;;) {
    const SteadyTime now = clock_.SteadyNow();
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return Fail("search not found");
    // Held beyond the task's removal: a poll waiting on it wakes on its closing.
    const std::shared_ptr<Task> task = it->second;
    task->last_asked = now;
    const std::uint64_t held = since ? *since : task->published_revision;
    const std::optional<SteadyTime>& last = since ? task->delta_published_at : task->published_at;

    std::optional<SteadyTime> until;
    bool waits_for_change = false;
    if (held != 0 && !timed_out && !stop.stop_requested()) {
      // The caller is behind: answer now, or when the interval since the last answer is over. With
      // a 250 ms interval and an answer 100 ms ago, the poll waits another 150 ms. An ended task
      // is not held back.
      if (held != task->revision) {
        if (!task->complete && interval > Duration::zero() && last && now - *last < interval)
          until = *last + interval;
      } else if (max_wait > Duration::zero()) {
        until = now + max_wait;
        waits_for_change = true;
      }
    }
    if (!until) {
      if (since) {
        task->delta_published_at = now;
      } else {
        task->published_at = now;
        task->published_revision = task->revision;
      }
      // The answer is copied from the published report after letting go of the lock, so a
      // large report does not hold up the other tasks and their polls.
      const std::shared_ptr<const PublishedReport> published = task->published;
      const std::uint64_t revision = task->revision;
      const bool complete = task->complete;
      std::string err = task->err;
      lock.Unlock();
      return stateOf(id, revision, complete, std::move(err), *published, since);
    }
    // Read under the same lock as the decision above, so no change can slip in before the wait. A
    // change during the interval leads to another pass, which waits for the rest or, if the search
    // has ended, answers.
    const std::uint64_t generation = task->generation;
    const bool changed = clock_.WaitUntil(task->changed, lock.Native(), *until, stop,
                                          [&] { return task->generation != generation; });
    // Makes the next pass answer instead of waiting again. An interval that ran out needs no mark,
    // as the time comparison then fails.
    if (waits_for_change && !changed) timed_out = true;
  }
}

void SearchTasks::Close(std::string_view search_id) {
  std::shared_ptr<Task> task;
  {
    MutexLock lock(mu_);
    auto it = tasks_.find(TrimSpace(search_id));
    if (it == tasks_.end()) return;
    // Moved out before the erase, so the task is still there to signal its polls and to cancel
    // after unlocking.
    task = std::move(it->second);
    tasks_.erase(it);
    task->signal();
  }
  task->cancel();
}

void SearchTasks::ForEachResult(const std::function<void(const GUISearchResult&)>& visit) const {
  MutexLock lock(mu_);
  for (const auto& [id, task] : tasks_)
    for (const auto& r : task->published->report.results) visit(r);
}

std::size_t SearchTasks::ReapIdle() {
  std::vector<std::shared_ptr<Task>> reaped;
  {
    MutexLock lock(mu_);
    const SteadyTime now = clock_.SteadyNow();
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      Task& task = *it->second;
      // The limit itself counts as idle: a task unasked for exactly ten minutes is dropped, one a
      // nanosecond short of that stays.
      if (task.complete && now - task.last_asked >= kSearchTaskIdleLimit) {
        task.signal();
        reaped.push_back(std::move(it->second));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // `reaped` keeps the tasks until the function returns, so freeing their reports does not hold up
  // other callers.
  for (const auto& task : reaped) task->cancel();
  return reaped.size();
}

bool SearchTasks::StartReaper(const Context& ctx) {
  return options_.threads->Go([this, ctx] {
    SetCurrentThreadName("search-reaper");
    while (SleepFor(ctx, clock_, kSearchTaskReapInterval)) (void)ReapIdle();
  });
}

// Adds fixed amounts per state, result, source and metadata entry to the raw string lengths;
// characters that JSON escapes are not counted extra. One result with one empty source gives 326 +
// 198 + 2 + 2 + 136 = 664.
std::int64_t EstimateGUISearchStateResponseBytes(const GUISearchState& state) {
  auto len = [](const std::string& s) { return static_cast<std::int64_t>(s.size()); };
  std::int64_t n = 326 + len(state.search_id) + len(state.error) + len(state.report.query);
  for (const auto& r : state.report.results) {
    n += 198 + len(r.content_id) + len(r.name) + len(r.sha1) + TextListBytes(r.endpoints) +
         TextListBytes(r.clients);
    for (const auto& s : r.source_details) {
      n += 136 + len(s.endpoint) + len(s.id) + len(s.client) + len(s.nickname);
      for (const auto& m : s.metadata) n += 40 + len(m.name) + len(m.value);
    }
  }
  return n;
}

// Leaves out empty strings and a zero size, so a reader must take a missing key as not given;
// search_id is written even if empty.
void WriteJSON(JsonWriter& w, const GUISearchStart& s) {
  w.BeginObject();
  w.Key("search_id").String(s.search_id);
  if (!s.query.empty()) w.Key("query").String(s.query);
  if (!s.sha1.empty()) w.Key("sha1").String(s.sha1);
  if (!s.name.empty()) w.Key("name").String(s.name);
  if (s.size != 0) w.Key("size").Int(s.size);
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const GUISearchState& s) {
  w.BeginObject();
  w.Key("search_id").String(s.search_id);
  w.Key("revision").Uint(s.revision);
  w.Key("complete").Bool(s.complete);
  w.Key("error").String(s.error);
  w.Key("report");
  WriteJSON(w, s.report);
  w.EndObject();
}

}  // namespace marlix::app
