// The host store: the persistent cache of ultrapeer addresses that the connection pool
// dials, with each host's success and failure history and the back-off derived from it.
//
// Records are keyed by canonical endpoint text (normalizeAddress). Changes are made in
// memory and peers.json is rewritten behind them, at most once per flush interval, by a
// writer thread of the store's own, and once more when the store is flushed or destroyed:
// a burst of changes (a peer's referrals failing one by one) costs one write, not one each.
// At 3000 records an addition prunes the store to the 2500 it most wants to keep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/mutex.h"
#include "netmode/mode.h"
#include "peers/address.h"
#include "peers/candidates.h"
#include "peers/host_store_record.h"

namespace marlix::peers {

// Pruning: an addition that finds this many records or more cuts the store down to
// kPruneTargetRecords, keeping manual, then proven, then recently seen hosts.
inline constexpr std::size_t kPruneThresholdRecords = 3000;
inline constexpr std::size_t kPruneTargetRecords = 2500;

// Back-off after a failure. A host that never succeeded waits 30 min once it reaches the
// unproven failure limit; a host that did succeed climbs this ladder by failures since its
// last success; below the ladder the delay doubles from the reconnect minimum (at most 2^16
// times) up to the reconnect maximum.
inline constexpr Duration kUnprovenLimitBackoff = std::chrono::minutes(30);
inline constexpr struct {
  std::int64_t failures;
  Duration delay;
} kProvenBackoffLadder[] = {
    {48, std::chrono::hours(24)},
    {24, std::chrono::hours(6)},
    {12, std::chrono::hours(2)},
    {6, std::chrono::minutes(30)},
};
inline constexpr int kMaxBackoffDoublings = 16;

// Shortest time between two writes of peers.json. What a crash loses is at most this much
// history (sightings, failures, learned hosts); in exchange the file is written at most
// 720 times an hour, however fast the changes come.
inline constexpr std::chrono::seconds kStoreFlushInterval{5};

// One group of learned addresses for Store::AddCandidateBatches.
struct CandidateBatch {
  std::vector<std::string> addresses;
  std::string source;
};

// Writes `data` as the whole new content of `path` (the store's file).
using StoreFileWriter = std::function<Result<>(const std::filesystem::path& path, ByteView data)>;

struct StoreOptions {
  // Source of "now" for every change and of the writer's interval; nullptr means the
  // system clock. Must outlive the store.
  const Clock* clock = nullptr;
  // The quarantine's ban test, asked only by Candidates.
  AddressBanCheck is_address_banned;
  // Receives the store's own records: a failed write and the first write that succeeds
  // after it, a file moved aside or stale temporary files removed at opening.
  Logger logger{};
  // Shortest time between two writes behind changes; non-positive: kStoreFlushInterval.
  Duration flush_interval{};
  // Replaces the folder creation and atomic replace of peers.json when set (tests count,
  // fail or hold writes with it).
  StoreFileWriter write_file;
};

// How the writing of peers.json goes. Shown by the pool's snapshot.
struct StoreWriteStatus {
  std::uint64_t Writes = 0;    // writes that succeeded, the one at opening included
  std::uint64_t Failures = 0;  // writes that failed
  bool Pending = false;        // changes in memory that the file does not hold yet
  std::string LastError;       // the last failed write's error; empty once one succeeds again
  Time LastErrorAt;            // when it failed; zero with no error

  friend bool operator==(const StoreWriteStatus&, const StoreWriteStatus&) = default;
};

// Changes are made in memory and reach the file through the writer (see the file
// comment); an operation never waits for the disk. A failed write is logged, counted in
// WriteStatus and tried again one interval later; the changes stay in memory meanwhile.
// The operations therefore fail only for their arguments.
//
// Thread-safety: every operation is safe from any thread. mu_ guards the records and the
// write state; every operation holds it from its first read to its return, so no reader
// sees half a change, but never across disk I/O. write_mu_ serialises the writes of the
// file and guards the reused write buffers: a write encodes the records under both locks,
// then releases mu_ for the disk.
// Lock order: write_mu_, then mu_, then the quarantine's lock. Under mu_ the store calls
// out only to pure functions and to the ban check of Candidates.
class Store {
 public:
  // Use OpenStore.
  Store(std::filesystem::path path, StoreOptions options);
  // Stops the writer and writes what is pending (a failure is logged).
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Writes pending changes now, without waiting for the interval, after a write in
  // progress. Returns that write's result; nothing pending is success.
  Result<> Flush();
  StoreWriteStatus WriteStatus() const;

  // Number of records.
  int Count() const;

  // Adds the addresses that pass the learned rule (numeric and public) and are new, with
  // `source` trimmed ("peer source is empty" when blank, nothing changed). Known addresses
  // only have LastSeen refreshed, which reaches the file with the next write caused by
  // something else; an addition (after pruning) makes the store dirty. Returns the number
  // added.
  Result<int> AddCandidates(std::span<const std::string> addresses, std::string_view source);
  // AddCandidates of several groups under one hold of the lock. Every source is checked
  // first ("peer source is empty", nothing changed). Returns the number added per group,
  // in order; an address that two groups both add counts for the first.
  Result<std::vector<int>> AddCandidateBatches(std::span<const CandidateBatch> batches);
  // AddCandidates with `source` trimmed, or "bootstrap" when it is blank.
  Result<int> AddBootstrap(std::span<const std::string> addresses, std::string_view source);
  // AddCandidates with source "proven-handshake".
  Result<int> AddLearnedFromProven(std::span<const std::string> addresses);

  // Adds or refreshes a host the user named (host names allowed): source "manual",
  // LastSeen now, back-off cleared; failure history kept. Returns the canonical address;
  // a normalisation error is returned as it is.
  Result<std::string> AddManualCandidate(std::string_view address);
  // Removes the host; the store is dirty only when it existed. Returns whether it did.
  Result<bool> Discard(std::string_view address);
  // No dial before now + `delay` (negative counts as 0); LastSeen now. Unknown: nothing.
  Result<> Defer(std::string_view address, Duration delay);
  // Clears the back-off (failure count kept); LastSeen now. Unknown: nothing.
  Result<> ClearBackoff(std::string_view address);

  // Under the lock, for the record keyed exactly `address` (no normalisation): calls
  // `decide` with its NextAttempt (kZeroTime for none) and, when it returns a time, makes
  // that the NextAttempt. Unknown address: `decide` is not called. `decide` must not call
  // back into the store. The quarantine hook's deferral of banned hosts goes through here.
  void AdjustNextAttempt(std::string_view address,
                         const std::function<std::optional<Time>(Time)>& decide);

  // Records a proven session: looked up as given, then in canonical form, else created
  // with source "active-session-recovery". Success count up, failures and back-off
  // cleared; a non-blank user agent and role are stored (the vendor code derived from the
  // user agent replaces the old one when not empty). Does not prune.
  Result<> MarkSuccessIdentity(std::string_view address, std::string_view user_agent,
                               std::string_view role);
  Result<> MarkSuccess(std::string_view address);

  // Records a failed dial or session of the host keyed exactly `address` and returns the
  // back-off it now has (see kProvenBackoffLadder). Arguments are checked first: min <= 0
  // or max < min fail with "invalid reconnect backoff", limit <= 0 with "unproven failure
  // limit must be positive". An unknown address gives 0 and changes nothing.
  Result<Duration> MarkFailure(std::string_view address, Duration min, Duration max, int limit);

  // Removes every record learned under the old "handshake" source that never succeeded;
  // the store is dirty only when one went. Returns the number removed.
  Result<int> PruneLegacyUnprovenLearned();

  // Selection (candidates.cpp). `n` <= 0 gives an empty list. A host is eligible when it is
  // not in `exclude` and its NextAttempt is zero or not after `now`; the network forms also
  // require `mode` to allow its family. Results are copies.

  // The best `n` eligible hosts in dial order.
  std::vector<Record> CandidatesNetwork(int n, const ExclusionSet* exclude, Time now,
                                        const netmode::Mode& mode) const;
  // The best eligible host whose vendor code and user agent are both blank.
  std::optional<Record> UnknownVendorCandidateNetwork(const ExclusionSet* exclude, Time now,
                                                      const netmode::Mode& mode) const;
  // Up to `quota` hosts of `preferred_vendor` (any case) first, then the rest, all in dial
  // order, `n` in total. A preference, not a cap: more preferred hosts fill in when others
  // run out. A blank code or quota <= 0 gives plain dial order.
  std::vector<Record> CandidatesBalancedNetwork(int n, const ExclusionSet* exclude, Time now,
                                                std::string_view preferred_vendor, int quota,
                                                const netmode::Mode& mode) const;
  // CandidatesNetwork without the family filter but skipping hosts the quarantine bans.
  std::vector<Record> Candidates(int n, const ExclusionSet* exclude, Time now) const;
  // CandidatesBalancedNetwork without the family filter.
  std::vector<Record> CandidatesBalanced(int n, const ExclusionSet* exclude, Time now,
                                         std::string_view preferred_vendor, int quota) const;
  // Hosts for GUESS queries, back-off ignored: family filter, GUESS order without the
  // failure rule.
  std::vector<Record> GuessCandidatesNetwork(int n, const ExclusionSet* exclude,
                                             const netmode::Mode& mode) const;
  // No family filter, full GUESS order.
  std::vector<Record> GuessCandidates(int n, const ExclusionSet* exclude) const;
  StoreStats Stats() const;

 private:
  friend Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& path,
                                                  std::span<const std::string> seeds,
                                                  StoreOptions options);

  // Removes stale temporary files, loads the file (moving an undecodable one aside), adds
  // the seeds, prunes, writes and starts the writer.
  Result<> open(std::span<const std::string> seeds);
  Time now() const { return clock_->Now(); }
  Result<> load() REQUIRES(mu_);
  Result<> addSeedsLocked(std::span<const std::string> seeds) REQUIRES(mu_);
  Result<int> addCandidatesLocked(std::span<const std::string> addresses, std::string_view source)
      REQUIRES(mu_);
  // Adds the addresses not known yet from `source` (trimmed, not empty) and refreshes the
  // sighting of the known ones; returns how many it added. Neither prunes nor marks the
  // records changed: the caller does, once for all it adds.
  int insertCandidatesLocked(std::span<const std::string> addresses, std::string_view source,
                             Time t) REQUIRES(mu_);
  void pruneLocked() REQUIRES(mu_);
  // Marks the records changed and wakes the writer.
  void markDirtyLocked() REQUIRES(mu_);
  // The writer thread: one write per interval while changes are pending, until stopped.
  void writerLoop();
  // Encodes the records when changes are pending and writes them. Takes write_mu_ and
  // briefly mu_; mu_ must not be held. A failure leaves the changes pending for the
  // writer's next try and is logged when `retried` (the first write's failure ends the
  // opening instead).
  Result<> writePending(bool retried = true);
  Result<> writeFile(ByteView data) const;
  void noteWriteResult(const Result<>& written, bool retried);
  void encodePersistStateLocked() REQUIRES(write_mu_, mu_);

  template <class Pred>
  std::vector<Record> dialOrderLocked(int n, Pred eligible) const REQUIRES(mu_);
  template <class Pred>
  std::vector<Record> balancedLocked(int n, std::string_view preferred_vendor, int quota,
                                     Pred eligible) const REQUIRES(mu_);
  std::vector<Record> guessLocked(int n, const ExclusionSet* exclude, const netmode::Mode* mode,
                                  bool count_failures) const REQUIRES(mu_);

  const std::filesystem::path path_;
  const Clock* const clock_;
  const AddressBanCheck is_address_banned_;

  const Logger logger_;
  const Duration flush_interval_;
  const StoreFileWriter write_file_;

  // Serialises writes. Reused by every write (guarded by write_mu_ and, while encoding,
  // mu_): the records in file order (pointers into records_, valid only while mu_ is
  // held) and the document's buffer; both keep their capacity from one rewrite to the
  // next. "peers" stays null until a write has held a record.
  Mutex write_mu_;
  std::vector<const Record*> persist_peers_ GUARDED_BY(write_mu_);
  std::string persist_buffer_ GUARDED_BY(write_mu_);
  bool persisted_a_record_ GUARDED_BY(write_mu_) = false;

  mutable Mutex mu_;
  std::condition_variable_any writer_cv_;            // waited on with mu_, through clock_
  std::unordered_map<std::string, Record> records_ GUARDED_BY(mu_);
  bool dirty_ GUARDED_BY(mu_) = false;
  bool writing_ GUARDED_BY(mu_) = false;  // encoded, not yet on disk
  bool stop_writer_ GUARDED_BY(mu_) = false;
  SteadyTime last_write_start_ GUARDED_BY(mu_){};
  StoreWriteStatus write_status_ GUARDED_BY(mu_);    // (Pending unused)
  std::thread writer_;                               // started by open(), joined by the destructor
};

// Opens the store on `path` (kept as given): removes the temporary files interrupted
// writes left beside it, reads peers.json (a missing file is an empty store), adds `seeds`
// with source "bootstrap", prunes and always writes the file, then starts the writer.
// A file that cannot be decoded (or is larger than any store, or has no version a program
// wrote) is set aside to "<path>.corrupt-<Unix ns>" with SetAsideUnreadableFile's WARN
// record, and the store starts from the seeds alone.
// Fails with "peer store path is empty", "read peer store: ..." (a read that failed for
// another reason: the file is left where it is), "unsupported peer store version N",
// "decode peer store: ...; move aside ..." when the move fails, "invalid bootstrap peer
// \"seed\": ..." or the first write's error.
Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& path,
                                         std::span<const std::string> seeds,
                                         StoreOptions options = {});

}  // namespace marlix::peers
