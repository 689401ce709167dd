/*
 * Keeps the update check's memory in a small JSON file and decides from it when the next check is
 * due and whether a release is announced. Loading turns a missing or undecodable file into the
 * empty state, which the schedule reads as due at once. Storing an attempt loads the file first
 * and writes it back whole, so the announced version survives.
 */
#include "app/update_check.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/io.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace marlix::app {
namespace fs = std::filesystem;
namespace {

// The file holds two short fields; anything much larger is not ours.
constexpr std::size_t kStateFileMaxBytes = 64 << 10;

}  // namespace

namespace {

// A missing or null key leaves its field at the default, but a key of the wrong type rejects the
// whole file.
Result<UpdateCheckState> decodeState(std::string_view text) {
  UpdateCheckState state;
  // The false turns exceptions off; bad JSON comes back as a discarded value instead.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail("not JSON");
  if (!doc.is_object()) return Fail("not an object");
  if (auto it = doc.find("last_attempt_at"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("last_attempt_at: want a time string");
    auto at = ParseRFC3339(it->get<std::string>());
    if (!at) return Fail(Error::Wrap("last_attempt_at", at.error()));
    state.last_attempt_at = *at;
  }
  if (auto it = doc.find("last_notified_version"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("last_notified_version: want a string");
    state.last_notified_version = it->get<std::string>();
  }
  return state;
}

}  // namespace

Result<UpdateCheckState> loadUpdateCheckState(const fs::path& path, const Logger& logger,
                                              const Clock& clock) {
  auto text = ReadFileText(path, kStateFileMaxBytes);
  if (!text) {
    if (text.error().Is(ErrorCode::kNotExist)) return UpdateCheckState{};
    // An oversized file is not returned as an error. It falls through without text and is set
    // aside below, like one that does not decode.
    if (!text.error().Is(ErrFileTooLarge())) return Fail(text.error());
  }
  auto state = text ? decodeState(*text) : Fail(text.error());
  if (!state) {
    // Starting from no state only means a check sooner and, at worst, a notice again.
    (void)SetAsideUnreadableFile(logger, path, state.error(),
                                 {.what = "update check state",
                                  .outcome = "checking as if for the first time",
                                  .lost = "the time of the last check and the last version "
                                          "announced"},
                                 clock.Now());
    return UpdateCheckState{};
  }
  return state;
}

Result<> saveUpdateCheckState(const fs::path& path, const UpdateCheckState& state) {
  if (auto made = EnsureDir(path.parent_path()); !made) return made;
  JsonWriter w;
  w.BeginObject();
  w.Key("last_attempt_at").Time(state.last_attempt_at);
  if (!state.last_notified_version.empty())
    w.Key("last_notified_version").String(state.last_notified_version);
  w.EndObject();
  std::string text = w.Take();
  text += '\n';
  AtomicWriteOptions options;
  options.mode = static_cast<fs::perms>(0644);
  return WriteFileAtomic(path, AsBytes(text), options);
}

// If loading fails, nothing is written, so a file that could not be read is not replaced by one
// lacking the announced version.
Result<> saveUpdateCheckLastAttempt(const fs::path& path, Time attempt, const Logger& logger,
                                    const Clock& clock) {
  auto state = loadUpdateCheckState(path, logger, clock);
  if (!state) return Fail(state.error());
  state->last_attempt_at = attempt;
  return saveUpdateCheckState(path, *state);
}

UpdateCheckDelay nextUpdateCheckDelay(Time last_attempt, Time now) {
  if (last_attempt == Time{}) return {Duration{}, true};
  // Without this case an attempt 2 hours ahead would give a wait of 26 hours.
  if (last_attempt > now) return {kUpdateCheckInterval, false};
  // Compared as instants first: the time since an attempt centuries back (a hand-edited
  // file) does not fit a Duration.
  if (last_attempt <= now - kUpdateCheckInterval) return {Duration{}, true};
  // The attempt is now less than a day old and not in the future, so the wait is above zero and at
  // most the interval: 5 hours after an attempt, 19 remain.
  return {kUpdateCheckInterval - (now - last_attempt), false};
}

bool shouldNotifyUpdate(bool newer, std::string_view version, std::string_view last_notified) {
  // Trimming comes before the empty test, so a version of only spaces is never announced.
  const std::string_view v = TrimSpace(version);
  return newer && !v.empty() && v != TrimSpace(last_notified);
}

std::string updateNoticeMessage(std::string_view current, std::string_view available) {
  return fmt::format(
      "A newer version of Marlix is available.\n\nCurrent version: {}\nAvailable version: "
      "{}\n\nOpen the Marlix website to view and download it?",
      current, available);
}

}  // namespace marlix::app
