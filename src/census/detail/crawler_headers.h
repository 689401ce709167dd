// Internals of the crawler handshake: the request, the reading of the answer's header
// block (outside input, bounded in bytes and lines), its status line and the two endpoint
// lists, and the exchange on an open connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "census/crawler.h"
#include "gnutella/handshake_block.h"
#include "net/buffered_reader.h"
#include "net/conn.h"

namespace marlix::census::detail {

// The answer is read through a buffer of this size.
inline constexpr std::size_t kCrawlerReaderSize = 16 * 1024;
// An answer's status line and headers, line ends included, may not pass this many bytes.
inline constexpr std::size_t kMaxCrawlerHeaderBytes = 65536;
// Header lines after the status line, continuation lines included.
inline constexpr std::size_t kMaxCrawlerHeaderLines = 256;

inline constexpr std::string_view kCrawlerAccept = "GNUTELLA/0.6 200 OK\r\n\r\n";

// "GNUTELLA CONNECT/0.6", the user agent and "Crawler: 0.1", each ended by CR LF, then an
// empty line.
std::string_view crawlerHandshakeRequest();

// Reads a status line (without its line end) and its headers up to the empty line, into
// the handshake's header map and by its rule for repeated names. Unlike a handshake, a
// line starting with a blank or a tab continues the previous header
// (HandshakeHeaders::Continue). Errors: "crawler headers exceed size limit", "empty
// crawler status", "too many crawler headers", "malformed crawler header <quoted line>",
// "empty crawler header in <quoted line>", or the reader's own error.
Result<gnutella::HandshakeBlock> readHeaderBlock(net::BufferedReader* r);

// The status code of "GNUTELLA/0.6 <code> <reason>" (protocol name in any case, any
// integer, the reason ignored). Errors: "invalid crawler status line <quoted line>",
// "invalid crawler status code <quoted field>".
Result<std::int64_t> parseStatus(std::string_view line);

// The comma-separated entries of a header value, trimmed, without empty ones and repeats,
// in ascending text order. Not validated.
std::vector<std::string> parseEndpointList(std::string_view value);

// Fills the presence flags and entry counts of `result` from the headers and returns the
// raw Peers and Leaves values.
std::pair<std::string, std::string> applyCrawlerHeaderDiagnostics(
    ProbeResult& result, const gnutella::HandshakeHeaders& headers);

// Status codes whose answer may carry the crawler headers.
constexpr bool isCrawlerTopologyStatus(std::int64_t code) { return code == 200 || code == 593; }

// The probe's work once its connection is open: deadline, request, answer, the 200 reply
// and the verdict, all written into `result` (whose Endpoint names the host in errors).
// The deadline is now plus `read_timeout`, or the context's deadline when that is earlier.
void exchangeCrawlerHandshake(const Context& ctx, net::Conn& conn, Duration read_timeout,
                              ProbeResult& result);

}  // namespace marlix::census::detail
