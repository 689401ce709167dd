// Private to net/: the shared machinery of TcpConn, TcpListener and UdpSocket.
//
// A socket descriptor in non-blocking mode, waited on with ppoll together with one eventfd
// per direction. Close and deadline changes write to the eventfds, so a thread blocked in
// a wait wakes at once and re-reads the state; the descriptor is never closed under a
// thread that still uses it (the fd number could be reused by another socket meanwhile):
// every operation holds a reference, and the last one out after Close closes it.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "net/conn.h"

namespace marlix::net {

// An operating-system error in this system's style: "<what>: <strerror, first letter in
// lower case>" (just the text when `what` is empty), with the kind Error::FromErrno gives.
Error SysError(std::string_view what, int errnum);

// Thread-safety: every method is safe from any thread. Wait(kRead) is used by one thread
// at a time, Wait(kWrite) likewise (each side drains its own eventfd).
class SocketCore {
 public:
  enum Side { kRead = 0, kWrite = 1 };

  // Takes ownership of `fd`, which must be non-blocking; closes it on failure.
  static Result<std::unique_ptr<SocketCore>> Make(int fd);
  ~SocketCore();
  SocketCore(const SocketCore&) = delete;
  SocketCore& operator=(const SocketCore&) = delete;

  // Holds the descriptor open while alive. False when the socket was already closed.
  class Op {
   public:
    explicit Op(SocketCore& core);
    ~Op();
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    explicit operator bool() const { return ok_; }

   private:
    SocketCore& core_;
    bool ok_;
  };

  // Only while an Op is held.
  int fd() const { return fd_; }
  bool closed() const { return (state_.load(std::memory_order_acquire) & kClosedBit) != 0; }

  // True when the side's deadline is set and has passed.
  bool DeadlinePassed(Side side) const;
  // Stores the deadline and wakes a waiter of that side. ErrClosed after Close.
  Result<> SetDeadline(Side side, Deadline t);

  // Waits (holding an Op) until the descriptor reports `events` or an error, the side's
  // deadline passes, or the side is woken. Returns ok in every such case: the caller
  // re-checks closed(), the deadline and the context, then retries its system call.
  Result<> Wait(Side side, short events);
  // Sleeps for `d` unless the side is woken first (Close, a deadline change, a context
  // callback). Only while an Op is held.
  void Pause(Side side, Duration d);
  // Wakes a waiter of `side` (from any thread; an Op must be held by someone, for example
  // by the waiter that registered the callback calling this).
  void Wake(Side side);

  // Runs `call` (a system call on fd() returning ssize_t and setting errno) until it
  // returns a count, waiting for `side` to be ready between tries. Fails with ErrClosed,
  // ErrTimeout (the side's deadline) or the system error. Only while an Op is held.
  template <class Call>
  Result<ssize_t> Retry(Side side, Call call);

  // Marks the socket closed, wakes both sides; the descriptor closes when the last Op
  // ends. ErrClosed when already closed.
  Result<> Close();

 private:
  static constexpr std::uint64_t kClosedBit = std::uint64_t{1} << 63;
  static constexpr std::int64_t kNone = INT64_MAX;

  SocketCore(int fd, int efd_read, int efd_write);
  void endOp();
  void release();

  const int fd_;
  const int efd_[2];
  std::atomic<std::uint64_t> state_{0};  // closed bit | operations in flight
  std::atomic<bool> released_{false};
  std::atomic<std::int64_t> deadline_ns_[2] = {kNone, kNone};  // steady clock, ns
  std::atomic<bool> waiting_[2] = {false, false};              // a thread is in Wait(side)
};

template <class Call>
Result<ssize_t> SocketCore::Retry(Side side, Call call) {
  const short events = side == kRead ? POLLIN : POLLOUT;
  for (;;) {
    if (closed()) return Fail(ErrClosed());
    if (DeadlinePassed(side)) return Fail(ErrTimeout());
    ssize_t n = call();
    if (n >= 0) return n;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (auto w = Wait(side, events); !w) return Fail(w.error());
      continue;
    }
    // A Close from another thread can make the call fail with an unrelated errno.
    if (closed()) return Fail(ErrClosed());
    return Fail(SysError("", err));
  }
}

// The local endpoint to bind for `address` ("host:port", ":port", or empty for any port):
// an empty host is the unspecified address of the family; a name is resolved in the
// family (its first address). `v6` picks IPv6, else IPv4.
Result<Endpoint> BindEndpoint(std::string_view address, bool v6);

// A socket address of `ep` for a socket of family `v6` (IPv4 addresses of an IPv4 socket
// are written unmapped). Fails when the address does not belong to the family.
Result<socklen_t> SockaddrFor(const Endpoint& ep, bool v6, sockaddr_storage* out);

// A non-blocking socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to `address` as for
// BindEndpoint, IPv6 sockets IPv6-only, stream sockets with SO_REUSEADDR so a restarted
// node gets its port back; `local` is the address the kernel bound (the port chosen).
struct BoundSocket {
  std::unique_ptr<SocketCore> core;
  Endpoint local;
};
Result<BoundSocket> BindSocket(std::string_view address, bool v6, int type);

}  // namespace marlix::net
