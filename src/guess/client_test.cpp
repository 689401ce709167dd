/*
 * Drives the client over real loopback UDP, with Responder sockets playing the remote hosts and
 * hooks that inject extra pongs around their answers. The tests request query keys and then
 * compare the returned key, the messages the responder received, the client's counters and what
 * reached the host source. Ignored datagrams produce no signal to wait for, so those tests make
 * one more key exchange before looking at the state. The lifecycle test calls Run itself, because
 * it needs to see the client before, during and after serving.
 */
#include "guess/client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bytes_testing.h"
#include "gnutella/query.h"
#include "guess/guess_testing.h"
#include "guess/wire.h"

namespace marlix::guess {
namespace {

using namespace std::chrono_literals;
using marlix::testing::B;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IPPEntry;
using testing::Pong;
using testing::PongPayload;
using testing::Responder;
using testing::RunningClient;
using testing::With;
using testing::Within;
using Options = Responder::Options;

Config modeConfig(std::string_view mode) {
  return With<Config>([&](Config& c) { c.NetworkMode = netmode::Mode(std::string(mode)); });
}

// A host that answers nothing: a socket for sending what the test wants.
Options silentOptions() {
  return With<Options>([](Options& o) {
    o.key = std::nullopt;
    o.answer_queries = false;
  });
}

TEST(ClientKeyTest, PingBytesPerNetworkMode) {
  struct Case {
    std::string_view mode;
    std::string_view responder_network;
    std::string_view responder_bind;
    std::uint8_t scp;
  };
  // In dual mode the scp byte is the same for an IPv4 and an IPv6 responder: it follows the
  // client's network mode, not the address being asked.
  const Case kCases[] = {
      {"ipv4", "udp4", "127.0.0.1:0", 0x00},
      {"dual", "udp4", "127.0.0.1:0", 0x04},
      {"dual", "udp6", "[::1]:0", 0x04},
      {"ipv6", "udp6", "[::1]:0", 0x0C},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} to {}", c.mode, c.responder_bind));
    // GTEST_SKIP leaves the whole test, not just this case, so the IPv4 cases stand first in the
    // table and have run by then.
    if (c.responder_network == "udp6" && !testing::ipv6LoopbackAvailable()) {
      GTEST_SKIP() << "IPv6 loopback (::1) is not available here";
    }
    RunningClient rc(modeConfig(c.mode));
    Responder r(With<Options>([&](Options& o) {
      o.network = c.responder_network;
      o.bind = c.responder_bind;
    }));
    auto key = rc.client->queryKey(Within(testing::kWaitLimit), r.Address());
    ASSERT_FALSE(key.error.has_value()) << key.error->message();
    EXPECT_EQ(key.key, B({0xA1, 0xB2, 0xC3, 0xD4}));

    auto got = r.Messages();
    // Asserted before got[0] is used; it also shows that a single ping was enough.
    ASSERT_EQ(got.size(), 1u);
    // The 23-byte header plus the 11 payload bytes compared below.
    EXPECT_EQ(got[0].size, 34u);
    EXPECT_EQ(got[0].msg.Header.Type, gnutella::kTypePing);
    EXPECT_EQ(got[0].msg.Header.TTL, 1);
    EXPECT_EQ(got[0].msg.Header.Hops, 0);
    EXPECT_EQ(got[0].msg.Payload,
              B({0xC3, 0x03, 'S', 'C', 'P', 0x41, c.scp, 0x82, 'Q', 'K', 0x40}));
    // A fresh message ID of the system's form.
    EXPECT_EQ(got[0].msg.Header.ID[8], 0xFF);
    EXPECT_EQ(got[0].msg.Header.ID[15], 0x00);
  }
}

TEST(ClientKeyTest, RequestFailures) {
  struct Case {
    std::string_view name;
    Responder::Options responder;
    Duration timeout;
    std::string_view want;
  };
  // An unset key makes the responder send no pong, while an empty one makes it send a pong without
  // a key. The first case has a short timeout because it must run out; the second has a long one,
  // so the pong is what ends the wait.
  const std::vector<Case> kCases = {
      {"silent host", With<Options>([](Options& o) { o.key = std::nullopt; }), 100ms,
       "Query Key request timed out"},
      {"pong without a key", With<Options>([](Options& o) { o.key = Bytes{}; }), 10s,
       "Query Key response did not contain QK"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunningClient rc(With<Config>([&](Config& cfg) { cfg.QueryKeyTimeout = c.timeout; }));
    Responder r(c.responder);
    auto key = rc.client->queryKey(Within(testing::kWaitLimit), r.Address());
    ASSERT_TRUE(key.error.has_value());
    EXPECT_EQ(key.error->message(), c.want);
    EXPECT_TRUE(key.requested);
    EXPECT_FALSE(key.cacheHit);
    // Nothing was cached: the next call asks again.
    EXPECT_TRUE(rc.client->queryKey(Within(testing::kWaitLimit), r.Address()).requested);
  }

  // The caller's context ends the wait with its own error.
  RunningClient rc(With<Config>([](Config& c) { c.QueryKeyTimeout = 10s; }));
  Responder silent(With<Options>([](Options& o) { o.key = std::nullopt; }));
  // The 50 ms context ends long before the 10 s key timeout. queryKey then finds an error in ctx
  // and returns it instead of its own timeout text.
  auto key = rc.client->queryKey(Within(50ms), silent.Address());
  ASSERT_TRUE(key.error.has_value());
  EXPECT_TRUE(key.error->Is(ErrDeadlineExceeded()));
}

// The second key is lost whatever the timing: the queue is still full, or the waiter has already
// taken its one response, or the entry is gone from pending_. QueryKeysReceived may end at 1 or 2,
// as a pong is counted before the push is tried.
TEST(ClientKeyTest, SecondPongForOneRequestIsDropped) {
  RunningClient rc({});
  // The first pong carries key 01; the responder's own (key A1B2C3D4) follows it.
  Responder r(With<Options>([](Options& o) {
    o.before_answer = [](Responder& self, const testing::Received& got) {
      if (got.msg.Header.Type == gnutella::kTypePing)
        self.Send(got.from, Pong(got.msg.Header.ID, PongPayload({{"QK", B({0x01})}})));
    };
  }));
  auto first = rc.client->queryKey(Within(testing::kWaitLimit), r.Address());
  ASSERT_FALSE(first.error.has_value()) << first.error->message();
  EXPECT_EQ(first.key, B({0x01}));
  // Answered from the cache, which shows that the second pong did not replace the stored key
  // either.
  auto cached = rc.client->queryKey(Within(testing::kWaitLimit), r.Address());
  EXPECT_TRUE(cached.cacheHit);
  EXPECT_EQ(cached.key, B({0x01}));
}

TEST(ClientKeyTest, HostNamesAreResolvedInTheModesFamily) {
  testing::FakeResolver resolver;
  // The IPv6 address comes first, so taking the first entry would miss the IPv4 responder; the
  // dual case passes only through the preference for IPv4. The resolver is declared before the
  // clients because they keep a reference to it.
  resolver.names["responder.test"] = {*net::IpAddr::Parse("::1"), net::IpAddr::V4Loopback()};
  struct Case {
    std::string_view mode;
    std::string_view host;
    std::string_view want_error;  // empty: the IPv4 responder gets the ping
  };
  const Case kCases[] = {
      {"ipv4", "responder.test", ""},
      {"dual", "responder.test", ""},  // either family; IPv4 is preferred
      {"ipv4", "nowhere.test", "lookup nowhere.test: no such host"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {}", c.mode, c.host));
    RunningClient rc(modeConfig(c.mode), ClientOptions{nullptr, &resolver});
    Responder r;
    auto key = rc.client->queryKey(Within(testing::kWaitLimit),
                                   fmt::format("{}:{}", c.host, r.Local().port));
    // Holds for the unknown name as well, since queryKey sets the flag before it resolves the
    // address.
    EXPECT_TRUE(key.requested);
    if (c.want_error.empty()) {
      EXPECT_FALSE(key.error.has_value()) << key.error->message();
      EXPECT_EQ(r.CountOfType(gnutella::kTypePing), 1u);
    } else {
      ASSERT_TRUE(key.error.has_value());
      EXPECT_EQ(key.error->message(), c.want_error);
    }
  }
}

// Covers two ways for a pong to be no answer: its message ID is in neither pending_ nor active_,
// or the ID is one we sent but the sender is not the address it went to.
TEST(ClientDispatchTest, OnlyPongsThatAnswerUsYieldEndpoints) {
  RunningClient rc({});
  Responder spoofer(silentOptions());
  // A pong out of the blue, with its own address and an IPP list.
  spoofer.Send(rc.LoopbackV4(),
               Pong(gnutella::MessageID{9, 9, 9},
                    PongPayload({{"IPP", IPPEntry({66, 6, 6, 6}, 1)}}, 7, {7, 7, 7, 7})));
  // The host we ask answers with one endpoint; right after, another address sends a pong
  // with the same message ID and endpoints of its own.
  Responder asked(With<Options>([&](Options& o) {
    o.key_pong_extra = {{"IPP", IPPEntry({20, 0, 0, 1}, 6346)}};
    o.after_answer = [&](Responder&, const testing::Received& got) {
      spoofer.Send(got.from,
                   Pong(got.msg.Header.ID,
                        PongPayload({{"QK", B({0xEE})}, {"IPP", IPPEntry({66, 6, 6, 7}, 1)}})));
    };
  }));
  auto key = rc.client->queryKey(Within(testing::kWaitLimit), asked.Address());
  ASSERT_FALSE(key.error.has_value()) << key.error->message();
  EXPECT_EQ(key.key, B({0xA1, 0xB2, 0xC3, 0xD4}));

  // One more exchange: its pong is read after everything the spoofer sent.
  Responder sync;
  ASSERT_FALSE(rc.client->queryKey(Within(testing::kWaitLimit), sync.Address()).error.has_value());

  // One call with one endpoint. The other pongs either were no answer or, like the one from sync,
  // carried no endpoints, and an empty list is not passed on.
  EXPECT_THAT(rc.source.Remembered(), ElementsAre(ElementsAre("20.0.0.1:6346")));
  EXPECT_EQ(rc.client->Snapshot().DiscoveredHosts, 1);
  EXPECT_EQ(rc.client->queryKey(Within(testing::kWaitLimit), asked.Address()).key,
            B({0xA1, 0xB2, 0xC3, 0xD4}));
}

TEST(ClientDispatchTest, UndecodableDatagramsAreOnlyCounted) {
  // The limit makes the second datagram fail by one byte, 1001 against 1000. The first also fails
  // by one, with 22 bytes against a 23-byte header, and is dropped before decoding.
  RunningClient rc(With<Config>([](Config& c) { c.MaxPayloadBytes = 1000; }));
  Responder raw(silentOptions());
  raw.SendRaw(rc.LoopbackV4(), Bytes(22, 0x01));
  // A whole header whose payload is over the limit.
  gnutella::Message big = Pong(gnutella::MessageID{1}, Bytes(1001, 0));
  raw.Send(rc.LoopbackV4(), big);

  Responder sync;
  ASSERT_FALSE(rc.client->queryKey(Within(testing::kWaitLimit), sync.Address()).error.has_value());
  const std::int64_t sync_pong =
      23 + static_cast<std::int64_t>(PongPayload({{"QK", B({0xA1, 0xB2, 0xC3, 0xD4})}}).size());
  // Comparing the whole struct also proves that the fields left alone stayed at their defaults.
  // QueryKeysRequested is one of them although a ping went out: queryKey reports that in its
  // result and does not add to the counter.
  Stats want;
  want.QueryKeysReceived = 1;
  // The short datagram, the oversized pong and the pong from sync.
  want.DatagramsIn = 3;
  want.BytesIn = 22 + 23 + 1001 + sync_pong;
  want.DatagramsOut = 1;
  want.BytesOut = 34;
  EXPECT_EQ(rc.client->Snapshot(), want);
}

TEST(ClientRunTest, Lifecycle) {
  auto sink = std::make_shared<CaptureLogSink>();
  testing::FakeHostSource source;
  auto made = Client::New(&source, Logger(sink), {});
  ASSERT_TRUE(made.has_value());
  Client& client = **made;

  // Before Run a search waits for it, here until its deadline.
  auto early = client.Search(Within(50ms), "abc", gnutella::MessageID{1},
                             gnutella::kQueryFlagsFirewalled, nullptr);
  ASSERT_TRUE(early.error.has_value());
  EXPECT_TRUE(early.error->Is(ErrDeadlineExceeded()));
  EXPECT_EQ(early.stats, Stats{});

  // Without sockets nothing can be sent.
  auto ping = newQueryKeyPing(gnutella::MessageID{1}, 0);
  ASSERT_TRUE(ping.has_value());
  // The address resolves without trouble and the call fails when it picks the socket, so nothing
  // is sent to that port.
  auto unsent = client.sendMessage(Context::Background(), "127.0.0.1:9", *ping);
  ASSERT_FALSE(unsent.has_value());
  EXPECT_EQ(unsent.error().message(), "GUESS udp4 socket is not available");

  // The second round shows that Run can serve again once the earlier call has returned; only
  // overlapping calls are refused.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Result<> run_result;
    std::thread run([&, ctx = ctx] { run_result = client.Run(ctx); });
    // The ready signal stays raised after the first Run, so wait for the sockets.
    auto until = std::chrono::steady_clock::now() + testing::kWaitLimit;
    // The deadline keeps a Run that never opens its sockets from hanging the test.
    while (client.localEndpoints().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(client.waitReady(Within(testing::kWaitLimit)).has_value());

    // The background context never ends, so this call returns only because the installed sockets
    // make it refuse.
    auto second = client.Run(Context::Background());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "GUESS client can only run once");
    // The serving Run is untouched.
    Responder r;
    EXPECT_FALSE(client.queryKey(Within(testing::kWaitLimit), r.Address()).error.has_value());

    cancel();
    // The run thread writes run_result, so it may be read only after the join.
    run.join();
    EXPECT_TRUE(run_result.has_value()) << run_result.error().message();
    EXPECT_TRUE(client.localEndpoints().empty());

    // Unlike the early search, this one does not wait for its deadline: the ready flag is still
    // up, so waitReady goes straight on to find no sockets.
    auto late = client.Search(Within(testing::kWaitLimit), "abc", gnutella::MessageID{1},
                              gnutella::kQueryFlagsFirewalled, nullptr);
    ASSERT_TRUE(late.error.has_value());
    EXPECT_EQ(late.error->message(), "GUESS UDP client is not running");
  }

  auto lines = sink->Lines();
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // The expected text stops after the colon because the system chooses the port.
  EXPECT_THAT(all, HasSubstr(R"("msg":"GUESS IPv4 UDP socket started","local_address":"0.0.0.0:)"));
  EXPECT_THAT(all, HasSubstr(R"("msg":"GUESS UDP client stopped"})"));
}

}  // namespace
}  // namespace marlix::guess
