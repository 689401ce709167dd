/*
 * Serves a fixed list of hosts to clients over HTTP and over Gnutella UDP, each from one
 * background thread. In both classes Start opens the socket on the calling thread, so a bind error
 * reaches the caller and the socket belongs to the caller's network namespace, and only then
 * launches serve. Stop closes the socket to wake serve, then joins the thread. The request
 * counters are atomic because serve raises them while another thread may read them.
 */
#include "lab/host_caches.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "base/context.h"
#include "gnutella/message.h"
#include "net/buffered_reader.h"
#include "net/endpoint.h"

namespace marlix::lab {
namespace {

// A request head longer than this is not a host-cache client's.
constexpr std::size_t kMaxRequestBytes = 16 * 1024;
// Bounds one connection as a whole, since the deadline is set once per connection; it also bounds
// how long a Stop during a stalled request may wait in join.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// A pong: port, IPv4 address, files, kilobytes.
constexpr std::size_t kPongPayloadSize = 14;

}  // namespace

Result<std::unique_ptr<HttpHostCache>> HttpHostCache::Start(const std::string& address,
                                                            std::vector<std::string> hosts) {
  auto listener = net::TcpListener::Listen("tcp4", address);
  if (!listener) return Fail(listener.error());
  std::string body;
  for (const std::string& h : hosts) body += h + "\n";
  std::unique_ptr<HttpHostCache> cache(new HttpHostCache(std::move(*listener), std::move(body)));
  // The raw pointer stays valid because the destructor calls Stop, which joins the thread before
  // the members go.
  cache->thread_ = std::thread([c = cache.get()] { c->serve(); });
  return cache;
}

HttpHostCache::HttpHostCache(std::unique_ptr<net::TcpListener> listener, std::string body)
    : listener_(std::move(listener)), body_(std::move(body)) {}

void HttpHostCache::Stop() {
  // Makes a second Stop, such as the destructor's after an explicit one, do nothing.
  if (!thread_.joinable()) return;
  (void)listener_->Close();
  thread_.join();
}

void HttpHostCache::serve() {
  for (;;) {
    auto conn = listener_->Accept(Context());
    if (!conn) return;  // closed
    // One request at a time: a client that stalls is cut off by the deadline.
    (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + kRequestTimeout);
    net::BufferedReader reader(conn->get(), kMaxRequestBytes);
    std::size_t read = 0;
    bool whole = false;
    while (read < kMaxRequestBytes) {
      auto line = reader.ReadSlice('\n');
      if (!line) break;
      read += line->size();
      if (line->size() <= 2) {  // the empty line (CR LF or LF) ends the head
        whole = true;
        break;
      }
    }
    // A head cut short, timed out or too long gets no answer and is not counted.
    if (!whole) continue;
    // Counted before the answer is written, so a client that has its answer is already in
    // Requests().
    requests_.fetch_add(1);
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body_.size(), body_);
    (void)(*conn)->Write(AsBytes(answer));
    (void)(*conn)->Close();
  }
}

Result<std::unique_ptr<UdpHostCache>> UdpHostCache::Start(const std::string& address,
                                                          std::vector<std::string> hosts) {
  // Checked here because serve dereferences the parsed endpoint without testing it.
  for (const std::string& h : hosts) {
    auto ep = net::Endpoint::Parse(h);
    if (!ep || !ep->ip.Is4()) return Fail(fmt::format("host {} is no IPv4 endpoint", h));
  }
  auto socket = net::UdpSocket::Open("udp4", address);
  if (!socket) return Fail(socket.error());
  std::unique_ptr<UdpHostCache> cache(new UdpHostCache(std::move(*socket), std::move(hosts)));
  cache->thread_ = std::thread([c = cache.get()] { c->serve(); });
  return cache;
}

UdpHostCache::UdpHostCache(std::unique_ptr<net::UdpSocket> socket, std::vector<std::string> hosts)
    : socket_(std::move(socket)), hosts_(std::move(hosts)) {}

void UdpHostCache::Stop() {
  if (!thread_.joinable()) return;
  // Set before the close, so that the read it breaks finds the flag and serve returns.
  stopping_.store(true);
  (void)socket_->Close();
  thread_.join();
}

void UdpHostCache::serve() {
  std::array<std::uint8_t, 65535> buf{};
  while (!stopping_.load()) {
    auto got = socket_->ReadFrom(buf);
    if (!got) {
      if (stopping_.load()) return;
      continue;
    }
    // The type byte follows the 16-byte message id. The size test comes first because buf still
    // holds bytes of earlier datagrams.
    if (got->size < gnutella::kHeaderSize || buf[16] != gnutella::kTypePing) continue;
    gnutella::MessageID id{};
    std::copy(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(id.size()), id.begin());
    requests_.fetch_add(1);
    for (const std::string& h : hosts_) {
      const net::Endpoint ep = *net::Endpoint::Parse(h);
      Bytes payload(kPongPayloadSize, 0);
      // The port goes low byte first: 6346 (0x18CA) becomes CA 18. The address fills bytes 2 to 5,
      // and the file and kilobyte counts stay zero.
      payload[0] = static_cast<std::uint8_t>(ep.port);
      payload[1] = static_cast<std::uint8_t>(ep.port >> 8);
      const net::IpAddr v4 = ep.ip.Unmap();
      const auto ip = v4.Bytes();
      std::copy(ip.begin(), ip.end(), payload.begin() + 2);
      const Bytes pong =
          gnutella::EncodeMessage(gnutella::MakeMessage(id, gnutella::kTypePong, 1, 0, payload));
      (void)socket_->SendTo(got->from, pong);
    }
  }
}

}  // namespace marlix::lab
