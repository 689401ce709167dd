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
#include <signal.h>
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
#include "base/files.h"
#include "lab/lab.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kA = 0, kW = 1, kC = 2, kB = 3;
constexpr const char* kNames[] = {"A", "W", "C", "B"};
constexpr int kPort = 6346;
constexpr std::string_view kFileName = "lab sunrise recording.bin";
constexpr std::int64_t kFileSize = std::int64_t{64} << 20;

// A session counts once it has held for the pool's proof time (10 s); the search waits for
// it, then collects for its own time; the download runs at the lab's speed under the
// sanitizers.
constexpr auto kStartWait = 30s;
constexpr auto kSharerReadyWait = 60s;
constexpr auto kDownloadWait = 180s;
constexpr auto kStopWait = 30s;

// The JSON a log record of `msg` is, from a node's output; null when none.
json findRecord(const std::string& output, std::string_view msg) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    start = end + 1;
    if (line.find(msg) == std::string_view::npos) continue;
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("msg", "") == msg) return j;
  }
  return nullptr;
}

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
  }

  void TearDown() override {
    for (std::size_t i = 0; i < std::size(nodes_); ++i) {
      if (!nodes_[i]) continue;
      nodes_[i]->Kill(SIGTERM);
      (void)nodes_[i]->Wait(kStopWait);
      if (HasFailure()) std::cerr << "==== node " << kNames[i] << "\n" << nodes_[i]->Output();
    }
    if (lab_) {
      if (auto closed = lab_->Close(); !closed) ADD_FAILURE() << closed.error().message();
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::string address(int i) const { return fmt::format("{}:{}", lab_->ipv4(i), kPort); }
  fs::path home(int i) const { return root_ / kNames[i]; }

  // The node's configuration: everything under its folder, no host caches, no port
  // mapping, IPv4 only.
  json baseConfig(int i) const {
    return {{"DataDir", (home(i) / "data").string()},
            {"DownloadsDir", (home(i) / "downloads").string()},
            {"LogDir", (home(i) / "logs").string()},
            {"ListenPort", kPort},
            {"NetworkMode", "ipv4"},
            {"UPnPEnabled", false},
            {"BootstrapEnabled", false},
            {"UDPBootstrapEnabled", false},
            {"ShutdownTimeout", "15s"}};
  }

  void spawn(int i, const json& cfg) {
    const fs::path file = home(i) / "node.json";
    ASSERT_TRUE(EnsureDir(home(i)));
    ASSERT_TRUE(WriteFileAtomic(file, AsBytes(cfg.dump(2))));
    auto p = lab_->Spawn(i, {MARLIX_NODE, file.string()});
    ASSERT_TRUE(p) << p.error().message();
    nodes_[i] = *p;
  }

  void waitFor(int i, std::string_view text, Duration timeout) {
    ASSERT_TRUE(nodes_[i]->WaitForOutput(text, timeout))
        << kNames[i] << " never logged \"" << text << "\"";
  }

  // SIGTERM, then a clean exit (0: no leak under the sanitizers either).
  void stop(int i) {
    nodes_[i]->Kill(SIGTERM);
    auto code = nodes_[i]->Wait(kStopWait);
    ASSERT_TRUE(code) << kNames[i] << ": " << code.error().message();
    EXPECT_EQ(*code, 0) << kNames[i] << " did not stop cleanly";
  }

  fs::path root_;
  std::unique_ptr<lab::Lab> lab_;
  std::shared_ptr<lab::Process> nodes_[4];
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

  json a = baseConfig(kA);
  a["UltrapeerMode"] = true;
  a["PeerTarget"] = 32;
  json w = baseConfig(kW);
  w["UltrapeerMode"] = true;
  w["PeerTarget"] = 32;
  json c = baseConfig(kC);
  c["SeedPeers"] = {address(kA), address(kW)};
  c["PeerTarget"] = 2;
  c["SharedFolders"] = {shared.string()};
  json b = baseConfig(kB);
  b["SeedPeers"] = {address(kA)};
  b["PeerTarget"] = 1;
  b["SearchQuery"] = std::string(kFileName);
  b["SearchTimeout"] = "8s";
  b["SearchPeerWait"] = "60s";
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

  const std::string out_b = nodes_[kB]->Output();
  const json found = findRecord(out_b, "search completed");
  ASSERT_FALSE(found.is_null());
  const json queued = findRecord(out_b, "content queued for download");
  ASSERT_FALSE(queued.is_null());
  EXPECT_EQ(queued.value("content_id", ""), content_id);

  for (int i : {kB, kC, kA, kW}) ASSERT_NO_FATAL_FAILURE(stop(i));
  for (int i : {kB, kC}) {
    SCOPED_TRACE(kNames[i]);
    const json status =
        json::parse(readText(home(i) / "data" / "runtime-status.json"), nullptr, false);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status.value("state", ""), "stopped");
    EXPECT_FALSE(status.contains("last_error"));
  }
  const std::string log_b = readText(home(kB) / "logs" / "marlix.log");
  for (std::string_view msg : {"headless core started", "search completed",
                               "content queued for download", "headless core stopped cleanly"}) {
    EXPECT_FALSE(findRecord(log_b, msg).is_null()) << "B's marlix.log lacks \"" << msg << "\"";
  }
}

}  // namespace
}  // namespace marlix
