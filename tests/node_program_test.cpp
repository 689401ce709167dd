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

}  // namespace
}  // namespace marlix
