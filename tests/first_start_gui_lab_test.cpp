// marlix-gui's first hour in the lab, driven through its page server as the page drives it:
// the README's recipe (an ultrapeer marlix-node sharing a file on host 0, marlix-gui on
// host 1 seeded with it) finds the file, and a fresh install with an empty data folder
// finds the network through its built-in host caches, whose names lead to the test's own
// caches on lab hosts (the program sees an /etc/hosts of the test's).
//
//   U 11.0.0.1  ultrapeer marlix-node, configured by the README's JSON; shares one file
//   G 11.0.0.2  marlix-gui seeded with U as the README says
//   H 11.0.0.3  the test's web host cache on port 80
//   F 11.0.0.4  fresh marlix-gui whose host-cache names lead to H
//   C 11.0.0.5  the test's UDP host cache on the built-in caches' ports
//   K 11.0.0.6  fresh marlix-gui whose web caches refuse and whose UDP cache names lead to C
#include <fmt/format.h>
#include <gtest/gtest.h>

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
#include "base/text.h"
#include "lab/host_caches.h"
#include "lab/marlix_gui.h"
#include "lab/marlix_nodes_testing.h"
#include "net/http_client.h"
#include "peers/bootstrap_defaults.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kU = 0, kG = 1, kH = 2, kF = 3, kC = 4, kK = 5;
constexpr std::string_view kSharedName = "lab harbour dawn recording.bin";
constexpr std::string_view kQuery = "harbour dawn recording";
constexpr std::size_t kSharedSize = 256 << 10;

// A program starts within seconds (more under the sanitizers); a session is proven after
// 10 s; a search that found nothing is started again.
constexpr auto kStartWait = 60s;
constexpr auto kJoinWait = 90s;
constexpr auto kFindWait = 120s;
constexpr auto kSearchWait = 30s;
constexpr auto kGuiStopWait = 30s;
constexpr auto kPollInterval = 250ms;

// Polls `probe` until it gives a value or `timeout` passes.
template <class T>
std::optional<T> poll(Duration timeout, const std::function<std::optional<T>()>& probe) {
  return marlix::testing::EventuallyValue<T>(probe, timeout, kPollInterval);
}

// The README's lab recipe: the JSON of the ultrapeer's file and the seed the GUI is given.
struct Recipe {
  std::string node_json;
  std::string seed;
};

Result<Recipe> readRecipe() {
  auto text = ReadFileText(MARLIX_README, 1 << 20);
  if (!text) return Fail("read README.md", text.error());
  Recipe r;
  bool in_json = false;
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (in_json) {
      if (line == "JSON") {
        in_json = false;
        continue;
      }
      r.node_json += std::string(line) + "\n";
    } else if (line.starts_with("cat > /tmp/lab-0.json <<'JSON'")) {
      in_json = true;
    } else if (line.starts_with("echo ") &&
               line.ends_with("> /tmp/lab-gui/data/bootstrap-peers.txt")) {
      r.seed = std::string(TrimSpace(line.substr(5, line.find('>') - 5)));
    }
  }
  if (r.node_json.empty() || r.seed.empty())
    return Fail("README.md no longer holds the lab recipe this test runs");
  return r;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The host name of a web cache's URL.
std::string urlHost(std::string_view url) {
  auto parsed = net::ParseURL(url);
  return parsed ? parsed->host : std::string();
}

// The host part of a UDP cache's "host:port".
std::string entryHost(std::string_view entry) {
  return std::string(entry.substr(0, entry.rfind(':')));
}

class FirstStartGuiLabTest : public lab::MarlixNodesSuite<FirstStartGuiLabTest> {
 protected:
  static void SetUpTestSuite() {
    if (!MakeLab(6, "marlix-first-start-gui", {"lab-0"})) return;
    auto recipe = readRecipe();
    if (!noteSetup(recipe ? Result<>() : Fail(recipe.error()))) return;
    recipe_ = *recipe;
    // The recipe's folders, under the test's root instead of /tmp.
    const std::string lab0 = (root_ / "lab-0").string();
    json u = json::parse(replaceAll(recipe_.node_json, "/tmp/lab-0", lab0), nullptr, false);
    if (!noteSetup(u.is_object() ? Result<>() : Fail("the recipe's JSON does not parse"))) return;
    const fs::path shared = root_ / "lab-0" / "share";
    if (!noteSetup(EnsureDir(shared))) return;
    if (!noteSetup(lab::WriteRandomFile(shared / kSharedName, kSharedSize, 0x686172626f7572)))
      return;
    auto bytes = ReadFileBytes(shared / kSharedName, kSharedSize);
    if (!noteSetup(bytes ? Result<>() : Fail(bytes.error()))) return;
    const Sha1Digest d = Sha1(*bytes);
    content_id_ = fmt::format("{}:{}", EncodeBase32(ByteView(d.data(), d.size())), kSharedSize);
    if (!start(kU, u) || !listening(kU, kStartWait)) return;

    const std::vector<std::string> hosts = {nodes_->address(kU)};
    auto http = lab_->RunIn(
        kH, [&] { return lab::HttpHostCache::Start(fmt::format("{}:80", lab_->ipv4(kH)), hosts); });
    if (!noteSetup(http ? Result<>() : Fail(http.error()))) return;
    if (!noteSetup(*http ? Result<>() : Fail("web host cache", http->error()))) return;
    http_ = std::move(**http);
    // The built-in UDP caches listen on these ports.
    for (std::string_view entry : peers::kDefaultUDPHostCaches) {
      const std::string port(entry.substr(entry.rfind(':') + 1));
      if (std::find(udp_ports_.begin(), udp_ports_.end(), port) != udp_ports_.end()) continue;
      udp_ports_.push_back(port);
      auto udp = lab_->RunIn(kC, [&] {
        return lab::UdpHostCache::Start(fmt::format("{}:{}", lab_->ipv4(kC), port), hosts);
      });
      if (!noteSetup(udp ? Result<>() : Fail(udp.error()))) return;
      if (!noteSetup(*udp ? Result<>() : Fail("UDP host cache", udp->error()))) return;
      udp_.push_back(std::move(**udp));
    }
  }

  static void TearDownTestSuite() {
    MarlixNodesSuite::TearDownTestSuite();
    http_.reset();
    udp_.clear();
  }

  void TearDown() override {
    MarlixNodesSuite::TearDown();
    if (HasFailure() && gui_) std::cerr << "marlix-gui:\n" << gui_->Output();
    if (gui_) {
      auto stopped = gui_->Stop(kGuiStopWait);
      EXPECT_TRUE(stopped) << stopped.error().message();
    }
    gui_.reset();
  }

  // An /etc/hosts in which the built-in web caches' names lead to `web` and the built-in
  // UDP caches' names to `udp`.
  static Result<fs::path> hostsFile(std::string_view name, const std::string& web,
                                    const std::string& udp) {
    std::string text = "127.0.0.1 localhost\n";
    for (std::string_view url : peers::kDefaultHTTPBootstrapURLs)
      text += fmt::format("{} {}\n", web, urlHost(url));
    for (std::string_view entry : peers::kDefaultUDPHostCaches)
      text += fmt::format("{} {}\n", udp, entryHost(entry));
    const fs::path path = root_ / fmt::format("hosts-{}", name);
    if (auto w = WriteFileAtomic(path, AsBytes(text)); !w) return Fail(w.error());
    return path;
  }

  void startGui(int host, lab::MarlixGuiOptions options) {
    auto gui = lab::MarlixGui::Start(*lab_, host, std::move(options));
    ASSERT_TRUE(gui) << gui.error().message();
    gui_ = std::move(*gui);
  }

  // The GUI has a proven session with U, as the Network view shows it.
  void joinsU() {
    ASSERT_TRUE(gui_->Call("SetActiveView", {"network"}));
    auto joined = poll<bool>(kJoinWait, [&]() -> std::optional<bool> {
      auto s = gui_->Call("GetStatus");
      if (!s) return std::nullopt;
      for (const json& p : (*s)["network"]["peers"])
        if (p.value("address", "") == nodes_->address(kU) && p.value("proven", false)) return true;
      return std::nullopt;
    });
    ASSERT_TRUE(joined) << "the program never connected to U";
  }

  // The GUI's search for the shared file finds it, U as its source. The first search goes
  // out once the program is connected; one that ended without the file is started again.
  void findsTheSharedFile() {
    ASSERT_NO_FATAL_FAILURE(joinsU());
    auto found = poll<json>(kFindWait, [&]() -> std::optional<json> {
      auto started = gui_->Call("StartSearch", {std::string(kQuery)});
      if (!started) return std::nullopt;
      const std::string id = (*started)["search_id"];
      auto state = poll<json>(kSearchWait, [&]() -> std::optional<json> {
        auto s = gui_->Call("GetSearch", {id});
        if (!s) return std::nullopt;
        for (const json& r : (*s)["report"]["results"])
          if (r.value("content_id", "") == content_id_) return r;
        if ((*s).value("complete", false)) return json();
        return std::nullopt;
      });
      if (state && !state->is_null()) return state;
      return std::nullopt;
    });
    ASSERT_TRUE(found) << "no search found " << content_id_;
    EXPECT_EQ((*found)["name"], kSharedName);
    bool from_u = false;
    for (const json& e : (*found)["endpoints"]) from_u = from_u || e == nodes_->address(kU);
    EXPECT_TRUE(from_u) << found->dump();
  }

  // The GUI's host-cache request that succeeded, waiting for it.
  std::optional<lab::LogRecord> bootstrapCompleted() {
    return poll<lab::LogRecord>(kJoinWait, [&]() -> std::optional<lab::LogRecord> {
      auto records = lab::LogRecords(gui_->Output(), "bootstrap request completed");
      if (records.empty()) return std::nullopt;
      return records.front();
    });
  }

  static inline Recipe recipe_;
  static inline std::string content_id_;
  static inline std::unique_ptr<lab::HttpHostCache> http_;
  static inline std::vector<std::unique_ptr<lab::UdpHostCache>> udp_;
  static inline std::vector<std::string> udp_ports_;
  std::unique_ptr<lab::MarlixGui> gui_;
};

// The README's commands, run in the lab: the GUI's search finds the ultrapeer's file (the
// ultrapeer answers with the address the GUI's handshake reported).
TEST_F(FirstStartGuiLabTest, TheReadmeRecipeFindsTheSharedFile) {
  const fs::path gui_root = root_ / "lab-gui";
  ASSERT_TRUE(EnsureDir(gui_root / "data"));
  ASSERT_EQ(recipe_.seed, nodes_->address(kU)) << "the README seeds the GUI with host 0's node";
  ASSERT_TRUE(
      WriteFileAtomic(gui_root / "data" / "bootstrap-peers.txt", AsBytes(recipe_.seed + "\n")));
  ASSERT_NO_FATAL_FAILURE(startGui(kG, {.root = gui_root}));
  ASSERT_NO_FATAL_FAILURE(findsTheSharedFile());
}

TEST_F(FirstStartGuiLabTest, AFreshInstallJoinsThroughAWebHostCache) {
  auto hosts = hostsFile("web", lab_->ipv4(kH), lab_->ipv4(kF));
  ASSERT_TRUE(hosts) << hosts.error().message();
  ASSERT_NO_FATAL_FAILURE(startGui(kF, {.root = root_ / "fresh-web", .hosts_file = *hosts}));
  auto completed = bootstrapCompleted();
  ASSERT_TRUE(completed) << "the program never got hosts from a host cache";
  EXPECT_TRUE(lab::AttrStartsWith(*completed, "url", "http://")) << completed->dump();
  EXPECT_EQ(completed->value("candidates", 0), 1) << completed->dump();
  EXPECT_GE(http_->Requests(), 1);
  ASSERT_NO_FATAL_FAILURE(findsTheSharedFile());
}

TEST_F(FirstStartGuiLabTest, AFreshInstallJoinsThroughAUdpHostCache) {
  // The web caches' names lead to the program's own host, where nothing serves HTTP.
  auto hosts = hostsFile("udp", lab_->ipv4(kK), lab_->ipv4(kC));
  ASSERT_TRUE(hosts) << hosts.error().message();
  ASSERT_NO_FATAL_FAILURE(startGui(kK, {.root = root_ / "fresh-udp", .hosts_file = *hosts}));
  auto completed = bootstrapCompleted();
  ASSERT_TRUE(completed) << "the program never got hosts from a host cache";
  EXPECT_TRUE(lab::AttrStartsWith(*completed, "url", "udp://")) << completed->dump();
  EXPECT_EQ(completed->value("fallback_from", ""), "http-bootstrap") << completed->dump();
  EXPECT_EQ(completed->value("candidates", 0), 1) << completed->dump();
  ASSERT_NO_FATAL_FAILURE(findsTheSharedFile());
}

}  // namespace
}  // namespace marlix
