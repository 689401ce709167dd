/*
 * Checks what a server puts into the QRP table it publishes to other ultrapeers, and when it
 * publishes. The fixture tests call the publish attempt by hand, with a fake clock and a recording
 * backbone, so timing is exact; the last test runs the real publisher task on a thread. An attempt
 * publishes only if a request was made before it, and one schedule object is passed to all
 * attempts of a test. Expected and published tables are both reduced to presence bitmaps and
 * compared byte for byte.
 */
#include "ultrapeer/publisher.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "gnutella/qrp_table.h"
#include "ultrapeer/routing_testing.h"
#include "ultrapeer/server.h"

namespace marlix::ultrapeer {
namespace {

using namespace std::chrono_literals;
using namespace routing_testing;

// The table a publication carries, read back as a neighbour would.
Bytes PublishedBitmap(const std::vector<Message>& messages) {
  gnutella::QRPTable table;
  for (const Message& m : messages) {
    EXPECT_EQ(m.Header.Type, gnutella::kTypeRouteTableUpdate);
    auto r = table.Apply(m);
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
  auto bits = table.PresenceBitmap(kInterUPQRPSlots);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return one. The empty fallback lets the caller go on, with the failure already recorded.
  EXPECT_TRUE(bits.has_value());
  return bits.value_or(Bytes{});
}

Bytes BitmapOf(const std::vector<std::string>& words) {
  auto b = gnutella::PresenceBitmapForTokens(words, kInterUPQRPSlots);
  EXPECT_TRUE(b.has_value());
  return b.value_or(Bytes{});
}

// A leaf's contribution: its 65536-slot table resampled to the inter-ultrapeer size.
Bytes LeafBitmap(const std::vector<std::string>& words) {
  gnutella::QRPTable table;
  for (const Message& m : LeafTable(words)) EXPECT_TRUE(table.Apply(m).has_value());
  auto bits = table.PresenceBitmap(kInterUPQRPSlots);
  EXPECT_TRUE(bits.has_value());
  return bits.value_or(Bytes{});
}

// The result has the length of `a`: bytes of `b` past it are ignored, and a shorter `b` leaves the
// tail of `a` as it was. For example 0x01 and 0x80 give 0x81.
Bytes Or(Bytes a, const Bytes& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] |= b[i];
  return a;
}

// Member order matters: makeServer uses the clock, backbone, sink and `local`, so they are
// declared before the server and outlive it.
struct PublisherFixture : ::testing::Test {
  FakeClock clock;
  RecordingBackbone backbone;
  std::shared_ptr<CaptureLogSink> sink = std::make_shared<CaptureLogSink>();
  Result<Bytes> local = BitmapOf({"library"});
  std::unique_ptr<Server> server = makeServer();
  PublisherSchedule schedule;

  std::unique_ptr<Server> makeServer() {
    Config cfg = RoutingConfig();
    // Reads `local` at each call, not when the server is made, so a test can assign a new bitmap
    // or an error between attempts.
    cfg.LocalQRPPresence = [this](int slots) -> Result<Bytes> {
      EXPECT_EQ(slots, static_cast<int>(kInterUPQRPSlots));
      return local;
    };
    return NewRoutingServer(backbone, clock, {}, cfg, Logger(sink, clock));
  }
  // A request and an unforced attempt, as the token would run it.
  bool requestAndAttempt() {
    server->NotifyLocalQRP();
    return server->attemptInterUPQRPPublish(schedule, false);
  }
  bool logged(std::string_view text) {
    for (const std::string& line : sink->Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

using InterUPPublisher = PublisherFixture;

// The equality is exact, so a bit from a leaf that should be left out fails it too. Routing gives
// a leaf a query only if the arriving hops plus one are below its hops flow: at 0 or 1 nothing can
// pass (1 < 1 is false), while at 2 a query arriving with 0 hops does.
TEST_F(InterUPPublisher, TableJoinsTheLibraryAndLeavesThatWantQueries) {
  TestLeaf plain = AddLeaf(*server, "198.51.100.1:5001", LeafTable({"alpha"}));
  TestLeaf wide = AddLeaf(*server, "198.51.100.2:5001", LeafTable({"bravo"}), 2);
  TestLeaf closed = AddLeaf(*server, "198.51.100.3:5001", LeafTable({"charlie"}), 0);
  TestLeaf direct = AddLeaf(*server, "198.51.100.4:5001", LeafTable({"delta"}), 1);
  TestLeaf unready = AddLeaf(*server, "198.51.100.5:5001", {});

  ASSERT_TRUE(requestAndAttempt());
  ASSERT_EQ(backbone.Published().size(), 1u);
  const Bytes want = Or(Or(BitmapOf({"library"}), LeafBitmap({"alpha"})), LeafBitmap({"bravo"}));
  EXPECT_EQ(PublishedBitmap(backbone.Published()[0]), want);
  // Without this, the comparison above could hold even if the leaves had added no bits.
  EXPECT_NE(want, BitmapOf({"library"}));
  EXPECT_EQ(server->counters().interQRPRebuilds.load(), 1u);
  EXPECT_EQ(server->counters().interQRPMessages.load(), backbone.Published()[0].size());
  EXPECT_FALSE(server->interUPQRPPending());
}

TEST_F(InterUPPublisher, FirstRequestAtOnceNextOnTheTick) {
  ASSERT_TRUE(requestAndAttempt());
  clock.Advance(10s);
  EXPECT_FALSE(requestAndAttempt());
  EXPECT_TRUE(server->interUPQRPPending()) << "the request waits for the tick";
  EXPECT_EQ(backbone.Published().size(), 1u);
  // The forced attempt stands for the tick and uses up the request left pending by the refused
  // one.
  EXPECT_TRUE(server->attemptInterUPQRPPublish(schedule, true));
  EXPECT_EQ(backbone.Published().size(), 2u);
  // A tick with nothing requested publishes nothing.
  EXPECT_FALSE(server->attemptInterUPQRPPublish(schedule, true));
  // 300 s after the last publication an unforced request goes at once.
  clock.Advance(kInterUPQRPPeriod);
  // The clock is at 310 s and the last publication was at 10 s, so exactly one full period already
  // counts as elapsed.
  EXPECT_TRUE(requestAndAttempt());
  EXPECT_EQ(server->counters().interQRPRebuilds.load(), 3u);
}

TEST_F(InterUPPublisher, ReadyLeavesCrossingZeroPublishAtOnce) {
  ASSERT_TRUE(requestAndAttempt());  // no ready leaves
  // One second is far below the period, so only the change in ready leaves can let the next
  // attempt through.
  clock.Advance(1s);
  TestLeaf first = AddLeaf(*server, "198.51.100.1:5001", LeafTable({"alpha"}));
  EXPECT_TRUE(requestAndAttempt()) << "0 -> 1";
  clock.Advance(1s);
  TestLeaf second = AddLeaf(*server, "198.51.100.2:5001", LeafTable({"bravo"}));
  EXPECT_FALSE(requestAndAttempt()) << "1 -> 2 waits";
  // Both leaves go (their tables are released on departure): 2 -> 0.
  for (TestLeaf* l : {&first, &second}) server->releaseLeafTable(*l->peer);
  // The clock has not moved since the refused attempt, so elapsed time cannot explain this
  // publication.
  EXPECT_TRUE(requestAndAttempt()) << "2 -> 0";
  EXPECT_EQ(PublishedBitmap(backbone.Published().back()), BitmapOf({"library"}));
}

TEST_F(InterUPPublisher, ALeafSendingHopsFlowZeroIsLeftOutButStillRouted) {
  TestLeaf leaf = AddLeaf(*server, "198.51.100.1:5001", LeafTable({"alpha"}));
  ASSERT_TRUE(requestAndAttempt());
  EXPECT_EQ(PublishedBitmap(backbone.Published().back()),
            Or(BitmapOf({"library"}), LeafBitmap({"alpha"})));
  leaf.peer->hopsFlow.store(0);
  leaf.peer->hopsFlowSet.store(true);
  server->NotifyLocalQRP();
  // Forced, since no time has passed since the first publication and an unforced attempt would
  // wait.
  ASSERT_TRUE(server->attemptInterUPQRPPublish(schedule, true));
  EXPECT_EQ(PublishedBitmap(backbone.Published().back()), BitmapOf({"library"}));
  EXPECT_TRUE(leaf.peer->qrpReady());
}

TEST_F(InterUPPublisher, LocalBitmapOfTheWrongSizeIsIgnoredAndErrorsKeepTheRequest) {
  // 8192 bytes are 65536 bits, a leaf table's slot count. All bits are set, so using even part of
  // it would show in the published bitmap, which must be all zero.
  local = Bytes(8192, 0xFF);
  ASSERT_TRUE(requestAndAttempt());
  EXPECT_EQ(PublishedBitmap(backbone.Published().back()), Bytes(kInterUPQRPBytes, 0));

  local = Fail("library is scanning");
  server->NotifyLocalQRP();
  EXPECT_FALSE(server->attemptInterUPQRPPublish(schedule, true));
  EXPECT_TRUE(server->interUPQRPPending());
  EXPECT_TRUE(logged("inter-ultrapeer QRP publication failed"));
  EXPECT_TRUE(logged("build local inter-UP QRP: library is scanning"));

  local = BitmapOf({"library"});
  // Now the backbone fails instead of the local bitmap. No new request is made from here on: the
  // attempts below run on the one that survived the failure above.
  backbone.SetPublishError(Error("proven peer gone"));
  EXPECT_FALSE(server->attemptInterUPQRPPublish(schedule, true));
  EXPECT_TRUE(server->interUPQRPPending());
  backbone.SetPublishError(std::nullopt);
  EXPECT_TRUE(server->attemptInterUPQRPPublish(schedule, true));
  EXPECT_FALSE(server->interUPQRPPending());
  // Four attempts, but only the first and the last count; the two failed ones do not.
  EXPECT_EQ(server->counters().interQRPRebuilds.load(), 2u);
}

TEST_F(InterUPPublisher, RoleOffClearsAndIgnoresRequests) {
  server->NotifyLocalQRP();
  ASSERT_TRUE(server->interUPQRPPending());
  server->SetEnabled(false);
  EXPECT_FALSE(server->interUPQRPPending());
  server->NotifyLocalQRP();
  EXPECT_FALSE(server->interUPQRPPending());
  EXPECT_FALSE(server->attemptInterUPQRPPublish(schedule, true));
  // With the role off, publishing directly reports success yet sends nothing.
  EXPECT_TRUE(server->publishInterUPQRP().has_value());
  EXPECT_TRUE(backbone.Published().empty());
}

// The publisher task on real time with a short tick: a request is published at once, a
// second one right after waits for the tick.
TEST(InterUPPublisherTask, TokenPublishesAtOnceAndTheTickPicksUpTheRest) {
  RecordingBackbone backbone;
  ServerOptions options;
  options.qrp_publish_interval = 150ms;
  auto server = NewRoutingServer(backbone, SystemClock(), options);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread task([&, ctx = ctx] { server->runInterUPQRPPublisher(ctx); });

  // Returns the count even if the wait runs out, so a timeout shows up as a mismatch in the
  // caller's EXPECT.
  auto wait_for = [&](std::size_t n) {
    (void)marlix::testing::Eventually([&] { return backbone.Published().size() >= n; });
    return backbone.Published().size();
  };
  server->NotifyLocalQRP();
  EXPECT_EQ(wait_for(1), 1u);
  server->NotifyLocalQRP();
  EXPECT_EQ(wait_for(2), 2u);
  EXPECT_FALSE(server->interUPQRPPending());
  // Cancel has to come before join, or the join would wait on a task still running. The checks
  // above use EXPECT so that a failure cannot return early and destroy a joinable thread, which
  // would terminate the program.
  cancel();
  task.join();
}

}  // namespace
}  // namespace marlix::ultrapeer
