// Hostile peers against a real node in the lab: one row per attack that once hurt a user.
// For each row a fresh ultrapeer U runs, an unchanged marlix-node, with two honest leaves:
// H shares two files, S joins while the attack is in full force and searches for H's files
// in turn (its unattended repeated search), once during the attack and once after it.
// Every row must keep U serving (both searches find H's file), keep U's memory, threads and
// disk writes under the row's bounds for the whole row, and let every node stop cleanly.
//
// Each row runs on a lane of five hosts; lane 0 is
//
//   U 11.0.0.1  ultrapeer under attack
//   H 11.0.0.2  leaf seeded with U and W; shares the two files
//   S 11.0.0.3  leaf seeded with U; searches
//   A 11.0.0.4  the attacker (tests/attacker), with 16 more addresses
//   W 11.0.0.5  H's second ultrapeer, on nobody's backbone: with U it confirms H's address,
//               which H's hits name (one ultrapeer's report is not enough)
//
// and lane 1 the same five roles on 11.0.0.6 to 11.0.0.10. A row that floods from hundreds
// of addresses gets them on its lane's attacker from a further /24 (11.0.1.0/24 for the
// lane that asks first), so rows on the two lanes never share a source address. The rows
// take the lanes in turn: while one row attacks its U, the next row's U, W and H start on
// the other lane and H proves its sessions (a session counts only after 10 s), so a row
// waits for one proof (S's) instead of two. Every node of a row is its own, started for it.
//
// A new row is one more entry of kRows: what it prepares in the nodes' folders before they
// start, the attack (started once H has joined U, or before U for an attacker U dials), its
// bounds, and checks of its own after the searches (with the row's node indices in RowSetup).
//
// The bounds are generous for an ASan build (its shadow memory and quarantine inflate
// RSS) and far below what each attack cost before its mend; the figures of every row are
// printed.
#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "attacker/attacker.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/temp_dir_testing.h"
#include "base/timefmt.h"
#include "lab/lab.h"
#include "lab/marlix_nodes.h"
#include "lab/marlix_nodes_testing.h"
#include "net/buffered_reader.h"
#include "net/dial.h"
#include "net/http1.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::AttrStartsWith;
using lab::LogRecord;
using lab::MarlixNodes;

// A lane's hosts, by role, from the lane's first host on.
constexpr int kU = 0, kH = 1, kS = 2, kA = 3, kW = 4;
constexpr int kLaneHosts = 5;
constexpr int kLanes = 2;
constexpr int kHosts = kLanes * kLaneHosts;
constexpr int kPort = lab::kNodePort;
constexpr int kAttackerExtraAddresses = 16;
constexpr std::string_view kSunset = "sunset symphony.mp3";
constexpr std::string_view kHoliday = "mountain holiday.jpg";

// Guards against a hang only: each wait ends at its event, which comes in a fraction of
// these (a node listens within a second or two; a session counts once it has held for the
// pool's proof time, 10 s; a search collects for 2 s), so a machine ten times slower
// passes too.
constexpr auto kStartWait = 60s;
constexpr auto kReadyWait = 120s;
constexpr auto kInForceWait = 300s;  // a loaded machine needs minutes for some floods
constexpr auto kSearchWait = 120s;
// The longest a row's preparation can take: each of its waits above, in turn.
constexpr auto kPrepareWait = 2 * kStartWait + 4 * kReadyWait + 60s;
constexpr auto kSampleInterval = 100ms;

// What U may use at most while a row runs.
struct Bounds {
  int rss_mib = 400;
  int threads = 300;
  int disk_write_mib = 16;
};

// One row's folders, hosts, addresses and U's seeds, as the row's preparation sees them.
// u, h, s and w are the indices of the row's nodes (for MarlixNodes), a the attacker's host.
struct RowSetup {
  fs::path root;
  int u = 0, h = 0, s = 0, a = 0, w = 0;
  net::Endpoint ultrapeer;
  std::string attacker_ip;
  std::vector<std::string> attacker_extra_ips;
  std::vector<std::string> flood_ips;  // Row::flood_addresses more of the attacker's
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
  // Addresses of the attacker's host the row needs beyond the shared ones (a flood from
  // many addresses); each lane makes them, from a /24 of its own, when a row first asks.
  int flood_addresses = 0;
  // Once the attack is in full force, before S joins: what an honest peer must still get.
  std::function<void(const RowSetup&, lab::Lab&)> during{};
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

// A file U shares (from its downloads folder) for the rows on uploads, and its SHA-1.
const std::string& honestFile() {
  static const std::string content = [] {
    std::string out(64 * 1024, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i * 7 % 26);
    return out;
  }();
  return content;
}
std::string honestFileSHA1() { return EncodeBase32(Sha1(AsBytes(honestFile()))); }
constexpr std::string_view kHonestFileName = "honest upload.bin";

// One GET of `path` from `node` on a new connection (made in the calling thread's
// namespace), every step under one deadline; the body of a complete 200 answer, else
// what went wrong.
Result<std::string> honestGet(const net::Endpoint& node, std::string_view path) {
  // Only a guard against a hang: the answer may come once the node has worked through the
  // flood's backlog of connections, a queue whose length is set by the attacker and whose
  // pace by the processor. On two cores beside a busy machine the longest exchange took about
  // 6 s; a minute was not enough once four test programs shared those two cores.
  constexpr auto kExchangeWait = 180s;
  const SteadyTime deadline = std::chrono::steady_clock::now() + kExchangeWait;
  auto conn = net::Dial(Context::Background(), "tcp4", node.String(), kExchangeWait);
  if (!conn) return Fail("connect", conn.error());
  (void)(*conn)->SetDeadline(deadline);
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nUser-Agent: Honest/1.0\r\nConnection: close\r\n\r\n", path);
  if (auto w = (*conn)->Write(AsBytes(request)); !w) return Fail("write request", w.error());
  net::BufferedReader reader(conn->get(), 65536);
  auto head = net::ReadHttpReply(reader, {});
  if (!head) return Fail("read answer", head.error());
  if (head->status.code != 200) return Fail(fmt::format("answer {}", head->status.status));
  net::HttpBodyReader body(&reader, head->framing, head->content_length);
  std::string out;
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      if (n.error().Is(ErrorCode::kEndOfStream)) return out;
      return Fail("read body", n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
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
        // The rate that keeps the flood's 6400 tables from being applied is proven on a fake
        // clock by the server's own tests; here the node's CPU is a figure, not a bound.
        .bounds = {.rss_mib = 400, .threads = 300, .disk_write_mib = 16},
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
                  s.u, "inbound ultrapeer session proven",
                  [&](const LogRecord& r) {
                    return AttrStartsWith(r, "peer", s.attacker_ip + ":");
                  },
                  kReadyWait));
              const std::string u = nodes.process(s.u).Output();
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
                  logged(nodes, s.s, "unreadable peer store moved aside; starting from the seeds"))
                  << nodes.process(s.s).Output();
              EXPECT_TRUE(logged(nodes, s.s, "stale peer store temporary files removed"));
              int aside = 0;
              for (const std::string& name : testing::FolderNames(s.data("S"))) {
                EXPECT_FALSE(name.starts_with("peers.json.") && name.ends_with(".tmp")) << name;
                if (name.starts_with("peers.json.corrupt-")) ++aside;
              }
              EXPECT_EQ(aside, 1);
              EXPECT_TRUE(fs::exists(s.data("S") / "peers.json.bak"));
              // U's quarantine file likewise, with a record of where it went.
              EXPECT_TRUE(logged(nodes, s.u,
                                 "unreadable quarantine state moved aside; starting with no bans"))
                  << nodes.process(s.u).Output();
              EXPECT_FALSE(fs::exists(s.data("U") / "peer-quarantine.json.77.tmp"));
            },
    },
    {
        // Uploads were denied to everyone: requests written a byte a second from 100
        // addresses, opened again as they were closed, held every upload connection until
        // their time-out, and a crowd of GETs from 100 more kept the rest; an honest GET was
        // closed unanswered.
        .name =
            "9: 400 requests at a byte a second and 3000 parallel GETs, from 100 addresses each",
        .prepare =
            [](RowSetup& s) {
              testing::WriteWholeFile(s.root / "U" / "downloads" / std::string(kHonestFileName),
                                      honestFile());
            },
        .attack =
            [](const RowSetup& s) {
              const std::vector<std::string> slow(s.flood_ips.begin(), s.flood_ips.begin() + 100);
              const std::vector<std::string> crowd(s.flood_ips.begin() + 100, s.flood_ips.end());
              const std::string get =
                  fmt::format("GET /uri-res/N2R?urn:sha1:{} HTTP/1.1\r\n", honestFileSHA1());
              std::vector<std::unique_ptr<attacker::Attack>> all;
              all.push_back(attacker::TrickleFlood(
                  s.ultrapeer, slow,
                  {.first = "GET ",
                   .trickle = get.substr(4) + "X-Slow: " + std::string(400, 'z'),
                   .byte_interval = 1s,
                   .per_source = 4,
                   .max_opens = 200'000}));
              all.push_back(attacker::TrickleFlood(
                  s.ultrapeer, crowd,
                  {.first = get + "Host: crowd\r\n\r\n", .per_source = 30, .max_opens = 3000}));
              return attacker::InTurn(std::move(all));
            },
        .flood_addresses = 200,
        .during =
            [](const RowSetup& s, lab::Lab& lab) {
              // From H's host, one after another while the attack is in force: each waits on
              // the attacked node's answer, so nothing else paces them.
              constexpr int kHonestGets = 11;
              const std::string path = "/uri-res/N2R?urn:sha1:" + honestFileSHA1();
              int served = 0;
              std::string failures;
              // How long each exchange took, printed only: what a slow or loaded machine
              // makes of the guard in honestGet.
              std::vector<double> waits;
              for (int i = 0; i < kHonestGets; ++i) {
                const SteadyTime began = std::chrono::steady_clock::now();
                auto got = lab.RunIn(s.h, [&] { return honestGet(s.ultrapeer, path); });
                waits.push_back(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
                        .count());
                if (got && *got && **got == honestFile()) {
                  ++served;
                } else {
                  failures += fmt::format("\n  {}", !got    ? got.error().message()
                                                    : !*got ? got->error().message()
                                                            : "wrong bytes");
                }
              }
              std::sort(waits.begin(), waits.end());
              std::cout << fmt::format(
                  "[ figures  ] honest GETs served during the attack: {} of {}; each took "
                  "{:.1f} s at least, {:.1f} s in the middle, {:.1f} s at most\n",
                  served, kHonestGets, waits.front(), waits[waits.size() / 2], waits.back());
              EXPECT_EQ(served, kHonestGets) << failures;
            },
        .bounds = {.rss_mib = 500, .threads = 600, .disk_write_mib = 16},
    },
    {
        // Slowloris on the Gnutella port: handshakes written a byte a second from 100
        // addresses held every place of the listener, and leaf handshakes never
        // acknowledged from 100 more held the leaf slots; a new leaf got in only a minute
        // after the attack had ended.
        .name = "0: 400 handshakes at a byte a second and 200 leaf handshakes never acknowledged, "
                "from 100 addresses each",
        .attack =
            [](const RowSetup& s) {
              const std::vector<std::string> slow(s.flood_ips.begin(), s.flood_ips.begin() + 100);
              const std::vector<std::string> stall(s.flood_ips.begin() + 100, s.flood_ips.end());
              std::vector<std::unique_ptr<attacker::Attack>> all;
              all.push_back(attacker::TrickleFlood(
                  s.ultrapeer, slow,
                  {.first = "GNUTELLA CONNECT/0.6\r\n",
                   .trickle = "User-Agent: Slow/1\r\nX-Ultrapeer: False\r\nX-Slow: " +
                              std::string(400, 'z'),
                   .byte_interval = 1s,
                   .per_source = 4,
                   .max_opens = 200'000}));
              all.push_back(attacker::TrickleFlood(
                  s.ultrapeer, stall,
                  {.first = "GNUTELLA CONNECT/0.6\r\nUser-Agent: Stall/1\r\nX-Ultrapeer: "
                            "False\r\nX-Query-Routing: 0.1\r\n\r\n",
                   .per_source = 2,
                   .max_opens = 200'000}));
              return attacker::AllOf(std::move(all));
            },
        .flood_addresses = 200,
        .bounds = {.rss_mib = 500, .threads = 600, .disk_write_mib = 16},
    },
};

// A row made ready up to its attack: U listening and sampled, W listening, H joined to
// both; the attack already running for a row that starts it before the nodes. What failed
// on the way is kept for the row's test, which may run on another thread than this one.
struct PreparedRow {
  int row = -1;
  RowSetup setup;
  std::unique_ptr<MarlixNodes> nodes;
  std::unique_ptr<attacker::Attack> attack;
  std::unique_ptr<Sampler> sampler;  // of U; stops before the attack and the nodes go
  ::testing::TestPartResultArray failures;
  bool failed() const {
    for (int i = 0; i < failures.size(); ++i) {
      if (failures.GetTestPartResult(i).failed()) return true;
    }
    return false;
  }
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
    for (int lane = 0; lane < kLanes; ++lane) {
      auto extra = lab_->AddIPv4Addresses(lane * kLaneHosts + kA, kAttackerExtraAddresses);
      if (!extra) {
        noteSetup(Fail("attacker addresses", extra.error()));
        return;
      }
      attacker_extra_ips_[lane] = std::move(*extra);
    }
  }

  static void TearDownTestSuite() {
    // The next row's preparation ends by itself (its waits are bounded); its nodes go
    // before the lab.
    if (next_thread_.joinable()) next_thread_.join();
    next_.reset();
    MarlixNodesSuite::TearDownTestSuite();
  }

  void TearDown() override {
    MarlixNodesSuite::TearDown();
    if (HasFailure() && row_ && row_->nodes) std::cerr << row_->nodes->Outputs();
    row_.reset();  // kills what still runs
  }

  // Takes row `index` ready up to its attack: prepared ahead while the row before ran,
  // or now. Then starts preparing the next row to run on the other lane.
  void takeRow(int index) {
    if (next_thread_.joinable()) {
      std::unique_lock lock(next_mu_);
      const bool ready = next_cv_.wait_for(lock, kPrepareWait, [] { return next_ready_; });
      lock.unlock();
      // Every step of a preparation is bounded, so the join ends; a preparation past its
      // bound is a hang the row reports.
      EXPECT_TRUE(ready) << "the preparation of row " << next_row_ << " took more than "
                         << kPrepareWait.count() << " s";
      next_thread_.join();
    }
    if (next_ && next_row_ == index) {
      row_ = std::move(next_);
    } else {
      next_.reset();
      row_ = std::make_unique<PreparedRow>();
      prepare(*row_, index, (last_lane_ + 1) % kLanes);
    }
    last_lane_ = row_->setup.u / kLaneHosts;
    // What failed while the row was prepared belongs to this test.
    for (int i = 0; i < row_->failures.size(); ++i) {
      const ::testing::TestPartResult& r = row_->failures.GetTestPartResult(i);
      if (r.failed()) {
        ADD_FAILURE_AT(r.file_name() ? r.file_name() : "adversary_test.cpp", r.line_number())
            << "while preparing the row: " << r.message();
      }
    }
    if (const int next = nextRowToRun(); next >= 0) {
      next_row_ = next;
      next_ready_ = false;
      next_ = std::make_unique<PreparedRow>();
      next_thread_ = std::thread([lane = (last_lane_ + 1) % kLanes] {
        prepare(*next_, next_row_, lane);
        std::lock_guard lock(next_mu_);
        next_ready_ = true;
        next_cv_.notify_all();
      });
    }
  }

  // The row of the suite's next test that runs after this one, or -1.
  static int nextRowToRun() {
    const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    const ::testing::TestInfo* current = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!suite || !current) return -1;
    bool after = false;
    for (int i = 0; i < suite->total_test_count(); ++i) {
      const ::testing::TestInfo* t = suite->GetTestInfo(i);
      if (t == current) {
        after = true;
      } else if (after && t->should_run() && t->value_param()) {
        return std::atoi(t->value_param());
      }
    }
    return -1;
  }

  static std::string address(int host) { return fmt::format("{}:{}", lab_->ipv4(host), kPort); }

  // Prepares row `index` on `lane` into `p`, on whatever thread calls it: gtest failures of
  // this thread go into p.failures.
  static void prepare(PreparedRow& p, int index, int lane) {
    ::testing::ScopedFakeTestPartResultReporter capture(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &p.failures);
    p.row = index;
    prepareSteps(p, lane);
  }

  static void prepareSteps(PreparedRow& p, int lane) {
    const Row& row = kRows[p.row];
    RowSetup& setup = p.setup;
    const int first = lane * kLaneHosts;
    setup.root = root_ / fmt::format("row{}", p.row);
    setup.u = first + kU;
    setup.h = first + kH;
    setup.s = first + kS;
    setup.a = first + kA;
    setup.w = first + kW;
    setup.ultrapeer = net::Endpoint::Parse(address(setup.u)).value();
    setup.attacker_ip = lab_->ipv4(setup.a);
    setup.attacker_extra_ips = attacker_extra_ips_[lane];
    setup.flood_ips = floodAddresses(lane, setup.a, row.flood_addresses);
    ASSERT_EQ(static_cast<int>(setup.flood_ips.size()), row.flood_addresses);
    if (row.prepare) row.prepare(setup);

    p.attack = row.attack ? row.attack(setup) : nullptr;
    if (p.attack && row.attack_before_nodes) {
      startAttack(p);
      if (p.failed()) return;
    }

    std::vector<std::string> names(kHosts);
    names[setup.u] = "U";
    names[setup.h] = "H";
    names[setup.s] = "S";
    names[setup.w] = "W";
    p.nodes = std::make_unique<MarlixNodes>(*lab_, setup.root, std::move(names));
    MarlixNodes& nodes = *p.nodes;
    nlohmann::json u = nodes.UltrapeerConfig(setup.u);
    u["SeedPeers"] = setup.ultrapeer_seeds;
    if (!startNode(nodes, setup.u, u) || !startNode(nodes, setup.w, nodes.UltrapeerConfig(setup.w)))
      return;
    EXPECT_TRUE(nodes.WaitListening(setup.u, kStartWait)) << "U never listened";
    EXPECT_TRUE(nodes.WaitListening(setup.w, kStartWait)) << "W never listened";
    if (p.failed()) return;
    p.sampler = std::make_unique<Sampler>(nodes.process(setup.u).pid());
    if (!startNode(nodes, setup.h, nodes.LeafConfig(setup.h, {setup.u, setup.w}),
                   {kSunset, kHoliday}))
      return;
    waitForLeaf(nodes, setup.u, setup.h);
    waitForLeaf(nodes, setup.w, setup.h);
  }

  // `n` addresses of lane's attacker host `a` beyond the shared ones, made when a row on
  // the lane first needs them and kept for its later rows. They come from a /24 of their
  // own, so the lanes never share one and neither runs short of the lab's range.
  static std::vector<std::string> floodAddresses(int lane, int a, int n) {
    std::vector<std::string>& made = flood_ips_[lane];
    if (static_cast<int>(made.size()) < n) {
      auto more = lab_->AddIPv4Subnet(a, n - static_cast<int>(made.size()));
      EXPECT_TRUE(more) << more.error().message();
      if (more) made.insert(made.end(), more->begin(), more->end());
    }
    return {made.begin(), made.begin() + std::min<std::size_t>(made.size(), n)};
  }

  static void startAttack(PreparedRow& p) {
    auto started = lab_->RunIn(p.setup.a, [&] { return p.attack->Start(); });
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(*started) << started->error().message();
  }

  // Starts the node on `host` with `config`, sharing the files `shares` (each holds its own
  // name) from a folder of its own.
  static bool startNode(MarlixNodes& nodes, int host, nlohmann::json config,
                        const std::vector<std::string_view>& shares = {}) {
    if (!shares.empty()) {
      const fs::path shared = nodes.home(host) / "shared";
      for (std::string_view name : shares)
        testing::WriteWholeFile(shared / std::string(name), std::string(name));
      config["SharedFolders"] = {shared.string()};
    }
    auto started = nodes.Start(host, config);
    EXPECT_TRUE(started) << started.error().message();
    return started.has_value();
  }

  // Waits until `leaf` has proven its session with the ultrapeer `up` and that ultrapeer
  // holds its complete route table.
  static void waitForLeaf(const MarlixNodes& nodes, int up, int leaf) {
    EXPECT_TRUE(nodes.WaitForRecord(
        leaf, "ultrapeer session proven",
        [&](const LogRecord& r) { return r.value("peer", "") == address(up); }, kReadyWait))
        << nodes.name(leaf) << " never proved its session with " << address(up);
    const std::string prefix = lab_->ipv4(leaf) + ":";
    EXPECT_TRUE(nodes.WaitForRecord(
        up, "leaf route table complete",
        [&](const LogRecord& r) { return AttrStartsWith(r, "leaf", prefix); }, kReadyWait))
        << address(up) << " never held a complete route table of " << nodes.name(leaf);
  }

  // The first search of S for `query` in a cycle after `after_cycle` must have found H's
  // `file` (S's content catalog names H as its source).
  void searchFinds(std::string_view query, std::string_view file, int after_cycle) {
    SCOPED_TRACE(std::string(query));
    const MarlixNodes& nodes = *row_->nodes;
    const RowSetup& setup = row_->setup;
    auto done = nodes.WaitForSoakSearch(setup.s, query, after_cycle, kSearchWait);
    ASSERT_TRUE(done) << "no search ended";
    ASSERT_EQ(done->value("msg", ""), "public soak search completed") << done->dump();
    EXPECT_GE(done->value("result_groups", 0), 1) << done->dump();
    const auto sources = lab::SourceEndpoints(nodes.CatalogJob(setup.s, file));
    EXPECT_NE(std::find(sources.begin(), sources.end(), address(setup.h)), sources.end())
        << nodes.CatalogJob(setup.s, file).dump();
  }

  static inline std::vector<std::string> attacker_extra_ips_[kLanes];
  static inline std::vector<std::string> flood_ips_[kLanes];  // made by floodAddresses
  // The row this test runs.
  static inline std::unique_ptr<PreparedRow> row_;
  static inline int last_lane_ = kLanes - 1;
  // The next row, prepared on its own thread while this one runs.
  static inline std::thread next_thread_;
  static inline std::unique_ptr<PreparedRow> next_;
  static inline int next_row_ = -1;
  static inline std::mutex next_mu_;
  static inline std::condition_variable next_cv_;
  static inline bool next_ready_ = false;  // guarded by next_mu_
};

TEST_P(AdversaryTest, HonestSearchSurvivesTheAttackWithinBounds) {
  const Row& row = kRows[GetParam()];
  RecordProperty("attack", row.name);
  takeRow(GetParam());
  ASSERT_FALSE(HasFailure());
  MarlixNodes& nodes = *row_->nodes;
  const RowSetup& setup = row_->setup;
  attacker::Attack* attack = row_->attack.get();

  if (attack) {
    if (!row.attack_before_nodes) {
      startAttack(*row_);
      ASSERT_FALSE(HasFailure());
    }
    ASSERT_TRUE(testing::Eventually([&] { return attack->InForce(); }, kInForceWait))
        << attack->Summary();
    if (row.during) row.during(setup, *lab_);
  }

  // A leaf that joins during the attack, and searches during and after it: its repeated
  // search asks for one file, then twice for the other (the first of the two may start
  // before the attack ends, the second starts after it).
  nlohmann::json s = nodes.LeafConfig(setup.s, {setup.u});
  const std::string sunset(kSunset.substr(0, kSunset.find('.')));
  const std::string holiday(kHoliday.substr(0, kHoliday.find('.')));
  s["SoakQueries"] = {sunset, holiday, holiday};
  s["SoakSearchInterval"] = "500ms";
  s["RunFor"] = "1h";  // the row stops it
  s["SearchTimeout"] = "2s";
  // The first search waits for S's proven session; only a hang outlasts this.
  s["SearchPeerWait"] = "120s";
  const Time s_started = SystemClock().Now();
  ASSERT_TRUE(startNode(nodes, setup.s, s));
  waitForLeaf(nodes, setup.u, setup.s);
  searchFinds(sunset, kSunset, 0);
  const std::string summary = attack ? attack->Summary() : "files prepared";
  if (attack) attack->Stop();
  const Time attack_stopped = SystemClock().Now();
  // The cycle that ended last may have run while the next began: only a later one started
  // after the attack.
  searchFinds(holiday, kHoliday, nodes.LastSoakCycle(setup.s) + 1);
  Sampler& sampler = *row_->sampler;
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
  // When the leaf that joined during the attack got in.
  auto joined = nodes.Records(setup.s, "ultrapeer session proven", [&](const LogRecord& r) {
    return r.value("peer", "") == address(setup.u);
  });
  auto joined_at =
      joined.empty() ? Result<Time>(Fail("never")) : ParseRFC3339(joined.front().value("time", ""));
  std::cout << fmt::format(
      "[ figures  ] {}: S proved its session with U {} after it started; the attack ended {:.1f} "
      "s after S started\n",
      row.name,
      joined_at
          ? fmt::format("{:.1f} s", std::chrono::duration<double>(*joined_at - s_started).count())
          : "never",
      std::chrono::duration<double>(attack_stopped - s_started).count());
  if (row.after) row.after(setup, nodes);

  for (const std::string& failure :
       nodes.StopTogether({setup.s, setup.h, setup.w, setup.u}, kStopWait)) {
    ADD_FAILURE() << failure;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, AdversaryTest,
                         ::testing::Range(0, static_cast<int>(std::size(kRows))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return fmt::format("Weakness{}", kRows[info.param].name[0]);
                         });

}  // namespace
}  // namespace marlix
