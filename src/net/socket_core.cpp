/*
 * Lets several threads use, wait on and close one socket without its descriptor being closed under
 * a running call. state_ combines a count of running operations with a closed bit: each operation
 * holds an Op, Close sets the bit and wakes both sides, and the last Op to leave releases the
 * descriptors. Each side has an eventfd that interrupts a blocked poll when the socket closes or a
 * deadline moves. The functions at the end turn an address text into a bound socket owned by such
 * a core.
 */
#include "net/socket_core.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "net/resolver.h"

namespace marlix::net {
namespace {

std::int64_t steadyNanos(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t nowNanos() { return steadyNanos(std::chrono::steady_clock::now()); }

}  // namespace

// Takes ownership of fd even on failure: each error path closes it, so the caller must not.
Result<std::unique_ptr<SocketCore>> SocketCore::Make(int fd) {
  int r = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (r < 0) {
    // The error is built before close(), which may overwrite errno.
    Error err = SysError("eventfd", errno);
    ::close(fd);
    return Fail(err);
  }
  int w = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w < 0) {
    Error err = SysError("eventfd", errno);
    ::close(r);
    ::close(fd);
    return Fail(err);
  }
  return std::unique_ptr<SocketCore>(new SocketCore(fd, r, w));
}

SocketCore::SocketCore(int fd, int efd_read, int efd_write) : fd_(fd), efd_{efd_read, efd_write} {}

SocketCore::~SocketCore() { release(); }

SocketCore::Op::Op(SocketCore& core) : core_(core) {
  // Counting and reading the closed bit are one atomic step, leaving no gap for Close to release
  // the descriptors in between. A refused Op is counted as well, so its destructor always has
  // something to take back.
  std::uint64_t old = core_.state_.fetch_add(1, std::memory_order_acq_rel);
  ok_ = (old & kClosedBit) == 0;
}

SocketCore::Op::~Op() { core_.endOp(); }

void SocketCore::endOp() {
  std::uint64_t old = state_.fetch_sub(1, std::memory_order_acq_rel);
  // True for the last one out after closing: with two operations running, the first to leave sees
  // the bit plus 2 and the second the bit plus 1.
  if (old == (kClosedBit | 1)) release();
}

void SocketCore::release() {
  // Can be reached more than once, as when a late Op is refused on a closed core and leaves, or
  // from the destructor. The exchange lets one caller through; a second close could hit a
  // descriptor number already reused.
  if (released_.exchange(true, std::memory_order_acq_rel)) return;
  ::close(fd_);
  ::close(efd_[kRead]);
  ::close(efd_[kWrite]);
}

bool SocketCore::DeadlinePassed(Side side) const {
  std::int64_t d = deadline_ns_[side].load(std::memory_order_acquire);
  return d != kNone && nowNanos() >= d;
}

Result<> SocketCore::SetDeadline(Side side, Deadline t) {
  Op op(*this);
  if (!op) return Fail(ErrClosed());
  // An empty deadline is stored as kNone, which removes the limit.
  deadline_ns_[side].store(t ? steadyNanos(*t) : kNone, std::memory_order_seq_cst);
  // Sessions move deadlines around every message: wake only a thread that is (about to
  // be) blocked. Wait() raises waiting_ before it reads the deadline, so with both sides
  // sequentially consistent either it sees the new deadline or this sees it waiting.
  if (waiting_[side].load(std::memory_order_seq_cst)) Wake(side);
  return {};
}

// The signal stays in the eventfd until read, so one sent just before ppoll starts still ends that
// poll.
void SocketCore::Wake(Side side) {
  std::uint64_t one = 1;
  // A full counter (never in practice) still leaves the eventfd readable: the wake-up
  // is not lost, so the result can be ignored.
  [[maybe_unused]] ssize_t n = ::write(efd_[side], &one, sizeof one);
}

// Returns success alike for readiness, a wake-up, a passed deadline and a signal. The caller has
// to retry its operation and check for closing and the deadline itself.
Result<> SocketCore::Wait(Side side, short events) {
  pollfd fds[2] = {{fd_, events, 0}, {efd_[side], POLLIN, 0}};
  timespec ts{};
  timespec* timeout = nullptr;
  waiting_[side].store(true, std::memory_order_seq_cst);
  // Lowers the flag on every way out, early returns included.
  struct Unmark {
    std::atomic<bool>& flag;
    ~Unmark() { flag.store(false, std::memory_order_release); }
  } unmark{waiting_[side]};
  std::int64_t d = deadline_ns_[side].load(std::memory_order_seq_cst);
  if (d != kNone) {
    std::int64_t left = d - nowNanos();
    // A negative time would make ppoll fail with an error instead of returning at once.
    if (left <= 0) return {};
    // 1,500,000,000 ns, for example, becomes 1 s and 500,000,000 ns.
    ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
    timeout = &ts;
  }
  int r = ::ppoll(fds, 2, timeout, nullptr);
  if (r < 0) {
    if (errno == EINTR) return {};
    return Fail(SysError("poll", errno));
  }
  // Reading resets the counter, however many wake-ups it gathered; left unread, it would make the
  // next Wait return immediately.
  if (fds[1].revents & POLLIN) {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(efd_[side], &count, sizeof count);
  }
  return {};
}

// Sleeps for d without watching the socket; a wake-up on this side ends it early. waiting_ is not
// raised here, so it is Close, which wakes unconditionally, that can be relied on to cut it short.
void SocketCore::Pause(Side side, Duration d) {
  pollfd fd{efd_[side], POLLIN, 0};
  timespec ts{static_cast<time_t>(d.count() / 1'000'000'000),
              static_cast<long>(d.count() % 1'000'000'000)};
  if (::ppoll(&fd, 1, &ts, nullptr) > 0) {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(efd_[side], &count, sizeof count);
  }
}

Result<> SocketCore::Close() {
  Op op(*this);
  if (!op) return Fail(ErrClosed());
  // Two closers can both get past the check above; the old value shows which one set the bit, and
  // the other reports ErrClosed. This call's own Op keeps the descriptors open for the two
  // wake-ups that follow.
  std::uint64_t prev = state_.fetch_or(kClosedBit, std::memory_order_acq_rel);
  if (prev & kClosedBit) return Fail(ErrClosed());
  Wake(kRead);
  Wake(kWrite);
  return {};
}

Error SysError(std::string_view what, int errnum) {
  return what.empty() ? Error::FromErrno(errnum) : Error::FromErrno(what, errnum);
}

Result<Endpoint> BindEndpoint(std::string_view address, bool v6) {
  if (address.empty()) return Endpoint{v6 ? IpAddr::V6Unspecified() : IpAddr::V4Unspecified(), 0};
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto port = ParsePort(hp->port);
  if (!port) return Fail(port.error());
  if (hp->host.empty())
    return Endpoint{v6 ? IpAddr::V6Unspecified() : IpAddr::V4Unspecified(), *port};
  auto ips = SystemResolver().LookupHost(Context::Background(), hp->host,
                                         v6 ? LookupFamily::kIPv6 : LookupFamily::kIPv4);
  if (!ips) return Fail(ips.error());
  // front() is valid because LookupHost reports an empty list as an error.
  return Endpoint{ips->front(), *port};
}

Result<socklen_t> SockaddrFor(const Endpoint& ep, bool v6, sockaddr_storage* out) {
  // Catches both mismatches: an IPv4 address for an IPv6 socket and the reverse.
  if (v6 == ep.ip.Is4()) {
    return Fail(fmt::format("address {}: {}", ep.ip.String(),
                            v6 ? "non-IPv6 address" : "non-IPv4 address"));
  }
  // Unmap makes a mapped address give a sockaddr_in, which an AF_INET socket needs.
  return v6 ? ep.ToSockaddr(out) : ep.ip.Unmap().ToSockaddr(ep.port, out);
}

Result<BoundSocket> BindSocket(std::string_view address, bool v6, int type) {
  auto local = BindEndpoint(address, v6);
  if (!local) return Fail(local.error());
  sockaddr_storage ss;
  auto len = SockaddrFor(*local, v6, &ss);
  if (!len) return Fail(len.error());

  int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", errno));
  // From here the core owns fd, so the error returns below close it through the core's destructor.
  auto core = SocketCore::Make(fd);
  if (!core) return Fail(core.error());
  int one = 1;
  // Lets a listener bind again while connections of an earlier one linger in TIME_WAIT.
  if (type == SOCK_STREAM && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return Fail(SysError("setsockopt", errno));
  // Keeps IPv4 traffic off the IPv6 socket, so an IPv4 socket can hold the same port. It has to be
  // set before bind.
  if (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    return Fail(SysError("setsockopt", errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), *len) != 0) return Fail(SysError("bind", errno));
  // Asks for the address actually bound: with port 0 the kernel picks the port, and it is known
  // only now.
  socklen_t slen = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &slen) != 0)
    return Fail(SysError("getsockname", errno));
  auto bound = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), slen);
  if (!bound) return Fail("unexpected local address family");
  return BoundSocket{std::move(*core), *bound};
}

}  // namespace marlix::net
