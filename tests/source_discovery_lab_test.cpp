// A running download gains a source it was never given: unchanged marlix-node processes in
// the lab, each in a network namespace of its own with a public lab address.
//
//   A 11.0.0.1  ultrapeer
//   W 11.0.0.2  ultrapeer, the sharers' second one (a sharer's hits name only an address
//               two of its ultrapeers confirmed)
//   S 11.0.0.3  leaf of A and W; shares a random 32 MiB file and sends at 2 Mbit/s
//   T 11.0.0.4  leaf of A and W; shares the same file at the lab's full speed
//   D 11.0.0.5  leaf of A; its catalog names the file with S as the only source, and it
//               downloads it unattended
//
// Alone, S would take over two minutes, whatever the machine: D's search for more sources
// (after its session's proof, for its search time-out of 20 s) ends long before. D's
// exact-SHA-1 searches for its active download find S and T; T's chunks are the proof that
// a found source joined the running download.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "lab/lab.h"
#include "lab/marlix_nodes.h"
#include "lab/marlix_nodes_testing.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::LogRecord;
using nlohmann::json;

constexpr int kA = 0, kW = 1, kS = 2, kT = 3, kD = 4;
constexpr std::string_view kFileName = "lab discovery tape.bin";
constexpr std::int64_t kFileSize = std::int64_t{32} << 20;
constexpr std::string_view kSlowRate = "2mbit";

// Guards against a hang only, each wait ending at its event: a node listens within a
// second or two, a session counts once it has held for the pool's proof time (10 s), the
// download takes under a minute. They allow a machine ten times slower.
constexpr auto kStartWait = 60s;
constexpr auto kReadyWait = 120s;
constexpr auto kDownloadWait = 600s;

std::string sha1Base32(const std::string& bytes) {
  const Sha1Digest d = Sha1(AsBytes(bytes));
  return EncodeBase32(ByteView(d.data(), d.size()));
}

class SourceDiscoveryLabTest : public lab::MarlixNodesSuite<SourceDiscoveryLabTest> {
 protected:
  static void SetUpTestSuite() { (void)MakeLab(5, "marlix-discovery", {"A", "W", "S", "T", "D"}); }

  static json sharer(int i) {
    json c = nodes_->LeafConfig(i, {kA, kW});
    c["SharedFolders"] = {(nodes_->home(i) / "shared").string()};
    return c;
  }

  // The sharer is found once both ultrapeers confirmed its address and hold its table.
  static void waitSharerReady(int i) {
    ASSERT_TRUE(nodes_->WaitForRecord(i, "public IPv4 Gnutella endpoint verified by backbone peers",
                                      kReadyWait))
        << nodes_->name(i) << " never learned its address";
    const std::string prefix = lab_->ipv4(i) + ":";
    for (int up : {kA, kW}) {
      ASSERT_TRUE(nodes_->WaitForRecord(
          up, "leaf route table complete",
          [&](const LogRecord& r) { return lab::AttrStartsWith(r, "leaf", prefix); }, kReadyWait))
          << nodes_->name(up) << " never took " << nodes_->name(i);
    }
  }
};

TEST_F(SourceDiscoveryLabTest, ARunningDownloadUsesASourceItsSearchesFound) {
  std::string data(static_cast<std::size_t>(kFileSize), '\0');
  {
    std::random_device seed;
    std::mt19937_64 gen((std::uint64_t{seed()} << 32) | seed());
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const std::uint64_t v = gen();
      std::memcpy(data.data() + i, &v, 8);
    }
  }
  const std::string sha1 = sha1Base32(data);
  const std::string content_id = fmt::format("{}:{}", sha1, kFileSize);
  for (int i : {kS, kT}) {
    ASSERT_TRUE(EnsureDir(nodes_->home(i) / "shared"));
    ASSERT_TRUE(WriteFileAtomic(nodes_->home(i) / "shared" / kFileName, AsBytes(data)));
  }
  // D knows the file from an earlier search that found S alone.
  const json catalog = {{"version", 1},
                        {"entries",
                         {{{"job",
                            {{"name", kFileName},
                             {"size", kFileSize},
                             {"sha1", sha1},
                             {"sources", {{{"endpoint", nodes_->address(kS)}, {"index", 1}}}}}},
                           {"first_seen", "2026-01-01T00:00:00Z"},
                           {"last_seen", "2026-01-01T00:00:00Z"}}}}};
  ASSERT_TRUE(EnsureDir(nodes_->data(kD)));
  ASSERT_TRUE(WriteFileAtomic(nodes_->data(kD) / "content-catalog.json", AsBytes(catalog.dump())));
  // What S sends leaves through its own link, slowed.
  auto slowed =
      lab::RunProgram({"tc", "-n", lab_->netns(kS), "qdisc", "add", "dev", "eth0", "root", "tbf",
                       "rate", std::string(kSlowRate), "burst", "32kb", "latency", "2s"});
  ASSERT_TRUE(slowed) << slowed.error().message();

  ASSERT_TRUE(start(kA, nodes_->UltrapeerConfig(kA)) && start(kW, nodes_->UltrapeerConfig(kW)) &&
              listening(kA, kStartWait) && listening(kW, kStartWait) && start(kS, sharer(kS)) &&
              start(kT, sharer(kT)))
      << setup_error_;
  ASSERT_NO_FATAL_FAILURE(waitSharerReady(kS));
  ASSERT_NO_FATAL_FAILURE(waitSharerReady(kT));

  json d = nodes_->LeafConfig(kD, {kA});
  d["DownloadContentIDs"] = {content_id};
  d["SearchPeerWait"] = "120s";
  ASSERT_TRUE(start(kD, d)) << setup_error_;

  auto started = nodes_->WaitForRecord(kD, "download started", kReadyWait);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->value("sources", 0), 1);
  auto ofContent = [&](const LogRecord& r) { return r.value("content_id", "") == content_id; };
  auto searched = nodes_->WaitForRecord(kD, "active download exact-SHA source discovery started",
                                        ofContent, kReadyWait);
  ASSERT_TRUE(searched);
  EXPECT_EQ(searched->value("query", ""), "urn:sha1:" + sha1);

  const std::string t = nodes_->address(kT);
  auto fromT = nodes_->WaitForRecord(
      kD, "download progress", [&](const LogRecord& r) { return r.value("source", "") == t; },
      kDownloadWait);
  ASSERT_TRUE(fromT) << "no chunk came from T";
  ASSERT_TRUE(nodes_->WaitForRecord(kD, "download completed", ofContent, kDownloadWait));
  auto arrived =
      ReadFileText(nodes_->downloads(kD) / kFileName, static_cast<std::size_t>(kFileSize) + 1);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(sha1Base32(*arrived), sha1);

  // The search's sources were remembered with the content.
  ASSERT_TRUE(nodes_->Stop(kD, kStopWait));
  const std::vector<std::string> sources = lab::SourceEndpoints(nodes_->CatalogJob(kD, kFileName));
  EXPECT_NE(std::find(sources.begin(), sources.end(), t), sources.end());
}

}  // namespace
}  // namespace marlix
