// The runtime-control inbox: another local process queues or cancels downloads of the
// running core by dropping small JSON command files into `control-inbox` under the data
// folder. Each run announces a fresh session ID in `control-session.json`; a command must
// name it, so commands written for an earlier run are refused. Handled commands go to
// `control-processed`, refused ones to `control-rejected`, never silently dropped.
//
//   {"version":2,"session_id":"<32 hex digits>","action":"queue","content_id":"SHA1:SIZE"}
//
// Thread-safety: the worker handles one command at a time in name order, one step at a
// time; the functions keep no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "core/detail/timed_worker.h"
#include "downloads/content_id.h"
#include "downloads/job.h"

namespace marlix::core::detail {

inline constexpr std::int64_t kRuntimeControlVersion = 2;
// The most a session or command file may hold; a larger command is refused unread past
// one byte more.
inline constexpr std::size_t kRuntimeControlMaxBytes = 4096;

inline constexpr std::string_view kRuntimeControlSessionFile = "control-session.json";
inline constexpr std::string_view kRuntimeControlInbox = "control-inbox";
inline constexpr std::string_view kRuntimeControlProcessed = "control-processed";
inline constexpr std::string_view kRuntimeControlRejected = "control-rejected";

// What the inbox needs of the download side; the core binds its catalog and download
// manager. Called from the worker's thread while the desktop side uses the same objects.
class RuntimeControlDownloads {
 public:
  virtual ~RuntimeControlDownloads() = default;
  // The durable catalog's job for the content, if it holds one.
  virtual std::optional<downloads::Job> Lookup(const downloads::ContentID& id) = 0;
  // Queues the job; the queue position, or the download manager's refusal.
  virtual Result<int> Enqueue(const downloads::Job& job) = 0;
  // True when a queued or active download of the content was removed.
  virtual bool Cancel(const downloads::ContentID& id) = 0;
};

// A command as decoded: the four keys, text trimmed and lower-cased, the content identity
// parsed and kept in its canonical text.
struct RuntimeControlCommand {
  std::int64_t Version = 0;
  std::string SessionID;
  std::string Action;
  downloads::ContentID ContentID;
};

// 16 bytes of the secure random source as 32 lower-case hex digits.
Result<std::string> NewRuntimeControlSessionID();
// 32 hex digits (either case) that decode to 16 bytes.
bool ValidRuntimeControlSessionID(std::string_view id);

// Replaces the session file (compact JSON, no final newline, mode 0644) through a
// flushed rename. Errors: "create runtime control session directory: <cause>", "write
// runtime control session: <cause>", "publish runtime control session: <cause>".
Result<> WriteRuntimeControlSession(const std::filesystem::path& path, std::int64_t version,
                                    std::string_view session_id, std::int64_t pid, Time started);
// Deletes the session file only when it still names `session_id`: a later run's file
// stays. Every failure is silent.
void RemoveRuntimeControlSession(const std::filesystem::path& path, std::string_view session_id);

// Decodes and checks a command's bytes, stopping at the first failure: more than 4096
// bytes; not one JSON object with only the four keys (names matched ignoring case);
// anything but white space after it; version, session ID, action, content identity.
Result<RuntimeControlCommand> DecodeRuntimeControlCommand(ByteView data);
// Reads a command file (a regular file, not through a link, without waiting) and decodes
// it: "open command: <cause>", "read command: <cause>", then the decoder's errors.
Result<RuntimeControlCommand> ReadRuntimeControlCommand(const std::filesystem::path& path);

// Moves `source` into `target_dir` as `name`, or, when that name is taken, as "<name>-<Unix
// nanoseconds of now>". Creates the folder first.
Result<> MoveRuntimeControlFile(const std::filesystem::path& source,
                                const std::filesystem::path& target_dir, std::string_view name,
                                Time now);

// One pass over the inbox and the commands it carries out.
class RuntimeControlInbox {
 public:
  // `data_dir` holds the folders; `downloads`, `logger` and `clock` outlive the inbox.
  RuntimeControlInbox(const std::filesystem::path& data_dir, RuntimeControlDownloads& downloads,
                      Logger logger, const Clock& clock);

  // Handles every command file of the inbox in byte order of the names, each completely
  // before the next, against `session_id`. Fails only when the inbox cannot be listed
  // ("read runtime control inbox: <cause>").
  Result<> Process(std::string_view session_id);
  // Carries out one checked command; its error is the command's refusal.
  Result<> Execute(const RuntimeControlCommand& command);

 private:
  void archive(const std::filesystem::path& file, const std::string& name, bool processed);

  std::filesystem::path inbox_, processed_, rejected_;
  RuntimeControlDownloads& downloads_;
  Logger logger_;
  const Clock& clock_;
};

// The worker "runtime-control", for the core's timer: its first step makes the three
// folders, writes a fresh session and processes the inbox; then the inbox is looked at every
// `poll` and processed when it holds a command file. The end removes the session file if
// it still names this run. Fails when a folder, the session ID or the session file cannot
// be made ("create runtime control directory <path>: <cause>", "generate runtime control
// session id: <cause>", the session writer's errors) or when the inbox cannot be listed.
TimedWorker RuntimeControlWorker(std::filesystem::path data_dir,
                                 std::shared_ptr<RuntimeControlDownloads> downloads, Logger logger,
                                 const Clock& clock,
                                 Duration poll = std::chrono::milliseconds(250));

}  // namespace marlix::core::detail
