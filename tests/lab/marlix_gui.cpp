/*
 * Starts the desktop program on a lab host, logs in to its page server and sends it page
 * operations. Start spawns the process, polls its output for the launch address and trades the key
 * in it for a cookie; the port and cookie it stores go into each request that Call sends. running_
 * turns true once the process exists and false as soon as Stop or Kill begins, and the destructor
 * relies on it.
 */
#include "lab/marlix_gui.h"

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

#include "base/files.h"
#include "shell/shell_testing.h"

namespace marlix::lab {
namespace {

using nlohmann::json;
using shell::testing::HttpRequest;
using shell::testing::RawResponse;
using shell::testing::SendRaw;

constexpr auto kPollInterval = std::chrono::milliseconds(100);

}  // namespace

Result<std::unique_ptr<MarlixGui>> MarlixGui::Start(Lab& lab, int host, MarlixGuiOptions options) {
  std::unique_ptr<MarlixGui> gui(new MarlixGui(lab, host, std::move(options)));
  const MarlixGuiOptions& o = gui->options_;
  if (auto made = EnsureDir(o.root / "data"); !made) return Fail(made.error());
  std::vector<std::string> argv = {MARLIX_GUI};
  // sh takes the two arguments after the script as $0 and $1, so the paths are not parsed as shell
  // text. The exec puts the program in the shell's place, so a later SIGTERM reaches it and not a
  // waiting shell.
  if (o.hosts_file) {
    // A mount namespace of its own, so the bind mount is the program's alone.
    argv = {"unshare", "--mount",  "--propagation", "private", "sh", "-c",
            "mount --bind \"$0\" /etc/hosts && exec \"$1\"", o.hosts_file->string(), MARLIX_GUI};
  }
  auto p = lab.Spawn(host, argv,
                     {"MARLIX_ROOT=" + o.root.string(), "DISPLAY=", "WAYLAND_DISPLAY=",
                      // GTK keeps its one-time allocations to the end of the process.
                      "ASAN_OPTIONS=detect_leaks=0"});
  if (!p) return Fail("start marlix-gui", p.error());
  gui->process_ = *p;
  gui->running_ = true;

  // The launch address it prints for the user, exchanged for the session cookie.
  static const std::regex kAddress(R"(http://127\.0\.0\.1:(\d+)(/\?key=[0-9a-f]{64}))");
  std::smatch m;
  const auto deadline = std::chrono::steady_clock::now() + o.start_timeout;
  std::string out;
  // The matches in m point into out, so the searched text has to stay in a variable that outlives
  // the loop.
  while (!std::regex_search(out = gui->process_->Output(), m, kAddress)) {
    if (std::chrono::steady_clock::now() >= deadline)
      return Fail("marlix-gui printed no address:\n" + out);
    std::this_thread::sleep_for(kPollInterval);
  }
  // For port 4123, m[1] is 4123 and m[2] is the path from /?key= on. port_ has to be set before
  // hostHeader() builds the request.
  gui->port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  const std::string key_target = m[2].str();
  auto res = lab.RunIn(host, [&] {
    return SendRaw(gui->port_, HttpRequest("GET", key_target, {gui->hostHeader()}));
  });
  if (!res) return Fail(res.error());
  const std::string set = res->Header("Set-Cookie");
  if (res->status != 303 || set.empty())
    return Fail(fmt::format("key exchange answered {} without a cookie", res->status));
  // Keeps only the name=value pair: a=b; Path=/ becomes a=b.
  gui->cookie_ = set.substr(0, set.find(';'));
  return gui;
}

MarlixGui::~MarlixGui() {
  if (running_ && process_) process_->Kill();
}

std::string MarlixGui::hostHeader() const { return fmt::format("Host: 127.0.0.1:{}", port_); }

Result<json> MarlixGui::Call(std::string_view method, json args) {
  const std::string body = json{{"method", method}, {"args", std::move(args)}}.dump();
  const std::string request =
      HttpRequest("POST", "/api/call",
                  {hostHeader(), "Cookie: " + cookie_, "Content-Type: application/json"}, body);
  // The page server listens on the host's own loopback.
  auto res = lab_.RunIn(host_, [&] { return SendRaw(port_, request); });
  if (!res) return Fail(res.error());
  const std::string text(res->body.begin(), res->body.end());
  if (res->status != 200) return Fail(fmt::format("HTTP {}: {}", res->status, text));
  // Text that is not JSON gives a discarded value here instead of an exception; contains() is
  // false on it, so it ends as the "no result" failure.
  const json answer = json::parse(text, nullptr, false);
  if (answer.contains("error")) return Fail(answer["error"].get<std::string>());
  if (!answer.contains("result")) return Fail("no result: " + text);
  return answer["result"];
}

json MarlixGui::RuntimeStatus() const {
  auto text = ReadFileText(options_.root / "data" / "runtime-status.json", 1 << 20);
  if (!text) return nullptr;
  json status = json::parse(*text, nullptr, false);
  return status.is_discarded() ? json(nullptr) : status;
}

Result<> MarlixGui::Stop(Duration timeout) {
  if (!running_) return {};
  running_ = false;
  process_->Kill(SIGTERM);
  // An exit code other than 0 fails without a kill, as the process has ended; without a code, such
  // as after a time-out, it is killed and Stop still fails.
  auto code = process_->Wait(timeout);
  if (code && *code == 0) return {};
  if (!code) process_->Kill();
  return Fail(fmt::format("marlix-gui did not stop cleanly ({}):\n{}",
                          code ? std::to_string(*code) : code.error().message(), Output()));
}

Result<> MarlixGui::Kill(Duration timeout) {
  if (!running_) return {};
  running_ = false;
  process_->Kill(SIGKILL);
  // Only the end itself counts; the exit status after SIGKILL is not looked at.
  if (auto code = process_->Wait(timeout); !code)
    return Fail("marlix-gui did not end after SIGKILL", code.error());
  return {};
}

}  // namespace marlix::lab
