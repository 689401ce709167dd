// The server settings of the routing tests, which the routing benchmark runs with too.
#pragma once

#include <chrono>

#include "ultrapeer/server.h"

namespace marlix::ultrapeer::routing_testing {

inline Config RoutingConfig() {
  Config cfg;
  cfg.Enabled = true;
  cfg.ListenPort = 6346;
  cfg.NetworkMode = netmode::Mode("dual");
  cfg.LeafSlots = kMaxLeafSlots;
  cfg.HandshakeTimeout = std::chrono::seconds(5);
  cfg.ReadIdleTimeout = std::chrono::seconds(60);
  cfg.WriteTimeout = std::chrono::seconds(5);
  cfg.KeepAliveInterval = std::chrono::seconds(30);
  cfg.MaxPayloadBytes = 65536;
  return cfg;
}

}  // namespace marlix::ultrapeer::routing_testing
