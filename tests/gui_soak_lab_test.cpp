// marlix-gui through hours of use, in the lab: round after round the page's work is done as
// the page does it, and the program must give back the descriptors and threads each round
// took. A desktop program runs for days; one descriptor or thread kept per search, download
// or page connection would end it.
//
//   A 11.0.0.1  ultrapeer
//   W 11.0.0.2  ultrapeer, restarted in some rounds (G's peers change)
//   C 11.0.0.3  leaf of A and W; shares a few small files
//   G 11.0.0.4  marlix-gui without a display, a leaf of A and W
//
// Each round: three searches are opened and their results fetched as the page fetches them
// (delta long polls, the tab looked at in the foreground, the others in the background);
// one poll is cut off by a tab that closes mid-wait; a found file is queued, downloaded, and
// taken off the completed list (one entry, or all) and off the disk as a user would; the
// tabs are kept in the search workspace while open and leave it when closed; the
// status is polled as the page does, one poll cut mid-answer, a burst of more page
// connections than the server has workers, and a keep-alive connection the page never
// closes. Once G has settled (its queue is empty, both ultrapeers are its peers again, and
// it holds no connection to the sharer nor any page connection) its descriptor count,
// thread count and resident memory are read from /proc.
//
// The first round's figures are the baseline: the first search, download and page burst
// start what the program keeps for its run. After the last round the descriptor and thread
// counts must be no higher, with one allowance: the page server's workers (threads named
// page-worker) are a pool of at most kPageServerWorkers, started as connections need them
// and ended after 30 idle seconds, so how many are alive at a reading depends on when the
// last burst was; they are counted apart and held to the pool's bound. Memory is printed,
// not asserted (the sanitizers' quarantine grows regardless of leaks).
// MARLIX_GUI_SOAK_ROUNDS sets the number of rounds (a long soak, best on a Release tree);
// the figures are printed after the first round, every tenth and the last.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/eventually_testing.h"
#include "base/files.h"
#include "lab/marlix_gui.h"
#include "lab/marlix_nodes_testing.h"
#include "lab/process.h"
#include "lab/socket.h"
#include "shell/page_server.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::Socket;
using nlohmann::json;

constexpr int kA = 0, kW = 1, kC = 2, kG = 3;
// Rounds of the ctest: the baseline, then each kind of round once more.
constexpr int kDefaultRounds = 4;

// The sharer's files, downloaded in turn: each comes back after a few rounds, once G has
// deleted its copy. Each name is the words every file has and a word of its own.
constexpr std::string_view kCommonWords[] = {"soak", "field", "reel", "take", "tape", "loop"};
constexpr std::string_view kOwnWords[] = {"amber", "cobalt", "juniper"};
constexpr std::size_t kFileSize = 48 * 1024;
constexpr std::string_view kNoMatch = "quartz zeppelin";

std::string fileName(std::size_t file) {
  std::string name;
  for (std::string_view w : kCommonWords) name += fmt::format("{} ", w);
  return fmt::format("{}{}.bin", name, kOwnWords[file]);
}

// The program sends a text to its ultrapeers once per half hour (GUESS only otherwise), so
// every search of the soak is a text of its own: the k-th of the common words' ordered
// selections (1956 of them), which every file matches.
std::string commonPhrase(std::size_t k) {
  static const std::vector<std::string> phrases = [] {
    std::vector<std::string> out;
    const std::size_t n = std::size(kCommonWords);
    std::vector<std::size_t> pick;
    std::vector<bool> used(n, false);
    std::function<void(std::size_t)> grow = [&](std::size_t length) {
      if (pick.size() == length) {
        std::string text;
        for (std::size_t i : pick)
          text += fmt::format("{}{}", text.empty() ? "" : " ", kCommonWords[i]);
        out.push_back(std::move(text));
        return;
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (used[i]) continue;
        used[i] = true;
        pick.push_back(i);
        grow(length);
        pick.pop_back();
        used[i] = false;
      }
    };
    for (std::size_t length = 1; length <= n; ++length) grow(length);
    return out;
  }();
  return phrases[k % phrases.size()];
}
// More page connections at once than the server has workers.
constexpr std::size_t kBurst = shell::kPageServerWorkers + 8;
// Keep-alive connections the page left open, held at once.
constexpr std::size_t kHeldConnections = 16;

// Guards against a hang only; each wait ends at its event (a session counts once it held
// for the pool's proof time, 10 s; the sanitizers slow everything down).
constexpr auto kStartWait = 60s;
constexpr auto kReadyWait = 120s;
constexpr auto kFindWait = 180s;
constexpr auto kDownloadWait = 240s;
constexpr auto kSettleWait = 120s;
// Between two status polls of a wait, as the page's own polls are spaced.
constexpr auto kPagePollInterval = 250ms;

// How a round goes.
struct RoundKind {
  bool clear_all;     // the completed list is cleared whole (else its one entry is removed)
  bool restart_peer;  // W stops and starts again once the download is done
};
constexpr RoundKind kKinds[] = {
    {.clear_all = false, .restart_peer = false},
    {.clear_all = true, .restart_peer = true},
    {.clear_all = true, .restart_peer = false},
};

// The page server's workers among a process's threads.
int pageWorkers(const lab::ProcessFigures& f) {
  auto it = f.thread_names.find("page-worker");
  return it == f.thread_names.end() ? 0 : it->second;
}

std::string describe(const lab::ProcessFigures& f) {
  std::string out = fmt::format("{} descriptors, {} threads ({} page workers):", f.fds, f.threads,
                                pageWorkers(f));
  for (const auto& [name, n] : f.thread_names) out += fmt::format(" {}x{}", name, n);
  return out;
}

std::string sha1OfFile(const fs::path& path) {
  auto bytes = ReadFileBytes(path, kFileSize + 1);
  if (!bytes) return "";
  const Sha1Digest d = Sha1(*bytes);
  return EncodeBase32(ByteView(d.data(), d.size()));
}

// ---- Page connections of the test's own, for what a page does that a plain call does not ----

// A connection from G's namespace to the page server; its reads and writes bounded.
Socket connectPage(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.ok()) return s;
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in dst{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return Socket();
  return s;
}

bool sendText(const Socket& s, std::string_view text) {
  return ::send(s.fd(), text.data(), text.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(text.size());
}

// Reads until the peer closes or `enough` bytes came; what came.
std::string readUpTo(const Socket& s, std::size_t enough) {
  std::string got;
  char buf[16384];
  while (got.size() < enough) {
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

class GuiSoakLabTest : public lab::MarlixNodesSuite<GuiSoakLabTest> {
 protected:
  static void SetUpTestSuite() {
    if (!MakeLab(4, "marlix-gui-soak", {"A", "W", "C", ""})) return;
    const fs::path shared = nodes_->home(kC) / "shared";
    if (!noteSetup(EnsureDir(shared))) return;
    for (std::size_t f = 0; f < std::size(kOwnWords); ++f) {
      if (!noteSetup(lab::WriteRandomFile(shared / fileName(f), kFileSize, 0x736f616b + f))) return;
      sha1s_.push_back(sha1OfFile(shared / fileName(f)));
    }
    json c = nodes_->LeafConfig(kC, {kA, kW});
    c["SharedFolders"] = {shared.string()};
    if (!start(kA, nodes_->UltrapeerConfig(kA)) || !start(kW, nodes_->UltrapeerConfig(kW)) ||
        !listening(kA, kStartWait) || !listening(kW, kStartWait) || !start(kC, c))
      return;
    for (std::string_view msg :
         {"public IPv4 Gnutella endpoint verified by backbone peers", "leaf QRP published"}) {
      if (!nodes_->WaitForRecord(kC, msg, kReadyWait)) {
        noteSetup(Fail(fmt::format("C never logged \"{}\"", msg)));
        return;
      }
    }
    noteSetup(startGui());
  }

  static void TearDownTestSuite() {
    held_.clear();
    if (gui_) {
      if (auto stopped = gui_->Stop(lab::kNodeStopWait); !stopped)
        ADD_FAILURE() << stopped.error().message();
    }
    gui_.reset();
    MarlixNodesSuite::TearDownTestSuite();
  }

  void TearDown() override {
    MarlixNodesSuite::TearDown();
    if (HasFailure() && gui_) std::cerr << "marlix-gui:\n" << gui_->Output();
  }

  // G's data root: a leaf of A and W on the lab's port, IPv4 only, without port mapping;
  // A and W its seeds.
  static Result<> startGui() {
    const fs::path root = root_ / "G";
    const fs::path data = root / "data";
    if (auto made = EnsureDir(data); !made) return made;
    const json settings = {{"version", 14},          {"peer_mode", "leaf"},
                           {"peer_target", 2},       {"listen_port", lab::kNodePort},
                           {"network_mode", "ipv4"}, {"upnp_enabled", false}};
    if (auto w = WriteFileAtomic(data / "gui-settings.json", AsBytes(settings.dump())); !w)
      return w;
    const std::string seeds = nodes_->address(kA) + "\n" + nodes_->address(kW) + "\n";
    if (auto w = WriteFileAtomic(data / "bootstrap-peers.txt", AsBytes(seeds)); !w) return w;
    auto gui = lab::MarlixGui::Start(*lab_, kG, {.root = root});
    if (!gui) return Fail(gui.error());
    gui_ = std::move(*gui);
    return {};
  }

  static Result<json> call(std::string_view method, json args = json::array()) {
    return gui_->Call(method, std::move(args));
  }

  // The raw request of a page operation; `keep_alive` leaves the connection open after it.
  static std::string callRequest(std::string_view method, const json& args, bool keep_alive) {
    const std::string body = json{{"method", method}, {"args", args}}.dump();
    return fmt::format(
        "POST /api/call HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: {}\r\n\r\n{}",
        gui_->port(), gui_->cookie(), body.size(), keep_alive ? "keep-alive" : "close", body);
  }

  // The page's status poll: a delta from the revision held, merged into the lists held.
  static Result<> pollStatus() {
    auto answer = call("GetStatusDelta", {revision_});
    if (!answer) return Fail("status poll", answer.error());
    for (const char* key : {"network_peers", "download_items", "completed"}) {
      if (answer->contains(key)) lists_[key] = (*answer)[key];
    }
    revision_ = answer->value("revision", std::uint64_t{0});
    return {};
  }

  // Polls the status as the page does until `done` holds of the lists held.
  static bool pollUntil(Duration timeout, const std::function<bool()>& done) {
    auto met = testing::EventuallyValue<bool>(
        [&]() -> std::optional<bool> {
          if (pollStatus() && done()) return true;
          return std::nullopt;
        },
        timeout, kPagePollInterval);
    return met.has_value();
  }

  static bool listed(const char* list, const char* field, std::string_view value) {
    for (const json& e : lists_[list])
      if (e.value(field, "") == value) return true;
    return false;
  }

  // Both ultrapeers are G's peers, their sessions proven: a peer dropped before its proof
  // counts as a failure, and G rightly waits ever longer for a peer that keeps failing.
  static bool bothPeersProven() {
    int proven = 0;
    for (const json& p : lists_["network_peers"]) {
      const std::string address = p.value("address", "");
      if ((address == nodes_->address(kA) || address == nodes_->address(kW)) &&
          p.value("proven", false))
        ++proven;
    }
    return proven == 2;
  }

  // One search tab's poll as the page makes it: the delta since the tab's revision, in the
  // foreground for the tab looked at.
  struct Tab {
    std::string id{};
    std::uint64_t revision = 0;
    std::set<std::string> found{};
    bool complete = false;
    json results = json::array();
  };
  static Result<> pollTab(Tab& tab, bool foreground) {
    auto answer =
        call(foreground ? "GetSearchDelta" : "GetSearchBackgroundDelta", {tab.id, tab.revision});
    if (!answer) return Fail("search poll", answer.error());
    tab.revision = answer->value("revision", tab.revision);
    tab.complete = answer->value("complete", false);
    for (const json& r : (*answer)["report"]["results"]) {
      if (tab.found.insert(r.value("content_id", "")).second) tab.results.push_back(r);
    }
    return {};
  }

  // The page's ways of going away, against the page server: a status poll cut off
  // mid-answer, a search poll whose tab closes while it waits, a burst of connections, and
  // a keep-alive connection left open (held by the test to its end; G must let it go).
  static void pageGoesAway(const std::string& waiting_search) {
    auto done = lab_->RunIn(kG, [&]() -> Result<> {
      {
        Socket s = connectPage(gui_->port());
        if (!s.ok() || !sendText(s, callRequest("GetStatusDelta", {0}, true)))
          return Fail("cut poll: no connection");
        // A few bytes of the answer, then a reset.
        if (readUpTo(s, 16).empty()) return Fail("cut poll: no answer");
        s.Reset();
      }
      {
        // A revision the search never reaches: the poll waits for a change.
        Socket s = connectPage(gui_->port());
        if (!s.ok() ||
            !sendText(s, callRequest("GetSearchDelta", {waiting_search, 1u << 30}, true)))
          return Fail("closed tab: no connection");
        s.Reset();
      }
      std::vector<Socket> burst;
      for (std::size_t i = 0; i < kBurst; ++i) {
        Socket s = connectPage(gui_->port());
        if (!s.ok() || !sendText(s, callRequest("GetStatusDelta", {i % 2 ? 0 : revision_}, false)))
          return Fail(fmt::format("burst: connection {} failed", i));
        burst.push_back(std::move(s));
      }
      for (std::size_t i = 0; i < burst.size(); ++i) {
        const std::string got = readUpTo(burst[i], SIZE_MAX);
        if (!got.starts_with("HTTP/1.1 200"))
          return Fail(fmt::format("burst: answer {}: {}", i, got.substr(0, 80)));
      }
      Socket kept = connectPage(gui_->port());
      if (!kept.ok() || !sendText(kept, callRequest("GetStatusDelta", {revision_}, true)))
        return Fail("keep-alive: no connection");
      char buf[64];
      if (::recv(kept.fd(), buf, sizeof buf, 0) <= 0) return Fail("keep-alive: no answer");
      // The test's own descriptors stay few however long the soak runs.
      if (held_.size() == kHeldConnections) held_.erase(held_.begin());
      held_.push_back(std::move(kept));
      return {};
    });
    ASSERT_TRUE(done);
    ASSERT_TRUE(*done) << done->error().message();
  }

  static void runRound(int r) {
    const RoundKind& kind = kKinds[r % std::size(kKinds)];
    const std::size_t file = static_cast<std::size_t>(r) % std::size(kOwnWords);
    const std::string name = fileName(file);
    const std::string content_id = fmt::format("{}:{}", sha1s_[file], kFileSize);

    ASSERT_TRUE(call("SetActiveView", {"search"}));
    // The round's file by its own word, every file by words they share, and nothing: a
    // search that ended before its results were found is closed as a tab is and started
    // again (the first waits for a proven ultrapeer).
    Tab by_name, by_word, nothing;
    const bool found = testing::Eventually(
        [&] {
          for (Tab* tab : {&by_name, &by_word, &nothing}) {
            if (!tab->id.empty() && !tab->complete) continue;
            if (!tab->id.empty()) (void)call("CloseSearch", {tab->id});
            const std::size_t k = phrases_++;
            const std::string query = tab == &by_name
                                          ? fmt::format("{} {}", kOwnWords[file], commonPhrase(k))
                                      : tab == &by_word ? commonPhrase(k)
                                                        : fmt::format("{} {}", kNoMatch, k);
            auto started = call("StartSearch", {query});
            if (!started) return false;
            *tab = Tab{.id = (*started)["search_id"]};
          }
          for (Tab* tab : {&by_name, &by_word, &nothing}) {
            if (!pollTab(*tab, tab == &by_name)) return false;
          }
          if (!pollStatus()) return false;
          return by_name.found.contains(content_id) && by_word.found.contains(content_id);
        },
        kFindWait);
    ASSERT_TRUE(found) << "round " << r << ": no search found " << name;
    EXPECT_TRUE(nothing.found.empty()) << "round " << r;

    auto queued = call("QueueDownload", {content_id});
    ASSERT_TRUE(queued) << "round " << r << ": " << queued.error().message();
    // The page keeps its tabs with their results in the workspace while they are open.
    json tabs = json::array(), order = json::array();
    for (const Tab* tab : {&by_name, &by_word, &nothing}) {
      tabs.push_back({{"id", tab->id}, {"results", tab->results}});
      order.push_back(tab->id);
    }
    auto saved = call("SaveSearchWorkspaceDelta",
                      {json{{"version", 1}, {"upserts", tabs}, {"tab_order", order}}.dump()});
    ASSERT_TRUE(saved) << "round " << r << ": " << saved.error().message();
    pageGoesAway(nothing.id);
    if (::testing::Test::HasFatalFailure()) return;
    for (Tab* tab : {&by_name, &by_word, &nothing}) ASSERT_TRUE(call("CloseSearch", {tab->id}));
    // Closed tabs leave the workspace: by a change list, or by a whole save of what is left
    // (nothing), as a page that was reloaded saves.
    if (kind.clear_all) {
      saved =
          call("SaveSearchWorkspace", {std::string(R"({"version":1,"active_id":"","tabs":[]})")});
    } else {
      const json removal = {{"version", 1}, {"remove_ids", order}, {"tab_order", json::array()}};
      saved = call("SaveSearchWorkspaceDelta", {removal.dump()});
    }
    ASSERT_TRUE(saved) << "round " << r << ": " << saved.error().message();

    // The download ends on the completed list, as the page shows it.
    ASSERT_TRUE(call("SetActiveView", {"downloads"}));
    ASSERT_TRUE(
        pollUntil(kDownloadWait, [&] { return listed("completed", "content_id", content_id); }))
        << "round " << r << ": " << name << " never completed";
    const fs::path copy = gui_->root() / "downloads" / name;
    EXPECT_EQ(sha1OfFile(copy), sha1s_[file]) << "round " << r;

    // Off the list and off the disk, so that a later round downloads it again.
    if (kind.clear_all) {
      ASSERT_TRUE(call("ClearCompletedDownloads"));
    } else {
      std::string id;
      for (const json& e : lists_["completed"])
        if (e.value("content_id", "") == content_id) id = e.value("id", "");
      ASSERT_TRUE(call("RemoveCompletedDownload", {id}));
    }
    std::error_code ec;
    fs::remove(copy, ec);
    ASSERT_TRUE(call("RescanSharedFiles"));

    if (kind.restart_peer) {
      ASSERT_TRUE(nodes_->Stop(kW, kStopWait));
      ASSERT_TRUE(nodes_->Start(kW, nodes_->UltrapeerConfig(kW)));
    }
  }

  // G has settled: no tab in the workspace, nothing queued or listed as completed, both
  // ultrapeers are its proven peers, and it holds no connection to the sharer nor any page
  // connection.
  static void settle(int r) {
    auto workspace = call("LoadSearchWorkspace");
    ASSERT_TRUE(workspace) << "round " << r << ": " << workspace.error().message();
    EXPECT_EQ(json::parse(workspace->get<std::string>())["tabs"], json::array()) << "round " << r;
    ASSERT_TRUE(call("SetActiveView", {"network"}));
    ASSERT_TRUE(pollUntil(kSettleWait,
                          [&] {
                            return lists_["download_items"].empty() &&
                                   lists_["completed"].empty() && bothPeersProven();
                          }))
        << "round " << r << ": " << json(lists_).dump();
    const pid_t pid = gui_->pid();
    ASSERT_TRUE(testing::Eventually(
        [&] {
          for (const lab::TcpConnection& e : lab::OpenTcpConnections(pid)) {
            if (e.remote_ip == nodes_->address(kC)) return false;
            if (e.local_ip == "127.0.0.1" && e.local_port == gui_->port()) return false;
          }
          return true;
        },
        kSettleWait))
        << "round " << r << ": G holds a connection of the round";
  }

  static inline std::unique_ptr<lab::MarlixGui> gui_;
  static inline std::vector<std::string> sha1s_;
  static inline std::uint64_t revision_ = 0;
  static inline std::size_t phrases_ = 0;
  static inline std::map<std::string, json> lists_;
  static inline std::vector<Socket> held_;
};

int roundsToRun() {
  const char* text = std::getenv("MARLIX_GUI_SOAK_ROUNDS");
  const int n = text ? std::atoi(text) : 0;
  return n > 1 ? n : kDefaultRounds;
}

void print(int r, const lab::ProcessFigures& f) {
  std::cout << fmt::format("round {:4} G: fds {:4} threads {:4} (page workers {:2}) rss {:7} KiB\n",
                           r, f.fds, f.threads, pageWorkers(f), f.rss_kib)
            << std::flush;  // a long soak is watched while it runs
}

TEST_F(GuiSoakLabTest, HoursOfPageUseLeaveNoDescriptorsOrThreadsBehind) {
  const int rounds = roundsToRun();
  const pid_t pid = gui_->pid();
  lab::ProcessFigures base, last;
  for (int r = 0; r < rounds; ++r) {
    runRound(r);
    ASSERT_FALSE(HasFailure()) << "round " << r;
    settle(r);
    ASSERT_FALSE(HasFailure()) << "round " << r;
    last = lab::ReadProcessFigures(pid);
    if (r == 0) base = last;
    if (r == 0 || (r + 1) % 10 == 0 || r == rounds - 1) print(r + 1, last);
  }
  // A thread or descriptor of the last round may end just after the settling: the counts
  // come back shortly, or never when something holds them.
  auto others = [](const lab::ProcessFigures& f) { return f.threads - pageWorkers(f); };
  EXPECT_TRUE(testing::Eventually(
      [&] {
        last = lab::ReadProcessFigures(pid);
        return last.fds <= base.fds && others(last) <= others(base) &&
               pageWorkers(last) <= static_cast<int>(shell::kPageServerWorkers);
      },
      kSettleWait))
      << "after round 1: " << describe(base) << "\nat the end: " << describe(last);
}

}  // namespace
}  // namespace marlix
