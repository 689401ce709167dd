// The lab network: whole nodes tested on one machine without any traffic leaving it.
//
// A Lab is one network namespace per host plus one that holds a bridge. Each host has a
// veth pair whose other end is a port of that bridge, the address 11.0.0.(i+1)/24 and
// 2a0b:1a6::(i+1)/64 (duplicate address detection off, so both are usable at once), its
// own loopback up, and no default route. No veth end sits in the machine's own
// namespace, so a host reaches the other hosts of its lab and its own loopback, nothing
// else.
//
// The namespaces are named after the process (marlix-lab-<pid>-<host> and
// marlix-lab-<pid>-br) and removed on every exit path: Close() or the destructor; a
// failed Create(); and, when the process dies without either (crash, abort, kill -9), a
// watchdog process that wakes when its parent's end of a socket closes. Create() also
// removes namespaces that earlier runs left behind when their process is gone (a test
// runner that kills a whole process tree on time-out takes the watchdog with it).
//
// Creating namespaces needs root; tests call Unavailable() first and skip with its
// reason.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "lab/process.h"

namespace marlix::lab {

// Hosts get 11.0.0.1 to 11.0.0.254.
inline constexpr int kMaxHosts = 254;

// Thread-safety: hosts(), ipv4(), ipv6(), netns(), RunIn() and Spawn() are safe from any
// thread; Close() and the destructor must not run concurrently with them. Only one Lab
// exists in a process at a time (names are derived from the pid).
class Lab {
 public:
  // Why no lab can be built here (not root, no `ip`, namespaces, bridges or veth pairs
  // not permitted), or nothing when it can. Probes once and remembers.
  static std::optional<std::string> Unavailable();

  // Builds a lab of `hosts` hosts (1 to kMaxHosts). On failure nothing of it is left.
  static Result<std::unique_ptr<Lab>> Create(int hosts);

  // Closes the lab when Close() was not called; reports a failure on stderr.
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  int hosts() const { return static_cast<int>(hosts_.size()); }
  // Address of host i (0-based): 11.0.0.(i+1) and 2a0b:1a6::(i+1), the last group in hex.
  std::string ipv4(int host) const;
  std::string ipv6(int host) const;
  // Name of host i's network namespace (for `ip -n`), or of the bridge's for -1.
  std::string netns(int host) const;

  // Gives host i `count` more IPv4 addresses on its link, taken from the top of the lab's
  // range down (11.0.0.254, .253, ...) so they never meet a host's own, and returns them.
  // They are usable at once, as source addresses too (a test that needs connections from
  // many addresses uses them). Call from one thread at a time.
  Result<std::vector<std::string>> AddIPv4Addresses(int host, int count);

  // Gives host i `count` (1 to 254) IPv4 addresses of a /24 of their own, 11.0.1.0/24 on
  // the first call, 11.0.2.0/24 on the next and so on, and returns them. Every other host
  // gets a route to that /24 on its link, so the addresses are usable at once as sources
  // towards any host (for more addresses than the lab's own range has left). Call from one
  // thread at a time.
  Result<std::vector<std::string>> AddIPv4Subnet(int host, int count);

  // Limits what the lab's bridge forwards to host i to `rate` (tc's notation, "16mbit"; a
  // new rate replaces the last), or lifts the limit for an empty one. Needs tc with htb, u32
  // and tbf. Only the bulk is held to the rate: packets under 256 bytes (acknowledgements,
  // requests) pass ahead of it. Behind a full queue of the host's own download they were
  // dropped, and a node serving over that link, hearing no acknowledgements, backed off
  // until its write timed out. Call from one thread at a time.
  Result<> LimitLinkTo(int host, std::string_view rate);

  // Runs fn on a new thread that joined host i's network namespace and waits for it;
  // returns what fn returns. Sockets made there stay in that namespace and may be used
  // from any thread afterwards. An exception from fn is rethrown here.
  template <class Fn>
  auto RunIn(int host, Fn&& fn) -> Result<std::invoke_result_t<Fn&>>;

  // Starts argv (looked up in PATH) inside host i's namespace. The process is killed at
  // Close() if it still runs; the handle stays usable after that.
  Result<std::shared_ptr<Process>> Spawn(int host, const std::vector<std::string>& argv,
                                         const std::vector<std::string>& env = {},
                                         ProcessOptions options = {});

  // Kills the spawned processes and anything else left running in the hosts, deletes
  // every namespace and stops the watchdog. Calling it again does nothing.
  Result<> Close();

 private:
  struct Host {
    std::string netns;
    int fd = -1;  // the namespace, for setns
  };
  explicit Lab(int hosts);
  Result<> startWatchdog();
  void stopWatchdog(bool clean);
  Result<> build();
  Result<> addNamespace(const std::string& name);
  Result<> runOnHost(int host, const std::function<void()>& fn);

  std::string prefix_;  // marlix-lab-<pid>-
  std::string bridge_netns_;
  std::vector<Host> hosts_;
  std::vector<std::string> created_;  // namespaces made so far, in order
  int next_extra_ipv4_ = kMaxHosts;   // the last octet AddIPv4Addresses hands out next
  int next_subnet_ = 1;               // the third octet AddIPv4Subnet hands out next
  pid_t watchdog_pid_ = -1;
  int watchdog_fd_ = -1;
  bool closed_ = false;

  std::mutex mu_;
  std::vector<std::shared_ptr<Process>> processes_;  // guarded by mu_
};

template <class Fn>
auto Lab::RunIn(int host, Fn&& fn) -> Result<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>) {
    return runOnHost(host, [&] { fn(); });
  } else {
    std::optional<R> out;
    if (auto ran = runOnHost(host, [&] { out.emplace(fn()); }); !ran) {
      return std::unexpected(ran.error());
    }
    return std::move(*out);
  }
}

}  // namespace marlix::lab
