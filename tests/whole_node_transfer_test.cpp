// Files moving between whole nodes in the lab: seven unchanged test nodes (tests/node),
// each in a network namespace of its own with a public lab address, searching, downloading
// with the download manager and serving with the upload server, as the core wires them.
//
//   A 11.0.0.1  ultrapeer, no seeds
//   B 11.0.0.2  leaf under A and W; downloads, and serves a download still in progress
//   C 11.0.0.3  leaf under A and W; shares a random 64 MiB film and a random 16 MiB album
//   D 11.0.0.4  leaf under A; fetches the album from B's unfinished download and from C
//   G 11.0.0.5  ultrapeer seeded with A: the backbone link A-G
//   E 11.0.0.6  leaf under G; finds and downloads the film across the backbone
//   W 11.0.0.7  ultrapeer on nobody's backbone, the second ultrapeer of B and C
//
// A node that serves files names in its hits only an address it has confirmed: two of its
// ultrapeers (A and W) report the same address in their handshakes, as a leaf's several
// ultrapeers do in the network. Every file is checked against sha1sum.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "lab/lab.h"
#include "net/dial.h"
#include "net/tcp_conn.h"
#include "node/lab_nodes_testing.h"
#include "node/node_events_testing.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testnode::EventsNamed;
using testnode::Is;
using testnode::StartsWith;
using testnode::WaitForEvent;

constexpr std::string_view kFilm = "lab transfer film.bin";
constexpr std::string_view kAlbum = "lab partial album.bin";
constexpr std::int64_t kFilmSize = std::int64_t{64} << 20;
constexpr std::int64_t kAlbumSize = std::int64_t{16} << 20;
constexpr std::int64_t kChunk = 512 * 1024;  // the core's chunk size
// B's download speed limit while it fetches the album: 64 s for the whole album, so its
// download is still running while D fetches the chunks B verified.
constexpr int kSlowDownloadKiB = 256;
constexpr int kChunksBeforeSharing = 3;

constexpr auto kStartWait = 10s;
constexpr auto kReadyWait = 15s;
constexpr auto kReportWait = 15s;
constexpr auto kTransferWait = 240s;
// Less than the 30 s an idle upload connection waits for its next request.
constexpr auto kIdleStopWait = 20s;
constexpr auto kPollInterval = 50ms;
constexpr int kProofMillis = 1000;
constexpr int kSearchMillis = 3000;
constexpr int kSearchPeerWaitMillis = 10000;

constexpr int kA = 0, kB = 1, kC = 2, kD = 3, kG = 4, kE = 5, kW = 6;
// Host i of the lab runs kNodes[i].
const testnode::LabNode kNodes[] = {
    {"A", true, "A0000000000000000000000000000011", {}, {}},
    {"B", false, "B0000000000000000000000000000012", {kA, kW}, {}},
    {"C", false, "C0000000000000000000000000000013", {kA, kW}, {}},
    {"D", false, "D0000000000000000000000000000014", {kA}, {}},
    {"G", true, "A0000000000000000000000000000015", {kA}, {}},
    {"E", false, "E0000000000000000000000000000016", {kG}, {}},
    {"W", true, "A0000000000000000000000000000017", {}, {}},
};

// Writes `size` random bytes (a new seed every run) to `path`.
bool WriteRandomFile(const fs::path& path, std::int64_t size) {
  std::random_device seed;
  std::mt19937_64 gen((std::uint64_t{seed()} << 32) | seed());
  std::string data(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(data.data() + i, &v, 8);
  }
  return static_cast<bool>(WriteFileAtomic(path, AsBytes(data)));
}

// sha1sum's digest of a file, in Base32 as hits and downloads name it; empty on failure.
std::string Sha1sum(const fs::path& path) {
  auto out = lab::RunProgram({"sha1sum", path.string()});
  if (!out || out->size() < 40) return "";
  auto digest = DecodeHex(std::string_view(*out).substr(0, 40));
  return digest ? EncodeBase32(*digest) : "";
}

std::int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class WholeNodeTransferTest : public testnode::LabNodesTest<WholeNodeTransferTest> {
 protected:
  static void SetUpTestSuite() {
    if (!MakeNodes({std::begin(kNodes), std::end(kNodes)}, "marlix-transfer",
                   {"--proof-ms", std::to_string(kProofMillis), "--search-timeout-ms",
                    std::to_string(kSearchMillis), "--search-peer-wait-ms",
                    std::to_string(kSearchPeerWaitMillis),
                    // Thousands of chunks' messages: the lines that matter here are the
                    // downloads'.
                    "--query-events", "off"}))
      return;
    // C's files, written before it starts, so its first scan lists them.
    const fs::path shared = rootOf(kC) / "shared";
    std::error_code ec;
    fs::create_directories(shared, ec);
    if (ec || !WriteRandomFile(shared / kFilm, kFilmSize) ||
        !WriteRandomFile(shared / kAlbum, kAlbumSize)) {
      setup_error_ = "write C's shared files";
      return;
    }
    film_sha1_ = Sha1sum(shared / kFilm);
    album_sha1_ = Sha1sum(shared / kAlbum);
    if (film_sha1_.empty() || album_sha1_.empty()) {
      setup_error_ = "sha1sum of C's shared files";
      return;
    }
    // Every node starts after the ones it dials listen: a refused first dial would put it
    // off for seconds.
    if (!spawn(kA) || !spawn(kW) || !waitListening(kA, kStartWait) ||
        !waitListening(kW, kStartWait))
      return;
    for (int i : {kB, kC, kD, kG}) {
      if (!spawn(i)) return;
    }
    if (!waitListening(kG, kStartWait) || !spawn(kE)) return;
  }

  static fs::path rootOf(int i) { return nodes_->root(i); }

  // Waits until every session has passed its proof and every ultrapeer holds its leaves'
  // complete route tables: before that a query could miss a sharer for reasons of timing
  // alone.
  static void waitForNetwork() {
    struct Link {
      int from, to;
      bool leaf;
    };
    const Link links[] = {{kB, kA, true}, {kB, kW, true},  {kC, kA, true}, {kC, kW, true},
                          {kD, kA, true}, {kG, kA, false}, {kE, kG, true}};
    for (const Link& l : links) {
      EXPECT_TRUE(WaitForEvent(node(l.from),
                               Is("proven",
                                  [&](const json& e) {
                                    return StartsWith(e["peer"], address(l.to)) &&
                                           e.value("direction", "") == "OUT";
                                  }),
                               kReadyWait))
          << kNodes[l.from].name << " never proved its session with " << kNodes[l.to].name;
      const std::string prefix = lab().ipv4(l.from) + ":";
      EXPECT_TRUE(WaitForEvent(
          node(l.to),
          Is(l.leaf ? "leaf_ready" : "proven",
             [&](const json& e) { return StartsWith(e[l.leaf ? "leaf" : "peer"], prefix); }),
          kReadyWait))
          << kNodes[l.to].name << " never took " << kNodes[l.from].name;
    }
    // The sharers' addresses, confirmed by their two ultrapeers, are what their hits name.
    for (int i : {kB, kC}) {
      EXPECT_TRUE(WaitForEvent(
          node(i),
          Is("advertised", [&](const json& e) { return e.value("endpoint", "") == address(i); }),
          kReadyWait))
          << kNodes[i].name << " never learned its address";
    }
  }

  // Runs a search on node i and returns the group of `sha1` in its final report (empty
  // when the report has none).
  static json searchFor(int i, std::string_view query, std::string_view sha1) {
    const std::size_t before = EventsNamed(node(i), "report").size();
    EXPECT_TRUE(node(i).WriteInput(fmt::format("search {}\n", query)));
    const auto deadline = std::chrono::steady_clock::now() + kReportWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto reports = EventsNamed(node(i), "report");
      for (std::size_t k = before; k < reports.size(); ++k) {
        if (reports[k].value("query", "") != query) continue;
        for (const json& g : reports[k]["groups"]) {
          if (g.value("sha1", "") == sha1) return g;
        }
        return json();
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    ADD_FAILURE() << kNodes[i].name << " never reported its search for " << query;
    return json();
  }

  // The address of the first session `leaf` had with ultrapeer `up`, as `up` names it.
  static std::string firstLeafAddress(int up, int leaf) {
    for (const json& e : EventsNamed(node(up), "leaf_ready")) {
      if (StartsWith(e["leaf"], lab().ipv4(leaf) + ":")) return e.value("leaf", "");
    }
    return "";
  }

  static std::vector<std::string> endpointsOf(const json& group) {
    std::vector<std::string> out;
    for (const json& s : group["sources"]) out.push_back(s.value("endpoint", ""));
    return out;
  }

  // Queues the group's file with all its sources on node i, as a user queues a result.
  static void download(int i, const json& group) {
    json job = {{"name", group["name"]},
                {"size", group["size"]},
                {"sha1", group["sha1"]},
                {"sources", json::array()}};
    for (const std::string& e : endpointsOf(group)) job["sources"].push_back({{"endpoint", e}});
    ASSERT_TRUE(node(i).WriteInput("download " + job.dump() + "\n"));
  }

  // The "download" event of node i for `sha1` of that type, waiting up to `timeout`.
  static std::optional<json> downloadEvent(int i, std::string_view sha1, std::string_view type,
                                           Duration timeout) {
    return WaitForEvent(node(i),
                        Is("download",
                           [&](const json& e) {
                             return e.value("sha1", "") == sha1 && e.value("type", "") == type;
                           }),
                        timeout);
  }

  // Waits for the download of `sha1` on node i to complete and checks the published file
  // (in its downloads folder, under its name) against sha1sum. Returns the seconds it took
  // from the command.
  static double expectDownloaded(int i, std::string_view sha1, std::string_view name,
                                 std::int64_t started_ms) {
    auto failed = [&] {
      for (const json& e : EventsNamed(node(i), "download")) {
        if (e.value("sha1", "") == sha1 && e.value("type", "") == "failed") return true;
      }
      return !EventsNamed(node(i), "download_refused").empty();
    };
    const auto deadline = std::chrono::steady_clock::now() + kTransferWait;
    std::optional<json> done;
    while (!done && !failed() && std::chrono::steady_clock::now() < deadline) {
      done = downloadEvent(i, sha1, "completed", 1s);
    }
    const double seconds = static_cast<double>(SteadyMillis() - started_ms) / 1000;
    EXPECT_TRUE(done) << kNodes[i].name << " did not complete the download of " << name;
    if (!done) return seconds;
    const fs::path path = done->value("path", "");
    EXPECT_EQ(path, rootOf(i) / "downloads" / name);
    EXPECT_EQ(Sha1sum(path), sha1) << path;
    return seconds;
  }

  // The items of node i's upload history for `sha1`, waiting up to 10 s for one for which
  // `ready` holds.
  static std::vector<json> uploadHistory(int i, std::string_view sha1,
                                         const std::function<bool(const json&)>& ready) {
    const fs::path file = rootOf(i) / "data" / "completed-uploads.json";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<json> items;
    for (;;) {
      items.clear();
      bool any_ready = false;
      if (auto text = ReadFileText(file, 16 << 20)) {
        json doc = json::parse(*text, nullptr, false);
        if (doc.is_object() && doc["items"].is_array()) {
          for (const json& item : doc["items"]) {
            if (item.value("sha1", "") != sha1) continue;
            any_ready = any_ready || ready(item);
            items.push_back(item);
          }
        }
      }
      if (any_ready || std::chrono::steady_clock::now() >= deadline) return items;
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  static inline std::string film_sha1_, album_sha1_;
};

// B finds C's film through A and downloads it; E, under G, finds it across the backbone
// (at C and, by then, at B, which shares what it downloaded) and downloads it too.
TEST_F(WholeNodeTransferTest, AFileFoundThroughUltrapeersArrivesWholeAndVerified) {
  waitForNetwork();
  ASSERT_FALSE(HasFailure());

  json group = searchFor(kB, "transfer film", film_sha1_);
  ASSERT_TRUE(group.is_object()) << node(kB).Output();
  EXPECT_EQ(group.value("name", ""), kFilm);
  EXPECT_EQ(group.value("size", std::int64_t{0}), kFilmSize);
  ASSERT_EQ(endpointsOf(group), std::vector<std::string>{address(kC)});
  // B asks both its ultrapeers, and C is a leaf of both.
  const std::string route = group["sources"][0].value("route", "");
  EXPECT_TRUE(route == address(kA) || route == address(kW)) << route;
  std::int64_t started = SteadyMillis();
  download(kB, group);
  const double b_seconds = expectDownloaded(kB, film_sha1_, kFilm, started);
  std::cout << fmt::format("B downloaded {} MiB from C in {:.1f} s\n", kFilmSize >> 20, b_seconds);

  // C's history records the whole transfer.
  auto history = uploadHistory(
      kC, film_sha1_, [](const json& item) { return item.value("status", "") == "completed"; });
  ASSERT_EQ(history.size(), 1u) << node(kC).Output();
  EXPECT_EQ(history[0].value("name", ""), kFilm);
  EXPECT_EQ(history[0].value("size", std::int64_t{0}), kFilmSize);
  EXPECT_EQ(history[0].value("completed_bytes", std::int64_t{0}), kFilmSize);
  EXPECT_EQ(history[0].value("partial", false), false);

  // E's query crosses G and A; the hits come back over the backbone.
  group = searchFor(kE, "transfer film", film_sha1_);
  ASSERT_TRUE(group.is_object()) << node(kE).Output();
  // B shares the film too once downloaded, as its route table says by now.
  auto sources = endpointsOf(group);
  EXPECT_NE(std::find(sources.begin(), sources.end(), address(kC)), sources.end()) << group.dump();
  for (const json& s : group["sources"]) EXPECT_EQ(s.value("route", ""), address(kG));
  started = SteadyMillis();
  download(kE, group);
  const double e_seconds = expectDownloaded(kE, film_sha1_, kFilm, started);
  std::cout << fmt::format("E downloaded {} MiB from B and C in {:.1f} s\n", kFilmSize >> 20,
                           e_seconds);
}

// B downloads the album slowly (its download speed limit); once it verified some chunks,
// D's exact-hash search finds the album at B (still downloading) and at C, and D completes
// it from both while B's download still runs.
TEST_F(WholeNodeTransferTest, AnUnfinishedDownloadServesItsVerifiedChunks) {
  waitForNetwork();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(node(kB).WriteInput(fmt::format("download-limit {}\n", kSlowDownloadKiB)));
  // The other tests download at full speed, whatever this one leaves behind.
  struct Unlimit {
    ~Unlimit() { (void)node(kB).WriteInput("download-limit 0\n"); }
  } unlimit;
  auto limit = WaitForEvent(node(kB), Is("download_limit"), 5s);
  ASSERT_TRUE(limit);
  ASSERT_EQ(limit->value("kib", 0), kSlowDownloadKiB) << limit->dump();

  json group = searchFor(kB, "partial album", album_sha1_);
  ASSERT_TRUE(group.is_object()) << node(kB).Output();
  ASSERT_EQ(endpointsOf(group), std::vector<std::string>{address(kC)});
  download(kB, group);
  ASSERT_TRUE(WaitForEvent(node(kB),
                           Is("download",
                              [&](const json& e) {
                                return e.value("sha1", "") == album_sha1_ &&
                                       e.value("type", "") == "progress" &&
                                       e.value("completed", std::int64_t{0}) >=
                                           kChunksBeforeSharing * kChunk;
                              }),
                           60s))
      << node(kB).Output();

  // B's new route table (the album's hash among its tokens) reaches A a moment after its
  // chunks verify: the search is repeated until B answers, a few times at most.
  const std::string query = "urn:sha1:" + album_sha1_;
  for (int attempt = 0; attempt < 5; ++attempt) {
    group = searchFor(kD, query, album_sha1_);
    if (group.is_object() && group["sources"].size() >= 2) break;
  }
  ASSERT_TRUE(group.is_object()) << node(kD).Output();
  auto sources = endpointsOf(group);
  std::sort(sources.begin(), sources.end());
  ASSERT_EQ(sources, (std::vector<std::string>{address(kB), address(kC)}));
  EXPECT_EQ(group.value("name", ""), kAlbum);
  EXPECT_EQ(group.value("size", std::int64_t{0}), kAlbumSize);

  const std::int64_t started = SteadyMillis();
  download(kD, group);
  const double d_seconds = expectDownloaded(kD, album_sha1_, kAlbum, started);
  std::cout << fmt::format("D downloaded {} MiB from B (partial) and C in {:.1f} s\n",
                           kAlbumSize >> 20, d_seconds);
  EXPECT_FALSE(downloadEvent(kB, album_sha1_, "completed", 0s))
      << "B's download had to be in progress";

  // B served verified chunks of its unfinished download, and not the whole file: the rest
  // came from D's other source, C.
  auto served = uploadHistory(kB, album_sha1_, [](const json& item) {
    return item.value("completed_bytes", std::int64_t{0}) > 0;
  });
  ASSERT_EQ(served.size(), 1u) << node(kB).Output();
  EXPECT_EQ(served[0].value("partial", false), true) << served[0].dump();
  const std::int64_t from_b = served[0].value("completed_bytes", std::int64_t{0});
  EXPECT_GT(from_b, 0);
  EXPECT_LT(from_b, kAlbumSize);
  EXPECT_EQ(from_b % kChunk, 0) << "whole verified chunks";
  std::cout << fmt::format("B served {} of the album's {} chunks\n", from_b / kChunk,
                           kAlbumSize / kChunk);
}

// A downloader that keeps its upload connection open and idle (as keep-alive clients do)
// must not hold the sharer's stop: its read would wait 30 s for the next request.
TEST_F(WholeNodeTransferTest, ASharerStopsPromptlyWithAnIdleUploadConnectionOpen) {
  waitForNetwork();
  ASSERT_FALSE(HasFailure());
  // From D's host: the film's first byte, the connection kept.
  auto kept = lab().RunIn(kD, [&]() -> Result<std::unique_ptr<net::TcpConn>> {
    auto conn = net::Dial(Context(), "tcp4", address(kC), 5s);
    if (!conn) return Fail(conn.error());
    (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + 10s);
    const std::string request = fmt::format(
        "GET /uri-res/N2R?urn:sha1:{} HTTP/1.1\r\nHost: c\r\nRange: bytes=0-0\r\n\r\n", film_sha1_);
    if (auto w = (*conn)->Write(AsBytes(request)); !w) return Fail(w.error());
    std::string got;
    std::array<std::uint8_t, 4096> buf;
    while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 5) {
      auto n = (*conn)->Read(buf);
      if (!n) return Fail("read the reply", n.error());
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (!got.starts_with("HTTP/1.1 206 ")) return Fail("reply: " + got);
    return std::move(*conn);
  });
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_TRUE(*kept) << kept->error().message();

  ASSERT_TRUE(node(kC).WriteInput("quit\n"));
  auto code = node(kC).Wait(kIdleStopWait);
  ASSERT_TRUE(code) << "C did not stop while a connection idled: " << code.error().message();
  EXPECT_EQ(*code, 0) << node(kC).Output();
  std::array<std::uint8_t, 16> buf;
  EXPECT_FALSE((**kept)->Read(buf)) << "C closed the kept connection";

  // C again, for the other tests: back under both its ultrapeers with its table.
  ASSERT_TRUE(spawn(kC)) << setup_error_;
  for (int up : {kA, kW}) {
    EXPECT_TRUE(WaitForEvent(node(up),
                             Is("leaf_ready",
                                [&](const json& e) {
                                  return StartsWith(e["leaf"], lab().ipv4(kC) + ":") &&
                                         e.value("leaf", "") != firstLeafAddress(up, kC);
                                }),
                             kReadyWait))
        << kNodes[up].name << " never took C again";
  }
}

}  // namespace
}  // namespace marlix
