// The node program in the lab: four unchanged marlix-node processes, each in a network
// namespace of its own with a public lab address, configured only through their files.
//
//   A 11.0.0.1  ultrapeer
//   W 11.0.0.2  ultrapeer, a witness: the sharer's second ultrapeer
//   C 11.0.0.3  leaf of A and W; shares a random 64 MiB file
//   B 11.0.0.4  leaf of A; searches the file's name unattended and downloads its content
//
// A sharer's hits name only an address that two of its ultrapeers reported (a leaf with
// one ultrapeer has no confirmed address and answers nothing), hence W. Host caches and
// port mapping are off by configuration and no seed leads outside the lab.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/eventually_testing.h"
#include "base/files.h"
#include "lab/lab.h"
#include "lab/marlix_nodes.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kA = 0, kW = 1, kC = 2, kB = 3;
constexpr const char* kNames[] = {"A", "W", "C", "B"};
constexpr std::string_view kFileName = "lab sunrise recording.bin";
constexpr std::int64_t kFileSize = std::int64_t{64} << 20;

// Guards against a hang only, each wait ending at its event: a session counts once it has
// held for the pool's proof time (10 s); the search waits for it, then collects for its own
// time; the download runs at the lab's speed under the sanitizers (some 20 s for 64 MiB).
// They allow a machine ten times slower.
constexpr auto kStartWait = 60s;
constexpr auto kSharerReadyWait = 120s;
constexpr auto kDownloadWait = 300s;
constexpr auto kStopWait = lab::kNodeStopWait;

std::string readText(const fs::path& path) {
  auto text = ReadFileText(path, 64 << 20);
  return text ? *text : std::string();
}

std::string sha1OfFile(const fs::path& path) {
  auto bytes = ReadFileBytes(path, static_cast<std::size_t>(kFileSize) + 1);
  if (!bytes) return "";
  const Sha1Digest d = Sha1(*bytes);
  return EncodeBase32(ByteView(d.data(), d.size()));
}

class NodeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = lab::Lab::Unavailable()) GTEST_SKIP() << *reason;
    root_ = fs::temp_directory_path() / fmt::format("marlix-node-program-{}", ::getpid());
    fs::remove_all(root_);
    auto lab = lab::Lab::Create(4);
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
    nodes_ = std::make_unique<lab::MarlixNodes>(*lab_, root_,
                                                std::vector<std::string>{"A", "W", "C", "B"});
  }

  void TearDown() override {
    if (nodes_) {
      (void)nodes_->StopAll(kStopWait);
      if (HasFailure()) std::cerr << nodes_->Outputs();
    }
    nodes_.reset();
    if (lab_) {
      if (auto closed = lab_->Close(); !closed) ADD_FAILURE() << closed.error().message();
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::string address(int i) const { return nodes_->address(i); }
  fs::path home(int i) const { return nodes_->home(i); }

  void spawn(int i, const json& cfg) {
    auto started = nodes_->Start(i, cfg);
    ASSERT_TRUE(started) << started.error().message();
  }

  void waitFor(int i, std::string_view msg, Duration timeout) {
    ASSERT_TRUE(nodes_->WaitForRecord(i, msg, timeout))
        << kNames[i] << " never logged \"" << msg << "\"";
  }

  void stop(int i) {
    auto stopped = nodes_->Stop(i, kStopWait);
    EXPECT_TRUE(stopped) << stopped.error().message();
  }

  fs::path root_;
  std::unique_ptr<lab::Lab> lab_;
  std::unique_ptr<lab::MarlixNodes> nodes_;
};

TEST_F(NodeProgramTest, ALeafFindsAndDownloadsAnotherLeafsFileUnattended) {
  // The shared file: random bytes, so its hash proves every byte arrived.
  const fs::path shared = home(kC) / "shared";
  ASSERT_TRUE(EnsureDir(shared));
  {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(kFileSize));
    std::mt19937_64 rng(0x6d61726c6978);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    ASSERT_TRUE(WriteFileAtomic(shared / kFileName, ByteView(data.data(), data.size())));
  }
  const std::string sha1 = sha1OfFile(shared / kFileName);
  const std::string content_id = fmt::format("{}:{}", sha1, kFileSize);

  json a = nodes_->UltrapeerConfig(kA);
  json w = nodes_->UltrapeerConfig(kW);
  json c = nodes_->LeafConfig(kC, {kA, kW});
  c["SharedFolders"] = {shared.string()};
  json b = nodes_->LeafConfig(kB, {kA});
  b["SearchQuery"] = std::string(kFileName);
  b["SearchTimeout"] = "8s";
  b["SearchPeerWait"] = "120s";
  b["DownloadContentIDs"] = {content_id};

  ASSERT_NO_FATAL_FAILURE(spawn(kA, a));
  ASSERT_NO_FATAL_FAILURE(spawn(kW, w));
  ASSERT_NO_FATAL_FAILURE(waitFor(kA, "headless core started", kStartWait));
  ASSERT_NO_FATAL_FAILURE(waitFor(kW, "headless core started", kStartWait));
  // The sharer is ready once both ultrapeers confirmed its address and hold its table.
  ASSERT_NO_FATAL_FAILURE(spawn(kC, c));
  ASSERT_NO_FATAL_FAILURE(
      waitFor(kC, "public IPv4 Gnutella endpoint verified by backbone peers", kSharerReadyWait));
  ASSERT_NO_FATAL_FAILURE(waitFor(kC, "leaf QRP published", kSharerReadyWait));
  ASSERT_NO_FATAL_FAILURE(spawn(kB, b));

  ASSERT_NO_FATAL_FAILURE(waitFor(kB, "download completed", kDownloadWait));
  const fs::path arrived = home(kB) / "downloads" / kFileName;
  ASSERT_TRUE(fs::exists(arrived));
  EXPECT_EQ(fs::file_size(arrived), static_cast<std::uintmax_t>(kFileSize));
  EXPECT_EQ(sha1OfFile(arrived), sha1);

  ASSERT_FALSE(nodes_->Records(kB, "search completed").empty());
  const auto queued = nodes_->Records(kB, "content queued for download");
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued[0].value("content_id", ""), content_id);

  for (int i : {kB, kC, kA, kW}) ASSERT_NO_FATAL_FAILURE(stop(i));
  for (int i : {kB, kC}) {
    SCOPED_TRACE(kNames[i]);
    const json status = nodes_->RuntimeStatus(i);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status.value("state", ""), "stopped");
    EXPECT_FALSE(status.contains("last_error"));
  }
  const std::string log_b = readText(nodes_->logFile(kB));
  for (std::string_view msg : {"headless core started", "search completed",
                               "content queued for download", "headless core stopped cleanly"}) {
    EXPECT_FALSE(lab::LogRecords(log_b, msg).empty()) << "B's marlix.log lacks \"" << msg << "\"";
  }
}

// Another local process queues a file on a running node through its control inbox: the
// command names the node's current session and a content ID the node's own search put in its
// catalog; the command is archived as processed and the file arrives.
TEST_F(NodeProgramTest, AQueueCommandInTheInboxDownloadsACataloguedFile) {
  constexpr std::string_view kName = "lab inbox sample.bin";
  const fs::path shared = home(kC) / "shared";
  ASSERT_TRUE(EnsureDir(shared));
  std::vector<std::uint8_t> data(1 << 20);
  std::mt19937_64 rng(0x696e626f78);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  ASSERT_TRUE(WriteFileAtomic(shared / kName, ByteView(data.data(), data.size())));
  const Sha1Digest digest = Sha1(ByteView(data.data(), data.size()));
  const std::string sha1 = EncodeBase32(ByteView(digest.data(), digest.size()));
  const std::string content_id = fmt::format("{}:{}", sha1, data.size());

  json a = nodes_->UltrapeerConfig(kA);
  json w = nodes_->UltrapeerConfig(kW);
  json c = nodes_->LeafConfig(kC, {kA, kW});
  c["SharedFolders"] = {shared.string()};
  // B only searches: what it finds goes to its catalog, and nothing is queued by itself.
  json b = nodes_->LeafConfig(kB, {kA});
  b["SearchQuery"] = std::string(kName);
  b["SearchTimeout"] = "8s";
  b["SearchPeerWait"] = "120s";

  ASSERT_NO_FATAL_FAILURE(spawn(kA, a));
  ASSERT_NO_FATAL_FAILURE(spawn(kW, w));
  ASSERT_NO_FATAL_FAILURE(waitFor(kA, "headless core started", kStartWait));
  ASSERT_NO_FATAL_FAILURE(waitFor(kW, "headless core started", kStartWait));
  ASSERT_NO_FATAL_FAILURE(spawn(kC, c));
  ASSERT_NO_FATAL_FAILURE(
      waitFor(kC, "public IPv4 Gnutella endpoint verified by backbone peers", kSharerReadyWait));
  ASSERT_NO_FATAL_FAILURE(waitFor(kC, "leaf QRP published", kSharerReadyWait));
  ASSERT_NO_FATAL_FAILURE(spawn(kB, b));
  ASSERT_NO_FATAL_FAILURE(waitFor(kB, "durable content catalog updated", kSharerReadyWait));
  EXPECT_TRUE(nodes_->Records(kB, "download queued").empty());

  const fs::path data_b = nodes_->data(kB);
  const json session = json::parse(readText(data_b / "control-session.json"), nullptr, false);
  ASSERT_TRUE(session.is_object());
  const json command = {{"version", 2},
                        {"session_id", session.value("session_id", "")},
                        {"action", "queue"},
                        {"content_id", content_id}};
  // Written under another name and renamed in, so the node never reads it half written.
  ASSERT_TRUE(WriteFileAtomic(data_b / "control-inbox" / "queue.json", AsBytes(command.dump())));

  ASSERT_NO_FATAL_FAILURE(waitFor(kB, "runtime control queued download", kStartWait));
  // The node archives the command once it has carried it out (and logged that).
  EXPECT_TRUE(testing::Eventually(
      [&] { return fs::exists(data_b / "control-processed" / "queue.json"); }, kStartWait));
  EXPECT_FALSE(fs::exists(data_b / "control-inbox" / "queue.json"));
  const auto queued = nodes_->Records(kB, "runtime control queued download");
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued[0].value("content_id", ""), content_id);
  EXPECT_EQ(queued[0].value("name", ""), kName);
  ASSERT_NO_FATAL_FAILURE(waitFor(kB, "download started", kStartWait));
  ASSERT_NO_FATAL_FAILURE(waitFor(kB, "download completed", kDownloadWait));
  const fs::path arrived = nodes_->downloads(kB) / kName;
  auto got = ReadFileBytes(arrived, data.size());
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == data);

  for (int i : {kB, kC, kA, kW}) ASSERT_NO_FATAL_FAILURE(stop(i));
  // The session ends with the run.
  EXPECT_FALSE(fs::exists(data_b / "control-session.json"));
}

// The ways a run ends by itself or on the user's word: its RunFor passing, SIGINT, SIGTERM.
// Each ends the process cleanly (0, no leak under the sanitizers), whichever of them wakes
// the thread that waits for the stop signals.
TEST_F(NodeProgramTest, ARunEndsCleanlyWhenItsTimePassesOrAStopSignalComes) {
  struct Case {
    const char* name;
    const char* run_for;
    int signal;  // 0: none, the run ends by itself
  };
  const Case cases[] = {
      {"RunFor passed", "2s", 0},
      {"SIGINT", "1h", SIGINT},
      {"SIGTERM", "1h", SIGTERM},
  };
  int node = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int i = node++;
    json cfg = nodes_->LeafConfig(i, {});
    cfg["RunFor"] = c.run_for;
    ASSERT_NO_FATAL_FAILURE(spawn(i, cfg));
    if (c.signal != 0) {
      // Listening comes after the signals are taken over: sent earlier, one would kill.
      ASSERT_TRUE(nodes_->WaitListening(i, kStartWait));
      nodes_->process(i).Kill(c.signal);
    }
    auto status = nodes_->process(i).Wait(kStartWait + kStopWait);
    ASSERT_TRUE(status) << status.error().message() << "\n" << nodes_->process(i).Output();
    EXPECT_EQ(*status, 0) << nodes_->process(i).Output();
  }
}

// A server user's first tries: a configuration that cannot run is refused before anything
// is made on disk, each problem said once and named by its key (or, for broken JSON, its
// line and column). The program runs in a lab host, so even a file that slipped through
// could reach nothing outside.
class NodeProgramConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = lab::Lab::Unavailable()) GTEST_SKIP() << *reason;
    root_ = fs::temp_directory_path() / fmt::format("marlix-node-config-{}", ::getpid());
    fs::remove_all(root_);
    ASSERT_TRUE(EnsureDir(root_ / "files"));
    auto lab = lab::Lab::Create(1);
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
  }

  void TearDown() override {
    if (lab_) {
      if (auto closed = lab_->Close(); !closed) ADD_FAILURE() << closed.error().message();
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  struct Run {
    int status = -1;
    std::string output;  // standard output and error
  };

  // Runs marlix-node with `args` in an empty working folder of its own, without the folder
  // variables, so the default folders would land there.
  Run run(const fs::path& cwd, std::vector<std::string> args) {
    EXPECT_TRUE(EnsureDir(cwd));
    std::vector<std::string> argv = {"env",
                                     "-u",
                                     "MARLIX_DATA_DIR",
                                     "-u",
                                     "MARLIX_DOWNLOADS_DIR",
                                     "-u",
                                     "MARLIX_LOG_DIR",
                                     "-C",
                                     cwd.string(),
                                     MARLIX_NODE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = lab_->Spawn(0, argv);
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return {};
    }
    auto status = (*p)->Wait(kStopWait);
    if (!status) {
      (*p)->Kill();
      ADD_FAILURE() << "marlix-node did not end: " << (*p)->Output();
      return {};
    }
    return {*status, (*p)->Output()};
  }

  fs::path root_;
  std::unique_ptr<lab::Lab> lab_;
};

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(NodeProgramConfigTest, ABadFileIsRefusedByKeyOnceAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> want;  // each in the output exactly once
  };
  const Case cases[] = {
      {"broken JSON",
       "{\n  \"ListenPort\": 6346,\n  \"PeerTarget\": 3,\n}\n",
       {"line 4, column 1"}},
      {"not an object", "[1]", {"the file must hold one JSON object"}},
      {"unknown key", R"({"PeerTargte": 3})", {"unknown configuration key \"PeerTargte\""}},
      {"wrong type", R"({"ListenPort": "6346"})", {"ListenPort: want an integer"}},
      {"bad duration", R"({"RunFor": "ten"})", {"RunFor: invalid duration \"ten\""}},
      {"bad content identity",
       R"({"DownloadContentIDs": ["nope"]})",
       {"DownloadContentIDs: content identity must be SHA1:SIZE"}},
      {"out of range",
       R"({"PeerTarget": -5})",
       {"PeerTarget: leaf ultrapeer target must be between 1 and 8"}},
      {"out of range for the role",
       R"({"UltrapeerMode": true, "PeerTarget": 8})",
       {"PeerTarget: ultrapeer backbone target must be between 32 and 40"}},
      {"not one of the words",
       R"({"NetworkMode": "ipv5"})",
       {"NetworkMode: network mode must be ipv4, ipv6 or dual"}},
      {"empty folder", R"({"LogDir": ""})", {"LogDir: log directory is empty"}},
      {"two keys against each other",
       R"({"ReconnectMin": "10s", "ReconnectMax": "5s"})",
       {"ReconnectMax, ReconnectMin: reconnect maximum must not be less than reconnect minimum"}},
      {"several at once",
       R"({"ListenPort": 0, "LeafSlots": 101, "MaxPayloadBytes": 1})",
       {"ListenPort: listen port must be between 1 and 65535",
        "LeafSlots: leaf slots must be between 1 and 100",
        "MaxPayloadBytes: max payload bytes must be between 23 and 16777216"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root_ / "files" / fmt::format("{}.json", n);
    const fs::path cwd = root_ / fmt::format("cwd-{}", n++);
    ASSERT_TRUE(WriteFileAtomic(file, AsBytes(c.file)));
    const Run r = run(cwd, {file.string()});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_EQ(occurrences(r.output, file.string()), 1u) << r.output;
    for (const std::string& want : c.want)
      EXPECT_EQ(occurrences(r.output, want), 1u) << "want \"" << want << "\" once in:\n"
                                                 << r.output;
    // Nothing of a node: no data, downloads or logs folder, no seed file.
    EXPECT_TRUE(fs::is_empty(cwd)) << fs::begin(fs::directory_iterator(cwd))->path();
  }
}

TEST_F(NodeProgramConfigTest, PrintConfigWritesEveryKeyAndHelpExplainsEach) {
  const fs::path cwd = root_ / "cwd";
  const Run printed = run(cwd, {"--print-config"});
  ASSERT_EQ(printed.status, 0) << printed.output;
  const json cfg = json::parse(printed.output, nullptr, false);
  ASSERT_TRUE(cfg.is_object()) << printed.output;
  EXPECT_EQ(cfg.size(), 60u);
  EXPECT_EQ(cfg.value("PeerTarget", 0), 3);
  EXPECT_EQ(cfg.value("ShutdownTimeout", ""), "10s");
  EXPECT_EQ(cfg.value("DataDir", ""), "data");

  const Run help = run(cwd, {"--help"});
  ASSERT_EQ(help.status, 0) << help.output;
  for (const auto& [key, value] : cfg.items()) {
    EXPECT_EQ(occurrences(help.output, fmt::format("\n  {} (", key)), 1u) << key;
    EXPECT_NE(help.output.find(fmt::format("default {})", value.dump())), std::string::npos) << key;
  }
  for (std::string_view variable : {"MARLIX_DATA_DIR", "MARLIX_DOWNLOADS_DIR", "MARLIX_LOG_DIR"})
    EXPECT_NE(help.output.find(variable), std::string::npos) << variable;
  EXPECT_TRUE(fs::is_empty(cwd));
}

}  // namespace
}  // namespace marlix
