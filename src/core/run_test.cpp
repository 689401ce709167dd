#include "core/detail/run.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/eventually_testing.h"
#include "base/log.h"
#include "base/log_records_testing.h"
#include "base/scope_exit.h"
#include "base/temp_dir_testing.h"
#include "base/timer.h"
#include "core/app.h"
#include "core/app_testing.h"
#include "storage/status_store.h"

namespace marlix::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marlix::testing::Eventually;
using marlix::testing::kHangGuard;
using marlix::testing::LogRecords;
using marlix::testing::TempDir;

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

struct Node {
  TempDir root;
  Config cfg = marlix::testing::CoreTestConfig(root.path());
  std::shared_ptr<CaptureLogSink> sink = std::make_shared<CaptureLogSink>();
  std::unique_ptr<App> app;

  void Build() {
    auto built = NewApp(Logger(sink), cfg, {.listen_on_loopback_for_tests = true});
    ASSERT_TRUE(built) << built.error().message();
    app = std::move(*built);
  }
  storage::RuntimeStatus Status() const {
    auto s = storage::StatusStore(cfg.DataDir).Read();
    return s ? *s : storage::RuntimeStatus{};
  }
};

TEST(RunTest, CancellationStopsEveryWorkerAndEndsStopped) {
  Node n;
  n.cfg.StatusInterval = 50ms;
  ASSERT_NO_FATAL_FAILURE(n.Build());
  marlix::testing::RunningApp run(*n.app);
  ASSERT_TRUE(Eventually([&] { return n.Status().State == storage::kStateRunning; }));
  // The writer refreshes the file while the core runs.
  const Time first = n.Status().UpdatedAt;
  ASSERT_TRUE(Eventually([&] { return n.Status().UpdatedAt > first; }));
  EXPECT_EQ(n.Status().ActiveWorkers, 11);
  // The file channels for other local processes are open while the core runs.
  const fs::path session_file = fs::path(n.cfg.DataDir) / "control-session.json";
  EXPECT_TRUE(Eventually([&] { return fs::exists(session_file); }));
  EXPECT_TRUE(Eventually(
      [&] { return fs::exists(fs::path(n.cfg.DataDir) / "diagnostics" / "runtime-memory.json"); }));

  // A second run is refused at once while the first one runs.
  auto again = n.app->Run(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "application can only run once");

  auto r = run.Stop();
  EXPECT_TRUE(r) << r.error().message();
  const storage::RuntimeStatus s = n.Status();
  EXPECT_EQ(s.State, storage::kStateStopped);
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.ActiveWorkers, 0);
  EXPECT_EQ(s.PID, ::getpid());
  EXPECT_EQ(s.StartedAt, n.app->StartedAt());
  EXPECT_FALSE(fs::exists(session_file));

  auto started = LogRecords(*n.sink, "headless core started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["listen_port"], n.cfg.ListenPort);
  EXPECT_EQ(started[0]["ultrapeer_mode"], false);
  auto requested = LogRecords(*n.sink, "shutdown requested");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0]["reason"], "context canceled");
  EXPECT_EQ(LogRecords(*n.sink, "headless core stopped cleanly").size(), 1u);

  // And after it ended.
  again = n.app->Run(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "application can only run once");
}

// A worker that cannot start leaves none running behind the error: the caller lets go of
// the parts they use right after.
TEST(RunTest, AWorkerThatCannotStartStopsThoseAlreadyLaunched) {
  enum class Refused { kNamed, kTimed };
  for (Refused refused : {Refused::kNamed, Refused::kTimed}) {
    SCOPED_TRACE(refused == Refused::kNamed ? "named" : "timed");
    FakeClock clock;
    auto timer = std::make_shared<Timer>(clock);
    shutdown::Coordinator workers{Context::Background()};
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::vector<detail::NamedWorker> named;
    named.push_back({"first", [ended](const Context& ctx) -> Result<> {
                       (void)SleepFor(ctx, kHangGuard);
                       ended->store(true);
                       return {};
                     }});
    std::vector<detail::TimedWorker> timed;
    if (refused == Refused::kNamed) {
      named.push_back({"", [](const Context&) -> Result<> { return {}; }});
    } else {
      timed.push_back({.name = "stepless"});
    }
    auto r = detail::LaunchWorkers(workers, timer, std::move(named), std::move(timed), kHangGuard);
    ASSERT_FALSE(r);
    EXPECT_TRUE(ended->load());
    EXPECT_EQ(workers.Active(), 0);
    (void)workers.Shutdown(kHangGuard);
  }
}

// The status writer's duties at each of its steps, on a clock the test moves.
TEST(RunTest, TheStatusScheduleKeepsEachPeriodAndMakesNoMissedTicksUp) {
  const SteadyTime t0{};
  detail::StatusSchedule schedule(t0, 5s);
  auto take = [&](Duration at) {
    const detail::StatusDue due = schedule.Take(t0 + at);
    std::string out;
    if (due.status) out += "status ";
    if (due.request) out += "request ";
    if (due.memory) out += "memory ";
    return out;
  };
  EXPECT_EQ(schedule.Until(t0), 5s);
  EXPECT_EQ(take(5s), "status ");
  EXPECT_EQ(schedule.Until(t0 + 5s), 5s);
  EXPECT_EQ(take(10s), "status request ");
  // A step that comes early does nothing and moves nothing.
  EXPECT_EQ(take(12s), "");
  EXPECT_EQ(schedule.Until(t0 + 12s), 3s);
  // Late by most of a minute: each duty once, then every period from the late step.
  EXPECT_EQ(take(60s), "status request memory ");
  EXPECT_EQ(schedule.Until(t0 + 60s), 5s);
  EXPECT_EQ(take(65s), "status ");
  EXPECT_EQ(take(70s), "status request ");
  EXPECT_EQ(schedule.Until(t0 + 70s), 5s);
  EXPECT_EQ(take(120s), "status request memory ");
}

TEST(RunTest, TheConfiguredDurationEndsTheRun) {
  Node n;
  n.cfg.RunFor = 300ms;
  ASSERT_NO_FATAL_FAILURE(n.Build());
  auto r = marlix::testing::RunningApp(*n.app).Wait();
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(n.Status().State, storage::kStateStopped);
  auto reached = LogRecords(*n.sink, "configured run duration reached");
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0]["run_for"], std::chrono::nanoseconds(300ms).count());
}

TEST(RunTest, AFailingWorkerStopsTheRunWhichEndsFailedWithItsError) {
  Node n;
  // Another socket holds the listen port: the listener cannot open it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ScopeExit close_fd([fd] { ::close(fd); });
  sockaddr_in a = LoopbackAddress(n.cfg.ListenPort);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_NO_FATAL_FAILURE(n.Build());

  auto r = marlix::testing::RunningApp(*n.app).Wait();  // ends by itself
  ASSERT_FALSE(r);
  const std::string text = r.error().message();
  EXPECT_TRUE(text.starts_with("worker ultrapeer-listener: listen on TCP ")) << text;
  const storage::RuntimeStatus s = n.Status();
  EXPECT_EQ(s.State, storage::kStateFailed);
  EXPECT_EQ(s.LastError, text);
  auto failed = LogRecords(*n.sink, "managed worker failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], text);
  auto stopped = LogRecords(*n.sink, "headless core stopped with error");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["error"], text);
  EXPECT_TRUE(LogRecords(*n.sink, "headless core stopped cleanly").empty());
}

TEST(RunTest, ARunThatOnlyCancelsDownloadsStartsNothingAndRunsOnce) {
  Node n;
  auto id = downloads::ParseContentID("QLFYWY2RI5WZCTEP6MJKR5CAFGP7FQ5X:1000");
  ASSERT_TRUE(id);
  n.cfg.CancelDownloadIDs = {*id};
  ASSERT_NO_FATAL_FAILURE(n.Build());
  auto r = marlix::testing::RunningApp(*n.app).Wait();
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(n.Status().State, storage::kStateStopped);
  EXPECT_EQ(LogRecords(*n.sink, "paused or queued download not found for cancellation").size(), 1u);
  EXPECT_EQ(LogRecords(*n.sink, "download cancellation command completed").size(), 1u);
  EXPECT_TRUE(LogRecords(*n.sink, "headless core started").empty());
  auto again = n.app->Run(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "application can only run once");
}

// A connected socket to the node's port whose every wait is bounded: a node that never
// answers fails the test instead of hanging it.
class PeerSocket {
 public:
  explicit PeerSocket(int port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) return;
    const timeval guard{std::chrono::duration_cast<std::chrono::seconds>(kHangGuard).count(), 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof(guard));
    // Set before connecting, so the window the node sees is small from the start.
    if (receive_buffer > 0) {
      (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    sockaddr_in a = LoopbackAddress(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~PeerSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  bool Connected() const { return connected_; }
  bool Send(std::string_view text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads until what arrived ends with `end` or contains it (`anywhere`); false when the
  // connection ends or nothing comes within kHangGuard.
  bool ReadUntil(std::string_view end, bool anywhere = false) {
    char buf[4096];
    while (anywhere ? received_.find(end) == std::string::npos : !received_.ends_with(end)) {
      const ssize_t got = ::recv(fd_, buf, sizeof(buf), 0);
      if (got <= 0) return false;
      received_.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }
  const std::string& Received() const { return received_; }
  // True once the node has closed the connection (what it still had in flight is read and
  // dropped); false when it is still open after kHangGuard.
  bool Ended() {
    char buf[65536];
    for (;;) {
      const ssize_t got = ::recv(fd_, buf, sizeof(buf), 0);
      if (got == 0) return true;
      if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
  }

 private:
  const int fd_;
  bool connected_ = false;
  std::string received_;
};

// Whatever state a connection to the node is in, the node's stop closes it rather than
// waiting for its own time-outs, which are all longer than kStopGuard: a stop that waited
// for one of them would end with "shutdown timed out". kStopGuard is itself many times what
// a stop takes on a loaded machine.
TEST(RunTest, NoConnectionHoldsTheStop) {
  constexpr Duration kStopGuard = 20s;  // under the upload server's 30 s waits
  struct Case {
    std::string name;
    // Brings the connection into the state the stop meets it in; false when it could not.
    std::function<bool(PeerSocket&, const std::string& sha1_small, const std::string& sha1_big)>
        hold;
    int receive_buffer = 0;
  };
  const std::string body = "shared for the upload test\n";
  auto get = [](const std::string& sha1) {
    return "GET /uri-res/N2R?urn:sha1:" + sha1 +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n\r\n";
  };
  const std::vector<Case> cases = {
      {"an upload kept alive after its answer, sending nothing",
       [&](PeerSocket& s, const std::string& small, const std::string&) {
         if (!s.Send(get(small)) || !s.ReadUntil(body)) return false;
         return s.Received().starts_with("HTTP/1.1 200") &&
                s.Received().find("Connection: close") == std::string::npos;
       }},
      {"half an upload request",
       [&](PeerSocket& s, const std::string& small, const std::string&) {
         std::string half = get(small);
         half.resize(half.size() - 2);
         return s.Send(half);
       }},
      {"an upload whose peer stopped reading",
       [&](PeerSocket& s, const std::string&, const std::string& big) {
         return s.Send(get(big)) && s.ReadUntil("\r\n\r\n", true) &&
                s.Received().starts_with("HTTP/1.1 200");
       },
       4096},
      {"an ultrapeer silent in the middle of its handshake",
       [&](PeerSocket& s, const std::string&, const std::string&) {
         return s.Send(
                    "GNUTELLA CONNECT/0.6\r\nUser-Agent: gtk-gnutella/1.2.3\r\n"
                    "X-Ultrapeer: True\r\n\r\n") &&
                s.ReadUntil("\r\n\r\n") && s.Received().starts_with("GNUTELLA/0.6 200");
       }},
      {"a leaf silent in the middle of its handshake",
       [&](PeerSocket& s, const std::string&, const std::string&) {
         return s.Send(
                    "GNUTELLA CONNECT/0.6\r\nUser-Agent: gtk-gnutella/1.2.3\r\n"
                    "X-Ultrapeer: False\r\n\r\n") &&
                s.ReadUntil("\r\n\r\n") && s.Received().starts_with("GNUTELLA/0.6 200");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    const fs::path shared = n.root.path() / "shared";
    fs::create_directories(shared);
    { std::ofstream(shared / "song.txt", std::ios::binary) << body; }
    // Far more than the socket buffers of both ends hold.
    const std::string big(16 << 20, 'x');
    { std::ofstream(shared / "big.bin", std::ios::binary) << big; }
    n.cfg.SharedFolders = {shared.string()};
    n.cfg.UltrapeerMode = true;
    n.cfg.PeerTarget = 32;
    n.cfg.HandshakeTimeout = 10min;
    n.cfg.ShutdownTimeout = kStopGuard;
    ASSERT_NO_FATAL_FAILURE(n.Build());
    marlix::testing::RunningApp run(*n.app);
    ASSERT_TRUE(
        Eventually([&] { return !LogRecords(*n.sink, "inbound listeners started").empty(); }));

    PeerSocket peer(n.cfg.ListenPort, c.receive_buffer);
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(c.hold(peer, EncodeBase32(Sha1(AsBytes(body))), EncodeBase32(Sha1(AsBytes(big)))))
        << peer.Received().substr(0, 512);

    auto r = run.Stop();
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(n.Status().State, storage::kStateStopped);
    EXPECT_TRUE(peer.Ended()) << "the node left the connection open";
  }
}

}  // namespace
}  // namespace marlix::core
