// A fresh marlix-node finds the network as a new install does, in the lab: an empty data
// folder, no seeds, and a configuration that names only host caches, which the test runs
// on lab hosts (a web cache and a UDP cache, each naming the lab's ultrapeer). Through
// either one the node joins and finds a file the ultrapeer shares: the chain from the
// configuration through the pool, the host-cache client, the host store and the dial.
//
//   U 11.0.0.1  ultrapeer marlix-node, no seeds; shares one file
//   H 11.0.0.2  the test's web host cache on port 8080
//   C 11.0.0.3  the test's UDP host cache on port 3558
//   A 11.0.0.4  fresh marlix-node whose one host cache is H
//   B 11.0.0.5  fresh marlix-node whose one host cache is C
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "lab/host_caches.h"
#include "lab/marlix_nodes_testing.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kU = 0, kH = 1, kC = 2, kA = 3, kB = 4;
constexpr std::string_view kSharedName = "lab first light recording.bin";
constexpr std::string_view kQuery = "first light recording";
constexpr int kHttpPort = 8080;
constexpr int kUdpPort = 3558;

// A node asks its host caches at once, dials what they name, proves the session after
// 10 s and searches every second after that; the sanitizers slow everything down.
constexpr auto kStartWait = 30s;
constexpr auto kJoinWait = 60s;
constexpr auto kFindWait = 90s;

class FirstStartLabTest : public lab::MarlixNodesSuite<FirstStartLabTest> {
 protected:
  static void SetUpTestSuite() {
    if (!MakeLab(5, "marlix-first-start", {"U", "", "", "A", "B"})) return;
    const fs::path shared = nodes_->home(kU) / "shared";
    if (!noteSetup(EnsureDir(shared))) return;
    if (!noteSetup(lab::WriteRandomFile(shared / kSharedName, 256 << 10, 0x6669727374))) return;
    auto bytes = ReadFileBytes(shared / kSharedName, 1 << 20);
    if (!noteSetup(bytes ? Result<>() : Fail(bytes.error()))) return;
    const Sha1Digest d = Sha1(*bytes);
    sha1_ = EncodeBase32(ByteView(d.data(), d.size()));

    json u = nodes_->UltrapeerConfig(kU);
    u["SharedFolders"] = {shared.string()};
    if (!start(kU, u) || !listening(kU, kStartWait)) return;

    const std::vector<std::string> hosts = {nodes_->address(kU)};
    auto http = lab_->RunIn(kH, [&] {
      return lab::HttpHostCache::Start(fmt::format("{}:{}", lab_->ipv4(kH), kHttpPort), hosts);
    });
    if (!noteSetup(http ? Result<>() : Fail(http.error()))) return;
    if (!noteSetup(*http ? Result<>() : Fail("web host cache", http->error()))) return;
    http_ = std::move(**http);
    auto udp = lab_->RunIn(kC, [&] {
      return lab::UdpHostCache::Start(fmt::format("{}:{}", lab_->ipv4(kC), kUdpPort), hosts);
    });
    if (!noteSetup(udp ? Result<>() : Fail(udp.error()))) return;
    if (!noteSetup(*udp ? Result<>() : Fail("UDP host cache", udp->error()))) return;
    udp_ = std::move(**udp);
  }

  static void TearDownTestSuite() {
    MarlixNodesSuite::TearDownTestSuite();
    http_.reset();
    udp_.reset();
  }

  // A fresh node's configuration: the lab's base without seeds, host caches on, searching
  // the shared file's name every second.
  static json freshConfig(int i) {
    json c = nodes_->BaseConfig(i);
    c["BootstrapEnabled"] = true;
    c["SoakQueries"] = {std::string(kQuery)};
    c["SoakSearchInterval"] = "1s";
    c["RunFor"] = "1h";  // the suite stops it
    c["SearchTimeout"] = "3s";
    c["SearchPeerWait"] = "60s";
    return c;
  }

  // Node i joins the network through its host cache and finds U's file.
  void joinsAndFinds(int i, std::string_view cache_url) {
    auto asked = nodes_->WaitForRecord(i, "bootstrap request completed", kJoinWait);
    ASSERT_TRUE(asked) << "the node never got hosts from its cache";
    EXPECT_EQ(asked->value("url", ""), cache_url) << asked->dump();
    EXPECT_EQ(asked->value("candidates", 0), 1) << asked->dump();
    ASSERT_TRUE(nodes_->WaitForRecord(
        i, "ultrapeer session proven",
        [](const lab::LogRecord& r) { return r.value("peer", "") == nodes_->address(kU); },
        kJoinWait))
        << "the node never joined the ultrapeer its cache named";

    const std::string content_id = fmt::format("{}:{}", sha1_, 256 << 10);
    auto found = nodes_->WaitForRecord(
        i, "public soak search completed",
        [](const lab::LogRecord& r) { return r.value("result_groups", 0) > 0; }, kFindWait);
    ASSERT_TRUE(found) << "no search found the shared file";
    const json job = nodes_->CatalogJob(i, kSharedName);
    ASSERT_TRUE(job.is_object()) << "the catalog lacks the shared file";
    EXPECT_EQ(job.value("sha1", ""), sha1_);
    EXPECT_EQ(lab::SourceEndpoints(job), std::vector<std::string>{nodes_->address(kU)});
  }

  static inline std::string sha1_;
  static inline std::unique_ptr<lab::HttpHostCache> http_;
  static inline std::unique_ptr<lab::UdpHostCache> udp_;
};

TEST_F(FirstStartLabTest, AFreshNodeJoinsThroughAWebHostCache) {
  const std::string url = fmt::format("http://{}:{}/gwc.php?client=MRLX&version=0.1&hostfile=1",
                                      lab_->ipv4(kH), kHttpPort);
  json a = freshConfig(kA);
  a["BootstrapURLs"] = {url};
  a["UDPBootstrapEnabled"] = false;
  ASSERT_FALSE(fs::exists(nodes_->data(kA))) << "the data folder must start empty";
  ASSERT_TRUE(start(kA, a)) << setup_error_;
  ASSERT_NO_FATAL_FAILURE(joinsAndFinds(kA, url));
  EXPECT_GE(http_->Requests(), 1);
}

TEST_F(FirstStartLabTest, AFreshNodeJoinsThroughAUdpHostCache) {
  const std::string entry = fmt::format("{}:{}", lab_->ipv4(kC), kUdpPort);
  json b = freshConfig(kB);
  b["BootstrapURLs"] = json::array();
  b["UDPBootstrapEnabled"] = true;
  b["UDPBootstrapHosts"] = {entry};
  b["UDPBootstrapMaxAttempts"] = 1;
  ASSERT_FALSE(fs::exists(nodes_->data(kB))) << "the data folder must start empty";
  ASSERT_TRUE(start(kB, b)) << setup_error_;
  ASSERT_NO_FATAL_FAILURE(joinsAndFinds(kB, "udp://" + entry));
  EXPECT_GE(udp_->Requests(), 1);
}

}  // namespace
}  // namespace marlix
