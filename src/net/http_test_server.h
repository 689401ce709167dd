// A scripted HTTP/1.1 server on loopback for tests of HTTP clients: every request is
// answered by the test's handler, one connection at a time, and the connection is closed
// after the answer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/text.h"
#include "net/buffered_reader.h"
#include "net/http_client.h"
#include "net/tcp_listener.h"

namespace marlix::net::testing {

// The parsed request as the handler sees it. It owns its strings, so a test may copy it and read
// it after the connection has gone.
struct HttpTestRequest {
  std::string method;
  std::string target;  // path and query as sent
  HttpHeaders headers;
  std::string body;

  bool Has(std::string_view name) const { return HasHttpHeader(headers, name); }
  std::string Header(std::string_view name) const {
    return std::string(HttpHeaderValue(headers, name));
  }
};

// Returns the raw bytes of the answer (see HttpTestResponse).
using HttpTestHandler = std::function<std::string(const HttpTestRequest&)>;

// Builds a complete answer. Content-Length is computed from `body` and "Connection: close" is
// added here, so `extra` should hold neither, or the header would be sent twice. Names and values
// are written without escaping.
inline std::string HttpTestResponse(int status, std::string_view reason, std::string_view body,
                                    const HttpHeaders& extra = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [k, v] : extra) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

class HttpTestServer {
 public:
  // Longest request body read.
  static constexpr std::size_t kMaxBody = 1 << 20;

  // Binds a port chosen by the system, so servers can run side by side. The thread starts last
  // because serve() uses the listener and the context at once; a failed bind throws before any
  // thread exists.
  explicit HttpTestServer(HttpTestHandler handler) : handler_(std::move(handler)) {
    auto l = TcpListener::Listen("tcp4", "127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    listener_ = std::move(*l);
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    thread_ = std::thread([this] { serve(); });
  }
  // The context is cancelled before the join so that the accept loop can end. The join also waits
  // for a handler that is still running, so a test that blocks its handler must unblock it before
  // this point.
  ~HttpTestServer() {
    cancel_();
    (void)listener_->Close();
    thread_.join();
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t Port() const { return listener_->Port(); }
  // `path` is appended as it is and must start with a slash.
  std::string URL(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
  }
  int Requests() const { return requests_.load(); }

 private:
  // Runs on thread_ and handles one request per connection. A failed accept ends the loop for
  // good, while a request that cannot be read is dropped without being counted or shown to the
  // handler.
  void serve() {
    while (!ctx_.Done()) {
      auto conn = listener_->Accept(ctx_);
      if (!conn) return;
      (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      BufferedReader r(conn->get());
      auto head = ReadHttpRequest(r, {});
      if (!head) continue;
      HttpTestRequest req;
      req.method = std::move(head->method);
      req.target = std::move(head->target);
      req.headers = std::move(head->headers);
      // Reads through the same buffered reader as the head, since body bytes may already sit in
      // its buffer.
      HttpBodyReader body(&r, head->framing, head->content_length);
      auto bytes = ReadAll(body, kMaxBody);
      if (!bytes) continue;
      req.body = std::string(AsText(*bytes));
      // Counted before the handler runs, so a handler that calls Requests() finds its own request
      // included.
      ++requests_;
      // Called on the server thread: the next connection is not accepted until it returns, and
      // state it shares with the test needs its own synchronisation.
      std::string answer = handler_(req);
      (void)(*conn)->Write(AsBytes(answer));
      (void)(*conn)->Close();
    }
  }

  HttpTestHandler handler_;
  std::unique_ptr<TcpListener> listener_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread thread_;
  // Atomic because serve() increments it on its thread while the test reads it from another.
  std::atomic<int> requests_{0};
};

}  // namespace marlix::net::testing
