// A stream connection as every protocol layer sees it: bytes in both directions with
// deadlines, its two endpoints, and Close.
//
// TcpConn is the real one; protocol code takes a Conn so that a wrapper (for example one
// that adds a header to every answer it writes) or a test fake can stand in.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "net/endpoint.h"

namespace marlix::net {

// An absolute time on the steady clock after which reads or writes fail; none means
// they may block for ever.
using Deadline = std::optional<SteadyTime>;
inline constexpr Deadline kNoDeadline = std::nullopt;

// The contract shared by every implementation:
// - Read and Write follow base/io.h. A clean close by the peer makes Read fail with
//   ErrEndOfStream.
// - A passed deadline makes the blocked or next Read (Write) fail with an error that Is()
//   ErrTimeout (kind kTimeout). A deadline already in the past fails at once, even when
//   data is waiting. Setting a new deadline, from any thread, applies to an operation
//   that is already blocked.
// - After Close, Read, Write and the setters fail with an error that Is() ErrClosed, and
//   an operation blocked in another thread returns promptly with it.
// Thread-safety: one reader and one writer at a time; Close, the deadline setters and the
// endpoint getters from any thread.
class Conn : public Reader, public Writer {
 public:
  virtual Result<> SetReadDeadline(Deadline t) = 0;
  virtual Result<> SetWriteDeadline(Deadline t) = 0;
  // Both deadlines at once.
  virtual Result<> SetDeadline(Deadline t) = 0;
  // Ends the connection. Closing again fails with ErrClosed.
  virtual Result<> Close() = 0;

  // Writes as much of `parts`, in order, as the connection takes now without waiting, and
  // returns how many bytes that was (0 when it takes none). Errors as Write; after one the
  // stream is to be considered broken. This default writes everything with Write (and so
  // may wait): right for connections that never fill, such as wrappers of memory; a
  // wrapper of a real connection passes the call through.
  virtual Result<std::size_t> TryWritev(std::span<const ByteView> parts);
  // Waits until the connection can take more bytes. Fails with an error that Is()
  // ErrTimeout when the write deadline passes first, or ErrClosed after Close; may return
  // early (a deadline change wakes it), so callers try their write again. This default
  // returns at once.
  virtual Result<> WaitWritable();
  // Sends `count` bytes of the open file `in_fd` from `offset` (the file's read position is
  // neither used nor moved), within the write deadline, and returns how many went out:
  // fewer only when the file ends first. Errors as Write; bytes may have gone out before
  // one. This default reads the file in blocks and writes them with Write; TcpConn hands
  // the copy to the kernel (sendfile(2)).
  virtual Result<std::size_t> SendFile(int in_fd, std::int64_t offset, std::size_t count);
  virtual Endpoint LocalEndpoint() const = 0;
  virtual Endpoint RemoteEndpoint() const = 0;
};

}  // namespace marlix::net
