// Test helpers shared by the session's tests: making a session over a connection, running it
// on a thread of its own, and a fake connection whose reads wait until it is closed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "gnutella/session.h"
#include "net/buffered_reader.h"
#include "net/conn.h"

namespace marlix::gnutella::testutil {

// A session over `conn`, reading through a fresh buffered reader; nullptr (and a test
// failure) when NewSession refuses.
inline std::unique_ptr<Session> NewTestSession(net::Conn& conn, MessageHandler handler,
                                               SessionConfig cfg) {
  auto s = NewSession(conn, std::make_unique<net::BufferedReader>(&conn), std::move(handler),
                      std::move(cfg));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Runs a session on a thread of its own with a context the test can cancel; cancels and
// waits on destruction.
class Runner {
 public:
  explicit Runner(Session& s) {
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    done_ = std::async(std::launch::async, [&s, ctx = ctx] { return s.Run(ctx); });
  }
  ~Runner() {
    cancel_();
    if (done_.valid() && !marlix::testing::ReadyWithin(done_))
      marlix::testing::AbortOnHang("a session's run after its cancel");
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void Cancel() { cancel_(); }
  // Run's result, or nothing when it has not returned within `bound`.
  std::optional<Result<>> Wait(Duration bound = marlix::testing::kHangGuard) {
    if (done_.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

 private:
  CancelFunc cancel_;
  std::future<Result<>> done_;
};

// A connection whose reads wait until it is closed (a peer that sends nothing) and whose
// deadlines are ignored; subclasses decide what writes do, under mu_ and with cv_, which
// Close notifies.
// Thread-safety: every method may be called from any thread.
class ReadsUntilClosedConn : public net::Conn {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t>) override {
    MutexLock lock(mu_);
    cv_.wait(lock.Native(), [&]() REQUIRES(mu_) { return closed_; });
    return Fail(ErrClosed());
  }
  Result<> SetReadDeadline(net::Deadline) override { return {}; }
  Result<> SetWriteDeadline(net::Deadline) override { return {}; }
  Result<> SetDeadline(net::Deadline) override { return {}; }
  Result<> Close() override {
    {
      MutexLock lock(mu_);
      if (closed_) return Fail(ErrClosed());
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }
  net::Endpoint LocalEndpoint() const override { return {}; }
  net::Endpoint RemoteEndpoint() const override { return {}; }

  bool Closed() {
    MutexLock lock(mu_);
    return closed_;
  }

 protected:
  Mutex mu_;
  std::condition_variable cv_;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace marlix::gnutella::testutil
