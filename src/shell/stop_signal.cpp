/*
 * Turns SIGINT, SIGTERM and the end of a context into one readable pipe, which a run can poll or
 * watch from a main loop. Install claims a process-wide slot, sets the handlers and links the
 * context; the destructor undoes this in reverse. The byte is not read here, so after a stop Wait
 * returns at once.
 */
#include "shell/detail/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace marlix::shell::detail {
namespace {

std::atomic<int> g_write_fd{-1};
std::atomic<int> g_received{0};
struct sigaction g_old_int;
struct sigaction g_old_term;

// The write may change errno under the code it interrupted, so errno is put back.
void onSignal(int sig) {
  int saved = errno;
  g_received.store(sig);
  int fd = g_write_fd.load();
  if (fd >= 0) {
    unsigned char b = 1;
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<StopSignal>> StopSignal::Install(const Context& ctx) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Error::FromErrno("pipe", errno));
  std::unique_ptr<StopSignal> stop(new StopSignal(fds[0], fds[1]));
  // -1 means the slot is free. The loser's destructor closes its own pipe but, with `restore_`
  // unset, leaves the running shell's handlers alone.
  int expected = -1;
  if (!g_write_fd.compare_exchange_strong(expected, fds[1]))
    return Fail("another shell runs in this process");
  g_received.store(0);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
  stop->restore_ = true;
  StopSignal* self = stop.get();
  stop->on_done_ = ctx.OnDone([self] { self->Trigger(); });
  return stop;
}

StopSignal::~StopSignal() {
  on_done_ = ContextCallback();
  if (restore_) {
    ::sigaction(SIGINT, &g_old_int, nullptr);
    ::sigaction(SIGTERM, &g_old_term, nullptr);
    g_write_fd.store(-1);
  }
  ::close(read_fd_);
  ::close(write_fd_);
}

void StopSignal::Trigger() {
  unsigned char b = 0;
  (void)!::write(write_fd_, &b, 1);
}

void StopSignal::Wait() const {
  pollfd p{read_fd_, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

int StopSignal::Received() { return g_received.load(); }

}  // namespace marlix::shell::detail
