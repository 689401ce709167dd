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
#include "peers/bootstrap_defaults.h"

namespace marlix::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Longest query text, in bytes.
constexpr std::size_t kMaxQueryBytes = 512;
constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;
constexpr std::int64_t kGiB = 1024 * kMiB;

std::string envOrDefault(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') return value;
  return std::string(fallback);
}

template <class T>
bool within(T value, T low, T high) {
  return value >= low && value <= high;
}

// Collects the violated rules' messages, each with the fields it concerns, in the order
// they are checked.
class ViolationList {
 public:
  using Fields = std::initializer_list<std::string_view>;

  void Add(Fields fields, std::string message) { Add(fields, Error(std::move(message))); }
  void Add(Fields fields, Error error) { found_.push_back({fields, std::move(error)}); }
  void Check(bool ok, Fields fields, std::string_view message) {
    if (!ok) Add(fields, std::string(message));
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
  std::vector<ConfigViolation> Take() && { return std::move(found_); }

 private:
  std::vector<ConfigViolation> found_;
};

}  // namespace

Config DefaultConfig() {
  Config c;
  c.DataDir = envOrDefault(kDataDirEnv, "data");
  c.DownloadsDir = envOrDefault(kDownloadsDirEnv, "downloads");
  c.LogDir = envOrDefault(kLogDirEnv, "logs");
  c.ShutdownTimeout = 10s;
  c.StatusInterval = 5s;
  c.SoakSearchInterval = 300s;
  c.PeerTarget = 3;
  c.AutoUltrapeerTarget = 32;
  c.ListenPort = 6346;
  c.LeafSlots = 100;
  c.NetworkMode = "ipv4";
  c.DialTimeout = 6s;
  c.HandshakeTimeout = 8s;
  c.ReadIdleTimeout = 90s;
  c.WriteTimeout = 5s;
  c.KeepAliveInterval = 30s;
  c.ReconnectMin = 2s;
  c.ReconnectMax = 120s;
  c.UnprovenFailureLimit = 3;
  c.MaxPayloadBytes = 2 * kMiB;
  c.SearchTimeout = 20s;
  c.SearchPeerWait = 90s;
  c.SearchTTL = 2;
  c.SearchMaxGroups = 1000;
  c.SearchPrintLimit = 50;
  c.DownloadChunkSize = 512 * kKiB;
  c.DownloadRequestTimeout = 20s;
  c.DownloadSourceFailures = 3;
  c.DownloadQueueCapacity = 32;
  c.DownloadMaxFileSize = 8 * kGiB;
  c.BootstrapEnabled = true;
  c.BootstrapURLs.assign(peers::kDefaultHTTPBootstrapURLs.begin(),
                         peers::kDefaultHTTPBootstrapURLs.end());
  c.BootstrapTimeout = peers::kDefaultHTTPBootstrapTimeout;
  c.UDPBootstrapEnabled = true;
  c.UDPBootstrapHosts.assign(peers::kDefaultUDPHostCaches.begin(),
                             peers::kDefaultUDPHostCaches.end());
  c.UDPBootstrapTimeout = peers::kDefaultUDPBootstrapTimeout;
  c.UDPBootstrapMaxAttempts = peers::kDefaultUDPBootstrapMaxAttempts;
  c.UDPBootstrapMaxHosts = peers::kDefaultUDPBootstrapMaxHosts;
  c.UDPBootstrapMaxDatagrams = peers::kDefaultUDPBootstrapMaxDatagrams;
  c.UDPBootstrapMaxBytes = peers::kDefaultUDPBootstrapMaxBytes;
  c.BootstrapRetryMin = 15s;
  c.BootstrapRetryMax = 600s;
  c.BootstrapRefresh = 3600s;
  c.BootstrapMaxHosts = peers::kDefaultHTTPBootstrapMaxHosts;
  c.BootstrapMaxBytes = peers::kDefaultHTTPBootstrapMaxBytes;
  return c;
}

std::vector<ConfigViolation> Config::Violations() const {
  ViolationList v;
  v.Check(!DataDir.empty(), {"DataDir"}, "data directory is empty");
  v.Check(!DownloadsDir.empty(), {"DownloadsDir"}, "downloads directory is empty");
  v.Check(!LogDir.empty(), {"LogDir"}, "log directory is empty");
  v.Check(!PeerFile.empty(), {"PeerFile"}, "peer file is empty");
  v.Check(ShutdownTimeout > 0s, {"ShutdownTimeout"}, "shutdown timeout must be positive");
  v.Check(StatusInterval > 0s, {"StatusInterval"}, "status interval must be positive");
  v.Check(within<Duration>(RunFor, 0s, 168h), {"RunFor"},
          "run-for must be zero or between 1ns and 168h");

  if (!SoakQueries.empty()) {
    v.Check(RunFor > 0s, {"RunFor", "SoakQueries"},
            "soak-query requires a positive run-for duration");
    v.Check(TrimSpace(SearchQuery).empty(), {"SearchQuery", "SoakQueries"},
            "search and soak-query cannot be used together");
    v.Check(within<Duration>(SoakSearchInterval, 1ns, 24h), {"SoakSearchInterval"},
            "soak search interval must be positive and at most 24h");
  }

  v.Check(!(AutoRole && UltrapeerMode), {"AutoRole", "UltrapeerMode"},
          "auto-role must start in Leaf mode");
  if (AutoRole) {
    v.Check(within<std::int64_t>(PeerTarget, 1, 8), {"PeerTarget"},
            "auto-role leaf target must be between 1 and 8");
    v.Check(within<std::int64_t>(AutoUltrapeerTarget, 32, 40), {"AutoUltrapeerTarget"},
            "auto-role Ultrapeer target must be between 32 and 40");
  } else if (UltrapeerMode) {
    v.Check(within<std::int64_t>(PeerTarget, 32, 40), {"PeerTarget"},
            "ultrapeer backbone target must be between 32 and 40");
  } else {
    v.Check(within<std::int64_t>(PeerTarget, 1, 8), {"PeerTarget"},
            "leaf ultrapeer target must be between 1 and 8");
  }

  const std::string mode = ToLower(TrimSpace(NetworkMode));
  v.Check(mode == "ipv4" || mode == "ipv6" || mode == "dual", {"NetworkMode"},
          "network mode must be ipv4, ipv6 or dual");

  v.Check(within<std::int64_t>(ListenPort, 1, 65535), {"ListenPort"},
          "listen port must be between 1 and 65535");
  v.Check(within<std::int64_t>(LeafSlots, 1, 100), {"LeafSlots"},
          "leaf slots must be between 1 and 100");

  v.CheckPositive({{DialTimeout, "DialTimeout", "dial timeout"},
                   {HandshakeTimeout, "HandshakeTimeout", "handshake timeout"},
                   {ReadIdleTimeout, "ReadIdleTimeout", "read idle timeout"},
                   {WriteTimeout, "WriteTimeout", "write timeout"},
                   {KeepAliveInterval, "KeepAliveInterval", "keepalive interval"},
                   {ReconnectMin, "ReconnectMin", "reconnect minimum"},
                   {ReconnectMax, "ReconnectMax", "reconnect maximum"}});
  v.Check(ReconnectMax >= ReconnectMin, {"ReconnectMax", "ReconnectMin"},
          "reconnect maximum must not be less than reconnect minimum");

  v.Check(within<std::int64_t>(UnprovenFailureLimit, 1, 10), {"UnprovenFailureLimit"},
          "unproven peer failure limit must be between 1 and 10");
  v.Check(within<std::uint32_t>(MaxPayloadBytes, 23, 16 * kMiB), {"MaxPayloadBytes"},
          "max payload bytes must be between 23 and 16777216");

  // The soak queries, then the one-shot query when it is more than blanks (checked as given).
  const bool search_query = !TrimSpace(SearchQuery).empty();
  auto checkQuery = [&v](const std::string& q, std::string_view field) {
    v.Check(q.size() <= kMaxQueryBytes, {field}, "search query must not exceed 512 bytes");
    v.Check(q.find('\0') == std::string::npos && q.find('\x1c') == std::string::npos, {field},
            "search query contains a reserved separator");
  };
  for (const std::string& q : SoakQueries) checkQuery(q, "SoakQueries");
  if (search_query) checkQuery(SearchQuery, "SearchQuery");
  if (!SoakQueries.empty() || search_query) {
    v.Check(within<Duration>(SearchTimeout, 1ns, 5min), {"SearchTimeout"},
            "search timeout must be between 1ns and 5m");
    v.Check(within<Duration>(SearchPeerWait, 1ns, 10min), {"SearchPeerWait"},
            "search peer wait must be between 1ns and 10m");
    v.Check(within<std::int64_t>(SearchTTL, 1, 7), {"SearchTTL"},
            "search TTL must be between 1 and 7");
    v.Check(within<std::int64_t>(SearchMaxGroups, 1, 5000), {"SearchMaxGroups"},
            "search max groups must be between 1 and 5000");
    v.Check(SearchPrintLimit >= 1 && SearchPrintLimit <= SearchMaxGroups,
            {"SearchPrintLimit", "SearchMaxGroups"},
            "search print limit must be positive and no greater than search max groups");
  }

  const std::pair<const std::vector<downloads::ContentID>*, std::string_view> selected[] = {
      {&DownloadContentIDs, "DownloadContentIDs"}, {&ProbeContentIDs, "ProbeContentIDs"}};
  for (const auto& [list, field] : selected) {
    for (const downloads::ContentID& id : *list) {
      const std::string text = Quote(id.String());
      if (auto r = id.Validate(); !r)
        v.Add({field}, Error::Wrap(fmt::format("invalid selected content {}", text), r.error()));
      if (id.Size > DownloadMaxFileSize)
        v.Add({field, "DownloadMaxFileSize"},
              fmt::format("selected content {} exceeds configured maximum download size", text));
    }
  }
  for (const downloads::ContentID& id : CancelDownloadIDs) {
    if (auto r = id.Validate(); !r)
      v.Add({"CancelDownloadIDs"},
            Error::Wrap(fmt::format("invalid cancel-download identity {}", Quote(id.String())),
                        r.error()));
  }

  v.Check(within<std::int64_t>(DownloadChunkSize, 64 * kKiB, 8 * kMiB), {"DownloadChunkSize"},
          "download chunk size must be between 64 KiB and 8 MiB");
  v.Check(within<std::int64_t>(DownloadParallel, 0, 64), {"DownloadParallel"},
          "download parallel sources must be 0 (automatic swarm) or between 1 and 64");
  v.Check(within<std::int64_t>(MaxConcurrentDownloads, 0, 128), {"MaxConcurrentDownloads"},
          "maximum concurrent downloads must be between 0 (unlimited) and 128");
  v.Check(within<std::int64_t>(MaxConcurrentUploads, 0, 256), {"MaxConcurrentUploads"},
          "maximum concurrent uploads must be between 0 (unlimited) and 256");
  v.Check(within<Duration>(DownloadRequestTimeout, 1ns, 5min), {"DownloadRequestTimeout"},
          "download request timeout must be positive and at most 5m");
  v.Check(within<std::int64_t>(DownloadSourceFailures, 1, 10), {"DownloadSourceFailures"},
          "download source failure limit must be between 1 and 10");
  v.Check(within<std::int64_t>(DownloadQueueCapacity, 1, 128), {"DownloadQueueCapacity"},
          "download queue capacity must be between 1 and 128");
  v.Check(within<std::int64_t>(DownloadMaxFileSize, 1, 64 * kGiB), {"DownloadMaxFileSize"},
          "download maximum file size must be positive and at most 64 GiB");

  if (BootstrapEnabled) {
    v.Check(!BootstrapURLs.empty() || UDPBootstrapEnabled, {"BootstrapURLs", "UDPBootstrapEnabled"},
            "all bootstrap sources are disabled or empty");
    if (UDPBootstrapEnabled) {
      v.Check(!UDPBootstrapHosts.empty(), {"UDPBootstrapHosts"},
              "UDP bootstrap host list is empty");
      v.Check(UDPBootstrapTimeout > 0s, {"UDPBootstrapTimeout"},
              "UDP bootstrap timeout must be positive");
      v.Check(within<std::int64_t>(UDPBootstrapMaxAttempts, 1,
                                   static_cast<std::int64_t>(UDPBootstrapHosts.size())),
              {"UDPBootstrapMaxAttempts", "UDPBootstrapHosts"},
              "UDP bootstrap max attempts is outside the host list");
      v.Check(within<std::int64_t>(UDPBootstrapMaxHosts, 1, 2000), {"UDPBootstrapMaxHosts"},
              "UDP bootstrap max hosts must be between 1 and 2000");
      v.Check(within<std::int64_t>(UDPBootstrapMaxDatagrams, 1, 512), {"UDPBootstrapMaxDatagrams"},
              "UDP bootstrap max datagrams must be between 1 and 512");
      v.Check(within<std::int64_t>(UDPBootstrapMaxBytes, kKiB, 4 * kMiB), {"UDPBootstrapMaxBytes"},
              "UDP bootstrap max bytes must be between 1024 and 4194304");
    }
    v.CheckPositive({{BootstrapTimeout, "BootstrapTimeout", "bootstrap timeout"},
                     {BootstrapRetryMin, "BootstrapRetryMin", "bootstrap retry minimum"},
                     {BootstrapRetryMax, "BootstrapRetryMax", "bootstrap retry maximum"},
                     {BootstrapRefresh, "BootstrapRefresh", "bootstrap refresh"}});
    v.Check(BootstrapRetryMax >= BootstrapRetryMin, {"BootstrapRetryMax", "BootstrapRetryMin"},
            "bootstrap retry maximum must not be less than bootstrap retry minimum");
    v.Check(within<std::int64_t>(BootstrapMaxHosts, 1, 2000), {"BootstrapMaxHosts"},
            "bootstrap max hosts must be between 1 and 2000");
    v.Check(within<std::int64_t>(BootstrapMaxBytes, kKiB, 4 * kMiB), {"BootstrapMaxBytes"},
            "bootstrap max bytes must be between 1024 and 4194304");
  }
  return std::move(v).Take();
}

Result<> Config::Validate() const {
  std::vector<ConfigViolation> found = Violations();
  if (found.empty()) return {};
  std::vector<Error> errors;
  errors.reserve(found.size());
  for (ConfigViolation& f : found) errors.push_back(std::move(f.error));
  return Fail(Error::Join(std::move(errors)));
}

Result<> Config::Prepare() const {
  if (auto r = Validate(); !r) return r;
  for (const fs::path& folder : {fs::path(DataDir), fs::path(DownloadsDir), fs::path(LogDir),
                                 fs::path(PeerFile).parent_path()}) {
    const fs::path clean = CleanPath(folder);
    if (auto r = EnsureDir(clean); !r)
      return Fail(
          Error::Wrap(fmt::format("create directory {}", Quote(clean.string())), r.error()));
  }
  return {};
}

}  // namespace marlix::core
