#include "shell/raise_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <optional>

#include "base/eventually_testing.h"
#include "base/temp_dir_testing.h"

namespace marlix::shell {
namespace {
namespace fs = std::filesystem;
namespace mt = ::marlix::testing;

using Kind = RaiseAnswer::Kind;

// A listener whose raise handler counts its calls and answers `answer`.
struct Running {
  std::atomic<int> raises{0};
  RaiseAnswer answer;
  std::unique_ptr<RaiseListener> listener;

  Result<> Listen(const fs::path& path) {
    auto l = RaiseListener::Listen(
        path,
        [this] {
          ++raises;
          return answer;
        },
        Logger());
    if (!l) return Fail(l.error());
    listener = std::move(*l);
    return {};
  }
};

// A raw client that connects and sends `bytes` (nothing when empty), holding the connection.
int rawClient(const fs::path& path, std::string_view bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// The exit status of `child`, which must end within the hang guard.
std::optional<int> exitStatusOf(pid_t child) {
  int status = 0;
  if (!mt::Eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
}

TEST(RaiseChannelTest, EachAnswerReachesTheSecondStart) {
  struct Case {
    RaiseAnswer answer;
  };
  const Case cases[] = {
      {RaiseAnswer::Raised()},
      {RaiseAnswer::Stopping()},
      {RaiseAnswer::Address("http://127.0.0.1:40969/?key=0123abcd")},
      {RaiseAnswer::Address("http://[::1]:40969/?key=0123abcd")},
  };
  for (const Case& c : cases) {
    mt::TempDir tmp;
    const fs::path path = tmp / kRaiseChannelFileName;
    Running running;
    running.answer = c.answer;
    ASSERT_TRUE(running.Listen(path));

    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto got = AskRunningToRaise(path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->kind, c.answer.kind);
    EXPECT_EQ(got->address, c.answer.address);
    EXPECT_EQ(running.raises, 1);

    running.listener.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "the socket file stays after the run";
  }
}

// The client prints an address for the user: one that is not our page on loopback, or that
// holds what a terminal would act on, is refused.
TEST(RaiseChannelTest, AnAddressOtherThanALoopbackPageIsRefused) {
  const std::string addresses[] = {
      "http://11.0.0.1:6346/",
      "https://127.0.0.1:40969/",
      "file:///etc/passwd",
      "http://127.0.0.1:40969/\x1b]0;title\x07",
      "http://127.0.0.1:40969/ and more",
      "",
  };
  for (const std::string& address : addresses) {
    mt::TempDir tmp;
    Running running;
    running.answer = RaiseAnswer::Address(address);
    ASSERT_TRUE(running.Listen(tmp / kRaiseChannelFileName));
    auto got = AskRunningToRaise(tmp / kRaiseChannelFileName);
    ASSERT_FALSE(got) << address;
    EXPECT_NE(got.error().message().find("unknown answer"), std::string::npos)
        << got.error().message();
  }
}

TEST(RaiseChannelTest, NothingListeningIsToldApart) {
  mt::TempDir tmp;
  const fs::path path = tmp / kRaiseChannelFileName;
  auto none = AskRunningToRaise(path);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoRaiseChannel())) << none.error().message();

  // The socket of a run that crashed: still there, nobody behind it.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(stale);
  auto refused = AskRunningToRaise(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNoRaiseChannel())) << refused.error().message();

  // The next run replaces it.
  Running running;
  ASSERT_TRUE(running.Listen(path));
  EXPECT_TRUE(AskRunningToRaise(path));
  EXPECT_EQ(running.raises, 1);
}

TEST(RaiseChannelTest, AFileThatIsNoSocketIsLeftAlone) {
  mt::TempDir tmp;
  const fs::path path = tmp / kRaiseChannelFileName;
  mt::WriteWholeFile(path, "keep me");
  Running running;
  EXPECT_FALSE(running.Listen(path));
  EXPECT_EQ(mt::ReadWholeFile(path), "keep me");
}

// A data folder deeper than a socket address holds.
TEST(RaiseChannelTest, ADeepFolderWorks) {
  mt::TempDir tmp;
  const fs::path deep = tmp / std::string(60, 'a') / std::string(60, 'b');
  fs::create_directories(deep);
  const fs::path path = deep / kRaiseChannelFileName;
  ASSERT_GT(path.string().size(), sizeof(sockaddr_un{}.sun_path));
  Running running;
  ASSERT_TRUE(running.Listen(path));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto got = AskRunningToRaise(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(running.raises, 1);
  running.listener.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

// Only the one word raises; a client that sends anything else, or stalls, is not acted on and
// does not keep the listener from the next client or from stopping.
TEST(RaiseChannelTest, OnlyTheWordRaises) {
  mt::TempDir tmp;
  const fs::path path = tmp / kRaiseChannelFileName;
  Running running;
  ASSERT_TRUE(running.Listen(path));
  const std::string_view kNotTheWord[] = {"RAISE\n",
                                          "raise now\n",
                                          "raise",
                                          "quit\n",
                                          "raise\nraise\n",
                                          std::string_view("\0raise\n", 7),
                                          "xxxxxxxxxxxxxxxxxxxxxxxx\n"};
  for (std::string_view bytes : kNotTheWord) {
    int fd = rawClient(path, bytes);
    ASSERT_GE(fd, 0);
    if (bytes == "raise") ::shutdown(fd, SHUT_WR);  // no line feed ever comes
    // The listener closes on us once it has judged the bytes: the read ends without an answer.
    char buf[64];
    ssize_t n = -1;
    ASSERT_TRUE(mt::Eventually([&] {
      n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }));
    EXPECT_LE(n, 0) << "answered " << std::string_view(buf, n > 0 ? n : 0) << " to "
                    << ::testing::PrintToString(std::string(bytes));
    ::close(fd);
  }
  EXPECT_EQ(running.raises, 0);
  EXPECT_TRUE(AskRunningToRaise(path));
  EXPECT_EQ(running.raises, 1);

  // A client that connects and says nothing does not hold the stop.
  int silent = rawClient(path, "");
  ASSERT_GE(silent, 0);
  auto stopped = std::async(std::launch::async, [&] { running.listener.reset(); });
  mt::GetWithinGuard(stopped, "the listener's stop with a silent client");
  ::close(silent);
  EXPECT_EQ(running.raises, 1);
}

// Another user reaches neither end: the listener drops a connection from another user (the
// file's mode keeps them off too; here it is opened up to show the credential check), and the
// second start refuses a listener of another user.
TEST(RaiseChannelTest, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  mt::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  const fs::path path = tmp / kRaiseChannelFileName;
  Running running;
  ASSERT_TRUE(running.Listen(path));
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(2);
    ::_exit(AskRunningToRaise(path) ? 1 : 0);
  }
  EXPECT_EQ(exitStatusOf(child), 0);
  EXPECT_EQ(running.raises, 0);
  running.listener.reset();

  // Now another user listens, and we ask.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 1) != 0)
      ::_exit(3);
    (void)::write(ready[1], "x", 1);
    // Held until the parent is done: its end of the pipe closes, or the guard passes.
    pollfd pfd{ready[1], POLLERR, 0};
    ::poll(&pfd, 1, 120000);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the other user's listener did not start";
  auto got = AskRunningToRaise(path);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("another user"), std::string::npos) << got.error().message();
  ::close(ready[0]);
  EXPECT_EQ(exitStatusOf(child), 0);
}

}  // namespace
}  // namespace marlix::shell
