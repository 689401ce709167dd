/*
 * Takes memory figures of the running process and, on request, stores profile captures below a
 * data directory. The statistics path combines mallinfo2 with /proc/self/status and writes one
 * JSON file. The request path reads a small JSON request, captures heap, allocation and thread
 * profiles into a directory of their own, removes the request and writes a result carrying the
 * request's token. Captures are built under a temporary name and renamed when complete, and their
 * time-based names let pruning find the oldest by sorting.
 */
#include "core/detail/memory_diagnostics.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>
#include <vector>

#include "base/compress.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "core/detail/pprof.h"

namespace marlix::core::detail {
namespace {

namespace fs = std::filesystem;

// Octal literals match the bits of fs::perms, but it is a scoped enum, so the cast is needed.
constexpr auto kFileMode = static_cast<fs::perms>(0644);

std::int64_t unixMs(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The "Name:  value [kB]" lines of /proc/self/status, in bytes where the unit is kB.
std::map<std::string, std::uint64_t, std::less<>> procStatus() {
  std::map<std::string, std::uint64_t, std::less<>> out;
  auto text = ReadFileText("/proc/self/status", 1 << 16);
  // An unreadable file gives an empty map, which field() then turns into zeros; the caller sees no
  // error.
  if (!text) return out;
  for (std::string_view line : Split(*text, '\n')) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // For "VmStk:     132 kB" the fields are "132" and "kB", stored as 132 x 1024 = 135168 bytes.
    // A line without a unit, such as Threads, keeps its plain number.
    const std::vector<std::string_view> fields = SplitFields(line.substr(colon + 1));
    if (fields.empty()) continue;
    auto n = ParseInt64(fields[0]);
    // Lines whose first value is not a number, such as State, are left out here.
    if (!n || *n < 0) continue;
    std::uint64_t v = static_cast<std::uint64_t>(*n);
    if (fields.size() > 1 && fields[1] == "kB") v *= 1024;
    out.emplace(std::string(line.substr(0, colon)), v);
  }
  return out;
}

// A missing key reads as 0, the same as a real zero. The map's transparent comparator lets find()
// take the view without building a string.
std::uint64_t field(const std::map<std::string, std::uint64_t, std::less<>>& m,
                    std::string_view key) {
  const auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// Replaces `path` with `json` and a newline; `what` names the file in the step messages.
Result<> writeCompactFile(const fs::path& path, const std::string& json,
                          std::string_view temp_prefix, std::string_view what,
                          std::string_view temp_what) {
  if (auto r = EnsureDir(path.parent_path()); !r)
    return Fail(fmt::format("create {} directory", what), r.error());
  AtomicWriteOptions options;
  options.mode = kFileMode;
  options.temp_prefix = std::string(temp_prefix);
  // Writing and syncing share one message, so a failure in either reads as "write ...". Only the
  // temp file step uses temp_what.
  options.step_names = {.create = fmt::format("create {} temp file", temp_what),
                        .write = fmt::format("write {}", what),
                        .sync = fmt::format("write {}", what),
                        .close = fmt::format("close {}", what),
                        .replace = fmt::format("publish {}", what)};
  return WriteFileAtomic(path, AsBytes(json + "\n"), options);
}

// The fields run from year to fraction and are padded with zeros, so text order is time order;
// pruning depends on this. Exactly 10:00:00 UTC on 1 December 2026 gives
// capture-20261201T100000.000000000Z. Using floor keeps times before 1970 on the right day.
std::string captureName(Time now) {
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{now - day};
  return fmt::format("capture-{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// Returns an empty string when the link cannot be read, and the result encoder then leaves the
// field out.
std::string executablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

Bytes heapProfile(bool allocs, Time now) {
  const struct mallinfo2 mi = ::mallinfo2();
  PprofBuilder b;
  b.AddSampleType("alloc_objects", "count");
  b.AddSampleType("alloc_space", "bytes");
  b.AddSampleType("inuse_objects", "count");
  b.AddSampleType("inuse_space", "bytes");
  b.SetPeriod("space", "bytes", 1);
  b.SetTime(now);
  b.AddComment(
      "glibc allocator statistics (mallinfo2): allocations are not recorded one by one, so "
      "samples carry no stack and counts of small objects are unknown (0)");
  // The flag changes only this comment; the sample values are the same for both profiles.
  if (allocs)
    b.AddComment(
        "the allocator keeps no figures since start: the allocation profile holds "
        "what is allocated now");
  // mallinfo2 counts mapped blocks apart from the arenas, so the two figures do not overlap and
  // each gets a sample of its own.
  const auto small = static_cast<std::int64_t>(mi.uordblks);
  const auto large = static_cast<std::int64_t>(mi.hblkhd);
  const auto large_count = static_cast<std::int64_t>(mi.hblks);
  b.AddSample({"malloc arenas"}, {0, small, 0, small});
  // The values follow the order of the AddSampleType calls. Three mapped blocks of 1 MiB give {3,
  // 3145728, 3, 3145728}: with no totals since start, the alloc pair repeats the inuse pair.
  b.AddSample({"mmap (large blocks)"}, {large_count, large, large_count, large});
  return b.Encode();
}

struct ThreadInfo {
  std::string name, state, wait;
};

// A thread can end between being listed and being read, so a failed read gives an empty string and
// not an error.
std::string readSmall(const fs::path& p) {
  auto t = ReadFileText(p, 4096);
  return t ? std::string(TrimSpace(*t)) : std::string();
}

// The threads of the process grouped by name, scheduler state and kernel wait point.
std::string threadsText() {
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<long>> groups;
  std::size_t total = 0;
  std::error_code ec;
  // The error code is checked after opening and after each step. A failure ends the walk, and the
  // text then covers the threads gathered so far.
  for (fs::directory_iterator it("/proc/self/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path dir = it->path();
    auto tid = ParseInt64(dir.filename().string());
    if (!tid) continue;
    ThreadInfo info;
    info.name = readSmall(dir / "comm");
    // The state is the first field after the parenthesised name, which may hold anything.
    const std::string stat = readSmall(dir / "stat");
    // The name may itself hold parentheses, so the search runs from the end: in "17 (a) b) S 1"
    // the last one is before " S", and two characters on is the state. The length check keeps a
    // cut-off line from reading past its end, leaving the state empty.
    if (const std::size_t close = stat.rfind(')');
        close != std::string::npos && close + 2 < stat.size())
      info.state = stat.substr(close + 2, 1);
    info.wait = readSmall(dir / "wchan");
    // Assigned as a character: gcc 12 warns of an overlap in the literal's inlined copy.
    if (info.wait.empty() || info.wait == "0") info.wait.assign(1, '-');
    groups[{info.name, info.state, info.wait}].push_back(static_cast<long>(*tid));
    ++total;
  }
  std::vector<std::pair<std::tuple<std::string, std::string, std::string>, std::vector<long>>>
      sorted(groups.begin(), groups.end());
  // Largest groups come first. The map was already ordered by name, state and wait, and the stable
  // sort keeps that order among groups of equal size.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  std::string out = fmt::format("threads profile: total {}\n", total);
  for (auto& [key, tids] : sorted) {
    const auto& [name, state, wait] = key;
    // Directory order is not sorted by number, so the ids are put in order to make two captures
    // easier to compare.
    std::sort(tids.begin(), tids.end());
    out += fmt::format("\n{} @ {} state={} wait={}\n#\ttids {}\n", tids.size(), name, state, wait,
                       fmt::join(tids, " "));
  }
  return out;
}

// Heap profiles are gzipped, the usual form of a pprof file, while the thread list stays plain
// text. An unknown name fails here, before WriteRuntimeProfile has created a file.
Result<Bytes> profileBytes(std::string_view profile, Time now) {
  if (profile == "heap" || profile == "allocs") return Gzip(heapProfile(profile == "allocs", now));
  if (profile == "threads") {
    const std::string text = threadsText();
    return Bytes(text.begin(), text.end());
  }
  return Fail(fmt::format("runtime profile {} is unavailable", Quote(profile)));
}

}  // namespace

MemoryDiagnosticsPaths MemoryDiagnosticsPathsOf(const fs::path& data_dir) {
  // An empty directory gives four empty paths. The two callers here take that as nothing to do and
  // return success.
  if (data_dir.empty()) return {};
  const fs::path dir = data_dir / "diagnostics";
  return {dir / "runtime-memory.json", dir / "memory-profile-request.json",
          dir / "memory-profile-result.json", dir / "profiles"};
}

RuntimeMemoryDiagnostics CaptureRuntimeMemoryDiagnostics(Time now) {
  // Fields not assigned below, such as NextGCBytes and Mallocs, keep the value the struct starts
  // with and are still written to the JSON.
  RuntimeMemoryDiagnostics d;
  d.ObservedUnixMs = unixMs(now);
  const struct mallinfo2 mi = ::mallinfo2();
  // uordblks leaves out mapped blocks, so hblkhd is added. With 10 MiB of arena, 6 used and 4
  // free, and 5 MiB mapped, this gives 11 in use, 4 idle and 15 from the system.
  d.HeapAllocBytes = mi.uordblks + mi.hblkhd;
  d.HeapInuseBytes = mi.uordblks + mi.hblkhd;
  d.HeapIdleBytes = mi.fordblks;
  d.HeapSysBytes = mi.arena + mi.hblkhd;
  const auto status = procStatus();
  d.StackInuseBytes = field(status, "VmStk");
  d.StackSysBytes = d.StackInuseBytes;
  // VmStk covers the main thread's stack only; the stacks of other threads are counted in VmData.
  // Both are sizes of address space, not of resident memory.
  d.SysBytes = field(status, "VmData") + field(status, "VmStk");
  // A failed read gives 0, but the calling thread exists, so at least 1 is reported.
  d.Threads = std::max<std::int64_t>(1, static_cast<std::int64_t>(field(status, "Threads")));
  return d;
}

std::string EncodeRuntimeMemoryDiagnostics(const RuntimeMemoryDiagnostics& d) {
  JsonWriter w;
  // The observed time is written unsigned, so a time before 1970 is raised to 0; otherwise it
  // would wrap to a huge number.
  w.BeginObject()
      .Key("observed_unix_ms")
      .Uint(static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.ObservedUnixMs)))
      .Key("heap_alloc_bytes")
      .Uint(d.HeapAllocBytes)
      .Key("heap_inuse_bytes")
      .Uint(d.HeapInuseBytes)
      .Key("heap_idle_bytes")
      .Uint(d.HeapIdleBytes)
      .Key("heap_released_bytes")
      .Uint(d.HeapReleasedBytes)
      .Key("heap_sys_bytes")
      .Uint(d.HeapSysBytes)
      .Key("stack_inuse_bytes")
      .Uint(d.StackInuseBytes)
      .Key("stack_sys_bytes")
      .Uint(d.StackSysBytes)
      .Key("sys_bytes")
      .Uint(d.SysBytes)
      .Key("total_alloc_bytes")
      .Uint(d.TotalAllocBytes)
      .Key("next_gc_bytes")
      .Uint(d.NextGCBytes)
      .Key("heap_objects")
      .Uint(d.HeapObjects)
      .Key("mallocs")
      .Uint(d.Mallocs)
      .Key("frees")
      .Uint(d.Frees)
      .Key("num_gc")
      .Uint(d.NumGC)
      .Key("pause_total_ns")
      .Uint(d.PauseTotalNs)
      .Key("gc_cpu_fraction")
      .Double(d.GCCPUFraction)
      .Key("threads")
      .Int(d.Threads)
      .Key("num_foreign_call")
      .Int(d.NumForeignCall)
      .EndObject();
  return w.Take();
}

Result<> WriteRuntimeMemoryDiagnostics(const fs::path& data_dir, Time now) {
  const MemoryDiagnosticsPaths paths = MemoryDiagnosticsPathsOf(data_dir);
  // Checked before capturing, so no figures are gathered when there is nowhere to write them.
  if (paths.stats.empty()) return {};
  return writeCompactFile(
      paths.stats, EncodeRuntimeMemoryDiagnostics(CaptureRuntimeMemoryDiagnostics(now)),
      ".runtime-memory-", "runtime memory diagnostics", "runtime memory diagnostics");
}

// Accepts exactly 32 lower-case hex digits, the text of 16 bytes. Upper case is refused, so
// callers must lower the token first, as the request decoder does.
bool ValidRuntimeMemoryProfileToken(std::string_view token) {
  return token.size() == 32 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Empty is a valid action and leaves telemetry as it is. " Stop " becomes "stop"; other words are
// an error that quotes the lowered text.
Result<std::string> NormalizeGUITransportTelemetryAction(std::string_view action) {
  std::string a = AsciiToLower(TrimSpace(action));
  if (a.empty() || a == "start" || a == "stop") return a;
  return Fail(fmt::format("unsupported GUI transport telemetry action {}", Quote(a)));
}

Result<RuntimeMemoryProfileRequest> DecodeRuntimeMemoryProfileRequest(ByteView data) {
  // The bound is repeated here because this function can be called with bytes that did not come
  // through the file reader.
  if (data.empty() || data.size() > kMemoryProfileRequestMaxBytes)
    return Fail("memory profile request size is invalid");
  nlohmann::json doc;
  // The parser throws on malformed text; the catch turns that into a failed Result.
  try {
    doc = nlohmann::json::parse(data.begin(), data.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("decode memory profile request: {}", e.what()));
  }
  if (!doc.is_object()) return Fail("decode memory profile request: want a JSON object");
  RuntimeMemoryProfileRequest req;
  std::string token, action;
  // Walking the document's own keys lets the names match without regard to case. Unknown keys
  // leave read in its successful state and are ignored. The object iterates in sorted order, so
  // with both "Token" and "token" present the lower-case one is read last.
  for (const auto& [key, value] : doc.items()) {
    Result<> read;
    if (EqualFold(key, "version")) {
      read = ReadJsonInt(doc, key, req.Version);
    } else if (EqualFold(key, "token")) {
      read = ReadJsonText(doc, key, token);
    } else if (EqualFold(key, "transport_telemetry")) {
      read = ReadJsonText(doc, key, action);
    }
    if (!read) return Fail("decode memory profile request", read.error());
  }
  if (req.Version != 1)
    return Fail(fmt::format("unsupported memory profile request version {}", req.Version));
  req.Token = AsciiToLower(TrimSpace(token));
  if (!ValidRuntimeMemoryProfileToken(req.Token))
    return Fail("invalid memory profile request token");
  auto normalized = NormalizeGUITransportTelemetryAction(action);
  if (!normalized) return Fail(normalized.error());
  req.Action = *normalized;
  return req;
}

Result<RuntimeMemoryProfileRequest> ReadRuntimeMemoryProfileRequest(const fs::path& path) {
  auto bytes = ReadDroppedFile(path, kMemoryProfileRequestMaxBytes);
  if (!bytes) {
    // Gives an oversized file the same message as the decoder, so the two size checks look alike
    // to whoever reads the result.
    if (bytes.error().Is(ErrFileTooLarge())) return Fail("memory profile request size is invalid");
    return Fail(bytes.error());
  }
  return DecodeRuntimeMemoryProfileRequest(*bytes);
}

std::string EncodeRuntimeMemoryProfileResult(const RuntimeMemoryProfileResult& r) {
  JsonWriter w;
  w.BeginObject().Key("version").Int(1).Key("token").String(r.Token);
  w.Key("observed_unix_ms").Int(r.ObservedUnixMs).Key("success").Bool(r.Success);
  // Fields are written only when they mean something: an error when there is one, the capture
  // paths only on success, and the transport snapshot only when set.
  if (!r.Error.empty()) w.Key("error").String(r.Error);
  w.Key("pid").Int(r.PID);
  if (!r.Executable.empty()) w.Key("executable").String(r.Executable);
  if (r.Success) {
    w.Key("capture_dir").String(r.CaptureDir);
    w.Key("heap_profile").String(r.HeapProfile);
    w.Key("allocs_profile").String(r.AllocsProfile);
    w.Key("threads_text").String(r.ThreadsText);
  }
  if (r.GUITransport) {
    w.Key("gui_transport");
    observability::WriteJSON(w, *r.GUITransport);
  }
  w.EndObject();
  return w.Take();
}

Result<> WriteRuntimeProfile(const fs::path& path, std::string_view profile, Time now) {
  auto bytes = profileBytes(profile, now);
  if (!bytes) return Fail(bytes.error());
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. An existing
  // regular file is emptied and reused.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(fmt::format("create {} profile", profile), Error::FromErrno(errno));
  std::size_t done = 0;
  // A write may take only part of the data: if 4096 of 10000 bytes go out, the next call starts at
  // 4096 with 5904 left. An interrupted call is repeated from the same place.
  while (done < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write returning 0 sets no errno, so EIO stands in for it. The code is saved before close
      // and unlink, which may overwrite errno.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(fmt::format("write {} profile", profile), Error::FromErrno(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the file counts as bad and is
  // removed. The close is not repeated, since Linux has already released the descriptor.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return Fail(fmt::format("close {} profile", profile), Error::FromErrno(err));
  }
  return {};
}

void PruneRuntimeMemoryProfileCaptures(const fs::path& root, int keep) {
  // Zero or a negative count still keeps one capture, and the cast to an unsigned type below needs
  // a positive value.
  keep = std::max(keep, 1);
  std::vector<std::string> captures;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code kind_ec;
    const std::string name = it->path().filename().string();
    // Looks at the entry itself, so a link to a directory is not collected. Unfinished captures
    // start with a dot and do not match the prefix.
    if (name.starts_with("capture-") &&
        it->symlink_status(kind_ec).type() == fs::file_type::directory)
      captures.push_back(name);
  }
  if (ec) return;
  std::sort(captures.begin(), captures.end());
  // Removes from the oldest name on. With 5 captures and keep 3, indexes 0 and 1 go. Adding keep
  // to i, where subtracting it from the size could wrap below zero, makes 2 captures with keep 3
  // remove none.
  for (std::size_t i = 0; i + static_cast<std::size_t>(keep) < captures.size(); ++i) {
    std::error_code remove_ec;
    fs::remove_all(root / captures[i], remove_ec);
  }
}

Result<RuntimeMemoryProfileResult> CaptureRuntimeMemoryProfiles(const fs::path& root, Time now) {
  if (root.empty()) return Fail("memory profile root is unavailable");
  if (auto r = EnsureDir(root); !r) return Fail("create memory profile root", r.error());
  fs::path temp;
  for (int attempt = 0;; ++attempt) {
    auto random = RandomBytes(6);
    if (!random) return Fail("create temporary memory profile directory", random.error());
    // The temporary directory lies inside root so that the later rename stays within one file
    // system. mkdir fails if the name exists, and only that error is retried, for ten attempts in
    // all.
    temp = root / fmt::format(".capture-{}.tmp", EncodeHex(*random));
    if (::mkdir(temp.c_str(), 0755) == 0) break;
    if (errno != EEXIST || attempt == 9)
      return Fail("create temporary memory profile directory", Error::FromErrno(errno));
  }
  // Errors while cleaning up are dropped, so the caller gets the failure that led here.
  auto discard = [&] {
    std::error_code ec;
    fs::remove_all(temp, ec);
  };
  constexpr std::string_view kFiles[][2] = {
      {"heap.pprof", "heap"}, {"allocs.pprof", "allocs"}, {"threads.txt", "threads"}};
  for (const auto& [file, profile] : kFiles) {
    // One failed profile discards the whole capture, so a published directory holds all three
    // files.
    if (auto r = WriteRuntimeProfile(temp / file, profile, now); !r) {
      discard();
      return Fail(r.error());
    }
  }
  const fs::path final_dir = root / captureName(now);
  // The rename publishes the finished directory in one step. It fails if a non-empty directory
  // already has that name, as after two captures with the same time. errno is saved because the
  // cleanup may change it.
  if (::rename(temp.c_str(), final_dir.c_str()) != 0) {
    const int err = errno;
    discard();
    return Fail("publish memory profile capture", Error::FromErrno(err));
  }
  // Runs after publishing so that the new capture counts towards the number kept. It reports no
  // errors, so failed pruning does not spoil the capture.
  PruneRuntimeMemoryProfileCaptures(root, kMemoryProfileCapturesKept);

  RuntimeMemoryProfileResult r;
  r.Success = true;
  r.ObservedUnixMs = unixMs(now);
  r.PID = static_cast<std::int64_t>(::getpid());
  r.Executable = executablePath();
  // The paths use the final directory, because the temporary name is gone after the rename.
  r.CaptureDir = final_dir.string();
  r.HeapProfile = (final_dir / "heap.pprof").string();
  r.AllocsProfile = (final_dir / "allocs.pprof").string();
  r.ThreadsText = (final_dir / "threads.txt").string();
  return r;
}

Result<> WriteRuntimeMemoryProfileResult(const fs::path& path,
                                         const RuntimeMemoryProfileResult& result) {
  return writeCompactFile(path, EncodeRuntimeMemoryProfileResult(result), ".memory-profile-result-",
                          "memory profile result", "memory profile result");
}

Result<> ProcessRuntimeMemoryProfileRequest(const fs::path& data_dir, Time now,
                                            observability::GUITransportTelemetry& telemetry) {
  const MemoryDiagnosticsPaths paths = MemoryDiagnosticsPathsOf(data_dir);
  if (paths.request.empty()) return {};
  struct stat st {};
  // lstat looks at the entry itself, so a dangling link counts as a request and is answered with
  // an error. A missing file is the normal idle case and returns success.
  if (::lstat(paths.request.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail("inspect memory profile request", Error::FromErrno(errno));
  }

  RuntimeMemoryProfileResult result;
  // Set before anything can fail, so that an error result also carries the time and process id.
  result.ObservedUnixMs = unixMs(now);
  result.PID = static_cast<std::int64_t>(::getpid());
  auto request = ReadRuntimeMemoryProfileRequest(paths.request);
  // A bad request is still answered and removed, or it would fail again on the next call. Its
  // token could not be established, so the result carries only the error.
  if (!request) {
    result.Error = request.error().message();
  } else {
    result.Token = request->Token;
    std::optional<observability::GUITransportTelemetrySnapshot> stopped;
    // Telemetry stops before the capture and, for "start", begins after it, so the capture's own
    // work falls outside the measured span. A failed capture does not start telemetry.
    if (request->Action == "stop") stopped = telemetry.Stop();
    auto captured = CaptureRuntimeMemoryProfiles(paths.captures, now);
    if (!captured) {
      result.Error = captured.error().message();
    } else {
      // This replaces the whole result, including the token set above, and the captured one has
      // none, so the token is set again.
      result = *captured;
      result.Token = request->Token;
      if (request->Action == "stop") result.GUITransport = stopped;
      if (request->Action == "start") result.GUITransport = telemetry.Start();
    }
  }
  (void)::unlink(paths.request.c_str());
  // The request is removed before the result appears, so a client that waits for the result can
  // then drop its next request without this call deleting it.
  if (auto w = WriteRuntimeMemoryProfileResult(paths.result, result); !w) return w;
  // The result file already tells the client about the failure; returning it as well lets the
  // caller see it. A failure to write that file is returned first.
  if (!result.Error.empty())
    return Fail(fmt::format("memory profile capture failed: {}", result.Error));
  return {};
}

}  // namespace marlix::core::detail
