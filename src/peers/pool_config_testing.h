// The pool settings of the pool's tests, which the pool benchmarks start from too.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "peers/manager.h"

namespace marlix::peers::testing {

// This node's own ID in the tests.
inline constexpr std::string_view kOwnNodeID = "0123456789ABCDEF0123456789ABCDEF";

// Settings that suit loopback tests: short proof, generous I/O limits, no host caches.
inline ManagerConfig TestConfig() {
  ManagerConfig c;
  c.Target = 1;
  c.DialTimeout = std::chrono::seconds(3);
  c.HandshakeTimeout = std::chrono::seconds(3);
  c.ReadIdleTimeout = std::chrono::seconds(30);
  c.WriteTimeout = std::chrono::seconds(3);
  c.KeepAliveInterval = std::chrono::seconds(30);
  c.ReconnectMin = std::chrono::seconds(2);
  c.ReconnectMax = std::chrono::seconds(120);
  c.ProofDuration = std::chrono::milliseconds(150);
  c.MaxPayloadBytes = 2097152;
  c.ListenPort = 6346;
  c.NetworkMode = "ipv4";
  c.NodeID = std::string(kOwnNodeID);
  c.BootstrapRetryMin = std::chrono::seconds(15);
  c.BootstrapRetryMax = std::chrono::seconds(600);
  c.BootstrapRefresh = std::chrono::seconds(3600);
  return c;
}

// TestConfig for a node that acts as an ultrapeer with room for 32 peers.
inline ManagerConfig UltrapeerTestConfig() {
  ManagerConfig cfg = TestConfig();
  cfg.ActAsUltrapeer = true;
  cfg.Target = 32;
  return cfg;
}

}  // namespace marlix::peers::testing
