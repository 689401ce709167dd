/*
 * Keeps each download's resume state as a JSON file named after its SHA-1, with small marker files
 * beside it for pending pauses and cancels. A state is written by encoding it and replacing the
 * file atomically; on the way back it is decoded, checked against the expected content and chunk
 * layout, and its lists are brought into step. A damaged file is moved aside and rebuilt from what
 * can be salvaged. Recovery at start applies pending cancels first, then reads the states and
 * settles their queue order. The object holds settings alone, so what calls share is the folders
 * on disk.
 */
#include "downloads/detail/state_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "downloads/detail/history.h"
#include "downloads/detail/sha1_text.h"
#include "downloads/detail/sources.h"
#include "downloads/detail/state_salvage.h"
#include "downloads/manager.h"

namespace marlix::downloads::detail {
namespace fs = std::filesystem;
using nlohmann::json;

// A file that is already gone counts as removed, so a clean-up cut short halfway can simply be run
// again.
Result<> removeIfExists(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Fail(Error::FromErrno(fmt::format("remove {}", path.string()), errno));
}

namespace {

// Replacing a state file sets this many rename tries; intent files leave that option at its
// default.
constexpr int kStateRenameAttempts = 8;
// Temporary files of the replaces in the state folder are "<prefix><random digits>.tmp".
constexpr std::string_view kStateTempPrefix = ".download-state-";
constexpr std::string_view kPauseTempPrefix = ".download-pause-";
constexpr std::string_view kCancelTempPrefix = ".download-cancel-";

void writeBools(JsonWriter& w, const std::vector<bool>& list) {
  w.BeginArray();
  for (bool b : list) w.Bool(b);
  w.EndArray();
}

void writeStrings(JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// A missing key and a null both leave the list empty without an error, which is how the null
// written for an empty chunk map reads back. Values are appended, so the caller passes an empty
// list.
Result<> readBools(const json& object, std::string_view key, std::vector<bool>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(JsonWantError(key, "an array"));
  out.reserve(it->size());
  for (const json& v : *it) {
    if (!v.is_boolean()) return Fail(JsonWantError(key, "booleans"));
    out.push_back(v.get<bool>());
  }
  return {};
}

// Of a state file too large to read whole, the beginning is still worth salvaging: the
// job and the first chunks' records come first.
constexpr std::size_t kSalvagePrefixBytes = 16u << 20;

std::string readPrefix(const fs::path& path, std::size_t limit) {
  std::string out;
  // O_NOFOLLOW refuses a symbolic link as the last path part, and O_NONBLOCK keeps the open from
  // waiting on a FIFO; the check below then lets regular files alone be read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.resize(limit);
    std::size_t done = 0;
    // One read may return less than asked for, so it goes on until the limit, the end of the file
    // or an error. Whatever arrived by then is kept, since a shorter beginning can still be
    // salvaged.
    while (done < limit) {
      const ssize_t n = ::read(fd, out.data() + done, limit - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
  }
  ::close(fd);
  return out;
}

// The upper-case SHA-1 a resume state's file name gives, or "" for other files of the
// folder (the completed history).
std::string stateFileSHA1(const fs::path& path) {
  const std::string name = path.filename().string();
  // 37 is the 32 characters of a SHA-1 plus the 5 of ".json".
  if (name.size() != 37 || !AsciiToLower(name).ends_with(".json")) return "";
  const std::string sha1 = upperSHA1(name.substr(0, 32));
  return isBase32SHA1(sha1, /*fold=*/false) ? sha1 : "";
}

// The .json files of the state folder, by name.
Result<std::vector<fs::path>> stateFolderFiles(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(Error::FromErrno(fmt::format("list {}", dir.string()), ec.value()));
  std::vector<fs::path> names;
  for (const fs::directory_entry& entry : it) {
    std::error_code type_ec;
    // If the type cannot be told, the entry counts as not a directory and stays in; reading it
    // later brings out any real trouble.
    if (entry.is_directory(type_ec)) continue;
    if (AsciiToLower(entry.path().filename().string()).ends_with(".json"))
      names.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting makes recovery take the files in the same
  // order on each start.
  std::sort(names.begin(), names.end());
  return names;
}

// One malformed entry fails the whole read instead of being skipped. The state then counts as
// damaged and goes to salvage, rather than quietly losing a record of a dropped source.
Result<> readDropped(const json& object, std::vector<DroppedSource>& out) {
  constexpr std::string_view kKey = "dropped_sources";
  auto it = object.find(kKey);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(JsonWantError(kKey, "an array"));
  for (const json& v : *it) {
    if (!v.is_object()) return Fail(JsonWantError(kKey, "objects"));
    DroppedSource d;
    Result<> r;
    // The chain stops at the first failing field, and r holds that field's error.
    if (!(r = ReadJsonText(v, "key", d.Key)) || !(r = ReadJsonText(v, "endpoint", d.Endpoint)) ||
        !(r = ReadJsonText(v, "reason", d.Reason)) ||
        !(r = ReadJsonTime(v, "dropped_at", d.DroppedAt)))
      return Fail(r.error());
    out.push_back(std::move(d));
  }
  return {};
}

}  // namespace

std::int64_t chunkCount(std::int64_t size, std::int64_t chunk_size) {
  // A size or chunk size of zero or less gives no chunks, which also keeps the division below from
  // dividing by zero.
  if (chunk_size <= 0 || size <= 0) return 0;
  // Rounds up: 2500 bytes in chunks of 1000 give 2 + 1 = 3, while 2000 give 2. Adding the
  // remainder's chunk afterwards cannot overflow, as adding chunk_size - 1 to a size near the
  // maximum would.
  return size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
}

std::string encodeResumeState(const ResumeState& s) {
  JsonWriter w(JsonWriterOptions{.indent = 2});
  w.BeginObject();
  w.Key("version").Int(s.Version);
  w.Key("job");
  WriteJob(w, s.job);
  w.Key("chunk_size").Int(s.ChunkSize);
  w.Key("completed_chunks");
  // The chunk map is always written, as null when empty, while the optional fields below are left
  // out when empty or zero. The decoder takes an absent field and a null alike.
  if (s.CompletedChunks.empty()) {
    w.Null();
  } else {
    writeBools(w, s.CompletedChunks);
  }
  if (!s.ChunkSources.empty()) writeStrings(w.Key("chunk_sources"), s.ChunkSources);
  if (!s.ChunkSHA256.empty()) writeStrings(w.Key("chunk_sha256"), s.ChunkSHA256);
  if (!s.ShareableChunks.empty()) writeBools(w.Key("shareable_chunks"), s.ShareableChunks);
  if (s.QueueSequence != 0) w.Key("queue_sequence").Uint(s.QueueSequence);
  if (!s.Priority.empty()) w.Key("priority").String(s.Priority);
  if (!s.DroppedSources.empty()) {
    w.Key("dropped_sources").BeginArray();
    for (const DroppedSource& d : s.DroppedSources) {
      w.BeginObject();
      w.Key("key").String(d.Key);
      w.Key("endpoint").String(d.Endpoint);
      w.Key("reason").String(d.Reason);
      w.Key("dropped_at").Time(d.DroppedAt);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("created_at").Time(s.CreatedAt);
  w.Key("updated_at").Time(s.UpdatedAt);
  w.EndObject();
  return w.Take();
}

Result<ResumeState> decodeResumeState(std::string_view bytes) {
  // Decoding sits in a lambda so that each early return passes through one place that puts the
  // same prefix on the error.
  auto decode = [&]() -> Result<ResumeState> {
    // With exceptions off, a syntax error comes back as a discarded value, which the next line
    // turns into an error.
    json doc = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return Fail("invalid JSON");
    ResumeState s;
    // A document that is just null decodes without error to a default state, so callers must still
    // check version, content and chunk map.
    if (doc.is_null()) return s;
    if (!doc.is_object()) return Fail("not a JSON object");
    Result<> r;
    if (!(r = ReadJsonInt(doc, "version", s.Version))) return Fail(r.error());
    if (auto it = doc.find("job"); it != doc.end()) {
      auto job = JobFromJson(*it);
      if (!job) return Fail(job.error());
      s.job = std::move(*job);
      // Read as a content identity (trimmed, any letter case), as recovery at start reads
      // it: every reader then takes the state for the same download.
      s.job.SHA1 = upperSHA1(s.job.SHA1);
    }
    if (!(r = ReadJsonInt(doc, "chunk_size", s.ChunkSize))) return Fail(r.error());
    if (!(r = readBools(doc, "completed_chunks", s.CompletedChunks))) return Fail(r.error());
    if (!(r = ReadJsonTextList(doc, "chunk_sources", s.ChunkSources))) return Fail(r.error());
    if (!(r = ReadJsonTextList(doc, "chunk_sha256", s.ChunkSHA256))) return Fail(r.error());
    if (!(r = readBools(doc, "shareable_chunks", s.ShareableChunks))) return Fail(r.error());
    if (!(r = ReadJsonInt(doc, "queue_sequence", s.QueueSequence))) return Fail(r.error());
    if (!(r = ReadJsonText(doc, "priority", s.Priority))) return Fail(r.error());
    if (!(r = readDropped(doc, s.DroppedSources))) return Fail(r.error());
    if (!(r = ReadJsonTime(doc, "created_at", s.CreatedAt))) return Fail(r.error());
    if (!(r = ReadJsonTime(doc, "updated_at", s.UpdatedAt))) return Fail(r.error());
    return s;
  };
  auto s = decode();
  if (!s) return Fail("decode resume state", s.error());
  return s;
}

// Brings the per-chunk lists into step with the chunk map, so that index i means the same chunk in
// each. A list of another length is reset whole, not padded, because its entries can no longer be
// matched to chunks.
void normalizeResumeIntegrity(ResumeState& s) {
  const std::size_t n = s.CompletedChunks.size();
  if (s.ChunkSources.size() != n) s.ChunkSources.assign(n, "");
  if (s.ChunkSHA256.size() != n) s.ChunkSHA256.assign(n, "");
  if (s.ShareableChunks.size() != n) s.ShareableChunks.assign(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    // A chunk may be shared only when it is complete and has a digest. With chunks done as yes,
    // yes, no and a digest for the first alone, just the first can stay shareable.
    if (!s.CompletedChunks[i] || TrimSpace(s.ChunkSHA256[i]).empty()) s.ShareableChunks[i] = false;
  }
}

StateFiles::StateFiles(StateSettings settings) : s_(std::move(settings)) {}

Time StateFiles::now() const { return (s_.clock ? *s_.clock : SystemClock()).Now(); }

// The path builders upper-case the SHA-1, so any letter case leads to the same file. They do not
// validate it; callers that take outside text must do so first.
fs::path StateFiles::statePath(std::string_view sha1) const {
  return s_.state_dir / (upperSHA1(sha1) + ".json");
}
fs::path StateFiles::pauseIntentPath(std::string_view sha1) const {
  return s_.state_dir / (upperSHA1(sha1) + ".pause");
}
fs::path StateFiles::cancelIntentPath(std::string_view sha1) const {
  return s_.state_dir / (upperSHA1(sha1) + ".cancel");
}
fs::path StateFiles::partPath(std::string_view sha1) const {
  return s_.downloads_dir / (".marlix-" + upperSHA1(sha1) + ".part");
}

// The marker's presence alone counts: lstat does not follow a link, and the content is never read
// here.
bool StateFiles::hasPauseIntent(std::string_view sha1) const {
  struct stat st {};
  return ::lstat(pauseIntentPath(sha1).c_str(), &st) == 0;
}

// The description goes into the name of each step, so a failure can be reported as, for example,
// "sync pause intent".
Result<> StateFiles::writeIntent(const fs::path& target, std::string_view content,
                                 std::string_view what, std::string_view temp_prefix) const {
  AtomicWriteOptions options;
  options.temp_prefix = std::string(temp_prefix);
  options.step_names = {fmt::format("create {}", what), fmt::format("write {}", what),
                        fmt::format("sync {}", what), fmt::format("close {}", what),
                        fmt::format("publish {}", what)};
  options.rename = s_.rename;
  return WriteFileAtomic(target, AsBytes(content), options);
}

Result<> StateFiles::persistPauseIntent(const ContentID& id) const {
  // Validated before the SHA-1 becomes part of a file name.
  if (auto r = id.Validate(); !r) return r;
  if (auto r = EnsureDir(s_.state_dir); !r)
    return Fail("create download state directory", r.error());
  return writeIntent(pauseIntentPath(id.SHA1), id.String() + "\n", "pause intent",
                     kPauseTempPrefix);
}

Result<> StateFiles::clearPauseIntent(std::string_view sha1) const {
  if (auto r = removeIfExists(pauseIntentPath(sha1)); !r)
    return Fail("clear pause intent", r.error());
  return {};
}

// Records the wish to cancel before the files are removed, so that a removal cut short can be
// completed by applyPendingCancelIntents. That step goes by the file name and does not read this
// content.
Result<> StateFiles::persistCancelIntent(const ContentID& id) const {
  if (auto r = id.Validate(); !r) return r;
  if (auto r = EnsureDir(s_.state_dir); !r)
    return Fail("create download state directory", r.error());
  JsonWriter w;
  w.BeginObject();
  w.Key("version").Int(1);
  w.Key("content_id").String(id.String());
  w.Key("created_at").Time(std::chrono::floor<Duration>(now()));
  w.EndObject();
  if (w.error()) return Fail("encode cancel intent", *w.error());
  return writeIntent(cancelIntentPath(id.SHA1), w.str() + "\n", "cancel intent", kCancelTempPrefix);
}

void StateFiles::clearCancelIntent(std::string_view sha1) const {
  (void)removeIfExists(cancelIntentPath(sha1));
}

// The strict reader: it repairs nothing and writes nothing, and a state that does not fit the
// requested content is an error.
Result<ResumeState> StateFiles::readResumeState(const ContentID& id) const {
  auto bytes = ReadFileText(statePath(id.SHA1), s_.max_state_bytes);
  if (!bytes) return Fail(bytes.error());
  auto state = decodeResumeState(*bytes);
  if (!state) return Fail(state.error());
  // Both parts of the identity must agree; a matching SHA-1 with another size is refused.
  const ContentID stored = ContentIDOf(state->job);
  if (state->Version != 1 || !EqualFold(stored.SHA1, id.SHA1) || stored.Size != id.Size)
    return Fail("download state does not match requested content identity");
  return state;
}

Result<> StateFiles::persistState(ResumeState& state) const {
  const ContentID id = ContentIDOf(state.job);
  // The live setting replaces whatever priority the state carried. A priority read from disk must
  // therefore be handed to recovered_priority before the state is written, or this line would put
  // the current setting in its place.
  const bandwidth::Priority p =
      s_.priority_of ? s_.priority_of(id.String()) : bandwidth::Priority::kNormal;
  // Normal is stored as empty text, which the encoder leaves out of the file.
  state.Priority =
      p == bandwidth::Priority::kNormal ? "" : std::string(bandwidth::PriorityString(p));
  state.UpdatedAt = now();
  const std::string text = encodeResumeState(state);
  if (auto r = EnsureDir(s_.state_dir); !r) return r;
  // The replacement goes through a temporary file and a rename, so the previous state stays in
  // place until the new one is completely written.
  AtomicWriteOptions options;
  options.temp_prefix = std::string(kStateTempPrefix);
  options.step_names = {"create temporary download state", "write temporary download state",
                        "sync temporary download state", "close temporary download state",
                        "replace download state"};
  options.rename_tries = kStateRenameAttempts;
  options.retry_pause = s_.retry_pause;
  options.rename = s_.rename;
  return WriteFileAtomic(statePath(state.job.SHA1), AsBytes(text), options);
}

// Rebuilds a state from the text the caller managed to read, the job it was given (none at start)
// and what the node knows of the content. On success the new state is already on disk. No value
// means nothing was restored; the part file is not removed in either case.
std::optional<ResumeState> StateFiles::recoverDamaged(const fs::path& path, const std::string& sha1,
                                                      const Error& why, std::string_view text,
                                                      const std::optional<Job>& given) const {
  // Moved away first because persistState below writes to the same path and would replace the
  // original. A failed move does not stop the rebuild; it is added to the log entry.
  auto aside = MoveAside(path, now());
  std::string copy = aside ? aside->string() : std::string();
  const SalvagedState salvaged = salvageResumeState(text, sha1);

  // The job: what the download was given, else what the file still tells, with what the
  // rest of the node knows of the content filling the gaps.
  std::optional<Job> job = given ? given : salvaged.job;
  if (s_.known_job) {
    if (auto known = s_.known_job(sha1); known && EqualFold(known->SHA1, sha1)) {
      // Without a usable size the known job is taken over whole, keeping the name that was read,
      // if any, and putting the sources that were read first.
      if (!job || job->Size <= 0) {
        std::vector<Source> read = job ? job->Sources : std::vector<Source>();
        std::string name = job ? job->Name : std::string();
        job = known;
        job->Sources = mergeSources(read, known->Sources);
        if (!TrimSpace(name).empty()) job->Name = name;
      } else if (job->Size == known->Size) {
        // With equal sizes the known job just adds sources and fills a blank name. When the sizes
        // differ it is ignored, as it then describes other content.
        job->Sources = mergeSources(job->Sources, known->Sources);
        if (TrimSpace(job->Name).empty()) job->Name = known->Name;
      }
    }
  }
  // This error stands when neither the caller, the file nor the node supplied a job.
  Result<Job> usable = Fail("nothing tells its name, size and sources");
  if (job) {
    Job candidate = *job;
    // Dropped sources go before the job is checked, so a job whose sources were all dropped fails
    // as one without usable sources.
    candidate.Sources = withoutDropped(salvaged.dropped, candidate.Sources);
    usable = normalizeJob(candidate, s_.max_file_size, s_.allow_private);
  }
  // The lambda captures by reference, so the copy's path appears in the log as it stands when the
  // report is made.
  auto report = [&](std::string_view outcome, std::int64_t kept, std::int64_t missing,
                    const std::optional<Error>& cause,
                    std::string_view message = "damaged download state moved aside") {
    std::vector<LogAttr> attrs{{"sha1", sha1},
                               {"path", path.string()},
                               {"copy", copy},
                               {"error", why.message()},
                               {"outcome", outcome},
                               {"verified_bytes_kept", kept},
                               {"chunks_to_fetch_again", missing},
                               {"part", partPath(sha1).string()}};
    if (!aside) attrs.push_back({"move_error", aside.error().message()});
    if (cause) attrs.push_back({"cause", cause->message()});
    s_.logger.LogAttrs(LogLevel::kWarn, message, attrs);
  };
  if (!usable) {
    report("not restored: the download's name, size or sources are lost; part file kept", 0, 0,
           usable.error());
    return std::nullopt;
  }
  ResumeState state = rebuildResumeState(*usable, s_.chunk_size, salvaged, partPath(sha1));
  // A rebuilt state counts as created now, so if the queue is renumbered by age it comes after
  // downloads with earlier times.
  state.CreatedAt = now();
  // Must come before persistState, which asks priority_of for the value it writes.
  if (auto p = bandwidth::ParsePriority(state.Priority);
      p && *p != bandwidth::Priority::kNormal && s_.recovered_priority)
    s_.recovered_priority(ContentIDOf(state.job).String(), *p);
  if (auto w = persistState(state); !w) {
    // No room for the rebuilt state (a full disk): the damaged one goes back in its place,
    // so that the next start or queueing of the content rebuilds it once there is room. Set
    // aside, it would never be read again, and the download and its part file would be lost.
    if (aside && ::rename(aside->c_str(), path.c_str()) == 0) {
      // The file set aside is back under its old name, so the log must not point to a copy that no
      // longer exists.
      copy.clear();
      report(
          "not restored: the rebuilt state could not be written; damaged state and part "
          "file kept for the next try",
          0, 0, w.error(), "damaged download state could not be rebuilt; kept in place");
      return std::nullopt;
    }
    report("not restored: the rebuilt state could not be written; part file kept", 0, 0, w.error());
    return std::nullopt;
  }
  // Chunks not marked complete in the rebuilt map are the ones still to be fetched.
  std::int64_t missing = 0;
  for (bool done : state.CompletedChunks) missing += done ? 0 : 1;
  report("queued again", completedBytes(state), missing, std::nullopt);
  return state;
}

// Ends in one of three ways: the stored state is reused, a damaged one is rebuilt, or a fresh one
// is written. Each result has been persisted before it is returned.
Result<ResumeState> StateFiles::loadOrCreateStateWithSequence(const Job& job,
                                                              std::uint64_t sequence) const {
  if (auto r = EnsureDir(s_.state_dir); !r)
    return Fail("create download state directory", r.error());
  if (auto r = EnsureDir(s_.downloads_dir); !r)
    return Fail("create downloads directory", r.error());
  const std::int64_t chunks = chunkCount(job.Size, s_.chunk_size);
  const fs::path path = statePath(job.SHA1);
  auto bytes = ReadFileText(path, s_.max_state_bytes);
  // A file over the size limit is treated as damage, and its beginning is handed to salvage in
  // place of the whole text.
  if (!bytes && bytes.error().Is(ErrFileTooLarge())) {
    if (auto rebuilt = recoverDamaged(path, upperSHA1(job.SHA1), bytes.error(),
                                      readPrefix(path, kSalvagePrefixBytes), job)) {
      // The given sequence only fills a gap: a state that already has a place in the queue keeps
      // it. The second write is needed because recoverDamaged saved the state before this change.
      if (rebuilt->QueueSequence == 0 && sequence != 0) rebuilt->QueueSequence = sequence;
      if (auto r = persistState(*rebuilt); !r) return Fail(r.error());
      return *rebuilt;
    }
    // Turns the failed rebuild into a plain "no such file", so control passes the check below and
    // reaches the fresh state.
    bytes = Fail(Error("moved aside", ErrorCode::kNotExist));
  }
  // Any other read error stops here. Going on would write a fresh state over one that may be
  // readable next time.
  if (!bytes && !bytes.error().Is(ErrorCode::kNotExist))
    return Fail("read download state", bytes.error());
  if (bytes) {
    auto stored = decodeResumeState(*bytes);
    const bool same_content =
        stored && stored->job.SHA1 == upperSHA1(job.SHA1) && stored->job.Size == job.Size;
    // Unreadable as a state (cut short, garbage, wrong types, an impossible chunk map) is
    // damage, not another download: the part file may still hold checkable chunks.
    const bool damaged = !stored || stored->Version < 1 ||
                         (stored->Version == 1 && stored->ChunkSize == s_.chunk_size &&
                          same_content && std::ssize(stored->CompletedChunks) != chunks);
    // When the rebuild gives nothing, control falls through to the fresh state at the end.
    if (damaged) {
      const Error why = stored ? Error("chunk map does not fit the file") : stored.error();
      if (auto rebuilt = recoverDamaged(path, upperSHA1(job.SHA1), why, *bytes, job)) {
        if (rebuilt->QueueSequence == 0 && sequence != 0) rebuilt->QueueSequence = sequence;
        if (auto r = persistState(*rebuilt); !r) return Fail(r.error());
        return *rebuilt;
      }
    } else if (stored->Version == 1 && same_content && stored->ChunkSize == s_.chunk_size &&
               std::ssize(stored->CompletedChunks) == chunks) {
      normalizeResumeIntegrity(*stored);
      // The caller's name wins over the stored one, while progress and creation time stay as
      // stored. Stored sources come first in the merge, and the dropped filter runs last, so the
      // new job cannot bring a dropped source back.
      stored->job.Name = job.Name;
      // The file's sources pass the address rule like any others: an edited or damaged
      // state must not make the download contact an address it may not.
      stored->job.Sources = withoutDropped(
          stored->DroppedSources,
          mergeSources(normalizeSources(stored->job.Sources, s_.allow_private), job.Sources));
      if (stored->QueueSequence == 0 && sequence != 0) stored->QueueSequence = sequence;
      if (auto r = persistState(*stored); !r) return Fail(r.error());
      return stored;
    }
    // After damage the part file is left alone, since its chunks may still be checkable.
    if (!damaged) {
      // Another content, chunk size or layout: the part file cannot be trusted either.
      (void)removeIfExists(statePath(job.SHA1));
      (void)removeIfExists(partPath(job.SHA1));
    }
  }
  // Starts with nothing complete and each list at its full length of one entry per chunk, which is
  // the shape normalizeResumeIntegrity keeps up later.
  ResumeState fresh;
  fresh.Version = 1;
  fresh.job = job;
  fresh.ChunkSize = s_.chunk_size;
  const auto n = static_cast<std::size_t>(chunks);
  fresh.CompletedChunks.assign(n, false);
  fresh.ChunkSources.assign(n, "");
  fresh.ChunkSHA256.assign(n, "");
  fresh.ShareableChunks.assign(n, false);
  fresh.QueueSequence = sequence;
  fresh.CreatedAt = now();
  fresh.UpdatedAt = fresh.CreatedAt;
  if (auto r = persistState(fresh); !r) return Fail(r.error());
  return fresh;
}

// Tries both files even if the first fails, so one error does not leave the other file behind.
Result<> StateFiles::discardDurableFiles(const ContentID& id) const {
  std::vector<Error> errors;
  if (auto r = removeIfExists(partPath(id.SHA1)); !r)
    errors.push_back(Error::Wrap("remove partial", r.error()));
  if (auto r = removeIfExists(statePath(id.SHA1)); !r)
    errors.push_back(Error::Wrap("remove state", r.error()));
  // Returns before the markers are cleared: a cancel intent that is still there lets the next
  // start finish the removal.
  if (!errors.empty()) return Fail(Error::Join(std::move(errors)));
  clearCancelIntent(id.SHA1);
  (void)clearPauseIntent(id.SHA1);
  return {};
}

Result<> StateFiles::applyPendingCancelIntents() const {
  std::error_code ec;
  fs::directory_iterator it(s_.state_dir, ec);
  if (ec) return Fail(Error::FromErrno(fmt::format("list {}", s_.state_dir.string()), ec.value()));
  for (const fs::directory_entry& entry : it) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (!AsciiToLower(name).ends_with(".cancel")) continue;
    // 7 is the length of ".cancel".
    const std::string sha1 = upperSHA1(name.substr(0, name.size() - 7));
    if (!isBase32SHA1(sha1, /*fold=*/false)) continue;
    if (auto r = removeIfExists(partPath(sha1)); !r)
      return Fail(fmt::format("apply cancel intent partial {}", sha1), r.error());
    if (auto r = removeIfExists(statePath(sha1)); !r)
      return Fail(fmt::format("apply cancel intent state {}", sha1), r.error());
    // The marker goes last, so an interruption before this point repeats the whole removal next
    // time. It is removed by the path found, as the extension may be in another letter case than
    // the one cancelIntentPath builds.
    if (auto r = removeIfExists(entry.path()); !r)
      return Fail(fmt::format("clear cancel intent {}", sha1), r.error());
    (void)clearPauseIntent(sha1);
  }
  return {};
}

// Returns the paths removed under all four prefixes; the first failure ends the work and returns
// the error instead of the list.
Result<std::vector<fs::path>> StateFiles::removeStaleTemporaries() const {
  std::vector<fs::path> removed;
  for (std::string_view prefix :
       {kStateTempPrefix, kPauseTempPrefix, kCancelTempPrefix, kHistoryTempPrefix}) {
    // With a prefix the target only names the folder: each prefix serves many files.
    auto r = RemoveStaleTempFiles(s_.state_dir / kHistoryFileName, prefix);
    if (!r) return Fail(r.error());
    removed.insert(removed.end(), r->begin(), r->end());
  }
  return removed;
}

std::optional<ResumeState> StateFiles::recoverStateFile(const fs::path& path) const {
  auto notRecovered = [&](std::string_view why) {
    s_.logger.Warn("download state not recovered; left in place",
                   {{"path", path.string()}, {"reason", why}});
  };
  // The completed history shares the folder; only "<SHA1>.json" is a download's state.
  const std::string sha1 = stateFileSHA1(path);
  auto bytes = ReadFileText(path, s_.max_state_bytes);
  if (!bytes) {
    // The file may have vanished since the folder was listed. One whose name is not a SHA-1 is
    // skipped without a log entry, as it need not be a state.
    if (sha1.empty() || bytes.error().Is(ErrorCode::kNotExist)) return std::nullopt;
    // Text is available only for a file that was too large. After any other read error salvage
    // gets an empty text, and the job must come from what the node knows.
    const std::string prefix =
        bytes.error().Is(ErrFileTooLarge()) ? readPrefix(path, kSalvagePrefixBytes) : std::string();
    return recoverDamaged(path, sha1, bytes.error(), prefix, std::nullopt);
  }
  auto state = decodeResumeState(*bytes);
  // Repair is tried only for files named after a SHA-1, because the name then says which download
  // to rebuild. Others are taken if they hold a valid state and passed over if not.
  if (!sha1.empty()) {
    std::optional<Error> damage;
    if (!state) {
      damage = state.error();
    } else if (state->Version > 1) {
      // A later version is not damage: the file stays as it is, for the program that can read it.
      notRecovered("written by a later version");
      return std::nullopt;
    } else if (state->Version < 1) {
      // The tests run from general to specific, so the log names the first thing wrong. The chunk
      // map is judged only under the current chunk size, since another chunk size naturally gives
      // another count.
      damage = Error(fmt::format("unknown version {}", state->Version));
    } else if (upperSHA1(state->job.SHA1) != sha1) {
      damage = Error("its job is not the download its name says");
    } else if (state->ChunkSize == s_.chunk_size &&
               std::ssize(state->CompletedChunks) != chunkCount(state->job.Size, s_.chunk_size)) {
      damage = Error("chunk map does not fit the file");
    }
    if (damage) return recoverDamaged(path, sha1, *damage, *bytes, std::nullopt);
  }
  if (!state || state->Version != 1) return std::nullopt;
  // The stored job goes through the same checks as a new one, so an edited file cannot bring in
  // refused addresses or a size over the limit.
  auto job = normalizeJob(state->job, s_.max_file_size, s_.allow_private);
  if (!job) {
    if (!sha1.empty()) notRecovered(job.error().message());
    return std::nullopt;
  }
  // For a file named after a SHA-1 just the chunk size can still differ here, because a map of the
  // wrong length was handled as damage above.
  if (state->ChunkSize != s_.chunk_size ||
      std::ssize(state->CompletedChunks) != chunkCount(job->Size, s_.chunk_size)) {
    if (!sha1.empty()) notRecovered("written with another chunk size");
    return std::nullopt;
  }
  state->job = std::move(*job);
  normalizeResumeIntegrity(*state);
  // Announced before recoverJobs may write the state again, since that write takes the priority
  // from priority_of.
  if (auto p = bandwidth::ParsePriority(state->Priority);
      p && *p != bandwidth::Priority::kNormal && s_.recovered_priority)
    s_.recovered_priority(ContentIDOf(state->job).String(), *p);
  return std::move(*state);
}

Result<RecoveredJobs> StateFiles::recoverJobs() const {
  if (auto r = EnsureDir(s_.state_dir); !r) return Fail(r.error());
  // Must run before the folder is listed, or a cancelled download would be read and queued again.
  if (auto r = applyPendingCancelIntents(); !r) return Fail(r.error());
  auto names = stateFolderFiles(s_.state_dir);
  if (!names) return Fail(names.error());

  RecoveredJobs out;
  std::vector<ResumeState> kept;
  for (const fs::path& path : *names) {
    // A file that gives no state is passed over and does not stop the others.
    if (auto state = recoverStateFile(path)) kept.push_back(std::move(*state));
  }
  auto key = [](const ResumeState& s) { return ContentIDOf(s.job).String(); };
  // A single state without a sequence makes the whole queue be numbered again, as there is no
  // telling where it belongs among the others. Sequences 4, 0 and 2 become 1, 2 and 3 in order of
  // creation, and the highest is then 3.
  const bool renumber = std::any_of(kept.begin(), kept.end(),
                                    [](const ResumeState& s) { return s.QueueSequence == 0; });
  if (renumber) {
    std::stable_sort(kept.begin(), kept.end(), [&](const ResumeState& a, const ResumeState& b) {
      if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
      // States created at the same time are ordered by content ID, so the outcome does not depend
      // on how the files were listed.
      return key(a) < key(b);
    });
    for (std::size_t i = 0; i < kept.size(); ++i) {
      kept[i].QueueSequence = i + 1;
      // Each new number is saved at once; a failure ends recovery with an error instead of
      // returning an order the disk does not hold.
      if (auto r = persistState(kept[i]); !r)
        return Fail("persist recovered FIFO sequence", r.error());
    }
    out.highest_sequence = kept.size();
  } else {
    // Existing numbers are kept, gaps included: with 3 and 7 the order stands and the highest is
    // 7.
    std::stable_sort(kept.begin(), kept.end(), [&](const ResumeState& a, const ResumeState& b) {
      if (a.QueueSequence != b.QueueSequence) return a.QueueSequence < b.QueueSequence;
      return key(a) < key(b);
    });
    for (const ResumeState& s : kept)
      out.highest_sequence = std::max(out.highest_sequence, s.QueueSequence);
  }
  for (ResumeState& s : kept) {
    // The dropped sources are taken out before the job is moved away, because the key is read from
    // the job.
    if (!s.DroppedSources.empty()) out.dropped[upperSHA1(s.job.SHA1)] = std::move(s.DroppedSources);
    out.jobs.push_back(std::move(s.job));
  }
  return out;
}

}  // namespace marlix::downloads::detail

namespace marlix::downloads {
namespace fs = std::filesystem;

// Removes what one SHA-1 may have left in the two folders without needing a size or a running
// manager. The SHA-1 is normalised before it becomes part of a path.
Result<> DiscardSHA1Artifacts(std::string_view downloads_dir, std::string_view state_dir,
                              std::string_view sha1_text) {
  auto sha1 = NormalizeSHA1(sha1_text);
  if (!sha1) return Fail(sha1.error());
  // An empty folder name would make the paths below relative to the working directory, so it is
  // refused.
  if (TrimSpace(downloads_dir).empty()) return Fail("downloads directory is empty");
  if (TrimSpace(state_dir).empty()) return Fail("download state directory is empty");
  // Only the two folders are filled in, as the path builders use no other setting.
  detail::StateSettings folders;
  folders.downloads_dir = fs::path(downloads_dir);
  folders.state_dir = fs::path(state_dir);
  const detail::StateFiles files(std::move(folders));
  struct Item {
    const char* what;
    fs::path path;
  } items[] = {
      {"partial", files.partPath(*sha1)},
      {"state", files.statePath(*sha1)},
      {"cancel intent", files.cancelIntentPath(*sha1)},
      {"pause intent", files.pauseIntentPath(*sha1)},
  };
  std::vector<Error> errors;
  // Each removal is tried whatever happened to the ones before, and the failures are joined into
  // one error. Files that do not exist count as removed.
  for (const Item& item : items) {
    if (auto r = detail::removeIfExists(item.path); !r)
      errors.push_back(Error::Wrap(fmt::format("remove {}", item.what), r.error()));
  }
  if (!errors.empty()) return Fail(Error::Join(std::move(errors)));
  return {};
}

}  // namespace marlix::downloads
