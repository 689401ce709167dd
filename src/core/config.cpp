/*
 * Builds the default configuration, checks a record against its rules and creates the folders it
 * names. Each check function covers one group of fields and appends what it finds to a shared
 * list, so one pass reports all violations instead of stopping at the first. Violations runs the
 * groups in a fixed order, Validate joins the messages into one error, and Prepare touches the
 * disk only after Validate has passed. Many defaults and ranges come from the settings table,
 * looked up by field name; the other limits are written out here.
 */
#include "core/config.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/project_root.h"
#include "base/text.h"
#include "core/settings_table.h"
#include "peers/bootstrap_defaults.h"

namespace marlix::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Longest query text, in bytes.
constexpr std::size_t kMaxQueryBytes = 512;

// A variable that is set but empty counts as unset. The value is not trimmed, so one made only of
// blanks replaces the fallback.
std::string envOrDefault(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') return value;
  return std::string(fallback);
}

// The default comes from the same table row that CheckRule later checks the field against, so a
// range and its default are changed in one place.
std::int64_t tableDefault(std::string_view config_key) {
  return ConfigSettingFor(config_key).default_value;
}

// Both ends are included. Callers with durations name T explicitly, because a Duration, 0s and
// 168h have different types and could not be deduced as one; each converts to Duration instead. A
// low end of 1ns means "more than zero", as a nanosecond is the smallest step.
template <class T>
bool within(T value, T low, T high) {
  return value >= low && value <= high;
}

// Collects the violated rules' messages, each with the fields it concerns, in the order
// they are checked.
class ViolationList {
 public:
  using Fields = std::initializer_list<std::string_view>;

  // For rules with plain text. The overload below takes a ready Error, so a wrapped cause is kept.
  void Add(Fields fields, std::string message) { Add(fields, Error(std::move(message))); }
  // The names are copied into the entry's vector, since the array behind an initializer_list does
  // not outlive the call. The views themselves are kept, so they must refer to static text.
  void Add(Fields fields, Error error) { found_.push_back({fields, std::move(error)}); }
  // A failed check only records its message and returns; later checks still run and must cope with
  // values that already broke a rule.
  void Check(bool ok, Fields fields, std::string_view message) {
    if (!ok) Add(fields, std::string(message));
  }
  // The table's rule for `field`, checked against `value` (the field's own or, where one
  // field takes another setting's range, that one's).
  void CheckRule(std::int64_t value, std::string_view field, const SettingRule& rule) {
    Check(rule.Accepts(value), {field}, rule.error);
  }
  // The field's name is also its key in the settings table, so the two spellings must stay the
  // same.
  void CheckRule(std::int64_t value, std::string_view field) {
    CheckRule(value, field, ConfigSettingFor(field));
  }
  struct Positive {
    Duration value;
    std::string_view field;
    std::string_view name;  // as the message calls it
  };
  // "<name> must be positive" for each duration that is not, in the order given.
  void CheckPositive(std::initializer_list<Positive> durations) {
    for (const Positive& d : durations)
      if (d.value <= Duration::zero()) Add({d.field}, fmt::format("{} must be positive", d.name));
  }
  // Callable only on an rvalue, as in std::move(v).Take(), because it empties the list.
  std::vector<ConfigViolation> Take() && { return std::move(found_); }

 private:
  // Insertion order is the order of the messages that Validate reports.
  std::vector<ConfigViolation> found_;
};

// The folders, the run's length and the soak run.
void checkRun(const Config& c, ViolationList& v) {
  v.Check(!c.DataDir.empty(), {"DataDir"}, "data directory is empty");
  v.Check(!c.DownloadsDir.empty(), {"DownloadsDir"}, "downloads directory is empty");
  v.Check(!c.LogDir.empty(), {"LogDir"}, "log directory is empty");
  v.Check(!c.PeerFile.empty(), {"PeerFile"}, "peer file is empty");
  v.Check(c.ShutdownTimeout > 0s, {"ShutdownTimeout"}, "shutdown timeout must be positive");
  v.Check(c.StatusInterval > 0s, {"StatusInterval"}, "status interval must be positive");
  // Zero is inside the range because it means "run until stopped"; -1ns and 168h plus 1ns are both
  // outside.
  v.Check(within<Duration>(c.RunFor, 0s, 168h), {"RunFor"},
          "run-for must be zero or between 1ns and 168h");

  // The soak interval is checked only when there are soak queries, so a zero interval does no harm
  // in a record without them.
  if (!c.SoakQueries.empty()) {
    // Zero passed the range check above but is refused here, as a soak run needs an end. A
    // negative length with soak queries gives both messages.
    v.Check(c.RunFor > 0s, {"RunFor", "SoakQueries"},
            "soak-query requires a positive run-for duration");
    v.Check(TrimSpace(c.SearchQuery).empty(), {"SearchQuery", "SoakQueries"},
            "search and soak-query cannot be used together");
    v.Check(within<Duration>(c.SoakSearchInterval, 1ns, 24h), {"SoakSearchInterval"},
            "soak search interval must be positive and at most 24h");
  }
}

// The role the node starts in and its peer targets.
void checkRole(const Config& c, ViolationList& v) {
  // The conflict does not end the check: the targets below are still examined, by the auto-role
  // branch.
  v.Check(!(c.AutoRole && c.UltrapeerMode), {"AutoRole", "UltrapeerMode"},
          "auto-role must start in Leaf mode");
  // PeerTarget is the leaf target except in a node that starts as an ultrapeer, where it
  // takes the backbone target's range.
  const SettingRule& leaf_target = ConfigSettingFor("PeerTarget");
  const SettingRule& backbone_target = ConfigSettingFor("AutoUltrapeerTarget");
  // AutoRole is tested before UltrapeerMode, so a record with both set is checked as a starting
  // leaf. With PeerTarget 32 and AutoUltrapeerTarget 8, both targets are then reported.
  if (c.AutoRole) {
    v.CheckRule(c.PeerTarget, "PeerTarget", leaf_target);
    v.CheckRule(c.AutoUltrapeerTarget, "AutoUltrapeerTarget", backbone_target);
  } else if (c.UltrapeerMode) {
    // The range and message are those of the backbone target, but the violation names PeerTarget,
    // the field that holds the value.
    v.CheckRule(c.PeerTarget, "PeerTarget", backbone_target);
  } else {
    // A plain leaf never uses the backbone target, so AutoUltrapeerTarget is left unchecked here.
    v.CheckRule(c.PeerTarget, "PeerTarget", leaf_target);
  }
}

// The network mode, the listener and the connections' timings and limits.
void checkConnections(const Config& c, ViolationList& v) {
  const SettingRule& network_mode = ConfigSettingFor("NetworkMode");
  // Only a normalised copy is checked: " Dual " passes, and the record keeps that spelling.
  v.Check(network_mode.Accepts(ToLower(TrimSpace(c.NetworkMode))), {"NetworkMode"},
          network_mode.error);

  v.CheckRule(c.ListenPort, "ListenPort");
  v.CheckRule(c.LeafSlots, "LeafSlots");

  v.CheckPositive({{c.DialTimeout, "DialTimeout", "dial timeout"},
                   {c.HandshakeTimeout, "HandshakeTimeout", "handshake timeout"},
                   {c.ReadIdleTimeout, "ReadIdleTimeout", "read idle timeout"},
                   {c.WriteTimeout, "WriteTimeout", "write timeout"},
                   {c.KeepAliveInterval, "KeepAliveInterval", "keepalive interval"},
                   {c.ReconnectMin, "ReconnectMin", "reconnect minimum"},
                   {c.ReconnectMax, "ReconnectMax", "reconnect maximum"}});
  // Compared even when one of the two is not positive: a minimum of 0s and a maximum of -1s give
  // three messages, while two zeros give only the two above.
  v.Check(c.ReconnectMax >= c.ReconnectMin, {"ReconnectMax", "ReconnectMin"},
          "reconnect maximum must not be less than reconnect minimum");

  v.CheckRule(c.UnprovenFailureLimit, "UnprovenFailureLimit");
  v.CheckRule(c.MaxPayloadBytes, "MaxPayloadBytes");
}

// The soak queries, then the one-shot query when it is more than blanks (checked as given),
// and the search settings when either runs.
void checkSearch(const Config& c, ViolationList& v) {
  const bool search_query = !TrimSpace(c.SearchQuery).empty();
  auto checkQuery = [&v](const std::string& q, std::string_view field) {
    // The size counts bytes with surrounding blanks included: 511 letters between two blanks are
    // 513 bytes and fail.
    v.Check(q.size() <= kMaxQueryBytes, {field}, "search query must not exceed 512 bytes");
    // Independent of the length rule, so a 600-byte query that ends in 0x1c gives two messages.
    v.Check(q.find('\0') == std::string::npos && q.find('\x1c') == std::string::npos, {field},
            "search query contains a reserved separator");
  };
  // Each bad query adds its own entries under the same field name, so SoakQueries can appear
  // several times.
  for (const std::string& q : c.SoakQueries) checkQuery(q, "SoakQueries");
  if (search_query) checkQuery(c.SearchQuery, "SearchQuery");
  // Without a query of either kind the search settings are not looked at, even if they are zero.
  if (!c.SoakQueries.empty() || search_query) {
    v.Check(within<Duration>(c.SearchTimeout, 1ns, 5min), {"SearchTimeout"},
            "search timeout must be between 1ns and 5m");
    v.Check(within<Duration>(c.SearchPeerWait, 1ns, 10min), {"SearchPeerWait"},
            "search peer wait must be between 1ns and 10m");
    v.CheckRule(c.SearchTTL, "SearchTTL");
    v.CheckRule(c.SearchMaxGroups, "SearchMaxGroups");
    // The upper bound is the record's own SearchMaxGroups, whether or not that value passed its
    // rule.
    v.Check(c.SearchPrintLimit >= 1 && c.SearchPrintLimit <= c.SearchMaxGroups,
            {"SearchPrintLimit", "SearchMaxGroups"},
            "search print limit must be positive and no greater than search max groups");
  }
}

// The content named on the command line to download, probe or cancel.
void checkSelectedContent(const Config& c, ViolationList& v) {
  // Pointers avoid copying the lists. Downloads are reported before probes.
  const std::pair<const std::vector<downloads::ContentID>*, std::string_view> selected[] = {
      {&c.DownloadContentIDs, "DownloadContentIDs"}, {&c.ProbeContentIDs, "ProbeContentIDs"}};
  for (const auto& [list, field] : selected) {
    for (const downloads::ContentID& id : *list) {
      // Made before validation because both messages below use it; an invalid identity still has a
      // text, such as "BAD:0".
      const std::string text = Quote(id.String());
      if (auto r = id.Validate(); !r)
        v.Add({field}, Error::Wrap(fmt::format("invalid selected content {}", text), r.error()));
      // Not an alternative to the check above: an identity with a bad hash and too large a size is
      // reported twice.
      if (id.Size > c.DownloadMaxFileSize)
        v.Add({field, "DownloadMaxFileSize"},
              fmt::format("selected content {} exceeds configured maximum download size", text));
    }
  }
  // No maximum size applies here, so a download larger than the present limit can still be
  // cancelled.
  for (const downloads::ContentID& id : c.CancelDownloadIDs) {
    if (auto r = id.Validate(); !r)
      v.Add({"CancelDownloadIDs"},
            Error::Wrap(fmt::format("invalid cancel-download identity {}", Quote(id.String())),
                        r.error()));
  }
}

// The transfers' sizes, counts and timings.
void checkDownloads(const Config& c, ViolationList& v) {
  v.CheckRule(c.DownloadChunkSize, "DownloadChunkSize");
  v.CheckRule(c.DownloadParallel, "DownloadParallel");
  v.CheckRule(c.MaxConcurrentDownloads, "MaxConcurrentDownloads");
  v.CheckRule(c.MaxConcurrentUploads, "MaxConcurrentUploads");
  v.Check(within<Duration>(c.DownloadRequestTimeout, 1ns, 5min), {"DownloadRequestTimeout"},
          "download request timeout must be positive and at most 5m");
  v.CheckRule(c.DownloadSourceFailures, "DownloadSourceFailures");
  v.CheckRule(c.DownloadQueueCapacity, "DownloadQueueCapacity");
  v.CheckRule(c.DownloadMaxFileSize, "DownloadMaxFileSize");
}

// The host caches over HTTP and UDP, when bootstrapping is on.
void checkBootstrap(const Config& c, ViolationList& v) {
  // With bootstrapping off, empty lists and zero timings in this group are accepted.
  if (!c.BootstrapEnabled) return;
  // The UDP switch alone satisfies this rule; an empty host list behind it is caught by the next
  // check.
  v.Check(!c.BootstrapURLs.empty() || c.UDPBootstrapEnabled,
          {"BootstrapURLs", "UDPBootstrapEnabled"}, "all bootstrap sources are disabled or empty");
  if (c.UDPBootstrapEnabled) {
    v.Check(!c.UDPBootstrapHosts.empty(), {"UDPBootstrapHosts"},
            "UDP bootstrap host list is empty");
    v.Check(c.UDPBootstrapTimeout > 0s, {"UDPBootstrapTimeout"},
            "UDP bootstrap timeout must be positive");
    // The upper bound is the number of hosts. An empty list makes the range 1 to 0, which no value
    // meets, so it is reported together with the empty list.
    v.Check(within<std::int64_t>(c.UDPBootstrapMaxAttempts, 1,
                                 static_cast<std::int64_t>(c.UDPBootstrapHosts.size())),
            {"UDPBootstrapMaxAttempts", "UDPBootstrapHosts"},
            "UDP bootstrap max attempts is outside the host list");
    v.CheckRule(c.UDPBootstrapMaxHosts, "UDPBootstrapMaxHosts");
    v.CheckRule(c.UDPBootstrapMaxDatagrams, "UDPBootstrapMaxDatagrams");
    v.CheckRule(c.UDPBootstrapMaxBytes, "UDPBootstrapMaxBytes");
  }
  v.CheckPositive({{c.BootstrapTimeout, "BootstrapTimeout", "bootstrap timeout"},
                   {c.BootstrapRetryMin, "BootstrapRetryMin", "bootstrap retry minimum"},
                   {c.BootstrapRetryMax, "BootstrapRetryMax", "bootstrap retry maximum"},
                   {c.BootstrapRefresh, "BootstrapRefresh", "bootstrap refresh"}});
  v.Check(c.BootstrapRetryMax >= c.BootstrapRetryMin, {"BootstrapRetryMax", "BootstrapRetryMin"},
          "bootstrap retry maximum must not be less than bootstrap retry minimum");
  v.CheckRule(c.BootstrapMaxHosts, "BootstrapMaxHosts");
  v.CheckRule(c.BootstrapMaxBytes, "BootstrapMaxBytes");
}

}  // namespace

// Fields not assigned here keep their zero values, and several of those have a meaning: RunFor 0
// runs until stopped, DownloadParallel 0 is automatic, and both concurrency limits at 0 are
// unlimited.
Config DefaultConfig() {
  Config c;
  c.DataDir = envOrDefault(kDataDirEnv, "data");
  c.DownloadsDir = envOrDefault(kDownloadsDirEnv, "downloads");
  c.LogDir = envOrDefault(kLogDirEnv, "logs");
  c.ShutdownTimeout = 10s;
  c.StatusInterval = 5s;
  c.SoakSearchInterval = 300s;
  c.PeerTarget = tableDefault("PeerTarget");
  c.AutoUltrapeerTarget = tableDefault("AutoUltrapeerTarget");
  c.ListenPort = tableDefault("ListenPort");
  c.LeafSlots = tableDefault("LeafSlots");
  c.NetworkMode = ConfigSettingFor("NetworkMode").default_choice;
  c.DialTimeout = 6s;
  c.HandshakeTimeout = 8s;
  c.ReadIdleTimeout = 90s;
  c.WriteTimeout = 5s;
  c.KeepAliveInterval = 30s;
  c.ReconnectMin = 2s;
  c.ReconnectMax = 120s;
  c.UnprovenFailureLimit = tableDefault("UnprovenFailureLimit");
  // The table holds 64-bit values; its default must fit the field's 32 bits.
  c.MaxPayloadBytes = static_cast<std::uint32_t>(tableDefault("MaxPayloadBytes"));
  c.SearchTimeout = 20s;
  c.SearchPeerWait = 90s;
  c.SearchTTL = tableDefault("SearchTTL");
  c.SearchMaxGroups = tableDefault("SearchMaxGroups");
  // Must not exceed the table's default for SearchMaxGroups, or a default record with a query
  // would fail checkSearch.
  c.SearchPrintLimit = 50;
  c.DownloadChunkSize = tableDefault("DownloadChunkSize");
  c.DownloadRequestTimeout = 20s;
  c.DownloadSourceFailures = tableDefault("DownloadSourceFailures");
  c.DownloadQueueCapacity = tableDefault("DownloadQueueCapacity");
  c.DownloadMaxFileSize = tableDefault("DownloadMaxFileSize");
  c.BootstrapEnabled = true;
  c.BootstrapURLs.assign(peers::kDefaultHTTPBootstrapURLs.begin(),
                         peers::kDefaultHTTPBootstrapURLs.end());
  c.BootstrapTimeout = peers::kDefaultHTTPBootstrapTimeout;
  c.UDPBootstrapEnabled = true;
  c.UDPBootstrapHosts.assign(peers::kDefaultUDPHostCaches.begin(),
                             peers::kDefaultUDPHostCaches.end());
  c.UDPBootstrapTimeout = peers::kDefaultUDPBootstrapTimeout;
  // Must stay between 1 and the number of default hosts assigned above, or the defaults fail their
  // own check.
  c.UDPBootstrapMaxAttempts = peers::kDefaultUDPBootstrapMaxAttempts;
  c.UDPBootstrapMaxHosts = tableDefault("UDPBootstrapMaxHosts");
  c.UDPBootstrapMaxDatagrams = tableDefault("UDPBootstrapMaxDatagrams");
  c.UDPBootstrapMaxBytes = tableDefault("UDPBootstrapMaxBytes");
  c.BootstrapRetryMin = 15s;
  c.BootstrapRetryMax = 600s;
  c.BootstrapRefresh = 3600s;
  c.BootstrapMaxHosts = tableDefault("BootstrapMaxHosts");
  c.BootstrapMaxBytes = tableDefault("BootstrapMaxBytes");
  return c;
}

// The order of these calls is part of the result: it fixes the order of the messages.
std::vector<ConfigViolation> Config::Violations() const {
  ViolationList v;
  checkRun(*this, v);
  checkRole(*this, v);
  checkConnections(*this, v);
  checkSearch(*this, v);
  checkSelectedContent(*this, v);
  checkDownloads(*this, v);
  checkBootstrap(*this, v);
  return std::move(v).Take();
}

Result<> Config::Validate() const {
  std::vector<ConfigViolation> found = Violations();
  if (found.empty()) return {};
  std::vector<Error> errors;
  errors.reserve(found.size());
  // Only the errors go on, so a caller that needs the field names must use Violations.
  for (ConfigViolation& f : found) errors.push_back(std::move(f.error));
  return Fail(Error::Join(std::move(errors)));
}

Result<> Config::Prepare() const {
  // Checked first so that a rejected record leaves no folder behind.
  if (auto r = Validate(); !r) return r;
  // For a bare file name parent_path is empty, so the folder is cleaned below before EnsureDir
  // gets it.
  for (const fs::path& folder : {fs::path(DataDir), fs::path(DownloadsDir), fs::path(LogDir),
                                 fs::path(PeerFile).parent_path()}) {
    const fs::path clean = CleanPath(folder);
    // Folders made before a failure are not removed.
    if (auto r = EnsureDir(clean); !r)
      return Fail(
          Error::Wrap(fmt::format("create directory {}", Quote(clean.string())), r.error()));
  }
  return {};
}

}  // namespace marlix::core
