// The page server's connections, held so that no local process can shut the page out: the
// workers that serve them, which connections have not yet sent a complete request head
// (and may be displaced), and the stream that holds each request to its limits.
//
// Any local process may connect to the page server; only the page holds the session
// cookie. A client that opens connections and sends its request slowly, or never, would
// otherwise hold every worker while the page's own requests queue behind it. So a
// connection is "waiting" from the moment a worker takes it (and again between its
// requests) until its request head is complete, and whenever a connection waits for a
// worker while every worker is taken, the oldest waiting connection that has nothing
// unread is shut down to make room. One whose request has arrived (bytes the kernel holds,
// or bytes its worker took and has not yet parsed) is about to be answered: shutting it
// down would fail a page request that did nothing wrong. A request must also arrive whole,
// head and body, within a deadline, and its head is capped in bytes and lines.
//
// Thread-safety: ConnectionScheduler's methods are safe from any thread; a RequestStream
// belongs to the worker that serves its connection.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/task_group.h"

namespace marlix::shell::detail {

// One accepted connection while a worker serves it. Owned by that worker.
// Fields other than `dropped` are touched by the worker and, under the scheduler's lock, by
// the scheduler.
struct PageConnection {
  int fd = -1;                       // -1 once removed
  std::uint64_t waiting_since = 0;   // 0: not waiting (its request head is complete)
  std::atomic<bool> dropped{false};  // shut down by the scheduler
  // Set by the worker, read by the scheduler only while the connection waits.
  std::atomic<bool> close_after_answer{false};  // bytes of the request stay unread (lingers)
  std::atomic<bool> input_taken{false};         // the stream holds bytes not yet parsed
};

class ConnectionScheduler {
 public:
  ConnectionScheduler() = default;
  ~ConnectionScheduler();
  ConnectionScheduler(const ConnectionScheduler&) = delete;
  ConnectionScheduler& operator=(const ConnectionScheduler&) = delete;

  // At most `workers` worker threads, started by the server's task queue. A worker starts
  // when a connection finds no idle one and ends when it has been idle for a while, so an
  // unused page costs no thread. Shutdown runs the jobs still queued (each only closes its
  // connection once the server stopped) and joins the workers.
  void Start(std::size_t workers);
  void Enqueue(std::function<void()> job);
  void Shutdown();

  // Bookkeeping of the connection a worker serves, from the worker's thread. Remove comes
  // before the socket is closed: nobody shuts it down after that.
  void Remove(PageConnection& conn);
  // Waiting for (the rest of) a request head; may be displaced from now on, while it has
  // nothing unread.
  void MarkWaiting(PageConnection& conn);
  // Its request head is complete: it is not displaced while it is answered.
  void MarkAnswering(PageConnection& conn);

  // Shuts down every waiting connection, so a stop need not wait for idle clients.
  void DropAllWaiting();

  // Connections shut down to make room so far.
  std::uint64_t Displaced() const;

 private:
  void workerLoop();
  // While connections wait for a worker that no idle worker will take, shuts down the
  // oldest waiting connections with nothing unread, one per such connection (those already
  // shut down count).
  void makeRoomLocked() REQUIRES(mu_);
  void dropLocked(PageConnection& conn) REQUIRES(mu_);

  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::size_t workers_ GUARDED_BY(mu_) = 0;  // started, not ended
  std::size_t busy_ GUARDED_BY(mu_) = 0;     // running a job
  bool shutdown_ GUARDED_BY(mu_) = false;
  std::uint64_t next_wait_ GUARDED_BY(mu_) = 1;
  std::map<std::uint64_t, PageConnection*> waiting_ GUARDED_BY(mu_);  // by waiting_since
  std::size_t dropping_ GUARDED_BY(mu_) = 0;                          // dropped, not yet removed
  std::uint64_t displaced_ GUARDED_BY(mu_) = 0;
  std::size_t max_workers_ GUARDED_BY(mu_) = 0;
  TaskGroup threads_;                                 // last: joined before the rest goes
};

// httplib's task queue, run by the scheduler's workers.
class SchedulerTaskQueue final : public httplib::TaskQueue {
 public:
  SchedulerTaskQueue(ConnectionScheduler& scheduler, std::size_t workers);
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

 private:
  ConnectionScheduler& scheduler_;
};

// What one request may take.
struct RequestLimits {
  std::size_t max_head_bytes = 0;  // request line, headers and the blank line
  std::size_t max_head_lines = 0;  // likewise, in lines
  // From the request's first byte until its body is read.
  std::chrono::milliseconds deadline{0};
  // Longest single wait for the client to send or take bytes.
  std::chrono::milliseconds read_wait{0};
  std::chrono::milliseconds write_wait{0};
};

// A connection's byte stream as httplib reads requests from it and writes answers to it,
// holding each request to its limits: past the deadline, or past the head's caps, reads
// fail as a dropped connection does.
class RequestStream final : public httplib::Stream {
 public:
  // `conn`, when given, is told whether the stream holds bytes it has not yet handed out.
  RequestStream(int fd, const RequestLimits& limits, PageConnection* conn = nullptr);

  // A new request begins (its first bytes are there): its deadline runs from now and its
  // head is counted.
  void BeginRequest();
  // The head has been parsed; what follows is the body.
  void EndHead();
  // Whether the current request's head went past a cap.
  bool HeadTooLarge() const { return head_too_large_; }
  // Whether the current request ran past its deadline.
  bool PastDeadline() const { return past_deadline_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return fd_; }

 private:
  // Waits until the socket is readable, within the read wait and the deadline.
  bool waitReadable() const;
  // Hands out `n` buffered bytes, counting the head; false when they break a cap.
  bool take(char* out, std::size_t n);

  const int fd_;
  const RequestLimits limits_;
  PageConnection* const conn_;
  std::chrono::steady_clock::time_point deadline_{};
  bool in_request_ = false;
  bool in_head_ = false;
  std::size_t head_bytes_ = 0;
  std::size_t head_lines_ = 0;
  bool head_too_large_ = false;
  mutable bool past_deadline_ = false;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

// Waits up to `wait` for `fd` to have bytes to read (or to be closed). False on timeout.
bool WaitReadable(int fd, std::chrono::milliseconds wait);

}  // namespace marlix::shell::detail
