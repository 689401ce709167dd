// The record of runtime-status.json: whether a core is running, since when, how it ended,
// and its connection counters, for other processes and for the next start of the desktop
// program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace marlix::storage {

inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateFailed = "failed";

// A plain value. Times are UTC; kZeroTime is written as "0001-01-01T00:00:00Z".
struct RuntimeStatus {
  std::string State;                       // one of the kState* words
  std::int64_t PID = 0;                    // process ID of the core
  Time StartedAt{};                        // when the core was built
  Time UpdatedAt{};                        // set by the store on every write
  std::int64_t ActiveWorkers = 0;          // workers running under the coordinator
  std::string ShutdownTimeout;             // duration text, "10s"
  std::int64_t ShutdownTimeoutMS = 0;      // the same in whole milliseconds
  std::int64_t KnownPeers = 0;             // host-cache entries of the peer pool
  std::int64_t ConnectingPeers = 0;        // connections being set up
  std::int64_t ConnectedPeers = 0;         // connections established
  std::uint64_t ConnectionAttempts = 0;    // since start
  std::uint64_t SuccessfulHandshakes = 0;  // since start
  std::uint64_t Reconnects = 0;            // since start
  bool BootstrapEnabled = false;           // a host-cache refill is configured
  bool BootstrapInFlight = false;          // a refill is running now
  std::uint64_t BootstrapAttempts = 0;     // refills started
  std::uint64_t BootstrapSuccesses = 0;    // refills that succeeded
  std::uint64_t BootstrapCandidates = 0;   // addresses the refills gave
  Time LastBootstrapAt{};                  // always written; kZeroTime when none
  std::string LastBootstrapError;          // left out of the file when empty
  std::string LastError;                   // the run's failure; left out when empty

  // Fills both shutdown-timeout fields from `timeout`: its duration text ("1.5s") and its
  // whole milliseconds (1500).
  void SetShutdownTimeout(Duration timeout);

  friend bool operator==(const RuntimeStatus&, const RuntimeStatus&) = default;
};

// The file's bytes: the object indented by two spaces, keys in the order of the fields
// above, and a final line feed.
Result<std::string> EncodeRuntimeStatus(const RuntimeStatus& status);

// Reads the file's text. Missing keys (and nulls) leave their fields zero; unknown keys are
// ignored; a value of the wrong type fails ("pid: want an integer"), as does text that is
// not JSON (the parser's message) or a document that is not an object.
Result<RuntimeStatus> DecodeRuntimeStatus(std::string_view text);

}  // namespace marlix::storage
