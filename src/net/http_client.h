// HTTP requests to web endpoints (host caches, gateway devices, the release endpoint),
// through libcurl. Peers' HTTP (downloads and uploads) is not this: it runs on our own
// sockets.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "net/http1.h"

namespace marlix::net {

enum class HttpFamily { kAny, kIPv4, kIPv6 };

// Decides whether a redirect to `next` (an absolute URL) is followed; `followed` redirects
// were followed before it. An error ends the request with that error.
using RedirectPolicy = std::function<Result<>(std::string_view next, int followed)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, after the ones libcurl adds (an entry with an empty value removes a
  // default header such as "Accept"). No Accept-Encoding is ever sent: bodies come as sent.
  HttpHeaders headers;
  std::string body;
  // Bounds the whole exchange, redirects and body included; zero means none.
  Duration timeout{};
  // At most this many body bytes are kept; a longer body sets `truncated` and the transfer
  // stops there, so the memory used stays bounded.
  std::size_t max_body = 1 << 20;
  // Families of the addresses dialled (a host name resolves in these only).
  HttpFamily family = HttpFamily::kAny;
  // Absent: redirects are not followed and the 3xx answer is returned as it is.
  RedirectPolicy redirect_policy;
  // Tests only (set from C++ code, never from a setting): a PEM file of the certificate
  // authorities trusted in place of the system's. Certificates and host names are checked
  // either way.
  std::string ca_file;
};

struct HttpResponse {
  int status = 0;
  std::string reason;   // the status line's reason phrase ("Not Found")
  std::string url;      // the URL that gave this answer, after redirects
  HttpHeaders headers;  // of the final answer, names as sent
  Bytes body;
  bool truncated = false;  // the body went on beyond max_body

  // "404 Not Found".
  std::string StatusText() const;
  // The first header of that name (ignoring case), or "".
  std::string Header(std::string_view name) const;
};

// Performs the request. Transport failures, time-outs (ErrorCode::kTimeout), the context's
// end (its error) and redirect refusals (the policy's error, unchanged) are errors; any
// HTTP status is a response.
Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req);

// Resolves `ref` against `base` as a URL reference. Fails when either does not parse.
Result<std::string> ResolveURL(std::string_view base, std::string_view ref);

// Parts of an absolute URL, as libcurl parses them.
struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // as written; empty when absent
  std::string path;    // with query
};
Result<ParsedURL> ParseURL(std::string_view url);

}  // namespace marlix::net
