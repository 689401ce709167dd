// A scripted peer on loopback for tests of the download client: it reads each HTTP
// request on each connection it accepts and lets the test's handler write whatever bytes
// it likes in answer, keeping the connection for the next request unless told otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/text.h"
#include "net/buffered_reader.h"
#include "net/http1.h"
#include "net/tcp_listener.h"

namespace marlix::testing {

struct PeerRequest {
  std::string head;    // request line and headers as received, line ends included
  std::string target;  // path and query
  net::HttpHeaders headers;
  int connection = 0;  // 1 for the first connection accepted, 2 for the next...

  std::string Header(std::string_view name) const {
    return std::string(net::HttpHeaderValue(headers, name));
  }
};

// The handler's side of one connection.
class PeerLink {
 public:
  explicit PeerLink(net::TcpConn* conn) : conn_(conn) {}
  void Write(std::string_view bytes) { (void)conn_->Write(AsBytes(bytes)); }
  // Ends the connection after the handler returns.
  void Close() { close_ = true; }
  bool closing() const { return close_; }

 private:
  net::TcpConn* conn_;
  bool close_ = false;
};

using PeerHandler = std::function<void(const PeerRequest&, PeerLink&)>;

// "HTTP/1.1 <status>", the headers, Content-Length of the body unless `headers` names one
// already, then the body.
inline std::string PeerReply(std::string_view status, const net::HttpHeaders& headers,
                             std::string_view body = {}) {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!net::HasHttpHeader(headers, "Content-Length"))
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// Thread-safety: the handler runs on one thread per connection; the getters from any thread.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(PeerHandler handler) : handler_(std::move(handler)) {
    auto l = net::TcpListener::Listen("tcp4", "127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    listener_ = std::move(*l);
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    accept_thread_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedPeer() {
    cancel_();
    (void)listener_->Close();
    accept_thread_.join();
    {
      MutexLock lock(mu_);
      for (auto& c : conns_) (void)c->Close();
    }
    for (auto& t : conn_threads_) t.join();
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(listener_->Port()); }
  int Accepted() const { return accepted_.load(); }
  // Connections that ended (the client closed them, or the handler did).
  int Ended() const { return ended_.load(); }
  std::vector<PeerRequest> Requests() const {
    MutexLock lock(mu_);
    return requests_;
  }
  std::size_t RequestCount() const {
    MutexLock lock(mu_);
    return requests_.size();
  }

 private:
  void acceptLoop() {
    while (!ctx_.Done()) {
      auto conn = listener_->Accept(ctx_);
      if (!conn) return;
      const int number = ++accepted_;
      MutexLock lock(mu_);
      conns_.push_back(std::move(*conn));
      net::TcpConn* raw = conns_.back().get();
      conn_threads_.emplace_back([this, raw, number] { serve(raw, number); });
    }
  }

  void serve(net::TcpConn* conn, int number) {
    net::BufferedReader reader(conn);
    PeerLink link(conn);
    while (!ctx_.Done() && !link.closing()) {
      auto head = net::ReadHttpRequest(reader, {});
      if (!head) break;
      PeerRequest req;
      req.connection = number;
      req.target = head->target;
      req.headers = std::move(head->headers);
      req.head = head->method + " " + head->target + " HTTP/" + std::to_string(head->major) + "." +
                 std::to_string(head->minor) + "\r\n";
      for (const auto& [k, v] : req.headers) req.head += k + ": " + v + "\r\n";
      req.head += "\r\n";
      {
        MutexLock lock(mu_);
        requests_.push_back(req);
      }
      handler_(req, link);
    }
    (void)conn->Close();
    ++ended_;
  }

  PeerHandler handler_;
  std::unique_ptr<net::TcpListener> listener_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread accept_thread_;
  std::atomic<int> accepted_{0};
  std::atomic<int> ended_{0};
  mutable Mutex mu_;
  std::vector<std::unique_ptr<net::TcpConn>> conns_ GUARDED_BY(mu_);
  std::vector<std::thread> conn_threads_ GUARDED_BY(mu_);  // joined at the end
  std::vector<PeerRequest> requests_ GUARDED_BY(mu_);
};

}  // namespace marlix::testing
