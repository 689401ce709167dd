#include "base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/log.h"

namespace marlix {
namespace fs = std::filesystem;
namespace {

// Name clashes among random names are rare; this many in a row means something else
// is wrong (a folder full of leftovers) and the write fails instead of spinning.
constexpr int kTempNameAttempts = 100;
// Copies of one file set aside within one tick of the clock; more means something else is
// wrong.
constexpr std::int64_t kMoveAsideAttempts = 1000;

// Closes a descriptor on scope exit unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result; the guard no longer owns the descriptor.
  int Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

Error pathError(std::string_view op, const fs::path& path, int errnum) {
  return Error::FromErrno(fmt::format("{} {}", op, path.string()), errnum);
}

Result<> writeAll(int fd, ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> fsyncRetry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(errno));
  }
  return {};
}

struct TempFile {
  fs::path path;
  int fd;
};

Result<TempFile> createTemp(const fs::path& dir, const std::string& base,
                            const std::string& prefix) {
  for (int i = 0; i < kTempNameAttempts; ++i) {
    std::uint32_t random = 0;
    if (auto r = FillRandom({reinterpret_cast<std::uint8_t*>(&random), sizeof random}); !r)
      return Fail(fmt::format("create temporary file in {}", dir.string()), r.error());
    fs::path path = dir / (prefix.empty() ? fmt::format("{}.{}.tmp", base, random)
                                          : fmt::format("{}{}.tmp", prefix, random));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{std::move(path), fd};
    if (errno == EEXIST) continue;
    return Fail(pathError("create temporary file", path, errno));
  }
  return Fail(fmt::format("create temporary file in {}: {} names in a row were taken", dir.string(),
                          kTempNameAttempts),
              ErrorCode::kExist);
}

Result<> systemRename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::FromErrno(errno));
  return {};
}

Result<> syncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open folder", dir, errno));
  FdGuard guard(fd);
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Some file systems (network and FUSE mounts) cannot flush a folder at all; there is
    // nothing more to make durable, and failing every write there would stop the node.
    if (errno == EINVAL || errno == ENOTSUP) return {};
    return Fail(fmt::format("sync folder {}", dir.string()), Error::FromErrno(errno));
  }
  return {};
}

// The step's own description in front of `e`, when the caller gave one.
Error named(const std::string& step, Error e) {
  return step.empty() ? std::move(e) : Error::Wrap(step, e);
}

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<> Write(ByteView data) override { return writeAll(fd_, data); }

 private:
  int fd_;
};

// Fills the temporary file at `path` through its writer and returns the filler's error.
using TempFiller = std::function<Result<>(Writer&, const fs::path& path)>;

// Fills, flushes and closes the temporary file, leaving its removal to the caller.
Result<> fillTemp(FdGuard& fd, const fs::path& path, const TempFiller& fill,
                  const AtomicWriteOptions& options) {
  const auto& steps = options.step_names;
  FdWriter writer(fd.get());
  if (auto r = fill(writer, path); !r) return r;
  if (options.mode && ::fchmod(fd.get(), static_cast<mode_t>(*options.mode)) != 0)
    return Fail(named(steps.write, pathError("chmod", path, errno)));
  if (auto r = fsyncRetry(fd.get()); !r)
    return Fail(named(steps.sync, Error::Wrap(fmt::format("sync {}", path.string()), r.error())));
  if (fd.Close() != 0) return Fail(named(steps.close, pathError("close", path, errno)));
  return {};
}

Result<> replaceAtomically(const fs::path& target, const TempFiller& fill,
                           const AtomicWriteOptions& options) {
  const fs::path base = target.filename();
  if (base.empty() || base == "." || base == "..")
    return Fail(fmt::format("replace {}: not a file path", target.string()));
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

  auto temp = createTemp(dir, base.string(), options.temp_prefix);
  if (!temp) return Fail(named(options.step_names.create, temp.error()));
  FdGuard fd(temp->fd);
  const fs::path& temp_path = temp->path;
  auto discard = [&](Error e) {
    ::unlink(temp_path.c_str());
    return std::unexpected(std::move(e));
  };

  if (auto r = fillTemp(fd, temp_path, fill, options); !r) return discard(r.error());

  const int tries = options.rename_tries < 1 ? 1 : options.rename_tries;
  Result<> renamed;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    renamed = options.rename ? options.rename(temp_path, target) : systemRename(temp_path, target);
    if (renamed) break;
    // No pause after the last attempt: it would only delay the error.
    if (attempt < tries) std::this_thread::sleep_for(attempt * options.retry_pause);
  }
  if (!renamed) {
    return discard(named(
        options.step_names.replace,
        Error::Wrap(fmt::format("rename {} to {}{}", temp_path.string(), target.string(),
                                tries > 1 ? fmt::format(" ({} tries)", tries) : std::string()),
                    renamed.error())));
  }
  // The new content is in place; a failing folder flush only means the rename may not
  // yet be durable, which the caller learns about (the next write repeats it anyway).
  return syncDir(dir);
}

}  // namespace

Result<> WriteFileAtomic(const fs::path& target, ByteView data, const AtomicWriteOptions& options) {
  return replaceAtomically(
      target,
      [&](Writer& w, const fs::path& path) -> Result<> {
        if (auto r = w.Write(data); !r) {
          return Fail(named(options.step_names.write,
                            Error::Wrap(fmt::format("write {}", path.string()), r.error())));
        }
        return {};
      },
      options);
}

Result<> WriteFileAtomicStream(const fs::path& target, const std::function<Result<>(Writer&)>& fill,
                               const AtomicWriteOptions& options) {
  return replaceAtomically(
      target, [&](Writer& w, const fs::path&) { return fill(w); }, options);
}

const Error& ErrFileTooLarge() {
  static const Error e("file exceeds size limit");
  return e;
}

namespace {

Result<Bytes> readOpenFile(int fd, const fs::path& path, std::size_t limit) {
  Bytes out;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // A file known to be too large is refused before a byte of it is read.
  if (regular && static_cast<std::uint64_t>(st.st_size) > limit)
    return Fail(Error::WithCause(
        fmt::format("read {}: file exceeds {} bytes", path.string(), limit), ErrFileTooLarge()));
  if (regular && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[65536];
  for (;;) {
    // Ask for at most one byte past the limit: enough to tell that the file is too large
    // without reading (or holding) any more of it.
    std::size_t want = sizeof chunk;
    if (limit - out.size() < want) want = limit - out.size() + 1;
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(pathError("read", path, errno));
    }
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > limit - out.size())
      return Fail(Error::WithCause(
          fmt::format("read {}: file exceeds {} bytes", path.string(), limit), ErrFileTooLarge()));
    out.insert(out.end(), chunk, chunk + n);
  }
}

}  // namespace

Result<Bytes> ReadFileBytes(const fs::path& path, std::size_t limit) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return Fail(pathError("open", path, errno));
  FdGuard fd(raw);
  return readOpenFile(fd.get(), path, limit);
}

Result<Bytes> ReadDroppedFile(const fs::path& path, std::size_t limit) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) return Fail(pathError("open", path, errno));
  FdGuard fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{}: not a regular file", path.string()));
  return readOpenFile(fd.get(), path, limit);
}

Result<std::string> ReadFileText(const fs::path& path, std::size_t limit) {
  auto bytes = ReadFileBytes(path, limit);
  if (!bytes) return Fail(bytes.error());
  return std::string(AsText(*bytes));
}

Result<fs::path> MoveAside(const fs::path& path, Time now) {
  const std::int64_t first = now.time_since_epoch().count();
  for (std::int64_t n = first;; ++n) {
    fs::path aside = path;
    aside += fmt::format(".corrupt-{}", n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      return aside;
    int err = errno;
    // A file system without the no-replace form: a plain rename, which may replace.
    if (err == EINVAL && ::rename(path.c_str(), aside.c_str()) == 0) return aside;
    if (err == EINVAL) err = errno;
    // Only an earlier copy (a regular file) is stepped around; anything else in the way is
    // the failure it looks like.
    struct stat st {};
    const bool earlier_copy =
        err == EEXIST && ::lstat(aside.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!earlier_copy || n - first >= kMoveAsideAttempts)
      return Fail(
          Error::FromErrno(fmt::format("move aside {} to {}", path.string(), aside.string()), err));
  }
}

Result<fs::path> SetAsideUnreadableFile(const Logger& logger, const fs::path& path,
                                        const Error& cause, const UnreadableFileNote& note,
                                        Time now) {
  auto aside = MoveAside(path, now);
  if (!aside) {
    std::string_view kept = note.outcome_if_kept.empty() ? note.outcome : note.outcome_if_kept;
    logger.Error(fmt::format("unreadable {} could not be moved aside; {}", note.what, kept),
                 {{"path", path.string()},
                  {"lost", note.lost},
                  {"error", cause},
                  {"move_error", aside.error()}});
    return Fail(aside.error());
  }
  logger.Warn(fmt::format("unreadable {} moved aside; {}", note.what, note.outcome),
              {{"path", path.string()},
               {"moved_to", aside->string()},
               {"lost", note.lost},
               {"error", cause}});
  return aside;
}

namespace {

// Whether `name` is "<base>.<digits>.tmp" with the digits of a 32-bit number, as
// createTemp writes it.
bool isOwnTempName(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem)) return false;
  name.remove_prefix(stem.size());
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  if (name.empty() || name.size() > 10) return false;
  if (name.size() > 1 && name[0] == '0') return false;
  std::uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value <= UINT32_MAX;
}

}  // namespace

Result<std::vector<fs::path>> RemoveStaleTempFiles(const fs::path& target,
                                                   std::string_view temp_prefix) {
  const std::string base = target.filename().string();
  if (base.empty() || base == "." || base == "..")
    return Fail(
        fmt::format("remove stale temporary files of {}: not a file path", target.string()));
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // What comes before the random digits, as createTemp writes it.
  const std::string stem = temp_prefix.empty() ? base + "." : std::string(temp_prefix);
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return removed;
    return Fail(Error::FromErrno(fmt::format("list folder {}", dir.string()), ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!isOwnTempName(path.filename().string(), stem)) continue;
    // Never follows a link: only a file this process's writer could have made goes.
    std::error_code type_ec;
    if (!fs::is_regular_file(fs::symlink_status(path, type_ec))) continue;
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return Fail(pathError("remove stale temporary file", path, errno));
    }
    removed.push_back(path);
  }
  if (ec) return Fail(Error::FromErrno(fmt::format("list folder {}", dir.string()), ec.value()));
  return removed;
}

void LogStaleTempFileSweep(const Logger& logger, std::string_view what, const fs::path& where,
                           const Result<std::vector<fs::path>>& swept) {
  if (!swept) {
    logger.Warn(fmt::format("stale {} temporary files could not be removed", what),
                {{"path", where.string()}, {"error", swept.error()}});
    return;
  }
  if (swept->empty()) return;
  std::vector<std::string> names;
  for (const fs::path& p : *swept) names.push_back(p.filename().string());
  logger.Info(fmt::format("stale {} temporary files removed", what),
              {{"path", where.string()}, {"files", std::move(names)}});
}

Result<> EnsureDir(const fs::path& path, fs::perms mode) {
  if (path.empty()) return Fail("create folder: empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(pathError("create folder", path, ENOTDIR));
  }
  if (errno != ENOENT) return Fail(pathError("create folder", path, errno));
  fs::path parent = path.parent_path();
  // "a/b/" has the parent "a/b"; step past the trailing separator.
  if (!path.has_filename()) parent = parent.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto r = EnsureDir(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(pathError("create folder", path, err));
  }
  return {};
}

}  // namespace marlix
