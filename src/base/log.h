// The structured logger: one JSON object per line with the record's local time, level and
// message, then the caller's attributes in the caller's order:
//
//   {"time":"2026-01-05T10:30:12.5071234+01:00","level":"INFO","msg":"peer connected",
//    "peer":"203.0.113.10:6346","retry_in":30000000000}
//
//   logger.Info("peer connected", {{"peer", addr}, {"retry_in", 30s}, {"error", err}});
//
// Values: text as strings, integers and booleans as numbers and literals, doubles in the
// JSON number form (NaN and infinities, which have none, as the string
// "!ERROR:json: unsupported value: NaN"), durations as integer nanoseconds, times as
// FormatRFC3339Local text, errors as their message, lists of text as arrays (an empty list
// as []). Text is escaped without HTML escapes and with every control byte escaped, so a
// record always stays on one line.
//
// The threshold is INFO: DEBUG records are dropped before they are formatted (the caller
// still builds the attribute values; check Enabled first when one is costly).
//
// Components receive a `Logger` by value: it is a small handle sharing one sink (and the
// clock), cheap to copy, and a default-constructed Logger discards everything.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"

namespace marlix {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LogLevelName(LogLevel level);

// One attribute value; converts implicitly from the types callers log.
class LogValue {
 public:
  struct Null {};
  using Storage = std::variant<Null, std::string, std::int64_t, std::uint64_t, bool, double,
                               Duration, Time, std::vector<std::string>>;

  LogValue() = default;
  LogValue(std::string s) : v_(std::move(s)) {}
  LogValue(std::string_view s) : v_(std::string(s)) {}
  LogValue(const char* s) : v_(std::string(s != nullptr ? s : "")) {}
  // Other pointers would silently become bools; a char is ambiguous between a number and
  // text. Both are refused at compile time.
  template <class T>
  requires(!std::same_as<std::remove_cv_t<T>, char>) LogValue(T*)
  = delete;
  LogValue(char) = delete;
  LogValue(bool b) : v_(b) {}
  template <std::signed_integral I>
  requires(!std::same_as<I, char>) LogValue(I i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool> && !std::same_as<U, char>) LogValue(U u)
      : v_(static_cast<std::uint64_t>(u)) {}
  template <std::floating_point F>
  LogValue(F f) : v_(static_cast<double>(f)) {}
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  template <class D>
  LogValue(std::chrono::sys_time<D> t) : v_(std::chrono::time_point_cast<Duration>(t)) {}
  LogValue(const Error& e) : v_(e.message()) {}
  // An absent error is logged as null.
  LogValue(const std::optional<Error>& e) {
    if (e) v_ = e->message();
  }
  LogValue(std::vector<std::string> list) : v_(std::move(list)) {}

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

struct LogAttr {
  std::string key;  // lower-case words joined by underscores: "peer", "retry_in"
  LogValue value;
};

// Formats one record: the JSON object and a final line feed.
std::string FormatLogRecord(Time time, LogLevel level, std::string_view msg,
                            std::span<const LogAttr> attrs);

// Where records go.
// Thread-safety: Write is called from many threads at once and must keep each record whole.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // One whole record, ending in a line feed. Failures are the sink's to swallow.
  virtual void Write(std::string_view record) = 0;
};

// Keeps every record in memory, for tests.
// Thread-safety: safe from any thread.
class CaptureLogSink final : public LogSink {
 public:
  void Write(std::string_view record) override;
  // The records so far, each without its final line feed.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Thread-safety: safe from any thread; copies share the sink.
class Logger {
 public:
  // Discards every record.
  Logger() = default;
  // Writes records to `sink`, timed by `clock`, which must outlive the logger and its copies.
  explicit Logger(std::shared_ptr<LogSink> sink, const Clock& clock = SystemClock())
      : sink_(std::move(sink)), clock_(&clock) {}

  static Logger Discard() { return Logger(); }

  // False for DEBUG and for a discarding logger: callers may skip building costly values.
  bool Enabled(LogLevel level) const { return sink_ != nullptr && level >= LogLevel::kInfo; }

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    LogAttrs(level, msg, std::span<const LogAttr>(attrs.begin(), attrs.size()));
  }
  // The same with attributes collected beforehand.
  void LogAttrs(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) const;

  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kError, msg, attrs);
  }

 private:
  std::shared_ptr<LogSink> sink_;
  const Clock* clock_ = nullptr;
};

// The process's logger and the function that closes its file.
struct LoggerHandle {
  Logger logger;
  // Closes the log file and returns the close error; records logged afterwards are lost.
  // Call once: a second call fails with "close <path>: file already closed".
  std::function<Result<>()> close;
};

// Creates `log_dir` with any missing parents (0755) and opens marlix.log in it for
// appending (created 0644, never truncated). Each record is written to the file and then
// the same bytes to standard output; when the file write fails the record goes to neither.
// Errors: "log directory is empty", "create log directory: mkdir <path>: <cause>",
// "open log file \"<path>\": open <path>: <cause>".
Result<LoggerHandle> NewLogger(std::string_view log_dir, const Clock& clock = SystemClock());

}  // namespace marlix
