/*
 * Tests that the forwarding wrapper hands each operation to its inner connection unchanged and
 * returns the answer unchanged. A recording connection stands in as the inner one: it logs the
 * operation with its arguments as a line of text and gives a fixed or argument-based result. The
 * first test runs one operation per row on a fresh pair and compares both the log and the result,
 * and the second checks who destroys the inner connection.
 */
#include "net/forwarding_conn.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace marlix::net {
namespace {

using namespace std::chrono_literals;

// Writes down each call it gets, with its arguments, and answers each with a result of its
// own, so a test sees both the call arriving and its result coming back.
class callRecordingConn final : public Conn {
 public:
  // `destroyed` may be null; otherwise the flag it points to must outlive this object, since the
  // destructor writes to it.
  explicit callRecordingConn(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~callRecordingConn() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    calls.push_back("Read " + std::to_string(buf.size()));
    // A fixed count, with the buffer left untouched: only the passing of the number is tested, not
    // any data.
    return 3;
  }
  Result<> Write(ByteView data) override {
    calls.push_back("Write " + std::string(AsText(data)));
    return {};
  }
  Result<std::size_t> TryWritev(std::span<const ByteView> parts) override {
    calls.push_back("TryWritev " + std::to_string(parts.size()));
    return 1;
  }
  Result<> WaitWritable() override {
    calls.push_back("WaitWritable");
    // Failing here, and in Close, shows that errors come back through the wrapper as well as
    // successes.
    return Fail(ErrTimeout());
  }
  Result<std::size_t> SendFile(int in_fd, std::int64_t offset, std::size_t count) override {
    calls.push_back("SendFile " + std::to_string(in_fd) + " " + std::to_string(offset) + " " +
                    std::to_string(count));
    // Derived from the argument and different from it, so 50 gives 49 and a wrapper that returned
    // its own `count` would be noticed.
    return count - 1;
  }
  Result<> SetReadDeadline(Deadline t) override { return record("SetReadDeadline", t); }
  Result<> SetWriteDeadline(Deadline t) override { return record("SetWriteDeadline", t); }
  Result<> SetDeadline(Deadline t) override { return record("SetDeadline", t); }
  Result<> Close() override {
    calls.push_back("Close");
    return Fail(ErrClosed());
  }
  // The endpoint getters are const and so cannot append to `calls`; the test compares their values
  // instead, which is why the two addresses differ.
  Endpoint LocalEndpoint() const override { return *Endpoint::Parse("11.0.0.1:6346"); }
  Endpoint RemoteEndpoint() const override { return *Endpoint::Parse("11.0.0.2:40000"); }

  std::vector<std::string> calls;

 private:
  Result<> record(std::string name, Deadline t) {
    // The deadline is written as raw clock ticks, and an unset one as "none", so a lost or altered
    // deadline changes the text.
    calls.push_back(name + " " + (t ? std::to_string(t->time_since_epoch().count()) : "none"));
    return {};
  }

  bool* const destroyed_;
};

// Brings a result down to text, so that one table can hold operations with and without a value;
// errors are compared by message.
std::string Describe(const Result<>& r) { return r ? "ok" : r.error().message(); }
std::string Describe(const Result<std::size_t>& r) {
  return r ? std::to_string(*r) : r.error().message();
}

TEST(ForwardingConnTest, EveryOperationReachesTheInnerConnectionAndItsResultComesBack) {
  const SteadyTime at{123s};
  std::array<std::uint8_t, 5> buf{};
  const std::string text = "ab";
  const std::array<ByteView, 2> parts{AsBytes(text), AsBytes(text)};
  struct Case {
    std::string_view name;
    // The lambdas below capture the buffer, the parts and the deadline by reference, so these are
    // declared before the table and live as long as it.
    std::function<std::string(Conn&)> call;
    std::string want_call;
    std::string want_result;
  };
  // Built from the same tick count that record() writes, so the expected text holds whatever the
  // clock's tick is.
  const std::string at_text = std::to_string(at.time_since_epoch().count());
  const Case cases[] = {
      {"Read", [&](Conn& c) { return Describe(c.Read(buf)); }, "Read 5", "3"},
      {"Write", [&](Conn& c) { return Describe(c.Write(AsBytes(text))); }, "Write ab", "ok"},
      {"TryWritev", [&](Conn& c) { return Describe(c.TryWritev(parts)); }, "TryWritev 2", "1"},
      {"WaitWritable", [](Conn& c) { return Describe(c.WaitWritable()); }, "WaitWritable",
       ErrTimeout().message()},
      {"SendFile", [](Conn& c) { return Describe(c.SendFile(-1, 100, 50)); }, "SendFile -1 100 50",
       "49"},
      {"SetReadDeadline", [&](Conn& c) { return Describe(c.SetReadDeadline(at)); },
       "SetReadDeadline " + at_text, "ok"},
      {"SetWriteDeadline", [](Conn& c) { return Describe(c.SetWriteDeadline(kNoDeadline)); },
       "SetWriteDeadline none", "ok"},
      {"SetDeadline", [&](Conn& c) { return Describe(c.SetDeadline(at)); },
       "SetDeadline " + at_text, "ok"},
      {"Close", [](Conn& c) { return Describe(c.Close()); }, "Close", ErrClosed().message()},
  };
  for (const Case& c : cases) {
    auto inner = std::make_unique<callRecordingConn>();
    // Kept because the pointer is moved into the wrapper on the next line; it stays valid until
    // `conn` ends with this turn of the loop.
    callRecordingConn* raw = inner.get();
    ForwardingConn conn(std::move(inner));
    EXPECT_EQ(c.call(conn), c.want_result) << c.name;
    // Comparing the whole log, not just its last entry, also catches an operation that is
    // forwarded twice or reaches a second one.
    EXPECT_EQ(raw->calls, std::vector<std::string>{c.want_call}) << c.name;
  }

  callRecordingConn inner;
  ForwardingConn conn(inner);
  EXPECT_EQ(conn.LocalEndpoint(), inner.LocalEndpoint());
  EXPECT_EQ(conn.RemoteEndpoint(), inner.RemoteEndpoint());
  // Without this the two checks above would still pass if the wrapper swapped the endpoints and
  // both were equal.
  EXPECT_NE(conn.LocalEndpoint(), conn.RemoteEndpoint());
}

TEST(ForwardingConnTest, DestroysOnlyAConnectionItOwns) {
  bool owned_destroyed = false;
  auto wrapper =
      std::make_unique<ForwardingConn>(std::make_unique<callRecordingConn>(&owned_destroyed));
  // Moving the connection into the wrapper must not destroy it; only the reset below may.
  EXPECT_FALSE(owned_destroyed);
  wrapper.reset();
  EXPECT_TRUE(owned_destroyed);

  bool borrowed_destroyed = false;
  // Declared after its flag and so destroyed before it, which keeps the destructor's write at the
  // end of the test valid.
  callRecordingConn borrowed(&borrowed_destroyed);
  { ForwardingConn view(borrowed); }
  EXPECT_FALSE(borrowed_destroyed);
}

}  // namespace
}  // namespace marlix::net
