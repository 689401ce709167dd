#include "quarantine/quarantine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/files.h"
#include "base/mutex.h"
#include "base/text.h"
#include "quarantine/address.h"
#include "quarantine/path.h"
#include "quarantine/state_file.h"

namespace marlix::quarantine {
namespace fs = std::filesystem;
namespace {

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return sum;
}

bool evidenceFinite(const Evidence& e) {
  return std::isfinite(e.ObservedMinutes) && std::isfinite(e.QueriesPerMin) &&
         std::isfinite(e.FilteredPercent);
}

}  // namespace

Quarantine::Quarantine(Options options)
    : path_(std::move(options.path)),
      clock_(options.clock ? options.clock : &SystemClock()),
      registry_(std::make_shared<connRegistry>()),
      logger_(std::move(options.logger)) {}

void Quarantine::SetLogger(Logger logger) {
  MutexLock lock(logger_mu_);
  logger_ = std::move(logger);
}

Logger Quarantine::logger() const {
  MutexLock lock(logger_mu_);
  return logger_;
}

Record Quarantine::withBlockedAttempts(Record r) const {
  r.BlockedAttempts = registry_->Refused(r.IP);
  return r;
}

Result<> Quarantine::ensureLoadedLocked() {
  if (loaded_) return {};
  // Marked loaded before reading: a file that cannot be decoded is reported once, not on
  // every check.
  loaded_ = true;
  table_.clear();

  // Leftovers of writes a crash interrupted.
  LogStaleTempFileSweep(logger(), "quarantine", path_, RemoveStaleTempFiles(path_));

  auto text = ReadFileText(path_, kStateFileMaxBytes);
  if (!text && text.error().Is(ErrorCode::kNotExist)) return {};
  if (!text && !text.error().Is(ErrFileTooLarge())) {
    // Out of descriptors, no permission, a disk error: the file may be fine. Keep it where
    // it is and try again at the next use; until then nothing is written over it.
    loaded_ = false;
    return Fail("read quarantine state", text.error());
  }
  Result<std::vector<Record>> records =
      text ? decodeState(*text) : Fail("read quarantine state", text.error());
  if (!records) {
    // Starting empty must not mean the next strike writes over the bans in the unreadable
    // file: keep it aside for inspection or repair.
    auto aside = SetAsideUnreadableFile(logger(), path_, records.error(),
                                        {.what = "quarantine state",
                                         .outcome = "starting with no bans",
                                         .lost = "every ban in force",
                                         .outcome_if_kept = "it is not written over"},
                                        clock_->Now());
    if (!aside) {
      write_blocked_ = Error::Wrap("move aside unreadable quarantine state", aside.error());
      return Fail(Error::Join({records.error(), *write_blocked_}));
    }
    return Fail(records.error());
  }
  for (Record& r : *records) table_.insert_or_assign(r.IP, std::move(r));
  return {};
}

Result<> Quarantine::persist() {
  std::vector<Record> records;
  {
    MutexLock lock(table_mu_);
    if (write_blocked_)
      return Fail("refusing to replace unreadable quarantine state", *write_blocked_);
    records.reserve(table_.size());
    for (const auto& [ip, r] : table_) {
      records.push_back(r);
      records.back().BlockedAttempts = 0;
    }
  }
  auto doc = encodeState(std::move(records));
  if (!doc) return Fail(doc.error());
  if (fs::path dir = path_.parent_path(); !dir.empty()) {
    if (auto r = EnsureDir(dir); !r) return Fail("create quarantine directory", r.error());
  }
  if (auto r = WriteFileAtomic(path_, AsBytes(*doc)); !r) {
    unsaved_ = true;
    return Fail("write quarantine state", r.error());
  }
  unsaved_ = false;
  return {};
}

Result<Record> Quarantine::Apply(const Evidence& e) {
  if (e.Hops != 0) return Fail("quarantine evidence must be direct Hops=0");
  auto ip = normalizeIP(e.IP);
  if (!ip) return Fail("invalid exact IP", ip.error());
  const std::string_view reason = TrimSpace(e.TriggerReason);
  if (reason.empty()) return Fail("trigger reason is empty");
  std::string trigger_endpoint;
  if (!TrimSpace(e.Endpoint).empty()) {
    auto endpoint_ip = ipFromEndpoint(e.Endpoint);
    if (!endpoint_ip) return Fail("invalid trigger endpoint", endpoint_ip.error());
    if (*endpoint_ip != *ip) return Fail("trigger endpoint IP does not match exact quarantine IP");
    trigger_endpoint = canonicalEndpoint(e.Endpoint);
  }
  // A NaN or an infinity has no JSON form: stored, it would make every later write of the
  // whole table fail.
  if (!evidenceFinite(e)) return Fail("quarantine evidence numbers must be finite");

  MutexLock write_lock(write_mu_);
  Record applied;
  {
    MutexLock lock(table_mu_);
    if (auto r = ensureLoadedLocked(); !r) return Fail(r.error());
    const Time now = clock_->Now();

    auto [it, inserted] = table_.try_emplace(*ip);
    Record& record = it->second;
    if (inserted) record.IP = *ip;
    if (record.BanUntil > now) {
      // A running ban whose write failed before is written now (below), so it is not lost
      // at the next restart while every caller believes it is on disk.
      if (!unsaved_) return withBlockedAttempts(record);
    } else {
      // Compared without subtracting: a hand-edited time centuries away would overflow.
      if (!IsZero(record.LastStrikeAt) && record.LastStrikeAt <= now - kStrikeResetAfter)
        record.Strike = 0;
      record.Strike = saturatingAdd(record.Strike, 1);
      record.BanUntil = now + BanLengthForStrike(record.Strike);
      record.LastStrikeAt = now;
      record.Reason = std::string(reason);
      record.ObservedMinutes = e.ObservedMinutes;
      record.Queries = e.Queries;
      record.Filtered = e.Filtered;
      record.Abusive = e.Abusive;
      record.Spam = e.Spam;
      record.QueriesPerMin = e.QueriesPerMin;
      record.FilteredPercent = e.FilteredPercent;
      record.TriggerEndpoint = std::move(trigger_endpoint);
      record.EnforcementSource = std::string(kEnforcementSource);
      record.ClosedStreams = 0;
      record.BlockedAttempts = 0;
      registry_->ResetRefused(*ip);
    }
    applied = record;
  }
  if (auto r = persist(); !r) return Fail(r.error());
  return withBlockedAttempts(std::move(applied));
}

Result<std::vector<Record>> Quarantine::Active() {
  std::vector<Record> active;
  {
    MutexLock lock(table_mu_);
    if (auto r = ensureLoadedLocked(); !r) return Fail(r.error());
    const Time now = clock_->Now();
    for (const auto& [ip, r] : table_)
      if (r.BanUntil > now) active.push_back(withBlockedAttempts(r));
  }
  // The table is ordered by IP, so a stable sort by end keeps equal ends in IP order.
  std::stable_sort(active.begin(), active.end(),
                   [](const Record& a, const Record& b) { return a.BanUntil > b.BanUntil; });
  return active;
}

std::optional<Time> Quarantine::banUntilLocked(const std::string& ip, Time now) {
  // A table that cannot be loaded holds no bans.
  (void)ensureLoadedLocked();
  auto it = table_.find(ip);
  if (it == table_.end() || it->second.BanUntil <= now) return std::nullopt;
  return it->second.BanUntil;
}

std::optional<Time> Quarantine::BanUntilForAddress(std::string_view address) {
  auto ip = ipFromEndpoint(address);
  if (!ip) return std::nullopt;
  MutexLock lock(table_mu_);
  return banUntilLocked(*ip, clock_->Now());
}

bool Quarantine::IsAddressBanned(std::string_view address) {
  return BanUntilForAddress(address).has_value();
}

std::unique_ptr<net::Conn> Quarantine::TrackConn(std::unique_ptr<net::Conn> conn) {
  if (!conn) return nullptr;
  auto ip = ipFromEndpoint(conn->RemoteEndpoint().String());
  if (!ip) return conn;

  if (IsAddressBanned(*ip)) {
    registry_->CountRefused(*ip);
    (void)conn->Close();
    return nullptr;
  }
  auto tracked = registry_->Register(std::move(conn), *ip);
  // A ban applied between the check and the registration would otherwise miss this
  // connection: its enforcement closed only what was registered then.
  if (IsAddressBanned(*ip)) {
    registry_->CountRefused(*ip);
    (void)tracked->Close();
    return nullptr;
  }
  return tracked;
}

bool Quarantine::HasConnectedIP(std::string_view ip) {
  auto canonical = normalizeIP(ip);
  return canonical && registry_->HasIP(*canonical);
}

int Quarantine::DisconnectIP(std::string_view ip) {
  auto canonical = normalizeIP(ip);
  if (!canonical) return 0;
  return registry_->CloseIP(*canonical);
}

Result<Record> Quarantine::AddClosedStreams(std::string_view ip, std::int64_t count) {
  auto canonical = normalizeIP(ip);
  if (!canonical) return Fail(canonical.error());
  if (count < 0) return Fail("closed stream count cannot be negative");

  MutexLock write_lock(write_mu_);
  Record changed;
  {
    MutexLock lock(table_mu_);
    if (auto r = ensureLoadedLocked(); !r) return Fail(r.error());
    auto it = table_.find(*canonical);
    if (it == table_.end()) return Fail("quarantine record not found");
    it->second.ClosedStreams = saturatingAdd(it->second.ClosedStreams, count);
    changed = it->second;
  }
  if (auto r = persist(); !r) return Fail(r.error());
  return withBlockedAttempts(std::move(changed));
}

Quarantine& Default() {
  // Never destroyed: components on detached or late threads may still check bans while
  // the process exits.
  static Quarantine* const instance = new Quarantine(Quarantine::Options{.path = resolvePath()});
  return *instance;
}

Result<Record> Apply(const Evidence& evidence) { return Default().Apply(evidence); }
Result<std::vector<Record>> Active() { return Default().Active(); }
bool IsAddressBanned(std::string_view address) { return Default().IsAddressBanned(address); }
std::optional<Time> BanUntilForAddress(std::string_view address) {
  return Default().BanUntilForAddress(address);
}
std::unique_ptr<net::Conn> TrackConn(std::unique_ptr<net::Conn> conn) {
  return Default().TrackConn(std::move(conn));
}
bool HasConnectedIP(std::string_view ip) { return Default().HasConnectedIP(ip); }
int DisconnectIP(std::string_view ip) { return Default().DisconnectIP(ip); }
Result<Record> AddClosedStreams(std::string_view ip, std::int64_t count) {
  return Default().AddClosedStreams(ip, count);
}

}  // namespace marlix::quarantine
