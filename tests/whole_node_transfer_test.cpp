// Files moving between whole nodes in the lab: seven unchanged marlix-node processes, each
// in a network namespace of its own with a public lab address, searching and downloading
// unattended and serving with the upload server, configured only through their files.
//
//   A 11.0.0.1  ultrapeer, no seeds
//   B 11.0.0.2  leaf under A and W; downloads, and serves a download still in progress
//   C 11.0.0.3  leaf under A and W; shares a random 64 MiB film and a random 16 MiB album
//   D 11.0.0.4  leaf under A; fetches the album from B's unfinished download and from C
//   G 11.0.0.5  ultrapeer seeded with A: the backbone link A-G
//   E 11.0.0.6  leaf under G; finds and downloads the film across the backbone
//   W 11.0.0.7  ultrapeer on nobody's backbone, the second ultrapeer of B and C
//
// C also shares an 8 MiB song; in the last test B shares a copy of it and D one whose
// bytes were all changed after D hashed it, so that D serves wrong data under the song's
// SHA-1, and E downloads the song from the three.
//
// The ultrapeers and C run for the whole suite; each test starts the leaves that search,
// each with its search and the content to download in its configuration. A node that
// serves files names in its hits only an address it has confirmed: two of its ultrapeers
// (A and W) report the same address in their handshakes, as a leaf's several ultrapeers do
// in the network. Every file is checked against sha1sum.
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
#include "lab/marlix_nodes.h"
#include "lab/marlix_nodes_testing.h"
#include "net/dial.h"
#include "net/tcp_conn.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::AttrStartsWith;
using lab::LogRecord;
using nlohmann::json;

constexpr std::string_view kFilm = "lab transfer film.bin";
constexpr std::string_view kAlbum = "lab partial album.bin";
constexpr std::int64_t kFilmSize = std::int64_t{64} << 20;
constexpr std::int64_t kAlbumSize = std::int64_t{16} << 20;
constexpr std::string_view kSong = "lab poisoned song.bin";
constexpr std::int64_t kSongSize = std::int64_t{8} << 20;
constexpr std::int64_t kChunk = 512 * 1024;  // the core's chunk size
// What reaches B while it fetches the album's first chunks (about 12 s for them), then
// while D fetches the album: B would need a quarter of an hour for the rest, so its
// download is still running however long D takes. The link still carries D's requests and
// acknowledgements to B.
constexpr std::string_view kSlowLinkRate = "1mbit";
constexpr std::string_view kCrawlingLinkRate = "128kbit";
// What reaches the node that downloads from a crawling source and a fast one at once: slow
// enough that the fast source alone needs several times as long as the crawling one takes
// to serve a chunk, so the crawling source's chunk is no race against the machine's speed.
constexpr std::string_view kSharedDownloadLinkRate = "2mbit";
constexpr int kChunksBeforeSharing = 3;

// Guards against a hang only, each wait ending at its event: a node listens within a
// second or two, a session counts once it has held for the pool's proof time (10 s), a
// search collects for 3 s, a download of the film takes some 20 s under the sanitizers. They
// allow a machine ten times slower.
constexpr auto kStartWait = 60s;
constexpr auto kReadyWait = 120s;
constexpr auto kTransferWait = 300s;
// A connection of the test to a node, and each exchange on it.
constexpr auto kExchangeWait = 30s;
// C's own bound on its stop while an upload connection idles: less than the 30 s that
// connection would wait for its next request, so a stop that waited for it would end in
// "shutdown timed out" and exit 1.
constexpr std::string_view kStopBeforeIdleEnds = "25s";
constexpr auto kPollInterval = 50ms;

constexpr int kA = 0, kB = 1, kC = 2, kD = 3, kG = 4, kE = 5, kW = 6;
constexpr const char* kNames[] = {"A", "B", "C", "D", "G", "E", "W"};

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

class WholeNodeTransferTest : public lab::MarlixNodesSuite<WholeNodeTransferTest> {
 protected:
  static void SetUpTestSuite() {
    if (!MakeLab(static_cast<int>(std::size(kNames)), "marlix-transfer",
                 std::vector<std::string>(std::begin(kNames), std::end(kNames))))
      return;
    if (auto pinned = pinNeighbours(); !pinned) {
      setup_error_ = pinned.error().message();
      return;
    }

    // C's files, written before it starts, so its first scan lists them.
    const fs::path shared = sharedOfC();
    std::error_code ec;
    fs::create_directories(shared, ec);
    if (ec || !WriteRandomFile(shared / kFilm, kFilmSize) ||
        !WriteRandomFile(shared / kAlbum, kAlbumSize) ||
        !WriteRandomFile(shared / kSong, kSongSize)) {
      setup_error_ = "write C's shared files";
      return;
    }
    film_sha1_ = Sha1sum(shared / kFilm);
    album_sha1_ = Sha1sum(shared / kAlbum);
    song_sha1_ = Sha1sum(shared / kSong);
    if (film_sha1_.empty() || album_sha1_.empty() || song_sha1_.empty()) {
      setup_error_ = "sha1sum of C's shared files";
      return;
    }
    // Every node starts after the ones it dials listen: a refused first dial would put it
    // off for seconds.
    if (!start(kA, nodes_->UltrapeerConfig(kA)) || !start(kW, nodes_->UltrapeerConfig(kW)) ||
        !listening(kA) || !listening(kW) || !start(kC, configOfC()) ||
        !start(kG, nodes_->UltrapeerConfig(kG, {kA})) || !listening(kG))
      return;
  }

  // The tests shape links down to a crawl, and a shaped port drops what its queue cannot
  // hold, address resolution included: a dial to a node behind a full link could then fail
  // with "no route to host", as luck has it. Each host knows every other's hardware address
  // from the start instead.
  static Result<> pinNeighbours() {
    std::vector<std::string> hardware;
    for (int i = 0; i < lab().hosts(); ++i) {
      auto shown = lab::RunProgram({"ip", "-n", lab().netns(i), "-j", "link", "show", "eth0"});
      if (!shown) return Fail(shown.error());
      const json links = json::parse(*shown, nullptr, false);
      if (!links.is_array() || links.empty() || !links[0].contains("address"))
        return Fail(fmt::format("read the hardware address of lab host {}", i));
      hardware.push_back(links[0].value("address", ""));
    }
    for (int i = 0; i < lab().hosts(); ++i) {
      for (int j = 0; j < lab().hosts(); ++j) {
        if (i == j) continue;
        auto set = lab::RunProgram({"ip", "-n", lab().netns(i), "neigh", "replace", lab().ipv4(j),
                                    "lladdr", hardware[j], "dev", "eth0", "nud", "permanent"});
        if (!set) return Fail(set.error());
      }
    }
    return {};
  }

  static fs::path sharedOfC() { return nodes_->home(kC) / "shared"; }
  static json configOfC() {
    json c = nodes_->LeafConfig(kC, {kA, kW});
    c["SharedFolders"] = {sharedOfC().string()};
    c["ShutdownTimeout"] = std::string(kStopBeforeIdleEnds);
    return c;
  }
  // A leaf that searches `query` once it has a proven ultrapeer and queues the download of
  // `sha1` from what it found.
  static json searcher(int i, const std::vector<int>& seeds, std::string_view query,
                       std::string_view sha1, std::int64_t size) {
    json c = nodes_->LeafConfig(i, seeds);
    c["SearchQuery"] = std::string(query);
    c["SearchTimeout"] = "3s";
    c["SearchPeerWait"] = "120s";  // the search waits for the leaf's proven session
    c["SearchPrintLimit"] = 10;
    c["DownloadContentIDs"] = {fmt::format("{}:{}", sha1, size)};
    return c;
  }

  static bool listening(int i) { return MarlixNodesSuite::listening(i, kStartWait); }

  static lab::Lab& lab() { return *lab_; }
  static std::string address(int i) { return nodes_->address(i); }
  static std::string output(int i) { return nodes_->process(i).Output(); }
  static lab::RecordPredicate attrStartsWith(std::string_view key, std::string prefix) {
    return [key, prefix = std::move(prefix)](const LogRecord& r) {
      return AttrStartsWith(r, key, prefix);
    };
  }

  // Waits until leaf `from` proved its session with ultrapeer `to` and `to` holds its
  // complete route table (or, for an ultrapeer `from`, took it onto its backbone).
  static void waitForLink(int from, int to, bool leaf = true) {
    EXPECT_TRUE(nodes_->WaitForRecord(from, "ultrapeer session proven",
                                      attrStartsWith("peer", address(to)), kReadyWait))
        << kNames[from] << " never proved its session with " << kNames[to];
    const std::string prefix = lab().ipv4(from) + ":";
    EXPECT_TRUE(leaf ? nodes_->WaitForRecord(to, "leaf route table complete",
                                             attrStartsWith("leaf", prefix), kReadyWait)
                     : nodes_->WaitForRecord(to, "inbound ultrapeer session proven",
                                             attrStartsWith("peer", prefix), kReadyWait))
        << kNames[to] << " never took " << kNames[from];
  }

  // Waits until the nodes that run for the whole suite are joined: before that a query
  // could miss the sharer for reasons of timing alone. The sharer's address, confirmed by
  // its two ultrapeers, is what its hits name.
  static void waitForNetwork() {
    waitForLink(kC, kA);
    waitForLink(kC, kW);
    waitForLink(kG, kA, false);
    EXPECT_TRUE(nodes_->WaitForRecord(
        kC, "public IPv4 Gnutella endpoint verified by backbone peers", kReadyWait))
        << "C never learned its address";
  }

  // Node i's search: it ended, and found `sha1` (named `name`, of `size`) in one group
  // whose sources (kept in i's content catalog) are returned.
  static std::vector<std::string> searchFound(int i, std::string_view sha1, std::string_view name,
                                              std::int64_t size) {
    // The search's results are logged and remembered before its download is queued.
    const auto deadline = std::chrono::steady_clock::now() + 2 * kReadyWait;
    bool acted = false;
    while (!acted && std::chrono::steady_clock::now() < deadline) {
      for (std::string_view msg : {"content queued for download", "download content unavailable",
                                   "download could not be queued", "search not started",
                                   "search failed without stopping network core"}) {
        acted = acted || !nodes_->Records(i, msg).empty();
      }
      if (!acted) std::this_thread::sleep_for(kPollInterval);
    }
    EXPECT_EQ(nodes_->Records(i, "search completed").size(), 1u)
        << kNames[i] << " never completed its search";
    if (!acted) return {};
    auto found = nodes_->Records(i, "search result",
                                 [&](const LogRecord& r) { return r.value("sha1", "") == sha1; });
    EXPECT_EQ(found.size(), 1u) << output(i);
    if (found.empty()) return {};
    EXPECT_EQ(found[0].value("name", ""), name);
    EXPECT_EQ(found[0].value("size", std::int64_t{0}), size);
    return lab::SourceEndpoints(nodes_->CatalogJob(i, name));
  }

  // Waits for the download of `sha1` on node i to complete and checks the published file
  // (in its downloads folder, under its name) against sha1sum. Returns the seconds it took
  // from `started_ms`.
  static double expectDownloaded(int i, std::string_view sha1, std::string_view name,
                                 std::int64_t started_ms) {
    auto ofSha1 = [&](const LogRecord& r) {
      return r.value("sha1", "") == sha1 || AttrStartsWith(r, "content_id", sha1);
    };
    auto failed = [&] {
      for (std::string_view msg :
           {"download failed", "download could not be queued", "download content unavailable"}) {
        if (!nodes_->Records(i, msg, ofSha1).empty()) return true;
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + kTransferWait;
    std::optional<LogRecord> done;
    while (!done && !failed() && std::chrono::steady_clock::now() < deadline) {
      done = nodes_->WaitForRecord(i, "download completed", ofSha1, 1s);
    }
    const double seconds = static_cast<double>(SteadyMillis() - started_ms) / 1000;
    EXPECT_TRUE(done) << kNames[i] << " did not complete the download of " << name;
    if (!done) return seconds;
    const fs::path path = done->value("path", "");
    EXPECT_EQ(path, nodes_->downloads(i) / name);
    EXPECT_EQ(Sha1sum(path), sha1) << path;
    return seconds;
  }

  // The items of node i's upload history for `sha1`, waiting (up to kReadyWait) for one for
  // which `ready` holds.
  static std::vector<json> uploadHistory(int i, std::string_view sha1,
                                         const std::function<bool(const json&)>& ready) {
    const fs::path file = nodes_->data(i) / "completed-uploads.json";
    const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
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

  static inline std::string film_sha1_, album_sha1_, song_sha1_;
};

// B finds C's film through A and downloads it; E, under G, finds it across the backbone
// (at C and, by then, at B, which shares what it downloaded) and downloads it too.
TEST_F(WholeNodeTransferTest, AFileFoundThroughUltrapeersArrivesWholeAndVerified) {
  waitForNetwork();
  ASSERT_FALSE(HasFailure());

  std::int64_t started = SteadyMillis();
  ASSERT_TRUE(nodes_->Start(kB, searcher(kB, {kA, kW}, "transfer film", film_sha1_, kFilmSize)));
  waitForLink(kB, kA);
  waitForLink(kB, kW);
  // B asks both its ultrapeers, and C is a leaf of both: one source either way.
  auto sources = searchFound(kB, film_sha1_, kFilm, kFilmSize);
  ASSERT_EQ(sources, std::vector<std::string>{address(kC)});
  const double b_seconds = expectDownloaded(kB, film_sha1_, kFilm, started);
  std::cout << fmt::format("B found and downloaded {} MiB from C in {:.1f} s\n", kFilmSize >> 20,
                           b_seconds);

  // C's history records the whole transfer.
  auto history = uploadHistory(
      kC, film_sha1_, [](const json& item) { return item.value("status", "") == "completed"; });
  ASSERT_EQ(history.size(), 1u) << output(kC);
  EXPECT_EQ(history[0].value("name", ""), kFilm);
  EXPECT_EQ(history[0].value("size", std::int64_t{0}), kFilmSize);
  EXPECT_EQ(history[0].value("completed_bytes", std::int64_t{0}), kFilmSize);
  EXPECT_EQ(history[0].value("partial", false), false);

  // E's query crosses G and A; the hits come back over the backbone to E's one ultrapeer.
  // B shares the film too once downloaded, as its route table says by now.
  started = SteadyMillis();
  ASSERT_TRUE(nodes_->Start(kE, searcher(kE, {kG}, "transfer film", film_sha1_, kFilmSize)));
  waitForLink(kE, kG);
  sources = searchFound(kE, film_sha1_, kFilm, kFilmSize);
  EXPECT_NE(std::find(sources.begin(), sources.end(), address(kC)), sources.end());
  const double e_seconds = expectDownloaded(kE, film_sha1_, kFilm, started);
  std::cout << fmt::format("E found and downloaded {} MiB from B and C in {:.1f} s\n",
                           kFilmSize >> 20, e_seconds);
}

// B downloads the album slowly (the link to it is slow, and slower still once B verified
// some chunks); D's exact-hash search finds the album at B (still downloading) and at C,
// and D completes it from both while B's download still runs.
TEST_F(WholeNodeTransferTest, AnUnfinishedDownloadServesItsVerifiedChunks) {
  waitForNetwork();
  ASSERT_FALSE(HasFailure());
  // B again, now after the album (the film it fetched before stays shared).
  ASSERT_TRUE(nodes_->Stop(kB, kStopWait));
  ASSERT_TRUE(lab().LimitLinkTo(kB, kSlowLinkRate));
  // The other tests download at full speed, whatever this one leaves behind.
  struct Unlimit {
    ~Unlimit() {
      (void)lab().LimitLinkTo(kB, "");
      (void)lab().LimitLinkTo(kD, "");
    }
  } unlimit;
  json b = searcher(kB, {kA, kW}, "partial album", album_sha1_, kAlbumSize);
  // A chunk takes half a minute over the slowest link: that is no failed request.
  b["DownloadRequestTimeout"] = "5m";
  ASSERT_TRUE(nodes_->Start(kB, b));
  auto sources = searchFound(kB, album_sha1_, kAlbum, kAlbumSize);
  ASSERT_EQ(sources, std::vector<std::string>{address(kC)});
  ASSERT_TRUE(nodes_->WaitForRecord(
      kB, "download progress",
      [&](const LogRecord& r) {
        return r.value("sha1", "") == album_sha1_ &&
               r.value("completed", std::int64_t{0}) >= kChunksBeforeSharing * kChunk;
      },
      kTransferWait))
      << output(kB);
  ASSERT_TRUE(lab().LimitLinkTo(kB, kCrawlingLinkRate));

  // B republishes its route table with the album's hash among its tokens once it holds
  // verified chunks; D's search comes after its own session's proof.
  ASSERT_TRUE(nodes_->WaitForRecord(
      kB, "local leaf QRP refreshed",
      [](const LogRecord& r) { return r.value("ultrapeers", 0) >= 1; }, kReadyWait))
      << output(kB);
  const std::int64_t started = SteadyMillis();
  json d = searcher(kD, {kA}, "urn:sha1:" + album_sha1_, album_sha1_, kAlbumSize);
  // D's query reaches B behind the album's data queued on B's crawling link (up to the
  // shaper's 2 s), so B's hit may come seconds after C's: D's search stays open for it
  // long enough that only a hang misses it.
  d["SearchTimeout"] = "20s";
  ASSERT_TRUE(lab().LimitLinkTo(kD, kSharedDownloadLinkRate));
  ASSERT_TRUE(nodes_->Start(kD, d));
  sources = searchFound(kD, album_sha1_, kAlbum, kAlbumSize);
  std::sort(sources.begin(), sources.end());
  ASSERT_EQ(sources, (std::vector<std::string>{address(kB), address(kC)}));

  const double d_seconds = expectDownloaded(kD, album_sha1_, kAlbum, started);
  std::cout << fmt::format("D found and downloaded {} MiB from B (partial) and C in {:.1f} s\n",
                           kAlbumSize >> 20, d_seconds);
  EXPECT_TRUE(nodes_
                  ->Records(kB, "download completed",
                            [&](const LogRecord& r) { return r.value("sha1", "") == album_sha1_; })
                  .empty())
      << "B's download had to be in progress";

  // B served verified chunks of its unfinished download, and not the whole file: the rest
  // came from D's other source, C.
  auto served = uploadHistory(kB, album_sha1_, [](const json& item) {
    return item.value("completed_bytes", std::int64_t{0}) > 0;
  });
  ASSERT_EQ(served.size(), 1u) << output(kB);
  EXPECT_EQ(served[0].value("partial", false), true) << served[0].dump();
  const std::int64_t from_b = served[0].value("completed_bytes", std::int64_t{0});
  EXPECT_GT(from_b, 0);
  EXPECT_LT(from_b, kAlbumSize);
  EXPECT_EQ(from_b % kChunk, 0) << "whole verified chunks";
  std::cout << fmt::format("B served {} of the album's {} chunks\n", from_b / kChunk,
                           kAlbumSize / kChunk);
}

// A downloader that keeps its upload connection open and idle (as keep-alive clients do)
// must not hold the sharer's stop: its read would wait 30 s for the next request. C's own
// shutdown bound, shorter than that, is the judge: the stop must end cleanly within it.
TEST_F(WholeNodeTransferTest, ASharerStopsPromptlyWithAnIdleUploadConnectionOpen) {
  waitForNetwork();
  ASSERT_FALSE(HasFailure());
  // From D's host: the film's first byte, the connection kept.
  auto kept = lab().RunIn(kD, [&]() -> Result<std::unique_ptr<net::TcpConn>> {
    auto conn = net::Dial(Context(), "tcp4", address(kC), kExchangeWait);
    if (!conn) return Fail(conn.error());
    (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + kExchangeWait);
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

  auto stopped = nodes_->Stop(kC, kStopWait);
  ASSERT_TRUE(stopped) << "C did not stop while a connection idled: " << stopped.error().message();
  std::array<std::uint8_t, 16> buf;
  EXPECT_FALSE((**kept)->Read(buf)) << "C closed the kept connection";

  // C again, for the other tests: back under both its ultrapeers with its table.
  const std::string prefix = lab().ipv4(kC) + ":";
  std::size_t before[std::size(kNames)] = {};
  for (int up : {kA, kW}) {
    before[up] =
        nodes_->Records(up, "leaf route table complete", attrStartsWith("leaf", prefix)).size();
  }
  ASSERT_TRUE(nodes_->Start(kC, configOfC()));
  for (int up : {kA, kW}) {
    EXPECT_TRUE(nodes_->WaitForNewRecord(up, "leaf route table complete",
                                         attrStartsWith("leaf", prefix), before[up], kReadyWait))
        << kNames[up] << " never took C again";
  }
}

// D serves the song under its SHA-1 with every byte changed; E finds it at B, C and D,
// downloads it whole and verified, and drops D, the one source that lied.
TEST_F(WholeNodeTransferTest, APoisonerAmongTwoHonestSourcesIsDroppedAndTheFileArrives) {
  waitForNetwork();
  ASSERT_FALSE(HasFailure());
  // Each must stop cleanly; they stop at once rather than one after another.
  std::vector<int> running;
  for (int i : {kB, kD, kE}) {
    if (nodes_->running(i)) running.push_back(i);
  }
  const std::vector<std::string> not_stopped = nodes_->StopTogether(running, kStopWait);
  for (const std::string& failure : not_stopped) ADD_FAILURE() << failure;
  if (!not_stopped.empty()) return;
  // B and D share a copy of the song from their downloads folders.
  for (int i : {kB, kD}) {
    std::error_code ec;
    fs::create_directories(nodes_->downloads(i), ec);
    fs::copy_file(sharedOfC() / kSong, nodes_->downloads(i) / kSong,
                  fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(nodes_->Start(i, nodes_->LeafConfig(i, {kA, kW})));
  }
  for (int i : {kB, kD}) {
    waitForLink(i, kA);
    waitForLink(i, kW);
    EXPECT_TRUE(nodes_->WaitForRecord(i, "public IPv4 Gnutella endpoint verified by backbone peers",
                                      kReadyWait))
        << kNames[i] << " never learned its address";
  }
  ASSERT_FALSE(HasFailure());
  // D hashed its copy at start; now every byte of it changes in place, with its size and
  // modification time kept, so D goes on offering it under the song's SHA-1.
  {
    const fs::path copy = nodes_->downloads(kD) / kSong;
    const auto mtime = fs::last_write_time(copy);
    auto text = ReadFileText(copy, kSongSize);
    ASSERT_TRUE(text);
    std::string bytes = *text;
    for (char& c : bytes) c = static_cast<char>(c ^ 0x5a);
    auto file = std::fopen(copy.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(std::fclose(file), 0);
    fs::last_write_time(copy, mtime);
  }

  const std::int64_t started = SteadyMillis();
  ASSERT_TRUE(nodes_->Start(kE, searcher(kE, {kG}, "poisoned song", song_sha1_, kSongSize)));
  auto sources = searchFound(kE, song_sha1_, kSong, kSongSize);
  std::sort(sources.begin(), sources.end());
  std::vector<std::string> want = {address(kB), address(kC), address(kD)};
  std::sort(want.begin(), want.end());
  ASSERT_EQ(sources, want) << output(kE);

  const double seconds = expectDownloaded(kE, song_sha1_, kSong, started);
  const auto dropped =
      nodes_->Records(kE, "download source dropped: it served data that fails verification");
  ASSERT_EQ(dropped.size(), 1u) << output(kE);
  EXPECT_EQ(dropped[0].value("endpoint", ""), address(kD)) << dropped[0].dump();
  EXPECT_TRUE(nodes_->Records(kE, "download failed").empty()) << output(kE);
  std::cout << fmt::format("E downloaded the song from B, C and D in {:.1f} s, dropping D\n",
                           seconds);
}

}  // namespace
}  // namespace marlix
