#include "downloads/detail/peer_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"
#include "base/timer.h"
#include "downloads/detail/idle_pool.h"
#include "downloads/detail/sources.h"
#include "net/dial.h"
#include "net/endpoint.h"
#include "net/ip.h"
#include "netmode/mode.h"

namespace marlix::downloads::detail {
namespace {

// A connection and the reader that stays with it for its whole life, so bytes read ahead
// of one reply are there for the next.
struct PeerConn {
  // Counts what arrives, so a failed reply can tell whether the peer sent anything.
  class CountingReader final : public Reader {
   public:
    explicit CountingReader(net::TcpConn* conn) : conn_(conn) {}
    Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
      auto n = conn_->Read(buf);
      if (n) received += *n;
      return n;
    }
    std::uint64_t received = 0;

   private:
    net::TcpConn* conn_;
  };

  explicit PeerConn(std::unique_ptr<net::TcpConn> c)
      : conn(std::move(c)), counter(conn.get()), reader(&counter, kConnReaderSize) {}

  std::unique_ptr<net::TcpConn> conn;
  CountingReader counter;
  net::BufferedReader reader;
};

// The pool and its sweep, which closes the idle connections as they time out. Shared with
// every body still being read, so a body that outlives the client closes its connection
// instead.
//
// While the pool holds a connection, one entry waits on the timer for the earliest expiry; it
// holds the pool weakly, so it never keeps the pool (nor the timer) alive. Stop cancels that
// entry and waits for a sweep that is running: afterwards the timer no longer reaches the pool.
// Thread-safety: every method is safe from any thread; stop must not run on the timer's
// thread. Lock order: mu before the timer's own lock; the timer is never waited for under mu.
struct PoolCore : std::enable_shared_from_this<PoolCore> {
  PoolCore(const Clock& c, Timer& t) : clock(c), timer(t) {}

  void put(const std::string& key, std::unique_ptr<PeerConn> conn) {
    std::vector<std::unique_ptr<PeerConn>> dropped;
    MutexLock lock(mu);
    if (stopped) {
      dropped.push_back(std::move(conn));
    } else {
      dropped = pool.Put(key, std::move(conn), clock.SteadyNow());
      keepOrCloseAllLocked(dropped);
    }
    lock.Unlock();
    // `dropped` closes here, outside the lock.
  }

  std::unique_ptr<PeerConn> take(const std::string& key) {
    MutexLock lock(mu);
    return pool.Take(key, clock.SteadyNow());
  }

  // The timer's entry: closes what timed out, then waits for the next expiry.
  void sweep() {
    std::vector<std::unique_ptr<PeerConn>> expired;
    MutexLock lock(mu);
    if (stopped) return;
    expired = pool.Expire(clock.SteadyNow());
    lock.Unlock();
    expired.clear();
    lock.Lock();
    // Until here the running entry counts as scheduled, so puts leave the next one to us.
    sweep_id = Timer::kNone;
    if (!stopped) keepOrCloseAllLocked(expired);
    lock.Unlock();
  }

  void stop() {
    std::vector<std::unique_ptr<PeerConn>> all;
    Timer::Id pending = Timer::kNone;
    {
      MutexLock lock(mu);
      stopped = true;
      pending = std::exchange(sweep_id, Timer::kNone);
      all = pool.Clear();
    }
    // Waits for the sweep when it runs; a sweep that already scheduled its successor has
    // nothing left to do but return, and the successor is what `pending` names.
    timer.Cancel(pending);
  }

  // Schedules the sweep for the earliest expiry unless one is scheduled or running. When the
  // timer refuses (it has stopped), nothing would close idle connections: all of them move to
  // `closing` instead, and the pool stays empty.
  void keepOrCloseAllLocked(std::vector<std::unique_ptr<PeerConn>>& closing) REQUIRES(mu) {
    if (sweep_id != Timer::kNone) return;
    const std::optional<SteadyTime> next = pool.NextExpiry();
    if (!next) return;
    sweep_id = timer.At(*next, [weak = weak_from_this()] {
      if (std::shared_ptr<PoolCore> self = weak.lock()) self->sweep();
    });
    if (sweep_id != Timer::kNone) return;
    for (auto& c : pool.Clear()) closing.push_back(std::move(c));
  }

  const Clock& clock;
  Timer& timer;
  Mutex mu;
  IdlePool<PeerConn> pool GUARDED_BY(mu){kMaxIdleConns, kMaxIdleConnsPerHost, kIdleConnTimeout};
  bool stopped GUARDED_BY(mu) = false;
  Timer::Id sweep_id GUARDED_BY(mu) = Timer::kNone;  // the sweep scheduled or running
};

// The end of the request's context closes the connection, which wakes a blocked read or
// write; `fired` then keeps the connection out of the pool.
struct ContextWatch {
  ContextWatch(const Context& ctx, net::TcpConn* conn)
      : fired(std::make_shared<std::atomic<bool>>(false)) {
    callback = ctx.OnDone([conn, f = fired] {
      f->store(true);
      (void)conn->Close();
    });
  }
  std::shared_ptr<std::atomic<bool>> fired;
  ContextCallback callback;
};

class PeerBody final : public HttpBody {
 public:
  PeerBody(std::shared_ptr<PoolCore> pool, std::string key, std::unique_ptr<PeerConn> conn,
           std::unique_ptr<ContextWatch> watch, Context ctx, const net::HttpReplyHead& head)
      : pool_(std::move(pool)),
        key_(std::move(key)),
        conn_(std::move(conn)),
        watch_(std::move(watch)),
        ctx_(std::move(ctx)),
        body_(&conn_->reader, head.framing, head.content_length, kReplyHeaderLimits),
        keep_alive_(head.keep_alive) {}

  ~PeerBody() override {
    // Unregistering waits for a callback that is running, so after this nothing else
    // closes the connection.
    watch_->callback = ContextCallback();
    if (keep_alive_ && !watch_->fired->load() && (body_.Done() || body_.DrainBuffered()) &&
        conn_->reader.Buffered() == 0 && conn_->conn->SetDeadline(net::kNoDeadline)) {
      pool_->put(key_, std::move(conn_));
    }
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    auto n = body_.Read(buf);
    if (!n) {
      if (auto err = ctx_.Err()) return Fail(*err);
    }
    return n;
  }

  Result<> SetReadDeadline(net::Deadline t) override { return conn_->conn->SetReadDeadline(t); }

 private:
  std::shared_ptr<PoolCore> pool_;
  std::string key_;
  std::unique_ptr<PeerConn> conn_;
  std::unique_ptr<ContextWatch> watch_;
  Context ctx_;
  net::HttpBodyReader body_;
  bool keep_alive_;
};

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool plainURLByte(char c) { return c > ' ' && c != 0x7f; }

std::string withoutLineBreaks(std::string_view v) {
  std::string out(v);
  std::ranges::replace(out, '\r', ' ');
  std::ranges::replace(out, '\n', ' ');
  return out;
}

class PeerHttpClient final : public HttpClient {
 public:
  PeerHttpClient(bool allow_private, std::string mode, const Clock& clock,
                 std::shared_ptr<Timer> timer)
      : allow_private_(allow_private),
        mode_(std::move(mode)),
        timer_(timer ? std::move(timer) : std::make_shared<Timer>(clock, "dl-conn-reaper")),
        pool_(std::make_shared<PoolCore>(clock, *timer_)) {}

  // The pool lets go of the timer before the client does: bodies still read keep the pool,
  // never the timer.
  ~PeerHttpClient() override { pool_->stop(); }

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override {
    const std::string url = "http://" + req.endpoint + req.path;
    auto fail = [&](const Error& cause) { return Fail(Error::Wrap("Get " + Quote(url), cause)); };
    const std::string key = AsciiToLower(req.endpoint);
    const std::string wire = formatRequest(req);
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<PeerConn> conn = attempt == 0 ? pool_->take(key) : nullptr;
      const bool reused = conn != nullptr;
      if (!conn) {
        auto dialled = dial(ctx, req);
        if (!dialled) return fail(dialled.error());
        conn = std::move(*dialled);
      }
      auto watch = std::make_unique<ContextWatch>(ctx, conn->conn.get());
      // What ended a failed exchange: the caller's context, our own deadline, or the
      // peer (a reused connection the peer closed while it lay idle is tried once more,
      // on a new one, when nothing of a reply came).
      const std::uint64_t received_before = conn->counter.received;
      auto cause = [&](const Error& err) -> Error {
        if (auto e = ctx.Err()) return *e;
        if (err.Is(ErrorCode::kTimeout) && req.header_deadline &&
            std::chrono::steady_clock::now() >= *req.header_deadline)
          return Error::WithCause(ErrDeadlineExceeded().message(), ErrDeadlineExceeded());
        return err;
      };
      auto retryable = [&](const Error& err) {
        return reused && !ctx.Done() && !err.Is(ErrorCode::kTimeout) &&
               conn->counter.received == received_before;
      };

      if (auto r = conn->conn->SetWriteDeadline(req.header_deadline); !r)
        return fail(cause(r.error()));
      if (auto w = conn->conn->Write(AsBytes(wire)); !w) {
        if (retryable(w.error())) continue;
        return fail(cause(w.error()));
      }
      SteadyTime head_by = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<SteadyTime::duration>(kResponseHeaderTimeout);
      if (req.header_deadline) head_by = std::min(head_by, *req.header_deadline);
      if (auto r = conn->conn->SetDeadline(head_by); !r) return fail(cause(r.error()));
      auto head = net::ReadHttpReply(conn->reader, kReplyHeaderLimits);
      if (!head) {
        if (retryable(head.error())) continue;
        Error err = cause(head.error());
        if (err.SameAs(head.error()) && err.Is(ErrorCode::kTimeout))
          err = Error::WithCause("timeout awaiting response headers", err);
        return fail(err);
      }
      if (auto r = conn->conn->SetDeadline(net::kNoDeadline); !r) return fail(cause(r.error()));
      if (isRedirect(head->status.code) && !net::HttpHeaderValue(head->headers, "Location").empty())
        return fail(errRedirectsDisabled());

      HttpResponse resp;
      resp.status_code = head->status.code;
      resp.status = head->status.status;
      resp.content_length = head->framing == net::HttpFraming::kLength ? head->content_length : -1;
      resp.headers = head->headers;
      resp.body =
          std::make_unique<PeerBody>(pool_, key, std::move(conn), std::move(watch), ctx, *head);
      return resp;
    }
  }

 private:
  Result<std::unique_ptr<PeerConn>> dial(const Context& ctx, const HttpRequest& req) {
    Context dial_ctx = ctx;
    CancelFunc cancel;
    if (req.header_deadline) std::tie(dial_ctx, cancel) = WithDeadline(ctx, *req.header_deadline);
    auto conn = dialDownloadTarget(dial_ctx, req.endpoint, allow_private_, mode_, kDialTimeout);
    cancel();
    if (!conn) {
      if (auto e = ctx.Err()) return Fail(*e);
      return Fail(conn.error());
    }
    // Best effort: without probes a dead peer is found by the idle time-out instead.
    (void)(*conn)->SetKeepAlive(kTCPKeepAlivePeriod);
    return std::make_unique<PeerConn>(std::move(*conn));
  }

  const bool allow_private_;
  const std::string mode_;
  const std::shared_ptr<Timer> timer_;
  const std::shared_ptr<PoolCore> pool_;
};

}  // namespace

const Error& errRedirectsDisabled() {
  static const Error e("download redirects are disabled");
  return e;
}

Result<> checkRequestURL(std::string_view endpoint, std::string_view path) {
  auto hp = net::SplitHostPort(endpoint);
  if (!hp) return Fail(hp.error());
  if (hp->host.empty()) return Fail("missing host in " + Quote(endpoint));
  for (char c : hp->host) {
    if (!plainURLByte(c) || std::string_view("/?#@\\").find(c) != std::string_view::npos)
      return Fail("invalid character in host " + Quote(hp->host));
  }
  if (auto port = net::ParsePort(hp->port); !port) return Fail(port.error());
  if (path.empty() || path.front() != '/' || !std::ranges::all_of(path, plainURLByte))
    return Fail("invalid request path " + Quote(path));
  return {};
}

std::string formatRequest(const HttpRequest& req) {
  std::vector<std::pair<std::string, std::string>> rest;
  std::string user_agent;
  bool has_agent = false;
  for (const auto& [name, value] : req.headers) {
    std::string canonical = net::CanonicalHttpHeaderKey(name);
    if (canonical == "User-Agent" && !has_agent) {
      user_agent = withoutLineBreaks(value);
      has_agent = true;
      continue;
    }
    rest.emplace_back(std::move(canonical), withoutLineBreaks(value));
  }
  std::ranges::stable_sort(rest, {}, &std::pair<std::string, std::string>::first);
  std::string out =
      "GET " + req.path + " HTTP/1.1\r\nHost: " + withoutLineBreaks(req.endpoint) + "\r\n";
  if (has_agent) out += "User-Agent: " + user_agent + "\r\n";
  for (const auto& [name, value] : rest) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

Result<std::unique_ptr<net::TcpConn>> dialDownloadTarget(const Context& ctx,
                                                         std::string_view address,
                                                         bool allow_private, std::string_view mode,
                                                         Duration timeout) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(fmt::format("invalid download dial address {}", Quote(address)), hp.error());
  auto ip = net::IpAddr::Parse(hp->host);
  if (!ip) return Fail(fmt::format("download target must be a numeric IP: {}", Quote(address)));
  const std::string_view family = ip->IsV6Form() ? net::kFamilyIPv6 : net::kFamilyIPv4;
  if (!netmode::Mode(std::string(mode)).AllowsFamily(family))
    return Fail(fmt::format("download target {} is disabled by {} network mode", family, mode));
  if (!allow_private && !isPublicIP(*ip))
    return Fail(fmt::format("download target is not a public IP: {}", ip->String()));
  return net::Dial(ctx, family == net::kFamilyIPv6 ? "tcp6" : "tcp4", address, timeout);
}

Result<std::unique_ptr<HttpClient>> newHTTPClient(bool allow_private, std::string_view mode,
                                                  const Clock& clock,
                                                  std::shared_ptr<Timer> timer) {
  return std::make_unique<PeerHttpClient>(allow_private, std::string(mode), clock,
                                          std::move(timer));
}

}  // namespace marlix::downloads::detail
