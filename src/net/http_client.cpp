/*
 * Performs HTTP requests through libcurl, and splits and resolves URLs with libcurl's URL parser.
 * HttpDo sets up one easy handle and reuses it for each redirect hop; during a transfer libcurl
 * calls back into onHeader, onBody and onProgress, which share a Transfer on HttpDo's stack and
 * fill the response directly. Redirects are followed here and not by libcurl, so that the caller's
 * policy sees each target first. One timeout covers all hops together.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace marlix::net {
namespace {

// Both entry points into libcurl, HttpDo and parseHandle, come through here first. call_once makes
// threads that race on the first use wait until the setup has finished.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
// Frees the entire list, so the owning pointer must hold its head.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What one transfer collects through libcurl's callbacks.
struct Transfer {
  // Borrowed, like `out`: both must stay valid until curl_easy_perform returns.
  const Context* ctx = nullptr;
  std::size_t max_body = 0;
  HttpResponse* out = nullptr;
  // Tells a stop at the size limit from other write errors, which libcurl reports with the same
  // code.
  bool over_limit = false;
};

// Keeps what fits and stops at the first byte too many. With max_body 10, 8 bytes held and 5
// arriving, 2 are kept and the transfer ends; a body of exactly 10 bytes passes.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  Bytes& body = t->out->body;
  // The inner min keeps the unsigned subtraction from wrapping below zero.
  const std::size_t room = t->max_body - std::min(t->max_body, body.size());
  const std::size_t take = std::min(room, len);
  body.insert(body.end(), data, data + take);
  if (take < len) {
    // Stop the transfer: the caller only needs to know there was more.
    t->over_limit = true;
    // Any count other than the one offered makes libcurl end the transfer with CURLE_WRITE_ERROR,
    // which HttpDo turns into a truncated success.
    return 0;
  }
  return len;
}

// libcurl calls this once per header line, status line and closing empty line included. The data
// is not null-terminated, hence the view with a length.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 100 Continue or a redirect) starts over.
    t->out->headers.clear();
    t->out->reason.clear();
    // The reason is what follows the second blank: "HTTP/1.1 404 Not Found" gives "Not Found". A
    // line such as "HTTP/2 200" leaves it empty, and StatusText fills in.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos)
        t->out->reason = std::string(TrimSpace(rest.substr(sp2 + 1)));
    }
    return len;
  }
  // Splits at the first colon, so a value that holds colons itself stays whole. The closing empty
  // line has none and is passed over.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->out->headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                 std::string(TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

// A nonzero result makes libcurl abort, which is how a cancelled context stops a transfer already
// under way.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

std::string reasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// Prefers the error buffer, which is more specific than the code's general text but may be empty.
// Only a timeout keeps a kind of its own.
Error curlError(CURLcode code, const char* detail) {
  std::string text = detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(code);
  const ErrorCode kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kTimeout : ErrorCode::kOther;
  return Error(LowerFirst(std::move(text)), kind);
}

}  // namespace

// Without a reason, 404 gives "404 Not Found", while a code missing from the table gives the bare
// number.
std::string HttpResponse::StatusText() const {
  std::string r = reason.empty() ? reasonFor(status) : reason;
  return r.empty() ? std::to_string(status) : fmt::format("{} {}", status, r);
}

std::string HttpResponse::Header(std::string_view name) const {
  return std::string(HttpHeaderValue(headers, name));
}

// A 4xx or 5xx answer is a result, not a failure, so callers must look at the status. It fails on
// a finished context, a transfer error, a timeout or a redirect the policy refuses.
Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req) {
  globalInit();
  if (auto done = ctx.Check(); !done) return Fail(done.error());
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail("create HTTP client");
  CURL* c = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [k, v] : req.headers) {
    // "Name:" removes a default header; "Name;" sends it empty.
    std::string line = v.empty() ? k + ":" : k + ": " + v;
    // Appending returns the list's head, so ownership is released for the call and taken back from
    // its result.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // A body is sent at once rather than after waiting for "100 Continue".
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  // Taken once before the first hop, so redirects use up the same time budget.
  const SteadyTime start = std::chrono::steady_clock::now();
  HttpResponse out;
  Transfer t{&ctx, req.max_body, &out, false};
  char errbuf[CURL_ERROR_SIZE];

  // Keeps libcurl from using signals for timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Applies to redirect targets too, since each one is set as the URL of this same handle.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // With following off, libcurl reports the target through CURLINFO_REDIRECT_URL, which the loop
  // below needs.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl keeps the pointer and does not copy the list, so `headers` must outlive the transfers.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // The progress callback is called only while this is 0.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(c, CURLOPT_IPRESOLVE,
                   req.family == HttpFamily::kIPv4   ? CURL_IPRESOLVE_V4
                   : req.family == HttpFamily::kIPv6 ? CURL_IPRESOLVE_V6
                                                     : CURL_IPRESOLVE_WHATEVER);

  std::string url = req.url;
  std::string method = req.method;
  int followed = 0;
  for (;;) {
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      // The body is not copied either, but `req` lives for the whole call. Its size is given
      // separately, so it may contain zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (req.timeout > Duration::zero()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          req.timeout - (std::chrono::steady_clock::now() - start));
      // Must be caught here, because libcurl reads a timeout of 0 as no limit. With 30 s allowed
      // and 12 s spent, the next hop gets 18000 ms.
      if (left.count() <= 0) return Fail(Error("request timed out", ErrorCode::kTimeout));
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    // Drops the body of the redirect answer before, so max_body applies to each hop anew.
    out.body.clear();
    out.truncated = false;
    t.over_limit = false;
    errbuf[0] = '\0';
    CURLcode rc = curl_easy_perform(c);
    // Returns the context's own error, so a caller can tell cancellation from a network failure.
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return Fail(*ctx.Err());
    if (rc == CURLE_WRITE_ERROR && t.over_limit) {
      rc = CURLE_OK;
      out.truncated = true;
    }
    if (rc != CURLE_OK) return Fail(curlError(rc, errbuf));

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    out.status = static_cast<int>(status);
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    out.url = effective != nullptr ? effective : url;

    char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    // Without a policy, a 3xx answer is returned as it is. The same goes for one that names no
    // target.
    if (!req.redirect_policy || next == nullptr || status < 300 || status > 399) return out;
    std::string next_url = next;
    // The policy gets the number of redirects already followed, 0 at the first, so a cap on hops
    // is its to set. A refusal fails the whole call.
    if (auto ok = req.redirect_policy(next_url, followed); !ok) return Fail(ok.error());
    ++followed;
    // As browsers do: a 301/302/303 answer to anything but GET or HEAD is followed with GET.
    if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      // The option stays on the handle, so without this reset a redirected PUT would still send
      // "PUT". A 307 or 308 skips this block and repeats method and body.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    url = std::move(next_url);
  }
}

namespace {

// The flag lets schemes unknown to libcurl parse as well. The text is copied first because libcurl
// needs a null-terminated string.
Result<std::unique_ptr<CURLU, UrlDeleter>> parseHandle(std::string_view text) {
  globalInit();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Fail("parse URL: out of memory");
  std::string s(text);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(LowerFirst(curl_url_strerror(rc)));
  return u;
}

// An absent part and a failed lookup both give "". libcurl allocates the text, so it is copied and
// then released with curl_free.
std::string part(CURLU* u, CURLUPart which) {
  char* v = nullptr;
  if (curl_url_get(u, which, &v, 0) != CURLUE_OK || v == nullptr) return "";
  std::string out = v;
  curl_free(v);
  return out;
}

}  // namespace

Result<ParsedURL> ParseURL(std::string_view url) {
  auto u = parseHandle(url);
  if (!u) return Fail(u.error());
  ParsedURL p;
  p.scheme = AsciiToLower(part(u->get(), CURLUPART_SCHEME));
  p.host = part(u->get(), CURLUPART_HOST);
  // An IPv6 host comes back in brackets: "[::1]" becomes "::1".
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']')
    p.host = p.host.substr(1, p.host.size() - 2);
  // Stays empty when the URL states no port; the scheme's default is not filled in.
  p.port = part(u->get(), CURLUPART_PORT);
  p.path = part(u->get(), CURLUPART_PATH);
  std::string query = part(u->get(), CURLUPART_QUERY);
  // The query joins the path, as a request target needs it: "/a" and "x=1" give "/a?x=1". The
  // fragment is left out.
  if (!query.empty()) p.path += "?" + query;
  return p;
}

Result<std::string> ResolveURL(std::string_view base, std::string_view ref) {
  auto u = parseHandle(base);
  if (!u) return Fail(u.error());
  // RFC 3986 5.2.2: an empty reference is the base itself, a fragment alone replaces the
  // base's fragment; libcurl would treat both as a relative path.
  if (ref.empty() || ref.front() == '#') {
    // Passing null removes the base's fragment, so "/a?b#y" with "#x" gives "/a?b#x", and with an
    // empty reference "/a?b".
    curl_url_set(u->get(), CURLUPART_FRAGMENT, nullptr, 0);
    std::string out = part(u->get(), CURLUPART_URL);
    if (!ref.empty()) out += std::string(ref);
    return out;
  }
  std::string r(ref);
  // Setting a relative URL on a handle that already holds one resolves it against that: base path
  // "/a/b" with "c" gives "/a/c". An absolute reference replaces the base.
  CURLUcode rc = curl_url_set(u->get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(LowerFirst(curl_url_strerror(rc)));
  return part(u->get(), CURLUPART_URL);
}

}  // namespace marlix::net
