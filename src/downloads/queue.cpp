// Admission into the download queue and the scheduler loop that launches queued downloads
// up to the concurrency limit and turns each run's outcome into queue changes, counters,
// history items and events.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/task_group.h"
#include "base/thread_name.h"
#include "downloads/detail/active.h"
#include "downloads/detail/download_queue.h"
#include "downloads/detail/sources.h"
#include "downloads/detail/state_files.h"
#include "downloads/detail/transfers.h"
#include "downloads/manager.h"

namespace marlix::downloads {

// Made by takeLaunches for each job the queue releases, then turned by Run into a Running that
// owns the same context, cancel function and source updates.
struct Manager::Launch {
  Job job;
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<detail::SourceUpdates> updates;
};

// An active download between its launch and its result: on a thread while it runs, in the
// scheduler loop's hands while it is parked.
struct Manager::Running {
  ContentID id;
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<DownloadRun> run;
  // The live download's new sources: one waiting there calls a parked run back.
  std::shared_ptr<detail::SourceUpdates> updates;
};

// Takes three shapes: a success has a path and no error, a failure has an error, and a parked run
// has only `parked`. Since a parked result also lacks an error, `parked` must be tested before
// `error`.
struct Manager::RunResult {
  ContentID id;
  std::string path;
  std::int64_t bytes = 0;
  std::optional<Error> error;
  std::unique_ptr<Running> parked;  // set when the run parked instead of ending
};

Result<int> Manager::Enqueue(const Job& input) {
  auto normalized = detail::normalizeJob(input, cfg_.MaximumFileSize, cfg_.allow_private);
  if (!normalized) return Fail(normalized.error());
  Job& job = *normalized;
  const ContentID id = ContentIDOf(job);
  // Sources caught lying about this content are not asked again, however they were found.
  job.Sources = detail::withoutDropped(droppedSourcesOf(id), job.Sources);
  // Checked after the dropped sources are removed, so a job whose sources were all dropped is
  // refused here even if it arrived with several.
  if (job.Sources.empty()) return Fail(detail::errNoUsableSources());
  if (cfg_.OwnedCheck && cfg_.OwnedCheck(id))
    return Fail(fmt::format("content {} is already present locally", id.String()));

  // Reserves the content before any file is touched. Until Append takes the job, each failure that
  // returns early has to release the reservation through rollBack.
  auto admitted = queue_->Admit(id);
  if (!admitted) return Fail(admitted.error());
  const std::uint64_t sequence = admitted->sequence;
  const int base = admitted->base;
  auto rollBack = [&] { queue_->Forget(id.SHA1); };

  if (auto r = files_->clearPauseIntent(id.SHA1); !r) {
    rollBack();
    return Fail(r.error());
  }
  // A state left by an earlier run holds chunks or sources worth keeping even when this
  // admission fails.
  std::error_code ec;
  // Must be read before the next call, which creates the file when there is none. A failed lookup
  // counts as no state.
  const bool had_state = std::filesystem::exists(files_->statePath(id.SHA1), ec);
  auto state = files_->loadOrCreateStateWithSequence(job, sequence);
  if (!state) {
    rollBack();
    return Fail(state.error());
  }
  // The state was written between Admit and Append, so another Enqueue may have taken the last
  // place by now. Content refused here can be queued again later without a rollBack.
  if (!queue_->Append(job)) {
    // Only a state this call created and that records nothing is removed. A state with chunk 2
    // completed by an earlier run stays on disk.
    if (!had_state && detail::completedBytes(*state) == 0)
      (void)detail::removeIfExists(files_->statePath(id.SHA1));
    return Fail("download queue became full");
  }
  signalWake();
  // With nothing ahead, base is 0 and the caller gets position 1.
  const int position = base + 1;
  logger_.Info("download queued", {{"name", job.Name},
                                   {"content_id", id.String()},
                                   {"sha1", id.SHA1},
                                   {"size", id.Size},
                                   {"sources", job.Sources.size()},
                                   {"position", position}});
  emit(Event{"queued", id.SHA1, job.Name, position, 0, id.Size, {}, {}});
  return position;
}

std::vector<Manager::Launch> Manager::takeLaunches(const Context& ctx) {
  // Filled by the callback and matched to `launched` by index, so it relies on one callback per
  // returned job, in the same order.
  std::vector<std::pair<Context, CancelFunc>> made;
  std::vector<detail::DownloadQueue::Launched> launched =
      queue_->TakeLaunches([&](const Job&) -> std::function<void()> {
        auto [launch_ctx, cancel] = WithCancel(ctx);
        made.emplace_back(launch_ctx, cancel);
        // The wake lets the scheduler loop continue the download at once when it is parked.
        return [this, cancel] {
          cancel();
          signalWake();
        };
      });
  std::vector<Launch> out;
  for (std::size_t i = 0; i < launched.size(); ++i) {
    out.push_back(Launch{std::move(launched[i].job), made[i].first, made[i].second,
                         std::move(launched[i].updates)});
  }
  return out;
}

// Only asks the downloads to stop. Each one still ends through its own result, which Run collects
// before it returns.
void Manager::cancelAllActive() {
  for (auto& cancel : transfers_->Cancels()) {
    if (cancel) cancel();
  }
}

void Manager::announce(std::string_view what, const Job& job) {
  const ContentID id = ContentIDOf(job);
  logger_.Info(fmt::format("download {}", what), {{"name", job.Name},
                                                  {"content_id", id.String()},
                                                  {"sha1", id.SHA1},
                                                  {"size", id.Size},
                                                  {"sources", job.Sources.size()}});
  emit(Event{std::string(what), id.SHA1, job.Name, 0, 0, id.Size, {}, {}});
}

// Runs one step of a download on its own thread and hands the result to the loop through
// `results`. A step without an outcome means the run wants to wait, so ownership of the Running
// goes back to the loop instead of ending.
void Manager::goStep(TaskGroup& runs, BoundedQueue<RunResult>& results,
                     std::unique_ptr<Running> running) {
  // Copied now because `running` is moved into the task, and the failure path below still needs
  // the id.
  const ContentID id = running->id;
  const bool started = runs.Go([this, &results, running = std::move(running)]() mutable {
    SetCurrentThreadName("download");
    std::optional<DownloadOutcome> out = stepDownload(*running->run, running->ctx);
    if (!out) {
      const ContentID parked_id = running->id;
      (void)results.TryPush(RunResult{parked_id, "", 0, std::nullopt, std::move(running)});
      return;
    }
    // The run's files are closed before its result is taken.
    running->run.reset();
    // Reached only by a run that has ended. A parked run keeps its context live, because a later
    // step uses it again.
    running->cancel();
    (void)results.TryPush(
        RunResult{running->id, std::move(out->path), out->bytes, std::move(out->error), {}});
  });
  // With no thread there is nobody else to report the end. Without this result the download would
  // stay active, and a stopping Run would wait for it forever.
  if (!started) {
    (void)results.TryPush(RunResult{id, "", 0, Error("start download: no thread available"), {}});
  }
}

Result<> Manager::Run(const Context& ctx) {
  std::size_t queued = 0;
  const std::vector<Job> recovered = queue_->TakeRecovered(queued);
  for (const Job& job : recovered) announce("recovered", job);
  logger_.Info("download manager started",
               {{"queued", queued},
                {"chunk_size", cfg_.ChunkSize},
                {"parallel_sources", cfg_.ParallelSources},
                {"max_concurrent_downloads", cfg_.MaxConcurrentDownloads}});

  // At most QueueCapacity downloads are ever active, so a finishing run never waits here.
  BoundedQueue<RunResult> results(static_cast<std::size_t>(cfg_.QueueCapacity) + 1);
  // Both queues share one signal, so a single wait below notices a finished step as well as a
  // wake.
  auto signal = std::make_shared<Signal>();
  results.Attach(signal);
  wake_.Attach(signal);
  // The parked downloads, by content: active, without a thread.
  std::map<std::string, std::unique_ptr<Running>> parked;
  // Declared after the queue it feeds: every download thread is joined before it goes.
  TaskGroup runs;
  auto go = [&](std::unique_ptr<Running> running) { goStep(runs, results, std::move(running)); };
  bool stopping = false;
  for (;;) {
    if (!stopping) {
      for (Launch& launch : takeLaunches(ctx)) {
        const ContentID id = ContentIDOf(launch.job);
        announce("started", launch.job);
        go(std::make_unique<Running>(Running{
            id, launch.ctx, launch.cancel, newDownloadRun(launch.job), std::move(launch.updates)}));
      }
    }
    // Parked downloads go back on a thread once their wait is over, sources arrived for them
    // or they were paused, canceled or stopped.
    SteadyTime next_wake = SteadyTime::max();
    // One reading serves the whole pass, so all parked downloads are judged against the same
    // moment.
    const SteadyTime now = std::chrono::steady_clock::now();
    for (auto it = parked.begin(); it != parked.end();) {
      Running& r = *it->second;
      const SteadyTime until = downloadParkedUntil(*r.run);
      if (r.ctx.Done() || r.updates->size() > 0 || until <= now) {
        // From here the Running belongs to the new thread, so `r` must not be used again. A
        // canceled run takes this path too, since only another step can produce its outcome.
        go(std::move(it->second));
        it = parked.erase(it);
        continue;
      }
      // With downloads parked for 5 and 2 more seconds, the loop wakes after 2. With none parked
      // it stays at max, which sets no real deadline.
      next_wake = std::min(next_wake, until);
      ++it;
    }
    // Parked downloads count as active, so stopping also waits until each has been stepped again
    // and finished.
    const std::size_t active = transfers_->Size();
    if (stopping && active == 0) {
      runs.Wait();
      return {};
    }
    for (;;) {
      if (auto result = results.TryPop()) {
        if (result->parked) {
          std::string key = result->id.String();
          parked.emplace(std::move(key), std::move(result->parked));
        } else {
          // The result may be popped before the loop has noticed that ctx ended, so ctx is asked
          // as well; otherwise a shutdown could be taken for an ordinary end.
          finishActiveResult(std::move(*result), stopping || ctx.Done());
        }
        break;
      }
      if (wake_.TryPop()) break;
      // Entered once, as `stopping` then stays set. Breaking out starts a new pass, which puts the
      // canceled parked downloads back on threads.
      if (!stopping && ctx.Done()) {
        cancelAllActive();
        stopping = true;
        break;
      }
      // Once stopping, ctx is already done and waiting on it would not block, so the background
      // context is used. Only a passed next_wake leaves the inner loop here; after other returns
      // the queues and ctx are checked again.
      if (!signal->WaitUntil(stopping ? Context::Background() : ctx, next_wake) &&
          std::chrono::steady_clock::now() >= next_wake)
        break;
    }
  }
}

void Manager::finishActiveResult(RunResult result, bool shutting_down) {
  const std::string key = result.id.String();
  const bool stopped =
      result.error && (result.error->Is(ErrCanceled()) || result.error->Is(ErrDeadlineExceeded()));
  // The queue is settled before any event goes out, so whoever receives "paused" or "completed"
  // already finds the new state in a snapshot.
  auto ended = queue_->Finish(result.id, !result.error, stopped, shutting_down);
  if (!ended) return;
  const Job job = std::move(ended->job);
  const std::string action = std::move(ended->action);
  const std::int64_t completed = ended->completed;

  const ContentID& id = result.id;
  // Success is tested before the action, so a pause or cancel that came too late loses to the
  // finished file, and the intent it left on disk is cleared.
  if (!result.error) {
    (void)files_->clearPauseIntent(id.SHA1);
    if (action == "cancel") files_->clearCancelIntent(id.SHA1);
    // A history failure is only logged: the content is complete, so the download still counts as
    // completed.
    if (auto r = recordCompletedHistory(job, result.path); !r) {
      logger_.Warn(
          "completed download history update failed",
          {{"name", job.Name}, {"content_id", key}, {"path", result.path}, {"error", r.error()}});
    }
    logger_.Info("download completed", {{"name", job.Name},
                                        {"content_id", key},
                                        {"sha1", id.SHA1},
                                        {"size", id.Size},
                                        {"path", result.path},
                                        {"network_bytes", result.bytes}});
    emit(Event{"completed", id.SHA1, job.Name, 0, id.Size, id.Size, result.path, {}});
    // Runs on the scheduler loop's thread, so a slow callback delays launches and the handling of
    // other results.
    if (cfg_.OnCompleted) cfg_.OnCompleted(result.path, id);
    signalWake();
    return;
  }
  const Error& err = *result.error;
  // Comes before the shutdown case, so a download the user canceled is discarded even while the
  // manager is stopping.
  if (action == "cancel") {
    discardCanceled(job);
    signalWake();
  } else if (action == "pause") {
    logger_.Info("download paused by user", {{"name", job.Name},
                                             {"content_id", key},
                                             {"sha1", id.SHA1},
                                             {"completed", completed},
                                             {"size", id.Size}});
    emit(Event{"paused", id.SHA1, job.Name, 0, completed, id.Size, {}, {}});
    signalWake();
  } else if (shutting_down || err.Is(ErrCanceled())) {
    logger_.Info("download paused by shutdown",
                 {{"name", job.Name}, {"content_id", key}, {"sha1", id.SHA1}, {"error", err}});
    // Carries the error text, unlike a pause by the user, whose event leaves it empty; receivers
    // can tell the two apart by that.
    emit(Event{"paused", id.SHA1, job.Name, 0, completed, id.Size, {}, err.message()});
  } else {
    // Left for runs that nobody paused or canceled and no shutdown ended, such as one for which
    // goStep found no thread.
    logger_.Warn("download failed", {{"name", job.Name},
                                     {"content_id", key},
                                     {"sha1", id.SHA1},
                                     {"error", err},
                                     {"network_bytes", result.bytes}});
    emit(Event{"failed", id.SHA1, job.Name, 0, 0, id.Size, {}, err.message()});
    signalWake();
  }
}

}  // namespace marlix::downloads
