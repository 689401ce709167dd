// marlix-gui in the lab, driven through its page server as the page drives it: the program
// runs its real core on a lab host, joins three unchanged marlix-node processes, and its
// page operations show the peer, find a peer's file, download it and follow a wish to its
// end.
//
//   A 11.0.0.1  ultrapeer
//   W 11.0.0.2  ultrapeer, the sharer's second (a sharer answers only once two of its
//               ultrapeers confirmed its address)
//   C 11.0.0.3  leaf of A and W; shares two files of random bytes
//   G 11.0.0.4  marlix-gui without a display, a leaf of A
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/temp_dir_testing.h"
#include "lab/marlix_nodes_testing.h"
#include "shell/shell_testing.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using shell::testing::HttpRequest;
using shell::testing::RawResponse;
using shell::testing::SendRaw;

constexpr int kA = 0, kW = 1, kC = 2, kG = 3;
constexpr std::int64_t kFileSize = std::int64_t{1} << 20;
constexpr std::string_view kSearchedName = "lab harbour recording.bin";
constexpr std::string_view kWishedName = "lab lighthouse recording.bin";

// Guards against a hang only, each wait ending at its event: sessions count once they held
// for the pool's proof time (10 s); the sanitizers slow everything down. They allow a
// machine ten times slower.
constexpr auto kStartWait = 60s;
constexpr auto kSharerReadyWait = 120s;
constexpr auto kPeerWait = 120s;
constexpr auto kFindWait = 180s;
constexpr auto kDownloadWait = 240s;
// One search of the page: it collects for the core's search time-out, then says it is
// complete.
constexpr auto kSearchWait = 120s;

std::string sha1OfFile(const fs::path& path) {
  auto bytes = ReadFileBytes(path, static_cast<std::size_t>(kFileSize) + 1);
  if (!bytes) return "";
  const Sha1Digest d = Sha1(*bytes);
  return EncodeBase32(ByteView(d.data(), d.size()));
}

// Polls `probe` every 250 ms until it gives a value or `timeout` passes.
template <class T>
std::optional<T> poll(Duration timeout, const std::function<std::optional<T>()>& probe) {
  return marlix::testing::EventuallyValue<T>(probe, timeout, 250ms);
}

class GuiLabTest : public lab::MarlixNodesSuite<GuiLabTest> {
 protected:
  static void SetUpTestSuite() {
    if (!MakeLab(4, "marlix-gui-lab", {"A", "W", "C", ""})) return;
    const fs::path shared = nodes_->home(kC) / "shared";
    if (!noteSetup(EnsureDir(shared))) return;
    if (!noteSetup(lab::WriteRandomFile(shared / kSearchedName, static_cast<std::size_t>(kFileSize),
                                        0x6861726275)))
      return;
    if (!noteSetup(lab::WriteRandomFile(shared / kWishedName, static_cast<std::size_t>(kFileSize),
                                        0x6c69676874)))
      return;
    searched_sha1_ = sha1OfFile(shared / kSearchedName);
    wished_sha1_ = sha1OfFile(shared / kWishedName);

    json c = nodes_->LeafConfig(kC, {kA, kW});
    c["SharedFolders"] = {shared.string()};
    if (!start(kA, nodes_->UltrapeerConfig(kA)) || !start(kW, nodes_->UltrapeerConfig(kW)) ||
        !listening(kA, kStartWait) || !listening(kW, kStartWait) || !start(kC, c))
      return;
    for (std::string_view msg :
         {"public IPv4 Gnutella endpoint verified by backbone peers", "leaf QRP published"}) {
      if (!nodes_->WaitForRecord(kC, msg, kSharerReadyWait)) {
        noteSetup(Fail(fmt::format("C never logged \"{}\"", msg)));
        return;
      }
    }
    noteSetup(startGui());
  }

  static void TearDownTestSuite() {
    if (gui_) {
      gui_->Kill(SIGTERM);
      if (auto code = gui_->Wait(lab::kNodeStopWait); !code || *code != 0)
        ADD_FAILURE() << "marlix-gui did not stop cleanly:\n" << gui_->Output();
    }
    gui_.reset();
    MarlixNodesSuite::TearDownTestSuite();
  }

  void TearDown() override {
    MarlixNodesSuite::TearDown();
    if (HasFailure() && gui_) std::cerr << "marlix-gui:\n" << gui_->Output();
  }

  // G's data root: settings that make it a leaf of A alone on the lab's port, IPv4 only,
  // without port mapping; A as its one seed.
  static Result<> startGui() {
    gui_root_ = root_ / "G";
    const fs::path data = gui_root_ / "data";
    if (auto made = EnsureDir(data); !made) return made;
    const json settings = {{"version", 14},          {"peer_mode", "leaf"},
                           {"peer_target", 1},       {"listen_port", lab::kNodePort},
                           {"network_mode", "ipv4"}, {"upnp_enabled", false}};
    if (auto w = WriteFileAtomic(data / "gui-settings.json", AsBytes(settings.dump())); !w)
      return w;
    const std::string seeds = nodes_->address(kA) + "\n";
    if (auto w = WriteFileAtomic(data / "bootstrap-peers.txt", AsBytes(seeds)); !w) return w;

    auto p = lab_->Spawn(kG, {MARLIX_GUI},
                         {"MARLIX_ROOT=" + gui_root_.string(), "DISPLAY=", "WAYLAND_DISPLAY=",
                          // GTK keeps its one-time allocations to the end of the process.
                          "ASAN_OPTIONS=detect_leaks=0"});
    if (!p) return Fail("start marlix-gui", p.error());
    gui_ = *p;

    // The launch address it prints for the user, exchanged for the session cookie.
    static const std::regex kAddress(R"(http://127\.0\.0\.1:(\d+)(/\?key=[0-9a-f]{64}))");
    std::smatch m;
    auto printed = poll<std::string>(kStartWait, [&]() -> std::optional<std::string> {
      const std::string out = gui_->Output();
      if (std::regex_search(out, m, kAddress)) return m[0].str();
      return std::nullopt;
    });
    if (!printed) return Fail("marlix-gui printed no address:\n" + gui_->Output());
    std::regex_search(*printed, m, kAddress);
    port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    auto res = send(HttpRequest("GET", m[2].str(), {host()}));
    const std::string set = res.Header("Set-Cookie");
    if (res.status != 303 || set.empty())
      return Fail(fmt::format("key exchange answered {} without a cookie", res.status));
    cookie_ = set.substr(0, set.find(';'));
    return {};
  }

  static std::string host() { return fmt::format("Host: 127.0.0.1:{}", port_); }

  // The page server listens on G's loopback: the connection is made inside G's namespace.
  static RawResponse send(const std::string& request) {
    auto res = lab_->RunIn(kG, [&] { return SendRaw(port_, request); });
    return res ? *res : RawResponse{};
  }

  // A page operation through /api/call, as bridge.js makes it: its result, or the
  // operation's error text, or the HTTP failure.
  static Result<json> call(std::string_view method, json args = json::array()) {
    const std::string body = json{{"method", method}, {"args", std::move(args)}}.dump();
    auto res =
        send(HttpRequest("POST", "/api/call",
                         {host(), "Cookie: " + cookie_, "Content-Type: application/json"}, body));
    const std::string text(res.body.begin(), res.body.end());
    if (res.status != 200) return Fail(fmt::format("HTTP {}: {}", res.status, text));
    const json answer = json::parse(text, nullptr, false);
    if (answer.contains("error")) return Fail(answer["error"].get<std::string>());
    if (!answer.contains("result")) return Fail("no result: " + text);
    return answer["result"];
  }

  static json runtimeStatus() {
    auto text = ReadFileText(gui_root_ / "data" / "runtime-status.json", 1 << 20);
    return text ? json::parse(*text, nullptr, false) : json();
  }

  static fs::path downloaded(std::string_view name) { return gui_root_ / "downloads" / name; }

  static inline std::shared_ptr<lab::Process> gui_;
  static inline fs::path gui_root_;
  static inline std::uint16_t port_ = 0;
  static inline std::string cookie_;
  static inline std::string searched_sha1_;
  static inline std::string wished_sha1_;
};

TEST_F(GuiLabTest, TheCoreRunsAndTheStatusShowsItsPeer) {
  auto running = poll<bool>(kStartWait, []() -> std::optional<bool> {
    if (runtimeStatus().value("state", "") == "running") return true;
    return std::nullopt;
  });
  ASSERT_TRUE(running) << runtimeStatus().dump();

  // The peer list comes with the network view only.
  ASSERT_TRUE(call("SetActiveView", {"network"}));
  auto peer = poll<json>(kPeerWait, []() -> std::optional<json> {
    auto s = call("GetStatus");
    if (!s) return std::nullopt;
    for (const json& p : (*s)["network"]["peers"])
      if (p.value("address", "") == nodes_->address(kA)) return p;
    return std::nullopt;
  });
  ASSERT_TRUE(peer) << call("GetStatus").value_or(json()).dump();
  EXPECT_EQ((*call("GetStatus"))["core_state"], "running");

  // A delta from revision 0 is the whole status; it shows the peer too.
  auto delta = call("GetStatusDelta", {0});
  ASSERT_TRUE(delta) << delta.error().message();
  ASSERT_TRUE((*delta)["network_peers"].is_array()) << delta->dump();
  bool seen = false;
  for (const json& p : (*delta)["network_peers"])
    seen = seen || p.value("address", "") == nodes_->address(kA);
  EXPECT_TRUE(seen) << delta->dump();
}

TEST_F(GuiLabTest, ASearchFindsThePeersFileAndQueueingItDownloadsIt) {
  const std::string content_id = fmt::format("{}:{}", searched_sha1_, kFileSize);
  // The first classic search waits for a proven ultrapeer; a search that found nothing is
  // started again until the sharer's hit arrives.
  auto found = poll<json>(kFindWait, [&]() -> std::optional<json> {
    auto started = call("StartSearch", {std::string(kSearchedName)});
    if (!started) return std::nullopt;
    const std::string id = (*started)["search_id"];
    auto state = poll<json>(kSearchWait, [&]() -> std::optional<json> {
      auto s = call("GetSearch", {id});
      if (!s) return std::nullopt;
      for (const json& r : (*s)["report"]["results"])
        if (r.value("content_id", "") == content_id) return r;
      if ((*s).value("complete", false)) return json();
      return std::nullopt;
    });
    if (state && !state->is_null()) return state;
    return std::nullopt;
  });
  ASSERT_TRUE(found) << "no search found " << content_id;
  EXPECT_EQ((*found)["name"], kSearchedName);

  auto queued = call("QueueDownload", {content_id});
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_FALSE(queued->value("finding_sources", false)) << queued->dump();

  auto arrived = poll<bool>(kDownloadWait, [&]() -> std::optional<bool> {
    if (sha1OfFile(downloaded(kSearchedName)) == searched_sha1_) return true;
    return std::nullopt;
  });
  EXPECT_TRUE(arrived) << "the download never completed with SHA-1 " << searched_sha1_;
}

TEST_F(GuiLabTest, AWishIsFoundDownloadedAndEnds) {
  // Nothing known of this SHA-1 yet: the request becomes a wish that the resolver searches.
  auto wished = call("RequestSHA1Download", {wished_sha1_});
  ASSERT_TRUE(wished) << wished.error().message();
  EXPECT_FALSE(wished->value("queued", false)) << wished->dump();
  auto status = call("GetStatus");
  ASSERT_TRUE(status);
  bool listed = false;
  for (const json& w : (*status)["downloads"]["wanted"])
    listed = listed || w.value("sha1", "") == wished_sha1_;
  EXPECT_TRUE(listed) << (*status)["downloads"].dump();

  auto arrived = poll<bool>(kFindWait + kDownloadWait, [&]() -> std::optional<bool> {
    if (sha1OfFile(downloaded(kWishedName)) == wished_sha1_) return true;
    return std::nullopt;
  });
  ASSERT_TRUE(arrived) << "the wish was never downloaded";
  // The wish ends once its file is here (the resolver ends it when it queues the file, the
  // completion at the latest); it must not come back.
  auto cleared = poll<bool>(kPeerWait, [&]() -> std::optional<bool> {
    auto s = call("GetStatus");
    if (!s) return std::nullopt;
    for (const json& w : (*s)["downloads"]["wanted"])
      if (w.value("sha1", "") == wished_sha1_) return std::nullopt;
    return true;
  });
  EXPECT_TRUE(cleared) << call("GetStatus").value_or(json())["downloads"].dump();
}

// Started from a terminal with its output piped into a program that has ended (a pager the
// user quit), the program goes on: the address and the log lines it can no longer print are
// lost, not the program. Its log file still has them.
TEST(GuiProgramTest, OutputNobodyReadsDoesNotEndTheProgram) {
  if (auto why = lab::Lab::Unavailable()) GTEST_SKIP() << *why;
  auto made = lab::Lab::Create(1);
  ASSERT_TRUE(made) << made.error().message();
  std::unique_ptr<lab::Lab> lab = std::move(*made);
  testing::TempDir root;
  const fs::path data = root / "data";
  ASSERT_TRUE(EnsureDir(data));
  const json settings = {{"version", 14},
                         {"peer_mode", "leaf"},
                         {"peer_target", 1},
                         {"network_mode", "ipv4"},
                         {"upnp_enabled", false}};
  ASSERT_TRUE(WriteFileAtomic(data / "gui-settings.json", AsBytes(settings.dump())));

  auto p = lab->Spawn(0, {MARLIX_GUI},
                      {"MARLIX_ROOT=" + root.path().string(),
                       "DISPLAY=", "WAYLAND_DISPLAY=", "ASAN_OPTIONS=detect_leaks=0"},
                      {.output_unread = true});
  ASSERT_TRUE(p) << p.error().message();
  std::shared_ptr<lab::Process> gui = *p;
  auto state = [&] {
    auto text = ReadFileText(data / "runtime-status.json", 1 << 20);
    const json status = text ? json::parse(*text, nullptr, false) : json();
    return status.is_object() ? status.value("state", "") : std::string();
  };
  // Every log record goes to the pipe too, so a program that dies of it never runs.
  auto running = poll<bool>(kStartWait, [&]() -> std::optional<bool> {
    if (auto ended = gui->Wait(Duration::zero())) return false;
    if (state() == "running") return true;
    return std::nullopt;
  });
  ASSERT_TRUE(running) << "marlix-gui never came up";
  ASSERT_TRUE(*running) << "marlix-gui ended with code " << *gui->Wait(Duration::zero());
  EXPECT_FALSE(ReadFileText(root / "logs" / "marlix.log", 1 << 24).value_or("").empty());

  gui->Kill(SIGTERM);
  auto code = gui->Wait(lab::kNodeStopWait);
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(state(), "stopped");
  EXPECT_TRUE(lab->Close());
}

}  // namespace
}  // namespace marlix
