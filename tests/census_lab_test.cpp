// The census crawler against scripted crawler responders in the lab: four hosts with
// public lab addresses, the crawler on the first, and answers of every kind (accepted,
// refused with headers, busy, an address nobody holds, IPv6 and IPv4 on one host).
//
//   crawler 11.0.0.1
//   A       11.0.0.2          200, Peers B, C over IPv6 and 11.0.0.99 (no such host); 2 leaves
//   B       11.0.0.3          593, Peers A and C over IPv4; 2 leaves, one shared with A
//   C       11.0.0.4          503 over IPv4
//           [2a0b:1a6::4]     200 over IPv6 with one IPv6 leaf
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/eventually_testing.h"
#include "census/crawler.h"
#include "lab/lab.h"
#include "net/buffered_reader.h"
#include "net/tcp_listener.h"

namespace marlix {
namespace {

using namespace std::chrono_literals;

// Guards against a hang only: every exchange here takes milliseconds, so these allow a
// machine ten times slower.
constexpr auto kExchangeWait = 120s;

// A host that answers every crawler handshake with one scripted answer and records what
// it was sent. Answers "never" to hold the connection open without a word.
class Responder {
 public:
  Responder(std::unique_ptr<net::TcpListener> listener, std::string answer)
      : listener_(std::move(listener)), answer_(std::move(answer)) {
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { serve(ctx); });
  }
  ~Responder() {
    cancel_();
    (void)listener_->Close();
    thread_.join();
  }

  // What the first `n` connections sent, once they have ended here: a connection is recorded
  // when this host reads the prober's close, which may come after the prober has returned.
  std::vector<std::string> received(std::size_t n) const {
    std::unique_lock lock(mu_);
    recorded_.wait_for(lock, kExchangeWait, [&] { return received_.size() >= n; });
    return received_;
  }
  // With "never": connections whose request has come in and which are held now, and those
  // the prober closed while held (before this host's own deadline ran out).
  int holding() const {
    std::lock_guard lock(mu_);
    return holding_;
  }
  int closedByProber() const {
    std::lock_guard lock(mu_);
    return closed_by_prober_;
  }

 private:
  void serve(const Context& ctx) {
    for (;;) {
      auto conn = listener_->Accept(ctx);
      if (!conn) return;
      (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + kExchangeWait);
      net::BufferedReader reader(conn->get());
      std::string text;
      for (;;) {
        auto line = reader.ReadLine(4096);
        if (!line) break;
        text += *line;
        if (*line == "\r\n") break;
      }
      if (answer_ == "never") {
        // Hold the connection until the prober gives up and closes it.
        {
          std::lock_guard lock(mu_);
          ++holding_;
        }
        std::uint8_t byte;
        auto held = reader.Read(std::span(&byte, 1));
        std::lock_guard lock(mu_);
        --holding_;
        if (!held && !held.error().Is(ErrTimeout())) ++closed_by_prober_;
      } else {
        (void)(*conn)->Write(AsBytes(answer_));
        // Whatever the prober sends after our answer, up to its close.
        std::string after(64, '\0');
        for (;;) {
          auto n = reader.Read(std::span(reinterpret_cast<std::uint8_t*>(after.data()), 64));
          if (!n) break;
          text.append(after.data(), *n);
        }
      }
      {
        std::lock_guard lock(mu_);
        received_.push_back(std::move(text));
      }
      recorded_.notify_all();
    }
  }

  std::unique_ptr<net::TcpListener> listener_;
  std::string answer_;
  CancelFunc cancel_;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;  // received_ grew
  std::vector<std::string> received_;         // guarded by mu_
  int holding_ = 0;                           // guarded by mu_
  int closed_by_prober_ = 0;                  // guarded by mu_
};

class CensusLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = lab::Lab::Unavailable()) GTEST_SKIP() << *reason;
    auto lab = lab::Lab::Create(4);
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
  }
  void TearDown() override {
    responders_.clear();
    if (lab_) {
      auto closed = lab_->Close();
      EXPECT_TRUE(closed) << closed.error().message();
    }
  }

  Responder& respond(int host, std::string_view network, std::string answer) {
    auto listener = lab_->RunIn(host, [&] {
      return net::TcpListener::Listen(network, network == "tcp6" ? "[::]:6346" : ":6346");
    });
    EXPECT_TRUE(listener && *listener);
    responders_.push_back(std::make_unique<Responder>(std::move(**listener), std::move(answer)));
    return *responders_.back();
  }

  std::unique_ptr<lab::Lab> lab_;
  std::vector<std::unique_ptr<Responder>> responders_;
};

constexpr std::string_view kRequest =
    "GNUTELLA CONNECT/0.6\r\nUser-Agent: Marlix/1.0.2\r\nCrawler: 0.1\r\n\r\n";
constexpr std::string_view kAccept = "GNUTELLA/0.6 200 OK\r\n\r\n";

TEST_F(CensusLabTest, CrawlsTheResponders) {
  Responder& a = respond(1, "tcp4",
                         "GNUTELLA/0.6 200 OK\r\nUser-Agent: Other/1\r\n"
                         "Peers: 11.0.0.3:6346, [2a0b:1a6::4]:6346,11.0.0.99:6346\r\n"
                         "Leaves: 11.0.0.50:6346,11.0.0.51:6346\r\n\r\n");
  Responder& b = respond(2, "tcp4",
                         "GNUTELLA/0.6 593 Crawler busy\r\nPeers: 11.0.0.2:6346,11.0.0.4:6346\r\n"
                         "Leaves: 11.0.0.51:6346\r\n  11.0.0.52:6346\r\n\r\n");
  // The continuation line above reads as "11.0.0.51:6346 11.0.0.52:6346": one entry that
  // is no endpoint, counted in the header but never a leaf.
  Responder& c4 = respond(3, "tcp4", "GNUTELLA/0.6 503 Service unavailable\r\n\r\n");
  Responder& c6 =
      respond(3, "tcp6", "GNUTELLA/0.6 200 OK\r\nPeers:\r\nLeaves: [2a0b:1a6::60]:6346\r\n\r\n");

  census::Config cfg = census::DefaultConfig();
  cfg.NetworkMode = "dual";
  // Generous: the lab's hosts answer at once, and the dial to the address nobody holds
  // fails by itself once its neighbour look-up gives up (about 3 s).
  cfg.DialTimeout = 30s;
  cfg.ReadTimeout = 30s;
  std::vector<census::CrawlResult> reports;
  auto crawled = lab_->RunIn(0, [&] {
    const std::vector<std::string> seeds = {"11.0.0.2:6346"};
    return census::Crawl(Context(), cfg, seeds,
                         [&](census::CrawlResult r) { reports.push_back(std::move(r)); });
  });
  ASSERT_TRUE(crawled) << crawled.error().message();
  const census::CrawlResult& r = *crawled;

  EXPECT_EQ(r.Status, census::kStatusComplete) << r.LastError;
  EXPECT_EQ(r.LastError, "");
  EXPECT_EQ(r.Seeds, 1);
  EXPECT_EQ(r.ProbesAttempted, 5);
  EXPECT_EQ(r.HostsResponded, 4);
  EXPECT_EQ(r.CrawlerResponses, 3);
  // Ultrapeers A, B, C (IPv4), C (IPv6), 11.0.0.99; leaves .50, .51 and the IPv6 leaf.
  EXPECT_EQ(r.UltrapeersObserved, 5);
  EXPECT_EQ(r.LeavesObserved, 3);
  EXPECT_EQ(r.NodesObserved, 8);
  EXPECT_EQ(r.IPv4Observed, 6);
  EXPECT_EQ(r.IPv6Observed, 2);
  EXPECT_EQ(r.ProbeDialFailures, 1);
  EXPECT_EQ(r.ProbeNon200Responses, 1);
  EXPECT_EQ(r.ProbeNon200StatusSummary, "503=1");
  EXPECT_EQ(r.ProbeIOFailures + r.ProbeProtocolFailures + r.ProbeMissingCrawlerHeaders, 0);
  EXPECT_EQ(r.Probe593Responses, 1);
  EXPECT_EQ(r.Probe593WithHeaders, 1);
  EXPECT_EQ(r.Probe593PeerEntries, 2);
  EXPECT_EQ(r.Probe593LeafEntries, 1);
  ASSERT_EQ(reports.size(), 5u);  // running, three batches, final
  EXPECT_EQ(reports.back(), r);

  // Every host got the crawler request; the accepting ones also got the crawler's 200.
  const std::string accepted = std::string(kRequest) + std::string(kAccept);
  EXPECT_EQ(a.received(1), std::vector<std::string>{accepted});
  EXPECT_EQ(c6.received(1), std::vector<std::string>{accepted});
  EXPECT_EQ(b.received(1), std::vector<std::string>{std::string(kRequest)});
  EXPECT_EQ(c4.received(1), std::vector<std::string>{std::string(kRequest)});
}

TEST_F(CensusLabTest, CancellationEndsARunningProbe) {
  Responder& silent = respond(1, "tcp4", "never");
  census::Config cfg = census::DefaultConfig();
  // Longer than the test may run: only the cancellation can end these probes.
  cfg.DialTimeout = 1h;
  cfg.ReadTimeout = 1h;

  // A dial to an address that no host on the link answers, cancelled while it waits: it
  // fails as cancelled, not as unreachable. The address has a neighbour entry (a link
  // address nobody holds), so the dial's SYNs go out and vanish for minutes instead of
  // failing at once.
  auto pinned = lab::RunProgram({"ip", "-n", lab_->netns(0), "neigh", "add", "11.0.0.99", "lladdr",
                                 "02:00:0b:00:00:63", "dev", "eth0", "nud", "permanent"});
  ASSERT_TRUE(pinned) << pinned.error().message();
  {
    auto [ctx, cancel] = WithCancel(Context());
    std::thread canceller([this, cancel = cancel] {
      // Once the dial is under way.
      (void)testing::Eventually(
          [&] {
            auto dialing = lab_->RunIn(0, [] {
              return lab::RunProgram({"ss", "-tnH", "state", "syn-sent", "dst", "11.0.0.99"});
            });
            return dialing && *dialing && !(*dialing)->empty();
          },
          kExchangeWait);
      cancel();
    });
    auto probed = lab_->RunIn(0, [&] { return census::Probe(ctx, cfg, "11.0.0.99:6346"); });
    canceller.join();
    ASSERT_TRUE(probed) << probed.error().message();
    EXPECT_FALSE(probed->Crawler);
    ASSERT_TRUE(probed->Err);
    EXPECT_EQ(probed->FailureKind, census::kFailureDial);
    EXPECT_FALSE(probed->Responded);
    EXPECT_TRUE(probed->Err->Is(ErrCanceled())) << probed->Err->message();
  }

  // An exchange with a host that never answers, cancelled once the host holds the request:
  // the prober hangs up, before the host's own deadline would end the wait.
  {
    auto [ctx, cancel] = WithCancel(Context());
    std::thread canceller([&silent, cancel = cancel] {
      (void)testing::Eventually([&] { return silent.holding() == 1; }, kExchangeWait);
      cancel();
    });
    auto probed = lab_->RunIn(0, [&] { return census::Probe(ctx, cfg, "11.0.0.2:6346"); });
    canceller.join();
    ASSERT_TRUE(probed) << probed.error().message();
    EXPECT_FALSE(probed->Crawler);
    ASSERT_TRUE(probed->Err);
    EXPECT_EQ(probed->FailureKind, census::kFailureIO);
    EXPECT_TRUE(probed->Responded);
    EXPECT_TRUE(testing::Eventually([&] { return silent.closedByProber() == 1; }, kExchangeWait))
        << "the host's deadline ended the wait, not the cancellation";
  }
}

}  // namespace
}  // namespace marlix
