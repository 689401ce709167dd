// The census crawler: counts the reachable part of the Gnutella network by a bounded
// breadth-first crawl of the ultrapeer graph.
//
// Starting from the ultrapeers this node is connected to, it opens a short TCP connection
// to every ultrapeer it learns of and sends the crawler handshake (a connect request with
// "Crawler: 0.1"). An ultrapeer that supports crawling answers with the headers "Peers"
// (its ultrapeers) and "Leaves" (its leaves), accepting (200) or refusing (593); the
// crawler never becomes a peer. Ultrapeers listed under Peers are crawled in turn, leaves
// are only counted. A crawl ends when no new ultrapeer is left or at a limit of probes or
// of time, and reports its counts after every batch.
//
// Nothing outlives a call: the crawler keeps no state between crawls and knows nothing of
// the core, which runs one crawl at a time and folds the reports into its census record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "census/records.h"

namespace marlix::census {

// Why a probe gave no crawler answer (empty for one that did).
inline constexpr std::string_view kFailureDial = "dial";
inline constexpr std::string_view kFailureIO = "io";
inline constexpr std::string_view kFailureProtocol = "protocol";
inline constexpr std::string_view kFailureNon200 = "non-200";
inline constexpr std::string_view kFailureMissingHeaders = "missing-crawler-headers";

inline constexpr std::string_view kLimitProbes = "probe safety limit reached";
inline constexpr std::string_view kLimitTime = "time safety limit reached";
inline constexpr std::string_view kErrNoSeeds = "no proven ultrapeer seeds are connected";
inline constexpr std::string_view kErrNoCrawlerAnswers =
    "no probed host returned crawler Peers/Leaves headers";

// More handshakes at once would only look like a flood to the hosts probed.
inline constexpr int kMaxConcurrency = 8;

// The crawl settings. Crawl and Probe normalise what they are given: an empty network
// mode becomes "ipv4", every duration or count below 1 its default, a concurrency above
// kMaxConcurrency kMaxConcurrency. The mode text itself is not checked (an unknown text
// allows no family, so nothing is crawled).
struct Config {
  std::string NetworkMode{};  // "ipv4", "ipv6" or "dual"
  Duration DialTimeout{};     // the TCP connection attempt
  Duration ReadTimeout{};     // the whole exchange once the connection is open
  int MaxProbes = 0;          // handshakes of one crawl
  Duration MaxDuration{};     // new batches start only this long after the crawl's start
  int Concurrency = 0;        // handshakes at once

  friend bool operator==(const Config&, const Config&) = default;
};

// "ipv4", 2.5 s, 3 s, 512 probes, 120 s, 4 at a time.
Config DefaultConfig();

// The outcome of one crawler handshake.
struct ProbeResult {
  std::string Endpoint;    // normalised; an unusable endpoint as given, trimmed
  bool Responded = false;  // the TCP connection opened
  bool Crawler = false;    // status 200 or 593 with a Peers or a Leaves header
  std::string UserAgent;
  std::vector<std::string> Peers;   // set only for a crawler answer
  std::vector<std::string> Leaves;  // set only for a crawler answer
  std::int64_t StatusCode = 0;      // 0 when no status was read
  bool PeersHeaderPresent = false;  // even when empty
  bool LeavesHeaderPresent = false;
  std::int64_t HeaderPeerEntries = 0;  // distinct entries of each header
  std::int64_t HeaderLeafEntries = 0;
  std::string FailureKind;  // empty for a crawler answer, else one of kFailure...
  std::optional<Error> Err;
};

// A crawl's progress and final record.
struct CrawlResult : CrawlCounts {
  std::string LastError;

  friend bool operator==(const CrawlResult&, const CrawlResult&) = default;
};

// Receives a copy of the crawl's record: "running" before the first batch and after each
// batch, then the final status once. Runs on the crawl's own thread.
using ProgressFunc = std::function<void(CrawlResult)>;

// One crawler handshake with `endpoint` under the (normalised) configuration.
using ProbeFunc =
    std::function<ProbeResult(const Context& ctx, const Config& cfg, std::string_view endpoint)>;

// What a crawl runs on; tests put a scripted probe and a fake clock here.
struct CrawlEnv {
  ProbeFunc probe;               // Probe when empty; called from the batch's threads
  const Clock* clock = nullptr;  // the system clock when null; its wall time is read
};

// Crawls from `seeds` (endpoint texts; unusable ones are skipped). Cancelling `ctx` stops
// the crawl before its next batch with status "cancelled"; a running probe's dial and
// exchange end with it too. `progress` may be empty.
// Thread-safety: safe from any thread; each call is independent.
CrawlResult Crawl(const Context& ctx, const Config& cfg, std::span<const std::string> seeds,
                  const ProgressFunc& progress);
CrawlResult Crawl(const Context& ctx, const Config& cfg, std::span<const std::string> seeds,
                  const ProgressFunc& progress, const CrawlEnv& env);

// One crawler handshake: dials the endpoint (on the dial network the mode gives it), sends
// the request, reads the answer's header block, answers a 200 with "GNUTELLA/0.6 200 OK"
// and closes. Every failure stays inside the result: an unusable endpoint ("invalid public
// crawler endpoint", no network activity) and a failed dial are kind "dial"; a failed
// write or read "io"; a bad status line "protocol"; a status other than 200 and 593
// "non-200"; an answer without both headers "missing-crawler-headers".
ProbeResult Probe(const Context& ctx, const Config& cfg, std::string_view endpoint);

}  // namespace marlix::census
