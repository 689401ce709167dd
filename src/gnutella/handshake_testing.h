// Test helpers shared by the handshake tests: a scripted in-memory connection, a loopback
// socket pair, and small readers of raw handshake text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/eventually_testing.h"
#include "base/io.h"
#include "base/mutex.h"
#include "gnutella/message.h"
#include "net/buffered_reader.h"
#include "net/conn.h"
#include "net/dial.h"
#include "net/tcp_conn.h"
#include "net/tcp_listener.h"

namespace marlix::gnutella::testutil {

// The bound of the tests' waits and of the handshakes that must succeed: only a guard.
inline constexpr Duration kTestTimeout = marlix::testing::kHangGuard;

// A connection over memory: Read hands out `input` in pieces of at most `chunk` bytes and
// then fails with `read_end` (end of stream unless set); Write records each call or fails.
// Deadline calls are recorded and may be made to fail.
// Thread-safety: every method may be called from any thread.
class FakeConn final : public net::Conn {
 public:
  explicit FakeConn(std::string input = {},
                    std::size_t chunk = std::numeric_limits<std::size_t>::max())
      : input_(std::move(input)), chunk_(chunk) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    MutexLock lock(mu_);
    if (buf.empty()) return 0;
    if (pos_ == input_.size()) return Fail(read_end.value_or(ErrEndOfStream()));
    std::size_t n = std::min({buf.size(), chunk_, input_.size() - pos_});
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    bytes_read_ += n;
    return n;
  }
  Result<> Write(ByteView data) override {
    MutexLock lock(mu_);
    if (write_error && writes_.size() >= writes_before_error) return Fail(*write_error);
    writes_.emplace_back(AsText(data));
    return {};
  }
  Result<> SetReadDeadline(net::Deadline t) override { return record(read_deadlines_, t); }
  Result<> SetWriteDeadline(net::Deadline t) override { return record(write_deadlines_, t); }
  Result<> SetDeadline(net::Deadline t) override { return record(deadlines_, t); }
  Result<> Close() override { return {}; }
  net::Endpoint LocalEndpoint() const override { return local; }
  net::Endpoint RemoteEndpoint() const override { return remote; }

  std::vector<std::string> Writes() const {
    MutexLock lock(mu_);
    return writes_;
  }
  std::string Written() const {
    std::string all;
    for (const std::string& w : Writes()) all += w;
    return all;
  }
  std::vector<net::Deadline> Deadlines() const {
    MutexLock lock(mu_);
    return deadlines_;
  }
  std::vector<net::Deadline> WriteDeadlines() const {
    MutexLock lock(mu_);
    return write_deadlines_;
  }
  std::size_t BytesRead() const {
    MutexLock lock(mu_);
    return bytes_read_;
  }

  // Set before use.
  net::Endpoint local = *net::Endpoint::Parse("11.0.0.1:6346");
  net::Endpoint remote = *net::Endpoint::Parse("11.0.0.2:40000");
  std::optional<Error> read_end;
  std::optional<Error> write_error;     // fails every write after the first
  std::size_t writes_before_error = 0;  // writes_before_error ones
  std::optional<Error> deadline_error;

 private:
  Result<> record(std::vector<net::Deadline>& calls, net::Deadline t) {
    MutexLock lock(mu_);
    calls.push_back(t);
    if (deadline_error) return Fail(*deadline_error);
    return {};
  }

  mutable Mutex mu_;
  std::string input_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  std::size_t bytes_read_ = 0;
  std::vector<std::string> writes_;
  std::vector<net::Deadline> deadlines_;
  std::vector<net::Deadline> read_deadlines_;
  std::vector<net::Deadline> write_deadlines_;
};

// Collects messages from a handler on any thread.
class Inbox {
 public:
  MessageHandler Handler() {
    return [this](const Message& m) {
      {
        MutexLock lock(mu_);
        messages_.push_back(m);
      }
      cv_.notify_all();
    };
  }
  bool WaitFor(std::size_t n, Duration bound = kTestTimeout) {
    MutexLock lock(mu_);
    return cv_.wait_for(lock.Native(), bound,
                        [&]() REQUIRES(mu_) { return messages_.size() >= n; });
  }
  // The first message of `type`, waiting for it up to `bound`.
  std::optional<Message> WaitForType(std::uint8_t type, Duration bound = kTestTimeout) {
    MutexLock lock(mu_);
    std::optional<Message> found;
    cv_.wait_for(lock.Native(), bound, [&]() REQUIRES(mu_) {
      for (const Message& m : messages_)
        if (m.Header.Type == type) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<Message> Messages() {
    MutexLock lock(mu_);
    return messages_;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

// Two ends of one loopback TCP connection.
struct SocketPair {
  std::unique_ptr<net::TcpListener> listener;
  std::unique_ptr<net::TcpConn> client;  // the dialling end
  std::unique_ptr<net::TcpConn> server;  // the accepted end
};

inline SocketPair ConnectedPair() {
  SocketPair p;
  auto l = net::TcpListener::Listen("tcp4", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value()) << l.error().message();
  if (!l) return p;
  p.listener = std::move(*l);
  auto accepted = std::async(std::launch::async, [&] { return p.listener->Accept(Context()); });
  auto c = net::Dial(Context(), "tcp4", p.listener->LocalEndpoint().String(), kTestTimeout);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  auto s = accepted.get();
  EXPECT_TRUE(s.has_value()) << s.error().message();
  if (c) p.client = std::move(*c);
  if (s) p.server = std::move(*s);
  return p;
}

// Reads raw bytes through the first CR LF CR LF (the block as the peer wrote it).
inline std::string ReadRawBlock(net::BufferedReader& r) {
  std::string block;
  while (!block.ends_with("\r\n\r\n")) {
    auto b = r.ReadByte();
    if (!b) {
      ADD_FAILURE() << "read raw block: " << b.error().message() << " after "
                    << ::testing::PrintToString(block);
      return block;
    }
    block.push_back(static_cast<char>(*b));
  }
  return block;
}

inline void WriteText(net::Conn& c, std::string_view text) {
  auto w = c.Write(AsBytes(text));
  ASSERT_TRUE(w.has_value()) << w.error().message();
}

// Reads exactly n bytes as text.
inline std::string ReadText(Reader& r, std::size_t n) {
  std::string s(n, '\0');
  auto got = ReadFull(r, std::span(reinterpret_cast<std::uint8_t*>(s.data()), n));
  EXPECT_TRUE(got.has_value()) << got.error().message();
  return s;
}

// The message of an optional error, "" when there is none.
inline std::string ErrorText(const std::optional<Error>& e) { return e ? e->message() : ""; }

}  // namespace marlix::gnutella::testutil
