// The process-wide ban list of IP addresses that flooded this node with direct queries.
//
// A ban is applied with evidence (Apply), lasts for a time taken from a ladder that
// lengthens with every repeated strike (record.h), and ends by itself; records are never
// removed, so a repeat offender climbs the ladder. Bans are kept in peer-quarantine.json
// (state_file.h) and survive restarts. The quarantine also registers this node's live TCP
// connections (TrackConn), refuses and counts connections from a banned address, and closes
// an address's connections on request (DisconnectIP).
//
// An enforcement, by the abuse detector or by the user, runs: HasConnectedIP (only an
// address with a live registered connection is banned), Apply, DisconnectIP, and, when that
// closed at least one connection, AddClosedStreams with the number.
//
// Components take the Quarantine they use from their constructor; the program makes one
// and hands it to each. The functions at the end of this header act on a process-wide
// instance, Default(), whose file path is resolved once, at first use (path.h). Tests build
// their own Quarantine on a temporary file and a FakeClock; a test that goes through the
// process-wide functions sets MARLIX_QUARANTINE_FILE before its first call.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "net/conn.h"
#include "quarantine/record.h"
#include "quarantine/tracked_conn.h"

namespace marlix::quarantine {

// The state file is one record per IP ever banned, a few hundred bytes each; beyond this it
// is not ours and is not read.
inline constexpr std::size_t kStateFileMaxBytes = 64 << 20;

// Thread-safety: every method is safe from any thread.
// Lock order: write_mu_, then table_mu_, then the registry's lock; the host store takes
// table_mu_ (never write_mu_) under its own lock; logger_mu_ is taken alone. Apply and
// AddClosedStreams hold write_mu_ from their change through its file write, so the file is written
// in the order of the changes, and table_mu_ only while they change the table and copy it: the ban
// checks at accept and dial never wait for the disk. Active and the ban checks hold table_mu_ for
// the lookup (and the first load of the file). TrackConn takes table_mu_ and the registry's lock
// one after the other, never nested; no lock is held while a connection closes.
class Quarantine {
 public:
  struct Options {
    std::filesystem::path path;    // the state file
    const Clock* clock = nullptr;  // SystemClock() when null
    // Receives what happens to the state file itself: an unreadable file moved aside (or
    // not), stale temporary files removed. SetLogger replaces it.
    Logger logger{};
  };
  explicit Quarantine(Options options);
  Quarantine(const Quarantine&) = delete;
  Quarantine& operator=(const Quarantine&) = delete;

  // Records a strike. The checks run in this order, the first failure returned:
  // "quarantine evidence must be direct Hops=0"; "invalid exact IP: <cause>"; "trigger reason is
  // empty"; for a non-blank endpoint "invalid trigger endpoint: <cause>" and "trigger endpoint IP
  // does not match exact quarantine IP"; "quarantine evidence numbers must be finite"; a
  // load failure. While a ban of the IP runs, its record comes back unchanged and nothing
  // is written. Otherwise the strike count rises (back to 1 when the previous strike is 30
  // days old or more), the ban runs from now for the ladder's length, the evidence is
  // stored and the file rewritten; a write failure is returned while the ban stays in force
  // in memory. The record returned carries BlockedAttempts.
  Result<Record> Apply(const Evidence& evidence);

  // Every record whose ban ends after now, with BlockedAttempts, latest end first, equal
  // ends by IP in byte order. A load failure is returned.
  Result<std::vector<Record>> Active();

  // Whether the IP of `address` (an endpoint or a bare IP) is banned now. Text that yields no
  // IP, or a table that cannot be loaded, counts as not banned.
  bool IsAddressBanned(std::string_view address);
  // The end of the running ban of `address`'s IP, as IsAddressBanned; nothing when none.
  std::optional<Time> BanUntilForAddress(std::string_view address);

  // Registers `conn` and returns the wrapper to use in its place. Null when `conn` comes from
  // a banned address: then it has been closed and one refused attempt counted. A connection
  // whose remote address gives no IP comes back unchanged and unregistered; null gives null.
  std::unique_ptr<net::Conn> TrackConn(std::unique_ptr<net::Conn> conn);

  // Whether a registered connection's remote IP is the canonical form of `ip`; text that is
  // not an IP gives false.
  bool HasConnectedIP(std::string_view ip);
  // Closes every registered connection of `ip` and returns how many were closed (0 for text
  // that is not an IP).
  int DisconnectIP(std::string_view ip);

  // Adds `count` to the record's ClosedStreams and rewrites the file. Errors in this order:
  // the IP's parse error, "closed stream count cannot be negative", a load failure,
  // "quarantine record not found", a write failure (the addition stays in memory).
  Result<Record> AddClosedStreams(std::string_view ip, std::int64_t count);

  const std::filesystem::path& path() const { return path_; }

  // The process-wide quarantine is made at its first use, before the program has its log:
  // the program hands the log over here as soon as it has one.
  void SetLogger(Logger logger);

 private:
  // The lookup behind IsAddressBanned and BanUntilForAddress.
  std::optional<Time> banUntilLocked(const std::string& ip, Time now) REQUIRES(table_mu_);
  // Loads the table once; later calls return at once. A failure is returned to the one
  // call that met it; the table then stays empty.
  Result<> ensureLoadedLocked() REQUIRES(table_mu_);
  // Writes the table as it stands over the file. write_mu_ held, table_mu_ not: only the
  // holder of write_mu_ changes a loaded table, so the copy taken is the holder's change.
  Result<> persist() REQUIRES(write_mu_) EXCLUDES(table_mu_);
  Record withBlockedAttempts(Record r) const;
  Logger logger() const;

  const std::filesystem::path path_;
  const Clock* const clock_;
  const std::shared_ptr<connRegistry> registry_;

  mutable Mutex logger_mu_;
  Logger logger_ GUARDED_BY(logger_mu_);

  Mutex write_mu_;
  bool unsaved_ GUARDED_BY(write_mu_) = false;  // a change failed to reach the file

  Mutex table_mu_;
  std::map<std::string, Record> table_ GUARDED_BY(table_mu_);  // key: canonical IP
  bool loaded_ GUARDED_BY(table_mu_) = false;
  // Set when the file could not be read and could not be moved aside either: writing would
  // destroy bans that may still be recoverable from it.
  std::optional<Error> write_blocked_ GUARDED_BY(table_mu_);
};

// The process-wide quarantine, made at first use on the path resolvePath() gives then.
Quarantine& Default();

// The operations of Default(), for components that share the process-wide quarantine.
Result<Record> Apply(const Evidence& evidence);
Result<std::vector<Record>> Active();
bool IsAddressBanned(std::string_view address);
std::optional<Time> BanUntilForAddress(std::string_view address);
std::unique_ptr<net::Conn> TrackConn(std::unique_ptr<net::Conn> conn);
bool HasConnectedIP(std::string_view ip);
int DisconnectIP(std::string_view ip);
Result<Record> AddClosedStreams(std::string_view ip, std::int64_t count);

}  // namespace marlix::quarantine
