#include "shell/detail/page_connections.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <string_view>

#include "base/eventually_testing.h"

namespace marlix::shell::detail {
namespace {

// Connections as the scheduler sees them, on real descriptors (a displaced one is shut down),
// whose jobs wait inside their worker, marked waiting, until released.
template <std::size_t N>
struct Held {
  std::array<PageConnection, N> conns;
  std::array<int, N> peers{};
  std::atomic<std::size_t> inside{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  explicit Held(ConnectionScheduler& scheduler) {
    for (std::size_t i = 0; i < N; ++i) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
      conns[i].fd = fds[0];
      peers[i] = fds[1];
      scheduler.Enqueue([this, &scheduler, i] {
        scheduler.MarkWaiting(conns[i]);
        ++inside;
        (void)released.wait_for(::marlix::testing::kHangGuard);
        int fd = conns[i].fd;
        scheduler.Remove(conns[i]);
        ::close(fd);
      });
    }
  }
  ~Held() {
    for (int fd : peers) ::close(fd);
  }
  bool AllInside() const {
    return ::marlix::testing::Eventually([&] { return inside.load() == N; });
  }
  int Dropped() const {
    int n = 0;
    for (const PageConnection& conn : conns) n += conn.dropped.load() ? 1 : 0;
    return n;
  }
};

// Connections waiting for their request head are shut down only when a job waits for a
// worker that none will take. Workers still starting (or between two jobs) are free: on a
// loaded machine they reach their wait long after the first connections came, and counting
// them as busy displaced connections while half the workers had nothing to do.
TEST(ConnectionSchedulerTest, WaitingConnectionsStayWhileWorkersAreFree) {
  constexpr int kRounds = 50;
  constexpr std::size_t kWorkers = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ConnectionScheduler scheduler;
    scheduler.Start(kWorkers);
    Held<kWorkers> held(scheduler);
    ASSERT_TRUE(held.AllInside());
    EXPECT_EQ(scheduler.Displaced(), 0u);
    EXPECT_EQ(held.Dropped(), 0);
    held.release.set_value();
    scheduler.Shutdown();
  }
}

// One job more than the workers: the oldest waiting connection makes room, once.
TEST(ConnectionSchedulerTest, AJobNoWorkerTakesDisplacesOneWaiting) {
  constexpr std::size_t kWorkers = 3;
  ConnectionScheduler scheduler;
  scheduler.Start(kWorkers);
  Held<kWorkers> held(scheduler);
  ASSERT_TRUE(held.AllInside());
  ASSERT_EQ(scheduler.Displaced(), 0u);
  scheduler.Enqueue([] {});
  EXPECT_EQ(scheduler.Displaced(), 1u);
  EXPECT_EQ(held.Dropped(), 1);
  held.release.set_value();
  scheduler.Shutdown();
}

// Making room passes over a connection whose request has arrived, wherever its bytes are:
// still in the kernel, or taken by its worker's stream and not yet parsed. Only those with
// nothing unread go: one that sent nothing, and one whose worker took the start of a head
// and waits for the rest.
TEST(ConnectionSchedulerTest, ARequestThatArrivedIsNotDisplaced) {
  constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ConnectionScheduler scheduler;
  scheduler.Start(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  scheduler.Enqueue([released] { (void)released.wait_for(::marlix::testing::kHangGuard); });

  enum Case { kPartialHeadTaken, kInKernel, kTakenNotParsed, kNothingSent, kCases };
  std::array<PageConnection, kCases> conns;
  std::array<int, kCases> ours{}, peers{};
  for (std::size_t i = 0; i < kCases; ++i) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conns[i].fd = ours[i] = fds[0];
    peers[i] = fds[1];
  }
  const RequestLimits limits{.max_head_bytes = 4096,
                             .max_head_lines = 100,
                             .deadline = std::chrono::seconds(10),
                             .read_wait = std::chrono::milliseconds(0),
                             .write_wait = std::chrono::milliseconds(0)};
  // Marked waiting oldest first, in the order of the cases.
  RequestStream partial(conns[kPartialHeadTaken].fd, limits, &conns[kPartialHeadTaken]);
  scheduler.MarkWaiting(conns[kPartialHeadTaken]);
  ASSERT_EQ(::send(peers[kPartialHeadTaken], kRequest.data(), 10, 0), 10);
  partial.BeginRequest();
  char got[64];
  ASSERT_EQ(partial.read(got, sizeof got), 10);
  ASSERT_EQ(partial.read(got, sizeof got), -1);  // waits for the rest, which never comes

  scheduler.MarkWaiting(conns[kInKernel]);
  ASSERT_EQ(::send(peers[kInKernel], kRequest.data(), kRequest.size(), 0),
            static_cast<ssize_t>(kRequest.size()));

  RequestStream taken(conns[kTakenNotParsed].fd, limits, &conns[kTakenNotParsed]);
  scheduler.MarkWaiting(conns[kTakenNotParsed]);
  ASSERT_EQ(::send(peers[kTakenNotParsed], kRequest.data(), kRequest.size(), 0),
            static_cast<ssize_t>(kRequest.size()));
  taken.BeginRequest();
  ASSERT_EQ(taken.read(got, 1), 1);  // the parser has its first byte; the rest is buffered

  scheduler.MarkWaiting(conns[kNothingSent]);

  // Two jobs that no worker takes: two connections make room.
  scheduler.Enqueue([] {});
  scheduler.Enqueue([] {});
  EXPECT_EQ(scheduler.Displaced(), 2u);
  EXPECT_TRUE(conns[kPartialHeadTaken].dropped.load());
  EXPECT_FALSE(conns[kInKernel].dropped.load());
  EXPECT_FALSE(conns[kTakenNotParsed].dropped.load());
  EXPECT_TRUE(conns[kNothingSent].dropped.load());

  for (std::size_t i = 0; i < kCases; ++i) scheduler.Remove(conns[i]);
  release.set_value();
  scheduler.Shutdown();
  for (std::size_t i = 0; i < kCases; ++i) {
    ::close(ours[i]);
    ::close(peers[i]);
  }
}

}  // namespace
}  // namespace marlix::shell::detail
