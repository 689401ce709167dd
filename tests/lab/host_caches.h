// A web host cache and a UDP host cache for lab tests, each a few lines of the formats the
// node's host-cache clients read, naming the hosts a test gives them: what a fresh install
// meets when it first looks for the network.
//
// Each runs in a lab host: make it inside that host's namespace (Lab::RunIn), then it
// serves from a thread of its own until Stop or destruction. Every request is answered
// the same way and counted.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "net/tcp_listener.h"
#include "net/udp_socket.h"

namespace marlix::lab {

// Answers every HTTP request on its port with "200 OK" and a host file: one "ip:port" line
// per host, as a web cache's "hostfile=1" answer.
// Thread-safety: Requests from any thread; Stop and the destructor from the owner's.
class HttpHostCache {
 public:
  // Listens on `address` ("ip:port"); call inside the host's namespace.
  static Result<std::unique_ptr<HttpHostCache>> Start(const std::string& address,
                                                      std::vector<std::string> hosts);
  ~HttpHostCache() { Stop(); }
  void Stop();
  // Requests answered so far.
  int Requests() const { return requests_.load(); }

 private:
  HttpHostCache(std::unique_ptr<net::TcpListener> listener, std::string body);
  void serve();

  std::unique_ptr<net::TcpListener> listener_;
  const std::string body_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Answers every Gnutella ping on its UDP port with one pong per host: the pong's own
// address is the host, as a UDP host cache's pongs name the hosts it knows.
// Thread-safety: as HttpHostCache.
class UdpHostCache {
 public:
  // Opens `address` ("ip:port"); call inside the host's namespace.
  static Result<std::unique_ptr<UdpHostCache>> Start(const std::string& address,
                                                     std::vector<std::string> hosts);
  ~UdpHostCache() { Stop(); }
  void Stop();
  // Pings answered so far.
  int Requests() const { return requests_.load(); }

 private:
  UdpHostCache(std::unique_ptr<net::UdpSocket> socket, std::vector<std::string> hosts);
  void serve();

  std::unique_ptr<net::UdpSocket> socket_;
  const std::vector<std::string> hosts_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace marlix::lab
