// The session's outgoing queue: a peer that reads slowly or not at all never holds up the
// sender, loses relayed queries first (counted), and gets everything else in order once it
// reads again; relayed messages from one reader pass go out in one write per destination.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "gnutella/bye.h"
#include "gnutella/detail/session_outbound.h"
#include "gnutella/handshake_testing.h"
#include "gnutella/session.h"
#include "gnutella/session_testing.h"

namespace marlix::gnutella {
namespace {

using namespace std::chrono_literals;
using detail::kSendQueueBytes;
using detail::kSendQueueHardBytes;
using testutil::ConnectedPair;
using testutil::Inbox;
using testutil::kTestTimeout;
using testutil::NewTestSession;
using testutil::Runner;

// A connection whose peer takes bytes only when the test lets it: TryWritev takes at most
// the room left, WaitWritable waits for more room (or the write deadline; a deadline
// change wakes it, as on a socket), and every byte taken is kept. Reads wait until Close.
class ValveConn final : public testutil::ReadsUntilClosedConn {
 public:
  Result<> Write(ByteView data) override {
    const ByteView part[1] = {data};
    for (std::size_t done = 0; done < data.size();) {
      auto n = TryWritev(std::span(part).first(1));
      if (!n) return Fail(n.error());
      done += *n;
      if (done < data.size()) {
        if (auto w = WaitWritable(); !w) return w;
      }
    }
    return {};
  }
  Result<std::size_t> TryWritev(std::span<const ByteView> parts) override {
    MutexLock lock(mu_);
    if (closed_) return Fail(ErrClosed());
    ++calls_;
    std::size_t taken = 0;
    for (ByteView part : parts) {
      const std::size_t n = std::min(room_, part.size());
      taken_.insert(taken_.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(n));
      room_ -= n;
      taken += n;
      if (n < part.size()) break;
    }
    if (taken > 0) cv_.notify_all();
    return taken;
  }
  Result<> WaitWritable() override {
    MutexLock lock(mu_);
    const auto until = deadline_.value_or(std::chrono::steady_clock::now() + 50ms);
    ++waits_;
    cv_.notify_all();
    const std::uint64_t changes = deadline_changes_;
    cv_.wait_until(lock.Native(), until, [&]() REQUIRES(mu_) {
      return closed_ || room_ > 0 || deadline_changes_ != changes;
    });
    if (closed_) return Fail(ErrClosed());
    if (room_ == 0 && deadline_ && std::chrono::steady_clock::now() >= *deadline_)
      return Fail(ErrTimeout());
    return {};
  }
  Result<> SetWriteDeadline(net::Deadline t) override {
    {
      MutexLock lock(mu_);
      deadline_ = t;
      ++deadline_changes_;
    }
    cv_.notify_all();
    return {};
  }
  Result<> SetDeadline(net::Deadline t) override { return SetWriteDeadline(t); }

  void Open(std::size_t bytes = SIZE_MAX) {
    {
      MutexLock lock(mu_);
      room_ = bytes;
    }
    cv_.notify_all();
  }
  // Room the writer is not told about: a socket that drained while the thread waiting for
  // it has not run yet.
  void OpenUnseen(std::size_t bytes = SIZE_MAX) {
    MutexLock lock(mu_);
    room_ = bytes;
  }
  // Whether a writer came to wait for room within kTestTimeout.
  bool WaitForWaitingWriter() {
    MutexLock lock(mu_);
    return cv_.wait_for(lock.Native(), kTestTimeout, [&]() REQUIRES(mu_) { return waits_ > 0; });
  }
  // Whether another thread changed the write deadline or closed the connection (as one
  // that wants a writer to stop does) within kTestTimeout.
  bool WaitDisturbed() {
    MutexLock lock(mu_);
    return cv_.wait_for(lock.Native(), kTestTimeout,
                        [&]() REQUIRES(mu_) { return closed_ || deadline_changes_ > 0; });
  }
  // The messages taken so far, decoded.
  std::vector<Message> Taken() {
    MutexLock lock(mu_);
    return decodedLocked();
  }
  // Taken() once it holds at least `n` messages, or as it is when kTestTimeout has passed.
  std::vector<Message> WaitTaken(std::size_t n) {
    MutexLock lock(mu_);
    std::vector<Message> got = decodedLocked();
    cv_.wait_for(lock.Native(), kTestTimeout, [&]() REQUIRES(mu_) {
      got = decodedLocked();
      return got.size() >= n;
    });
    return got;
  }
  int Calls() {
    MutexLock lock(mu_);
    return calls_;
  }
  std::size_t Room() {
    MutexLock lock(mu_);
    return room_;
  }
  std::size_t TakenBytes() {
    MutexLock lock(mu_);
    return taken_.size();
  }

 private:
  std::vector<Message> decodedLocked() REQUIRES(mu_) {
    std::vector<Message> out;
    MemoryReader r(taken_);
    while (r.remaining() > 0) {
      auto m = ReadMessage(r, 1 << 24);
      if (!m) break;
      out.push_back(std::move(*m));
    }
    return out;
  }

  std::size_t room_ GUARDED_BY(mu_) = 0;
  Bytes taken_ GUARDED_BY(mu_);
  int calls_ GUARDED_BY(mu_) = 0;
  int waits_ GUARDED_BY(mu_) = 0;
  std::uint64_t deadline_changes_ GUARDED_BY(mu_) = 0;
  net::Deadline deadline_ GUARDED_BY(mu_);
};

SessionConfig config() {
  SessionConfig cfg;
  cfg.KeepAliveInterval = 60s;
  cfg.ReadIdleTimeout = 60s;
  cfg.WriteTimeout = 5s;
  cfg.MaxPayloadBytes = 1 << 20;
  return cfg;
}

// A message of `type` and `hops` whose payload (`size` bytes) starts with `tag`.
Message tagged(std::uint8_t type, std::uint8_t hops, std::uint16_t tag, std::size_t size = 1000) {
  Bytes payload(size, 0);
  payload[0] = static_cast<std::uint8_t>(tag >> 8);
  payload[1] = static_cast<std::uint8_t>(tag);
  MessageID id{};
  id[0] = static_cast<std::uint8_t>(tag >> 8);
  id[1] = static_cast<std::uint8_t>(tag);
  return MakeMessage(id, type, 3, hops, std::move(payload));
}

std::uint16_t tagOf(const Message& m) {
  return static_cast<std::uint16_t>(m.Payload[0] << 8 | m.Payload[1]);
}

TEST(SessionQueue, ClassesByOriginAndType) {
  struct Case {
    std::uint8_t type, hops;
    detail::SendClass want;
  };
  const Case cases[] = {
      {kTypeQuery, 1, detail::SendClass::kForwardedQuery},
      {kTypeQuery, 0, detail::SendClass::kOwn},
      {kTypeQueryHit, 2, detail::SendClass::kForwarded},
      {kTypeQueryHit, 0, detail::SendClass::kOwn},
      {kTypePong, 1, detail::SendClass::kForwarded},
      {kTypeRouteTableUpdate, 0, detail::SendClass::kOwn},
  };
  for (const Case& c : cases) {
    Header h;
    h.Type = c.type;
    h.Hops = c.hops;
    EXPECT_EQ(detail::ClassifySend(h), c.want) << int(c.type) << "/" << int(c.hops);
  }
}

// The peer reads nothing while a mix arrives: relayed queries beyond the budget push out
// the oldest relayed queries; relayed hits push out queries but never own messages; own
// messages go beyond the budget. Once the peer reads, what was kept arrives in send order.
TEST(SessionQueue, APeerThatStopsReadingLosesTheOldestRelayedQueriesFirst) {
  ValveConn conn;
  auto session = NewTestSession(conn, nullptr, config());
  ASSERT_TRUE(session);
  constexpr std::size_t kEach = kHeaderSize + 1000;
  const std::size_t fit = kSendQueueBytes / kEach;  // relayed messages the budget holds

  std::vector<std::uint16_t> sent_order;
  auto send = [&](const Message& m) {
    auto r = session->Send(m);
    if (r) sent_order.push_back(tagOf(m));
    return r;
  };
  std::uint16_t tag = 0;
  // The first message finds the stream idle and is committed to it at once (the socket
  // took none of it yet): it can no longer be dropped.
  const std::uint16_t committed = ++tag;
  ASSERT_TRUE(send(tagged(kTypeQueryHit, 0, committed)));
  EXPECT_EQ(session->Stats().QueuedBytes, 0u);
  // The budget full of relayed queries, then as many again: the first half goes.
  for (std::size_t i = 0; i < 2 * fit; ++i) ASSERT_TRUE(send(tagged(kTypeQuery, 1, ++tag)));
  EXPECT_EQ(session->Stats().ForwardedQueriesDropped, fit);
  // Own messages are kept beyond the budget, relayed hits push out queries.
  const std::uint16_t own_first = tag + 1;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(send(tagged(kTypeQueryHit, 0, ++tag)));
  const std::uint16_t hits_first = tag + 1;
  for (std::size_t i = 0; i < fit; ++i) ASSERT_TRUE(send(tagged(kTypeQueryHit, 1, ++tag)));
  EXPECT_EQ(session->Stats().ForwardedQueriesDropped, 2 * fit) << "every query made way";
  // With only hits waiting, a relayed query finds no room and is refused itself.
  auto refused = session->Send(tagged(kTypeQuery, 1, ++tag));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrSendQueueFull()));
  EXPECT_EQ(session->Stats().ForwardedQueriesDropped, 2 * fit + 1);
  EXPECT_EQ(session->Stats().ForwardedDropped, 0u);
  EXPECT_EQ(session->Stats().QueuedBytes, (fit + 10) * kEach);

  conn.Open();
  Runner run(*session);
  const std::vector<Message> got = conn.WaitTaken(fit + 11);
  std::vector<std::uint16_t> want = {committed};
  for (int i = 0; i < 10; ++i) want.push_back(static_cast<std::uint16_t>(own_first + i));
  for (std::size_t i = 0; i < fit; ++i) want.push_back(static_cast<std::uint16_t>(hits_first + i));
  std::vector<std::uint16_t> got_tags;
  for (const Message& m : got) got_tags.push_back(tagOf(m));
  EXPECT_EQ(got_tags, want);
  EXPECT_EQ(session->Stats().QueuedBytes, 0u);
}

TEST(SessionQueue, OwnMessagesAreRefusedOnlyAtTheHardCap) {
  ValveConn conn;
  auto session = NewTestSession(conn, nullptr, config());
  ASSERT_TRUE(session);
  constexpr std::size_t kPayload = 64 * 1024;
  // The first message is committed to the idle stream at once; the rest queue.
  const std::size_t fit = 1 + kSendQueueHardBytes / (kHeaderSize + kPayload);
  for (std::size_t i = 0; i < fit; ++i) {
    ASSERT_TRUE(
        session->Send(tagged(kTypeRouteTableUpdate, 0, static_cast<std::uint16_t>(i), kPayload)));
  }
  auto refused = session->Send(tagged(kTypeRouteTableUpdate, 0, 0, kPayload));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrSendQueueFull()));
  EXPECT_EQ(session->Stats().OwnRefused, 1u);
  EXPECT_FALSE(conn.Closed()) << "a full queue is the peer's slowness, not a broken stream";
}

// A sender never waits for a peer that does not read, and the connection is closed once
// the socket has taken nothing for the write time-out.
TEST(SessionQueue, AStalledPeerCostsTheSenderNothingAndIsDroppedAfterTheWriteTimeout) {
  auto p = ConnectedPair();
  ASSERT_TRUE(p.client && p.server);
  SessionConfig cfg = config();
  cfg.WriteTimeout = 300ms;
  auto session = NewTestSession(*p.server, nullptr, cfg);
  ASSERT_TRUE(session);
  Runner run(*session);
  // Far more than the socket buffers and the queue hold; the client never reads.
  int refused = 0;
  for (int i = 0; i < 20'000; ++i) {
    if (!session->Send(tagged(kTypeQuery, 1, static_cast<std::uint16_t>(i)))) ++refused;
  }
  EXPECT_GT(refused + session->Stats().ForwardedQueriesDropped, 0u);
  auto ended = run.Wait();
  ASSERT_TRUE(ended) << "the session never gave up on its stalled peer";
  ASSERT_FALSE(ended->has_value());
  EXPECT_THAT(ended->error().message(), ::testing::HasSubstr("send queued messages"));
  EXPECT_TRUE(ended->error().Is(ErrTimeout())) << ended->error().message();
}

// The peer pauses longer than the socket buffers last, then reads: what the queue kept
// arrives in send order, the newest included, drained by the session's own Run thread.
TEST(SessionQueue, BacklogDrainsInOrderOnceThePeerReadsAgain) {
  for (bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflate" : "plain");
    auto p = ConnectedPair();
    ASSERT_TRUE(p.client && p.server);
    SessionConfig cfg = config();
    cfg.OutgoingDeflate = deflate;
    cfg.WriteTimeout = 60s;  // the pause is the test's, not a stalled peer
    auto sender = NewTestSession(*p.server, nullptr, cfg);
    ASSERT_TRUE(sender);
    Runner run_sender(*sender);
    // Far more than loopback socket buffers hold; random payloads, so that compression
    // cannot shrink them much.
    constexpr int kCount = 1000;
    constexpr std::size_t kPayload = 16 * 1024;
    std::uint32_t x = 12345;
    int refused = 0;
    for (int i = 0; i < kCount; ++i) {
      Message m = tagged(kTypeQuery, 1, static_cast<std::uint16_t>(i), kPayload);
      for (std::size_t b = 2; b < kPayload; ++b) {
        x = x * 1664525u + 1013904223u;
        m.Payload[b] = static_cast<std::uint8_t>(x >> 24);
      }
      if (!sender->Send(m)) ++refused;
    }
    const Session::SendStats stats = sender->Stats();
    ASSERT_GT(stats.QueuedBytes, 0u) << "the socket took everything at once";
    const std::size_t kept = kCount - refused - stats.ForwardedQueriesDropped;

    SessionConfig rcfg = config();
    rcfg.IncomingDeflate = deflate;
    Inbox inbox;
    auto receiver = NewTestSession(*p.client, inbox.Handler(), rcfg);
    ASSERT_TRUE(receiver);
    Runner run_receiver(*receiver);
    ASSERT_TRUE(inbox.WaitFor(kept)) << inbox.Messages().size() << " of " << kept;
    const std::vector<Message> got = inbox.Messages();
    ASSERT_EQ(got.size(), kept);
    for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LT(tagOf(got[i - 1]), tagOf(got[i]));
    EXPECT_EQ(tagOf(got.back()), kCount - 1) << "the newest query was kept";
  }
}

// Relayed messages sent from a reader thread while it works through messages that had
// already arrived leave in one write per destination; own messages do not wait.
TEST(SessionQueue, RelayedMessagesOfOneReaderPassShareOneWrite) {
  ValveConn out_conn;
  out_conn.Open();
  // The after-send hooks: the batch hook once per write, OnSent once per message after it.
  Mutex hooks_mu;
  std::vector<std::vector<std::uint16_t>> batches;
  std::vector<std::uint16_t> one_by_one;
  SessionConfig out_cfg = config();
  out_cfg.OnSentBatch = [&](std::span<const Message* const> sent) {
    MutexLock lock(hooks_mu);
    std::size_t before = 0;
    for (const auto& b : batches) before += b.size();
    EXPECT_EQ(one_by_one.size(), before) << "OnSent for an earlier write came after this one";
    batches.emplace_back();
    for (const Message* m : sent) batches.back().push_back(tagOf(*m));
  };
  out_cfg.OnSent = [&](const Message& m) {
    MutexLock lock(hooks_mu);
    one_by_one.push_back(tagOf(m));
  };
  auto out = NewTestSession(out_conn, nullptr, out_cfg);
  ASSERT_TRUE(out);

  auto p = ConnectedPair();
  ASSERT_TRUE(p.client && p.server);
  constexpr int kQueries = 10;
  // All of them on the wire before the reader starts: its first read takes them together.
  Bytes wire;
  for (int i = 0; i < kQueries; ++i) {
    Bytes one = EncodeMessage(tagged(kTypeQuery, 0, static_cast<std::uint16_t>(i), 50));
    wire.insert(wire.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(p.client->Write(wire));
  std::atomic<int> handled{0};
  std::atomic<int> own_calls_seen{-1};
  auto relay = [&](const Message& m) {
    Message relayed = m;
    relayed.Header.Hops = 1;
    EXPECT_TRUE(out->Send(relayed));
    if (++handled == 1) {
      // An own message is written at once, ahead of the relayed ones still gathered.
      EXPECT_TRUE(out->Send(tagged(kTypeQueryHit, 0, 999, 50)));
      own_calls_seen = out_conn.Calls();
    }
  };
  auto in = NewTestSession(*p.server, relay, config());
  ASSERT_TRUE(in);
  Runner run(*in);
  const std::vector<Message> got = out_conn.WaitTaken(kQueries + 1);
  ASSERT_EQ(got.size(), kQueries + 1u);
  EXPECT_EQ(own_calls_seen.load(), 1) << "the first relayed query went with the own hit";
  EXPECT_EQ(out_conn.Calls(), 2) << "the other nine relayed queries in one write";
  for (int i = 0; i < kQueries; ++i) EXPECT_EQ(tagOf(got[i == 0 ? 0 : i + 1]), i);
  EXPECT_EQ(tagOf(got[1]), 999);
  // The hooks run once the socket has taken the write.
  ASSERT_TRUE(marlix::testing::Eventually([&] {
    MutexLock lock(hooks_mu);
    return one_by_one.size() == got.size();
  }));
  MutexLock lock(hooks_mu);
  ASSERT_EQ(batches.size(), 2u) << "one call of the batch hook per write";
  std::vector<std::uint16_t> batched = batches[0];
  batched.insert(batched.end(), batches[1].begin(), batches[1].end());
  std::vector<std::uint16_t> taken;
  for (const Message& m : got) taken.push_back(tagOf(m));
  EXPECT_EQ(batched, taken);
  EXPECT_EQ(one_by_one, taken);
}

// A peer that has sent far more than one read of the handshake's buffer takes is read in
// larger gulps from then on: the messages relayed from it leave in a few large writes
// rather than one per few KiB read.
TEST(SessionQueue, ABusyPeerIsReadInLargerGulps) {
  ValveConn out_conn;
  out_conn.Open();
  auto out = NewTestSession(out_conn, nullptr, config());
  ASSERT_TRUE(out);

  auto p = ConnectedPair();
  ASSERT_TRUE(p.client && p.server);
  constexpr int kQueries = 500;  // some 36 KiB, nine times the first buffer
  Bytes wire;
  for (int i = 0; i < kQueries; ++i) {
    Bytes one = EncodeMessage(tagged(kTypeQuery, 0, static_cast<std::uint16_t>(i), 50));
    wire.insert(wire.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(p.client->Write(wire));
  auto relay = [&](const Message& m) {
    Message relayed = m;
    relayed.Header.Hops = 1;
    EXPECT_TRUE(out->Send(relayed));
  };
  auto in = NewTestSession(*p.server, relay, config());
  ASSERT_TRUE(in);
  Runner run(*in);
  const std::vector<Message> got = out_conn.WaitTaken(kQueries);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kQueries));
  for (int i = 0; i < kQueries; ++i) ASSERT_EQ(tagOf(got[i]), i);
  // The first read fills the handshake's buffer; the next takes the rest.
  EXPECT_LE(out_conn.Calls(), 3);
}

// A message handed to several sessions is queued by each as a reference to the one copy:
// every peer gets it whole, in its place among that session's other messages, and each
// queue counts, drops and drains it as if it were its own.
TEST(SessionQueue, ASharedMessageIsQueuedAndDroppedByEachSessionAsItsOwnCopy) {
  ValveConn conn_a, conn_b;
  auto a = NewTestSession(conn_a, nullptr, config());
  auto b = NewTestSession(conn_b, nullptr, config());
  ASSERT_TRUE(a && b);
  constexpr std::size_t kEach = kHeaderSize + 1000;
  const std::size_t fit = kSendQueueBytes / kEach;

  // The first shared query finds both streams idle and is committed to them at once.
  const SharedMessagePtr first = ShareMessage(tagged(kTypeQuery, 1, 1));
  ASSERT_TRUE(a->Send(first));
  ASSERT_TRUE(b->Send(first));
  // a: an own hit between the shared queries; b: the shared queries alone.
  ASSERT_TRUE(a->Send(tagged(kTypeQueryHit, 0, 2)));
  std::vector<SharedMessagePtr> shared;
  for (std::size_t i = 0; i < fit + 3; ++i) {
    shared.push_back(ShareMessage(tagged(kTypeQuery, 1, static_cast<std::uint16_t>(10 + i))));
    ASSERT_TRUE(a->Send(shared.back()));
    ASSERT_TRUE(b->Send(shared.back()));
  }
  // Each queue made room by dropping its three oldest shared queries; the own hit stays.
  for (Session* s : {a.get(), b.get()}) {
    EXPECT_EQ(s->Stats().ForwardedQueriesDropped, 3u);
  }
  EXPECT_EQ(a->Stats().QueuedBytes, (fit + 1) * kEach);
  EXPECT_EQ(b->Stats().QueuedBytes, fit * kEach);

  conn_a.Open();
  conn_b.Open();
  Runner run_a(*a);
  Runner run_b(*b);
  std::vector<std::uint16_t> want_b = {1};
  for (std::size_t i = 3; i < fit + 3; ++i) want_b.push_back(static_cast<std::uint16_t>(10 + i));
  std::vector<std::uint16_t> want_a = want_b;
  want_a.insert(want_a.begin() + 1, 2);
  struct Side {
    ValveConn& conn;
    const std::vector<std::uint16_t>& want;
  };
  for (const Side& side : {Side{conn_a, want_a}, Side{conn_b, want_b}}) {
    const std::vector<Message> got = side.conn.WaitTaken(side.want.size());
    std::vector<std::uint16_t> tags;
    for (const Message& m : got) tags.push_back(tagOf(m));
    EXPECT_EQ(tags, side.want);
    // Every shared copy on the wire is the message as it was made, header included.
    for (const Message& m : got) {
      if (tagOf(m) < 10) continue;
      EXPECT_EQ(m, shared[tagOf(m) - 10]->message()) << tagOf(m);
    }
  }
}

// The socket takes a few bytes at a time, so every write ends inside a header or a
// payload: what it did not take goes first next time, and every message arrives whole and
// in order, the empty and the large ones among small relayed queries.
TEST(SessionQueue, WritesCutAnywhereStillDeliverEveryMessageWhole) {
  ValveConn conn;
  auto session = NewTestSession(conn, nullptr, config());
  ASSERT_TRUE(session);
  const std::size_t sizes[] = {2, 0, 22, 23, 2, 3000, 40, 2, 0, 500};
  std::vector<Message> sent;
  std::size_t bytes = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t size : sizes) {
      const auto tag = static_cast<std::uint16_t>(sent.size());
      Message m = size == 0 ? MakeMessage(MessageID{static_cast<std::uint8_t>(tag)}, kTypePing, 1,
                                          round % 2, {})
                            : tagged(round % 2 == 0 ? kTypeQueryHit : kTypeQuery, round % 2, tag,
                                     std::max<std::size_t>(size, 2));
      bytes += kHeaderSize + m.Payload.size();
      ASSERT_TRUE(session->Send(m));
      sent.push_back(std::move(m));
    }
  }
  Runner run(*session);
  while (conn.TakenBytes() < bytes) {
    conn.Open(7);
    ASSERT_TRUE(marlix::testing::Eventually([&] {
      return conn.Room() == 0 || conn.TakenBytes() == bytes;
    })) << conn.TakenBytes()
        << " of " << bytes << " bytes taken";
  }
  EXPECT_EQ(conn.TakenBytes(), bytes);
  EXPECT_EQ(conn.Taken(), sent);
}

// A stop says goodbye while another thread holds the writer's role. The goodbye goes out
// after what was accepted before it, instead of the close coming alone:
// - the Run thread waits for a full socket that has drained meanwhile (its thread has not
//   run yet), holding a partly written message and one queued behind it;
// - a sender on another thread is in the middle of its write.
TEST(SessionQueue, AGoodbyeFollowsAWriteThatAnotherThreadHasUnderWay) {
  const Bye want{kByeCodeShutdown, std::string(kByeReasonShutdown)};
  auto checkEnd = [&](const std::vector<Message>& got, std::vector<std::uint16_t> tags) {
    ASSERT_EQ(got.size(), tags.size() + 1);
    for (std::size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(tagOf(got[i]), tags[i]);
    EXPECT_EQ(got.back().Header.Type, kTypeBye);
    auto bye = ParseBye(got.back().Payload);
    ASSERT_TRUE(bye.has_value()) << bye.error().message();
    EXPECT_EQ(*bye, want);
  };
  SessionConfig cfg = config();
  cfg.PeerAcceptsBye = true;

  {
    SCOPED_TRACE("the drainer waits for a socket that has room again");
    ValveConn conn;
    auto session = NewTestSession(conn, nullptr, cfg);
    ASSERT_TRUE(session);
    Runner run(*session);
    ASSERT_TRUE(session->Send(tagged(kTypeVendor, 0, 1)).has_value());
    ASSERT_TRUE(conn.WaitForWaitingWriter()) << "the Run thread never waited for the socket";
    ASSERT_TRUE(session->Send(tagged(kTypeVendor, 0, 2)).has_value());
    conn.OpenUnseen();
    session->Goodbye(kByeCodeShutdown, kByeReasonShutdown);
    EXPECT_TRUE(conn.Closed());
    checkEnd(conn.Taken(), {1, 2});
    ASSERT_TRUE(run.Wait()) << "Run did not end";
  }
  {
    SCOPED_TRACE("a sender is in the middle of its write");
    ValveConn conn;
    conn.Open();
    std::promise<void> writing;
    SessionConfig c = cfg;
    c.OnSent = [&](const Message& m) {
      if (m.Header.Type != kTypeVendor || tagOf(m) != 1) return;
      writing.set_value();
      // The sender's thread stalls until someone wants the writer to stop.
      EXPECT_TRUE(conn.WaitDisturbed());
    };
    auto session = NewTestSession(conn, nullptr, c);
    ASSERT_TRUE(session);
    Runner run(*session);
    auto sent =
        std::async(std::launch::async, [&] { return session->Send(tagged(kTypeVendor, 0, 1)); });
    ASSERT_EQ(writing.get_future().wait_for(kTestTimeout), std::future_status::ready);
    session->Goodbye(kByeCodeShutdown, kByeReasonShutdown);
    ASSERT_EQ(sent.wait_for(kTestTimeout), std::future_status::ready);
    EXPECT_TRUE(sent.get().has_value());
    EXPECT_TRUE(conn.Closed());
    checkEnd(conn.Taken(), {1});
    ASSERT_TRUE(run.Wait()) << "Run did not end";
  }
}

// SendEach is one Send per message: the same admission, drops, counters and order, whether
// its messages are gathered by a pass (relayed ones, one hold of the lock) or go one by one
// (no pass, or an own message among them, which may be written at once).
TEST(SessionQueue, SendEachKeepsTheRulesAndOrderOfOneSendPerMessage) {
  constexpr std::size_t kEach = kHeaderSize + 1000;
  const std::size_t fit = kSendQueueBytes / kEach;
  struct Case {
    std::string name;
    bool in_pass;
    bool own_among;
  };
  const Case cases[] = {
      {"relayed, in a pass", true, false},
      {"relayed, no pass", false, false},
      {"with an own message, in a pass", true, true},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The peer reads nothing: each queue fills, and relayed queries beyond the budget push
    // out the oldest. The first query finds the stream idle and is committed at once when
    // no pass gathers it.
    std::vector<SharedMessagePtr> all;
    std::uint16_t tag = 0;
    for (std::size_t i = 0; i < fit + 5; ++i) {
      const bool own = cs.own_among && i == 3;
      const bool hit = i % 7 == 6;
      all.push_back(ShareMessage(tagged(hit ? kTypeQueryHit : kTypeQuery, own ? 0 : 1, ++tag)));
    }
    // The last one's length does not match its payload: refused alone.
    Message bad = tagged(kTypeQuery, 1, ++tag);
    bad.Header.Length = 1;
    all.push_back(ShareMessage(bad));

    ValveConn one_conn, each_conn;
    auto one = NewTestSession(one_conn, nullptr, config());
    auto each = NewTestSession(each_conn, nullptr, config());
    ASSERT_TRUE(one && each);
    std::size_t accepted_one = 0, accepted_each = 0;
    {
      std::optional<HandlingPass> pass;
      if (cs.in_pass) pass.emplace();
      for (const SharedMessagePtr& m : all) accepted_one += one->Send(m).has_value();
      std::vector<SharedMessagePtr> refs = all;
      accepted_each = each->SendEach(refs);
    }
    EXPECT_EQ(accepted_each, accepted_one);
    EXPECT_EQ(accepted_each, all.size() - 1);
    const Session::SendStats a = one->Stats(), b = each->Stats();
    EXPECT_EQ(b.ForwardedQueriesDropped, a.ForwardedQueriesDropped);
    EXPECT_GT(b.ForwardedQueriesDropped, 0u) << "the budget should have been exceeded";
    EXPECT_EQ(b.ForwardedDropped, a.ForwardedDropped);
    EXPECT_EQ(b.OwnRefused, a.OwnRefused);
    EXPECT_EQ(b.QueuedBytes, a.QueuedBytes);

    one_conn.Open();
    each_conn.Open();
    Runner run_one(*one);
    Runner run_each(*each);
    const std::size_t kept = accepted_one - a.ForwardedQueriesDropped;
    EXPECT_EQ(each_conn.WaitTaken(kept), one_conn.WaitTaken(kept));
    EXPECT_EQ(each_conn.Taken().size(), kept);
  }
}

// Each copy a session holds of a shared message is a reference to it while it waits in the
// queue; a batch taken for writing is copied into the bytes for the socket and its
// references go. A pass that has written a fan-out everywhere holds none of it after its
// flush (nothing is kept while the reader waits for the network), and a session whose peer
// stalls keeps what it still queues whole until it is written.
TEST(SessionQueue, ASharedMessageLivesWhileQueuedAndNotPastTheFlushThatWroteIt) {
  std::array<ValveConn, 3> conns;
  std::vector<std::unique_ptr<Session>> sessions;
  for (ValveConn& c : conns) {
    sessions.push_back(NewTestSession(c, nullptr, config()));
    ASSERT_TRUE(sessions.back());
  }
  conns[0].Open();
  conns[1].Open();  // the last one's peer reads nothing for now
  constexpr std::size_t kSize = 20000;
  std::vector<SharedMessagePtr> messages;
  std::vector<std::uint16_t> tags;
  for (std::uint16_t tag = 1; tag <= 8; ++tag) {
    messages.push_back(ShareMessage(tagged(kTypeQuery, 1, tag, kSize)));
    tags.push_back(tag);
  }
  // The stalled session's first batch, taken at the flush and left in its unwritten bytes.
  std::size_t first_batch = 0;
  for (std::size_t bytes = 0; bytes < detail::kSendBatchBytes; bytes += kHeaderSize + kSize)
    ++first_batch;
  ASSERT_LT(first_batch, messages.size());
  auto tagsOf = [](const std::vector<Message>& got) {
    std::vector<std::uint16_t> t;
    for (const Message& m : got) t.push_back(tagOf(m));
    return t;
  };

  HandlingPass pass;
  for (auto& s : sessions) {
    std::vector<SharedMessagePtr> refs = messages;
    ASSERT_EQ(s->SendEach(refs), messages.size());
  }
  for (const SharedMessagePtr& m : messages) EXPECT_EQ(m.use_count(), 1 + 3);
  pass.Flush();
  EXPECT_EQ(tagsOf(conns[0].Taken()), tags);
  EXPECT_EQ(tagsOf(conns[1].Taken()), tags);
  for (std::size_t i = 0; i < messages.size(); ++i)
    EXPECT_EQ(messages[i].use_count(), i < first_batch ? 1 : 2) << "message " << i;

  conns[2].Open();
  {
    Runner run(*sessions[2]);
    EXPECT_EQ(tagsOf(conns[2].WaitTaken(tags.size())), tags);
  }
  for (const SharedMessagePtr& m : messages) EXPECT_EQ(m.use_count(), 1);
}

// Work deferred to a pass runs on the pass's thread when it flushes, once, before the
// relayed messages gathered are written: what it sends joins the same write, behind what
// was sent before it. A thread in no pass cannot defer.
TEST(SessionQueue, WorkDeferredToAPassRunsAtItsFlushAndJoinsItsWrite) {
  EXPECT_FALSE(DeferToHandlingPass([] { ADD_FAILURE() << "ran without a pass"; }));

  ValveConn conn;
  conn.Open();
  auto out = NewTestSession(conn, nullptr, config());
  ASSERT_TRUE(out);
  int ran = 0;
  {
    HandlingPass pass;
    ASSERT_TRUE(out->Send(tagged(kTypeQuery, 1, 1, 50)));
    ASSERT_TRUE(DeferToHandlingPass([&] {
      ++ran;
      std::vector<SharedMessagePtr> later = {ShareMessage(tagged(kTypeQuery, 1, 3, 50)),
                                             ShareMessage(tagged(kTypeQueryHit, 2, 4, 50))};
      EXPECT_EQ(out->SendEach(later), 2u);
      // Deferred from deferred work: it runs in the same flush.
      EXPECT_TRUE(DeferToHandlingPass([&] {
        ++ran;
        EXPECT_TRUE(out->Send(tagged(kTypeQuery, 1, 5, 50)));
      }));
    }));
    ASSERT_TRUE(out->Send(tagged(kTypeQuery, 1, 2, 50)));
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(conn.Calls(), 0) << "nothing is written before the flush";
    pass.Flush();
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(conn.Calls(), 1) << "one write for everything the pass gathered";
    std::vector<std::uint16_t> tags;
    for (const Message& m : conn.Taken()) tags.push_back(tagOf(m));
    EXPECT_EQ(tags, (std::vector<std::uint16_t>{1, 2, 3, 4, 5}));
  }
  EXPECT_EQ(ran, 2) << "the work runs once";
  EXPECT_EQ(conn.Calls(), 1);
}

// The queue's rules told the plain way: one list in queue order for all classes, a drop
// takes the first relayed query in it (or, where the rules allow, the first other relayed
// message), and a batch is the list's head.
class plainSendQueue {
 public:
  bool Admit(detail::SendClass c, std::size_t size) {
    using detail::SendClass;
    if (c == SendClass::kOwn) {
      while (total_ + size > kSendQueueHardBytes && dropFirst(SendClass::kForwarded)) {
      }
      if (total_ + size <= kSendQueueHardBytes) return true;
      ++counters_.own_refused;
      return false;
    }
    while (droppable_ + size > kSendQueueBytes && dropFirst(c)) {
    }
    if (droppable_ + size <= kSendQueueBytes && total_ + size <= kSendQueueHardBytes) return true;
    ++(c == SendClass::kForwardedQuery ? counters_.forwarded_queries_dropped
                                       : counters_.forwarded_dropped);
    return false;
  }
  void Push(detail::SendClass c, const SharedMessagePtr& m, std::size_t size) {
    items_.push_back({c, m, size});
    total_ += size;
    if (c != detail::SendClass::kOwn) droppable_ += size;
    counters_.queued_bytes = total_;
  }
  std::size_t TakeBatch(std::vector<SharedMessagePtr>& out) {
    std::size_t bytes = 0;
    while (!items_.empty() && bytes < detail::kSendBatchBytes) {
      const item it = items_.front();
      items_.erase(items_.begin());
      bytes += it.size;
      total_ -= it.size;
      if (it.c != detail::SendClass::kOwn) droppable_ -= it.size;
      out.push_back(it.m);
    }
    counters_.queued_bytes = total_;
    return bytes;
  }
  bool Empty() const { return items_.empty(); }
  std::size_t Size() const { return items_.size(); }
  void Clear() {
    items_.clear();
    total_ = droppable_ = 0;
    counters_.queued_bytes = 0;
  }
  const detail::SendCounters& Counters() const { return counters_; }

 private:
  struct item {
    detail::SendClass c;
    SharedMessagePtr m;
    std::size_t size;
  };
  // Drops the first message of the lowest class up to `up_to` that has one (never own).
  bool dropFirst(detail::SendClass up_to) {
    for (int c = 0; c <= static_cast<int>(up_to) && c < 2; ++c) {
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (static_cast<int>(it->c) != c) continue;
        total_ -= it->size;
        droppable_ -= it->size;
        items_.erase(it);
        ++(c == 0 ? counters_.forwarded_queries_dropped : counters_.forwarded_dropped);
        return true;
      }
    }
    return false;
  }

  std::vector<item> items_;
  std::size_t total_ = 0, droppable_ = 0;
  detail::SendCounters counters_;
};

bool operator==(const detail::SendCounters& a, const detail::SendCounters& b) {
  return a.forwarded_queries_dropped == b.forwarded_queries_dropped &&
         a.forwarded_dropped == b.forwarded_dropped && a.own_refused == b.own_refused &&
         a.queued_bytes == b.queued_bytes;
}

// The queue against the plain one over a long random mix of the three classes, small and
// very large messages, batches and clears: the same admissions, drops, counters and batches
// (the same messages in the same order) at every step. Phases of few batches fill it to
// both caps; phases of many drain it, so its rings wrap and grow. Now and then a flood of
// small own messages with no batch between them grows one ring past what it keeps, and
// the drain after it gives the storage back.
TEST(SessionQueue, RingsKeepTheRulesAndOrderOfOnePlainList) {
  std::mt19937 rng(53);
  auto pick = [&rng](std::uint32_t n) { return rng() % n; };
  detail::SendQueue queue;
  plainSendQueue plain;
  std::vector<SharedMessagePtr> messages;  // a few distinct ones, by identity
  for (int i = 0; i < 64; ++i)
    messages.push_back(ShareMessage(tagged(kTypeQuery, 1, static_cast<std::uint16_t>(i), 2)));
  std::uint64_t admitted = 0, refused = 0, batches = 0, at_hard_cap = 0;
  for (int step = 0; step < 60000; ++step) {
    const bool filling = (step / 3000) % 2 == 0;
    const bool own_flood = filling && (step / 3000) % 6 == 2;
    const std::uint32_t op = pick(100);
    if (own_flood) {
      for (int i = 0; i < 2; ++i) {
        const SharedMessagePtr& m = messages[pick(64)];
        const std::size_t size = kHeaderSize + pick(60);
        ASSERT_TRUE(queue.Admit(detail::SendClass::kOwn, size));
        ASSERT_TRUE(plain.Admit(detail::SendClass::kOwn, size));
        queue.Push(detail::SendClass::kOwn, m, size);
        plain.Push(detail::SendClass::kOwn, m, size);
      }
    } else if (op < (filling ? 3u : 40u)) {
      std::vector<SharedMessagePtr> got, want;
      const std::size_t got_bytes = queue.TakeBatch(got);
      ASSERT_EQ(got_bytes, plain.TakeBatch(want)) << "step " << step;
      ASSERT_EQ(got, want) << "step " << step;
      ++batches;
    } else if (op < (filling ? 4u : 41u) && pick(20) == 0) {
      queue.Clear();
      plain.Clear();
    } else {
      const std::uint32_t kind = pick(10);
      const auto c = kind < 6
                         ? detail::SendClass::kForwardedQuery
                         : (kind < 8 ? detail::SendClass::kForwarded : detail::SendClass::kOwn);
      // Own messages are sometimes route tables of hundreds of KiB, which reach the hard
      // cap; relayed ones are mostly small, now and then up to tens of KiB, so that batches
      // end inside a run of one class.
      std::size_t size = kHeaderSize + pick(120);
      if (c == detail::SendClass::kOwn && pick(4) == 0) size = 100 * 1024 + pick(300 * 1024);
      if (c != detail::SendClass::kOwn && pick(50) == 0) size = kHeaderSize + pick(40000);
      const bool ok = queue.Admit(c, size);
      ASSERT_EQ(ok, plain.Admit(c, size)) << "step " << step;
      if (ok) {
        const SharedMessagePtr& m = messages[pick(64)];
        queue.Push(c, m, size);
        plain.Push(c, m, size);
        ++admitted;
      } else {
        ++refused;
        at_hard_cap += c == detail::SendClass::kOwn;
      }
    }
    ASSERT_EQ(queue.Empty(), plain.Empty()) << "step " << step;
    ASSERT_TRUE(queue.Counters() == plain.Counters()) << "step " << step;
    // What the queue took, dropped or cleared, it holds no more: a reference per message
    // queued, as the plain list holds.
    if (step % 97 == 0) {
      long held = 0;
      for (const SharedMessagePtr& m : messages) held += m.use_count() - 1;
      ASSERT_EQ(held, 2 * static_cast<long>(plain.Size())) << "step " << step;
    }
  }
  // The run must have reached what it is meant to compare.
  const detail::SendCounters& c = queue.Counters();
  EXPECT_GT(c.forwarded_queries_dropped, 1000u);
  EXPECT_GT(c.forwarded_dropped, 100u);
  EXPECT_GT(at_hard_cap, 10u);
  EXPECT_GT(batches, 10000u);
  EXPECT_GT(admitted, refused);
}

// A session whose peer takes a few bytes now and then, fed a random mix of its own and
// relayed messages before its Run starts, against the plain list and a model of the
// socket: a message goes straight out when nothing waits, else it is queued by the rules
// and the sender writes batches while the socket takes them. The same messages are
// refused, the counters agree, and once the peer reads everything, it gets the same
// messages in the same order, every cut write completed.
TEST(SessionQueue, PartialWritesAndDropsAsThePlainListWithAModelSocket) {
  std::mt19937 rng(530);
  auto pick = [&rng](std::uint32_t n) { return rng() % n; };
  ValveConn conn;
  auto session = NewTestSession(conn, nullptr, config());
  ASSERT_TRUE(session);

  plainSendQueue plain;
  std::size_t room = 0, pending = 0;  // the socket's room; bytes cut off, not yet taken
  std::vector<std::uint16_t> committed;
  auto write = [&](std::size_t bytes) {
    const std::size_t taken = std::min(room, bytes);
    room -= taken;
    pending += bytes - taken;
  };
  auto pump = [&] {
    for (int batches = 0;;) {
      if (pending > 0) {
        const std::size_t taken = std::min(room, pending);
        room -= taken;
        pending -= taken;
        if (pending > 0) return;
      }
      if (plain.Empty() || batches++ >= detail::kSendBatchesPerTurn) return;
      std::vector<SharedMessagePtr> batch;
      const std::size_t bytes = plain.TakeBatch(batch);
      for (const SharedMessagePtr& m : batch) committed.push_back(tagOf(m->message()));
      write(bytes);
    }
  };

  std::size_t refused = 0, own_refused = 0;
  for (std::uint16_t tag = 1; tag <= 3300; ++tag) {
    // Phases in which the peer reads a few bytes now and then, so the queue fills to its
    // caps, alternate with phases in which it takes whole batches. The last one stalls: the
    // peer then reads a full queue in the order it keeps.
    const bool stalled = (tag / 500) % 2 == 0;
    if (pick(4) == 0) {
      room = pick(3) == 0 ? 0 : (stalled ? pick(4000) : pick(300000));
      conn.Open(room);
    }
    const std::uint32_t kind = pick(10);
    const std::uint8_t hops = kind < 8 ? 1 : 0;
    const std::uint8_t type = kind < 5 || kind == 9 ? kTypeQuery : kTypeQueryHit;
    std::size_t size = 2 + pick(150);
    if (hops == 0 && pick(stalled ? 4 : 20) == 0) size = 150 * 1024 + pick(250 * 1024);
    if (hops == 1 && pick(40) == 0) size = 2 + pick(6000);
    const Message m = tagged(type, hops, tag, size);
    const std::size_t wire = kHeaderSize + size;
    const detail::SendClass cls = detail::ClassifySend(m.Header);
    bool want = true;
    if (pending == 0 && plain.Empty()) {
      write(wire);
      committed.push_back(tag);
    } else if (plain.Admit(cls, wire)) {
      plain.Push(cls, ShareMessage(m), wire);
      pump();
    } else {
      want = false;
      ++refused;
      own_refused += hops == 0;
    }
    ASSERT_EQ(session->Send(m).has_value(), want) << "tag " << tag;
    const Session::SendStats got = session->Stats();
    const detail::SendCounters& c = plain.Counters();
    ASSERT_EQ(got.ForwardedQueriesDropped, c.forwarded_queries_dropped) << "tag " << tag;
    ASSERT_EQ(got.ForwardedDropped, c.forwarded_dropped) << "tag " << tag;
    ASSERT_EQ(got.OwnRefused, c.own_refused) << "tag " << tag;
    ASSERT_EQ(got.QueuedBytes, c.queued_bytes) << "tag " << tag;
  }
  EXPECT_GT(refused, 20u);
  EXPECT_GT(own_refused, 5u);
  EXPECT_GT(plain.Counters().forwarded_queries_dropped, 100u);
  EXPECT_GT(plain.Counters().forwarded_dropped, 50u);

  // The peer reads everything: what was cut off first, then the queue in its order.
  std::vector<SharedMessagePtr> rest;
  while (!plain.Empty()) plain.TakeBatch(rest);
  for (const SharedMessagePtr& m : rest) committed.push_back(tagOf(m->message()));
  conn.Open();
  Runner run(*session);
  std::vector<std::uint16_t> got;
  for (const Message& m : conn.WaitTaken(committed.size())) got.push_back(tagOf(m));
  EXPECT_EQ(got, committed);
}

}  // namespace
}  // namespace marlix::gnutella
