// Session settings for loopback tests and benchmarks.
#pragma once

#include <chrono>

#include "gnutella/session.h"

namespace marlix::gnutella::testutil {

// Keep-alives and idle limits far beyond any run, room for the largest route-table patch,
// compression each way as the handshake agreed, and pongs that announce a documentation
// address (a node that answers pings knows an address of its own).
inline SessionConfig TestSessionConfig(bool incoming_deflate = false,
                                       bool outgoing_deflate = false) {
  SessionConfig cfg;
  cfg.KeepAliveInterval = std::chrono::seconds(30);
  cfg.ReadIdleTimeout = std::chrono::seconds(90);
  cfg.WriteTimeout = std::chrono::seconds(5);
  cfg.MaxPayloadBytes = 2097152;
  cfg.IncomingDeflate = incoming_deflate;
  cfg.OutgoingDeflate = outgoing_deflate;
  cfg.PongEndpoint = [] {
    return std::optional(net::Endpoint{net::IpAddr::V4(192, 0, 2, 80), 6346});
  };
  return cfg;
}

}  // namespace marlix::gnutella::testutil
