#include "lab/lab.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_testing.h"
#include "lab/socket.h"

namespace marlix::lab {
namespace {

using namespace std::chrono_literals;

// Guards against a hang only: every socket call, program and wait here ends within
// milliseconds, so these allow a machine ten times slower.
// Every blocking socket call in these tests gives up after this long.
constexpr auto kSocketTimeout = 30s;
// A wait for a process's output or end.
constexpr auto kWait = 60s;

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SockAddr MakeAddr(const std::string& ip, std::uint16_t port) {
  SockAddr a;
  if (ip.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &in->sin_addr), 1) << ip;
    a.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr), 1) << ip;
    a.len = sizeof(sockaddr_in6);
  }
  return a;
}

std::string AddrText(const sockaddr_storage& s) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (s.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

Socket NewTcpSocket(int family) {
  Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv = {std::chrono::duration_cast<std::chrono::seconds>(kSocketTimeout).count(), 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect too
  return s;
}

// A listening socket on ip and a port the kernel picks (in the caller's namespace).
struct Listener {
  Socket socket;
  std::uint16_t port = 0;
  int error = 0;
};
Listener Listen(const std::string& ip) {
  SockAddr a = MakeAddr(ip, 0);
  Listener l{NewTcpSocket(a.family())};
  if (::bind(l.socket.fd(), a.get(), a.len) != 0 || ::listen(l.socket.fd(), 4) != 0) {
    l.error = errno;
    return l;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(l.socket.fd(), reinterpret_cast<sockaddr*>(&bound), &len);
  l.port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return l;
}

// A connected socket, or the errno of the failed connect.
struct Dialed {
  Socket socket;
  int error = 0;
};
// From the source address `from` when it is given.
Dialed Connect(const std::string& ip, std::uint16_t port, const std::string& from = "") {
  SockAddr a = MakeAddr(ip, port);
  Dialed d{NewTcpSocket(a.family())};
  if (!from.empty()) {
    SockAddr source = MakeAddr(from, 0);
    if (::bind(d.socket.fd(), source.get(), source.len) != 0) {
      d.error = errno;
      return d;
    }
  }
  if (::connect(d.socket.fd(), a.get(), a.len) != 0) d.error = errno;
  return d;
}

bool SendAll(const Socket& s, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(s.fd(), text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RecvExact(const Socket& s, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(s.fd(), out.data() + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Names `ip netns list` shows.
std::set<std::string> NetnsNames() {
  auto out = RunProgram({"ip", "netns", "list"});
  EXPECT_TRUE(out) << out.error().message();
  std::set<std::string> names;
  for (const std::string& line : Lines(out.value_or("")))
    names.insert(line.substr(0, line.find(' ')));
  return names;
}

// "index: name" of every interface in the caller's namespace.
std::set<std::string> LinkNames() {
  auto out = RunProgram({"ip", "-o", "link", "show"});
  EXPECT_TRUE(out) << out.error().message();
  std::set<std::string> links;
  for (const std::string& line : Lines(out.value_or(""))) {
    std::size_t second = line.find(':', line.find(':') + 1);
    links.insert(line.substr(0, second));
  }
  return links;
}

// True once the process has ended (it may wait as a zombie for a parent that never reaps).
bool ProcessEnded(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!std::getline(stat, text)) return true;
  std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

using marlix::testing::Eventually;

pid_t StartPlain(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  return pid;
}

TEST(Lab, CreateRefusesHostCountsOutsideTheAddressRange) {
  for (int hosts : {-1, 0, kMaxHosts + 1}) {
    auto lab = Lab::Create(hosts);
    EXPECT_FALSE(lab) << hosts;
  }
}

class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = Lab::Unavailable()) GTEST_SKIP() << *reason;
  }
};

TEST_F(LabTest, HostsExchangeBytesOverTcp) {
  auto lab = Lab::Create(2);
  ASSERT_TRUE(lab) << lab.error().message();
  Lab& l = **lab;
  struct Case {
    const char* family;
    std::string (Lab::*address)(int) const;
  };
  for (const Case& c : {Case{"ipv4", &Lab::ipv4}, Case{"ipv6", &Lab::ipv6}}) {
    SCOPED_TRACE(c.family);
    const std::string server_ip = (l.*c.address)(0), client_ip = (l.*c.address)(1);
    auto listener = l.RunIn(0, [&] { return Listen(server_ip); });
    ASSERT_TRUE(listener) << listener.error().message();
    ASSERT_EQ(listener->error, 0) << std::strerror(listener->error);
    auto client = l.RunIn(1, [&] { return Connect(server_ip, listener->port); });
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_EQ(client->error, 0) << std::strerror(client->error);

    // The sockets stay in their namespaces; the rest runs on this thread.
    pollfd pending = {listener->socket.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pending, 1, std::chrono::milliseconds(kSocketTimeout).count()), 1);
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    Socket server(::accept4(listener->socket.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                            SOCK_CLOEXEC));
    ASSERT_TRUE(server.ok()) << std::strerror(errno);
    EXPECT_EQ(AddrText(peer), client_ip);  // came from host 1, not through a loopback

    const std::string hello = "hello from host 1", reply = "and hello back from host 0";
    ASSERT_TRUE(SendAll(client->socket, hello));
    EXPECT_EQ(RecvExact(server, hello.size()), hello);
    ASSERT_TRUE(SendAll(server, reply));
    EXPECT_EQ(RecvExact(client->socket, reply.size()), reply);
  }
  EXPECT_TRUE(l.Close());
}

TEST_F(LabTest, HostsReachNothingOutsideTheLab) {
  const std::set<std::string> links_before = LinkNames();
  auto lab = Lab::Create(2);
  ASSERT_TRUE(lab) << lab.error().message();
  Lab& l = **lab;
  // No veth end (or anything else) was put into the machine's own namespace.
  EXPECT_EQ(LinkNames(), links_before);

  // A listener on the machine's loopback is not what a lab host's 127.0.0.1 reaches.
  Listener machine = Listen("127.0.0.1");
  ASSERT_EQ(machine.error, 0) << std::strerror(machine.error);
  auto dialed = l.RunIn(0, [&] { return Connect("127.0.0.1", machine.port).error; });
  ASSERT_TRUE(dialed);
  EXPECT_EQ(*dialed, ECONNREFUSED) << std::strerror(*dialed);
  pollfd pending = {machine.socket.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the machine's listener saw a connection";

  // Yet the host has a loopback of its own.
  auto own = l.RunIn(0, [] {
    Listener inside = Listen("127.0.0.1");
    return inside.error != 0 ? inside.error : Connect("127.0.0.1", inside.port).error;
  });
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, 0) << std::strerror(*own);

  // No default route: addresses beyond the lab's subnets fail at once, before any packet.
  // Documentation ranges, so nothing would be reached even if a route existed.
  for (const char* outside : {"192.0.2.1", "11.0.1.1", "2001:db8::1"}) {
    auto err = l.RunIn(1, [&] { return Connect(outside, 80).error; });
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, ENETUNREACH) << outside << ": " << std::strerror(*err);
  }
  EXPECT_TRUE(l.Close());
}

TEST_F(LabTest, SubnetAddressesReachEveryHostAsSourceAndDestination) {
  auto lab = Lab::Create(3);
  ASSERT_TRUE(lab) << lab.error().message();
  Lab& l = **lab;
  for (int count : {0, 255}) EXPECT_FALSE(l.AddIPv4Subnet(1, count)) << count;
  auto first = l.AddIPv4Subnet(1, 3);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (std::vector<std::string>{"11.0.1.1", "11.0.1.2", "11.0.1.3"}));
  auto second = l.AddIPv4Subnet(2, 1);  // a /24 of its own
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, std::vector<std::string>{"11.0.2.1"});

  struct Case {
    int listener_host;
    std::string listen_ip;
    int client_host;
    std::string source;
  };
  // Towards a host without the /24 (it answers by the route it was given), between two
  // such /24s, and from a host's own address to its /24 on another host.
  for (const Case& c : {Case{0, l.ipv4(0), 1, "11.0.1.3"}, Case{1, "11.0.1.2", 2, "11.0.2.1"},
                        Case{1, "11.0.1.1", 0, l.ipv4(0)}}) {
    SCOPED_TRACE(fmt::format("{} from {}", c.listen_ip, c.source));
    auto listener = l.RunIn(c.listener_host, [&] { return Listen(c.listen_ip); });
    ASSERT_TRUE(listener) << listener.error().message();
    ASSERT_EQ(listener->error, 0) << std::strerror(listener->error);
    auto client =
        l.RunIn(c.client_host, [&] { return Connect(c.listen_ip, listener->port, c.source); });
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_EQ(client->error, 0) << std::strerror(client->error);
    pollfd pending = {listener->socket.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pending, 1, std::chrono::milliseconds(kSocketTimeout).count()), 1);
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    Socket server(::accept4(listener->socket.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                            SOCK_CLOEXEC));
    ASSERT_TRUE(server.ok()) << std::strerror(errno);
    EXPECT_EQ(AddrText(peer), c.source);
    ASSERT_TRUE(SendAll(server, "ok"));
    EXPECT_EQ(RecvExact(client->socket, 2), "ok");
  }
  EXPECT_TRUE(l.Close());
}

TEST_F(LabTest, RunInJoinsTheHostsNamespaceOnItsOwnThread) {
  auto lab = Lab::Create(2);
  ASSERT_TRUE(lab) << lab.error().message();
  Lab& l = **lab;
  auto inode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  };
  const ino_t own = inode("/proc/thread-self/ns/net");
  std::set<ino_t> seen = {own};
  for (int host = 0; host < l.hosts(); ++host) {
    auto joined = l.RunIn(host, [&] { return inode("/proc/thread-self/ns/net"); });
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(*joined, inode("/var/run/netns/" + l.netns(host))) << host;
    EXPECT_TRUE(seen.insert(*joined).second) << "host " << host << " shares a namespace";
  }
  EXPECT_EQ(inode("/proc/thread-self/ns/net"), own) << "the caller's thread moved";

  EXPECT_THROW((void)l.RunIn(0, [] { throw std::runtime_error("thrown in host 0"); }),
               std::runtime_error);
  for (int host : {-1, l.hosts()}) {
    EXPECT_FALSE(l.RunIn(host, [] {})) << host;
    EXPECT_FALSE(l.Spawn(host, {"true"})) << host;
  }
  EXPECT_FALSE(Lab::Create(1)) << "two labs at once would share names";
  EXPECT_TRUE(l.Close());
  EXPECT_FALSE(l.RunIn(0, [] {})) << "ran in a closed lab";
}

TEST_F(LabTest, SpawnedProcessesRunInsideTheirHost) {
  auto lab = Lab::Create(2);
  ASSERT_TRUE(lab) << lab.error().message();
  Lab& l = **lab;

  auto addr = l.Spawn(1, {"ip", "-o", "addr"});
  ASSERT_TRUE(addr) << addr.error().message();
  auto code = (*addr)->Wait(kWait);
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0);
  const std::string out = (*addr)->Output();
  EXPECT_NE(out.find("inet 11.0.0.2/24"), std::string::npos) << out;
  EXPECT_NE(out.find("inet6 2a0b:1a6::2/64"), std::string::npos) << out;
  EXPECT_EQ(out.find("11.0.0.1/"), std::string::npos) << out;
  EXPECT_EQ(out.find("tentative"), std::string::npos) << "address not usable yet:\n" << out;

  // The environment is inherited with the given variables on top; exit codes come back.
  auto env = l.Spawn(0, {"sh", "-c", "echo \"$MARLIX_LAB_WORD\" >&2; exit 7"},
                     {"MARLIX_LAB_WORD=from-the-test"});
  ASSERT_TRUE(env) << env.error().message();
  code = (*env)->Wait(kWait);
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 7);
  EXPECT_EQ((*env)->Output(), "from-the-test\n");

  // A process that keeps running: output while it runs, a bounded wait, a signal.
  auto server = l.Spawn(0, {"sh", "-c", "echo ready; exec sleep 600"});
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_TRUE((*server)->WaitForOutput("ready", kWait)) << (*server)->Output();
  EXPECT_TRUE(FailedWith((*server)->Wait(20ms), ErrTimeout()));
  (*server)->Kill(SIGTERM);
  code = (*server)->Wait(kWait);
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 128 + SIGTERM);
  EXPECT_FALSE((*server)->WaitForOutput("never printed", kWait)) << "output has ended";

  EXPECT_FALSE(l.Spawn(0, {"marlix-lab-no-such-program"}));
  EXPECT_FALSE(l.Spawn(0, {}));
  EXPECT_TRUE(l.Close());
}

TEST_F(LabTest, ProcessesReadTheInputTheTestWrites) {
  auto lab = Lab::Create(1);
  ASSERT_TRUE(lab) << lab.error().message();
  Lab& l = **lab;

  // Commands one line at a time, then the end of input ends the program.
  auto echo = l.Spawn(0, {"sh", "-c", "while read -r line; do echo \"got $line\"; done; echo end"},
                      {}, {.input = true});
  ASSERT_TRUE(echo) << echo.error().message();
  ASSERT_TRUE((*echo)->WriteInput("first\n"));
  EXPECT_TRUE((*echo)->WaitForOutput("got first\n", kWait)) << (*echo)->Output();
  ASSERT_TRUE((*echo)->WriteInput("second\n"));
  EXPECT_TRUE((*echo)->WaitForOutput("got second\n", kWait)) << (*echo)->Output();
  (*echo)->CloseInput();
  (*echo)->CloseInput();  // twice does nothing
  auto code = (*echo)->Wait(kWait);
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ((*echo)->Output(), "got first\ngot second\nend\n");
  EXPECT_FALSE((*echo)->WriteInput("late\n")) << "input was closed";

  // Without the option the input is /dev/null and cannot be written; writing to a process
  // that has ended fails instead of raising SIGPIPE in the test.
  auto plain = l.Spawn(0, {"sh", "-c", "cat; echo eof"});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE((*plain)->WriteInput("x"));
  EXPECT_TRUE((*plain)->WaitForOutput("eof", kWait)) << (*plain)->Output();
  auto gone = l.Spawn(0, {"true"}, {}, {.input = true});
  ASSERT_TRUE(gone) << gone.error().message();
  ASSERT_TRUE((*gone)->Wait(kWait));
  EXPECT_FALSE((*gone)->WriteInput("nobody reads this\n"));
  EXPECT_TRUE(l.Close());
}

// A program that outlives its time is killed and the call fails, rather than blocking the
// test; a process that hangs can be described: its threads and, where gdb is, their stacks.
TEST_F(LabTest, RunProgramEndsAtItsTimeAndAStuckProcessIsDescribed) {
  auto late = RunProgram({"sh", "-c", "echo started; exec sleep 600"}, 200ms);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrTimeout())) << late.error().message();

  auto lab = Lab::Create(1);
  ASSERT_TRUE(lab) << lab.error().message();
  Lab& l = **lab;
  auto stuck = l.Spawn(0, {"sleep", "600"});
  ASSERT_TRUE(stuck) << stuck.error().message();
  const std::string text = (*stuck)->DescribeThreads();
  EXPECT_NE(text.find(fmt::format("process {}: 1 threads", (*stuck)->pid())), std::string::npos)
      << text;
  EXPECT_NE(text.find("sleep"), std::string::npos) << text;
  if (RunProgram({"gdb", "--version"})) {
    EXPECT_NE(text.find("-- 1 thread(s): sleep\n#0 "), std::string::npos) << text;
  } else {
    EXPECT_NE(text.find("no stacks: "), std::string::npos) << text;
  }
  // gdb let it go on.
  EXPECT_TRUE(FailedWith((*stuck)->Wait(20ms), ErrTimeout()));
  (*stuck)->Kill();
  ASSERT_TRUE((*stuck)->Wait(kWait));
  EXPECT_NE((*stuck)->DescribeThreads().find("has ended"), std::string::npos);
  EXPECT_TRUE(l.Close());
}

// Code that never ends once told to ends the test process, with what its threads did,
// instead of blocking it; code that ends is joined.
TEST(GuardedThreadTest, AHangEndsTheProcessWithWhatItsThreadsDo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  bool ran = false;
  {
    GuardedThread quick([&] { ran = true; });
    quick.Join(kWait, "the quick one");
    EXPECT_FALSE(quick.joinable());
  }
  EXPECT_TRUE(ran);
  EXPECT_DEATH(
      {
        GuardedThread stuck([] { std::this_thread::sleep_for(std::chrono::hours(1)); });
        stuck.Join(100ms, "the sleeper");
      },
      "the sleeper did not end within 0.1 s: it hangs.\nprocess [0-9]+: [0-9]+ threads");
}

TEST_F(LabTest, CloseKillsEveryProcessAndRemovesEveryNamespace) {
  auto lab = Lab::Create(2);
  ASSERT_TRUE(lab) << lab.error().message();
  Lab& l = **lab;
  const std::vector<std::string> names = {l.netns(-1), l.netns(0), l.netns(1)};
  std::set<std::string> listed = NetnsNames();
  for (const std::string& name : names) EXPECT_TRUE(listed.count(name)) << name;

  auto sleeper = l.Spawn(0, {"sleep", "600"});
  ASSERT_TRUE(sleeper) << sleeper.error().message();
  // A grandchild the lab never heard of, still inside host 1.
  auto parent = l.Spawn(1, {"sh", "-c", "sleep 600 & echo \"$!\"; wait"});
  ASSERT_TRUE(parent) << parent.error().message();
  ASSERT_TRUE((*parent)->WaitForOutput("\n", kWait));
  const pid_t grandchild = std::stoi((*parent)->Output());

  ASSERT_TRUE(l.Close());
  listed = NetnsNames();
  for (const std::string& name : names) EXPECT_FALSE(listed.count(name)) << name;
  auto code = (*sleeper)->Wait(0s);
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(grandchild); }, kWait));
  EXPECT_TRUE(l.Close()) << "closing twice";
}

TEST_F(LabTest, FailedCreateLeavesNothingBehind) {
  // An `ip` earlier in PATH that refuses host 1's address, half-way through the build.
  auto real_ip = RunProgram({"sh", "-c", "command -v ip"});
  ASSERT_TRUE(real_ip) << real_ip.error().message();
  const std::string dir = fmt::format("{}marlix-lab-fake-ip-{}", ::testing::TempDir(), ::getpid());
  std::filesystem::create_directories(dir);
  {
    std::ofstream fake(dir + "/ip");
    fake << "#!/bin/sh\n"
         << "for a in \"$@\"; do\n"
         << "  [ \"$a\" = 11.0.0.2/24 ] && { echo 'injected failure' >&2; exit 2; }\n"
         << "done\n"
         << "exec " << Lines(*real_ip).front() << " \"$@\"\n";
  }
  ASSERT_EQ(::chmod((dir + "/ip").c_str(), 0755), 0);
  const char* old_path = ::getenv("PATH");
  ASSERT_NE(old_path, nullptr);
  const std::string path = old_path;
  ::setenv("PATH", (dir + ":" + path).c_str(), 1);
  auto lab = Lab::Create(2);
  ::setenv("PATH", path.c_str(), 1);
  std::filesystem::remove_all(dir);

  ASSERT_FALSE(lab) << "the fake ip was not used";
  EXPECT_NE(lab.error().message().find("11.0.0.2/24 dev eth0: exit status 2: injected failure"),
            std::string::npos)
      << lab.error().message();
  const std::string prefix = fmt::format("marlix-lab-{}-", ::getpid());
  for (const std::string& name : NetnsNames()) EXPECT_FALSE(name.starts_with(prefix)) << name;
  auto next = Lab::Create(1);
  EXPECT_TRUE(next) << "a failed lab still counts as open: " << next.error().message();
}

TEST_F(LabTest, CreateRemovesNamespacesOfEndedRunsOnly) {
  const pid_t ended = StartPlain({"true"});
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const pid_t alive = StartPlain({"sleep", "600"});
  ASSERT_GT(alive, 0);
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {fmt::format("marlix-lab-{}-0", ended), true},
      {fmt::format("marlix-lab-{}-br", ended), true},
      {fmt::format("marlix-lab-{}-0", alive), false},
      {fmt::format("marlix-lab-manual-t{}", ::getpid()), false},
  };
  for (const Case& c : cases) {
    auto added = RunProgram({"ip", "netns", "add", c.name});
    EXPECT_TRUE(added) << added.error().message();
  }

  auto lab = Lab::Create(1);
  EXPECT_TRUE(lab) << lab.error().message();
  const std::set<std::string> listed = NetnsNames();
  for (const Case& c : cases) {
    EXPECT_EQ(listed.count(c.name) == 0, c.removed) << c.name;
    if (listed.count(c.name)) (void)RunProgram({"ip", "netns", "del", c.name});
  }
  ::kill(alive, SIGKILL);
  ::waitpid(alive, nullptr, 0);
}

// The process that made the lab dies without closing it; its watchdog must clean up.
struct Death {
  const char* name;
  void (*die)();
  std::function<bool(int)> expected;
};

void PrintTo(const Death& death, std::ostream* os) { *os << death.name; }

class LabWatchdogTest : public LabTest, public ::testing::WithParamInterface<Death> {};

// Runs in the death-test child: makes a lab with a process in it, records both pids for
// the parent, then dies the given way.
void CreateLabThenDie(const std::string& record, void (*die)()) {
  auto lab = Lab::Create(2);
  if (!lab) {
    std::fprintf(stderr, "%s\n", lab.error().message().c_str());
    std::_Exit(2);
  }
  auto sleeper = (*lab)->Spawn(1, {"sleep", "600"});
  if (!sleeper) std::_Exit(2);
  std::ofstream(record) << ::getpid() << ' ' << (*sleeper)->pid() << '\n';
  die();
}

TEST_P(LabWatchdogTest, RemovesTheNamespacesWhenTheProcessDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Death& death = GetParam();
  // Orphans of the dying child (its watchdog and sleeper) come to this process, which can
  // reap them, instead of to an init that might not.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The child's parent is this process; both sides derive the same path from it.
  auto record_for = [](pid_t test_pid) {
    return fmt::format("{}marlix-lab-death-{}.txt", ::testing::TempDir(), test_pid);
  };
  const std::string record = record_for(::getpid());
  std::remove(record.c_str());

  EXPECT_EXIT(CreateLabThenDie(record_for(::getppid()), death.die), death.expected, "");

  pid_t dead = 0, sleeper = 0;
  std::ifstream(record) >> dead >> sleeper;
  std::remove(record.c_str());
  ASSERT_GT(dead, 0) << "the child recorded no lab";
  const std::string prefix = fmt::format("marlix-lab-{}-", dead);
  EXPECT_TRUE(Eventually(
      [&] {
        auto names = NetnsNames();
        return std::none_of(names.begin(), names.end(),
                            [&](const std::string& n) { return n.starts_with(prefix); });
      },
      kWait))
      << "namespaces " << prefix << "* outlived their process";
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(sleeper); }, kWait));

  // Reap the orphans; the watchdog exits once its work is done.
  Eventually(
      [] {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
      },
      kWait);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

void DieByKill() { ::raise(SIGKILL); }
void DieByAbort() {
  rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  std::abort();
}
void DieWithoutDestructors() { std::_Exit(3); }

INSTANTIATE_TEST_SUITE_P(
    Deaths, LabWatchdogTest,
    ::testing::Values(Death{"kill9", DieByKill, ::testing::KilledBySignal(SIGKILL)},
                      Death{"abort", DieByAbort, ::testing::KilledBySignal(SIGABRT)},
                      Death{"exit", DieWithoutDestructors, ::testing::ExitedWithCode(3)}),
    [](const ::testing::TestParamInfo<Death>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace marlix::lab
