#include "shell/detail/page_connections.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>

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

}  // namespace
}  // namespace marlix::shell::detail
