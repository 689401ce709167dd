#include "storage/status_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "storage/detail/status_lock.h"

namespace marlix::storage {
namespace fs = std::filesystem;

// The largest status file Read accepts; a real one is under 1 KiB.
constexpr std::size_t kMaxStatusFileBytes = 1 << 20;
constexpr Duration kFirstReplacePause = std::chrono::milliseconds(2);
constexpr Duration kMaxReplacePause = std::chrono::milliseconds(25);

namespace detail {

std::string statusLockKey(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  return ToLower(absolute.lexically_normal().string());
}

std::shared_ptr<StatusFileLock> statusLockFor(const fs::path& path) {
  // The registry is only asked when a store is made; a store holds its own share of the
  // lock, so the registry's destruction at exit leaves every store working.
  static Mutex mu;
  static std::map<std::string, std::shared_ptr<StatusFileLock>> locks;
  MutexLock lock(mu);
  auto& entry = locks[statusLockKey(path)];
  if (!entry) entry = std::make_shared<StatusFileLock>();
  return entry;
}

}  // namespace detail

StatusStore::StatusStore(const fs::path& folder, const Clock& clock)
    : path_((folder / kStatusFileName).lexically_normal()),
      lock_(detail::statusLockFor(path_)),
      clock_(&clock) {}

Result<> StatusStore::Write(RuntimeStatus status) const {
  return WriteContext(Context::Background(), std::move(status));
}

Result<> StatusStore::WriteContext(const Context& ctx, RuntimeStatus status) const {
  if (auto r = ctx.Check(); !r) return r;
  WriterMutexLock lock(lock_->mu);
  if (auto r = ctx.Check(); !r) return r;

  status.UpdatedAt = clock_->Now();
  auto bytes = EncodeRuntimeStatus(status);
  if (!bytes) return Fail("encode runtime status", bytes.error());

  const fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  if (auto r = EnsureDir(dir); !r) return Fail("create status directory", r.error());
  if (!lock_->swept) {
    // Under the write lock no writer of this process has a temporary file in flight. A
    // failed sweep only leaves the leftovers where they are; the next run tries again.
    lock_->swept = true;
    (void)RemoveStaleTempFiles(path_);
  }

  // The move is retried here rather than by the writer's fixed count of tries: the wait is
  // bounded in time and ends at once when the context does.
  std::optional<Error> replace_error;
  AtomicWriteOptions options;
  options.step_names.create = "create temporary status file";
  options.step_names.write = "write temporary status file";
  options.step_names.sync = "sync temporary status file";
  options.step_names.close = "close temporary status file";
  options.rename = [&](const fs::path& from, const fs::path& to) -> Result<> {
    const SteadyTime deadline = clock_->SteadyNow() + kReplaceLimit;
    Duration pause = kFirstReplacePause;
    for (;;) {
      if (auto r = ctx.Check(); !r) {
        replace_error = r.error();
        return r;
      }
      if (std::rename(from.c_str(), to.c_str()) == 0) return {};
      const Error moved = Error::FromErrno(errno);
      if (clock_->SteadyNow() > deadline) {
        replace_error = Error::Wrap(
            fmt::format("replace runtime status after {}", FormatDuration(kReplaceLimit)), moved);
        return Fail(*replace_error);
      }
      if (auto r = SleepFor(ctx, *clock_, pause); !r) {
        replace_error = r.error();
        return r;
      }
      pause = std::min(pause * 2, kMaxReplacePause);
    }
  };
  auto written = WriteFileAtomic(path_, AsBytes(*bytes), options);
  // The writer has removed its temporary file; the move's own error goes out unchanged.
  if (!written && replace_error) return Fail(*replace_error);
  return written;
}

Result<RuntimeStatus> StatusStore::Read() const {
  ReaderMutexLock lock(lock_->mu);
  auto text = ReadFileText(path_, kMaxStatusFileBytes);
  if (!text) return Fail("read runtime status", text.error());
  auto status = DecodeRuntimeStatus(*text);
  if (!status) return Fail("decode runtime status", status.error());
  return status;
}

}  // namespace marlix::storage
