#include "shell/page_server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>
#include <unordered_map>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "shell/detail/page_connections.h"

namespace marlix::shell {
namespace {

constexpr std::string_view kLoopback = "127.0.0.1";
constexpr std::string_view kBridgePath = "/bridge.js";
constexpr std::string_view kBridgeTag = "<script src=\"/bridge.js\"></script>";
constexpr std::string_view kKeyParam = "key";
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kPortFileMaxBytes = 64;
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kJsonType = "application/json";

// The page runs its own files only: no foreign or injected scripts, no eval, no plug-ins, no
// framing, no form posts, fetches to this server alone. The page's own inline scripts (a theme
// set before the first paint) are allowed by their hashes, so no other inline script runs.
constexpr std::string_view kPolicyBeforeHashes = "default-src 'none'; script-src 'self'";
constexpr std::string_view kPolicyAfterHashes =
    "; style-src 'self'; img-src 'self'; font-src 'self'; connect-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

constexpr std::size_t kKeepAliveRequests = 1000;
// A request (headers and body) or an answer must move within this time, so a client that
// stalls holds its worker only this long.
constexpr time_t kReadWriteSeconds = 5;
// A new connection is handed to a worker only once its first request has arrived, or after
// this long. The worker's keep-alive wait applies to the first request too, so without this
// a connection the browser opened ahead of its request (a preconnect, or a busy machine
// between connect and send) was closed unanswered after a second, and that first page load
// failed with "Connection terminated unexpectedly".
constexpr int kFirstRequestSeconds = 30;
// After an answer that leaves request bytes unread, what more the client sends is read and
// dropped for at most this long, and this much, before the connection closes.
constexpr std::chrono::seconds kLingerWait{2};
constexpr std::size_t kLingerBytes = 4 << 20;

std::string_view contentType(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  std::string lower = AsciiToLower(name);
  for (const auto& [ext, type] : kTypes)
    if (lower.ends_with(ext)) return type;
  return "application/octet-stream";
}

// The page with the bridge script as its first script, so the bound object is being set up
// before the page's own code looks for it.
std::string insertBridge(std::string_view html) {
  std::string lower = AsciiToLower(html);
  std::size_t at = lower.find("<script");
  if (at == std::string::npos) at = lower.find("</body>");
  if (at == std::string::npos) at = html.size();
  std::string out;
  out.reserve(html.size() + kBridgeTag.size() + 1);
  out.append(html.substr(0, at)).append(kBridgeTag).append(html.substr(at));
  return out;
}

// " 'sha256-<base64>'" for each inline script of the page (a script element without src).
std::string inlineScriptHashes(std::string_view html) {
  std::string lower = AsciiToLower(html);
  std::string out;
  std::size_t pos = 0;
  while ((pos = lower.find("<script", pos)) != std::string::npos) {
    std::size_t tag_end = lower.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::size_t close = lower.find("</script", tag_end);
    if (close == std::string::npos) break;
    std::string_view tag = std::string_view(lower).substr(pos + 7, tag_end - pos - 7);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    bool script_tag = tag.empty() || blank(tag.front()) || tag.front() == '/';
    bool has_src = false;
    for (std::size_t at = tag.find("src"); at != std::string_view::npos;
         at = tag.find("src", at + 3)) {
      if (at > 0 && blank(tag[at - 1]) && TrimSpace(tag.substr(at + 3)).starts_with('='))
        has_src = true;
    }
    if (script_tag && !has_src) {
      Sha256Digest digest = Sha256(AsBytes(html.substr(tag_end + 1, close - tag_end - 1)));
      unsigned char base64[45];
      int n = EVP_EncodeBlock(base64, digest.data(), static_cast<int>(digest.size()));
      out += " 'sha256-";
      out.append(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(n));
      out += '\'';
    }
    pos = close;
  }
  return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::uint16_t> readKeptPort(const std::filesystem::path& dir, const Logger& log) {
  const std::filesystem::path path = dir / kPortFileName;
  auto text = ReadFileText(path, kPortFileMaxBytes);
  if (!text && !text.error().Is(ErrFileTooLarge())) {
    if (!text.error().Is(ErrorCode::kNotExist))
      log.Warn("page server port file unreadable", {{"error", text.error()}});
    return std::nullopt;
  }
  unsigned value = 0;
  bool port = false;
  if (text) {
    std::string_view digits = TrimSpace(*text);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    port = ec == std::errc() && end == digits.data() + digits.size() && value > 0 && value <= 65535;
  }
  if (!port) {
    // Set aside rather than written over: it is the only record of the page's origin, to
    // which the page's stored preferences belong.
    (void)SetAsideUnreadableFile(log, path, text ? Error("holds no port") : text.error(),
                                 {.what = "page server port file",
                                  .outcome = "taking a free port",
                                  .lost = "the port of earlier runs, and with it the page's "
                                          "stored preferences"},
                                 SystemClock().Now());
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

Result<> writeKeptPort(const std::filesystem::path& dir, std::uint16_t port) {
  if (auto ok = EnsureDir(dir); !ok) return ok;
  return WriteFileAtomic(dir / kPortFileName, AsBytes(std::to_string(port) + "\n"));
}

// The connection the calling worker serves, for the handlers that must end it after their
// answer or tell why a request failed.
thread_local detail::PageConnection* t_connection = nullptr;
thread_local const detail::RequestStream* t_stream = nullptr;

// The connection ends after this answer: the request's bytes were not all read, and what is
// left must not be taken for a next request.
void closeAfterAnswer(httplib::Response& res) {
  if (t_connection != nullptr) t_connection->close_after_answer = true;
  res.set_header("Connection", "close");
}

// httplib's server, with the listening socket reachable (stop() leaves a socket that was
// bound but never served open, and it would keep the port) and its connections served by
// our own loop: httplib's holds a request only to a wait per read, so a client sending a
// byte every few seconds, or an endless head, kept a worker for as long as it liked.
class HttpServer : public httplib::Server {
 public:
  // httplib listens with a backlog of 5; the page opens several connections at once, and
  // connections made before Serve wait in the backlog, so a busy machine would drop some.
  void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
  void CloseUnservedSocket() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) ::close(sock);
  }

  detail::ConnectionScheduler scheduler;
  detail::RequestLimits limits;
  std::chrono::milliseconds keep_alive_wait{0};

 private:
  bool process_and_close_socket(socket_t sock) override {
    detail::PageConnection conn;
    conn.fd = sock;
    detail::RequestStream stream(sock, limits, &conn);
    t_connection = &conn;
    t_stream = &stream;
    bool ok = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET;
         --left) {
      scheduler.MarkWaiting(conn);
      if (!detail::WaitReadable(sock, keep_alive_wait) || conn.dropped.load()) break;
      stream.BeginRequest();
      bool closed = false;
      ok = process_request(stream, left == 1, closed, [&](httplib::Request&) {
        stream.EndHead();
        scheduler.MarkAnswering(conn);
      });
      if (!ok || closed || conn.close_after_answer || conn.dropped.load()) break;
    }
    if (conn.close_after_answer) linger(conn);
    scheduler.Remove(conn);
    t_connection = nullptr;
    t_stream = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // A connection closed with request bytes still unread is reset by the kernel, and the
  // reset can take the answer with it before the client has read it (a 413 lost to the
  // body being sent). So the answer goes first, the sending side closes, and what the
  // client still sends is read and dropped for a moment, as a waiting connection that a
  // newer one may displace.
  void linger(detail::PageConnection& conn) {
    if (conn.dropped.load()) return;
    ::shutdown(conn.fd, SHUT_WR);
    scheduler.MarkWaiting(conn);
    const auto until = std::chrono::steady_clock::now() + kLingerWait;
    std::size_t dropped_bytes = 0;
    char buf[4096];
    while (dropped_bytes < kLingerBytes && !conn.dropped.load()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero() || !detail::WaitReadable(conn.fd, left)) break;
      const ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      dropped_bytes += static_cast<std::size_t>(n);
    }
  }
};

// Whether the request says it carries a body (which only the call route reads).
bool announcesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  if (!req.has_header("Content-Length")) return false;
  return TrimSpace(req.get_header_value("Content-Length")) != "0";
}

}  // namespace

struct PageServer::Impl {
  PageServerOptions options;
  std::shared_ptr<const CallTable> calls;
  HttpServer http;
  std::thread thread;
  std::uint16_t port = 0;
  std::string host;    // "127.0.0.1:<port>", the one Host we answer
  std::string origin;  // "http://127.0.0.1:<port>"
  std::string secret;  // in the launch address only
  std::string cookie_name;
  std::string session;  // the cookie's value
  // Set once a request has come with the session cookie: the launch address has done its
  // work, and from then on it opens the page only for a browser that holds the cookie.
  std::atomic<bool> launch_used{false};
  std::string index_html;
  std::string_view bridge;
  std::unordered_map<std::string_view, const PageFile*> files;
  std::atomic<int> cut_answers{0};
  std::atomic<bool> refusing_calls{false};
  std::atomic<bool> serving{false};
  std::atomic<bool> listen_returned{false};
  std::atomic<bool> stopped{false};

  void routes();
  httplib::Server::HandlerResponse authorize(const httplib::Request& req, httplib::Response& res);
  bool hasSessionCookie(const httplib::Request& req) const;
};

namespace {

void refuse(httplib::Response& res, int status, std::string_view why) {
  res.status = status;
  res.set_content(std::string(why), kTextType);
}

// A refusal before the request's body (if any) was read.
void refuseEarly(const httplib::Request& req, httplib::Response& res, int status,
                 std::string_view why) {
  refuse(res, status, why);
  if (announcesBody(req)) closeAfterAnswer(res);
}

std::string tooLargeText() {
  return fmt::format("request body too large: the limit is {} bytes", kMaxRequestBody);
}

}  // namespace

bool PageServer::Impl::hasSessionCookie(const httplib::Request& req) const {
  std::size_t count = req.get_header_value_count("Cookie");
  for (std::size_t i = 0; i < count; ++i) {
    const std::string header = req.get_header_value("Cookie", i);
    std::string_view rest = header;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != cookie_name) continue;
      if (sameSecret(pair.substr(eq + 1), session)) return true;
    }
  }
  return false;
}

httplib::Server::HandlerResponse PageServer::Impl::authorize(const httplib::Request& req,
                                                             httplib::Response& res) {
  using R = httplib::Server::HandlerResponse;
  if (cut_answers.load(std::memory_order_relaxed) > 0 && cut_answers.fetch_sub(1) > 0) {
    res.set_content_provider(1, kTextType,
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return R::Handled;
  }
  // Our own address and port only: a page of another site whose name resolves to 127.0.0.1
  // sends its own name here.
  if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host) {
    refuseEarly(req, res, 403, "forbidden: this server answers only to " + origin);
    return R::Handled;
  }
  std::size_t origins = req.get_header_value_count("Origin");
  if (origins > 1 || (origins == 1 && req.get_header_value("Origin") != origin)) {
    refuseEarly(req, res, 403, "forbidden: requests from other origins are refused");
    return R::Handled;
  }
  const bool has_cookie = hasSessionCookie(req);
  if (req.path == "/" && req.has_param(std::string(kKeyParam))) {
    if (!sameSecret(req.get_param_value(std::string(kKeyParam)), secret)) {
      refuseEarly(req, res, 403, "forbidden: this is not the address of this run of Marlix");
      return R::Handled;
    }
    // The key is for one browser: once the cookie it handed out has come back, the address
    // opens the page only where that cookie is (a reload, the window loading it again).
    if (launch_used.load() && !has_cookie) {
      refuseEarly(req, res, 403,
                  "forbidden: this address has been used already; a browser that opened it "
                  "keeps the page, and Marlix gives a new one when it starts again");
      return R::Handled;
    }
    res.status = 303;
    res.set_header("Location", "/");
    res.set_header("Set-Cookie",
                   cookie_name + "=" + session + "; Path=/; HttpOnly; SameSite=Strict");
    if (announcesBody(req)) closeAfterAnswer(res);
    return R::Handled;
  }
  if (!has_cookie) {
    refuseEarly(req, res, 403,
                "forbidden: open Marlix with the address it gave when it started (the one with "
                "a key)");
    return R::Handled;
  }
  launch_used.store(true);
  // Only the call route reads a body; no other request may leave one to be read as the
  // next request, or be read whole by the library without a bound.
  const bool call = req.method == "POST" && req.path == "/api/call";
  if (!call && req.method != "GET" && req.method != "HEAD") {
    refuseEarly(req, res, 405, "method not allowed");
    return R::Handled;
  }
  if (!call && announcesBody(req)) closeAfterAnswer(res);
  return R::Unhandled;
}

void PageServer::Impl::routes() {
  http.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return authorize(req, res); });

  auto index = [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(index_html, "text/html; charset=utf-8");
  };
  http.Get("/", index);
  http.Get("/index.html", index);
  http.Get(std::string(kBridgePath), [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(bridge.data(), bridge.size(), "text/javascript; charset=utf-8");
  });
  http.Get("/api/methods", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(calls->NamesJson(), kJsonType);
  });
  // The body is read here, through a receiver that stops past the limit, so the limit holds
  // for every framing: httplib applies its own only to a stated length, never to chunks or
  // to what a compressed body inflates to.
  http.Post("/api/call", [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& read) {
    std::string type = AsciiToLower(req.get_header_value("Content-Type"));
    if (!type.starts_with(kJsonType)) {
      refuseEarly(req, res, 415, "a call must be sent as application/json");
      return;
    }
    if (refusing_calls.load()) {
      refuseEarly(req, res, 503, "Marlix is shutting down");
      return;
    }
    if (req.has_header("Content-Length")) {
      std::uint64_t stated = 0;
      const std::string text = req.get_header_value("Content-Length");
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), stated);
      if (ec == std::errc::result_out_of_range || (ec == std::errc() && stated > kMaxRequestBody)) {
        refuseEarly(req, res, 413, tooLargeText());
        return;
      }
    }
    std::string body;
    bool too_large = false;
    const bool whole = read([&](const char* data, std::size_t n) {
      if (n > kMaxRequestBody - body.size()) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (!whole) {
      closeAfterAnswer(res);
      if (too_large) {
        refuse(res, 413, tooLargeText());
      } else if (t_stream != nullptr && t_stream->PastDeadline()) {
        refuse(res, 408, "the request did not arrive in time");
      } else if (res.status != 415) {  // 415: a compression httplib does not know
        refuse(res, 400, "the request body could not be read");
      }
      return;
    }
    CallAnswer answer = calls->Handle(body);
    res.status = answer.status;
    res.set_content(std::move(answer.body), answer.content_type.c_str());
  });
  http.Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto it = files.find(std::string_view(req.path).substr(1));
    if (it == files.end()) {
      refuse(res, 404, "not found");
      return;
    }
    const PageFile& file = *it->second;
    res.set_content(reinterpret_cast<const char*>(file.data.data()), file.data.size(),
                    std::string(contentType(file.name)).c_str());
  });

  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // A head that broke a cap or the deadline fails in httplib as a bad request.
    // The rest of such a head is still to come: the connection ends after the answer.
    if (t_stream != nullptr && res.status == 400 && t_stream->HeadTooLarge()) {
      res.status = 431;
      res.set_content(fmt::format("request head too large: the limits are {} bytes and {} "
                                  "header lines",
                                  kMaxRequestHeadBytes, kMaxRequestHeaderLines),
                      kTextType);
      closeAfterAnswer(res);
    } else if (t_stream != nullptr && res.status == 400 && t_stream->PastDeadline()) {
      res.status = 408;
      res.set_content("the request did not arrive in time", kTextType);
      closeAfterAnswer(res);
    }
    if (!res.body.empty()) return;
    std::string text = res.status == 413 ? tooLargeText() : fmt::format("HTTP {}", res.status);
    res.set_content(text, kTextType);
  });
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                std::exception_ptr) { refuse(res, 500, "internal error"); });
}

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageServer::~PageServer() { Stop(); }

Result<std::unique_ptr<PageServer>> PageServer::Bind(PageServerOptions options,
                                                     std::shared_ptr<const CallTable> calls) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->calls = std::move(calls);
  impl->cut_answers = impl->options.cut_first_answers;
  const Logger& log = impl->options.logger;

  const PageFile* index = nullptr;
  for (const PageFile& f : impl->options.page) {
    impl->files.emplace(f.name, &f);
    if (f.name == "index.html") index = &f;
  }
  if (index == nullptr) return Fail("page server: the page has no index.html");
  impl->index_html = insertBridge(AsText(index->data));
  for (const PageFile& f : BridgeScriptFiles())
    if (f.name == "bridge.js") impl->bridge = AsText(f.data);

  auto secret = RandomBytes(kSecretBytes);
  if (!secret) return Fail("page server secret", secret.error());
  auto session = RandomBytes(kSecretBytes);
  if (!session) return Fail("page server session", session.error());
  impl->secret = EncodeHex(*secret);
  impl->session = EncodeHex(*session);

  HttpServer& http = impl->http;
  // Address reuse only (httplib's default also shares the port with any other socket that
  // asks, SO_REUSEPORT): a restart may bind past the last run's closing connections, but
  // never beside a live listener.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int first_request = kFirstRequestSeconds;
    ::setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &first_request, sizeof first_request);
  });
  http.set_tcp_nodelay(true);
  http.set_keep_alive_timeout(kPageServerKeepAlive.count());
  http.set_keep_alive_max_count(kKeepAliveRequests);
  http.set_read_timeout(kReadWriteSeconds, 0);
  http.set_write_timeout(kReadWriteSeconds, 0);
  http.keep_alive_wait = kPageServerKeepAlive;
  http.limits = {.max_head_bytes = kMaxRequestHeadBytes,
                 // the request line and the blank line besides the header lines
                 .max_head_lines = kMaxRequestHeaderLines + 2,
                 .deadline = impl->options.request_deadline,
                 .read_wait = std::chrono::seconds(kReadWriteSeconds),
                 .write_wait = std::chrono::seconds(kReadWriteSeconds)};
  std::size_t workers = impl->options.workers;
  http.new_task_queue = [&http, workers] {
    return new detail::SchedulerTaskQueue(http.scheduler, workers);
  };
  http.set_default_headers({
      {"Content-Security-Policy",
       fmt::format("{}{}{}", kPolicyBeforeHashes, inlineScriptHashes(impl->index_html),
                   kPolicyAfterHashes)},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Cache-Control", "no-store"},
  });

  const std::filesystem::path& dir = impl->options.state_dir;
  std::optional<std::uint16_t> kept = readKeptPort(dir, log);
  int port = -1;
  if (kept && http.bind_to_port(std::string(kLoopback), *kept)) port = *kept;
  if (port < 0) {
    port = http.bind_to_any_port(std::string(kLoopback));
    if (port <= 0) return Fail("page server: cannot listen on 127.0.0.1");
    if (kept)
      log.Warn("page server port taken, using another",
               {{"kept_port", static_cast<int>(*kept)}, {"port", port}});
  }
  http.WidenBacklog();
  impl->port = static_cast<std::uint16_t>(port);
  if (!kept || *kept != impl->port) {
    if (auto ok = writeKeptPort(dir, impl->port); !ok)
      log.Warn("page server port not kept", {{"error", ok.error()}});
  }
  impl->host = fmt::format("{}:{}", kLoopback, impl->port);
  impl->origin = "http://" + impl->host;
  impl->cookie_name = fmt::format("marlix_session_{}", impl->port);
  impl->routes();
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

void PageServer::Serve() {
  if (impl_->serving.exchange(true) || impl_->stopped.load()) return;
  impl_->thread = std::thread([this] {
    SetCurrentThreadName("page-server");
    if (!impl_->http.listen_after_bind())
      impl_->options.logger.Error("page server stopped listening",
                                  {{"address", impl_->origin + "/"}});
    impl_->listen_returned.store(true);
  });
  // stop() does nothing until the server runs; wait for that so a Stop right after Serve
  // cannot be lost.
  while (!impl_->http.is_running() && !impl_->listen_returned.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->options.logger.Info("page server listening", {{"address", impl_->origin + "/"}});
}

void PageServer::RefuseCalls() { impl_->refusing_calls.store(true); }

void PageServer::Stop() {
  if (impl_->stopped.exchange(true)) return;
  if (impl_->serving.load()) {
    impl_->http.stop();
    // Connections idling between requests need not run out their wait.
    impl_->http.scheduler.DropAllWaiting();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->options.logger.Info("page server stopped", {{"address", impl_->origin + "/"}});
  }
  impl_->http.CloseUnservedSocket();
}

std::uint64_t PageServer::DisplacedConnections() const { return impl_->http.scheduler.Displaced(); }

std::uint16_t PageServer::port() const { return impl_->port; }
std::string PageServer::Origin() const { return impl_->origin; }
std::string PageServer::LaunchURL() const {
  return fmt::format("{}/?{}={}", impl_->origin, kKeyParam, impl_->secret);
}

}  // namespace marlix::shell
