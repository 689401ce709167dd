/*
 * Holds one entry per active download, keyed by its content ID text, from Begin until End or Take
 * removes it. Other calls look the entry up under the mutex and treat a missing one as an ordinary
 * outcome, since a run can end at any moment. Pause and cancel only mark the entry and hand back
 * its callback; Take later returns that mark with the job. Source lists carry a revision number,
 * which lets a run notice changes made by others. The dropped sources sit in a separate table by
 * SHA-1 and outlast the entries.
 */
#include "downloads/detail/transfers.h"

#include <algorithm>
#include <set>

namespace marlix::downloads::detail {

// The pointer is good only while mu_ stays held, because End and Take destroy the entry it points
// to.
ActiveDownload* Transfers::find(const std::string& key) {
  auto it = active_.find(key);
  return it == active_.end() ? nullptr : it->second.get();
}

const ActiveDownload* Transfers::find(const std::string& key) const {
  auto it = active_.find(key);
  return it == active_.end() ? nullptr : it->second.get();
}

// The job is copied into the entry before locking, which keeps that work outside mu_. Launch
// numbers start at 1 and are not reused when a download ends.
std::uint64_t Transfers::Begin(const Job& job, std::function<void()> cancel) {
  auto entry = std::make_unique<ActiveDownload>();
  entry->job = job;
  entry->cancel = std::move(cancel);
  MutexLock lock(mu_);
  entry->sequence = ++next_sequence_;
  const std::uint64_t seq = entry->sequence;
  // An entry already under this key is replaced and destroyed, along with its progress and marks.
  active_[ContentIDOf(job).String()] = std::move(entry);
  return seq;
}

// Discards the entry with its action and progress, where Take hands them over. An unknown key is
// no error.
void Transfers::End(const std::string& key) {
  MutexLock lock(mu_);
  active_.erase(key);
}

std::optional<Transfers::Ended> Transfers::Take(const std::string& key) {
  MutexLock lock(mu_);
  auto it = active_.find(key);
  if (it == active_.end()) return std::nullopt;
  // The fields must be moved out before the erase, which frees the entry.
  Ended out{std::move(it->second->job), it->second->action, it->second->completed};
  active_.erase(it);
  return out;
}

bool Transfers::Contains(const std::string& key) const {
  MutexLock lock(mu_);
  return active_.contains(key);
}

std::size_t Transfers::Size() const {
  MutexLock lock(mu_);
  return active_.size();
}

// The callback is copied out, not called, so that it runs without mu_. The mark overwrites an
// earlier one, so the latest of pause and cancel is what Take reports.
std::optional<Transfers::Pausing> Transfers::MarkPause(const std::string& key) {
  MutexLock lock(mu_);
  ActiveDownload* entry = find(key);
  if (!entry) return std::nullopt;
  entry->action = "pause";
  return Pausing{entry->cancel, entry->job.Name, entry->completed, entry->job.Size};
}

std::optional<std::function<void()>> Transfers::MarkCancel(const std::string& key) {
  MutexLock lock(mu_);
  ActiveDownload* entry = find(key);
  if (!entry) return std::nullopt;
  entry->action = "cancel";
  return entry->cancel;
}

// A copied callback can outlive its entry, so it must stay callable after the download has ended.
std::vector<std::function<void()>> Transfers::Cancels() const {
  std::vector<std::function<void()>> out;
  MutexLock lock(mu_);
  for (const auto& [key, entry] : active_) out.push_back(entry->cancel);
  return out;
}

// An empty optional means the download is not active; a failed Result means merge refused. A
// refusal leaves the revision as it was, so merge must not change the job when it fails, or runs
// would miss the change.
std::optional<Result<Transfers::SourcesMerged>> Transfers::MergeSources(
    const std::string& key, const std::function<Result<int>(Job&)>& merge) {
  MutexLock lock(mu_);
  ActiveDownload* entry = find(key);
  if (!entry) return std::nullopt;
  auto added = merge(entry->job);
  if (!added) return Result<SourcesMerged>(Fail(added.error()));
  ++entry->sources_revision;
  return Result<SourcesMerged>(SourcesMerged{*added, entry->job.Sources, entry->source_updates});
}

// Shared ownership keeps the object alive for the caller even if the entry is removed meanwhile.
std::shared_ptr<SourceUpdates> Transfers::UpdatesOf(const std::string& key) const {
  MutexLock lock(mu_);
  const ActiveDownload* entry = find(key);
  return entry ? entry->source_updates : nullptr;
}

// With seen at 3 and the revision at 5, the list is returned and seen becomes 5; the next call
// gives nothing until another change.
std::optional<std::vector<Source>> Transfers::SourcesIfChanged(const std::string& key,
                                                               std::uint64_t& seen) const {
  MutexLock lock(mu_);
  const ActiveDownload* entry = find(key);
  if (!entry || entry->sources_revision == seen) return std::nullopt;
  seen = entry->sources_revision;
  return entry->job.Sources;
}

void Transfers::PublishSources(const std::string& key, const std::vector<Source>& list,
                               std::uint64_t& seen) {
  MutexLock lock(mu_);
  ActiveDownload* entry = find(key);
  if (!entry) return;
  entry->job.Sources = mergeSources(entry->job.Sources, list);
  // Compared before the increment. If seen and the revision are both 4, both become 5 and the run
  // is not handed its own change. If another caller had raised the revision to 5, seen stays 4 and
  // the next SourcesIfChanged delivers that caller's sources too.
  const bool was_seen = entry->sources_revision == seen;
  ++entry->sources_revision;
  if (was_seen) seen = entry->sources_revision;
}

// The count is a total, not an increment. The clamp needs a job size that is not negative.
void Transfers::SetProgress(const std::string& key, std::int64_t bytes) {
  MutexLock lock(mu_);
  if (ActiveDownload* entry = find(key))
    entry->completed = std::clamp<std::int64_t>(bytes, 0, entry->job.Size);
}

// The transfer can advance the shared counter without taking mu_, and Rows reads it live. A null
// counter removes the chunk.
void Transfers::SetArriving(const std::string& key, int chunk,
                            std::shared_ptr<const std::atomic<std::int64_t>> arrived) {
  MutexLock lock(mu_);
  ActiveDownload* entry = find(key);
  if (!entry) return;
  if (arrived) {
    entry->arriving[chunk] = std::move(arrived);
  } else {
    entry->arriving.erase(chunk);
  }
}

// The new total must already include the chunk whose counter goes away: 1000 recorded plus 500
// arriving becomes 1500 recorded, and Rows shows 1500 before and after.
void Transfers::SettleChunk(const std::string& key, int chunk, std::int64_t bytes) {
  // One lock for both, so a snapshot never counts the chunk twice or not at all.
  MutexLock lock(mu_);
  ActiveDownload* entry = find(key);
  if (!entry) return;
  entry->arriving.erase(chunk);
  entry->completed = std::clamp<std::int64_t>(bytes, 0, entry->job.Size);
}

void Transfers::ClearArriving(const std::string& key) {
  MutexLock lock(mu_);
  if (ActiveDownload* entry = find(key)) entry->arriving.clear();
}

// A chunk has one source at a time. Switching off ignores the source argument and clears whichever
// one is set.
void Transfers::SetInFlight(const std::string& key, int chunk, const std::string& source, bool on) {
  MutexLock lock(mu_);
  ActiveDownload* entry = find(key);
  if (!entry) return;
  if (on) {
    entry->in_flight[chunk] = source;
  } else {
    entry->in_flight.erase(chunk);
  }
}

void Transfers::UpdateSourceSpeed(const std::string& key, const std::string& source, double rate) {
  MutexLock lock(mu_);
  ActiveDownload* entry = find(key);
  if (!entry) return;
  SourceSpeedSample& sample = entry->source_speed[source];
  // Smooths the rate so one sample cannot swing it: 1000 followed by 2000 gives 550 + 900 = 1450.
  // Without an earlier positive rate the new one is taken whole.
  sample.Bps = sample.Bps > 0 ? 0.55 * sample.Bps + 0.45 * rate : rate;
  sample.UpdatedAt = clock_.SteadyNow();
}

void Transfers::SetShareable(const std::string& key, int n) {
  MutexLock lock(mu_);
  if (ActiveDownload* entry = find(key)) entry->shareable = n;
}

bool Transfers::HasShareable(const std::string& key) const {
  MutexLock lock(mu_);
  const ActiveDownload* entry = find(key);
  return entry && entry->shareable > 0;
}

void Transfers::SetSourcePartial(const std::string& key, const std::string& source, bool partial) {
  MutexLock lock(mu_);
  if (ActiveDownload* entry = find(key)) entry->source_partial[source] = partial;
}

void Transfers::SetSourceRuntime(const std::string& key, const std::string& source,
                                 SourceRuntimeState state) {
  MutexLock lock(mu_);
  if (ActiveDownload* entry = find(key)) entry->source_runtime[source] = std::move(state);
}

// The callback must copy what it needs; the entry may be gone once the lock is released.
bool Transfers::Read(const std::string& key,
                     const std::function<void(const ActiveDownload&)>& read) const {
  MutexLock lock(mu_);
  const ActiveDownload* entry = find(key);
  if (!entry) return false;
  read(*entry);
  return true;
}

std::vector<Transfers::LiveRow> Transfers::Rows() {
  MutexLock lock(mu_);
  std::vector<ActiveDownload*> active;
  for (auto& [key, entry] : active_) active.push_back(entry.get());
  // The map iterates by key, so launch order has to be restored from the sequence numbers.
  std::sort(active.begin(), active.end(),
            [](auto* a, auto* b) { return a->sequence < b->sequence; });
  const SteadyTime now = clock_.SteadyNow();
  std::vector<LiveRow> rows;
  rows.reserve(active.size());
  for (ActiveDownload* entry : active) {
    LiveRow row;
    row.job.SHA1 = entry->job.SHA1;
    row.job.Size = entry->job.Size;
    row.job.Name = entry->job.Name;
    row.sources = static_cast<int>(entry->job.Sources.size());
    // Bytes count as they arrive, not only once their chunk is recorded.
    std::int64_t done = entry->completed;
    // Relaxed loads are enough for a count that guards no other data. With 1000 recorded, 300 and
    // 200 arriving and a size of 1400, the sum of 1500 is capped at 1400.
    for (const auto& [chunk, arrived] : entry->arriving)
      done += arrived->load(std::memory_order_relaxed);
    row.completed = std::min(done, entry->job.Size);
    // A set, so that a source serving two chunks counts once.
    std::set<std::string> sources;
    for (const auto& [chunk, source] : entry->in_flight) sources.insert(source);
    row.active_sources = static_cast<int>(sources.size());
    for (auto it = entry->source_speed.begin(); it != entry->source_speed.end();) {
      if (now - it->second.UpdatedAt > kLiveSpeedWindow) {
        it = entry->source_speed.erase(it);
      } else {
        row.live_bps += it->second.Bps;
        ++it;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Replaces the whole table, including anything RememberDropped added before.
void Transfers::SetDropped(std::map<std::string, std::vector<DroppedSource>> dropped) {
  MutexLock lock(mu_);
  dropped_ = std::move(dropped);
}

void Transfers::RememberDropped(const std::string& sha1, const DroppedSource& dropped) {
  MutexLock lock(mu_);
  std::vector<DroppedSource>& list = dropped_[sha1];
  // The first record for a source key stands; later ones, even with another reason, are ignored.
  for (const DroppedSource& d : list) {
    if (d.Key == dropped.Key) return;
  }
  list.push_back(dropped);
}

std::vector<DroppedSource> Transfers::DroppedOf(const std::string& sha1) const {
  MutexLock lock(mu_);
  auto it = dropped_.find(sha1);
  return it == dropped_.end() ? std::vector<DroppedSource>() : it->second;
}

}  // namespace marlix::downloads::detail
