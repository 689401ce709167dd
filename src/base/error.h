// Errors as values: a message, an optional kind and the errors it wraps.
//
// Every failing step prefixes itself to its cause ("create message id: " + cause) and
// keeps the cause, so a caller can still ask whether a known error (a sentinel or a
// kind such as a time-out) is somewhere down the chain.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlix {

// Kinds that callers branch on. Most errors have none (kOther).
enum class ErrorCode {
  kOther = 0,
  kTimeout,           // an I/O deadline passed (socket read or write)
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // the context's deadline passed
  kEndOfStream,       // clean end of input before anything of the next item was read
  kUnexpectedEnd,     // input ended in the middle of an item
  kClosed,            // the resource was closed (locally)
  kNotExist,          // a file or entry does not exist
  kExist,             // a file or entry already exists
  kPermission,        // the operating system refused access
};

// `text` with a leading capital lowered (not an acronym's), for system messages.
std::string LowerFirst(std::string text);

// Short lower-case name of a kind, for tests and diagnostics.
std::string_view ErrorCodeName(ErrorCode code);

// An immutable error value, cheap to copy (copies share one node). Identity is the
// node: a sentinel defined once and returned by copy is recognised with Is() through
// any depth of wrapping.
class Error {
 public:
  // A leaf error with a message and a kind.
  explicit Error(std::string message, ErrorCode code = ErrorCode::kOther);

  // "<what>: <cause message>", keeping the cause and inheriting its kind.
  static Error Wrap(std::string_view what, const Error& cause);
  // An error with a message of the caller's own making (for forms such as
  // "<cause>: have 1, need 2") that still wraps the cause and inherits its kind.
  static Error WithCause(std::string message, const Error& cause);
  // Several errors, one message per line; Is() looks into every one of them.
  // Joining one error returns it unchanged.
  static Error Join(std::vector<Error> errors);
  // An error for errno: strerror(errnum) with its first letter lower-cased, kind from
  // the number.
  static Error FromErrno(int errnum);
  // "<what>: <strerror(errnum)>".
  static Error FromErrno(std::string_view what, int errnum);

  const std::string& message() const { return node_->message; }
  ErrorCode code() const { return node_->code; }
  // The directly wrapped error, or nullptr for a leaf (first of a joined list).
  const Error* cause() const;
  const std::vector<Error>& causes() const { return node_->causes; }

  // True when this error or anything it wraps is `target` (the same node).
  bool Is(const Error& target) const;
  // True when this error or anything it wraps has the kind.
  bool Is(ErrorCode code) const;

  // Same node (identity), not same text.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    ErrorCode code = ErrorCode::kOther;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthands for `return Fail(...)` in functions returning Result<T>.
inline std::unexpected<Error> Fail(std::string message, ErrorCode code = ErrorCode::kOther) {
  return std::unexpected(Error(std::move(message), code));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> Fail(std::string_view what, const Error& cause) {
  return std::unexpected(Error::Wrap(what, cause));
}

// True when `result` failed with `target` somewhere in its chain.
template <class T>
bool FailedWith(const Result<T>& result, const Error& target) {
  return !result.has_value() && result.error().Is(target);
}
template <class T>
bool FailedWith(const Result<T>& result, ErrorCode code) {
  return !result.has_value() && result.error().Is(code);
}

// Errors every layer shares. Returned by copy so Is() recognises them.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrEndOfStream();       // "EOF"
const Error& ErrUnexpectedEnd();     // "unexpected EOF"
const Error& ErrClosed();            // "use of closed network connection"
const Error& ErrTimeout();           // "i/o timeout"

}  // namespace marlix
