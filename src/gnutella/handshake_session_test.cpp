// A leaf and an ultrapeer meet over loopback: the full handshake, then sessions on both ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "gnutella/handshake_incoming.h"
#include "gnutella/handshake_outgoing.h"
#include "gnutella/handshake_testing.h"
#include "gnutella/query.h"
#include "gnutella/session.h"
#include "gnutella/session_config_testing.h"

namespace marlix::gnutella {
namespace {

using namespace std::chrono_literals;
using testutil::ConnectedPair;
using testutil::Inbox;
using testutil::SocketPair;
using testutil::TestSessionConfig;

TEST(HandshakeThenSession, LeafAndUltrapeerTalkCompressedBothWays) {
  SocketPair pair = ConnectedPair();
  ASSERT_TRUE(pair.client && pair.server);

  // Each handshake waits for the other's blocks, so one end needs its own thread while the other
  // runs on this one.
  auto ultrapeer_side = std::async(std::launch::async, [&] {
    const std::vector<std::string> none;
    return performIncomingUltrapeerHandshakeWithCapabilitiesReader(
        *pair.server, nullptr, testutil::kTestTimeout, 6346, "", 32, /*require_ultrapeer=*/false,
        none);
  });
  auto leaf = performOutgoingHandshake(*pair.client, testutil::kTestTimeout, /*as_ultrapeer=*/false,
                                       0, "", 0);
  // Collected before any check on `leaf`, so the thread has finished with the socket by the time a
  // failed assertion can leave the test.
  auto ultrapeer = ultrapeer_side.get();
  ASSERT_TRUE(leaf.ok()) << leaf.error->message();
  ASSERT_TRUE(ultrapeer.ok()) << ultrapeer.error->message();
  // Compression is agreed per direction, so both flags are checked on both ends; they also
  // configure the sessions below.
  ASSERT_TRUE(leaf.result.IncomingDeflate && leaf.result.OutgoingDeflate);
  ASSERT_TRUE(ultrapeer.result.IncomingDeflate && ultrapeer.result.OutgoingDeflate);
  EXPECT_EQ(ultrapeer.result.UserAgent, "Marlix/1.0.2");
  EXPECT_FALSE(ultrapeer.result.RemoteUltrapeer);

  // The handlers point into these inboxes, so they are declared before the sessions and outlive
  // them.
  Inbox leaf_inbox, ultrapeer_inbox;
  // The handshake's reader moves into the session, so bytes it had already buffered past the
  // header block are not lost.
  auto leaf_session =
      NewSession(*pair.client, std::move(leaf.result.Reader), leaf_inbox.Handler(),
                 TestSessionConfig(leaf.result.IncomingDeflate, leaf.result.OutgoingDeflate));
  auto up_session = NewSession(
      *pair.server, std::move(ultrapeer.result.Reader), ultrapeer_inbox.Handler(),
      TestSessionConfig(ultrapeer.result.IncomingDeflate, ultrapeer.result.OutgoingDeflate));
  ASSERT_TRUE(leaf_session && up_session);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread leaf_run([&, ctx = ctx] { (void)(*leaf_session)->Run(ctx); });
  std::thread up_run([&, ctx = ctx] { (void)(*up_session)->Run(ctx); });

  // A ping from the leaf is answered by the ultrapeer's session on its own.
  Message ping;
  // Length and Payload keep their defaults, 0 and empty, which makes a consistent message.
  ping.Header.ID = NewMessageID().value();
  ping.Header.Type = kTypePing;
  ping.Header.TTL = 1;
  ASSERT_TRUE((*leaf_session)->Send(ping));
  auto pong = leaf_inbox.WaitForType(kTypePong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Header.ID, ping.Header.ID);

  // Queries travel both ways, intact.
  Message up_query = NewQueryMessage("velvet underground", 3).value();
  Message leaf_query = NewQueryMessage("blue train", 2).value();
  ASSERT_TRUE((*leaf_session)->Send(leaf_query));
  ASSERT_TRUE((*up_session)->Send(up_query));
  // WaitForType skips other types, so the pong already in the leaf's inbox does not get in the
  // way.
  auto at_ultrapeer = ultrapeer_inbox.WaitForType(kTypeQuery);
  auto at_leaf = leaf_inbox.WaitForType(kTypeQuery);
  ASSERT_TRUE(at_ultrapeer && at_leaf);
  // Equality covers the header too, so ID, TTL and Hops must arrive as they were sent.
  EXPECT_EQ(*at_ultrapeer, leaf_query);
  EXPECT_EQ(*at_leaf, up_query);

  // Cancelling makes both Run calls return; the joins must come before the sessions, inboxes and
  // sockets those threads use go out of scope.
  cancel();
  leaf_run.join();
  up_run.join();
}

}  // namespace
}  // namespace marlix::gnutella
