// The census crawler's reading of an ultrapeer's answer: the header block (fed in chunks of
// 1 to 64 bytes as a host may trickle it), the status line, the Peers and Leaves lists and
// the endpoint rule that decides what is crawled and counted. Input: the chunking seed
// (1 byte), the network mode (1 byte), then the bytes a host sends.
#include <algorithm>
#include <optional>
#include <string>

#include "census/detail/crawl_rules.h"
#include "census/detail/crawler_headers.h"
#include "fuzz_support.h"
#include "net/buffered_reader.h"

using namespace marlix;
using namespace marlix::census;
using namespace marlix::census::detail;

namespace {

struct Outcome {
  std::optional<gnutella::HandshakeBlock> block;
  std::string error;

  bool operator==(const Outcome& o) const {
    if (error != o.error || block.has_value() != o.block.has_value()) return false;
    return !block || (block->Status == o.block->Status && block->Headers == o.block->Headers);
  }
};

Outcome read(Reader& source) {
  net::BufferedReader reader(&source, kCrawlerReaderSize);
  auto block = readHeaderBlock(&reader);
  if (!block) return {std::nullopt, block.error().message()};
  return {std::move(*block), {}};
}

void checkList(const std::vector<std::string>& list, std::int64_t counted,
               const netmode::Mode& mode) {
  MARLIX_FUZZ_CHECK(static_cast<std::int64_t>(list.size()) == counted);
  MARLIX_FUZZ_CHECK(std::is_sorted(list.begin(), list.end()));
  MARLIX_FUZZ_CHECK(std::adjacent_find(list.begin(), list.end()) == list.end());
  for (const std::string& entry : list) {
    MARLIX_FUZZ_CHECK(!entry.empty() && entry.find(',') == std::string::npos);
    // What the crawl keeps is already canonical: normalising it again changes nothing.
    if (auto endpoint = normalizePublicEndpoint(entry, mode)) {
      MARLIX_FUZZ_CHECK(normalizePublicEndpoint(*endpoint, mode) == endpoint);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in({data, size});
  const std::uint8_t seed = in.U8();
  static const netmode::Mode kModes[] = {netmode::Mode("ipv4"), netmode::Mode("ipv6"),
                                         netmode::Mode("dual")};
  const netmode::Mode& mode = kModes[in.U8() % 3];
  const ByteView answer = in.Rest();

  fuzz::ChunkedReader chunked(answer, seed);
  MemoryReader whole(answer);
  const Outcome got = read(chunked);
  MARLIX_FUZZ_CHECK(got == read(whole));
  if (!got.block) return 0;

  const gnutella::HandshakeBlock& block = *got.block;
  MARLIX_FUZZ_CHECK(block.Headers.size() <= kMaxCrawlerHeaderLines);
  for (const auto& [name, value] : block.Headers) {
    MARLIX_FUZZ_CHECK(!name.empty() && name.find(':') == std::string::npos);
  }
  (void)parseStatus(block.Status);
  ProbeResult probe;
  auto [peers, leaves] = applyCrawlerHeaderDiagnostics(probe, block.Headers);
  MARLIX_FUZZ_CHECK(probe.PeersHeaderPresent == block.Headers.Has("peers"));
  checkList(parseEndpointList(peers), probe.HeaderPeerEntries, mode);
  checkList(parseEndpointList(leaves), probe.HeaderLeafEntries, mode);
  return 0;
}
