// Test helpers shared by the quarantine's tests: a temporary folder and a scripted
// connection.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/temp_dir_testing.h"
#include "net/conn.h"

namespace marlix::quarantine::testing {

using marlix::testing::TempDir;

// A connection with a chosen remote end that counts its closes and file sends. Reads end at
// once; writes and file sends are swallowed. The counters live outside, so a test can read them
// after the connection is gone.
class FakeConn final : public net::Conn {
 public:
  struct Counters {
    std::atomic<int> closes{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> send_files{0};
  };
  FakeConn(net::Endpoint remote, Counters* counters) : remote_(remote), counters_(counters) {}
  ~FakeConn() override { ++counters_->destroyed; }

  Result<std::size_t> Read(std::span<std::uint8_t>) override {
    return Fail(closed_ ? ErrClosed() : ErrEndOfStream());
  }
  Result<> Write(ByteView) override {
    if (closed_) return Fail(ErrClosed());
    return {};
  }
  // Takes every byte at once, without reading the file.
  Result<std::size_t> SendFile(int, std::int64_t, std::size_t count) override {
    if (closed_) return Fail(ErrClosed());
    ++counters_->send_files;
    return count;
  }
  Result<> SetReadDeadline(net::Deadline) override { return {}; }
  Result<> SetWriteDeadline(net::Deadline) override { return {}; }
  Result<> SetDeadline(net::Deadline) override { return {}; }
  Result<> Close() override {
    ++counters_->closes;
    if (closed_.exchange(true)) return Fail(ErrClosed());
    return {};
  }
  net::Endpoint LocalEndpoint() const override { return {net::IpAddr::V4Loopback(), 6346}; }
  net::Endpoint RemoteEndpoint() const override { return remote_; }

 private:
  const net::Endpoint remote_;
  Counters* const counters_;
  std::atomic<bool> closed_{false};
};

}  // namespace marlix::quarantine::testing
