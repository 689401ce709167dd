// Hostile peers against a real node in the lab: one row per attack that once hurt a user.
// For each row a fresh ultrapeer U runs, an unchanged marlix-node, with two honest leaves:
// H shares two files, S joins while the attack is in full force and searches for H's files
// in turn (its unattended repeated search), once during the attack and once after it.
// Every row must keep U serving (both searches find H's file), keep U's memory, threads and
// disk writes under the row's bounds for the whole row, and let every node stop cleanly.
//
//   U 11.0.0.1  ultrapeer under attack
//   H 11.0.0.2  leaf seeded with U and W; shares the two files
//   S 11.0.0.3  leaf seeded with U; searches
//   A 11.0.0.4  the attacker (tests/attacker), with 16 more addresses
//   W 11.0.0.5  H's second ultrapeer, on nobody's backbone: with U it confirms H's address,
//               which H's hits name (one ultrapeer's report is not enough)
//
// The bounds are generous for an ASan build (its shadow memory and quarantine inflate
// RSS) and far below what each attack cost before its mend; the figures of every row are
// printed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "attacker/attacker.h"
#include "base/files.h"
#include "base/temp_dir_testing.h"
#include "lab/lab.h"
#include "lab/marlix_nodes.h"
#include "lab/marlix_nodes_testing.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::AttrStartsWith;
using lab::LogRecord;
using lab::MarlixNodes;

constexpr int kU = 0, kH = 1, kS = 2, kA = 3, kW = 4;
constexpr int kHosts = 5;
constexpr int kPort = lab::kNodePort;
constexpr int kAttackerExtraAddresses = 16;
constexpr std::string_view kSunset = "sunset symphony.mp3";
constexpr std::string_view kHoliday = "mountain holiday.jpg";

// A session counts once it has held for the pool's proof time (10 s).
constexpr auto kStartWait = 15s;
constexpr auto kReadyWait = 30s;
constexpr auto kInForceWait = 30s;
constexpr auto kReportWait = 20s;
constexpr auto kSampleInterval = 100ms;
constexpr auto kSearchWait = 60s;

// What U may use at most while a row runs.
struct Bounds {
  int rss_mib = 400;
  int threads = 300;
  int disk_write_mib = 16;
  double cpu_seconds = 1000;  // user and system time while the row runs
};

// One row's folders, addresses and U's seeds, as the row's preparation sees them.
struct RowSetup {
  fs::path root;
  net::Endpoint ultrapeer;
  std::string attacker_ip;
  std::vector<std::string> attacker_extra_ips;
  std::vector<std::string> ultrapeer_seeds;
  fs::path data(std::string_view node) const { return root / node / "data"; }
};

struct Row {
  const char* name = "";
  // Before any node starts: files in the nodes' folders, seeds of U.
  std::function<void(RowSetup&)> prepare{};
  // The attack, started once H has joined U; null for a row whose harm is in the files.
  std::function<std::unique_ptr<attacker::Attack>(const RowSetup&)> attack{};
  // Start the attack before U instead (a lying ultrapeer must be there when U dials its
  // seeds).
  bool attack_before_nodes = false;
  Bounds bounds{};
  // Checks after the second search, with the output of U and S.
  std::function<void(const RowSetup&, const MarlixNodes& nodes)> after{};
};

// U's figures, read from /proc while the row runs.
class Sampler {
 public:
  explicit Sampler(pid_t pid)
      : pid_(pid), write_start_(diskWriteBytes(pid)), cpu_start_(cpuSeconds(pid)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        sample();
        std::this_thread::sleep_for(kSampleInterval);
      }
    });
  }
  ~Sampler() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    sample();
    write_end_ = diskWriteBytes(pid_);
    cpu_end_ = cpuSeconds(pid_);
  }
  std::int64_t max_rss_kib() const { return max_rss_kib_.load(); }
  int max_threads() const { return max_threads_.load(); }
  std::int64_t disk_write_bytes() const { return write_end_ - write_start_; }
  double cpu_seconds() const { return cpu_end_ - cpu_start_; }

 private:
  static std::int64_t field(const std::string& text, std::string_view name) {
    std::size_t at = text.find(name);
    if (at == std::string::npos) return -1;
    return std::atoll(text.c_str() + at + name.size());
  }
  // Bytes the process had written to storage (not to its pipes).
  static std::int64_t diskWriteBytes(pid_t pid) {
    return std::max<std::int64_t>(
        0, field(testing::ReadWholeFile(fmt::format("/proc/{}/io", pid)), "write_bytes:"));
  }
  // User and system time the process has used.
  static double cpuSeconds(pid_t pid) {
    const std::string stat = testing::ReadWholeFile(fmt::format("/proc/{}/stat", pid));
    // The fields after the command's closing parenthesis; utime and stime are the 12th
    // and 13th of them.
    std::istringstream in(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && in >> field; ++i) {
      if (i >= 12) ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  void sample() {
    const std::string status = testing::ReadWholeFile(fmt::format("/proc/{}/status", pid_));
    const std::int64_t rss = field(status, "VmRSS:");
    const std::int64_t threads = field(status, "Threads:");
    if (rss > max_rss_kib_.load()) max_rss_kib_ = rss;
    if (threads > max_threads_.load()) max_threads_ = static_cast<int>(threads);
    const std::int64_t w = diskWriteBytes(pid_);
    if (w > write_end_) write_end_ = w;
  }

  const pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> max_rss_kib_{0};
  std::atomic<int> max_threads_{0};
  const std::int64_t write_start_;
  std::int64_t write_end_ = 0;
  const double cpu_start_;
  double cpu_end_ = 0;
  std::thread thread_;
};

bool logged(const MarlixNodes& nodes, int i, std::string_view msg) {
  return !nodes.Records(i, msg).empty();
}

// ---- The rows ----

const Row kRows[] = {
    {
        // One burst of fresh-ID queries filled the route table, and every later query was
        // dropped for minutes; no link was held to a query rate.
        .name = "1: a burst of fresh-ID queries from eight leaves",
        .attack =
            [](const RowSetup& s) {
              const std::vector<std::string> from(s.attacker_extra_ips.begin(),
                                                  s.attacker_extra_ips.begin() + 4);
              return attacker::QueryFlood(s.ultrapeer, from,
                                          {.leaves = 8,
                                           .text = "burst flood",
                                           .max_queries = 600'000,
                                           .in_force_after = 150'000});
            },
        .bounds = {.rss_mib = 600, .threads = 300, .disk_write_mib = 16},
    },
    {
        // A leaf that stopped reading stalled every sender: forwarding ran on the reader
        // thread of the message's source, and each send could wait 5 s for the socket.
        .name = "6: eight leaves that never read, fed by a query flood from eight more",
        .attack =
            [](const RowSetup& s) {
              const std::vector<std::string> stalled_from(s.attacker_extra_ips.begin(),
                                                          s.attacker_extra_ips.begin() + 4);
              const std::vector<std::string> flood_from(s.attacker_extra_ips.begin() + 4,
                                                        s.attacker_extra_ips.begin() + 8);
              std::vector<std::unique_ptr<attacker::Attack>> all;
              all.push_back(attacker::StalledLeaves(
                  s.ultrapeer, stalled_from, 8,
                  {"sunset", "symphony", "mountain", "holiday", "stall", "trap"}));
              all.push_back(attacker::QueryFlood(s.ultrapeer, flood_from,
                                                 {.leaves = 8,
                                                  .text = "stall trap",
                                                  .payload_bytes = 2048,
                                                  .max_queries = 6'000,
                                                  .in_force_after = 6'000}));
              return attacker::AllOf(std::move(all));
            },
        // The sanitizer's quarantine keeps some 250 MiB of the flood's freed copies; what
        // the row catches is the search that waits behind a stalled leaf.
        .bounds = {.rss_mib = 600, .threads = 300, .disk_write_mib = 16},
    },
    {
        // Leaf queries of 1 MiB (well compressed on the wire) ran the ultrapeer out of
        // memory: received query text had no bound below the payload limit, and every
        // dynamic query kept a whole copy.
        .name = "2: leaf queries of 1 MiB from four leaves",
        .attack =
            [](const RowSetup& s) {
              const std::vector<std::string> from(s.attacker_extra_ips.begin(),
                                                  s.attacker_extra_ips.begin() + 2);
              return attacker::QueryFlood(s.ultrapeer, from,
                                          {.leaves = 4,
                                           .text = "sunset symphony",
                                           .payload_bytes = 1 << 20,
                                           .max_queries = 150,
                                           .in_force_after = 60});
            },
        // The whole node idles near 100 MiB under the sanitizers; the flood's 150 MiB of
        // queries, each held once, fit beside it.
        .bounds = {.rss_mib = 450, .threads = 300, .disk_write_mib = 16},
    },
    {
        // Route-table floods cost CPU: every patch sequence was inflated and applied under
        // the leaf's lock, unthrottled.
        .name = "7: 32 leaves sending the largest route table again and again",
        .attack =
            [](const RowSetup& s) {
              return attacker::RouteTableFlood(s.ultrapeer, s.attacker_extra_ips, 32, 32 * 200,
                                               100);
            },
        .bounds = {.rss_mib = 400, .threads = 300, .disk_write_mib = 16, .cpu_seconds = 20},
    },
    {
        // A lying peer's address list became gigabytes of disk writes.
        .name = "3: a lying ultrapeer refers to 3000 hosts that refuse every dial",
        .prepare =
            [](RowSetup& s) {
              s.ultrapeer_seeds.push_back(fmt::format("{}:{}", s.attacker_ip, kPort));
            },
        .attack =
            [](const RowSetup& s) {
              std::vector<std::string> referrals;
              for (int port = 20000; port < 23000; ++port)
                referrals.push_back(fmt::format("{}:{}", s.attacker_ip, port));
              auto listen = net::Endpoint::Parse(fmt::format("{}:{}", s.attacker_ip, kPort));
              return attacker::ReferralFlood(listen.value(), std::move(referrals));
            },
        .attack_before_nodes = true,
        .bounds = {.rss_mib = 400, .threads = 300, .disk_write_mib = 4},
    },
    {
        // New leaves were locked out cheaply: every leaf slot from one address, thousands
        // of silent "GET " connections, slow handshakes from 16 addresses.
        .name = "4: leaf slots and 4000 silent GETs from one address, slow handshakes from 16",
        .attack =
            [](const RowSetup& s) {
              // Slow handshakes last: once they hold every place, the other two would
              // meet closed doors and show nothing.
              std::vector<std::unique_ptr<attacker::Attack>> all;
              all.push_back(attacker::LeafSlotGrab(s.ultrapeer, 100));
              all.push_back(attacker::SilentHTTPFlood(s.ultrapeer, {s.attacker_ip}, 4000, 1ms));
              all.push_back(
                  attacker::SlowHandshakeFlood(s.ultrapeer, s.attacker_extra_ips, 4, 16 * 4 * 10));
              return attacker::InTurn(std::move(all));
            },
        .bounds = {.rss_mib = 500, .threads = 400, .disk_write_mib = 16},
    },
    {
        // Ordinary leaf queries crashed the sanitizer build: a dynamic query not yet probed
        // is due at the earliest time there is, and the scheduler subtracted from it.
        .name =
            "5: 300 ordinary leaf queries, 10 a second in bursts, while a backbone peer is proven",
        .attack =
            [](const RowSetup& s) {
              return attacker::LeafQueriesWithBackbone(s.ultrapeer, s.attacker_ip, {});
            },
        .bounds = {.rss_mib = 400, .threads = 300, .disk_write_mib = 16},
        .after =
            [](const RowSetup& s, const MarlixNodes& nodes) {
              // The queries took the dynamic path: U held the attacker as a proven peer.
              EXPECT_TRUE(nodes.WaitForRecord(
                  kU, "inbound ultrapeer session proven",
                  [&](const LogRecord& r) {
                    return AttrStartsWith(r, "peer", s.attacker_ip + ":");
                  },
                  1s));
              const std::string u = nodes.process(kU).Output();
              EXPECT_EQ(u.find("runtime error"), std::string::npos) << u;
            },
    },
    {
        // Damaged and leftover files: an undecodable peers.json kept the node from
        // starting, temporary files of interrupted replaces piled up, and an unreadable
        // quarantine file was moved aside without a word.
        .name = "8: damaged peers.json and quarantine file, leftovers of interrupted writes",
        .prepare =
            [](RowSetup& s) {
              testing::WriteWholeFile(s.data("S") / "peers.json",
                                      R"({"version":1,"peers":[{"address":"11.0.)");
              for (int i = 0; i < 19; ++i) {
                testing::WriteWholeFile(s.data("S") / fmt::format("peers.json.{}.tmp", 1000 + i),
                                        std::string(65536, 'x'));
              }
              testing::WriteWholeFile(s.data("S") / "peers.json.bak", "kept");
              testing::WriteWholeFile(s.data("U") / "peer-quarantine.json", "\x01\x02 not JSON");
              testing::WriteWholeFile(s.data("U") / "peer-quarantine.json.77.tmp", "left behind");
            },
        .bounds = {.rss_mib = 400, .threads = 300, .disk_write_mib = 16},
        .after =
            [](const RowSetup& s, const MarlixNodes& nodes) {
              // S started from its seed, its bad file kept aside, its leftovers gone.
              EXPECT_TRUE(
                  logged(nodes, kS, "undecodable peer store moved aside; starting from the seeds"))
                  << nodes.process(kS).Output();
              EXPECT_TRUE(logged(nodes, kS, "stale peer store temporary files removed"));
              int aside = 0;
              for (const std::string& name : testing::FolderNames(s.data("S"))) {
                EXPECT_FALSE(name.starts_with("peers.json.") && name.ends_with(".tmp")) << name;
                if (name.starts_with("peers.json.corrupt-")) ++aside;
              }
              EXPECT_EQ(aside, 1);
              EXPECT_TRUE(fs::exists(s.data("S") / "peers.json.bak"));
              // U's quarantine file likewise, with a record of where it went.
              EXPECT_TRUE(logged(nodes, kU,
                                 "unreadable quarantine state moved aside; starting with no bans"))
                  << nodes.process(kU).Output();
              EXPECT_FALSE(fs::exists(s.data("U") / "peer-quarantine.json.77.tmp"));
            },
    },
};

class AdversaryTest : public lab::MarlixNodesSuite<AdversaryTest>,
                      public ::testing::WithParamInterface<int> {
 protected:
  // The lab lives for the whole suite; every row runs nodes of its own.
  static void SetUpTestSuite() {
    if (!MakeLab(kHosts, "marlix-adversary")) return;
    // Thousands of attack connections live in this process.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 16384) {
      files.rlim_cur = std::min<rlim_t>(files.rlim_max, 16384);
      (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
    auto extra = lab_->AddIPv4Addresses(kA, kAttackerExtraAddresses);
    if (!extra) {
      noteSetup(Fail("attacker addresses", extra.error()));
      return;
    }
    attacker_extra_ips_ = std::move(*extra);
  }

  void TearDown() override {
    MarlixNodesSuite::TearDown();
    nodes_.reset();  // kills what still runs
  }

  static std::string address(int host) { return fmt::format("{}:{}", lab_->ipv4(host), kPort); }

  // Starts the node on `host` with `config`, sharing the files `shares` (each holds its own
  // name) from a folder of its own.
  bool startNode(int host, nlohmann::json config,
                 const std::vector<std::string_view>& shares = {}) {
    if (!shares.empty()) {
      const fs::path shared = nodes_->home(host) / "shared";
      for (std::string_view name : shares)
        testing::WriteWholeFile(shared / std::string(name), std::string(name));
      config["SharedFolders"] = {shared.string()};
    }
    auto started = nodes_->Start(host, config);
    EXPECT_TRUE(started) << started.error().message();
    return started.has_value();
  }

  // Waits until `leaf` has proven its session with the ultrapeer `up` and that ultrapeer
  // holds its complete route table.
  void waitForLeaf(int up, int leaf) {
    EXPECT_TRUE(nodes_->WaitForRecord(
        leaf, "ultrapeer session proven",
        [&](const LogRecord& r) { return r.value("peer", "") == address(up); }, kReadyWait))
        << nodes_->name(leaf) << " never proved its session with " << address(up);
    const std::string prefix = lab_->ipv4(leaf) + ":";
    EXPECT_TRUE(nodes_->WaitForRecord(
        up, "leaf route table complete",
        [&](const LogRecord& r) { return AttrStartsWith(r, "leaf", prefix); }, kReadyWait))
        << address(up) << " never held a complete route table of " << nodes_->name(leaf);
  }

  // The first search of S for `query` in a cycle after `after_cycle` must have found H's
  // `file` (S's content catalog names H as its source).
  void searchFinds(std::string_view query, std::string_view file, int after_cycle) {
    SCOPED_TRACE(std::string(query));
    auto done = nodes_->WaitForSoakSearch(kS, query, after_cycle, kSearchWait);
    ASSERT_TRUE(done) << "no search ended";
    ASSERT_EQ(done->value("msg", ""), "public soak search completed") << done->dump();
    EXPECT_GE(done->value("result_groups", 0), 1) << done->dump();
    const auto sources = lab::SourceEndpoints(nodes_->CatalogJob(kS, file));
    EXPECT_NE(std::find(sources.begin(), sources.end(), address(kH)), sources.end())
        << nodes_->CatalogJob(kS, file).dump();
  }

  void stop(int host) {
    auto stopped = nodes_->Stop(host, kStopWait);
    EXPECT_TRUE(stopped) << stopped.error().message();
  }

  static inline std::vector<std::string> attacker_extra_ips_;
};

TEST_P(AdversaryTest, HonestSearchSurvivesTheAttackWithinBounds) {
  const Row& row = kRows[GetParam()];
  RecordProperty("attack", row.name);
  RowSetup setup;
  setup.root = root_ / fmt::format("row{}", GetParam());
  setup.ultrapeer = net::Endpoint::Parse(address(kU)).value();
  setup.attacker_ip = lab_->ipv4(kA);
  setup.attacker_extra_ips = attacker_extra_ips_;
  if (row.prepare) row.prepare(setup);

  std::unique_ptr<attacker::Attack> attack = row.attack ? row.attack(setup) : nullptr;
  auto start_attack = [&] {
    auto started = lab_->RunIn(kA, [&] { return attack->Start(); });
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(*started) << started->error().message();
  };
  if (attack && row.attack_before_nodes) {
    start_attack();
    ASSERT_FALSE(HasFailure());
  }

  nodes_ = std::make_unique<MarlixNodes>(*lab_, setup.root,
                                         std::vector<std::string>{"U", "H", "S", "", "W"});
  nlohmann::json u = nodes_->UltrapeerConfig(kU);
  u["SeedPeers"] = setup.ultrapeer_seeds;
  ASSERT_TRUE(startNode(kU, u));
  ASSERT_TRUE(nodes_->WaitListening(kU, kStartWait)) << "U never listened";
  Sampler sampler(nodes_->process(kU).pid());
  ASSERT_TRUE(startNode(kW, nodes_->UltrapeerConfig(kW)));
  ASSERT_TRUE(nodes_->WaitListening(kW, kStartWait)) << "W never listened";
  ASSERT_TRUE(startNode(kH, nodes_->LeafConfig(kH, {kU, kW}), {kSunset, kHoliday}));
  waitForLeaf(kU, kH);
  waitForLeaf(kW, kH);
  ASSERT_FALSE(HasFailure());

  if (attack) {
    if (!row.attack_before_nodes) {
      start_attack();
      ASSERT_FALSE(HasFailure());
    }
    const auto until = std::chrono::steady_clock::now() + kInForceWait;
    while (!attack->InForce() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(attack->InForce()) << attack->Summary();
  }

  // A leaf that joins during the attack, and searches during and after it: its repeated
  // search asks for each file in turn.
  nlohmann::json s = nodes_->LeafConfig(kS, {kU});
  s["SoakQueries"] = {std::string(kSunset.substr(0, kSunset.find('.'))),
                      std::string(kHoliday.substr(0, kHoliday.find('.')))};
  s["SoakSearchInterval"] = "500ms";
  s["RunFor"] = "1h";  // the row stops it
  s["SearchTimeout"] = "2s";
  s["SearchPeerWait"] = "20s";
  ASSERT_TRUE(startNode(kS, s));
  waitForLeaf(kU, kS);
  searchFinds("sunset symphony", kSunset, 0);
  const std::string summary = attack ? attack->Summary() : "files prepared";
  if (attack) attack->Stop();
  // The cycle that ended last may have run while the next began: only a later one started
  // after the attack.
  searchFinds("mountain holiday", kHoliday, nodes_->LastSoakCycle(kS) + 1);
  sampler.Stop();

  const double rss_mib = static_cast<double>(sampler.max_rss_kib()) / 1024;
  const double write_mib = static_cast<double>(sampler.disk_write_bytes()) / (1 << 20);
  std::cout << fmt::format(
      "[ figures  ] {}: U at most {:.1f} MiB RSS, {} threads, {:.2f} MiB written to disk, {:.1f} "
      "s of CPU; attack: {}\n",
      row.name, rss_mib, sampler.max_threads(), write_mib, sampler.cpu_seconds(), summary);
  EXPECT_LE(rss_mib, row.bounds.rss_mib) << summary;
  EXPECT_LE(sampler.max_threads(), row.bounds.threads) << summary;
  EXPECT_LE(write_mib, row.bounds.disk_write_mib) << summary;
  EXPECT_LE(sampler.cpu_seconds(), row.bounds.cpu_seconds) << summary;
  if (row.after) row.after(setup, *nodes_);

  for (int host : {kS, kH, kW, kU}) stop(host);
}

INSTANTIATE_TEST_SUITE_P(Rows, AdversaryTest,
                         ::testing::Range(0, static_cast<int>(std::size(kRows))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return fmt::format("Weakness{}", kRows[info.param].name[0]);
                         });

}  // namespace
}  // namespace marlix
