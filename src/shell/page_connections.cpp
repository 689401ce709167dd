#include "shell/detail/page_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace marlix::shell::detail {
namespace {

// How long a worker without a connection stays for the next one before its thread ends.
constexpr std::chrono::seconds kWorkerLinger{30};

// Bytes taken from the socket at once; httplib reads a request head one byte at a time.
constexpr std::size_t kReadBufferBytes = 4096;

int pollMillis(std::chrono::milliseconds wait) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, INT32_MAX));
}

bool pollFor(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    int n = ::poll(&p, 1, pollMillis(wait));
    if (n < 0 && errno == EINTR) continue;
    // A hang-up or an error counts: the next read or write then reports it.
    return n > 0;
  }
}

// Whether the kernel holds bytes of `fd` that nobody has read yet.
bool kernelHoldsInput(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

void addressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  }
  ip = text;
}

}  // namespace

bool WaitReadable(int fd, std::chrono::milliseconds wait) { return pollFor(fd, POLLIN, wait); }

// ---- ConnectionScheduler ----

ConnectionScheduler::~ConnectionScheduler() { Shutdown(); }

void ConnectionScheduler::Start(std::size_t workers) {
  MutexLock lock(mu_);
  shutdown_ = false;
  max_workers_ = workers;
}

void ConnectionScheduler::Enqueue(std::function<void()> job) {
  {
    MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
    // A worker is started for a connection no free worker takes, up to the limit. It counts
    // as free from its start, so the next connection does not start another for this one.
    if (jobs_.size() > workers_ - busy_ && workers_ < max_workers_) {
      ++workers_;
      if (!threads_.Go([this] { workerLoop(); })) --workers_;
    }
    makeRoomLocked();
  }
  cv_.notify_one();
}

void ConnectionScheduler::Shutdown() {
  {
    MutexLock lock(mu_);
    shutdown_ = true;
  }
  cv_.notify_all();
  threads_.Wait();
}

void ConnectionScheduler::workerLoop() {
  SetCurrentThreadName("page-worker");
  MutexLock lock(mu_);
  for (;;) {
    // Idle here. With nothing to do for kWorkerLinger, or at shut-down, the thread ends; the
    // jobs still queued at shut-down run first: each closes its connection.
    const bool ready = cv_.wait_for(lock.Native(), kWorkerLinger,
                                    [this]() REQUIRES(mu_) { return !jobs_.empty() || shutdown_; });
    if (!ready || jobs_.empty()) {
      --workers_;
      return;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.Unlock();
    job();
    lock.Lock();
    --busy_;
  }
}

void ConnectionScheduler::Remove(PageConnection& conn) {
  MutexLock lock(mu_);
  if (conn.waiting_since != 0) waiting_.erase(std::exchange(conn.waiting_since, 0));
  if (conn.dropped.load()) --dropping_;
  conn.fd = -1;
}

void ConnectionScheduler::MarkWaiting(PageConnection& conn) {
  MutexLock lock(mu_);
  if (conn.fd < 0 || conn.dropped.load()) return;
  // A new wait: what the worker took before has been parsed.
  conn.input_taken.store(false);
  if (conn.waiting_since != 0) waiting_.erase(conn.waiting_since);
  conn.waiting_since = next_wait_++;
  waiting_.emplace(conn.waiting_since, &conn);
  makeRoomLocked();
}

void ConnectionScheduler::MarkAnswering(PageConnection& conn) {
  MutexLock lock(mu_);
  if (conn.waiting_since != 0) waiting_.erase(std::exchange(conn.waiting_since, 0));
}

void ConnectionScheduler::DropAllWaiting() {
  MutexLock lock(mu_);
  while (!waiting_.empty()) dropLocked(*waiting_.begin()->second);
}

std::uint64_t ConnectionScheduler::Displaced() const {
  MutexLock lock(mu_);
  return displaced_;
}

void ConnectionScheduler::makeRoomLocked() {
  const std::size_t free = workers_ - busy_;
  const std::size_t unserved = jobs_.size() > free ? jobs_.size() - free : 0;
  for (auto it = waiting_.begin(); dropping_ < unserved && it != waiting_.end();) {
    PageConnection& conn = *(it++)->second;
    // A lingering connection only has bytes that are thrown away.
    if (!conn.close_after_answer.load() && (conn.input_taken.load() || kernelHoldsInput(conn.fd)))
      continue;
    dropLocked(conn);
    ++displaced_;
  }
}

void ConnectionScheduler::dropLocked(PageConnection& conn) {
  waiting_.erase(std::exchange(conn.waiting_since, 0));
  conn.dropped.store(true);
  ++dropping_;
  // Its worker wakes from its wait or read and finds the connection gone. The descriptor
  // is still open: Remove, which the worker calls before closing it, takes the same lock.
  ::shutdown(conn.fd, SHUT_RDWR);
}

// ---- SchedulerTaskQueue ----

SchedulerTaskQueue::SchedulerTaskQueue(ConnectionScheduler& scheduler, std::size_t workers)
    : scheduler_(scheduler) {
  scheduler_.Start(workers);
}

void SchedulerTaskQueue::enqueue(std::function<void()> fn) { scheduler_.Enqueue(std::move(fn)); }

void SchedulerTaskQueue::shutdown() { scheduler_.Shutdown(); }

// ---- RequestStream ----

RequestStream::RequestStream(int fd, const RequestLimits& limits, PageConnection* conn)
    : fd_(fd), limits_(limits), conn_(conn), buffer_(kReadBufferBytes) {}

void RequestStream::BeginRequest() {
  deadline_ = std::chrono::steady_clock::now() + limits_.deadline;
  in_request_ = true;
  in_head_ = true;
  head_bytes_ = 0;
  head_lines_ = 0;
  head_too_large_ = false;
  past_deadline_ = false;
}

void RequestStream::EndHead() { in_head_ = false; }

bool RequestStream::waitReadable() const {
  std::chrono::milliseconds wait = limits_.read_wait;
  if (in_request_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      past_deadline_ = true;
      return false;
    }
    wait = std::min(wait, left);
  }
  if (pollFor(fd_, POLLIN, wait)) return true;
  if (in_request_ && std::chrono::steady_clock::now() >= deadline_) past_deadline_ = true;
  return false;
}

bool RequestStream::is_readable() const { return begin_ < end_ || waitReadable(); }

bool RequestStream::is_writable() const { return pollFor(fd_, POLLOUT, limits_.write_wait); }

bool RequestStream::take(char* out, std::size_t n) {
  const char* from = buffer_.data() + begin_;
  if (in_head_) {
    head_bytes_ += n;
    head_lines_ += static_cast<std::size_t>(std::count(from, from + n, '\n'));
    if (head_bytes_ > limits_.max_head_bytes || head_lines_ > limits_.max_head_lines) {
      head_too_large_ = true;
      return false;
    }
  }
  std::memcpy(out, from, n);
  begin_ += n;
  return true;
}

ssize_t RequestStream::read(char* ptr, size_t size) {
  if (head_too_large_ || size == 0) return -1;
  if (begin_ == end_) {
    // Everything taken has been handed out: the parser waits for more. Bytes that arrive
    // count as unread in the kernel until they are taken, and as taken from then on.
    if (conn_ != nullptr) conn_->input_taken.store(false);
    if (!waitReadable()) return -1;
    if (conn_ != nullptr) conn_->input_taken.store(true);
    ssize_t n = 0;
    do {
      n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  const std::size_t n = std::min(size, end_ - begin_);
  if (!take(ptr, n)) return -1;
  return static_cast<ssize_t>(n);
}

ssize_t RequestStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  ssize_t n = 0;
  do {
    n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void RequestStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, ip, port);
}

void RequestStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, ip, port);
}

}  // namespace marlix::shell::detail
