/*
 * Builds, combines and queries error values. An error is a handle on an immutable node, so
 * wrapping makes a new node that holds the old one as a cause, and the resulting tree can be
 * shared freely. Queries walk that tree from the top, matching either node identity or kind. The
 * shared sentinels work because each has one node for the whole process.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace marlix {

// There is no default case, so a compiler can warn when a new kind has no name here; a value
// outside the enum falls through to "unknown".
std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kOther:
      return "other";
    case ErrorCode::kTimeout:
      return "timeout";
    case ErrorCode::kCanceled:
      return "canceled";
    case ErrorCode::kDeadlineExceeded:
      return "deadline exceeded";
    case ErrorCode::kEndOfStream:
      return "end of stream";
    case ErrorCode::kUnexpectedEnd:
      return "unexpected end";
    case ErrorCode::kClosed:
      return "closed";
    case ErrorCode::kNotExist:
      return "not exist";
    case ErrorCode::kExist:
      return "exist";
    case ErrorCode::kPermission:
      return "permission";
  }
  return "unknown";
}

Error::Error(std::string message, ErrorCode code)
    : node_(std::make_shared<const Node>(Node{std::move(message), code, {}})) {}

Error Error::Wrap(std::string_view what, const Error& cause) {
  std::string message;
  message.reserve(what.size() + 2 + cause.message().size());
  message.append(what).append(": ").append(cause.message());
  return WithCause(std::move(message), cause);
}

// Copying the cause into the new node shares its node, which is what lets Is() find a sentinel
// below any number of wraps.
Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.code(), {cause}}));
}

// With two or more errors the top node has kind kOther whatever the parts are, so callers must ask
// Is(kind) instead of comparing code(). An empty list gives an error with an empty message and no
// causes.
Error Error::Join(std::vector<Error> errors) {
  if (errors.size() == 1) return errors.front();
  std::string message;
  for (const Error& e : errors) {
    if (!message.empty()) message.push_back('\n');
    message.append(e.message());
  }
  return Error(
      std::make_shared<const Node>(Node{std::move(message), ErrorCode::kOther, std::move(errors)}));
}

namespace {
ErrorCode CodeOfErrno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return ErrorCode::kNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorCode::kExist;
    case EACCES:
    case EPERM:
      return ErrorCode::kPermission;
    case ETIMEDOUT:
    // A socket with a receive or send timeout reports its expiry as EAGAIN, so it counts as a
    // time-out.
    case EAGAIN:
      return ErrorCode::kTimeout;
    case EBADF:
      return ErrorCode::kClosed;
    default:
      return ErrorCode::kOther;
  }
}
}  // namespace

std::string LowerFirst(std::string text) {
  // Messages are lower-case phrases; keep acronyms such as "RPC struct is bad".
  if (text.size() >= 1 && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error Error::FromErrno(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // The text is copied into a string here, before buf goes out of scope.
  return Error(LowerFirst(text), CodeOfErrno(errnum));
}

// Makes a leaf: the system text is folded into the message and only the kind is carried over, so
// cause() is nullptr.
Error Error::FromErrno(std::string_view what, int errnum) {
  Error cause = FromErrno(errnum);
  return Error(std::string(what) + ": " + cause.message(), cause.code());
}

// The pointer refers into the shared node and stays valid only while some copy of this error, or
// an error wrapping it, is alive.
const Error* Error::cause() const {
  return node_->causes.empty() ? nullptr : &node_->causes.front();
}

// Depth-first search. It ends because a node is immutable and can only hold errors that existed
// before it, so no cycle can form.
bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  for (const Error& c : node_->causes)
    if (c.Is(target)) return true;
  return false;
}

bool Error::Is(ErrorCode code) const {
  if (node_->code == code) return true;
  for (const Error& c : node_->causes)
    if (c.Is(code)) return true;
  return false;
}

// The function-local static is built once, on first use and thread-safely. Building a new Error
// per call would give each its own node, and Is() would no longer match.
const Error& ErrCanceled() {
  static const Error e("context canceled", ErrorCode::kCanceled);
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded", ErrorCode::kDeadlineExceeded);
  return e;
}
const Error& ErrEndOfStream() {
  static const Error e("EOF", ErrorCode::kEndOfStream);
  return e;
}
const Error& ErrUnexpectedEnd() {
  static const Error e("unexpected EOF", ErrorCode::kUnexpectedEnd);
  return e;
}
const Error& ErrClosed() {
  static const Error e("use of closed network connection", ErrorCode::kClosed);
  return e;
}
// Its kind differs from that of ErrDeadlineExceeded, so a check for kTimeout does not catch an
// expired context.
const Error& ErrTimeout() {
  static const Error e("i/o timeout", ErrorCode::kTimeout);
  return e;
}

}  // namespace marlix
