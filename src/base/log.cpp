/*
 * Turns log calls into one-line JSON records and sends them to a sink. Logger checks the level,
 * takes the time from its clock, has FormatLogRecord build the whole line and passes it to the
 * sink in a single Write. NewLogger creates the folder, opens the file and returns a logger
 * together with a function that closes the file; both use the same sink. CaptureLogSink keeps the
 * records in memory instead. Both sinks here guard their state with a mutex.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace marlix {
namespace {

template <class Int>
void appendDecimal(std::string& out, Int v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendValue(std::string& out, const LogValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(LogValue::Null) const { out.append("null"); }
    void operator()(const std::string& s) const { AppendLogJsonString(out, s); }
    void operator()(std::int64_t i) const { appendDecimal(out, i); }
    void operator()(std::uint64_t u) const { appendDecimal(out, u); }
    void operator()(bool b) const { out.append(b ? "true" : "false"); }
    void operator()(double d) const {
      if (AppendJsonFloat(out, d)) return;
      // A value JSON cannot hold still leaves a readable record.
      const char* text = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
      // Written as a string, because a bare NaN or Inf would make the whole line invalid JSON.
      AppendLogJsonString(out, std::string("!ERROR:json: unsupported value: ") + text);
    }
    // A bare integer in the ticks of Duration, with no unit in the record.
    void operator()(Duration d) const { appendDecimal(out, d.count()); }
    void operator()(Time t) const { AppendLogJsonString(out, FormatRFC3339Local(t)); }
    void operator()(const std::vector<std::string>& list) const {
      out.push_back('[');
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendJsonString(out, list[i], /*escape_html=*/false);
      }
      out.push_back(']');
    }
  };
  std::visit(Visitor{out}, value.storage());
}

// Writes all of `data` to `fd`; false on any failure.
bool writeAll(int fd, std::string_view data) {
  // write may take only part of the data, so the loop drops what was taken and goes on with the
  // rest. A call interrupted by a signal is repeated; a result of 0 counts as failure, which keeps
  // the loop from spinning.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The log file, mirrored to standard output.
// Thread-safety: safe from any thread; mu_ is held for a whole record (file and standard
// output), so records never interleave in either.
class FileLogSink final : public LogSink {
 public:
  FileLogSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileLogSink() override {
    // Closes the file only if Close has not done so already.
    if (fd_ >= 0) ::close(fd_);
  }
  FileLogSink(const FileLogSink&) = delete;
  FileLogSink& operator=(const FileLogSink&) = delete;

  void Write(std::string_view record) override {
    MutexLock lock(mu_);
    if (fd_ < 0) return;  // closed: the record is lost
    // The file comes first: if it cannot take the record, standard output does not get it either.
    // A failure on standard output is ignored.
    if (!writeAll(fd_, record)) return;
    (void)writeAll(STDOUT_FILENO, record);
  }

  Result<> Close() {
    MutexLock lock(mu_);
    if (fd_ < 0) return Fail("close " + path_ + ": file already closed", ErrorCode::kClosed);
    const int rc = ::close(fd_);
    // Saved at once, since building the message below may change errno.
    const int err = errno;
    // The number may be given to another file after close, so keeping it would let a later Write
    // or the destructor hit that file.
    fd_ = -1;  // closed even when close reports an error
    if (rc != 0) return Fail(Error::FromErrno("close " + path_, err));
    return {};
  }

 private:
  Mutex mu_;
  int fd_ GUARDED_BY(mu_);  // -1 once closed
  const std::string path_;
};

// Creates `path` and its missing parents, parents first; an existing folder is fine.
Result<> mkdirAll(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as a folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir " + path, ENOTDIR));
  }
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;  // trailing separators
  // For "a/b/" i ends at 3 and j at 2, so the parent is "a". For "/x" j is 1 and for "x" it is 0;
  // neither has a parent to make, which ends the recursion.
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;  // the last element
  if (j > 1) {
    if (auto parent = mkdirAll(path.substr(0, j - 1)); !parent) return parent;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    // Kept before lstat, which may overwrite errno; the error reported must be the one from mkdir.
    const int err = errno;
    // "dir/." and a folder made meanwhile by someone else end up here.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir " + path, err));
  }
  return {};
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, which is then logged as INFO.
  return "INFO";
}

// Attributes follow the three fixed fields in the order given, and a repeated key is written again
// rather than merged. Line breaks inside texts are escaped, so the only real one is at the end and
// each record is one line.
std::string FormatLogRecord(Time time, LogLevel level, std::string_view msg,
                            std::span<const LogAttr> attrs) {
  std::string out;
  out.reserve(96 + msg.size() + attrs.size() * 32);
  out.append("{\"time\":");
  AppendLogJsonString(out, FormatRFC3339Local(time));
  out.append(",\"level\":");
  AppendLogJsonString(out, LogLevelName(level));
  out.append(",\"msg\":");
  AppendLogJsonString(out, msg);
  for (const LogAttr& attr : attrs) {
    out.push_back(',');
    AppendLogJsonString(out, attr.key);
    out.push_back(':');
    appendValue(out, attr.value);
  }
  out.append("}\n");
  return out;
}

void CaptureLogSink::Write(std::string_view record) {
  // Removes just the one newline that ends a record; an empty record is kept as an empty line.
  if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
  MutexLock lock(mu_);
  lines_.emplace_back(record);
}

std::vector<std::string> CaptureLogSink::Lines() const {
  MutexLock lock(mu_);
  return lines_;
}

void CaptureLogSink::Clear() {
  MutexLock lock(mu_);
  lines_.clear();
}

void Logger::LogAttrs(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) const {
  // Comes first so that a disabled level costs neither a clock reading nor any formatting.
  if (!Enabled(level)) return;
  sink_->Write(FormatLogRecord(clock_->Now(), level, msg, attrs));
}

Result<LoggerHandle> NewLogger(std::string_view log_dir, const Clock& clock) {
  if (log_dir.empty()) return Fail("log directory is empty");
  if (auto made = mkdirAll(std::string(log_dir)); !made) {
    return Fail("create log directory", made.error());
  }
  const std::string path =
      (std::filesystem::path(log_dir) / "marlix.log").lexically_normal().string();
  // O_APPEND keeps the records of earlier runs and puts each write at the end of the file;
  // O_CLOEXEC keeps the descriptor out of programs started with exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    return Fail("open log file " + Quote(path), Error::FromErrno("open " + path, err));
  }
  auto sink = std::make_shared<FileLogSink>(fd, path);
  // The closing function holds its own reference to the sink, so it can still be called after the
  // logger is gone. Records logged after closing are dropped.
  return LoggerHandle{Logger(sink, clock), [sink] { return sink->Close(); }};
}

}  // namespace marlix
