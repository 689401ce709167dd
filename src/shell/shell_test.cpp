/*
 * Runs the whole shell against a recording bound object and checks the order of hooks and printed
 * text, calls over loopback HTTP, the ways a run ends, the answers to a second start, and starts
 * that fail. Where a run is meant to succeed, RunShell blocks on a thread of its own while the
 * test thread waits for the printed address and then cancels the context or raises a signal. The
 * two threads meet in the recorder, whose mutex guards the events and the printed text; the run's
 * result is read after the join.
 */
#include "shell/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "base/scoped_env_testing.h"
#include "base/temp_dir_testing.h"
#include "shell/raise_channel.h"
#include "shell/shell_testing.h"

namespace marlix::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpRequest;
using testing::SendRaw;
using ::testing::StartsWith;

// Records the hooks and what the run printed, in order.
class RecordingObject final : public BoundObject {
 public:
  std::vector<Operation> Operations() override {
    std::vector<Operation> ops;
    ops.push_back({"Echo", 1, [](const Args& args) -> Result<JsonText> {
                     // The argument goes back as JSON text, so "hello" keeps its quotes and the
                     // answer reads {"result":"hello"}.
                     return JsonText::Encoded(args[0].dump());
                   }});
    // Works through the context that Startup stored, so the answer shows which desktop the run
    // chose.
    ops.push_back({"CopyText", 1, [this](const Args& args) -> Result<JsonText> {
                     auto shell = context();
                     if (!shell) return Fail("no shell context");
                     if (auto ok = shell->desktop->SetClipboardText(args.String(0).value()); !ok)
                       return Fail(ok.error());
                     return JsonText();
                   }});
    ops.insert(ops.end(), extra.begin(), extra.end());
    return ops;
  }
  void Startup(const ShellContext& shell) override {
    MutexLock lock(mu_);
    shell_ = shell;
    events_.push_back("startup");
    cv_.notify_all();
  }
  void Shutdown(const ShellContext& shell) override {
    // Runs before the lock is taken, so the function may itself use this object or block without
    // holding up a reader.
    if (on_shutdown) on_shutdown();
    MutexLock lock(mu_);
    events_.push_back(shell.ctx.Done() ? "shutdown (context done)" : "shutdown");
    cv_.notify_all();
  }
  void Printed(std::string_view text) {
    MutexLock lock(mu_);
    printed_ += text;
    events_.push_back("printed");
    cv_.notify_all();
  }

  // The launch address once printed.
  std::string WaitForAddress() {
    // Each wake-up searches all the text printed so far, so an address printed before the call is
    // found as well.
    MutexLock lock(mu_);
    std::smatch m;
    static const std::regex kAddress(R"(http://127\.0\.0\.1:(\d+)(/\?key=[0-9a-f]{64}))");
    cv_.wait_for(lock.Native(), marlix::testing::kHangGuard,
                 [&] { return std::regex_search(printed_, m, kAddress); });
    // The match points into `printed_`, so it is read while the lock is still held: a later print
    // could move the text. A timeout leaves it empty. For port 8123, `port` becomes 8123 and the
    // result is the rest, from "/?key=" on.
    if (m.empty()) return "";
    port = static_cast<std::uint16_t>(std::stoi(m[1]));
    return m[2];
  }
  std::optional<ShellContext> context() {
    MutexLock lock(mu_);
    return shell_;
  }
  std::vector<std::string> events() {
    MutexLock lock(mu_);
    return events_;
  }
  std::string printed() {
    MutexLock lock(mu_);
    return printed_;
  }

  // RunShell reads the operations before Startup, so a test fills this before the run begins.
  std::vector<Operation> extra;
  std::function<void()> on_shutdown;  // runs first in Shutdown
  // 0 until WaitForAddress has found the address; host() and call() need it set.
  std::uint16_t port = 0;

 private:
  Mutex mu_;
  std::condition_variable cv_;
  // Empty until Startup and kept after Shutdown, so a test can still try the services once the run
  // is over.
  std::optional<ShellContext> shell_;
  std::vector<std::string> events_;
  std::string printed_;
};

class ShellTest : public ::testing::Test {
 protected:
  // The result refers to `object` and to the fixture's page, so both must outlive the run that
  // uses it.
  ShellOptions options(RecordingObject& object, WindowMode mode = WindowMode::kNone) {
    ShellOptions o;
    o.page = page_;
    o.state_dir = dir_.path();
    o.window_mode = mode;
    o.print = [&object](std::string_view text) { object.Printed(text); };
    return o;
  }

  // Runs the shell on a thread of its own; the caller ends it.
  std::thread run(RecordingObject& object, const Context& ctx, Result<>& result,
                  WindowMode mode = WindowMode::kNone, std::filesystem::path raise_channel = {}) {
    // `ctx` is copied, so a temporary Context() will do. `object` and `result` are held by
    // reference: they must outlive the thread, and `result` is read only after the join.
    return std::thread([this, &object, ctx, &result, mode, raise_channel] {
      ShellOptions o = options(object, mode);
      o.raise_channel = raise_channel;
      result = RunShell(ctx, o, object);
    });
  }

  // The session cookie, from the printed launch address.
  std::string login(RecordingObject& object) {
    // Opening the launch address answers with a redirect that sets the cookie. Only the part
    // before the first ';' goes back to the server, so "a=b; Path=/" gives "Cookie: a=b".
    std::string target = object.WaitForAddress();
    EXPECT_FALSE(target.empty()) << object.printed();
    auto res = SendRaw(object.port, HttpRequest("GET", target, {host(object)}));
    EXPECT_EQ(res.status, 303);
    std::string set = res.Header("Set-Cookie");
    return "Cookie: " + set.substr(0, set.find(';'));
  }
  static std::string host(const RecordingObject& object) {
    return "Host: 127.0.0.1:" + std::to_string(object.port);
  }
  static testing::RawResponse call(const RecordingObject& object, const std::string& cookie,
                                   std::string_view body) {
    return SendRaw(object.port,
                   HttpRequest("POST", "/api/call",
                               {host(object), cookie, "Content-Type: application/json"}, body));
  }

  ::marlix::testing::TempDir dir_;
  std::vector<PageFile> page_ = testing::FixturePage();
};

TEST_F(ShellTest, RunsWithoutAWindowUntilItsContextEnds) {
  RecordingObject object;
  auto [ctx, cancel] = WithCancel(Context());
  Result<> result;
  std::thread t = run(object, ctx, result);
  std::string cookie = login(object);

  EXPECT_EQ(AsText(call(object, cookie, R"({"method":"Echo","args":["hello"]})").body),
            R"({"result":"hello"})");
  // Without a window the clipboard is the page's business.
  EXPECT_EQ(AsText(call(object, cookie, R"({"method":"CopyText","args":["x"]})").body),
            R"({"error":"clipboard is unavailable: no window"})");
  // This copy outlives the run: its context must still be live here, and its desktop is asked once
  // more at the end.
  auto shell = object.context();
  ASSERT_TRUE(shell);
  EXPECT_FALSE(shell->ctx.Done());

  cancel();
  t.join();
  ASSERT_TRUE(result) << result.error().message();
  // The hook ran before anyone could see the address; the user learns of the stop at once, and
  // the shell context has ended when the shutdown hook runs.
  EXPECT_THAT(object.events(),
              ElementsAre("startup", "printed", "printed", "shutdown (context done)"));
  EXPECT_THAT(object.printed(), HasSubstr("Marlix is stopping."));
  // The server is gone with the run; services kept past it fail instead of hanging.
  EXPECT_EQ(call(object, cookie, R"({"method":"Echo","args":[1]})").status, 0);
  EXPECT_TRUE(shell->desktop->ChooseFolder("x").error().Is(ErrNoWindow()));
}

// The signal is raised on the test thread while the run waits on another; the handler writes to
// the pipe the run polls, so it does not matter which thread takes it. The second round also shows
// that a new run can start after the first has given up the process-wide handlers.
TEST_F(ShellTest, StopsOnSigtermAndSigint) {
  for (int sig : {SIGTERM, SIGINT}) {
    RecordingObject object;
    Result<> result;
    std::thread t = run(object, Context(), result);
    // The address is printed after the handlers are installed, so waiting for it keeps the signal
    // from meeting the default action, which would end the test process.
    ASSERT_FALSE(object.WaitForAddress().empty());
    ::raise(sig);
    t.join();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_THAT(object.events(),
                ElementsAre("startup", "printed", "printed", "shutdown (context done)"))
        << sig;
    // The program's own handling comes back after the run.
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
  }
}

// The mode is kAuto here, so the printed address itself shows that the run went on without a
// window.
TEST_F(ShellTest, WithoutADisplayFallsBackToTheAddress) {
  ::marlix::testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  // No display at all, then one GTK cannot open.
  for (const char* fake : {static_cast<const char*>(nullptr), ":4242"}) {
    ::marlix::testing::ScopedEnv display(
        "DISPLAY", fake != nullptr ? std::optional<std::string>(fake) : std::nullopt);
    RecordingObject object;
    auto [ctx, cancel] = WithCancel(Context());
    Result<> result;
    std::thread t = run(object, ctx, result, WindowMode::kAuto);
    EXPECT_FALSE(object.WaitForAddress().empty()) << (fake ? fake : "no display");
    cancel();
    t.join();
    EXPECT_TRUE(result);
  }
}

// A second start on the folder of a run without a window learns the address the run printed;
// once the run is ending it learns that instead, and after the run nothing answers.
TEST_F(ShellTest, ASecondStartLearnsTheAddressOrTheStop) {
  const std::filesystem::path channel = dir_ / kRaiseChannelFileName;
  RecordingObject object;
  // Starts as a failure, so the check below also fails when the shutdown hook never asked.
  Result<RaiseAnswer> during_shutdown = Fail("not asked");
  // Asks from inside Shutdown, when the run is already marked as ended but its listener still
  // stands, since that is dropped only after the hook returns.
  object.on_shutdown = [&] { during_shutdown = AskRunningToRaise(channel); };
  auto [ctx, cancel] = WithCancel(Context());
  Result<> result;
  std::thread t = run(object, ctx, result, WindowMode::kNone, channel);
  const std::string target = object.WaitForAddress();
  ASSERT_FALSE(target.empty());

  auto answer = AskRunningToRaise(channel);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->kind, RaiseAnswer::Kind::kAddress);
  // WaitForAddress gives only the path and key, so the full address is put together again from the
  // port.
  EXPECT_EQ(answer->address, "http://127.0.0.1:" + std::to_string(object.port) + target);
  EXPECT_THAT(object.printed(), HasSubstr(answer->address));

  cancel();
  t.join();
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(during_shutdown) << during_shutdown.error().message();
  EXPECT_EQ(during_shutdown->kind, RaiseAnswer::Kind::kStopping);
  auto after = AskRunningToRaise(channel);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrNoRaiseChannel())) << after.error().message();
}

// Both runs fail before they would wait, so RunShell is called directly on the test thread.
TEST_F(ShellTest, FailsToStartWithoutCallingTheHooks) {
  auto run_fn = [](const Args&) -> Result<JsonText> { return JsonText(); };
  {
    RecordingObject object;
    // Operations already lists an Echo with one argument; this one takes none, so the name alone
    // makes the clash.
    object.extra.push_back({"Echo", 0, run_fn});
    auto result = RunShell(Context(), options(object), object);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "bind operations: operation Echo is bound twice");
    EXPECT_TRUE(object.events().empty());
  }
  {
    RecordingObject object;
    // Cleared before options() takes its span, so the server is offered no "index.html".
    page_.clear();
    auto result = RunShell(Context(), options(object), object);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), StartsWith("start page server: "));
    EXPECT_TRUE(object.events().empty());
  }
}

}  // namespace
}  // namespace marlix::shell
