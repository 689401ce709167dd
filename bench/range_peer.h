// A loopback source for the download benchmarks: answers every range request on every
// connection it accepts, kept alive, with "206 Partial Content" and the bytes asked for.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "net/buffered_reader.h"
#include "net/http1.h"
#include "net/tcp_listener.h"

namespace marlix::bench {

class RangePeer {
 public:
  // Bytes first .. first+n-1 of the file, either from memory of its own or filled into
  // `scratch` (the serving connection's buffer).
  using Body = std::function<ByteView(std::int64_t first, std::int64_t n, Bytes& scratch)>;

  // `extra_headers`: header lines ("Name: value\r\n") added to every reply.
  RangePeer(std::int64_t file_size, Body body, std::string extra_headers = {})
      : file_size_(file_size), body_(std::move(body)), extra_headers_(std::move(extra_headers)) {
    listener_ = net::TcpListener::Listen("tcp4", "127.0.0.1:0").value();
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~RangePeer() {
    (void)listener_->Close();
    accept_.join();
    {
      // The client keeps its connections idle in its pool: end them here.
      std::lock_guard lock(mu_);
      for (auto& c : conns_) (void)c->Close();
    }
    for (auto& t : threads_) t.join();
  }
  RangePeer(const RangePeer&) = delete;
  RangePeer& operator=(const RangePeer&) = delete;

  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(listener_->Port()); }
  int Accepted() const { return accepted_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      auto conn = listener_->Accept(Context());
      if (!conn) return;
      ++accepted_;
      std::lock_guard lock(mu_);
      conns_.push_back(std::move(*conn));
      net::TcpConn* raw = conns_.back().get();
      threads_.emplace_back([this, raw] { serve(raw); });
    }
  }
  void serve(net::TcpConn* conn) {
    net::BufferedReader reader(conn);
    const std::regex range(R"(bytes=(\d+)-(\d+))");
    Bytes scratch;
    for (;;) {
      auto request = net::ReadHttpRequest(reader, {});
      if (!request) return;
      const std::string value(net::HttpHeaderValue(request->headers, "Range"));
      std::smatch m;
      if (!std::regex_match(value, m, range)) return;
      const std::int64_t first = std::stoll(m[1]), last = std::stoll(m[2]);
      const std::int64_t n = last - first + 1;
      const std::string head = fmt::format(
          "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\nContent-Length: {}\r\n"
          "{}\r\n",
          first, last, file_size_, n, extra_headers_);
      if (!conn->Write(AsBytes(head)) || !conn->Write(body_(first, n, scratch))) return;
    }
  }

  const std::int64_t file_size_;
  const Body body_;
  const std::string extra_headers_;
  std::unique_ptr<net::TcpListener> listener_;
  std::thread accept_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::list<std::unique_ptr<net::TcpConn>> conns_;  // guarded by mu_
  std::list<std::thread> threads_;                  // guarded by mu_ until accept_ ends
};

}  // namespace marlix::bench
