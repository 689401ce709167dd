// The web host-cache client: a list of URLs tried in rotation, one GET each, with bounded
// time, redirects and body size, and a tolerant line reader that keeps only numeric,
// public endpoints. It keeps no state besides its rotating start index and logs nothing:
// the pool logs the outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/mutex.h"
#include "net/http_client.h"
#include "netmode/mode.h"
#include "peers/bootstrap.h"

namespace marlix::peers {

// Limits checked at construction.
inline constexpr int kBootstrapMaxHostsLimit = 2000;
inline constexpr std::int64_t kBootstrapMinBytes = 1024;
inline constexpr std::int64_t kBootstrapMaxBytesLimit = 4194304;
// Redirects followed per URL; one more fails the URL.
inline constexpr int kBootstrapMaxRedirects = 2;
// A body line with its line end may take at most this many bytes, so a cache cannot make
// the reader hold an unbounded line.
inline constexpr std::size_t kBootstrapMaxLineBytes = 4096;

struct BootstrapConfig {
  bool Enabled = false;
  std::vector<std::string> URLs;
  Duration Timeout{};         // per URL: the whole exchange, redirects and body included
  int MaxHosts = 0;           // 1 to 2000
  std::int64_t MaxBytes = 0;  // body limit, 1024 to 4194304
  std::string UserAgent;      // "Marlix/1.0.2" when blank
  netmode::Mode NetworkMode;
};

// Thread-safety: Fetch is safe from any thread; mu_ guards next_ only and is never held
// during network I/O.
class HTTPBootstrapper final : public bootstrapper {
 public:
  // The first URL that yields addresses wins. Each call starts one URL further on than the
  // previous call, wrapping around. Failures come joined, one "<url>: <error>" per line;
  // once `ctx` is done no further URL is tried.
  Result<BootstrapResult> Fetch(const Context& ctx) override;

  // One URL (exposed for tests).
  Result<BootstrapResult> fetchURL(const Context& ctx, const std::string& url);

  const BootstrapConfig& config() const { return cfg_; }

 private:
  friend Result<std::unique_ptr<HTTPBootstrapper>> NewHTTPBootstrapper(BootstrapConfig cfg);
  explicit HTTPBootstrapper(BootstrapConfig cfg) : cfg_(std::move(cfg)) {}

  const BootstrapConfig cfg_;  // validated, user agent filled in, mode normalised
  Mutex mu_;
  std::size_t next_ GUARDED_BY(mu_) = 0;  // index of the URL the next Fetch starts with
};

// Validates `cfg` (errors in a fixed order: the URL list, the time-out, the host limit,
// the byte limit, the network mode, then each URL's syntax, scheme and host) and builds
// the client. A configuration that is not Enabled gives null and no error.
Result<std::unique_ptr<HTTPBootstrapper>> NewHTTPBootstrapper(BootstrapConfig cfg);

// ---- Internal steps, exposed for tests and sibling code ----

struct BootstrapPayload {
  std::vector<std::string> addresses;
  int lines = 0;  // lines read, blank and comment lines included
};

// Reads a host-cache body line by line (LF, a CR before it dropped). Blank lines and "#"
// comments are skipped; "H|<endpoint>|..." gives its second field; any other line with "|"
// is skipped; anything after a "," is cut. What remains must pass the strict learned
// normalisation (numeric and public); repeats are dropped. Stops once `max_hosts`
// addresses are collected. A line longer than kBootstrapMaxLineBytes with its line end
// fails with "scan bootstrap response: ..."; a host limit below 1 with "max hosts must be
// positive".
Result<BootstrapPayload> parseBootstrapPayload(ByteView body, int max_hosts);

// The address families the client dials in `mode`.
net::HttpFamily httpFamilyForMode(const netmode::Mode& mode);

}  // namespace marlix::peers
