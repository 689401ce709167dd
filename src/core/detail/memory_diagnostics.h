// The diagnostics folder (`diagnostics` under the data folder), through which another local
// process examines the running program without a port or a window:
//
//   runtime-memory.json          memory statistics, rewritten at start and every 60 s
//   memory-profile-request.json  dropped by the other process, answered once and deleted:
//                                {"version":1,"token":"<32 hex digits>",
//                                 "transport_telemetry":"start"|"stop"|""}
//   memory-profile-result.json   the answer to the last request
//   profiles/capture-<UTC time>/ heap.pprof, allocs.pprof, threads.txt (newest 6 kept)
//
// On Linux the statistics come from glibc's allocator (mallinfo2) and /proc/self/status.
// Figures of a garbage collector (next_gc_bytes, num_gc, pause_total_ns, gc_cpu_fraction),
// cumulative allocation counts (total_alloc_bytes, mallocs, frees, heap_objects) and
// num_foreign_call have no counterpart there and are always 0; heap_released_bytes is 0 as
// glibc does not report what it returned. The profiles hold the allocator's figures as
// samples of no stack (it keeps no per-allocation record), and threads.txt groups the
// threads by name, state and kernel wait point (/proc/self/task), as user stacks of other
// threads cannot be read from inside the process.
//
// Thread-safety: both operations run on the status writer's thread only; the files need no
// lock inside the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "observability/gui_transport_telemetry.h"

namespace marlix::core::detail {

inline constexpr std::size_t kMemoryProfileRequestMaxBytes = 4096;
inline constexpr int kMemoryProfileCapturesKept = 6;

// The files of the diagnostics folder under `data_dir`; all empty when it is empty.
struct MemoryDiagnosticsPaths {
  std::filesystem::path stats, request, result, captures;
};
MemoryDiagnosticsPaths MemoryDiagnosticsPathsOf(const std::filesystem::path& data_dir);

struct RuntimeMemoryDiagnostics {
  std::int64_t ObservedUnixMs = 0;
  std::uint64_t HeapAllocBytes = 0, HeapInuseBytes = 0, HeapIdleBytes = 0, HeapReleasedBytes = 0,
                HeapSysBytes = 0, StackInuseBytes = 0, StackSysBytes = 0, SysBytes = 0,
                TotalAllocBytes = 0, NextGCBytes = 0, HeapObjects = 0, Mallocs = 0, Frees = 0;
  std::uint32_t NumGC = 0;
  std::uint64_t PauseTotalNs = 0;
  double GCCPUFraction = 0;
  std::int64_t Threads = 1;
  std::int64_t NumForeignCall = 0;
};

// A reading of the process now, stamped `now`.
RuntimeMemoryDiagnostics CaptureRuntimeMemoryDiagnostics(Time now);
// Compact JSON, keys in the file's order, without the final newline.
std::string EncodeRuntimeMemoryDiagnostics(const RuntimeMemoryDiagnostics& d);

// Takes a reading and replaces the statistics file (mode 0644). Nothing when `data_dir` is
// empty.
Result<> WriteRuntimeMemoryDiagnostics(const std::filesystem::path& data_dir, Time now);

struct RuntimeMemoryProfileRequest {
  std::int64_t Version = 0;
  std::string Token;   // lower case
  std::string Action;  // "", "start" or "stop"
};

// 32 characters of 0-9 and a-f (the caller trims and lower-cases first).
bool ValidRuntimeMemoryProfileToken(std::string_view token);
// Trimmed and lower-cased: "", "start" or "stop"; else "unsupported GUI transport
// telemetry action <quoted>".
Result<std::string> NormalizeGUITransportTelemetryAction(std::string_view action);
// Checks a request's bytes in order: 1 to 4096 bytes, JSON, version 1, token, action.
Result<RuntimeMemoryProfileRequest> DecodeRuntimeMemoryProfileRequest(ByteView data);
// Reads the request file (a regular file, not through a link, without waiting) and
// decodes it.
Result<RuntimeMemoryProfileRequest> ReadRuntimeMemoryProfileRequest(
    const std::filesystem::path& path);

struct RuntimeMemoryProfileResult {
  std::string Token;
  std::int64_t ObservedUnixMs = 0;
  bool Success = false;
  std::string Error;
  std::int64_t PID = 0;
  std::string Executable;
  std::string CaptureDir, HeapProfile, AllocsProfile, ThreadsText;  // on success
  std::optional<observability::GUITransportTelemetrySnapshot> GUITransport;
};
// Compact JSON, keys in the file's order, without the final newline.
std::string EncodeRuntimeMemoryProfileResult(const RuntimeMemoryProfileResult& r);

// Writes one profile ("heap", "allocs" or "threads") to `path` (mode 0644), stamped with
// `now`, the time its capture folder is named after.
Result<> WriteRuntimeProfile(const std::filesystem::path& path, std::string_view profile, Time now);
// Captures the three profiles into a fresh "capture-<time>" folder of `root`, published by
// one rename, and prunes the root to the newest captures.
Result<RuntimeMemoryProfileResult> CaptureRuntimeMemoryProfiles(const std::filesystem::path& root,
                                                                Time now);
// Deletes the oldest "capture-" folders of `root` until `keep` (at least 1) remain.
void PruneRuntimeMemoryProfileCaptures(const std::filesystem::path& root, int keep);
// Replaces the result file (compact JSON and a newline, mode 0644).
Result<> WriteRuntimeMemoryProfileResult(const std::filesystem::path& path,
                                         const RuntimeMemoryProfileResult& result);

// Answers a waiting request, if any: deletes it, captures, switches `telemetry` as asked
// and writes the result. Nothing when `data_dir` is empty or no request waits.
Result<> ProcessRuntimeMemoryProfileRequest(const std::filesystem::path& data_dir, Time now,
                                            observability::GUITransportTelemetry& telemetry);

}  // namespace marlix::core::detail
