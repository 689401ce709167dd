// The request reader a server uses on its connections: request lines, header blocks within
// their bounds, the framing of a request body (length or chunks with trailers) and the
// persistence rule. Input: the chunking seed (1 byte), then the bytes a client sends, fed
// in pieces of 1 to 64 bytes. Several requests may follow one another on the connection;
// pieces must read exactly as the whole input read at once.
#include <string>
#include <vector>

#include "base/error.h"
#include "fuzz_support.h"
#include "net/buffered_reader.h"
#include "net/http1.h"

using namespace marlix;

namespace {

// Body bytes read per request at most: enough for every body the input can hold.
constexpr std::size_t kBodyCap = 1 << 20;

struct RequestOutcome {
  std::string method;
  std::string target;
  net::HttpHeaders headers;
  std::vector<std::string> codings;
  std::string body;
  std::string error;
  bool keep_alive = false;

  bool operator==(const RequestOutcome&) const = default;
};

// Up to four requests in a row, each body read in blocks of `block` bytes.
std::vector<RequestOutcome> readRequests(Reader& source, std::size_t block) {
  const net::HttpHeaderLimits limits;
  net::BufferedReader reader(&source, 32 * 1024);
  std::vector<RequestOutcome> out;
  std::vector<std::uint8_t> buf(block);
  for (int i = 0; i < 4; ++i) {
    RequestOutcome o;
    auto head = net::ReadHttpRequest(reader, limits);
    if (!head) {
      o.error = head.error().message();
      out.push_back(std::move(o));
      break;
    }
    MARLIX_FUZZ_CHECK(!head->method.empty() && !head->target.empty());
    MARLIX_FUZZ_CHECK(head->headers.size() <= limits.max_lines);
    MARLIX_FUZZ_CHECK(head->framing != net::HttpFraming::kUntilClose);
    MARLIX_FUZZ_CHECK((head->framing == net::HttpFraming::kChunked) ==
                      !head->transfer_codings.empty());
    MARLIX_FUZZ_CHECK(head->transfer_codings.empty() || head->transfer_codings.back() == "chunked");
    MARLIX_FUZZ_CHECK(head->content_length >= -1);
    o.method = head->method;
    o.target = head->target;
    o.headers = head->headers;
    o.codings = head->transfer_codings;
    o.keep_alive = head->keep_alive;
    net::HttpBodyReader body(&reader, head->framing, head->content_length, limits);
    o.error = fuzz::ReadBlocks(body, buf, kBodyCap, o.body);
    if (head->framing == net::HttpFraming::kLength)
      MARLIX_FUZZ_CHECK(static_cast<std::int64_t>(o.body.size()) <= head->content_length);
    const bool next = body.Done();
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

  fuzz::CheckPiecesReadAsWhole(wire, seed, readRequests);
  return 0;
}
