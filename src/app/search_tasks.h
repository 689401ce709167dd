// The page's running searches: each search task runs one search route on a thread of its own,
// merges every report of the route into the task and gives the task a new revision. The page
// long-polls a task: a poll is held until the task changed since the revision the page holds
// or a maximum wait passed, and answers are spaced by a minimum interval (short for the tab
// the user looks at, longer for tabs in the background). Each result carries the revision at
// which it last changed, so a delta poll carries only what changed since the page's revision.
//
//   SearchTasks tasks({.clock = &clock, .threads = &threads, .offer_sha1 = wake});
//   auto start = tasks.Start(core_ctx, {.query = "free music"}, {}, runner);
//   auto state = tasks.Poll(start->search_id, since, kForegroundPoll, stop);
//   tasks.Close(start->search_id);
//
// Thread-safety: every method is safe from any thread. One lock (mu_) guards the task map and
// every task; it is never held while a route runs, a poll waits or a SHA-1 is offered.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/search_report.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task_group.h"

namespace marlix::app {

// Tasks whose search has not ended yet, at most.
inline constexpr std::size_t kMaxRunningSearches = 8;
// A task that ended and that no poll has asked for this long is dropped: the page that
// started it was reloaded or closed and will not close it.
inline constexpr Duration kSearchTaskIdleLimit = std::chrono::minutes(10);
// How often the reaper looks for such tasks.
inline constexpr Duration kSearchTaskReapInterval = std::chrono::minutes(1);

// A poll's pacing: answers at most every `min_interval` while the task changes, and an
// unchanged task after at most `max_wait`.
struct PollPolicy {
  Duration min_interval{};
  Duration max_wait{};
};
inline constexpr PollPolicy kForegroundPoll{std::chrono::milliseconds(250),
                                            std::chrono::milliseconds(750)};
inline constexpr PollPolicy kBackgroundPoll{std::chrono::seconds(1), std::chrono::seconds(1)};

// What a start answers, and what the task searches for.
struct GUISearchStart {
  std::string search_id{};  // empty in the request
  std::string query{};
  std::string sha1{};  // the SHA-1 searched for, when the input named one
  std::string name{};
  std::int64_t size = 0;
};

// A poll's answer.
struct GUISearchState {
  std::string search_id{};
  std::uint64_t revision = 0;
  bool complete = false;
  std::string error{};
  GUISearchReport report{};
};

// Runs one search to its end on the calling thread and returns its final report. It hands
// every progressive report to `update`, on the same thread, one at a time, never after it
// returned. A cancelled `ctx` ends it with an error that Is ErrCanceled.
using SearchUpdate = std::function<void(GUISearchReport)>;
using SearchRunner = std::function<Result<GUISearchReport>(
    const Context& ctx, const std::string& query, const SearchUpdate& update)>;

struct SearchTasksOptions {
  const Clock* clock = nullptr;  // required
  TaskGroup* threads = nullptr;  // required: runs the tasks and the reaper
  // Offered the SHA-1 (normal form) of every result a report brings; must not block.
  std::function<void(std::string sha1)> offer_sha1{};
};

class SearchTasks {
 public:
  explicit SearchTasks(SearchTasksOptions options);
  SearchTasks(const SearchTasks&) = delete;
  SearchTasks& operator=(const SearchTasks&) = delete;

  // Starts a task on a child of `parent` that runs `runner` for `start.query` and answers
  // `start` with the task's new ID. The results `seed` gives (those already known locally;
  // it may be empty, and is called without the lock, only when a task may start) are the
  // task's first report and stay merged in front of every later one. Fails with "maximum of
  // 8 simultaneous searches reached" while kMaxRunningSearches tasks have not ended, "start
  // search task: no thread" when no thread can be started.
  using SeedLookup = std::function<std::vector<GUISearchResult>()>;
  Result<GUISearchStart> Start(const Context& parent, GUISearchStart start, const SeedLookup& seed,
                               SearchRunner runner);

  // A poll. With `since` it answers the results changed after that revision (all of them
  // for 0); without, the whole report, paced by the task's own last whole-state answer.
  // "search not found" for an unknown or closed task, also when it is closed while the poll
  // waits. `stop` ends a wait early with an answer.
  Result<GUISearchState> Poll(std::string_view search_id, std::optional<std::uint64_t> since,
                              PollPolicy policy, std::stop_token stop = {});

  // Removes the task and cancels its search; waiting polls wake. Unknown IDs are fine.
  void Close(std::string_view search_id);

  // Tasks whose search has not ended.
  std::size_t Running() const;
  // Tasks held, ended or not.
  std::size_t Size() const;

  // Calls `visit` with every result of every task's merged report, under the lock: it must
  // not block, wait or call back into this object.
  void ForEachResult(const std::function<void(const GUISearchResult&)>& visit) const;

  // Drops the ended tasks that no poll has asked for within kSearchTaskIdleLimit, now and
  // then every kSearchTaskReapInterval until `ctx` ends; runs on a thread of `threads`.
  // False when no thread can be started.
  bool StartReaper(const Context& ctx);
  // One pass of the reaper; returns the number of tasks dropped.
  std::size_t ReapIdle();

 private:
  struct Task;

  void run(const std::string& id, const Context& ctx, const std::string& query,
           const SearchRunner& runner);
  void apply(const std::string& id, bool complete, std::string error, GUISearchReport report);
  std::size_t runningLocked() const REQUIRES(mu_);

  SearchTasksOptions options_;
  const Clock& clock_;

  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<Task>, std::less<>> tasks_ GUARDED_BY(mu_);
};

// What the page typed, as a search: blank -> "search query is empty"; a magnet link searches
// for its SHA-1 ("urn:sha1:" and the SHA-1) and keeps its name and size ("invalid Magnet link:
// <cause>" when it has none); a SHA-1 in any form the downloads accept searches for it;
// anything else is the trimmed text.
Result<GUISearchStart> NormalizeDesktopSearchInput(std::string_view text);

// A new task ID: 24 lower-case hexadecimal digits from the secure random source, else
// "search-<Unix nanoseconds of now>".
std::string NewSearchID(const Clock& clock);

// The approximate size of the state's JSON, for the transport telemetry.
std::int64_t EstimateGUISearchStateResponseBytes(const GUISearchState& state);

void WriteJSON(JsonWriter& w, const GUISearchStart& s);
void WriteJSON(JsonWriter& w, const GUISearchState& s);

}  // namespace marlix::app
