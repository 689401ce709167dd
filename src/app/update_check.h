// The daily update check's schedule and memory: update-check-state.json in the data folder
// keeps when the last check started and which release the user was last told about, so a
// restart neither checks again within the day nor announces a version twice.
//
// Thread-safety: the functions keep no state; only the update-check thread writes the file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace marlix::app {

inline constexpr std::string_view kUpdateCheckStateFile = "update-check-state.json";
inline constexpr std::string_view kUpdateCheckLogFile = "update-check.log";
inline constexpr Duration kUpdateCheckFirstWait = std::chrono::seconds(45);
inline constexpr Duration kUpdateCheckInterval = std::chrono::hours(24);

struct UpdateCheckState {
  Time last_attempt_at{};  // unset when no check ever started
  std::string last_notified_version;
};

// A missing file gives the empty state; one that does not decode (or is over 64 KiB) is moved
// to "<path>.corrupt-<Unix ns of clock>" with a WARN record on `logger` naming the copy, and
// gives the empty state; another read failure is the error.
Result<UpdateCheckState> loadUpdateCheckState(const std::filesystem::path& path,
                                              const Logger& logger = {},
                                              const Clock& clock = SystemClock());
// Replaces the file atomically with compact JSON and a final line feed, creating its folder;
// an empty version is left out.
Result<> saveUpdateCheckState(const std::filesystem::path& path, const UpdateCheckState& state);
// Stores `attempt` as the last attempt, keeping the notified version of the file (read as
// loadUpdateCheckState does; a file that cannot be read is the error).
Result<> saveUpdateCheckLastAttempt(const std::filesystem::path& path, Time attempt,
                                    const Logger& logger = {}, const Clock& clock = SystemClock());

struct UpdateCheckDelay {
  Duration delay{};
  bool due = false;
};
// Due when no check ever started or a whole interval has passed since; a last attempt in the
// future (the wall clock went back) waits a whole interval from now.
UpdateCheckDelay nextUpdateCheckDelay(Time last_attempt, Time now);

// Whether a release deserves a notice: newer, with a version, and not the one announced last
// (both trimmed, compared byte for byte).
bool shouldNotifyUpdate(bool newer, std::string_view version, std::string_view last_notified);

// The notice's text for the current and the available version.
std::string updateNoticeMessage(std::string_view current, std::string_view available);

}  // namespace marlix::app
