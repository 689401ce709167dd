// A leaf core in the lab learns the network's size only from the ultrapeers of this client
// it is attached to. Two scripted ultrapeers on lab hosts accept the leaf: one answers as
// this client, the other as another client, and each sends what an ultrapeer of this
// client holding a fresh consensus sends a leaf that has just connected (the node-count
// estimate, then the topology). The other client's figures are far off and newer, so a leaf
// that believed them would show them or a median moved by them.
//
//   ultrapeer of this client      11.0.0.1:6346
//   ultrapeer of another client   11.0.0.2:6346
//   the leaf (core::App)          11.0.0.3
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/eventually_testing.h"
#include "base/log.h"
#include "base/temp_dir_testing.h"
#include "census/state.h"
#include "core/app.h"
#include "core/app_testing.h"
#include "gnutella/census_messages.h"
#include "gnutella/message.h"
#include "lab/lab.h"
#include "lab/process.h"
#include "net/buffered_reader.h"
#include "net/tcp_listener.h"

namespace marlix {
namespace {

using namespace std::chrono_literals;

// Guards against a hang only: the leaf attaches within seconds (sessions need no proof for
// this), so these allow a machine ten times slower.
constexpr auto kAttachWait = 120s;

// Accepts leaves, answers their handshake as an ultrapeer with `user_agent`, sends
// `messages` after the leaf's acknowledgement and then a ping, and holds the connection,
// reading what the leaf sends, until the leaf or the destructor closes it. The leaf handles
// a session's messages in order and answers the ping as it reads it: its pong shows that it
// has handled the messages before it.
class ScriptedUltrapeer {
 public:
  ScriptedUltrapeer(std::unique_ptr<net::TcpListener> listener, std::string user_agent,
                    std::vector<gnutella::Message> messages)
      : listener_(std::move(listener)),
        user_agent_(std::move(user_agent)),
        messages_(std::move(messages)) {
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { serve(ctx); });
  }
  ~ScriptedUltrapeer() {
    cancel_();
    (void)listener_->Close();
    {
      std::lock_guard lock(mu_);
      if (conn_) (void)conn_->Close();
    }
    thread_.join();
  }

  // Leaves that completed the handshake and were sent the messages.
  int served() const {
    std::lock_guard lock(mu_);
    return served_;
  }
  // Leaves that answered the ping sent after the messages: they have handled them.
  int handled() const {
    std::lock_guard lock(mu_);
    return handled_;
  }

 private:
  static bool readHeaderBlock(net::BufferedReader& reader) {
    for (;;) {
      auto line = reader.ReadLine(4096);
      if (!line) return false;
      if (*line == "\r\n") return true;
    }
  }

  void serve(const Context& ctx) {
    for (;;) {
      auto accepted = listener_->Accept(ctx);
      if (!accepted) return;
      std::shared_ptr<net::Conn> conn = std::move(*accepted);
      {
        std::lock_guard lock(mu_);
        conn_ = conn;
      }
      if (ctx.Done()) (void)conn->Close();
      // Held until the test is done; this only bounds a test that hangs.
      (void)conn->SetDeadline(std::chrono::steady_clock::now() + 2 * kAttachWait);
      net::BufferedReader reader(conn.get());
      const std::string answer =
          "GNUTELLA/0.6 200 OK\r\nUser-Agent: " + user_agent_ + "\r\nX-Ultrapeer: True\r\n\r\n";
      if (readHeaderBlock(reader) && conn->Write(AsBytes(answer)) && readHeaderBlock(reader)) {
        auto ping_id = gnutella::NewMessageID();
        bool sent = ping_id.has_value();
        for (const gnutella::Message& m : messages_) {
          sent = sent && conn->Write(gnutella::EncodeMessage(m)).has_value();
        }
        sent = sent && conn->Write(gnutella::EncodeMessage(gnutella::MakeMessage(
                                       *ping_id, gnutella::kTypePing, 1, 0, {})))
                           .has_value();
        if (sent) {
          std::lock_guard lock(mu_);
          ++served_;
        }
        while (auto m = gnutella::ReadMessage(reader, 1 << 20)) {
          if (sent && m->Header.Type == gnutella::kTypePong && m->Header.ID == *ping_id) {
            std::lock_guard lock(mu_);
            ++handled_;
          }
        }
      }
      (void)conn->Close();
    }
  }

  std::unique_ptr<net::TcpListener> listener_;
  const std::string user_agent_;
  const std::vector<gnutella::Message> messages_;
  CancelFunc cancel_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::shared_ptr<net::Conn> conn_;  // guarded by mu_; the connection being served
  int served_ = 0;                   // guarded by mu_
  int handled_ = 0;                  // guarded by mu_
};

std::vector<gnutella::Message> censusMessages(std::int64_t ultrapeers, std::int64_t leaves,
                                              Time observed_at) {
  auto estimate = gnutella::MarlixCensusEstimateMessage(ultrapeers + leaves, observed_at);
  auto topology = gnutella::MarlixCensusTopologyMessage(ultrapeers, leaves, observed_at);
  EXPECT_TRUE(estimate && topology);
  if (!estimate || !topology) return {};
  return {*estimate, *topology};
}

TEST(CensusLeafLabTest, ALeafShowsTheEstimateOfItsSameClientUltrapeer) {
  if (auto reason = lab::Lab::Unavailable()) GTEST_SKIP() << *reason;
  auto made = lab::Lab::Create(3);
  ASSERT_TRUE(made) << made.error().message();
  std::unique_ptr<lab::Lab> lab = std::move(*made);

  // The wire carries whole seconds.
  const Time observed = std::chrono::floor<std::chrono::seconds>(SystemClock().Now() - 30s);
  std::vector<std::unique_ptr<ScriptedUltrapeer>> ultrapeers;
  auto host = [&](int i, std::string user_agent, std::vector<gnutella::Message> messages) {
    auto listener = lab->RunIn(i, [] { return net::TcpListener::Listen("tcp4", ":6346"); });
    ASSERT_TRUE(listener && *listener);
    ultrapeers.push_back(std::make_unique<ScriptedUltrapeer>(
        std::move(**listener), std::move(user_agent), std::move(messages)));
  };
  host(0, "Marlix/1.0.2", censusMessages(210, 4111, observed));
  host(1, "LimeWire/5.5.16", censusMessages(1, 999'998, observed + 20s));
  ASSERT_EQ(ultrapeers.size(), 2u);

  marlix::testing::TempDir root;
  core::Config cfg = marlix::testing::CoreTestConfig(root.path());
  cfg.ListenPort = 6346;
  cfg.SeedPeers = {lab->ipv4(0) + ":6346", lab->ipv4(1) + ":6346"};
  cfg.PeerTarget = 2;
  auto sink = std::make_shared<CaptureLogSink>();
  // Built and run inside the leaf's host: every socket of the core is made there.
  auto built = lab->RunIn(2, [&] {
    return core::NewApp(Logger(sink), cfg, {.builtin_seeds = std::vector<std::string>{}});
  });
  ASSERT_TRUE(built && *built) << (built ? built->error().message() : built.error().message());
  std::unique_ptr<core::App> app = std::move(**built);
  auto [ctx, cancel] = WithCancel(Context());
  lab::GuardedThread runner([&, ctx = ctx] {
    auto ran = lab->RunIn(2, [&] { return app->Run(ctx); });
    EXPECT_TRUE(ran && *ran);
  });

  // Each session's messages are handled once its ultrapeer has the leaf's pong: the other
  // client's too, which go over a session of their own.
  const bool both_handled = marlix::testing::Eventually(
      [&] { return ultrapeers[0]->handled() == 1 && ultrapeers[1]->handled() == 1; }, kAttachWait);
  EXPECT_TRUE(both_handled) << "the leaf did not attach to both ultrapeers and answer them";

  const census::NetworkEndpointEstimate e = app->NetworkEndpointEstimate();
  EXPECT_TRUE(e.Available);
  EXPECT_EQ(e.Nodes, 4321);
  EXPECT_EQ(e.Source, "marlix-ultrapeer");
  EXPECT_EQ(e.Contributors, 1);
  EXPECT_EQ(e.ObservedAt, observed);
  const census::NetworkTopologyEstimate t = app->NetworkTopologyEstimate();
  EXPECT_TRUE(t.Available);
  EXPECT_EQ(t.Ultrapeers, 210);
  EXPECT_EQ(t.Leaves, 4111);
  EXPECT_EQ(t.Source, "marlix-ultrapeer");
  EXPECT_EQ(t.ObservedAt, observed);

  cancel();
  runner.Join(lab::kGuardedJoinWait, "the leaf core's run after its cancellation");
  ultrapeers.clear();
  auto closed = lab->Close();
  EXPECT_TRUE(closed) << closed.error().message();
  if (HasFailure()) {
    for (const std::string& line : sink->Lines()) std::cerr << line << "\n";
  }
}

}  // namespace
}  // namespace marlix
