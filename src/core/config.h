// The core's configuration: the one record from which the whole core is built. It lives
// only in memory; the desktop program fills it from its settings over DefaultConfig.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "downloads/content_id.h"

namespace marlix::core {

// One broken rule of a Config: its message and the fields it concerns, named as in the record
// ("PeerTarget"), the field whose value is wrong first.
struct ConfigViolation {
  std::vector<std::string_view> fields;  // static texts
  Error error;
};

// Environment variables that replace the default folders when they are not empty.
inline constexpr const char* kDataDirEnv = "MARLIX_DATA_DIR";
inline constexpr const char* kDownloadsDirEnv = "MARLIX_DOWNLOADS_DIR";
inline constexpr const char* kLogDirEnv = "MARLIX_LOG_DIR";

// The download manager's state folder, in DataDir.
inline constexpr std::string_view kDownloadStateFolder = "download-state";

// A plain value, copied wherever it is passed. A value-initialised Config is all zero and
// empty (and fails Validate); DefaultConfig gives the built-in defaults. Durations are
// nanoseconds; "headless only" fields serve unattended runs and stay empty in the desktop
// program. The content identities may hold invalid values until Validate reports them.
struct Config {
  std::string DataDir;                   // every state file of the core and the sharing engine
  std::string DownloadsDir;              // completed downloads and part files; always shared
  std::string LogDir;                    // the structured log
  std::string PeerFile;                  // the user's seed file; required
  std::vector<std::string> SeedPeers;    // further seeds, before the seed file's entries
  Duration ShutdownTimeout{};            // bound of the wait for all workers at shut-down
  Duration StatusInterval{};             // period of the status file rewrite
  Duration RunFor{};                     // 0 runs until stopped
  std::vector<std::string> SoakQueries;  // headless only: repeated public search test
  Duration SoakSearchInterval{};         // headless only: pause between soak rounds
  std::int64_t PeerTarget = 0;  // leaf 1..8, ultrapeer 32..40; the leaf target with AutoRole
  bool UltrapeerMode = false;   // start as an ultrapeer
  bool AutoRole = false;        // automatic role selection; starts as a leaf
  std::int64_t AutoUltrapeerTarget = 0;    // backbone target after an automatic promotion
  std::int64_t ListenPort = 0;             // the one TCP port for Gnutella and uploads
  std::int64_t LeafSlots = 0;              // leaves an ultrapeer hosts at most
  bool UPnPEnabled = false;                // map the listen port on the gateway
  std::string NetworkMode;                 // "ipv4", "ipv6" or "dual"
  std::vector<std::string> SharedFolders;  // shared besides the downloads folder
  Duration DialTimeout{};
  Duration HandshakeTimeout{};
  Duration ReadIdleTimeout{};
  Duration WriteTimeout{};
  Duration KeepAliveInterval{};
  Duration ReconnectMin{};
  Duration ReconnectMax{};
  std::int64_t UnprovenFailureLimit = 0;
  std::uint32_t MaxPayloadBytes = 0;
  std::string SearchQuery;     // headless only: the one-shot search at start-up
  Duration SearchTimeout{};    // time limit of every search
  Duration SearchPeerWait{};   // how long a search waits for proven ultrapeers
  std::int64_t SearchTTL = 0;  // TTL of the node's queries
  std::int64_t SearchMaxGroups = 0;
  std::int64_t SearchPrintLimit = 0;                     // headless only: results logged one by one
  std::vector<downloads::ContentID> DownloadContentIDs;  // headless only: to queue
  std::vector<downloads::ContentID> ProbeContentIDs;     // headless only: sources probed
  std::vector<downloads::ContentID> CancelDownloadIDs;   // headless only: discarded at start
  std::int64_t DownloadChunkSize = 0;
  std::int64_t DownloadParallel = 0;        // 0 = automatic swarm
  std::int64_t MaxConcurrentDownloads = 0;  // 0 = unlimited
  std::int64_t MaxConcurrentUploads = 0;    // 0 = unlimited
  Duration DownloadRequestTimeout{};
  std::int64_t DownloadSourceFailures = 0;
  std::int64_t DownloadQueueCapacity = 0;
  std::int64_t DownloadMaxFileSize = 0;
  bool BootstrapEnabled = false;  // refill the host cache from host caches at all
  std::vector<std::string> BootstrapURLs;
  Duration BootstrapTimeout{};
  bool UDPBootstrapEnabled = false;
  std::vector<std::string> UDPBootstrapHosts;  // "host:port"
  Duration UDPBootstrapTimeout{};
  std::int64_t UDPBootstrapMaxAttempts = 0;
  std::int64_t UDPBootstrapMaxHosts = 0;
  std::int64_t UDPBootstrapMaxDatagrams = 0;
  std::int64_t UDPBootstrapMaxBytes = 0;
  Duration BootstrapRetryMin{};
  Duration BootstrapRetryMax{};
  Duration BootstrapRefresh{};
  std::int64_t BootstrapMaxHosts = 0;
  std::int64_t BootstrapMaxBytes = 0;

  // Checks every rule and reports every violation at once: one error whose message is the
  // rules' messages in a fixed order, one per line. The record is not changed.
  Result<> Validate() const;
  // The same rules, each broken one with the fields it concerns, in Validate's order; empty
  // when every rule holds.
  std::vector<ConfigViolation> Violations() const;

  // Validate, then creates DataDir, DownloadsDir, LogDir and the folder of PeerFile in this
  // order (each path cleaned first, missing parents too, 0755). Stops at the first folder it
  // cannot create: "create directory \"<cleaned path>\": <cause>". Existing folders are fine.
  Result<> Prepare() const;
};

// The built-in defaults. The folders are "data", "downloads" and "logs" unless
// MARLIX_DATA_DIR, MARLIX_DOWNLOADS_DIR or MARLIX_LOG_DIR is set and not empty (taken as it
// is). PeerFile stays empty: a caller must set it before Validate passes.
Config DefaultConfig();

}  // namespace marlix::core
