// The reply reader of the download client: status lines, header blocks within their
// bounds, interim replies, Content-Length, chunked framing with trailers and read-to-close
// bodies, then what the range client reads from the headers (Content-Range, available
// ranges, the content URN, queueing). Input: the chunking seed (1 byte), then the bytes a
// peer sends, fed in pieces of 1 to 64 bytes. Several replies may follow one another on
// the connection; pieces must read exactly as the whole input read at once.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "downloads/detail/peer_http.h"
#include "downloads/detail/transfer_headers.h"
#include "fuzz_support.h"
#include "net/buffered_reader.h"
#include "net/http1.h"

using namespace marlix;
using namespace marlix::downloads::detail;

namespace {

// A file size the reply's ranges are checked against, and the range asked of it.
constexpr std::int64_t kFileSize = 1000000;
constexpr std::int64_t kAskStart = 1000;
constexpr std::int64_t kAskEnd = 99999;
// Body bytes read per reply at most: enough for every body the input can hold.
constexpr std::size_t kBodyCap = 1 << 20;

struct ReplyOutcome {
  int code = 0;
  net::HttpHeaders headers;
  std::string body;
  std::string error;
  bool done = false;

  bool operator==(const ReplyOutcome&) const = default;
};

void inspect(const net::HttpReplyHead& head) {
  MARLIX_FUZZ_CHECK(head.headers.size() <= kReplyHeaderLimits.max_lines);
  MARLIX_FUZZ_CHECK(head.status.code >= 0 && head.status.code <= 999);
  MARLIX_FUZZ_CHECK(head.content_length >= -1);
  MARLIX_FUZZ_CHECK(head.framing != net::HttpFraming::kUntilClose || !head.keep_alive);

  const std::string_view content_range = net::HttpHeaderValue(head.headers, "Content-Range");
  if (auto last = validateContentRangeSubset(content_range, kAskStart, kAskEnd, kFileSize)) {
    MARLIX_FUZZ_CHECK(*last >= kAskStart && *last <= kAskEnd);
  }
  if (auto range = parseContentRange(content_range)) {
    // Whatever a reply claims, a subset check against its own claim holds only for sane ones.
    auto self = validateContentRangeSubset(content_range, range->first, range->last, range->total);
    MARLIX_FUZZ_CHECK(!self || *self == range->last);
  }
  const auto ranges =
      parseAvailableRanges(net::HttpHeaderValues(head.headers, "X-Available-Ranges"), kFileSize);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    MARLIX_FUZZ_CHECK(ranges[i].Start >= 0 && ranges[i].Start <= ranges[i].End);
    MARLIX_FUZZ_CHECK(ranges[i].End < kFileSize);
    if (i > 0) MARLIX_FUZZ_CHECK(ranges[i].Start > ranges[i - 1].End + 1);
  }
  (void)headerContainsSHA1(net::HttpHeaderValue(head.headers, "X-Gnutella-Content-URN"),
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
  const QueueHint hint = remoteQueueDelay(net::HttpHeaderValue(head.headers, "X-Queued"),
                                          net::HttpHeaderValue(head.headers, "Retry-After"));
  MARLIX_FUZZ_CHECK(hint.delay >= std::chrono::seconds(1) &&
                    hint.delay <= std::chrono::seconds(30));
}

// Up to three replies in a row, each body read in blocks of `block` bytes.
std::vector<ReplyOutcome> readReplies(Reader& source, std::size_t block) {
  net::BufferedReader reader(&source, kConnReaderSize);
  std::vector<ReplyOutcome> out;
  std::vector<std::uint8_t> buf(block);
  for (int i = 0; i < 3; ++i) {
    ReplyOutcome o;
    auto head = net::ReadHttpReply(reader, kReplyHeaderLimits);
    if (!head) {
      o.error = head.error().message();
      out.push_back(std::move(o));
      break;
    }
    inspect(*head);
    o.code = head->status.code;
    o.headers = head->headers;
    net::HttpBodyReader body(&reader, head->framing, head->content_length, kReplyHeaderLimits);
    o.error = fuzz::ReadBlocks(body, buf, kBodyCap, o.body);
    o.done = body.Done();
    if (head->framing == net::HttpFraming::kLength) {
      MARLIX_FUZZ_CHECK(static_cast<std::int64_t>(o.body.size()) <= head->content_length);
      MARLIX_FUZZ_CHECK(o.done ==
                        (static_cast<std::int64_t>(o.body.size()) == head->content_length));
    }
    const bool next = o.done && head->keep_alive;
    out.push_back(std::move(o));
    if (!next) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in({data, size});
  const std::uint8_t seed = in.U8();
  const ByteView wire = in.Rest();

  fuzz::CheckPiecesReadAsWhole(wire, seed, readReplies);
  return 0;
}
