// The host store: the persistent cache of ultrapeer addresses that the connection pool
// dials, with each host's success and failure history and the back-off derived from it.
//
// Records are keyed by canonical endpoint text (normalizeAddress) and the whole of
// peers.json is rewritten after every change, so what is on disk is at most one failed
// write behind memory. At 3000 records an addition prunes the store to the 2500 it most
// wants to keep.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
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

// One group of learned addresses for Store::AddCandidateBatches.
struct CandidateBatch {
  std::vector<std::string> addresses;
  std::string source;
};

struct StoreOptions {
  // Source of "now" for every change; nullptr means the system clock. Must outlive the
  // store.
  const Clock* clock = nullptr;
  // The quarantine's ban test, asked only by Candidates.
  AddressBanCheck is_address_banned;
};

// Every change is written before the operation returns; a failed write ("create peer store
// directory: ...", "write peer store: ...") is returned while the change stays in memory
// and reaches the file with the next write that succeeds.
//
// Thread-safety: every operation is safe from any thread. One lock guards the records,
// the reused write buffers and the file; each operation holds it from its first read to
// its return, including the whole rewrite of peers.json with its flush to disk, so writes
// are strictly serial and no reader sees half a change.
// Lock order: the store's lock comes before the quarantine's. Under it the store calls out
// only to pure functions and to the ban check of Candidates.
class Store {
 public:
  // Use OpenStore.
  Store(std::filesystem::path path, StoreOptions options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Number of records.
  int Count() const;

  // Adds the addresses that pass the learned rule (numeric and public) and are new, with
  // `source` trimmed ("peer source is empty" when blank, nothing changed). Known addresses
  // only have LastSeen refreshed, which reaches the file with the next write; the file is
  // written (after pruning) only when something was added. Returns the number added.
  Result<int> AddCandidates(std::span<const std::string> addresses, std::string_view source);
  // AddCandidates of several groups under one hold of the lock and with at most one write
  // of the file, so that hosts learned in many small pieces (pong host vectors) cost one
  // flush to disk instead of one each. Every source is checked first ("peer source is
  // empty", nothing changed). Returns the number added per group, in order; an address
  // that two groups both add counts for the first. A failed write is returned while the
  // additions stay in memory.
  Result<std::vector<int>> AddCandidateBatches(std::span<const CandidateBatch> batches);
  // AddCandidates with `source` trimmed, or "bootstrap" when it is blank.
  Result<int> AddBootstrap(std::span<const std::string> addresses, std::string_view source);
  // AddCandidates with source "proven-handshake".
  Result<int> AddLearnedFromProven(std::span<const std::string> addresses);

  // Adds or refreshes a host the user named (host names allowed): source "manual",
  // LastSeen now, back-off cleared; failure history kept. Returns the canonical address;
  // a normalisation error is returned as it is.
  Result<std::string> AddManualCandidate(std::string_view address);
  // Removes the host; the file is rewritten only when it existed. Returns whether it did.
  Result<bool> Discard(std::string_view address);
  // No dial before now + `delay` (negative counts as 0); LastSeen now. Unknown: nothing.
  Result<> Defer(std::string_view address, Duration delay);
  // Clears the back-off (failure count kept); LastSeen now. Unknown: nothing.
  Result<> ClearBackoff(std::string_view address);

  // Under the lock, for the record keyed exactly `address` (no normalisation): calls
  // `decide` with its NextAttempt (kZeroTime for none) and, when it returns a time, makes
  // that the NextAttempt and rewrites the file, ignoring a write failure (the change stays
  // in memory and reaches the file with the next write). Unknown address: `decide` is not
  // called. `decide` must not call back into the store. The quarantine hook's deferral of
  // banned hosts goes through here.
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
  // the file is rewritten only when one went. Returns the number removed.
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

  // Loads the file, adds the seeds, prunes and writes.
  Result<> open(std::span<const std::string> seeds);
  Time now() const { return clock_->Now(); }
  Result<> load();
  Result<> addSeedsLocked(std::span<const std::string> seeds);
  Result<int> addCandidatesLocked(std::span<const std::string> addresses, std::string_view source);
  void pruneLocked();
  Result<> persistLocked();
  void encodePersistStateLocked();

  template <class Pred>
  std::vector<Record> dialOrderLocked(int n, Pred eligible) const;
  template <class Pred>
  std::vector<Record> balancedLocked(int n, std::string_view preferred_vendor, int quota,
                                     Pred eligible) const;
  std::vector<Record> guessLocked(int n, const ExclusionSet* exclude, const netmode::Mode* mode,
                                  bool count_failures) const;

  const std::filesystem::path path_;
  const Clock* const clock_;
  const AddressBanCheck is_address_banned_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Record> records_;  // guarded by mu_
  // Reused by every write (guarded by mu_): the records in file order (pointers into
  // records_, valid only during the write) and the document's buffer; both keep their
  // capacity from one rewrite to the next. "peers" stays null until a write has held a
  // record.
  std::vector<const Record*> persist_peers_;
  std::string persist_buffer_;
  bool persisted_a_record_ = false;
};

// Opens the store on `path` (kept as given): reads peers.json (a missing file is an empty
// store), adds `seeds` with source "bootstrap", prunes and always writes the file. Fails
// with "peer store path is empty", "read peer store: ...", "decode peer store: ...",
// "unsupported peer store version N", "invalid bootstrap peer \"seed\": ..." or the
// write's error; an unreadable file is left untouched.
Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& path,
                                         std::span<const std::string> seeds,
                                         StoreOptions options = {});

}  // namespace marlix::peers
