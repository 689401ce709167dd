/*
 * Runs both ends of a one-word exchange over a unix socket, so that a second start can have the
 * running program come forward. `Listen` claims the socket file and starts a thread, which takes
 * one client at a time, checks its user, reads the word, calls `on_raise` and writes one line
 * back. `AskRunningToRaise` mirrors this: connect, check the user, send, read, parse. Both sides
 * build the address with `placeOf` and move bytes through `readLine` and `writeAll`, which share
 * one deadline per exchange. An eventfd that nobody reads back carries the stop into the
 * listener's waits.
 */
#include "shell/raise_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "base/thread_name.h"

namespace marlix::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRaiseWord = "raise\n";
constexpr std::string_view kRaisedWord = "raised\n";
constexpr std::string_view kStoppingWord = "stopping\n";
constexpr std::string_view kAddressWord = "address ";
// A client's word is "raise\n"; anything longer is not it.
constexpr std::size_t kMaxRequestBytes = 16;
// "address " and a loopback address with its secret, far below this.
constexpr std::size_t kMaxAnswerBytes = 512;
// The only pages a running program names: its own, on loopback.
constexpr std::string_view kLoopbackPrefixes[] = {"http://127.0.0.1:", "http://[::1]:"};

// Sole owner of a descriptor, with -1 for none. Declaring the moves removes the implicit copies,
// so two objects never close the same number.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

using Clock = std::chrono::steady_clock;

// The socket's folder, held open: the file is named relative to it (a data folder can lie
// deeper than the 107 bytes a socket address holds, and then it is reached through the
// folder's descriptor in /proc).
struct SocketPlace {
  // Must stay open as long as `addr` is in use: for a long path `addr` names this descriptor's
  // number under /proc/self/fd. Moving the struct keeps the number, so the address stays valid.
  Fd dir;
  std::string name;
  sockaddr_un addr{};
  socklen_t addr_len = 0;
};

Result<SocketPlace> placeOf(const fs::path& path, std::string_view what) {
  SocketPlace place;
  place.name = path.filename().string();
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // O_PATH is enough here, since the folder serves only as an anchor for the *at calls and the
  // /proc path and is never read.
  place.dir = Fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!place.dir) return Fail(Error::FromErrno(what, errno));
  std::string target = path.string();
  // With a 108-byte `sun_path`, a path of 107 characters still fits with its terminating zero,
  // while one of 108 takes the /proc route.
  if (target.size() >= sizeof(place.addr.sun_path))
    target = "/proc/self/fd/" + std::to_string(place.dir.get()) + "/" + place.name;
  // The length is tested again because the file name alone can be too long even behind the short
  // /proc prefix. The name is empty for a path that ends in a slash.
  if (place.name.empty() || target.size() >= sizeof(place.addr.sun_path))
    return Fail(std::string(what) + ": socket name too long");
  place.addr.sun_family = AF_UNIX;
  std::memcpy(place.addr.sun_path, target.data(), target.size());
  // Counts the terminating zero, which the zero-initialized `addr` already holds: "/d/r.sock" has
  // 9 characters, so the length is the offset of `sun_path` plus 10.
  place.addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size() + 1);
  return place;
}

// The user at the other end of a connected unix socket.
Result<uid_t> peerUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Fail(Error::FromErrno("read peer credentials", errno));
  return cred.uid;
}

int msLeft(Clock::time_point end) {
  // Rounds up so that a remainder of 0.3 ms waits 1 ms instead of polling with 0. The cap keeps
  // the cast to int in range.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// Waits until `fd` is ready for `events` or `stop_fd` (when >= 0) is readable. False on the
// deadline, a stop or an error.
bool waitFor(int fd, short events, Clock::time_point end, int stop_fd = -1) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int r = ::poll(fds, stop_fd >= 0 ? 2 : 1, msLeft(end));
    // The remaining time is computed anew on each pass, so a stream of signals cannot stretch the
    // deadline.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // Tested before the socket, so a stop wins even when data is ready too.
    if (stop_fd >= 0 && (fds[1].revents & POLLIN) != 0) return false;
    // A hangup or error counts as ready: the caller's next recv or send then reports it, where
    // ignoring it here would look like a timeout.
    return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

// Reads up to a line feed, at most `max` bytes, before `end`. Empty on anything else.
std::string readLine(int fd, std::size_t max, Clock::time_point end, int stop_fd = -1) {
  std::string text;
  char buf[128];
  while (text.size() < max) {
    if (!waitFor(fd, POLLIN, end, stop_fd)) return {};
    const ssize_t n = ::recv(fd, buf, std::min(sizeof(buf), max - text.size()), 0);
    // Readiness from poll is only a hint, so a recv that finds nothing goes back to waiting under
    // the same deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return {};
    text.append(buf, static_cast<std::size_t>(n));
    // Only the last byte received is tested, so "raise\nraise\n" arriving at once is returned
    // whole and then fails the caller's comparison. "raise\nx" ends in no line feed and is dropped
    // by the next check.
    if (text.back() == '\n') return text;
    if (text.find('\n') != std::string::npos) return {};
  }
  return {};
}

bool writeAll(int fd, std::string_view text, Clock::time_point end, int stop_fd = -1) {
  while (!text.empty()) {
    if (!waitFor(fd, POLLOUT, end, stop_fd)) return false;
    // MSG_NOSIGNAL turns a write to a peer that has gone into an error return; otherwise SIGPIPE
    // would by default end the process.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A loopback address of printable ASCII: nothing the terminal would act on.
bool plainLoopbackAddress(std::string_view address) {
  bool loopback = false;
  for (std::string_view prefix : kLoopbackPrefixes)
    loopback = loopback || address.starts_with(prefix);
  if (!loopback) return false;
  // Bytes from 0x80 up fail whether char is signed (negative, so below 0x20) or unsigned (above
  // 0x7f). Space is refused as well.
  for (char c : address)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

}  // namespace

const Error& ErrNoRaiseChannel() {
  static const Error e("no running program answers on this data folder");
  return e;
}

struct RaiseListener::Impl {
  Logger log;
  std::function<RaiseAnswer()> on_raise;
  SocketPlace place;
  Fd listen_fd;
  Fd stop_fd;
  std::thread thread;

  void run() {
    SetCurrentThreadName("raise-channel");
    for (;;) {
      pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
      const int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // Checked before accept, so clients still queued at a stop are not served.
      if (r < 0 || (fds[1].revents & POLLIN) != 0) return;
      // Closing `client` at the end of each pass is what tells a refused client that no answer
      // will come. A failed accept just goes round again.
      Fd client(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client) serve(client.get());
    }
  }

  void serve(int fd) {
    auto user = peerUser(fd);
    // Credentials that cannot be read are treated like another user's, and logged as uid -1.
    if (!user || *user != ::geteuid()) {
      log.Warn("second-start request refused: another user",
               {{"uid", user ? static_cast<std::int64_t>(*user) : -1}});
      return;
    }
    // One deadline covers both the request and the answer, so time spent in `on_raise` is taken
    // from what is left for writing.
    const auto end = Clock::now() + kRaiseChannelDeadline;
    // A request over 16 bytes with no line feed among the first 16 comes back empty and so is
    // refused here too.
    if (readLine(fd, kMaxRequestBytes, end, stop_fd.get()) != kRaiseWord) {
      log.Warn("second-start request ignored: not a raise");
      return;
    }
    const RaiseAnswer answer = on_raise();
    std::string word;
    switch (answer.kind) {
      case RaiseAnswer::Kind::kRaised:
        word = kRaisedWord;
        break;
      case RaiseAnswer::Kind::kStopping:
        word = kStoppingWord;
        break;
      case RaiseAnswer::Kind::kAddress:
        word = std::string(kAddressWord) + answer.address + "\n";
        break;
    }
    // The result is dropped on purpose: `on_raise` has already acted, and a client that left needs
    // no answer.
    writeAll(fd, word, end, stop_fd.get());
  }
};

RaiseListener::RaiseListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<RaiseListener>> RaiseListener::Listen(const fs::path& path,
                                                             std::function<RaiseAnswer()> on_raise,
                                                             const Logger& logger) {
  const std::string what = "listen on " + path.string();
  auto impl = std::make_unique<Impl>();
  impl->log = logger;
  impl->on_raise = std::move(on_raise);
  auto place = placeOf(path, what);
  if (!place) return Fail(place.error());
  impl->place = std::move(*place);
  const int dir = impl->place.dir.get();
  const char* name = impl->place.name.c_str();

  struct stat st {};
  // Without following links, a symlink at the path is judged as itself, is not a socket, and makes
  // the listen fail with the link untouched.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(what + ": something other than a socket is there");
    if (::unlinkat(dir, name, 0) != 0) return Fail(Error::FromErrno(what, errno));
  } else if (errno != ENOENT) {
    return Fail(Error::FromErrno(what, errno));
  }

  impl->listen_fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl->listen_fd) return Fail(Error::FromErrno(what, errno));
  // bind creates the socket file and fails if the name exists, which is why a stale socket is
  // unlinked first.
  if (::bind(impl->listen_fd.get(), reinterpret_cast<const sockaddr*>(&impl->place.addr),
             impl->place.addr_len) != 0)
    return Fail(Error::FromErrno(what, errno));
  // Before listen(): until then a connection is refused, so none gets in under a wider mode.
  if (::fchmodat(dir, name, 0600, 0) != 0 || ::listen(impl->listen_fd.get(), 4) != 0) {
    // errno is saved before the unlink can overwrite it. No RaiseListener exists yet whose
    // destructor would remove the file, so each failure after bind removes it by hand.
    Error err = Error::FromErrno(what, errno);
    ::unlinkat(dir, name, 0);
    return Fail(err);
  }
  impl->stop_fd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->stop_fd) {
    Error err = Error::FromErrno(what, errno);
    ::unlinkat(dir, name, 0);
    return Fail(err);
  }
  // The thread may keep this pointer: moving the unique_ptr leaves the Impl where it is, and the
  // destructor joins before freeing it. Every field `run` uses is set before the thread starts.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<RaiseListener>(new RaiseListener(std::move(impl)));
}

// Waits for an `on_raise` call in progress, which the stop cannot interrupt, so the destroying
// thread must not hold anything that handler needs.
RaiseListener::~RaiseListener() {
  const std::uint64_t one = 1;
  if (::write(impl_->stop_fd.get(), &one, sizeof(one)) < 0) {
    // An eventfd's write fails only on a full counter, which still leaves it readable.
  }
  // The join comes before the unlink and before the members go, since the thread uses the
  // descriptors, logger and handler until it returns.
  impl_->thread.join();
  ::unlinkat(impl_->place.dir.get(), impl_->place.name.c_str(), 0);
}

Result<RaiseAnswer> AskRunningToRaise(const fs::path& path, std::chrono::milliseconds deadline) {
  const std::string what = "ask the running program at " + path.string();
  auto place = placeOf(path, what);
  if (!place) {
    // A missing data folder means the same to the caller as a missing socket: nothing runs there.
    if (place.error().Is(ErrorCode::kNotExist)) return Fail(what, ErrNoRaiseChannel());
    return Fail(place.error());
  }
  // Blocking for the connect, bounded by the send timeout: a listener's full backlog makes
  // the connect wait for room that long (a non-blocking one would fail at once).
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::FromErrno(what, errno));
  const auto end = Clock::now() + deadline;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(deadline);
  // Splits the deadline into whole seconds and the rest: 1500 ms becomes 1 s and 500000 us.
  timeval tv{.tv_sec = static_cast<time_t>(secs.count()),
             .tv_usec = static_cast<suseconds_t>(
                 std::chrono::duration_cast<std::chrono::microseconds>(deadline - secs).count())};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0)
    return Fail(Error::FromErrno(what, errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&place->addr), place->addr_len) != 0) {
    // ENOENT means no socket file; ECONNREFUSED means a file left behind with nobody listening.
    if (errno == ENOENT || errno == ECONNREFUSED) return Fail(what, ErrNoRaiseChannel());
    if (errno == EAGAIN || errno == EINPROGRESS) return Fail(what + ": no answer in time");
    return Fail(Error::FromErrno(what, errno));
  }
  // From here poll does the waiting, so send and recv must not block past the deadline on their
  // own.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0)
    return Fail(Error::FromErrno(what, errno));
  // Checked before the request goes out, so another user's listener receives nothing.
  auto user = peerUser(fd.get());
  if (!user) return Fail(what, user.error());
  if (*user != ::geteuid()) return Fail(what + ": the socket belongs to another user");
  if (!writeAll(fd.get(), kRaiseWord, end)) return Fail(what + ": cannot send the request");
  std::string line = readLine(fd.get(), kMaxAnswerBytes, end);
  if (line.empty()) return Fail(what + ": no answer in time");
  line.pop_back();  // the line feed
  // The feed is put back because the two fixed words include it, while `kAddressWord` is only a
  // prefix.
  if (line + "\n" == kRaisedWord) return RaiseAnswer::Raised();
  if (line + "\n" == kStoppingWord) return RaiseAnswer::Stopping();
  if (std::string_view(line).starts_with(kAddressWord)) {
    std::string address = line.substr(kAddressWord.size());
    // An address that fails the check falls through to the error below, which leaves the received
    // text out of its message. "address " with nothing after it ends there too.
    if (plainLoopbackAddress(address)) return RaiseAnswer::Address(std::move(address));
  }
  return Fail(what + ": unknown answer");
}

}  // namespace marlix::shell
