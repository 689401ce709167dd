// The upload server's reading of what a downloader sends: request heads within the
// request-line and header bounds, the decoded target, the one byte range and the alternate
// locations it announces. Input: the chunking seed (1 byte), then the bytes a client sends,
// fed in pieces of 1 to 64 bytes; pieces must read exactly as the whole input read at once.
#include <string>
#include <vector>

#include "base/error.h"
#include "fuzz_support.h"
#include "net/alt_locations.h"
#include "net/buffered_reader.h"
#include "sharing/detail/upload_http.h"

using namespace marlix;
using namespace marlix::sharing::detail;

namespace {

// File sizes every Range is checked against.
constexpr std::int64_t kSizes[] = {1, 1000, 4294967295};

struct Outcome {
  std::string method, path, query, error, sha1;
  std::vector<std::string> alts;
  std::vector<std::int64_t> ranges;  // start, end, partial per size; -1 -1 -1 when refused
  bool close = false;
  bool operator==(const Outcome&) const = default;
};

std::vector<Outcome> readRequests(Reader& source) {
  net::BufferedReader reader(&source, 32 * 1024);
  std::vector<Outcome> out;
  // A request with a body ends the connection, so only heads follow one another.
  for (int i = 0; i < 4; ++i) {
    Outcome o;
    auto req = readUploadRequest(reader);
    if (!req) {
      o.error = req.error().message();
      out.push_back(std::move(o));
      break;
    }
    MARLIX_FUZZ_CHECK(req->headers.size() <= kMaxUploadRequestHeaderLines);
    MARLIX_FUZZ_CHECK(req->method.size() + req->path.size() <= kMaxUploadRequestLine);
    o.method = req->method;
    o.path = req->path;
    o.query = req->raw_query;
    o.close = req->close;
    o.sha1 = requestSHA1(*req);
    for (std::int64_t size : kSizes) {
      auto r = parseRange(req->Header("Range"), size);
      if (!r) {
        o.ranges.insert(o.ranges.end(), {-1, -1, -1});
        continue;
      }
      MARLIX_FUZZ_CHECK(r->start >= 0 && r->start <= r->end && r->end < size);
      o.ranges.insert(o.ranges.end(), {r->start, r->end, r->partial ? 1 : 0});
    }
    std::vector<std::string> values = req->Headers("X-Alt");
    for (auto& v : req->Headers("X-Gnutella-Alternate-Location")) values.push_back(v);
    o.alts = net::ParseAlternateLocations(values, false, 10);
    MARLIX_FUZZ_CHECK(o.alts.size() <= 10);
    for (const std::string& e : o.alts) MARLIX_FUZZ_CHECK(net::IsPublicEndpoint(e));
    const bool more = !req->close && req->content_length <= 0;
    out.push_back(std::move(o));
    if (!more) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in({data, size});
  const std::uint8_t seed = in.U8();
  const ByteView wire = in.Rest();
  // Only heads are read: the block size does not matter.
  fuzz::CheckPiecesReadAsWhole(wire, seed, [](Reader& r, std::size_t) { return readRequests(r); });
  return 0;
}
