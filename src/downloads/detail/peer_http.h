// The HTTP/1.1 client downloads speak to peers: GET requests with their headers written in
// a fixed order, reply heads read with bounds, bodies read straight into the caller's
// memory, a pool of idle keep-alive connections, and the dialler that decides which
// addresses may be contacted at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/timer.h"
#include "net/conn.h"
#include "net/http1.h"
#include "net/tcp_conn.h"

namespace marlix::downloads::detail {

inline constexpr Duration kDialTimeout = std::chrono::seconds(8);
inline constexpr Duration kTCPKeepAlivePeriod = std::chrono::seconds(30);
inline constexpr std::size_t kMaxIdleConns = 64;
inline constexpr std::size_t kMaxIdleConnsPerHost = 1;
inline constexpr Duration kIdleConnTimeout = std::chrono::seconds(30);
// After the request is written, its reply head must come within this time.
inline constexpr Duration kResponseHeaderTimeout = std::chrono::seconds(15);
// A peer's reply head (status line, headers, empty line) may not pass these bounds: a
// hostile peer cannot make us hold more than 64 KiB for it.
inline constexpr net::HttpHeaderLimits kReplyHeaderLimits{65536, 100};
// Read buffer of one connection; body reads of at least this size bypass it.
inline constexpr std::size_t kConnReaderSize = 16 * 1024;

// The redirect refusal, wrapped by the client's error.
const Error& errRedirectsDisabled();  // "download redirects are disabled"

struct HttpRequest {
  // "ip:port" or "[ipv6]:port": the address dialled, also sent as Host.
  std::string endpoint;
  // The request target ("/uri-res/N2R?urn:sha1:...").
  std::string path;
  // Sent after Host: User-Agent first, then the others in ascending order of their
  // canonical names (several values of one name in their order here).
  net::HttpHeaders headers;
  // Connecting, writing the request and reading the reply head end by this time; past
  // it the request fails with an error that Is() ErrDeadlineExceeded.
  std::optional<SteadyTime> header_deadline;
};

// The body of a reply, still on its connection.
// Destroying it hands the connection back to the pool when the body was read to its end
// and the reply allows another request on the connection; otherwise the connection is
// closed. Thread-safety: one thread at a time.
class HttpBody : public Reader {
 public:
  // Body bytes straight into `buf`, ErrEndOfStream after the last. A passed read
  // deadline gives an error that Is() ErrTimeout (the next read may go on once the
  // deadline was moved); the end of the request's context gives the context's error.
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override = 0;
  // The deadline of the reads that follow (and of one blocked now).
  virtual Result<> SetReadDeadline(net::Deadline t) = 0;
};

struct HttpResponse {
  int status_code = 0;
  std::string status;  // code and reason as sent: "206 Partial Content"
  net::HttpHeaders headers;
  std::int64_t content_length = -1;  // as stated; -1 when none (or chunked)
  std::unique_ptr<HttpBody> body;    // never null
};

// The seam through which downloads make requests; tests may put a fake in its place.
// Thread-safety: Do is safe from any thread, any number at once.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends a GET for `req` and reads the reply head; the body stays on the connection
  // until read through the response. The context ends the request at any point, body
  // reads included. A redirect (301, 302, 303, 307, 308 with a Location) is refused with
  // errRedirectsDisabled. Errors read `Get "<url>": <cause>`.
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) = 0;
};

// Whether `endpoint` and `path` form a URL we may send: a host (without blanks or control
// bytes) and a decimal port, and a path starting with "/" without blanks or control bytes.
Result<> checkRequestURL(std::string_view endpoint, std::string_view path);

// The request as written on the wire: request line, Host, then the headers in the order
// HttpRequest describes, then an empty line. CR and LF inside a value become blanks.
std::string formatRequest(const HttpRequest& req);

// Connects to `address` ("host:port") for a download: only numeric IP addresses, of a
// family the network mode `mode` allows, public unless `allow_private`; over TCP of that
// family only, within `timeout` and the context. Errors: "invalid download dial address
// <quoted>: <cause>", "download target must be a numeric IP: <quoted>", "download target
// <family> is disabled by <mode> network mode", "download target is not a public IP:
// <address>", and the connection's error.
Result<std::unique_ptr<net::TcpConn>> dialDownloadTarget(const Context& ctx,
                                                         std::string_view address,
                                                         bool allow_private, std::string_view mode,
                                                         Duration timeout);

// The client downloads use: the dialler above, the pool rule (kMaxIdleConnsPerHost idle
// connections per endpoint, kMaxIdleConns in all, each closed after kIdleConnTimeout on
// `clock`), the time-outs above and no proxy, compression or redirects. `mode` is a
// normalised network mode. Idle connections are closed as they time out by an entry on
// `timer`, which must follow `clock` (without one the client makes its own, whose thread
// starts with the first idle connection); the client's end cancels that entry. Once the
// timer has stopped, connections are closed instead of kept idle. Never fails.
Result<std::unique_ptr<HttpClient>> newHTTPClient(bool allow_private, std::string_view mode,
                                                  const Clock& clock = SystemClock(),
                                                  std::shared_ptr<Timer> timer = nullptr);

}  // namespace marlix::downloads::detail
