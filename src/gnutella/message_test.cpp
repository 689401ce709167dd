#include "gnutella/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gnutella/qrp_hash.h"

namespace marlix::gnutella {
namespace {

// Records every Write call, to check how a message is split into writes.
class CallRecorder final : public Writer {
 public:
  Result<> Write(ByteView data) override {
    calls.emplace_back(data.begin(), data.end());
    return {};
  }
  std::vector<Bytes> calls;
};

Message Sample(std::size_t payload_len) {
  Message m;
  m.Header.ID = {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 10, 11, 12, 13, 14, 15, 0};
  m.Header.Type = kTypeQuery;
  m.Header.TTL = 3;
  m.Header.Hops = 1;
  m.Header.Length = static_cast<std::uint32_t>(payload_len);
  m.Payload.assign(payload_len, 0xAB);
  return m;
}

TEST(Framing, RoundTripAndWireLayout) {
  Message m = Sample(0x0102);
  Bytes wire = EncodeMessage(m);
  ASSERT_EQ(wire.size(), kHeaderSize + 0x0102);
  EXPECT_EQ(wire[16], kTypeQuery);
  EXPECT_EQ(wire[17], 3);
  EXPECT_EQ(wire[18], 1);
  EXPECT_EQ((Bytes{wire.begin() + 19, wire.begin() + 23}), (Bytes{0x02, 0x01, 0x00, 0x00}));

  MemoryReader r(wire);
  auto back = ReadMessage(r, 4096);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(Framing, LimitIsCheckedBeforeThePayloadIsRead) {
  Bytes over = EncodeMessage(Sample(4097));
  MemoryReader r(over);
  auto got = ReadMessage(r, 4096);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "payload length 4097 exceeds limit 4096");
  EXPECT_EQ(r.remaining(), 4097u);  // exactly the header was consumed

  Bytes at = EncodeMessage(Sample(4096));
  MemoryReader r2(at);
  EXPECT_TRUE(ReadMessage(r2, 4096));
}

TEST(Framing, ShortStreamsReturnTheReadersErrorUnchanged) {
  Bytes wire = EncodeMessage(Sample(10));
  MemoryReader empty(ByteView{});
  EXPECT_TRUE(ReadMessage(empty, 100).error().SameAs(ErrEndOfStream()));
  MemoryReader ten(ByteView(wire).first(10));
  EXPECT_TRUE(ReadMessage(ten, 100).error().SameAs(ErrUnexpectedEnd()));
  MemoryReader cut_payload(ByteView(wire).first(kHeaderSize + 4));
  EXPECT_TRUE(ReadMessage(cut_payload, 100).error().SameAs(ErrUnexpectedEnd()));
}

TEST(Framing, LargePayloadsReadWholeAcrossBufferGrowthAndCutOnesFail) {
  for (std::size_t len : {65535u, 65536u, 65537u, 300000u}) {
    SCOPED_TRACE(len);
    Message m = Sample(len);
    for (std::size_t i = 0; i < len; ++i) m.Payload[i] = static_cast<std::uint8_t>(i * 7);
    Bytes wire = EncodeMessage(m);
    MemoryReader whole(wire);
    auto back = ReadMessage(whole, 1 << 22);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);
    // Cut anywhere after the first payload byte, even past the first buffer: unexpected EOF.
    for (std::size_t cut :
         {std::size_t{1}, len / 2, std::min<std::size_t>(65536, len - 1), len - 1}) {
      MemoryReader r(ByteView(wire).first(kHeaderSize + cut));
      EXPECT_TRUE(ReadMessage(r, 1 << 22).error().SameAs(ErrUnexpectedEnd())) << cut;
    }
  }
}

TEST(Framing, WritesHeaderAndPayloadAsSeparateCallsAndChecksLengthFirst) {
  CallRecorder rec;
  ASSERT_TRUE(WriteMessage(rec, Sample(0)));
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].size(), kHeaderSize);

  rec.calls.clear();
  ASSERT_TRUE(WriteMessage(rec, Sample(5)));
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[1].size(), 5u);

  rec.calls.clear();
  Message bad = Sample(4);
  bad.Header.Length = 5;
  std::uint8_t small[4];
  auto r = writeMessageWithHeaderScratch(rec, small, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "payload length mismatch: header=5 actual=4");
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(writeMessageWithHeaderScratch(rec, small, Sample(4)).error().message(),
            "header scratch buffer is too small");
  MemoryReader any(EncodeMessage(Sample(1)));
  EXPECT_EQ(readMessageWithHeaderScratch(any, 10, small).error().message(),
            "header scratch buffer is too small");
}

// One message reused for a whole stream reads exactly what a fresh message per read does:
// same headers, payloads (a short one after a long one keeps no stale bytes) and errors.
TEST(Framing, ReusedMessageReadsWhatAFreshOneReads) {
  constexpr std::uint32_t kLimit = 200 * 1024;
  struct Case {
    const char* name;
    std::vector<std::size_t> payloads;  // the stream's whole messages, in order
    std::size_t cut = 0;                // bytes dropped from the end of the stream
    std::uint32_t limit = kLimit;
  };
  const Case cases[] = {
      {"empty stream", {}},
      {"empty payloads", {0, 0}},
      {"short after long", {3000, 5, 0, 70000, 1}},
      {"growing past the read step", {10, 150000, 65536, 65537}},
      {"over the limit after a read", {40, 300}, 0, 100},
      {"cut inside the last header", {40, 8}, 20},
      {"cut inside the last payload", {40, 8000}, 10},
      {"cut inside a payload past the read step", {100000}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream;
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      Message m = Sample(c.payloads[i]);
      for (std::size_t k = 0; k < m.Payload.size(); ++k)
        m.Payload[k] = static_cast<std::uint8_t>(i * 31 + k);
      m.Header.TTL = static_cast<std::uint8_t>(i);
      const Bytes wire = EncodeMessage(m);
      stream.insert(stream.end(), wire.begin(), wire.end());
    }
    stream.resize(stream.size() - c.cut);
    MemoryReader fresh_in(stream), reused_in(stream);
    std::array<std::uint8_t, kHeaderSize> scratch{};
    Message reused;
    for (std::size_t i = 0;; ++i) {
      SCOPED_TRACE(i);
      ASSERT_LE(i, c.payloads.size());
      Result<Message> want = ReadMessage(fresh_in, c.limit);
      Result<> got = readMessageInto(reused_in, c.limit, scratch, reused);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) {
        EXPECT_EQ(got.error().message(), want.error().message());
        EXPECT_EQ(got.error().Is(ErrEndOfStream()), want.error().Is(ErrEndOfStream()));
        EXPECT_EQ(reused_in.remaining(), fresh_in.remaining());
        break;
      }
      EXPECT_EQ(reused, *want);
    }
  }
}

// The counted references against a plain model of the count, over a long random mix of
// what their users do with them: copies and moves, plain drops, stocks handed out one by
// one and given back (partly taken, restocked, moved), and drops gathered and flushed, a
// gathering full enough to flush by itself included. The model keeps one reference of its
// own per message, so every message's count is its model count plus one at every step;
// when the test drops everything, the sanitizers see a message freed twice or never.
TEST(SharedMessageRefs, CountsAsOnePlainCountPerMessage) {
  std::mt19937 rng(5301);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  constexpr std::size_t kMessages = 6;
  std::vector<SharedMessagePtr> witness;
  for (std::size_t i = 0; i < kMessages; ++i) {
    Message m = Sample(i * 7);
    m.Header.ID[0] = static_cast<std::uint8_t>(i);
    witness.push_back(ShareMessage(std::move(m)));
  }
  auto which = [&](const SharedMessagePtr& p) {
    return static_cast<std::size_t>(std::find(witness.begin(), witness.end(), p) - witness.begin());
  };
  std::vector<long> model(kMessages, 0);  // references held besides the witness
  std::vector<SharedMessagePtr> held;
  struct stock {
    SharedMessageRefs refs;
    std::size_t message = 0;
  };
  std::vector<stock> stocks(3);
  auto gathered = std::make_unique<SharedMessageReleases>();
  std::vector<long> pending(kMessages, 0);  // given to `gathered`, not yet flushed

  for (int step = 0; step < 40000; ++step) {
    const std::size_t op = pick(100);
    if (op < 15 || held.empty()) {
      const std::size_t i = pick(kMessages);
      held.push_back(witness[i]);
      ++model[i];
    } else if (op < 25) {
      SharedMessagePtr copy = held[pick(held.size())];
      ++model[which(copy)];
      held.push_back(std::move(copy));
    } else if (op < 35) {
      const std::size_t at = pick(held.size());
      --model[which(held[at])];
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (op < 45) {
      // A fan-out: stocked for up to n, a few taken, the rest given back later.
      stock& st = stocks[pick(stocks.size())];
      const std::size_t i = pick(kMessages);
      const std::size_t n = pick(5);
      model[st.message] -= static_cast<long>(st.refs.Left());
      st.refs.Stock(witness[i], n);
      st.message = i;
      model[i] += static_cast<long>(n);
    } else if (op < 60) {
      stock& st = stocks[pick(stocks.size())];
      if (st.refs.Left() > 0) {
        SharedMessagePtr taken = st.refs.Take();
        ASSERT_EQ(which(taken), st.message);
        held.push_back(std::move(taken));
      }
    } else if (op < 64) {
      stock& st = stocks[pick(stocks.size())];
      model[st.message] -= static_cast<long>(st.refs.Left());
      st.refs.Drop();
      ASSERT_EQ(st.refs.Left(), 0u);
    } else if (op < 66) {
      // Moved: the new owner gives back what the old one held.
      stock& from = stocks[pick(stocks.size())];
      stock& to = stocks[pick(stocks.size())];
      if (&from != &to) {
        model[to.message] -= static_cast<long>(to.refs.Left());
        to.refs = std::move(from.refs);
        to.message = from.message;
        ASSERT_EQ(from.refs.Left(), 0u);
      }
    } else if (op < 90) {
      const std::size_t at = pick(held.size());
      const std::size_t i = which(held[at]);
      gathered->Release(held[at]);
      ASSERT_FALSE(held[at]);
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
      ++pending[i];
    } else if (op < 95) {
      gathered->Flush();
      for (std::size_t i = 0; i < kMessages; ++i) model[i] -= std::exchange(pending[i], 0);
    } else if (op < 96) {
      gathered.reset();  // drops what it gathered
      gathered = std::make_unique<SharedMessageReleases>();
      for (std::size_t i = 0; i < kMessages; ++i) model[i] -= std::exchange(pending[i], 0);
    }
    for (std::size_t i = 0; i < kMessages; ++i)
      ASSERT_EQ(witness[i].use_count(), model[i] + 1) << "step " << step << " message " << i;
  }

  // Many messages, three references each: the gathering grows with them
  // and keeps every count through its growth; it drops them all at its Flush. Beyond what
  // it holds at its largest, it flushes by itself.
  for (const std::size_t count : {1000, 5000}) {
    SCOPED_TRACE(count);
    std::vector<SharedMessagePtr> many;
    for (std::size_t i = 0; i < count; ++i) many.push_back(ShareMessage(Sample(1)));
    std::vector<SharedMessagePtr> copies;
    for (const SharedMessagePtr& m : many) copies.insert(copies.end(), 3, m);
    for (SharedMessagePtr& m : copies) gathered->Release(m);
    long still = 0;
    for (const SharedMessagePtr& m : many) {
      still += m.use_count() - 1;
      if (count == 1000) {
        ASSERT_EQ(m.use_count(), 1 + 3);
      }
    }
    if (count == 5000) {
      EXPECT_GT(still, 0);
      EXPECT_LT(still, 3 * 5000) << "a full gathering flushes by itself";
    }
    gathered->Flush();
    for (const SharedMessagePtr& m : many) ASSERT_EQ(m.use_count(), 1);
  }
}

// A message made from a header and payload bytes, against one moved in whole, over a random
// mix of makes and drops on one thread (whose freed messages are made again): the same
// message, header bytes and size every time, empty, growing and large payloads included,
// and every message still held keeps its own bytes while others are freed and made again.
// Messages freed on another thread are made again there alike.
TEST(SharedMessageRefs, MessagesMadeFromBytesAreTheMessagesMovedInWhole) {
  std::mt19937 rng(5302);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto randomMessage = [&] {
    Message m;
    for (auto& b : m.Header.ID) b = static_cast<std::uint8_t>(rng());
    m.Header.Type = static_cast<std::uint8_t>(rng());
    m.Header.TTL = static_cast<std::uint8_t>(rng());
    m.Header.Hops = static_cast<std::uint8_t>(rng());
    const std::size_t sizes[] = {0, 1 + pick(80), 200 + pick(800), 1000 + pick(3000)};
    m.Payload.resize(sizes[pick(4)]);
    for (auto& b : m.Payload) b = static_cast<std::uint8_t>(rng());
    m.Header.Length = static_cast<std::uint32_t>(m.Payload.size());
    return m;
  };
  auto check = [](const SharedMessagePtr& got, const Message& want) {
    const SharedMessagePtr plain = ShareMessage(Message(want));
    ASSERT_TRUE(got->message() == plain->message());
    ASSERT_TRUE(std::ranges::equal(got->header(), plain->header()));
    ASSERT_EQ(got->wireSize(), plain->wireSize());
    ASSERT_EQ(got.use_count(), 1);
  };
  std::vector<std::pair<SharedMessagePtr, Message>> held;
  for (int step = 0; step < 20000; ++step) {
    if (held.size() < 100 && (held.empty() || pick(2) == 0)) {
      const Message want = randomMessage();
      held.emplace_back(ShareMessage(want.Header, want.Payload), want);
    } else {
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(pick(held.size())));
    }
    if (step % 50 == 0) {
      for (const auto& [got, want] : held) ASSERT_NO_FATAL_FAILURE(check(got, want));
    }
  }
  // Freed on a thread that makes messages too, and made again there.
  std::vector<SharedMessagePtr> moved;
  for (auto& [got, want] : held) moved.push_back(std::move(got));
  std::thread([&] {
    const Message first = randomMessage();
    ASSERT_NO_FATAL_FAILURE(check(ShareMessage(first.Header, first.Payload), first));
    moved.clear();
    for (int i = 0; i < 200; ++i) {
      const Message want = randomMessage();
      ASSERT_NO_FATAL_FAILURE(check(ShareMessage(want.Header, want.Payload), want));
    }
  }).join();
}

// A reader's pass makes a copy of every query it relays and frees them all at its flush:
// the thread keeps that storage for its next pass, as far as it fits kSpareMessageBytes,
// and makes the next pass's copies in it.
TEST(SharedMessageRefs, AThreadKeepsAPassOfFreedMessagesWithinItsBound) {
  std::thread([] {
    Header h{.Type = kTypeQuery, .TTL = 2, .Hops = 1};
    const Bytes payload(40, 0x61);
    h.Length = static_cast<std::uint32_t>(payload.size());
    std::vector<SharedMessagePtr> pass;
    auto run = [&](std::size_t copies) {
      for (std::size_t i = 0; i < copies; ++i) pass.push_back(ShareMessage(h, payload));
      pass.clear();
    };
    ASSERT_EQ(spareSharedMessageBytes(), 0u);
    run(500);
    const std::size_t kept = spareSharedMessageBytes();
    EXPECT_GE(kept, 500 * (sizeof(SharedMessage) + payload.size())) << "a whole pass is kept";
    // The next pass is made from it and leaves as much behind.
    for (int i = 0; i < 500; ++i) pass.push_back(ShareMessage(h, payload));
    EXPECT_EQ(spareSharedMessageBytes(), 0u);
    pass.clear();
    EXPECT_EQ(spareSharedMessageBytes(), kept);
    // A pass beyond the bound leaves no more than the bound.
    run(20000);
    EXPECT_LE(spareSharedMessageBytes(), kSpareMessageBytes);
    EXPECT_GT(spareSharedMessageBytes(), kSpareMessageBytes / 2);
  }).join();
}

// References taken, stocked, handed out and dropped on several threads at once, as sessions'
// writers and a reader's fan-out do: every message is freed once, after its last reference
// (the sanitizers check), and the counts come back to the one reference kept here.
TEST(SharedMessageRefs, ThreadsTakeAndDropReferencesToTheSameMessages) {
  std::vector<SharedMessagePtr> messages;
  for (int i = 0; i < 8; ++i) messages.push_back(ShareMessage(Sample(40)));
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&messages, t] {
      std::mt19937 rng(static_cast<std::uint32_t>(t));
      SharedMessageReleases gathered;
      SharedMessageRefs refs;
      std::vector<SharedMessagePtr> held;
      for (int step = 0; step < 20000; ++step) {
        const SharedMessagePtr& m = messages[rng() % messages.size()];
        switch (rng() % 4) {
          case 0:
            held.push_back(m);
            break;
          case 1:
            if (refs.Left() == 0) refs.Stock(m, 1 + rng() % 4);
            held.push_back(refs.Take());
            break;
          case 2:
            if (!held.empty()) {
              gathered.Release(held.back());
              held.pop_back();
            }
            break;
          default:
            if (!held.empty()) held.erase(held.begin());
            if (rng() % 16 == 0) gathered.Flush();
            break;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const SharedMessagePtr& m : messages) EXPECT_EQ(m.use_count(), 1);
}

TEST(MessageID, FixedBytes) {
  for (int i = 0; i < 64; ++i) {
    auto id = NewMessageID();
    ASSERT_TRUE(id);
    EXPECT_EQ((*id)[8], 0xFF);
    EXPECT_EQ((*id)[15], 0x00);
  }
  EXPECT_NE(NewMessageID().value(), NewMessageID().value());
}

TEST(QrpHash, PublishedValues) {
  struct Case {
    const char* text;
    unsigned bits;
    std::uint32_t slot;
  };
  const Case cases[] = {
      {"", 16, 0},         {"n", 16, 65003},     {"nd", 16, 54193},  {"ndf", 16, 4953},
      {"ndfl", 16, 58201}, {"ndfla", 16, 34830}, {"abc", 16, 41186}, {"beatles", 16, 19196},
      {"café", 16, 38385}, {"eb", 13, 6791},     {"ebc", 13, 7082},  {"anything", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(qrpHash(c.text, c.bits), c.slot) << c.text << "/" << c.bits;
  EXPECT_EQ(qrpHashCode("abc"), 0xA0E2C75Cu);
  // Above U+FFFF a character is two code units: U+1F600 hashes as D83D DE00.
  EXPECT_EQ(qrpHashCode("\xF0\x9F\x98\x80"), ((0x3Du) ^ (0x00u << 8)) * 0x4F1BBCDCu);
  // An invalid byte counts as U+FFFD, whose low byte is 0xFD.
  EXPECT_EQ(qrpHashCode("\xFF"), 0xFDu * 0x4F1BBCDCu);
}

// A peer can send IDs whose halves all fold to one value (any second half, the first solved
// for it). In a table with the plain fold they share one bucket, and every look-up walks
// them all; a seeded table spreads them as random IDs would be.
TEST(MessageIDHash, SeededTablesSpreadIDsOfOneFold) {
  constexpr std::uint64_t kFold = 0x0123'4567'89AB'CDEFULL;
  std::unordered_set<MessageID, MessageIDHash> plain;
  std::unordered_set<MessageID, MessageIDHash> seeded{0, MessageIDHash::Seeded()};
  for (std::uint64_t hi = 1; hi <= 4096; ++hi) {
    const std::uint64_t lo = kFold ^ (hi * 0x9E37'79B9'7F4A'7C15ULL);
    MessageID id{};
    std::memcpy(id.data(), &lo, sizeof lo);
    std::memcpy(id.data() + sizeof lo, &hi, sizeof hi);
    plain.insert(id);
    seeded.insert(id);
  }
  auto largestBucket = [](const auto& set) {
    std::size_t most = 0;
    for (std::size_t b = 0; b < set.bucket_count(); ++b) most = std::max(most, set.bucket_size(b));
    return most;
  };
  EXPECT_EQ(largestBucket(plain), 4096u);
  EXPECT_LT(largestBucket(seeded), 16u);
  EXPECT_NE(MessageIDHash::Seeded().seed, MessageIDHash::Seeded().seed);
}

// A table that hashes with SeededMessageIDHash is seeded however it is made, an empty one
// made to be swapped in included.
TEST(MessageIDHash, SeededHashIsSeededWhenMade) {
  const std::unordered_set<MessageID, SeededMessageIDHash> made;
  const std::unordered_set<MessageID, SeededMessageIDHash> other;
  EXPECT_NE(made.hash_function().seed, 0u);
  EXPECT_NE(made.hash_function().seed, other.hash_function().seed);
}

}  // namespace
}  // namespace marlix::gnutella
