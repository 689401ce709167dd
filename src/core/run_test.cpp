#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
#include "core/app.h"
#include "core/app_testing.h"
#include "storage/status_store.h"

namespace marlix::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marlix::testing::Eventually;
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
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&] { return n.app->Run(ctx); });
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

  cancel();
  auto r = run.get();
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

TEST(RunTest, TheConfiguredDurationEndsTheRun) {
  Node n;
  n.cfg.RunFor = 300ms;
  ASSERT_NO_FATAL_FAILURE(n.Build());
  auto r = n.app->Run(Context::Background());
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

  auto r = n.app->Run(Context::Background());  // ends by itself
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
  auto r = n.app->Run(Context::Background());
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(n.Status().State, storage::kStateStopped);
  EXPECT_EQ(LogRecords(*n.sink, "paused or queued download not found for cancellation").size(), 1u);
  EXPECT_EQ(LogRecords(*n.sink, "download cancellation command completed").size(), 1u);
  EXPECT_TRUE(LogRecords(*n.sink, "headless core started").empty());
  auto again = n.app->Run(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "application can only run once");
}

// An upload connection kept open between requests must not hold the stop: its wait for the
// next request is far longer than the shutdown time.
TEST(RunTest, AKeptAliveUploadConnectionDoesNotHoldTheStop) {
  Node n;
  const fs::path shared = n.root.path() / "shared";
  fs::create_directories(shared);
  const std::string body = "shared for the upload test\n";
  { std::ofstream(shared / "song.txt", std::ios::binary) << body; }
  n.cfg.SharedFolders = {shared.string()};
  n.cfg.ShutdownTimeout = 3s;
  ASSERT_NO_FATAL_FAILURE(n.Build());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&] { return n.app->Run(ctx); });
  ASSERT_TRUE(Eventually([&] { return n.Status().State == storage::kStateRunning; }));

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ScopeExit close_fd([fd] { ::close(fd); });
  sockaddr_in a = LoopbackAddress(n.cfg.ListenPort);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const std::string sha1 = EncodeBase32(Sha1(AsBytes(body)));
  const std::string request = "GET /uri-res/N2R?urn:sha1:" + sha1 +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  while (!answer.ends_with(body)) {
    const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
    ASSERT_GT(got, 0) << answer;
    answer.append(buf, static_cast<std::size_t>(got));
  }
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  ASSERT_EQ(answer.find("Connection: close"), std::string::npos) << answer;

  cancel();
  auto r = run.get();
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(n.Status().State, storage::kStateStopped);
}

}  // namespace
}  // namespace marlix::core
