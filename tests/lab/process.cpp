/*
 * Starts child programs through posix_spawn and collects their output, exit status and /proc
 * figures. RunProgram does a whole run in one call, while Process::Start returns a live Process
 * whose output a reader thread gathers until the pipe ends or the destructor wakes it. In Process,
 * mu_ guards the output, the exit code and the reaped flag, and input_mu_ guards the input socket,
 * so a slow write does not hold up the reader. The pidfd serves both to wait for the end and to
 * send signals. For hangs, DescribeThreads joins /proc data with gdb stacks, and
 * GuardedThread::Join prints that text before it aborts.
 */
#include "lab/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace marlix::lab {
namespace {

// How long the destructor waits for a killed process to be reaped.
constexpr Duration kReapWait = std::chrono::seconds(5);
// How long Wait() lets the reader catch up with output written just before the end.
constexpr Duration kOutputDrainWait = std::chrono::seconds(1);

// Longer waits are cut to this, which keeps the deadline arithmetic from overflowing.
constexpr Duration kLongestWait = std::chrono::hours(24);

// poll()'s time-out for a wait until `deadline`: at most a minute at a time.
int pollMillis(SteadyTime deadline) {
  // Rounded up: with 0.4 ms left, rounding down would give 0 and make the caller's loop spin until
  // the deadline.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past gives 0, so poll() only checks and returns. A wait of 24 hours
  // (86,400,000 ms) gives 60,000, so callers must compare the clock with the deadline when poll()
  // returns 0.
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// The first line of a small /proc file, empty when it cannot be read.
std::string firstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// `text` with every hexadecimal number ("0x..."; addresses, pointer arguments) cut to
// "0x", so that stacks alike compare equal.
std::string withoutAddresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each branch advances i itself. "#1 0x7f3a in poll (fds=0x55d0)" becomes "#1 0x in poll
  // (fds=0x)".
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, 2) == "0x") {
      out += "0x";
      i += 2;
      while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// gdb's "thread apply all bt": each block starts with "Thread N (... \"name\"):" and lists
// frames. Blocks whose frames match once addresses are left out are shown once, headed by
// how many threads share them and their names.
std::string groupStacks(const std::string& text) {
  // `key` is the stack without addresses and is used for matching only; `frames` keeps the first
  // thread's stack as gdb printed it.
  struct Group {
    std::string key, frames, names;
    int count = 0;
  };
  std::vector<Group> groups;
  std::istringstream in(text);
  std::string header, frames;
  // Files the block collected so far under its group and resets for the next one. Without a header
  // it does nothing, so the first "Thread " line can call it too.
  auto flush = [&] {
    if (header.empty()) return;
    const std::string key = withoutAddresses(frames);
    // The name is what stands between the first two quotes of the header, so `Thread 2 (LWP 71
    // "timer"):` gives timer. A header without quotes is used whole.
    const std::size_t q = header.find('"');
    const std::string name =
        q == std::string::npos ? header : header.substr(q + 1, header.find('"', q + 1) - q - 1);
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
    if (it == groups.end()) {
      groups.push_back({key, frames, name, 1});
    } else {
      ++it->count;
      // Once the list has reached 200 bytes no more names are added, but the count above still
      // includes those threads.
      if (it->names.size() < 200) it->names += ", " + name;
    }
    header.clear();
    frames.clear();
  };
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Thread ")) {
      flush();
      header = line;
    } else if (!header.empty() && !line.empty()) {
      // Lines before the first header, such as gdb's messages on attaching, are dropped, and so
      // are blank lines.
      frames += line + "\n";
    }
  }
  // No header follows the last block, so it has to be filed here.
  flush();
  // When no thread block was recognised, gdb's text is returned as it came, since it may say why.
  if (groups.empty()) return text.empty() ? "(gdb showed no threads)\n" : text;
  std::string out;
  for (const Group& g : groups) {
    out += fmt::format("-- {} thread(s): {}\n{}", g.count, g.names, g.frames);
  }
  return out;
}

// Used for messages only: nothing is quoted, so an argument with a blank in it looks like two.
std::string joinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out.push_back(' ');
    out.append(a);
  }
  return out;
}

// argv/envp arrays pointing into `strings`, which must outlive them.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  // The cast is needed because posix_spawn takes char* const arrays; the closing null pointer is
  // how it finds their end.
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Takes the descriptor by reference and leaves -1 in it, so closing twice, or closing one never
// opened, does nothing.
void closeDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The code a shell would report: the exit status, or 128 plus the signal.
int exitCodeOf(int status) {
  // Exit status 3 gives 3; an end by SIGKILL (9) gives 137.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string describeStatus(int status) {
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("exit status {}", exitCodeOf(status));
}

}  // namespace

namespace detail {

// Blocks until the child ends, and returns the raw wait status rather than an exit code. It also
// reaps the child, after which the pid may be reused, so it may be called only once for a child.
Result<int> WaitChild(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(Error::FromErrno(fmt::format("wait for process {}", pid), errno));
  return status;
}

// Returns as soon as the child is started; the caller must reap it. The posix_spawn functions
// return their error instead of setting errno, so `rc` keeps the first failure, later steps are
// skipped, and both destroy calls still run on every path past the setup.
Result<pid_t> StartProgram(const std::vector<std::string>& argv, char* const* envp,
                           std::initializer_list<ChildFd> fds, bool new_session) {
  if (argv.empty()) return Fail("start program: empty command");
  std::string what = fmt::format("start {}", argv.front());
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int rc = 0;
  // The child carries out these actions in the order they are added. A negative parent descriptor
  // means /dev/null, opened for reading as standard input and for writing otherwise. A copy made
  // by dup2 loses close-on-exec, so the pipe end survives under its new number.
  for (const ChildFd& fd : fds) {
    if (rc == 0 && fd.parent < 0) {
      rc = posix_spawn_file_actions_addopen(&actions, fd.child, "/dev/null",
                                            fd.child == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (rc == 0) {
      rc = posix_spawn_file_actions_adddup2(&actions, fd.parent, fd.child);
    }
  }
  // Must come after the copies above, whose sources would otherwise be closed already. It keeps
  // descriptors that other code opened without close-on-exec from leaking into the child, where
  // they could hold a pipe or socket open.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // Blocked and ignored signals are inherited across exec. Without both flags, a child started
  // from a thread that blocks SIGTERM would not react to it.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<char*> args = cStrings(argv);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Error::FromErrno(what, rc));
  return pid;
}

}  // namespace detail

// Runs a program to its end with no input and returns its standard output. Any end other than exit
// status 0 is a failure that carries the standard error text; a run past `timeout` is killed and
// fails with ErrTimeout.
Result<std::string> RunProgram(const std::vector<std::string>& argv, Duration timeout) {
  using std::chrono::steady_clock;
  std::string what = joinArgs(argv);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Error::FromErrno(what + ": pipe", errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, because close() may change errno.
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Fail(Error::FromErrno(what + ": pipe", e));
  }
  // The parent's copies of the write ends are closed right after this, as a read reports the end
  // of a pipe only when no writer is left.
  auto pid = detail::StartProgram(argv, environ, {{0, -1}, {1, out[1]}, {2, err[1]}}, false);
  ::close(out[1]);
  ::close(err[1]);
  std::string texts[2];
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const SteadyTime deadline = steady_clock::now() + std::min(timeout, kLongestWait);
  bool timed_out = false;
  // Drain both pipes even when the program failed to start: their write ends are closed.
  for (int open = 2; open > 0 && pid;) {
    const int n = ::poll(fds, 2, pollMillis(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      // poll() waits a minute at most, so returning 0 before the deadline only means another
      // round.
      if (steady_clock::now() < deadline) continue;
      // What it printed so far stays; a child of its own may still hold the pipes open.
      timed_out = true;
      ::kill(*pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a pipe whose writers are gone may report only POLLHUP,
      // and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll() ignores negative descriptors, so the ended pipe no longer wakes the loop while
        // the other one is still open.
        fds[i].fd = -1;
        --open;
      } else if (texts[i].size() < kProcessOutputLimit) {
        // Past the limit the data is still read but dropped, so the program never blocks on a full
        // pipe. The size is tested before the append, so a text can exceed the limit by up to 4095
        // bytes.
        texts[i].append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  if (!pid) return Fail(pid.error());
  // Needed after a time-out too, or the killed program would stay a zombie.
  auto status = detail::WaitChild(*pid);
  if (timed_out) {
    return Fail(fmt::format("{}: still running after {} s", what,
                            std::chrono::duration_cast<std::chrono::seconds>(timeout).count()),
                ErrTimeout());
  }
  if (!status) return Fail(what, status.error());
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    std::string& text = texts[1];
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
      text.pop_back();
    }
    return Fail(
        fmt::format("{}: {}{}{}", what, describeStatus(*status), text.empty() ? "" : ": ", text));
  }
  return std::move(texts[0]);
}

// A process that ends during the reading gives partial or zero figures rather than an exception,
// as the folder walks stop at the first error and an unreadable file yields no lines.
ProcessFigures ReadProcessFigures(pid_t pid) {
  ProcessFigures f;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end;
       !ec && it != end; it.increment(ec))
    ++f.fds;
  std::error_code task_ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", pid), task_ec), end;
       !task_ec && it != end; it.increment(task_ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++f.threads;
    ++f.thread_names[name];
  }
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    // The 6 skips "VmRSS:", and atol passes the blanks and stops at the unit: "VmRSS:    5120 kB"
    // gives 5120.
    if (line.starts_with("VmRSS:")) f.rss_kib = std::atol(line.c_str() + 6);
  }
  return f;
}

namespace {

// The kernel prints the address as the plain 32-bit value held in memory in network order, so the
// parsed number goes into s_addr without swapping. On a little-endian machine "0100007F" is
// 127.0.0.1.
std::string ipv4Of(const std::string& hex) {
  in_addr a{};
  a.s_addr = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

// /proc/<pid>/net/tcp covers the whole network namespace of the process, so connections of other
// processes in the same namespace are listed too. IPv6 sockets are not in it.
std::vector<TcpConnection> OpenTcpConnections(pid_t pid) {
  std::vector<TcpConnection> out;
  std::ifstream in(fmt::format("/proc/{}/net/tcp", pid));
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    // ESTABLISHED, SYN_SENT, SYN_RECV, CLOSE_WAIT
    if (state != "01" && state != "02" && state != "03" && state != "08") continue;
    // Each endpoint is 8 hexadecimal digits, a colon and the port in hexadecimal from index 9:
    // "0100007F:18CA" has port 6346.
    out.push_back({.local_ip = ipv4Of(local.substr(0, 8)),
                   .local_port = std::stoi(local.substr(9), nullptr, 16),
                   .remote_ip = ipv4Of(remote.substr(0, 8)),
                   .remote_port = std::stoi(remote.substr(9), nullptr, 16)});
  }
  return out;
}

// Gives the thread table from /proc first, then the stacks from gdb, so a machine where gdb is
// absent or may not attach still gets the table and the reason.
std::string DescribeThreads(pid_t pid) {
  namespace fs = std::filesystem;
  const fs::path tasks = fmt::format("/proc/{}/task", pid);
  std::vector<long> tids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tasks, ec)) {
    tids.push_back(std::atol(entry.path().filename().c_str()));
  }
  if (tids.empty()) return fmt::format("process {} has no threads to show (it has ended)\n", pid);
  std::sort(tids.begin(), tids.end());
  // Threads alike (name, state and kernel wait) on one line with their count.
  std::vector<std::pair<std::string, int>> kinds;
  for (long tid : tids) {
    const fs::path task = tasks / std::to_string(tid);
    const std::string stat = firstLine(task / "stat");
    // A thread name may itself hold blanks and parentheses, so the state is looked up after the
    // last ')': "41 (a) b) S 1" gives S.
    const std::size_t paren = stat.rfind(')');
    const std::string state = paren != std::string::npos && paren + 2 < stat.size()
                                  ? stat.substr(paren + 2, 1)
                                  : std::string("?");
    const std::string kind =
        fmt::format("{:<16} {} {}", firstLine(task / "comm"), state, firstLine(task / "wchan"));
    auto it =
        std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == kind; });
    if (it == kinds.end()) {
      kinds.emplace_back(kind, 1);
    } else {
      ++it->second;
    }
  }
  std::string out =
      fmt::format("process {}: {} threads (count, name, state, kernel wait):\n", pid, tids.size());
  for (const auto& [kind, count] : kinds) out += fmt::format("  {:>4} {}\n", count, kind);
  // A process already traced (the sanitizers' leak check stops the world so at exit)
  // cannot be read by gdb: say by whom.
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("TracerPid:")) continue;
    // The 10 skips "TracerPid:"; a value of 0 means that nothing traces the process.
    const long tracer = std::atol(line.c_str() + 10);
    if (tracer > 0) {
      out += fmt::format("traced by {} ({})\n", tracer,
                         firstLine(fmt::format("/proc/{}/comm", tracer)));
    }
  }

  // The -iex setting applies before gdb loads the process, so it does not try to fetch debug files
  // over the network. Without paging it never waits for a key, and -nx leaves out the user's gdb
  // start-up files.
  auto stacks = RunProgram(
      {"gdb", "-p", std::to_string(pid), "-batch", "-nx", "-q", "-iex",
       "set debuginfod enabled off", "-ex", "set pagination off", "-ex", "thread apply all bt"},
      kProgramTimeout);
  if (!stacks) {
    out += fmt::format("no stacks: {}\n", stacks.error().message());
    return out;
  }
  out += "stacks (gdb), threads with the same stack once:\n";
  out += groupStacks(*stacks);
  return out;
}

Result<std::shared_ptr<Process>> Process::Start(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env,
                                                ProcessOptions options) {
  // The inherited environment, with `env` replacing variables of the same name.
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view var = *e;
    std::string_view name = var.substr(0, var.find('='));
    // The character after the name must be '=', so an entry "PATHS=x" in `env` does not replace an
    // inherited PATH.
    bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& v) {
      return v.size() > name.size() && v.compare(0, name.size(), name) == 0 &&
             v[name.size()] == '=';
    });
    if (!replaced) vars.emplace_back(var);
  }
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char*> envp = cStrings(vars);

  // The input is a socket rather than a pipe so that writing to a process that has gone
  // can be told not to raise SIGPIPE in the test (MSG_NOSIGNAL).
  int in[2] = {-1, -1};
  // Without options.input both ends stay -1: the child then reads /dev/null, and WriteInput fails
  // with "process has no input".
  if (options.input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    return Fail(Error::FromErrno("input socket", errno));
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    closeDescriptor(in[0]);
    closeDescriptor(in[1]);
    return Fail(Error::FromErrno("output pipe", e));
  }
  // Standard output and standard error share one pipe, so Output() holds both in the order they
  // were written.
  auto pid = detail::StartProgram(argv, envp.data(), {{0, in[1]}, {1, out[1]}, {2, out[1]}}, false);
  ::close(out[1]);
  closeDescriptor(in[1]);
  if (options.output_unread) {
    ::close(out[0]);
    out[0] = -1;
  }
  if (!pid) {
    closeDescriptor(out[0]);
    closeDescriptor(in[0]);
    return Fail(pid.error());
  }
  std::shared_ptr<Process> proc(new Process());
  proc->pid_ = *pid;
  proc->out_fd_ = out[0];
  proc->input_fd_ = in[0];
  // Opened before anything can reap the child, so it names this process.
  proc->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  proc->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (proc->pidfd_ < 0 || proc->wake_fd_ < 0) {
    int e = errno;
    ::kill(*pid, SIGKILL);
    (void)detail::WaitChild(*pid);
    // Marked as reaped so that the destructor, which runs on this return, neither signals nor
    // waits for a pid that is already free.
    proc->reaped_ = true;
    proc->output_ended_ = true;
    return Fail(Error::FromErrno(fmt::format("watch process {}", *pid), e));
  }
  if (proc->out_fd_ < 0) {
    // With no reader thread the output counts as ended from the start, so Wait and WaitForOutput
    // do not sit out their time-outs.
    proc->output_ended_ = true;
    return proc;
  }
  // The thread gets a plain pointer: a shared one would keep the Process alive for as long as the
  // thread reads. The destructor joins the thread before any member goes away.
  proc->reader_ = std::thread([p = proc.get()] { p->readOutput(); });
  return proc;
}

Process::~Process() {
  Kill(SIGKILL);
  (void)Wait(kReapWait);
  if (reader_.joinable()) {
    // A child of the killed process may still hold the pipe open, so the reader might never see
    // its end; the eventfd makes it stop regardless.
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    reader_.join();
  }
  // Closed only after the join, because the reader polls out_fd_ and wake_fd_ until then.
  closeDescriptor(pidfd_);
  closeDescriptor(out_fd_);
  closeDescriptor(wake_fd_);
  CloseInput();
}

void Process::readOutput() {
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    // Output beyond the limit is read and discarded, which keeps the process from blocking. With a
    // limit of 100 and 90 bytes held, a read of 30 adds 10. The inner min keeps the unsigned
    // subtraction from wrapping.
    std::size_t room = kProcessOutputLimit - std::min(output_.size(), kProcessOutputLimit);
    output_.append(buf, std::min(room, static_cast<std::size_t>(n)));
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  // Set under the lock whatever ended the loop, so threads waiting on cv_ cannot miss it.
  output_ended_ = true;
  cv_.notify_all();
}

std::string Process::DescribeThreads() const {
  {
    std::lock_guard lock(mu_);
    // A reaped pid may already belong to another process, so it is not looked up. The lock is
    // released before the slow gdb run below, which lets the reader go on.
    if (reaped_) return fmt::format("process {} has ended (exit code {})\n", pid_, exit_code_);
  }
  return lab::DescribeThreads(pid_);
}

// std::thread has no join with a time-out, so the thread sets `done` as its last act and Join
// waits for that. The state is shared, so the thread holds it in its own right.
GuardedThread::GuardedThread(std::function<void()> body) : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, body = std::move(body)] {
    body();
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  });
}

GuardedThread::~GuardedThread() {
  if (joinable()) Join(kGuardedJoinWait, "a guarded thread");
}

void GuardedThread::Join(Duration timeout, std::string_view what) {
  if (!joinable()) return;
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, std::min(timeout, kLongestWait), [&] { return state_->done; })) {
    lock.unlock();
    fmt::print(stderr, "{} did not end within {:.1f} s: it hangs.\n{}", what,
               std::chrono::duration<double>(timeout).count(), lab::DescribeThreads(::getpid()));
    std::fflush(stderr);
    // A hung thread cannot be stopped from outside, and returning would let it go on using objects
    // its owner is about to destroy.
    std::abort();
  }
  lock.unlock();
  thread_.join();
}

// Waits without reaping, by polling the pidfd, and reaps only once the process has ended. May be
// called again: later calls return the stored exit code at once. On a time-out the process keeps
// running.
Result<int> Process::Wait(Duration timeout) {
  using std::chrono::steady_clock;
  {
    std::lock_guard lock(mu_);
    if (reaped_) return exit_code_;
  }
  const SteadyTime deadline = steady_clock::now() + std::min(timeout, kLongestWait);
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    pollfd fd = {pidfd_, POLLIN, 0};
    int n = ::poll(&fd, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000)));
    if (n > 0) break;
    if (n < 0 && errno != EINTR) {
      return Fail(Error::FromErrno(fmt::format("wait for process {}", pid_), errno));
    }
    if (n == 0 && steady_clock::now() >= deadline) {
      return Fail(fmt::format("wait for process {}", pid_), ErrTimeout());
    }
  }
  std::unique_lock lock(mu_);
  // Another thread may have reaped the process since the check at the top. Reaping under mu_ means
  // that Kill sees it either as unreaped or as gone, and the wait does not block, since the
  // process has ended.
  if (!reaped_) {
    reaped_ = true;
    auto status = detail::WaitChild(pid_);
    if (!status) return Fail(status.error());
    exit_code_ = exitCodeOf(*status);
  }
  // The wait releases mu_, which the reader needs to append the last output. It is bounded because
  // a surviving child of the process can keep the pipe open; the exit code is returned either way.
  cv_.wait_until(lock, steady_clock::now() + kOutputDrainWait, [&] { return output_ended_; });
  return exit_code_;
}

void Process::Kill(int signal) {
  std::lock_guard lock(mu_);
  // Through the pidfd: a recycled pid can never receive it.
  if (!reaped_ && pidfd_ >= 0) ::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0);
}

std::string Process::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

bool Process::WaitForOutput(std::string_view text, Duration timeout) const {
  std::unique_lock lock(mu_);
  // The whole output is searched at each wake-up, so a text split over two reads is found, as is
  // one printed before the call. The end of the output stops the wait early, and the search below
  // then decides.
  cv_.wait_for(lock, std::min(timeout, kLongestWait),
               [&] { return output_.find(text) != std::string::npos || output_ended_; });
  return output_.find(text) != std::string::npos;
}

// Holds input_mu_ throughout, so texts from two threads do not mix and CloseInput waits its turn.
// One deadline covers the whole text; on failure a part of it may already have been sent.
Result<> Process::WriteInput(std::string_view text) {
  using std::chrono::steady_clock;
  std::lock_guard lock(input_mu_);
  if (input_fd_ < 0) return Fail("process has no input");
  const SteadyTime deadline = steady_clock::now() + kProcessInputWriteTimeout;
  while (!text.empty()) {
    // Does not block when the socket buffer is full, so the deadline stays in force. A send may
    // take only a part: of 10 bytes it may accept 4, and the loop goes on with the other 6.
    ssize_t n = ::send(input_fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return Fail(Error::FromErrno(fmt::format("write input of process {}", pid_), errno));
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      return Fail(fmt::format("write input of process {}", pid_), ErrTimeout());
    }
    pollfd fd = {input_fd_, POLLOUT, 0};
    (void)::poll(&fd, 1, static_cast<int>(left.count()));
  }
  return {};
}

// The process reads end of input once it has consumed what was sent. Further calls do nothing, and
// WriteInput fails from here on.
void Process::CloseInput() {
  std::lock_guard lock(input_mu_);
  closeDescriptor(input_fd_);
}

}  // namespace marlix::lab
