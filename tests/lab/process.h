// Child processes for the lab: programs run to completion (`ip` and the like) and
// long-running processes inside a lab host, all started from an argv vector, never
// through a shell command line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace marlix::lab {

// Output a Process keeps; anything beyond is dropped so a chatty node cannot exhaust
// the test's memory.
inline constexpr std::size_t kProcessOutputLimit = 16 << 20;
// Longest wait of Process::WriteInput for a child that does not read its input.
inline constexpr std::chrono::seconds kProcessInputWriteTimeout{5};
// How long RunProgram lets a program run by default: the lab's own commands (ip, tc, ss,
// sha1sum of a test file) end in well under a second, so only a hang reaches this, even on
// a machine ten times slower than this one.
inline constexpr std::chrono::seconds kProgramTimeout{120};

// How a process is started.
struct ProcessOptions {
  // Its standard input is a stream the test writes with Process::WriteInput (and ends with
  // CloseInput) instead of /dev/null, so a test can drive a long-running program by
  // commands.
  bool input = false;
  // Its standard output and error are a pipe whose reading end is closed before it runs, as
  // when its output was piped into a program that has ended (a pager the user quit). Output()
  // then stays empty.
  bool output_unread = false;
};

// Runs argv (looked up in PATH) in the calling thread's network namespace, with stdin
// from /dev/null, and returns its standard output. Fails when it cannot start or exits
// other than 0; the message then holds the command and its standard error. A program
// still running after `timeout` is killed, and the call fails with ErrTimeout.
Result<std::string> RunProgram(const std::vector<std::string>& argv,
                               Duration timeout = kProgramTimeout);

// What every thread of the running process `pid` is doing, for a test that found it stuck:
// each thread's name, state and kernel wait channel (from /proc), then the threads' stacks
// as gdb prints them, threads with the same stack shown once with their count. Without gdb
// the stacks are left out and the text says why. gdb stops the process for as long as it
// reads the stacks, then lets it go on.
std::string DescribeThreads(pid_t pid);

// What a running process holds, read from /proc, for tests that watch a long-running
// process give back what each round of work took. Zero where /proc could not be read.
struct ProcessFigures {
  int fds = 0;
  int threads = 0;
  long rss_kib = 0;
  std::map<std::string, int> thread_names;  // threads by name (comm), counted
};
ProcessFigures ReadProcessFigures(pid_t pid);

// An IPv4 TCP connection of a process's network namespace that holds a descriptor of its
// owner: set up, established, or closed by the remote and not yet by the owner. One the
// owner closed itself (FIN_WAIT, TIME_WAIT, LAST_ACK) holds none.
struct TcpConnection {
  std::string local_ip;
  int local_port = 0;
  std::string remote_ip;
  int remote_port = 0;
};
// Those of process `pid`'s namespace, from /proc/<pid>/net/tcp.
std::vector<TcpConnection> OpenTcpConnections(pid_t pid);

// A process started inside a lab host (Lab::Spawn). Its standard input is /dev/null, or
// a stream written through WriteInput when ProcessOptions::input was set; standard output
// and standard error go, interleaved as written, into one buffer that a background thread
// fills.
//
// Thread-safety: every method is safe from any thread. The destructor kills the process
// when it still runs and reaps it.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv (looked up in PATH) in the calling thread's network namespace: Lab::Spawn
  // inside a lab host, or a test's helper program on loopback. `env` entries ("NAME=value")
  // replace or extend the inherited environment.
  static Result<std::shared_ptr<Process>> Start(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env = {},
                                                ProcessOptions options = {});

  pid_t pid() const { return pid_; }

  // Waits up to `timeout` for the process to end and returns its exit code, or 128 plus
  // the number of the signal that ended it (as shells report). Fails with ErrTimeout
  // when it still runs. After the end it also waits (briefly) until the output is read.
  Result<int> Wait(Duration timeout);
  // Sends `signal` unless the process has already been reaped.
  void Kill(int signal = SIGKILL);
  // DescribeThreads of the process while it runs; once it has been reaped, says so. Not
  // concurrently with Wait (which may reap it and free its pid for another process).
  std::string DescribeThreads() const;

  // The output so far.
  std::string Output() const;
  // Waits up to `timeout` until `text` appears in the output; false when the time
  // passes or the output ends without it.
  bool WaitForOutput(std::string_view text, Duration timeout) const;

  // Writes `text` to the process's standard input. Fails with "process has no input"
  // when it was started without ProcessOptions::input or after CloseInput, with
  // ErrTimeout when the process has not taken all of it within kProcessInputWriteTimeout,
  // and with
  // the system's error when the process has closed its input or ended (never a SIGPIPE).
  Result<> WriteInput(std::string_view text);
  // Ends the standard input: the process reads end of input. Calling it again does
  // nothing.
  void CloseInput();

 private:
  friend class Lab;
  Process() = default;
  void readOutput();

  pid_t pid_ = -1;
  int pidfd_ = -1;    // readable once the process has ended
  int out_fd_ = -1;   // read end of the output pipe
  int wake_fd_ = -1;  // eventfd that stops the reader
  std::thread reader_;

  std::mutex input_mu_;
  int input_fd_ = -1;  // guarded by input_mu_: the test's end of the standard input

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string output_;         // guarded by mu_
  bool output_ended_ = false;  // guarded by mu_
  bool reaped_ = false;        // guarded by mu_
  int exit_code_ = -1;         // guarded by mu_
};

// How long a test waits for code it has told to end (a run loop after its context's
// cancellation) before it calls that a hang: such code ends in milliseconds.
inline constexpr std::chrono::seconds kGuardedJoinWait{120};

// A thread running code that must end once told to (a node's run loop, a download
// manager's, a session's, after their cancellation). The test joins it within a deadline;
// should the code hang, the test process prints what each of its threads was doing
// (DescribeThreads) and aborts, instead of blocking until the test runner's own limit with
// nothing to show.
//
// Thread-safety: Join and the destructor from the thread that made it.
class GuardedThread {
 public:
  GuardedThread() = default;
  explicit GuardedThread(std::function<void()> body);
  // Joins within kGuardedJoinWait when still joinable.
  ~GuardedThread();
  GuardedThread(GuardedThread&&) = delete;
  GuardedThread& operator=(GuardedThread&&) = delete;

  bool joinable() const { return thread_.joinable(); }
  // Waits up to `timeout` for the body to return, then joins. `what` names the code in
  // the report of a hang.
  void Join(Duration timeout, std::string_view what);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

namespace detail {

// A descriptor of the child: a descriptor of the parent to duplicate, or -1 for
// /dev/null.
struct ChildFd {
  int child;
  int parent;
};

// Starts argv (looked up in PATH) in the calling thread's network namespace with the
// given descriptors (every other one closed), default signal handling and an empty
// signal mask; `new_session` puts it in a session of its own.
Result<pid_t> StartProgram(const std::vector<std::string>& argv, char* const* envp,
                           std::initializer_list<ChildFd> fds, bool new_session);

// Waits for a child to end and returns its wait status.
Result<int> WaitChild(pid_t pid);

}  // namespace detail
}  // namespace marlix::lab
