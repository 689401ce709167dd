// Crawler pongs: a pong payload read as the census crawler reads one, then filed with a
// sample as the pool's message hook files it.
#include "fuzz_support.h"
#include "net/endpoint.h"
#include "peers/crawler_pong.h"

using namespace marlix;
using namespace marlix::peers;

namespace {

std::uint32_t u32At(ByteView b, std::size_t off) {
  return static_cast<std::uint32_t>(b[off]) | static_cast<std::uint32_t>(b[off + 1]) << 8 |
         static_cast<std::uint32_t>(b[off + 2]) << 16 |
         static_cast<std::uint32_t>(b[off + 3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView payload(data, size);
  auto report = parseCrawlerPong(payload);
  if (!report) return 0;
  MARLIX_FUZZ_CHECK(size >= kCrawlerPongFixedBytes);
  MARLIX_FUZZ_CHECK(report->Files == u32At(payload, 6));
  MARLIX_FUZZ_CHECK(report->SharedKiB == u32At(payload, 10));

  // The endpoint is the canonical text of a numeric address the census may count.
  auto endpoint = net::Endpoint::Parse(report->Endpoint);
  MARLIX_FUZZ_CHECK(endpoint.has_value());
  MARLIX_FUZZ_CHECK(endpoint->String() == report->Endpoint);
  MARLIX_FUZZ_CHECK(endpoint->port != 0);
  MARLIX_FUZZ_CHECK(!endpoint->ip.IsUnspecified() && !endpoint->ip.IsLoopback() &&
                    !endpoint->ip.IsPrivate());

  crawlerPingCapture capture;
  capture.add(report->Endpoint, report->Files, report->SharedKiB);
  capture.add(report->Endpoint, report->Files, report->SharedKiB);
  const CrawlerPingResult result = capture.snapshot(1);
  MARLIX_FUZZ_CHECK(result.Pongs.size() == 1 && result.Pongs[0] == *report);
  MARLIX_FUZZ_CHECK(result.IPv4Reports + result.IPv6Reports == 1);
  MARLIX_FUZZ_CHECK((result.IPv6Reports == 1) == !endpoint->ip.Is4());
  return 0;
}
