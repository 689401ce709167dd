#include "core/detail/runtime_control.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace marlix::core::detail {
namespace {

namespace fs = std::filesystem;

std::string trimLower(std::string_view s) { return AsciiToLower(TrimSpace(s)); }

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the first JSON value of `in` and leaves the stream just past it, so what follows can
// be told apart from the value.
nlohmann::json readOneValue(std::istream& in) {
  nlohmann::json value;
  in >> value;
  return value;
}

Error decodeError(std::string_view what, const nlohmann::json::exception& e) {
  return Error(fmt::format("{}: {}", what, e.what()));
}

// Fills `cmd` from the object's members; names are matched ignoring case, the last of two
// spellings of one key wins, and any other key is refused by name.
Result<> decodeFields(const nlohmann::json& obj, std::int64_t& version, std::string& session,
                      std::string& action, std::string& content) {
  for (const auto& [key, value] : obj.items()) {
    Result<> read;
    if (EqualFold(key, "version")) {
      read = ReadJsonInt(obj, key, version);
    } else if (EqualFold(key, "session_id")) {
      read = ReadJsonText(obj, key, session);
    } else if (EqualFold(key, "action")) {
      read = ReadJsonText(obj, key, action);
    } else if (EqualFold(key, "content_id")) {
      read = ReadJsonText(obj, key, content);
    } else {
      return Fail(fmt::format("unknown field {}", Quote(key)));
    }
    if (!read) return read;
  }
  return {};
}

// A command file: a name ending in ".json" (any case) that is not a folder. The entry
// itself counts, not what a link names: a link is a file here, refused on open.
bool isCommandEntry(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.symlink_status(ec).type() == fs::file_type::directory) return false;
  return AsciiToLower(entry.path().filename().string()).ends_with(".json");
}

}  // namespace

Result<std::string> NewRuntimeControlSessionID() {
  auto bytes = RandomBytes(16);
  if (!bytes) return Fail(bytes.error());
  return EncodeHex(*bytes);
}

bool ValidRuntimeControlSessionID(std::string_view id) {
  if (id.size() != 32) return false;
  auto bytes = DecodeHex(id);
  return bytes && bytes->size() == 16;
}

Result<> WriteRuntimeControlSession(const fs::path& path, std::int64_t version,
                                    std::string_view session_id, std::int64_t pid, Time started) {
  if (auto r = EnsureDir(path.parent_path()); !r)
    return Fail("create runtime control session directory", r.error());
  JsonWriter w;
  w.BeginObject()
      .Key("version")
      .Int(version)
      .Key("session_id")
      .String(session_id)
      .Key("pid")
      .Int(pid)
      .Key("started_at")
      .Time(started)
      .EndObject();
  if (w.error()) return Fail("encode runtime control session", *w.error());
  AtomicWriteOptions options;
  options.mode = static_cast<fs::perms>(0644);
  options.step_names = {.create = "write runtime control session",
                        .write = "write runtime control session",
                        .sync = "write runtime control session",
                        .close = "write runtime control session",
                        .replace = "publish runtime control session"};
  return WriteFileAtomic(path, AsBytes(w.str()), options);
}

void RemoveRuntimeControlSession(const fs::path& path, std::string_view session_id) {
  auto bytes = ReadDroppedFile(path, kRuntimeControlMaxBytes);
  if (!bytes) return;
  const auto doc = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!doc.is_object()) return;
  const auto it = doc.find("session_id");
  if (it == doc.end() || !it->is_string() || it->get<std::string>() != session_id) return;
  (void)::unlink(path.c_str());
}

Result<RuntimeControlCommand> DecodeRuntimeControlCommand(ByteView data) {
  if (data.size() > kRuntimeControlMaxBytes) return Fail("runtime control command exceeds 4 KiB");
  std::istringstream in{std::string(AsText(data))};
  nlohmann::json doc;
  try {
    doc = readOneValue(in);
  } catch (const nlohmann::json::exception& e) {
    return Fail(decodeError("decode command", e));
  }
  std::int64_t version = 0;
  std::string session, action, content;
  if (!doc.is_object()) return Fail("decode command: want a JSON object");
  if (auto r = decodeFields(doc, version, session, action, content); !r)
    return Fail("decode command", r.error());

  // Only white space may follow the object: a second value would be a second command that
  // the sender believes was carried out.
  const std::streamoff end = in.tellg();
  std::string_view rest = AsText(data);
  rest.remove_prefix(end < 0 ? rest.size() : static_cast<std::size_t>(end));
  while (!rest.empty() && isJsonSpace(rest.front())) rest.remove_prefix(1);
  if (!rest.empty()) {
    std::istringstream tail{std::string(rest)};
    try {
      (void)readOneValue(tail);
    } catch (const nlohmann::json::exception& e) {
      return Fail(decodeError("decode trailing command data", e));
    }
    return Fail("runtime control command contains trailing JSON");
  }

  if (version != kRuntimeControlVersion)
    return Fail(fmt::format("unsupported runtime control version {}", version));
  RuntimeControlCommand cmd;
  cmd.Version = version;
  cmd.SessionID = trimLower(session);
  if (!ValidRuntimeControlSessionID(cmd.SessionID))
    return Fail("invalid or missing runtime control session id");
  cmd.Action = trimLower(action);
  if (cmd.Action != "queue" && cmd.Action != "cancel")
    return Fail(fmt::format("unsupported runtime control action {}", Quote(cmd.Action)));
  auto id = downloads::ParseContentID(content);
  if (!id) return Fail("invalid runtime content identity", id.error());
  cmd.ContentID = *id;
  return cmd;
}

Result<RuntimeControlCommand> ReadRuntimeControlCommand(const fs::path& path) {
  auto bytes = ReadDroppedFile(path, kRuntimeControlMaxBytes);
  if (!bytes) {
    if (bytes.error().Is(ErrFileTooLarge())) return Fail("runtime control command exceeds 4 KiB");
    // ReadDroppedFile names the failing step; the open is by far the usual one.
    return Fail(bytes.error().message().starts_with("read ") ? "read command" : "open command",
                bytes.error());
  }
  return DecodeRuntimeControlCommand(*bytes);
}

Result<> MoveRuntimeControlFile(const fs::path& source, const fs::path& target_dir,
                                std::string_view name, Time now) {
  if (auto r = EnsureDir(target_dir); !r) return r;
  // Never over an archived file of the same name: the earlier command must stay readable.
  auto move = [&](const fs::path& target) {
    return ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  };
  const fs::path first = target_dir / std::string(name);
  if (move(first) == 0) return {};
  if (errno != EEXIST)
    return Fail(
        Error::FromErrno(fmt::format("rename {} {}", source.string(), first.string()), errno));
  const fs::path second = target_dir / fmt::format("{}-{}", name, now.time_since_epoch().count());
  if (move(second) == 0) return {};
  return Fail(
      Error::FromErrno(fmt::format("rename {} {}", source.string(), second.string()), errno));
}

RuntimeControlInbox::RuntimeControlInbox(const fs::path& data_dir,
                                         RuntimeControlDownloads& downloads, Logger logger,
                                         const Clock& clock)
    : inbox_(data_dir / kRuntimeControlInbox),
      processed_(data_dir / kRuntimeControlProcessed),
      rejected_(data_dir / kRuntimeControlRejected),
      downloads_(downloads),
      logger_(std::move(logger)),
      clock_(clock) {}

Result<> RuntimeControlInbox::Process(std::string_view session_id) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(inbox_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (isCommandEntry(*it)) names.push_back(it->path().filename().string());
  }
  if (ec)
    return Fail("read runtime control inbox",
                Error::FromErrno(fmt::format("open {}", inbox_.string()), ec.value()));
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    const fs::path file = inbox_ / name;
    Result<> outcome;
    auto cmd = ReadRuntimeControlCommand(file);
    if (!cmd) {
      outcome = Fail(cmd.error());
    } else if (cmd->SessionID != session_id) {
      // The active session is the one secret of the inbox: it is not written to the log.
      outcome = Fail(
          fmt::format("runtime control session {} does not match active session", cmd->SessionID));
    } else {
      outcome = Execute(*cmd);
    }
    if (!outcome) {
      logger_.Warn("runtime control command rejected",
                   {{"file", name}, {"error", outcome.error()}});
    }
    archive(file, name, outcome.has_value());
  }
  return {};
}

void RuntimeControlInbox::archive(const fs::path& file, const std::string& name, bool processed) {
  auto moved = MoveRuntimeControlFile(file, processed ? processed_ : rejected_, name, clock_.Now());
  if (moved) return;
  if (!processed) {
    // Left in the inbox, it is read and refused again at the next poll.
    logger_.Warn("runtime control rejected command could not be archived",
                 {{"file", name}, {"error", moved.error()}});
    return;
  }
  logger_.Warn("runtime control processed command could not be archived",
               {{"file", name}, {"error", moved.error()}});
  // A carried-out command must never run twice.
  (void)::unlink(file.c_str());
}

Result<> RuntimeControlInbox::Execute(const RuntimeControlCommand& command) {
  const std::string id = command.ContentID.String();
  if (command.Action == "queue") {
    std::optional<downloads::Job> job = downloads_.Lookup(command.ContentID);
    if (!job) return Fail(fmt::format("content {} is not present in the durable catalog", id));
    auto position = downloads_.Enqueue(*job);
    if (!position) return Fail(fmt::format("queue content {}", id), position.error());
    logger_.Info("runtime control queued download", {{"content_id", id},
                                                     {"name", job->Name},
                                                     {"position", *position},
                                                     {"sources", job->Sources.size()}});
    return {};
  }
  if (command.Action == "cancel") {
    if (!downloads_.Cancel(command.ContentID))
      return Fail(fmt::format("queued or active content {} was not found", id));
    logger_.Info("runtime control canceled download", {{"content_id", id}});
    return {};
  }
  return Fail(fmt::format("unsupported runtime control action {}", Quote(command.Action)));
}

namespace {

// The inbox's worker: the first step opens the channel (folders, session), each later one
// handles what the inbox holds.
class controlSteps {
 public:
  controlSteps(fs::path data_dir, std::shared_ptr<RuntimeControlDownloads> downloads, Logger logger,
               const Clock& clock, Duration poll)
      : data_dir_(std::move(data_dir)),
        downloads_(std::move(downloads)),
        logger_(std::move(logger)),
        clock_(clock),
        poll_(poll),
        inbox_(data_dir_, *downloads_, logger_, clock_) {}

  // The next look is a poll from now, the delay Defer gives an empty inbox: its looks keep
  // no rhythm, so a step has none to keep and no missed polls to make up.
  Result<Duration> Step() {
    if (session_.empty()) {
      if (auto r = open(); !r) return Fail(r.error());
    }
    if (auto r = inbox_.Process(session_); !r) return Fail(r.error());
    return poll_;
  }

  // Whether a later step has anything to do: while the inbox holds a command file or cannot
  // be listed (the step reports why); otherwise the next look is one poll later.
  std::optional<Duration> Defer() const {
    std::error_code ec;
    fs::directory_iterator it(data_dir_ / kRuntimeControlInbox, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (isCommandEntry(*it)) return std::nullopt;
    }
    if (ec) return std::nullopt;
    return poll_;
  }

  // Every way out removes the session file if it still names this run.
  void Finish() const {
    if (!session_.empty())
      RemoveRuntimeControlSession(data_dir_ / kRuntimeControlSessionFile, session_);
  }

 private:
  Result<> open() {
    for (std::string_view folder :
         {kRuntimeControlInbox, kRuntimeControlProcessed, kRuntimeControlRejected}) {
      const fs::path dir = data_dir_ / folder;
      if (auto r = EnsureDir(dir); !r)
        return Fail(fmt::format("create runtime control directory {}", dir.string()), r.error());
    }
    auto session = NewRuntimeControlSessionID();
    if (!session) return Fail("generate runtime control session id", session.error());
    const fs::path session_file = data_dir_ / kRuntimeControlSessionFile;
    LogStaleTempFileSweep(logger_, "runtime control session", session_file,
                          RemoveStaleTempFiles(session_file));
    if (auto r = WriteRuntimeControlSession(session_file, kRuntimeControlVersion, *session,
                                            static_cast<std::int64_t>(::getpid()), clock_.Now());
        !r)
      return r;
    session_ = std::move(*session);
    return {};
  }

  const fs::path data_dir_;
  const std::shared_ptr<RuntimeControlDownloads> downloads_;
  const Logger logger_;
  const Clock& clock_;
  const Duration poll_;
  RuntimeControlInbox inbox_;
  std::string session_;  // empty until the channel is open
};

}  // namespace

TimedWorker RuntimeControlWorker(fs::path data_dir,
                                 std::shared_ptr<RuntimeControlDownloads> downloads, Logger logger,
                                 const Clock& clock, Duration poll) {
  auto steps = std::make_shared<controlSteps>(std::move(data_dir), std::move(downloads),
                                              std::move(logger), clock, poll);
  return {.name = "runtime-control",
          .step = [steps](const Context&) { return steps->Step(); },
          .defer = [steps] { return steps->Defer(); },
          .finish = [steps] { steps->Finish(); }};
}

}  // namespace marlix::core::detail
