// marlix-gui killed (SIGKILL, as a pulled plug) at random moments, round after round, on
// one data root: while its downloads write their chunks and records, while they are
// published, paused, resumed, cancelled or re-prioritised, while a shared folder is added
// and hashed, while settings are saved. Each restart must come up and tell the truth: what
// an answered operation promised is kept, what it removed stays away, and no litter grows.
//
//   S 11.0.0.1  marlix-node ultrapeer sharing files of random bytes over a limited link
//   G 11.0.0.2  marlix-gui without a display, a leaf seeded with S
//
// MARLIX_CRASH_ROUNDS and MARLIX_CRASH_SEED make a longer or another run; a failure names
// the seed and the round.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/text.h"
#include "lab/marlix_gui.h"
#include "lab/marlix_nodes_testing.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kS = 0, kG = 1;
// What the link to G carries: the files take a few seconds each, so kills land mid-transfer.
constexpr std::string_view kLinkRate = "16mbit";
struct SharedSpec {
  std::string_view name;
  std::size_t size;
};
constexpr SharedSpec kShared[] = {
    {"crash harbour tide.bin", 512 << 10},   {"crash lighthouse keeper.bin", 768 << 10},
    {"crash fog signal.bin", 1 << 20},       {"crash gull colony.bin", 1536 << 10},
    {"crash breakwater storm.bin", 2 << 20}, {"crash pilot boat.bin", 3 << 20}};
// Folders G may share, each with small files.
constexpr int kFolders = 2;
constexpr int kFilesPerFolder = 3;

constexpr int kDefaultRounds = 6;
constexpr std::uint64_t kDefaultSeed = 0x6372617368;
// Most steps of recorded download progress a round waits for before its kill.
constexpr int kMaxKillProgressSteps = 4;
// Temporary files that a killed writer may leave, across the whole root: bounded, whatever
// the number of rounds.
constexpr std::size_t kMaxTempFiles = 12;

// Guards against a hang only, each wait ending at its event; the sanitizers slow
// everything down. They allow a machine ten times slower.
constexpr auto kStartWait = 60s;
constexpr auto kStatusWait = 120s;
constexpr auto kSettleWait = 120s;
constexpr auto kFinishWait = 600s;
constexpr auto kKillWait = 30s;
constexpr auto kGuiStopWait = 120s;
constexpr auto kPollInterval = 100ms;

template <class T>
std::optional<T> poll(Duration timeout, const std::function<std::optional<T>()>& probe) {
  return marlix::testing::EventuallyValue<T>(probe, timeout, kPollInterval);
}

std::string sha1Of(const fs::path& path, std::size_t limit) {
  auto bytes = ReadFileBytes(path, limit);
  if (!bytes) return "";
  const Sha1Digest d = Sha1(*bytes);
  return EncodeBase32(ByteView(d.data(), d.size()));
}

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  auto n = ParseInt64(v);
  return n && *n >= 0 ? static_cast<std::uint64_t>(*n) : fallback;
}

struct Content {
  std::string name;
  std::string sha1;
  std::int64_t size = 0;
  std::string id() const { return fmt::format("{}:{}", sha1, size); }
};

// What the user was told of one download.
struct Promise {
  enum Fate { kNever, kQueued, kCancelled, kCompleted } fate = kNever;
  bool paused = false;
  std::string priority = "normal";
  // An operation on it was under way when the program died: either outcome may stand, and
  // the next start tells which.
  bool uncertain = false;
};

// What the user was told of the settings the rounds change.
struct SettingsPromise {
  std::string theme;            // "": as the program first had it
  std::int64_t batch = -1;      // -1: never set
  std::int64_t downloads = -1;  // -1: never set
  std::set<std::string> folders;
  // Values a change under way at the kill may have left instead.
  std::set<std::string> theme_also;
  std::set<std::int64_t> batch_also, downloads_also;
  std::set<std::string> folder_uncertain;
};

class CrashLabTest : public lab::MarlixNodesSuite<CrashLabTest> {
 protected:
  static void SetUpTestSuite() {
    if (!MakeLab(2, "marlix-crash-lab", {"S", ""})) return;
    const fs::path shared = nodes_->home(kS) / "shared";
    if (!noteSetup(EnsureDir(shared))) return;
    std::uint64_t seed = 0x736861726564;
    for (const SharedSpec& f : kShared) {
      if (!noteSetup(lab::WriteRandomFile(shared / f.name, f.size, ++seed))) return;
      contents_.push_back({std::string(f.name), sha1Of(shared / f.name, f.size + 1),
                           static_cast<std::int64_t>(f.size)});
    }
    json c = nodes_->UltrapeerConfig(kS);
    c["SharedFolders"] = {shared.string()};
    if (!start(kS, c) || !listening(kS, kStartWait)) return;
    // The bulk towards G held to kLinkRate; small packets pass ahead of it.
    if (!noteSetup(lab_->LimitLinkTo(kG, kLinkRate))) return;

    gui_root_ = root_ / "G";
    for (int f = 0; f < kFolders; ++f) {
      const fs::path dir = root_ / fmt::format("library-{}", f);
      if (!noteSetup(EnsureDir(dir))) return;
      for (int i = 0; i < kFilesPerFolder; ++i) {
        if (!noteSetup(lab::WriteRandomFile(dir / fmt::format("sketch {}-{}.bin", f, i), 48 << 10,
                                            0x666f6c646572 + f * 16 + i)))
          return;
      }
      folders_.push_back(dir.string());
    }
    const fs::path data = gui_root_ / "data";
    if (!noteSetup(EnsureDir(data))) return;
    const json settings = {{"version", 14},          {"peer_mode", "leaf"},
                           {"peer_target", 1},       {"listen_port", lab::kNodePort},
                           {"network_mode", "ipv4"}, {"upnp_enabled", false}};
    if (!noteSetup(WriteFileAtomic(data / "gui-settings.json", AsBytes(settings.dump())))) return;
    noteSetup(WriteFileAtomic(data / "bootstrap-peers.txt", AsBytes(nodes_->address(kS) + "\n")));
  }

  static void TearDownTestSuite() {
    gui_.reset();
    MarlixNodesSuite::TearDownTestSuite();
  }

  void TearDown() override {
    MarlixNodesSuite::TearDown();
    if (HasFailure() && gui_) std::cerr << "marlix-gui:\n" << gui_->Output();
  }

  static fs::path downloadsDir() { return gui_root_ / "downloads"; }
  static fs::path stateDir() { return gui_root_ / "data" / "download-state"; }

  // A result as the page sends it back to queue it: S as its one source.
  std::string shownResult(const Content& c) const {
    const json r = {{"content_id", c.id()},
                    {"name", c.name},
                    {"size", c.size},
                    {"endpoints", {nodes_->address(kS)}}};
    return "marlix-result:" + r.dump();
  }

  Result<> startGui() {
    gui_.reset();
    auto g = lab::MarlixGui::Start(*lab_, kG, {.root = gui_root_, .start_timeout = kStartWait});
    if (!g) return Fail(g.error());
    gui_ = std::move(*g);
    return {};
  }

  // The status once the core runs.
  json runningStatus() {
    auto s = poll<json>(kStatusWait, [&]() -> std::optional<json> {
      auto st = gui_->Call("GetStatus");
      if (st && (*st).value("core_state", "") == "running") return *st;
      return std::nullopt;
    });
    return s.value_or(json());
  }

  // The files of the downloads folder (the part files and hidden ones aside) by content.
  std::map<std::string, std::vector<std::string>> publishedFiles() {
    std::map<std::string, std::vector<std::string>> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(downloadsDir(), ec)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || name.starts_with(".")) continue;
      const auto size = static_cast<std::int64_t>(e.file_size(ec));
      out[fmt::format("{}:{}", sha1Of(e.path(), static_cast<std::size_t>(size) + 1), size)]
          .push_back(name);
    }
    return out;
  }

  // Temporary files of atomic writes, anywhere below the root.
  std::vector<std::string> litter() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(gui_root_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.ends_with(".tmp")) out.push_back(it->path().string());
    }
    return out;
  }

  // The names of the published files.
  std::set<std::string> publishedNames() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(downloadsDir(), ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(".")) out.insert(name);
    }
    return out;
  }

  // What the downloads have recorded and published so far: each state file with the time it
  // was last replaced, and the published files. It changes as chunks land.
  std::map<std::string, fs::file_time_type> progressMarks() {
    std::map<std::string, fs::file_time_type> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(stateDir(), ec)) {
      std::error_code time_ec;
      out[e.path().filename().string()] = fs::last_write_time(e.path(), time_ec);
    }
    for (const std::string& name : publishedNames()) out["published " + name] = {};
    return out;
  }

  // Waits until the downloads record progress (a chunk, a publication) or `stop` is set.
  // Whether progress came.
  bool awaitProgress(const std::atomic<bool>& stop) {
    const auto before = progressMarks();
    auto moved = poll<bool>(kSettleWait, [&]() -> std::optional<bool> {
      if (progressMarks() != before) return true;
      if (stop) return false;
      return std::nullopt;
    });
    return moved.value_or(false);
  }

  // Whether a download the user left queued and not paused is still to arrive.
  bool anyDownloadRunning() {
    const std::set<std::string> published = publishedNames();
    for (std::size_t i = 0; i < promises_.size(); ++i) {
      const Promise& p = promises_[i];
      if (p.fate == Promise::kQueued && !p.paused && !published.contains(contents_[i].name))
        return true;
    }
    return false;
  }

  // The part files and download states of the known contents that no listed download owns.
  std::vector<std::string> orphans(const json& downloads) {
    std::vector<std::string> out;
    for (const Content& c : contents_) {
      if (findItem(downloads, c)) continue;
      for (const fs::path& f :
           {downloadsDir() / (".marlix-" + c.sha1 + ".part"), stateDir() / (c.sha1 + ".json"),
            stateDir() / (c.sha1 + ".pause"), stateDir() / (c.sha1 + ".cancel")}) {
        if (fs::exists(f)) out.push_back(f.string());
      }
    }
    return out;
  }

  std::string logs() {
    std::string all = gui_->Output();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(gui_root_ / "logs", ec)) {
      if (auto t = ReadFileText(e.path(), 64 << 20)) all += *t;
    }
    return all;
  }

  // Every promise against what the restarted program shows and what lies on disk; adopts
  // what it finds where the promise allowed either outcome.
  void checkPromises(const std::string& where) {
    SCOPED_TRACE(where);
    json status = runningStatus();
    ASSERT_FALSE(status.is_null()) << "the status never showed a running core:\n" << gui_->Output();

    const auto files = publishedFiles();
    for (const auto& [id, names] : files) {
      const bool known = std::any_of(contents_.begin(), contents_.end(),
                                     [&](const Content& c) { return c.id() == id; });
      EXPECT_TRUE(known) << "a file of unknown content in the downloads folder: " << names[0];
      EXPECT_EQ(names.size(), 1u) << "published more than once: " << fmt::format("{}", names);
    }

    // A download the queue has not settled yet may complete meanwhile: the lists are read
    // again until the promises hold or only a hang would still change them.
    std::string last_failure;
    auto settled = poll<bool>(kSettleWait, [&]() -> std::optional<bool> {
      auto st = gui_->Call("GetStatus");
      if (!st) {
        last_failure = st.error().message();
        return std::nullopt;
      }
      last_failure = mismatch((*st)["downloads"], publishedFiles());
      if (last_failure.empty()) return true;
      return std::nullopt;
    });
    ASSERT_TRUE(settled) << last_failure << "\n" << status["downloads"].dump();

    // Uncertain outcomes take what the program shows now.
    status = gui_->Call("GetStatus").value_or(json());
    adopt(status["downloads"], publishedFiles());

    // The history names only files that are there, each whole.
    for (const json& h : status["downloads"]["completed"]) {
      const std::string path = h.value("path", "");
      EXPECT_TRUE(fs::is_regular_file(path)) << "history entry without its file: " << h.dump();
      const std::int64_t size = h.value("size", std::int64_t{0});
      if (fs::is_regular_file(path)) {
        EXPECT_EQ(fmt::format("{}:{}", sha1Of(path, static_cast<std::size_t>(size) + 1), size),
                  h.value("content_id", ""))
            << h.dump();
      }
    }

    const auto tmp = litter();
    EXPECT_LE(tmp.size(), kMaxTempFiles) << fmt::format("{}", tmp);
    // A part file or download state belongs to a download the page lists (one that finishes
    // meanwhile takes its files along a moment later).
    std::vector<std::string> left;
    auto owned = poll<bool>(kSettleWait, [&]() -> std::optional<bool> {
      auto st = gui_->Call("GetStatus");
      if (!st) return std::nullopt;
      left = orphans((*st)["downloads"]);
      if (left.empty()) return true;
      return std::nullopt;
    });
    EXPECT_TRUE(owned) << "left behind by no listed download: " << fmt::format("{}", left);
    const std::string log = logs();
    EXPECT_EQ(log.find("moved aside"), std::string::npos)
        << "a state file was unreadable after the kill:\n"
        << log.substr(log.find("moved aside") > 2000 ? log.find("moved aside") - 2000 : 0, 4000);

    checkSettings(status["settings"]);
    std::cout << where << ": " << describe() << "; temporary files " << tmp.size() << "\n";
  }

  std::string describe() const {
    static constexpr const char* kFates[] = {"never", "queued", "cancelled", "completed"};
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < contents_.size(); ++i) {
      const Promise& p = promises_[i];
      parts.push_back(fmt::format("{}{}{}", kFates[p.fate], p.paused ? " paused" : "",
                                  p.priority == "normal" ? "" : " " + p.priority));
    }
    return fmt::format("{}; folders {}", fmt::join(parts, ", "), settings_.folders.size());
  }

  // What the downloads section and the published files show that breaks a promise; "" when
  // none.
  std::string mismatch(const json& downloads,
                       const std::map<std::string, std::vector<std::string>>& files) {
    for (std::size_t i = 0; i < contents_.size(); ++i) {
      const Content& c = contents_[i];
      const Promise& p = promises_[i];
      const json* item = findItem(downloads, c);
      const bool wished = isWished(downloads, c);
      const bool published = files.contains(c.id());
      const std::string name = c.name;
      if (p.uncertain) continue;
      switch (p.fate) {
        case Promise::kNever:
          if (item || wished || published) return name + ": listed or published, never queued";
          break;
        case Promise::kCancelled:
          if (item || wished) return name + ": cancelled, yet listed again";
          if (published) return name + ": cancelled, yet published";
          break;
        case Promise::kCompleted:
          if (!published) return name + ": completed, but its file is gone";
          if (item) return name + ": completed, yet queued again";
          break;
        case Promise::kQueued:
          if (published && !item) break;  // it finished meanwhile
          if (published) return name + ": published and still queued";
          if (!item && !wished) return name + ": queued, but neither listed nor published";
          if (item && (*item).value("paused", false) != p.paused)
            return name + (p.paused ? ": paused, but no longer paused" : ": paused by itself");
          if (item && (*item).value("priority", "normal") != p.priority)
            return fmt::format("{}: priority {} instead of {}", name, (*item).value("priority", ""),
                               p.priority);
          break;
      }
    }
    return "";
  }

  void adopt(const json& downloads, const std::map<std::string, std::vector<std::string>>& files) {
    for (std::size_t i = 0; i < contents_.size(); ++i) {
      const Content& c = contents_[i];
      Promise& p = promises_[i];
      const json* item = findItem(downloads, c);
      if (files.contains(c.id()) && !item) {
        p = Promise{.fate = Promise::kCompleted};
      } else if (p.uncertain) {
        if (item) {
          p = Promise{.fate = Promise::kQueued,
                      .paused = (*item).value("paused", false),
                      .priority = (*item).value("priority", "normal")};
        } else if (isWished(downloads, c)) {
          p = Promise{.fate = Promise::kQueued};
        } else {
          p = Promise{.fate = p.fate == Promise::kNever ? Promise::kNever : Promise::kCancelled};
        }
      }
    }
  }

  static const json* findItem(const json& downloads, const Content& c) {
    for (const json& item : downloads["items"])
      if (EqualFold(item.value("content_id", ""), c.id())) return &item;
    return nullptr;
  }
  static bool isWished(const json& downloads, const Content& c) {
    for (const json& w : downloads["wanted"])
      if (EqualFold(w.value("sha1", ""), c.sha1)) return true;
    return false;
  }

  void checkSettings(const json& s) {
    SettingsPromise& want = settings_;
    const std::string theme = s.value("appearance_theme", "");
    EXPECT_TRUE(want.theme.empty() || theme == want.theme || want.theme_also.contains(theme))
        << s.dump();
    want.theme = theme;
    want.theme_also.clear();
    if (want.batch >= 0 || !want.batch_also.empty()) {
      const auto batch = s.value("search_batch_size", std::int64_t{-1});
      EXPECT_TRUE(batch == want.batch || want.batch_also.contains(batch)) << s.dump();
      want.batch = batch;
      want.batch_also.clear();
    }
    if (want.downloads >= 0 || !want.downloads_also.empty()) {
      const auto n = s.value("max_concurrent_downloads", std::int64_t{-1});
      EXPECT_TRUE(n == want.downloads || want.downloads_also.contains(n)) << s.dump();
      want.downloads = n;
      want.downloads_also.clear();
    }
    std::set<std::string> shown;
    for (const json& f : s["shared_folders"]) {
      const std::string folder = f.get<std::string>();
      if (std::find(folders_.begin(), folders_.end(), folder) != folders_.end())
        shown.insert(folder);
    }
    for (const std::string& folder : folders_) {
      if (want.folder_uncertain.contains(folder)) continue;
      EXPECT_EQ(shown.contains(folder), want.folders.contains(folder))
          << folder << " in " << s["shared_folders"].dump();
    }
    want.folders = shown;
    want.folder_uncertain.clear();

    // A shared folder's files are offered once hashed; a removed one's are not.
    for (const std::string& folder : folders_) {
      const std::int64_t expected = shown.contains(folder) ? kFilesPerFolder : 0;
      std::int64_t total = -1;
      auto offered = poll<bool>(kSettleWait, [&]() -> std::optional<bool> {
        auto page = gui_->Call("GetSharedFolderFiles", {folder, 0, 50});
        if (!page) return std::nullopt;
        total = (*page).value("total", std::int64_t{-1});
        if (total == expected) return true;
        return std::nullopt;
      });
      EXPECT_TRUE(offered) << folder << " offers " << total << " files, not " << expected;
    }
  }

  // One page operation of the round; false when it found nothing to do.
  bool operate(std::mt19937_64& rng, std::vector<std::string>& journal) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    const int kind = pick(12);
    const std::size_t i = static_cast<std::size_t>(pick(static_cast<int>(contents_.size())));
    Promise& p = promises_[i];
    const Content& c = contents_[i];
    auto note = [&](std::string what, const Result<json>& r) {
      journal.push_back(fmt::format("{} -> {}", what, r ? "ok" : r.error().message()));
    };
    switch (kind) {
      case 0:
      case 1: {
        if (p.fate != Promise::kNever && p.fate != Promise::kCancelled) return false;
        pending_ = [&p] { p.uncertain = true; };
        auto r = gui_->Call("QueueDownload", {shownResult(c)});
        note("queue " + c.name, r);
        if (r) p = Promise{.fate = Promise::kQueued};
        return true;
      }
      case 2: {
        if (p.fate != Promise::kQueued || p.paused) return false;
        pending_ = [&p] { p.uncertain = true; };
        auto r = gui_->Call("PauseDownload", {c.id()});
        note("pause " + c.name, r);
        if (r) p.paused = true;
        return true;
      }
      case 3: {
        if (p.fate != Promise::kQueued || !p.paused) return false;
        pending_ = [&p] { p.uncertain = true; };
        auto r = gui_->Call("ResumeDownload", {c.id()});
        note("resume " + c.name, r);
        if (r) p.paused = false;
        return true;
      }
      case 4: {
        if (p.fate != Promise::kQueued) return false;
        pending_ = [&p] { p.uncertain = true; };
        auto r = gui_->Call("CancelDownload", {c.id()});
        note("cancel " + c.name, r);
        if (r) p = Promise{.fate = Promise::kCancelled};
        return true;
      }
      case 5: {
        if (p.fate != Promise::kQueued) return false;
        static constexpr const char* kPriorities[] = {"low", "normal", "high"};
        const std::string priority = kPriorities[pick(3)];
        pending_ = [&p] { p.uncertain = true; };
        auto r = gui_->Call("SetDownloadPriority", {c.id(), priority});
        note(fmt::format("priority {} {}", c.name, priority), r);
        if (r) p.priority = priority;
        return true;
      }
      case 6: {
        const std::string folder = folders_[static_cast<std::size_t>(pick(kFolders))];
        const bool add = !settings_.folders.contains(folder);
        pending_ = [this, folder] { settings_.folder_uncertain.insert(folder); };
        auto r = gui_->Call(add ? "AddSharedFolder" : "RemoveSharedFolder", {folder});
        note(fmt::format("{} {}", add ? "share" : "unshare", folder), r);
        if (r) {
          if (add) {
            settings_.folders.insert(folder);
          } else {
            settings_.folders.erase(folder);
          }
        }
        return true;
      }
      case 7: {
        static constexpr const char* kThemes[] = {"system", "dark", "light"};
        const std::string theme = kThemes[pick(3)];
        pending_ = [this, theme] { settings_.theme_also.insert(theme); };
        auto r = gui_->Call("SetAppearanceTheme", {theme});
        note("theme " + theme, r);
        if (r) settings_.theme = theme;
        return true;
      }
      case 8: {
        if (pick(2) == 0) {
          const std::int64_t batch = 100 + pick(4901);
          pending_ = [this, batch] { settings_.batch_also.insert(batch); };
          auto r = gui_->Call("SetSearchBatchSize", {batch});
          note(fmt::format("batch {}", batch), r);
          if (r) settings_.batch = batch;
        } else {
          const std::int64_t n = 1 + pick(4);
          pending_ = [this, n] { settings_.downloads_also.insert(n); };
          auto r = gui_->Call("SetTransferLimits", {n, 4});
          note(fmt::format("downloads {}", n), r);
          if (r) settings_.downloads = n;
        }
        return true;
      }
      case 9: {
        // The user removes a finished download from the history and deletes its file; it
        // may be queued again afterwards.
        if (p.fate != Promise::kCompleted) return false;
        auto st = gui_->Call("GetStatus");
        if (!st) {
          journal.push_back("status -> " + st.error().message());
          return true;
        }
        std::string history_id;
        for (const json& h : (*st)["downloads"]["completed"])
          if (EqualFold(h.value("content_id", ""), c.id())) history_id = h.value("id", "");
        if (history_id.empty()) return false;
        pending_ = [&p] { p.uncertain = true; };
        auto r = gui_->Call("RemoveCompletedDownload", {history_id});
        note("forget " + c.name, r);
        if (!r) return true;
        for (const auto& [id, names] : publishedFiles()) {
          if (id != c.id()) continue;
          for (const std::string& name : names) fs::remove(downloadsDir() / name);
        }
        p = Promise{};
        return true;
      }
      case 10: {
        // The user cancels and, changing their mind, queues the file again at once.
        if (p.fate != Promise::kQueued) return false;
        pending_ = [&p] { p.uncertain = true; };
        auto r = gui_->Call("CancelDownload", {c.id()});
        note("cancel " + c.name, r);
        if (!r) return true;
        p = Promise{.fate = Promise::kCancelled};
        r = gui_->Call("QueueDownload", {shownResult(c)});
        note("queue again " + c.name, r);
        if (r) p = Promise{.fate = Promise::kQueued};
        return true;
      }
      default: {
        // Time for the downloads to move on: until they record progress, when one runs.
        const std::atomic<bool> never = false;
        const bool moved = anyDownloadRunning() && awaitProgress(never);
        journal.push_back(moved ? "wait for progress" : "wait for progress: none runs");
        return true;
      }
    }
  }

  // A handful of operations, and the kill: from a thread of its own once the downloads have
  // recorded progress a few times or the moment a download is published, or right after an
  // operation answered. A thread whose moment has not come when the operations end kills
  // then.
  void round(std::mt19937_64& rng, std::vector<std::string>& journal) {
    const int ops = 2 + static_cast<int>(rng() % 6);
    enum { kAfterOperation, kOnPublish, kOnProgress } mode;
    switch (rng() % 4) {
      case 0:
        mode = kAfterOperation;
        break;
      case 1:
        mode = kOnPublish;
        break;
      default:
        mode = kOnProgress;
    }
    const int kill_after = static_cast<int>(rng() % static_cast<std::uint64_t>(ops));
    const int steps = 1 + static_cast<int>(rng() % kMaxKillProgressSteps);
    std::atomic<bool> killed = false;
    std::atomic<bool> ops_done = false;
    std::string moment;  // the killer's, read after it is joined
    lab::Process& process = gui_->process();
    std::thread killer;
    if (mode == kOnProgress) {
      journal.push_back(fmt::format("kill after {} steps of progress", steps));
      killer = std::thread([&] {
        int seen = 0;
        while (seen < steps && awaitProgress(ops_done)) ++seen;
        moment = fmt::format("killed after {} steps of progress", seen);
        killed = true;
        process.Kill(SIGKILL);
      });
    } else if (mode == kOnPublish) {
      // The moment between a file's publication and the records that follow it.
      journal.push_back("kill when a file is published");
      killer = std::thread([&, before = publishedNames()] {
        auto published = poll<bool>(kSettleWait, [&]() -> std::optional<bool> {
          for (const std::string& name : publishedNames())
            if (!before.contains(name)) return true;
          if (ops_done) return false;
          return std::nullopt;
        });
        moment = published.value_or(false) ? "killed as a file was published"
                                           : "killed after the operations: nothing published";
        killed = true;
        process.Kill(SIGKILL);
      });
    }
    for (int n = 0; n < ops && !killed; ++n) {
      pending_ = nullptr;
      while (!operate(rng, journal)) {
      }
      // An operation the kill cut short may or may not have taken effect.
      if (killed && pending_) pending_();
      if (mode == kAfterOperation && n == kill_after) break;
    }
    pending_ = nullptr;
    ops_done = true;
    if (killer.joinable()) {
      killer.join();
      journal.push_back(moment);
    } else {
      journal.push_back("kill after the operation answered");
    }
    ASSERT_TRUE(gui_->Kill(kKillWait)) << "marlix-gui outlived SIGKILL";
  }

  void resumeAndFinish() {
    for (std::size_t i = 0; i < contents_.size(); ++i) {
      Promise& p = promises_[i];
      if (p.fate == Promise::kQueued && p.paused) {
        auto r = gui_->Call("ResumeDownload", {contents_[i].id()});
        ASSERT_TRUE(r) << contents_[i].name << ": " << r.error().message();
        p.paused = false;
      }
    }
    auto finished = poll<bool>(kFinishWait, [&]() -> std::optional<bool> {
      const auto files = publishedFiles();
      for (std::size_t i = 0; i < contents_.size(); ++i)
        if (promises_[i].fate == Promise::kQueued && !files.contains(contents_[i].id()))
          return std::nullopt;
      return true;
    });
    ASSERT_TRUE(finished) << gui_->Call("GetStatus").value_or(json())["downloads"].dump();
    const auto files = publishedFiles();
    for (std::size_t i = 0; i < contents_.size(); ++i) {
      const bool wanted =
          promises_[i].fate == Promise::kQueued || promises_[i].fate == Promise::kCompleted;
      EXPECT_EQ(files.contains(contents_[i].id()), wanted) << contents_[i].name;
    }
    auto history = poll<bool>(kSettleWait, [&]() -> std::optional<bool> {
      auto st = gui_->Call("GetStatus");
      if (!st) return std::nullopt;
      for (std::size_t i = 0; i < contents_.size(); ++i) {
        if (promises_[i].fate != Promise::kQueued) continue;
        bool listed = false;
        for (const json& h : (*st)["downloads"]["completed"])
          listed = listed || EqualFold(h.value("content_id", ""), contents_[i].id());
        if (!listed) return std::nullopt;
      }
      return true;
    });
    EXPECT_TRUE(history) << "a download that finished now is missing from the history";
  }

  static inline std::vector<Content> contents_;
  static inline std::vector<std::string> folders_;
  static inline fs::path gui_root_;
  static inline std::unique_ptr<lab::MarlixGui> gui_;

  std::vector<Promise> promises_ = std::vector<Promise>(std::size(kShared));
  SettingsPromise settings_;
  std::function<void()> pending_;
};

TEST_F(CrashLabTest, KilledAtRandomMomentsItComesBackTellingTheTruth) {
  const std::uint64_t rounds = envNumber("MARLIX_CRASH_ROUNDS", kDefaultRounds);
  const std::uint64_t seed = envNumber("MARLIX_CRASH_SEED", kDefaultSeed);
  std::mt19937_64 rng(seed);
  std::cout << fmt::format("crash rounds {}, seed {}\n", rounds, seed);
  std::vector<std::string> journal;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    const std::string where = fmt::format("seed {} round {}", seed, r);
    journal.push_back("== " + where);
    auto started = startGui();
    ASSERT_TRUE(started) << where << ": " << started.error().message();
    // Now and then the kill comes while the program is still starting: as soon as it has
    // printed its page address, before its core is known to run.
    if (rng() % 6 == 0) {
      journal.push_back("kill during the start");
      std::cout << journal.back() << "\n";
      ASSERT_TRUE(gui_->Kill(kKillWait)) << "marlix-gui outlived SIGKILL";
      continue;
    }
    checkPromises(where);
    if (HasFailure()) {
      std::cerr << fmt::format("{}\n", fmt::join(journal, "\n"));
      return;
    }
    const std::size_t shown = journal.size();
    round(rng, journal);
    for (std::size_t i = shown; i < journal.size(); ++i) std::cout << journal[i] << "\n";
    if (HasFailure()) return;
  }
  ASSERT_TRUE(startGui());
  checkPromises(fmt::format("seed {} after {} rounds", seed, rounds));
  if (HasFailure()) {
    std::cerr << fmt::format("{}\n", fmt::join(journal, "\n"));
    return;
  }
  resumeAndFinish();
  checkPromises(fmt::format("seed {} at the end", seed));
  ASSERT_TRUE(gui_->Stop(kGuiStopWait));
  if (HasFailure()) std::cerr << fmt::format("{}\n", fmt::join(journal, "\n"));
}

}  // namespace
}  // namespace marlix
