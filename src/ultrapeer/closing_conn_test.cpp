#include "ultrapeer/closing_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace marlix::ultrapeer {
namespace {

// Counts its closes into `closes`; its own flag catches a close after it was destroyed.
// `on_destroy` runs while it is being destroyed, once it counts as gone.
class countingConn final : public net::Conn {
 public:
  explicit countingConn(std::atomic<int>* closes, std::function<void()> on_destroy = {})
      : closes_(closes), on_destroy_(std::move(on_destroy)) {}
  ~countingConn() override {
    alive_ = false;
    if (on_destroy_) on_destroy_();
  }

  Result<std::size_t> Read(std::span<std::uint8_t>) override { return Fail(ErrClosed()); }
  Result<> Write(ByteView) override { return {}; }
  Result<> SetReadDeadline(net::Deadline) override { return {}; }
  Result<> SetWriteDeadline(net::Deadline) override { return {}; }
  Result<> SetDeadline(net::Deadline) override { return {}; }
  Result<> Close() override {
    EXPECT_TRUE(alive_.load()) << "closed after it was destroyed";
    closes_->fetch_add(1);
    return {};
  }
  net::Endpoint LocalEndpoint() const override { return {}; }
  net::Endpoint RemoteEndpoint() const override { return {}; }

 private:
  std::atomic<int>* const closes_;
  const std::function<void()> on_destroy_;
  std::atomic<bool> alive_{true};
};

TEST(ClosingConnTest, TheContextsEndClosesTheConnectionOnlyWhileItLives) {
  std::atomic<int> closes{0};
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    closingConn conn(std::make_unique<countingConn>(&closes), ctx);
    EXPECT_EQ(closes.load(), 0);
    cancel();
    EXPECT_EQ(closes.load(), 1);
  }
  {
    // Ended before the connection was wrapped: closed at once.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    closingConn conn(std::make_unique<countingConn>(&closes), ctx);
    EXPECT_EQ(closes.load(), 2);
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    { closingConn conn(std::make_unique<countingConn>(&closes), ctx); }
    cancel();
    EXPECT_EQ(closes.load(), 2);
  }
}

// The context ends while the connection itself is being destroyed: by then the close is
// unregistered, so nothing closes it. The race below shows the same by chance; this shows
// the order every time.
TEST(ClosingConnTest, AnEndDuringTheConnectionsDestructionFindsTheCloseUnregistered) {
  std::atomic<int> closes{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    closingConn conn(std::make_unique<countingConn>(&closes, [cancel = cancel] { cancel(); }), ctx);
  }
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(closes.load(), 0);
}

// The context ends on another thread while the connection is destroyed: the close either
// comes first or not at all, never on a destroyed connection (ASan sees any that does).
TEST(ClosingConnTest, AnEndRacingTheDestructionNeverClosesADestroyedConnection) {
  std::atomic<int> closes{0};
  for (int i = 0; i < 2000; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto conn = std::make_unique<closingConn>(std::make_unique<countingConn>(&closes), ctx);
    std::atomic<bool> go{false};
    std::thread canceller([&go, cancel = cancel] {
      while (!go.load()) {
      }
      cancel();
    });
    go.store(true);
    conn.reset();
    canceller.join();
  }
}

}  // namespace
}  // namespace marlix::ultrapeer
