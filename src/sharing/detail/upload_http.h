// The upload server's small pieces of HTTP: the request as the server sees it, the one byte
// range a request may ask for, the requester's host, the ranges of a file still downloading,
// the client's product token and the path rules of "/get/" and "/uri-res/N2R" requests.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http1.h"
#include "sharing/upload_server.h"

namespace marlix::net {
class Conn;
}

namespace marlix::sharing::detail {

// One request read from a connection.
struct UploadRequest {
  std::string method;               // case kept
  std::string path;                 // percent-decoded once
  std::string raw_query;            // not decoded
  int major = 1;                    // HTTP version of the request line
  int minor = 1;
  net::HttpHeaders headers;         // in order, names as sent
  bool close = false;               // the connection must end after the answer
  std::int64_t content_length = 0;  // 0 when none, negative when unknown
  std::vector<std::string> transfer_codings;

  // The first value of `name` (ignoring case), or "".
  std::string_view Header(std::string_view name) const;
  // Every value of `name` (ignoring case), in order.
  std::vector<std::string> Headers(std::string_view name) const;
};

// Bounds on one request: its line (8 KiB), and its whole head (64 KiB, 100 header lines).
inline constexpr std::size_t kMaxUploadRequestLine = 8192;
inline constexpr std::size_t kMaxUploadRequestHead = 65536;
inline constexpr std::size_t kMaxUploadRequestHeaderLines = 100;

// Reads one request head; the body, if any, is never read. Errors: the request reader's
// (net/http1.h), "malformed request target: <cause>".
Result<UploadRequest> readUploadRequest(net::BufferedReader& reader);

struct ByteSpan {
  std::int64_t start = 0;
  std::int64_t end = 0;  // inclusive
  bool partial = false;  // a valid "Range" header was given
};

// The one byte range a "Range" header asks for in a file of `size` bytes. Errors: "empty
// file", "unsupported range", "multiple ranges are unsupported", "invalid range", "invalid
// range start", "invalid range end", "invalid suffix range".
Result<ByteSpan> parseRange(std::string_view header, std::int64_t size);

// The requester's host without port ("Unknown" without a remote address).
std::string remoteHost(const net::Conn& conn);
// The requester's "host:port", "" without a remote address.
std::string remoteAddress(const net::Conn& conn);

// `ranges` with `r` added, sorted by start and merged (adjacent ranges join); a range whose
// end is before its start changes nothing.
std::vector<UploadRange> mergeUploadRange(const std::vector<UploadRange>& ranges, UploadRange r);
// The merged ranges of the chunks with 0 <= start <= end and a non-blank SHA-256.
std::vector<UploadRange> partialAvailableRanges(const std::vector<PartialChunk>& chunks);
// "bytes 0-99,200-299", or "" for no ranges.
std::string formatAvailableRanges(const std::vector<UploadRange>& ranges);

// The product token of a User-Agent: its first word up to a "/" after the first character;
// "Unknown" for blank text.
std::string uploadClientVendor(std::string_view user_agent);
// The last element of a path in which "\" counts as "/": "." for empty text, "/" for only
// separators, trailing separators dropped.
std::string filepathBase(std::string_view path);
// A path cleaned lexically: repeated slashes collapsed, "." and ".." resolved (never above
// the start), no trailing slash; "/" for the root, "." for nothing left of a relative path.
std::string cleanPath(std::string_view path);
// The SHA-1 a "/uri-res/N2R" request names (query "urn:sha1:..." in any case, else the
// X-Gnutella-Content-URN header), trimmed and upper-cased; "" for any other request.
std::string requestSHA1(const UploadRequest& req);

// The plain error answer: status, text/plain body of the reason and a line feed,
// "Connection: close". Sent in full for HEAD too.
std::string errorAnswer(int code, std::string_view reason);
// The busy answer: 503 with Retry-After and X-Queued, no body, "Connection: close".
std::string busyAnswer();
// "Connection: keep-alive" and "Keep-Alive: timeout=30, max=N" lines, or "Connection:
// close", each ending in CR LF.
std::string connectionHeaders(bool keep_alive, int requests_left);

}  // namespace marlix::sharing::detail
