#include "net/buffered_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <variant>
#include <vector>

namespace marlix::net {
namespace {

// Replays a script: each step is either bytes (handed out over as many reads as the
// caller's buffer needs) or an error; past the end, end of stream. Records every request.
class ScriptReader final : public Reader {
 public:
  using Step = std::variant<std::string, Error>;
  explicit ScriptReader(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    requests.push_back(buf.size());
    if (steps_.empty()) return Fail(ErrEndOfStream());
    if (auto* err = std::get_if<Error>(&steps_.front())) {
      Error e = *err;
      steps_.pop_front();
      return Fail(e);
    }
    std::string& s = std::get<std::string>(steps_.front());
    std::size_t n = std::min(buf.size(), s.size());
    std::memcpy(buf.data(), s.data(), n);
    s.erase(0, n);
    if (s.empty()) steps_.pop_front();
    return n;
  }

  std::vector<std::size_t> requests;

 private:
  std::deque<Step> steps_;
};

// An endless stream of one byte value.
class EndlessReader final : public Reader {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::memset(buf.data(), 'a', buf.size());
    served += buf.size();
    return buf.size();
  }
  std::size_t served = 0;
};

std::string text(ByteView v) { return std::string(AsText(v)); }

std::string readRest(BufferedReader& r) {
  auto all = ReadAll(r, 1 << 20);
  EXPECT_TRUE(all.has_value());
  return all ? std::string(AsText(*all)) : std::string();
}

TEST(BufferedReaderTest, PeekWaitsForBytesAndConsumesNothing) {
  ScriptReader src({std::string("a"), std::string("bc"), std::string("def")});
  BufferedReader r(&src, 16);
  auto p = r.Peek(3);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(text(*p), "abc");
  // Peeking again, shorter or longer, still starts at the first byte.
  EXPECT_EQ(text(*r.Peek(1)), "a");
  EXPECT_EQ(text(*r.Peek(6)), "abcdef");
  EXPECT_EQ(readRest(r), "abcdef");
}

TEST(BufferedReaderTest, PeekBeyondCapacityIsBufferFull) {
  ScriptReader src({std::string(32, 'x')});
  BufferedReader r(&src, 16);
  auto p = r.Peek(17);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Is(ErrBufferFull()));
  EXPECT_TRUE(src.requests.empty());  // refused before reading
  EXPECT_EQ(r.Peek(16)->size(), 16u);
}

TEST(BufferedReaderTest, SourceErrorsKeepBufferedBytesAndCanBeRetried) {
  ScriptReader src({std::string("ab"), Error::Wrap("read tcp", ErrTimeout()), std::string("cd")});
  BufferedReader r(&src, 16);
  auto p = r.Peek(4);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Is(ErrorCode::kTimeout));
  EXPECT_EQ(text(r.BufferedBytes()), "ab");
  // The error was reported once; the next call asks the source again.
  auto again = r.Peek(4);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(text(*again), "abcd");

  ScriptReader short_src({std::string("xy")});
  BufferedReader s(&short_src, 16);
  auto q = s.Peek(3);
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(q.error().Is(ErrEndOfStream()));
  EXPECT_EQ(text(s.BufferedBytes()), "xy");
  EXPECT_EQ(readRest(s), "xy");
}

TEST(BufferedReaderTest, ReadLine) {
  struct Case {
    const char* name;
    std::vector<ScriptReader::Step> script;
    std::size_t capacity;
    std::size_t max;
    std::vector<std::string> lines;  // expected lines, then `end`
    ErrorCode end;
  };
  const Case kCases[] = {
      {"two lines then end",
       {std::string("hello\r\nwor"), std::string("ld\n")},
       16,
       100,
       {"hello\r\n", "world\n"},
       ErrorCode::kEndOfStream},
      {"line of exactly max",
       {std::string("abcd\nx")},
       16,
       5,
       {"abcd\n"},
       ErrorCode::kUnexpectedEnd},
      {"one byte over max", {std::string("abcde\n")}, 16, 5, {}, ErrorCode::kOther},
      {"longer than the buffer, within max",
       {std::string(40, 'q') + "\nz\n"},
       16,
       100,
       {std::string(40, 'q') + "\n", "z\n"},
       ErrorCode::kEndOfStream},
      {"longer than the buffer and max",
       {std::string(40, 'q') + "\n"},
       16,
       30,
       {},
       ErrorCode::kOther},
      {"empty input", {}, 16, 100, {}, ErrorCode::kEndOfStream},
      {"bare line feeds", {std::string("\n\n")}, 16, 1, {"\n", "\n"}, ErrorCode::kEndOfStream},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptReader src(c.script);
    BufferedReader r(&src, c.capacity);
    for (const std::string& want : c.lines) {
      auto line = r.ReadLine(c.max);
      ASSERT_TRUE(line.has_value()) << line.error().message();
      EXPECT_EQ(*line, want);
    }
    auto last = r.ReadLine(c.max);
    ASSERT_FALSE(last.has_value());
    if (c.end == ErrorCode::kOther) {
      EXPECT_TRUE(last.error().Is(ErrLineTooLong()));
    } else {
      EXPECT_TRUE(last.error().Is(c.end)) << last.error().message();
    }
  }
}

TEST(BufferedReaderTest, ReadLineFailsBeforeStoringMoreThanMax) {
  EndlessReader src;
  BufferedReader r(&src, 64);
  auto line = r.ReadLine(1000);
  ASSERT_FALSE(line.has_value());
  EXPECT_TRUE(line.error().Is(ErrLineTooLong()));
  // It stopped as soon as the bound was passed: at most one buffer beyond it was read.
  EXPECT_LE(src.served, 1000u + 64u);

  // A bound below the buffer size does not wait to fill the buffer: 6 bytes without a
  // line end fail a bound of 5 even though the source has nothing more to give yet.
  ScriptReader partial({std::string("abcdef"), Error::Wrap("read", ErrTimeout())});
  BufferedReader p(&partial, 4096);
  auto too_long = p.ReadLine(5);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(too_long.error().Is(ErrLineTooLong()));
}

TEST(BufferedReaderTest, ReadLineKeepsAPartialLineAcrossATimeout) {
  ScriptReader src(
      {std::string("GNUTELLA"), Error::Wrap("read", ErrTimeout()), std::string("/0.6 200 OK\r\n")});
  BufferedReader r(&src, 64);
  auto first = r.ReadLine(100);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().Is(ErrorCode::kTimeout));
  auto second = r.ReadLine(100);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "GNUTELLA/0.6 200 OK\r\n");
}

TEST(BufferedReaderTest, ReadSlice) {
  ScriptReader src({std::string("key:"), std::string("value;rest")});
  BufferedReader r(&src, 16);
  EXPECT_EQ(text(*r.ReadSlice(':')), "key:");
  EXPECT_EQ(text(*r.ReadSlice(';')), "value;");

  ScriptReader full_src({std::string(20, 'z')});
  BufferedReader full(&full_src, 16);
  auto s = full.ReadSlice('\n');
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrBufferFull()));
  EXPECT_EQ(full.Buffered(), 16u);  // nothing consumed
  EXPECT_EQ(readRest(full), std::string(20, 'z'));
}

TEST(BufferedReaderTest, SmallReadsShareOneSourceRead) {
  std::string data(1000, 0);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  ScriptReader src({data});
  BufferedReader r(&src, 256);
  for (std::size_t i = 0; i < 500; ++i) {
    auto b = r.ReadByte();
    ASSERT_TRUE(b.has_value());
    ASSERT_EQ(*b, static_cast<std::uint8_t>(i % 251));
  }
  ASSERT_TRUE(r.Discard(400).has_value());
  std::uint8_t tail[100];
  ASSERT_TRUE(ReadFull(r, tail).has_value());
  EXPECT_EQ(tail[0], static_cast<std::uint8_t>(900 % 251));
  EXPECT_LE(src.requests.size(), 1000u / 256 + 1);
  EXPECT_FALSE(r.Discard(1).has_value());
}

TEST(BufferedReaderTest, LargeReadOnEmptyBufferGoesStraightToTheSource) {
  ScriptReader src({std::string(100, 'x')});
  BufferedReader r(&src, 16);
  std::uint8_t buf[64];
  auto n = r.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 64u);
  ASSERT_EQ(src.requests.size(), 1u);
  EXPECT_EQ(src.requests[0], 64u);
}

// Growing keeps the bytes not yet read (wherever they sit in the buffer) and lets the next
// source read take as much as the new capacity; asking for less changes nothing.
TEST(BufferedReaderTest, GrowKeepsBufferedBytesAndWidensLaterReads) {
  struct Case {
    std::size_t consumed;  // bytes read from the first 32 before the growth
    std::size_t grow_to;
    std::size_t want_capacity;
  };
  const Case cases[] = {{0, 256, 256}, {10, 256, 256}, {32, 256, 256}, {10, 16, 32}, {10, 32, 32}};
  std::string data(600, 0);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.consumed << " read, grow to " << c.grow_to);
    ScriptReader src({data});
    BufferedReader r(&src, 32);
    ASSERT_TRUE(r.Peek(32).has_value());
    ASSERT_TRUE(r.Discard(c.consumed).has_value());
    r.Grow(c.grow_to);
    EXPECT_EQ(r.Capacity(), c.want_capacity);
    EXPECT_EQ(r.Buffered(), 32 - c.consumed);
    EXPECT_EQ(text(r.BufferedBytes()), data.substr(c.consumed, 32 - c.consumed));
    // The next fill asks the source for the whole room the new capacity leaves.
    ASSERT_TRUE(r.Peek(33 - c.consumed).has_value());
    EXPECT_EQ(src.requests.back(), c.want_capacity - (32 - c.consumed));
    EXPECT_EQ(readRest(r), data.substr(c.consumed));
  }
}

TEST(BufferedReaderTest, MovedReaderAndWrappedReaderKeepEveryByte) {
  ScriptReader src({std::string("GNUTELLA/0.6 200 OK\r\n\r\n"), std::string("payload")});
  BufferedReader first(&src, 32);
  ASSERT_TRUE(first.ReadLine(100).has_value());
  BufferedReader second = std::move(first);
  // A second buffer over the first (as a decompressor over the session's reader) sees
  // what the first still held.
  BufferedReader outer(&second, 16);
  EXPECT_EQ(readRest(outer), "\r\npayload");
}

}  // namespace
}  // namespace marlix::net
