// The settings of one test node, taken from its command line:
//
//   test_node --role leaf --listen 11.0.0.3:6346 --root /tmp/run/c
//             --node-id 0123456789ABCDEF0123456789ABCDEF --seed 11.0.0.1:6346
//             --share "sunset symphony.mp3" --proof-ms 1000 --search-timeout-ms 3000
//             --query-events off
//
// Each flag takes its value as the next argument or after "=" ("--role=leaf"); --seed and
// --share may repeat. Everything here is a setting the client itself has (role, port,
// data root, seeds, shared files, node ID, proof time, search limits); there are no test
// switches, and host caches and UPnP are simply not configured.
#pragma once

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "net/endpoint.h"

namespace marlix::testnode {

struct NodeConfig {
  bool ultrapeer = false;  // --role ultrapeer | leaf (required)
  // --listen (required): the address the tests reach the node at, and its listen port.
  net::Endpoint listen;
  std::filesystem::path root;      // --root (required): data root; state under root/data
  std::vector<std::string> seeds;  // --seed: written into the seed file
  // --share: a file of this name, holding its own name, in the shared folder (root/shared).
  std::vector<std::string> shares;
  std::string node_id;  // --node-id (required): 32 hexadecimal digits
  int peer_target = 0;  // --target; 0: 3 for a leaf, 32 for an ultrapeer
  Duration proof{};     // --proof-ms; 0: the pool's default
  Duration search_timeout = std::chrono::seconds(20);    // --search-timeout-ms
  Duration search_peer_wait = std::chrono::seconds(90);  // --search-peer-wait-ms
  // --query-events on | off: whether the node reports every query the sharing engine sees
  // and the node every message its pool sends (off for load runs, where a line per message
  // would cost more than the routing measured).
  bool query_events = true;
  // --query-rates on | off: whether the ultrapeer holds each link to its query rate (off
  // for load runs, which push one leaf's queries through at full speed).
  bool query_rates = true;
};

// Reads the flags (without the program name). Errors name the flag: "unknown flag
// \"--x\"", "flag --role needs a value", "--role must be leaf or ultrapeer", "--listen:
// <cause>", "--listen port must not be 0", "--root is required", "--node-id must be 32
// hexadecimal digits", "--proof-ms must be a non-negative number", "--query-events must be on or
// off", ...
Result<NodeConfig> ParseNodeFlags(std::span<const std::string_view> args);

}  // namespace marlix::testnode
