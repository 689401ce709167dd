// Settings of the GUESS client (the counters it reports are in guess/records.h).
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "guess/records.h"
#include "netmode/mode.h"

namespace marlix::guess {

// Defaults of Config, taken by a field that is 0 or negative (MaxPayloadBytes: only 0).
inline constexpr int kDefaultMaxHosts = 75;
inline constexpr int kDefaultCandidatePool = 500;
inline constexpr int kDefaultConcurrency = 5;
// More parallel workers than this per wave would flood the candidates' links with pings.
inline constexpr int kMaxConcurrency = 16;
inline constexpr std::chrono::milliseconds kDefaultQueryKeyTimeout{2500};
// Hosts keep issuing the same key for about a day; renewing an hour early avoids queries
// with a key that was just retired.
inline constexpr std::chrono::hours kDefaultQueryKeyTTL{23};
inline constexpr std::chrono::minutes kDefaultQueryCooldown{30};
inline constexpr std::uint32_t kDefaultMaxPayloadBytes = 4 * 1024 * 1024;

struct Config {
  int MaxHosts = 0;                   // hosts one search may try
  int CandidatePool = 0;              // candidates asked of the host source per wave
  int Concurrency = 0;                // parallel workers per wave; at most kMaxConcurrency
  int WaveSize = 0;                   // hosts per wave; default 2 x Concurrency
  Duration QueryKeyTimeout{};         // wait for a query-key pong
  Duration QueryKeyTTL{};             // how long a received key is used
  Duration QueryCooldown{};           // how long a host counts as recently asked the same text
  std::uint32_t MaxPayloadBytes = 0;  // largest accepted payload of a received message
  netmode::Mode NetworkMode;          // normalised by New
};

// `cfg` with its defaults applied and its mode normalised. Errors: "GUESS concurrency must
// not exceed 16", or the network mode's error as it is.
// Exposed for the client and tests.
Result<Config> withDefaults(Config cfg);

}  // namespace marlix::guess
