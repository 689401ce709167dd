/*
 * Turns a list of web host-cache URLs into peer addresses. The factory checks and normalises the
 * configuration once, so the fetch path relies on a non-empty URL list and bounded limits without
 * testing them again. Fetch takes a start index under the lock, then asks the URLs one after
 * another through fetchURL, which runs the HTTP exchange and hands the body to
 * parseBootstrapPayload. The parser keeps no state between calls: it cuts each line down to a
 * candidate and lets address normalisation decide whether it counts.
 */
#include "peers/bootstrap_http.h"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "base/mutex.h"
#include "base/text.h"
#include "gnutella/handshake_block.h"
#include "peers/address.h"

namespace marlix::peers {
namespace {

// The text bufio-style line scanners give for an over-long line; callers see it behind
// "scan bootstrap response: ".
constexpr std::string_view kLineTooLong = "bufio.Scanner: token too long";

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The candidate endpoint text of one trimmed, non-empty, non-comment line, or "" when the
// line carries none.
std::string_view candidateOf(std::string_view line) {
  std::string_view candidate = line;
  if (line.starts_with("H|")) {
    std::string_view rest = line.substr(2);
    candidate = TrimSpace(rest.substr(0, rest.find('|')));
  } else if (line.find('|') != std::string_view::npos) {
    return {};
  }
  return TrimSpace(candidate.substr(0, candidate.find(',')));
}

}  // namespace

net::HttpFamily httpFamilyForMode(const netmode::Mode& mode) {
  // The text is compared exactly, so the mode must already be normalised; any other text falls
  // through to IPv4.
  if (mode.text() == netmode::kModeDual) return net::HttpFamily::kAny;
  if (mode.text() == netmode::kModeIPv6) return net::HttpFamily::kIPv6;
  return net::HttpFamily::kIPv4;
}

Result<BootstrapPayload> parseBootstrapPayload(ByteView body, int max_hosts) {
  if (max_hosts <= 0) return Fail("max hosts must be positive");
  BootstrapPayload out;
  std::unordered_set<std::string> seen;
  std::string_view rest = AsText(body);
  while (!rest.empty() && std::ssize(out.addresses) < max_hosts) {
    std::string_view line;
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      // The last line, without a line end.
      if (rest.size() > kBootstrapMaxLineBytes)
        return Fail(fmt::format("scan bootstrap response: {}", kLineTooLong));
      line = rest;
      rest = {};
    } else {
      // lf counts the bytes before the line end, so 4095 bytes plus LF pass and 4096 plus LF fail.
      if (lf + 1 > kBootstrapMaxLineBytes)
        return Fail(fmt::format("scan bootstrap response: {}", kLineTooLong));
      line = rest.substr(0, lf);
      rest.remove_prefix(lf + 1);
    }
    ++out.lines;
    line = TrimSpace(dropCR(line));
    if (line.empty() || line.starts_with('#')) continue;
    std::string_view candidate = candidateOf(line);
    if (candidate.empty()) continue;
    auto address = normalizeAddress(candidate, /*learned=*/true);
    if (!address || !seen.insert(*address).second) continue;
    out.addresses.push_back(std::move(*address));
  }
  return out;
}

Result<std::unique_ptr<HTTPBootstrapper>> NewHTTPBootstrapper(BootstrapConfig cfg) {
  if (!cfg.Enabled) return std::unique_ptr<HTTPBootstrapper>();
  if (cfg.URLs.empty()) return Fail("bootstrap URL list is empty");
  if (cfg.Timeout <= Duration::zero()) return Fail("bootstrap timeout must be positive");
  if (cfg.MaxHosts < 1 || cfg.MaxHosts > kBootstrapMaxHostsLimit)
    return Fail("bootstrap max hosts must be between 1 and 2000");
  if (cfg.MaxBytes < kBootstrapMinBytes || cfg.MaxBytes > kBootstrapMaxBytesLimit)
    return Fail("bootstrap max bytes must be between 1024 and 4194304");
  if (TrimSpace(cfg.UserAgent).empty()) cfg.UserAgent = gnutella::kHandshakeUserAgent;
  auto mode = netmode::Normalize(cfg.NetworkMode.text());
  if (!mode) return Fail(mode.error());
  cfg.NetworkMode = *mode;
  for (const std::string& url : cfg.URLs) {
    auto parsed = net::ParseURL(url);
    if (!parsed) return Fail(fmt::format("parse bootstrap URL {}", Quote(url)), parsed.error());
    if (parsed->scheme != "http" && parsed->scheme != "https")
      return Fail(fmt::format("bootstrap URL {} must use http or https", Quote(url)));
    // libcurl reads "http:///x" as the host "x"; such a URL names no host.
    const std::size_t authority = url.find("://");
    const bool empty_authority =
        authority != std::string::npos && url.compare(authority + 3, 1, "/") == 0;
    if (parsed->host.empty() || empty_authority)
      return Fail(fmt::format("bootstrap URL {} has no host", Quote(url)));
  }
  return std::unique_ptr<HTTPBootstrapper>(new HTTPBootstrapper(std::move(cfg)));
}

Result<BootstrapResult> HTTPBootstrapper::Fetch(const Context& ctx) {
  const std::size_t n = cfg_.URLs.size();
  std::size_t start = 0;
  {
    // Choosing and advancing the index in one locked step gives concurrent calls successive
    // starts. With three URLs, a start of 2 sets the next to 0.
    MutexLock lock(mu_);
    start = next_ % n;
    next_ = (start + 1) % n;
  }
  std::vector<Error> failures;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& url = cfg_.URLs[(start + i) % n];
    auto result = fetchURL(ctx, url);
    if (result) return result;
    failures.push_back(Error::Wrap(url, result.error()));
    // Tested after the attempt, so the first URL is tried even when the context has already ended.
    if (ctx.Done()) break;
  }
  return Fail(Error::Join(std::move(failures)));
}

Result<BootstrapResult> HTTPBootstrapper::fetchURL(const Context& parent, const std::string& url) {
  auto [ctx, cancel] = WithTimeout(parent, cfg_.Timeout);
  net::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {
      {"User-Agent", cfg_.UserAgent}, {"Accept", "text/plain"}, {"Cache-Control", "no-cache"}};
  req.timeout = cfg_.Timeout;
  // One byte past the limit tells an over-long body from one of exactly the limit.
  req.max_body = static_cast<std::size_t>(cfg_.MaxBytes) + 1;
  req.family = httpFamilyForMode(cfg_.NetworkMode);
  req.redirect_policy = [](std::string_view, int followed) -> Result<> {
    // `followed` counts the redirects already taken: 0 and 1 pass, 2 is refused.
    if (followed >= kBootstrapMaxRedirects) return Fail("too many bootstrap redirects");
    return {};
  };
  auto resp = net::HttpDo(ctx, req);
  cancel();
  if (!resp) return Fail("request", resp.error());
  if (resp->status < 200 || resp->status > 299)
    return Fail(fmt::format("unexpected HTTP status {}", resp->StatusText()));
  if (std::ssize(resp->body) > cfg_.MaxBytes)
    return Fail(fmt::format("response exceeds {} bytes", cfg_.MaxBytes));
  auto payload = parseBootstrapPayload(resp->body, cfg_.MaxHosts);
  if (!payload) return Fail(payload.error());
  // An empty list is an error here so that Fetch moves on to the next URL.
  if (payload->addresses.empty())
    return Fail("response contained no valid public IP:port candidates");
  BootstrapResult out;
  // After redirects this is the final location, not the configured URL.
  out.URL = resp->url;
  out.Addresses = std::move(payload->addresses);
  out.RawLines = payload->lines;
  return out;
}

}  // namespace marlix::peers
