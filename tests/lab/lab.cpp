#include "lab/lab.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <initializer_list>

namespace marlix::lab {
namespace {

// Where `ip netns` keeps its names (bind mounts of the namespaces).
constexpr const char* kNetnsDir = "/var/run/netns";
constexpr std::string_view kNamePrefix = "marlix-lab-";
// How long teardown waits for a killed process to be reaped.
constexpr Duration kTeardownWait = std::chrono::seconds(5);

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Names derive from the pid, so two labs in one process would collide.
std::atomic<bool> g_lab_open{false};

// Runs in the watchdog shell (arguments: the lab's namespace names; standard input: the
// parent's socket). "done" means the parent cleaned up; end of input without it means
// the parent died, so kill whatever runs in the namespaces and delete them. The script is
// a constant and the names arrive as arguments, so nothing is ever parsed as shell code.
constexpr const char* kWatchdogScript = R"sh(trap '' HUP INT TERM PIPE
IFS= read -r word
[ "$word" = done ] && exit 0
for ns in "$@"; do
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
done
for ns in "$@"; do ip netns del "$ns" 2>/dev/null; done
exit 0
)sh";

// Kills everything running in a namespace (not this process, should its main thread be
// there).
Result<> killEverythingIn(const std::string& netns) {
  auto pids = RunProgram({"ip", "netns", "pids", netns});
  if (!pids) return Fail(fmt::format("list processes in {}", netns), pids.error());
  std::string_view rest = *pids;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    pid_t pid = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (ec == std::errc() && pid > 0 && pid != ::getpid()) ::kill(pid, SIGKILL);
  }
  return {};
}

// Namespaces of earlier runs: marlix-lab-<pid>-<anything> whose process is gone, or is
// this one (no lab of ours is open while this runs). Hand-made labs
// (marlix-lab-manual-*) and those of live processes are left alone. Failures are
// ignored: a leftover that blocks this run shows up when its own namespaces are made.
void removeStaleNamespaces() {
  std::vector<std::string> stale;
  if (DIR* dir = ::opendir(kNetnsDir)) {
    while (const dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (!name.starts_with(kNamePrefix)) continue;
      std::string_view rest = name.substr(kNamePrefix.size());
      pid_t pid = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
      if (ec != std::errc() || pid <= 0 || p == rest.data() + rest.size() || *p != '-') {
        continue;
      }
      if (pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH)) {
        stale.emplace_back(name);
      }
    }
    ::closedir(dir);
  }
  for (const std::string& name : stale) {
    (void)killEverythingIn(name);
    (void)RunProgram({"ip", "netns", "del", name});
  }
}

// Writes a sysctl of the calling thread's network namespace.
Result<> writeSysctl(const std::string& path, std::string_view value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", path), errno));
  ssize_t n = ::write(fd, value.data(), value.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(value.size())) {
    return Fail(Error::FromErrno(fmt::format("write {}", path), n < 0 ? err : EIO));
  }
  return {};
}

std::optional<std::string> probe() {
  if (::geteuid() != 0) {
    return fmt::format("the lab needs root to create network namespaces (running as uid {})",
                       ::geteuid());
  }
  if (auto v = RunProgram({"ip", "-V"}); !v) {
    return fmt::format("the lab needs the ip command of iproute2: {}", v.error().message());
  }
  if (::access("/proc/sys/net/ipv6", F_OK) != 0) {
    return "the lab needs IPv6, which this kernel has disabled";
  }
  // Try the pieces in a namespace private to one thread: it and the probe links vanish
  // when the thread ends, so the probe leaves no names behind.
  std::optional<std::string> reason;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      reason = fmt::format("network namespaces are not permitted here: unshare: {}",
                           Error::FromErrno(errno).message());
      return;
    }
    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"ip", "link", "add", "probe-br", "type", "bridge"},
             std::vector<std::string>{"ip", "link", "add", "probe-a", "type", "veth", "peer",
                                      "name", "probe-b"},
         }) {
      if (auto r = RunProgram(args); !r) {
        reason = fmt::format("the kernel cannot make the lab's bridge or veth pairs: {}",
                             r.error().message());
        return;
      }
    }
  }).join();
  return reason;
}

}  // namespace

std::optional<std::string> Lab::Unavailable() {
  static const std::optional<std::string> reason = probe();
  return reason;
}

Lab::Lab(int hosts)
    : prefix_(fmt::format("{}{}-", kNamePrefix, ::getpid())),
      bridge_netns_(prefix_ + "br"),
      hosts_(static_cast<std::size_t>(hosts)) {
  for (int i = 0; i < hosts; ++i) hosts_[i].netns = prefix_ + std::to_string(i);
}

Result<std::unique_ptr<Lab>> Lab::Create(int hosts) {
  if (hosts < 1 || hosts > kMaxHosts) {
    return Fail(fmt::format("create lab of {} hosts: the count must be 1 to {}", hosts, kMaxHosts));
  }
  if (auto reason = Unavailable()) return Fail(fmt::format("create lab: {}", *reason));
  if (bool expected = false; !g_lab_open.compare_exchange_strong(expected, true)) {
    return Fail("create lab: another lab of this process is still open");
  }
  std::unique_ptr<Lab> lab(new Lab(hosts));
  removeStaleNamespaces();
  Result<> built = lab->startWatchdog();
  if (built) built = lab->build();
  if (!built) {
    Error err = built.error();
    if (auto closed = lab->Close(); !closed) err = Error::Join({err, closed.error()});
    return Fail("create lab", err);
  }
  return lab;
}

Lab::~Lab() {
  if (auto closed = Close(); !closed) {
    std::fprintf(stderr, "lab: %s\n", closed.error().message().c_str());
  }
}

std::string Lab::ipv4(int host) const { return fmt::format("11.0.0.{}", host + 1); }
std::string Lab::ipv6(int host) const { return fmt::format("2a0b:1a6::{:x}", host + 1); }

std::string Lab::netns(int host) const {
  if (host == -1) return bridge_netns_;
  if (host < 0 || host >= hosts()) return "";
  return hosts_[host].netns;
}

Result<> Lab::startWatchdog() {
  std::vector<std::string> argv = {"/bin/sh", "-c", kWatchdogScript, "marlix-lab-watchdog",
                                   bridge_netns_};
  for (const Host& h : hosts_) argv.push_back(h.netns);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Fail(Error::FromErrno("start watchdog: socketpair", errno));
  }
  // Its own session, so a terminal's Ctrl-C or a signal to our process group does not
  // take it down with us.
  auto pid = detail::StartProgram(argv, environ, {{0, sv[1]}, {1, -1}, {2, -1}}, true);
  ::close(sv[1]);
  if (!pid) {
    ::close(sv[0]);
    return Fail("start watchdog", pid.error());
  }
  watchdog_pid_ = *pid;
  watchdog_fd_ = sv[0];
  return {};
}

void Lab::stopWatchdog(bool clean) {
  if (watchdog_fd_ >= 0 && clean) {
    (void)::send(watchdog_fd_, "done\n", 5, MSG_NOSIGNAL);
  }
  // Without "done" it kills and deletes whatever is left before it exits.
  closeFd(watchdog_fd_);
  if (watchdog_pid_ > 0) (void)detail::WaitChild(watchdog_pid_);
  watchdog_pid_ = -1;
}

Result<> Lab::addNamespace(const std::string& name) {
  if (auto r = RunProgram({"ip", "netns", "add", name}); !r) return Fail(r.error());
  created_.push_back(name);
  return {};
}

Result<> Lab::build() {
  const std::string& br = bridge_netns_;
  // Runs each command in turn and stops at the first that fails.
  auto ip = [](std::initializer_list<std::vector<std::string>> commands) -> Result<> {
    for (const std::vector<std::string>& args : commands) {
      std::vector<std::string> argv = {"ip"};
      argv.insert(argv.end(), args.begin(), args.end());
      if (auto r = RunProgram(argv); !r) return Fail(r.error());
    }
    return {};
  };
  if (auto r = addNamespace(br); !r) return r;
  if (auto r = ip({{"-n", br, "link", "set", "lo", "up"},
                   // No snooping: neighbour discovery's multicast must reach every port.
                   {"-n", br, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"},
                   {"-n", br, "link", "set", "br0", "up"}});
      !r) {
    return r;
  }
  for (int i = 0; i < hosts(); ++i) {
    Host& h = hosts_[i];
    if (auto r = addNamespace(h.netns); !r) return r;
    std::string path = fmt::format("{}/{}", kNetnsDir, h.netns);
    h.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (h.fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", path), errno));
    // Before the veth arrives, so its addresses (link-local too) skip duplicate address
    // detection and are usable at once.
    Result<> dad;
    auto ran = runOnHost(i, [&] {
      dad = writeSysctl("/proc/sys/net/ipv6/conf/all/accept_dad", "0");
      if (dad) dad = writeSysctl("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
    });
    if (!ran) return ran;
    if (!dad) {
      return Fail(fmt::format("disable duplicate address detection in {}", h.netns), dad.error());
    }
    std::string port = fmt::format("h{}", i);
    if (auto r = ip({
            {"-n", br, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
             h.netns},
            {"-n", br, "link", "set", port, "master", "br0", "up"},
            {"-n", h.netns, "link", "set", "lo", "up"},
            {"-n", h.netns, "addr", "add", ipv4(i) + "/24", "dev", "eth0"},
            {"-n", h.netns, "addr", "add", ipv6(i) + "/64", "dev", "eth0", "nodad"},
            {"-n", h.netns, "link", "set", "eth0", "up"},
        });
        !r) {
      return r;
    }
  }
  return {};
}

Result<std::vector<std::string>> Lab::AddIPv4Addresses(int host, int count) {
  if (host < 0 || host >= hosts())
    return Fail(fmt::format("add addresses to lab host {}: no such host", host));
  if (count < 0 || next_extra_ipv4_ - count < hosts()) {
    return Fail(
        fmt::format("add {} addresses to lab host {}: the lab's range is used up", count, host));
  }
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string address = fmt::format("11.0.0.{}", next_extra_ipv4_--);
    if (auto r = RunProgram(
            {"ip", "-n", hosts_[host].netns, "addr", "add", address + "/24", "dev", "eth0"});
        !r) {
      return Fail(r.error());
    }
    out.push_back(std::move(address));
  }
  return out;
}

Result<std::vector<std::string>> Lab::AddIPv4Subnet(int host, int count) {
  if (host < 0 || host >= hosts())
    return Fail(fmt::format("add a subnet to lab host {}: no such host", host));
  if (count < 1 || count > 254) {
    return Fail(
        fmt::format("add a subnet of {} addresses to lab host {}: 1 to 254 fit", count, host));
  }
  if (next_subnet_ > 255)
    return Fail(fmt::format("add a subnet to lab host {}: the lab's subnets are used up", host));
  const int subnet = next_subnet_++;
  const std::string prefix = fmt::format("11.0.{}.0/24", subnet);
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) {
    std::string address = fmt::format("11.0.{}.{}", subnet, i);
    if (auto r = RunProgram(
            {"ip", "-n", hosts_[host].netns, "addr", "add", address + "/24", "dev", "eth0"});
        !r) {
      return Fail(fmt::format("add {} to lab host {}", address, host), r.error());
    }
    out.push_back(std::move(address));
  }
  for (int other = 0; other < hosts(); ++other) {
    if (other == host) continue;  // its own addresses already route the /24
    if (auto r = RunProgram({"ip", "-n", hosts_[other].netns, "route", "add", prefix, "dev", "eth0",
                             "scope", "link"});
        !r) {
      return Fail(fmt::format("route {} from lab host {}", prefix, other), r.error());
    }
  }
  return out;
}

Result<> Lab::runOnHost(int host, const std::function<void()>& fn) {
  if (closed_) return Fail("run in lab host: the lab is closed");
  if (host < 0 || host >= hosts() || hosts_[host].fd < 0) {
    return Fail(fmt::format("run in lab host {}: no such host", host));
  }
  Result<> joined;
  std::exception_ptr thrown;
  std::thread([&] {
    if (::setns(hosts_[host].fd, CLONE_NEWNET) != 0) {
      joined = Fail(Error::FromErrno(fmt::format("join {}", hosts_[host].netns), errno));
      return;
    }
    try {
      fn();
    } catch (...) {
      thrown = std::current_exception();
    }
  }).join();
  if (thrown) std::rethrow_exception(thrown);
  return joined;
}

Result<std::shared_ptr<Process>> Lab::Spawn(int host, const std::vector<std::string>& argv,
                                            const std::vector<std::string>& env,
                                            ProcessOptions options) {
  std::string what = fmt::format("spawn {} in lab host {}", argv.empty() ? "" : argv[0], host);
  Result<std::shared_ptr<Process>> started = nullptr;
  if (auto ran = runOnHost(host, [&] { started = Process::Start(argv, env, options); }); !ran) {
    return Fail(what, ran.error());
  }
  if (!started) return Fail(what, started.error());
  std::lock_guard lock(mu_);
  processes_.push_back(*started);
  return *started;
}

Result<> Lab::LimitLinkTo(int host, std::string_view rate) {
  const std::string dev = fmt::format("h{}", host);
  auto tc = [&](std::vector<std::string> args) -> Result<> {
    std::vector<std::string> argv = {"ip", "netns", "exec", netns(-1), "tc"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = RunProgram(argv);
    if (!ran) return Fail(ran.error());
    return {};
  };
  if (rate.empty()) {
    // A link never limited has no limit to lose.
    (void)tc({"qdisc", "del", "dev", dev, "root"});
    return {};
  }
  auto bucket = [&](const char* verb) {
    return std::vector<std::string>{"qdisc",  verb,      "dev", dev,    "parent",          "1:2",
                                    "handle", "20:",     "tbf", "rate", std::string(rate), "burst",
                                    "32kb",   "latency", "2s"};
  };
  // A limited link changes its rate in place: taking the limit down first would let the
  // host's download run free for as long as the new one takes to set up.
  if (tc(bucket("replace"))) return {};
  // A free link: two classes, neither limited itself. The bulk (the default) passes through
  // the bucket, set up last; the filter sends small packets to the other.
  if (auto r = tc({"qdisc", "add", "dev", dev, "root", "handle", "1:", "htb", "default", "2"}); !r)
    return r;
  for (const char* cls : {"1:1", "1:2"}) {
    if (auto r = tc({"class", "add", "dev", dev, "parent", "1:", "classid", cls, "htb", "rate",
                     "10gbit", "quantum", "60000"});
        !r)
      return r;
  }
  // The IPv4 total length's high byte is 0: under 256 bytes.
  if (auto r = tc({"filter", "add", "dev", dev, "parent", "1:", "protocol", "ip", "prio", "1",
                   "u32", "match", "u16", "0x0000", "0xff00", "at", "2", "flowid", "1:1"});
      !r)
    return r;
  return tc(bucket("add"));
}

Result<> Lab::Close() {
  if (closed_) return {};
  closed_ = true;
  std::vector<Error> errors;
  std::vector<std::shared_ptr<Process>> processes;
  {
    std::lock_guard lock(mu_);
    processes.swap(processes_);
  }
  // Kill first, reap after: a child of a spawned process may hold its output open.
  for (const auto& p : processes) p->Kill(SIGKILL);
  for (const std::string& name : created_) {
    if (auto r = killEverythingIn(name); !r) errors.push_back(r.error());
  }
  for (const auto& p : processes) {
    if (auto r = p->Wait(kTeardownWait); !r) {
      errors.push_back(Error::Wrap(fmt::format("stop process {}", p->pid()), r.error()));
    }
  }
  for (Host& h : hosts_) closeFd(h.fd);
  for (const std::string& name : created_) {
    if (auto r = RunProgram({"ip", "netns", "del", name}); !r) errors.push_back(r.error());
  }
  created_.clear();
  stopWatchdog(errors.empty());
  g_lab_open = false;
  if (!errors.empty()) return Fail("close lab", Error::Join(std::move(errors)));
  return {};
}

}  // namespace marlix::lab
