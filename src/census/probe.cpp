#include <fmt/format.h>

#include "base/text.h"
#include "census/crawler.h"
#include "census/detail/crawl_rules.h"
#include "census/detail/crawler_headers.h"
#include "net/dial.h"
#include "netmode/mode.h"

namespace marlix::census {

ProbeResult Probe(const Context& ctx, const Config& given, std::string_view endpoint) {
  const Config cfg = detail::normalizeConfig(given);
  const netmode::Mode mode(cfg.NetworkMode);
  ProbeResult result;
  auto normalized = detail::normalizePublicEndpoint(endpoint, mode);
  if (!normalized) {
    result.Endpoint = TrimSpace(endpoint);
    result.FailureKind = kFailureDial;
    result.Err = Error("invalid public crawler endpoint");
    return result;
  }
  result.Endpoint = std::move(*normalized);

  auto [dial_ctx, cancel_dial] = WithTimeout(ctx, cfg.DialTimeout);
  auto conn = net::Dial(dial_ctx, mode.DialNetwork(result.Endpoint, "tcp"), result.Endpoint,
                        cfg.DialTimeout);
  cancel_dial();
  if (!conn) {
    result.FailureKind = kFailureDial;
    result.Err = Error::Wrap(fmt::format("{}: crawler dial", result.Endpoint), conn.error());
    return result;
  }
  result.Responded = true;
  {
    // A cancelled crawl should not wait out the read deadline of the probes it started;
    // the callback is unregistered (and waited for) before the connection goes away.
    ContextCallback close_on_cancel = ctx.OnDone([c = conn->get()] { (void)c->Close(); });
    detail::exchangeCrawlerHandshake(ctx, **conn, cfg.ReadTimeout, result);
  }
  (void)(*conn)->Close();
  return result;
}

}  // namespace marlix::census
