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

struct HttpTestRequest {
  std::string method;
  std::string target;  // path and query as sent
  HttpHeaders headers;
  std::string body;

  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (EqualFold(k, name)) return true;
    return false;
  }
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (EqualFold(k, name)) return v;
    return "";
  }
};

// Returns the raw bytes of the answer (see HttpTestResponse).
using HttpTestHandler = std::function<std::string(const HttpTestRequest&)>;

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
  explicit HttpTestServer(HttpTestHandler handler) : handler_(std::move(handler)) {
    auto l = TcpListener::Listen("tcp4", "127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    listener_ = std::move(*l);
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpTestServer() {
    cancel_();
    (void)listener_->Close();
    thread_.join();
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t Port() const { return listener_->Port(); }
  std::string URL(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
  }
  int Requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!ctx_.Done()) {
      auto conn = listener_->Accept(ctx_);
      if (!conn) return;
      (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      BufferedReader r(conn->get());
      HttpTestRequest req;
      auto first = r.ReadLine(8192);
      if (!first) continue;
      std::string_view line = TrimSpace(*first);
      auto sp = line.find(' ');
      auto sp2 = line.find(' ', sp + 1);
      if (sp == std::string_view::npos || sp2 == std::string_view::npos) continue;
      req.method = std::string(line.substr(0, sp));
      req.target = std::string(line.substr(sp + 1, sp2 - sp - 1));
      std::size_t length = 0;
      for (;;) {
        auto h = r.ReadLine(8192);
        if (!h) break;
        std::string_view hl = TrimSpace(*h);
        if (hl.empty()) break;
        auto colon = hl.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(TrimSpace(hl.substr(0, colon))),
                                 std::string(TrimSpace(hl.substr(colon + 1))));
      }
      if (auto cl = req.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
      req.body.resize(length);
      if (length > 0 &&
          !ReadFull(r, {reinterpret_cast<std::uint8_t*>(req.body.data()), req.body.size()}))
        continue;
      ++requests_;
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
  std::atomic<int> requests_{0};
};

}  // namespace marlix::net::testing
