// MatchRouting over a library of 200,000 files, for the queries an ultrapeer's leaves and
// neighbours send: a word no file has (the whole index searched), two words that meet in
// one file near the end, a common word (the limit of 10 reached early), a SHA-1 URN and
// What's New. The reference, measured in the same run, is glibc's memmem over the same
// index text for the absent word (the raw speed of one substring search over the bytes);
// a search of each file's own text in turn is shown beside it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "gnutella/query_routing.h"
#include "sharing/detail/library_state.h"
#include "sharing/library.h"

namespace marlix::sharing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 200000;
constexpr int kPerFolder = 1000;
constexpr int kLimit = 10;
constexpr std::string_view kAbsentWord = "qzxjvkw";

// Words of random syllables, so names are neither all alike nor all different.
std::string word(std::mt19937& rng) {
  static const char* const kSyllables[] = {"ka",  "lo",  "mi",  "ren", "sto", "va", "qui",
                                           "dar", "bel", "nor", "tu",  "es",  "an", "ro",
                                           "li",  "mon", "pe",  "sa",  "gor", "fi"};
  std::uniform_int_distribution<int> count(2, 4), pick(0, 19);
  std::string w;
  for (int i = count(rng); i > 0; --i) w += kSyllables[pick(rng)];
  return w;
}

// A scratch folder in memory when /dev/shm is there: 200,000 directory entries are made
// and removed in seconds there instead of minutes on a busy disk. Removed at exit.
struct Scratch {
  fs::path path;
  Scratch() {
    std::error_code ec;
    const fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "marlix-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(std::string_view name) const { return path / name; }
};

struct Corpus {
  Scratch scratch;
  std::unique_ptr<Library> library;
  std::vector<File> files;  // as listed
  detail::SearchIndex index;
  std::vector<std::string> texts;  // each file's search text on its own

  Corpus() {
    std::mt19937 rng(11);
    std::vector<std::string> vocabulary(6000), artists(3000);
    for (auto& w : vocabulary) w = word(rng);
    for (auto& a : artists) a = word(rng) + " " + word(rng);
    std::uniform_int_distribution<std::size_t> any_word(0, vocabulary.size() - 1),
        any_artist(0, artists.size() - 1);
    std::uniform_int_distribution<int> title_words(1, 3);

    // The files exist (matches re-check them) as links to one file of one byte, which keeps
    // them cheap; their digests and metadata go into the hash cache, so the scan reads none
    // of them.
    const fs::path shared = scratch / "shared";
    const fs::path one = scratch / "one-byte";
    {
      const int fd = ::open(one.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, "x", 1) != 1) std::abort();
      ::close(fd);
    }
    struct stat st {};
    if (::stat(one.c_str(), &st) != 0) std::abort();
    std::vector<File> cached;
    cached.reserve(kFiles);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path dir = shared / ("folder-" + std::to_string(i / kPerFolder));
      if (i % kPerFolder == 0) fs::create_directories(dir);
      const std::string& artist = artists[any_artist(rng)];
      std::string title;
      for (int w = title_words(rng); w > 0; --w)
        title += (title.empty() ? "" : " ") + vocabulary[any_word(rng)];
      File f;
      f.Name = artist + " - " + title + " " + std::to_string(i) + ".mp3";
      f.Path = (dir / f.Name).string();
      if (::link(one.c_str(), f.Path.c_str()) != 0) std::abort();
      f.Size = 1;
      f.Modified = Time{std::chrono::seconds(st.st_mtim.tv_sec) +
                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
      f.SHA1 = EncodeBase32(Sha1(AsBytes(f.Path)));
      f.Metadata = {
          {"Artist", artist}, {"Title", title}, {"Bitrate", "192 kbps"}, {"Duration", "3:45"}};
      cached.push_back(std::move(f));
    }
    const fs::path cache = scratch / "data" / "shared-library-cache.json";
    fs::create_directories(cache.parent_path());
    if (!detail::saveCache(cache, cached)) std::abort();
    const std::vector<std::string> folders = {shared.string()};
    library = std::move(*Library::NewLibrary(cache, folders));
    if (!library->Rescan() || library->Totals().files != static_cast<std::size_t>(kFiles))
      std::abort();
    files = library->Snapshot().files;
    index = detail::buildSearchIndex(files);
    for (const File& f : files) texts.push_back(detail::indexSearchText(f));
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

gnutella::QueryRouting wordsQuery(std::vector<std::string> words) {
  gnutella::QueryRouting q;
  q.Words = std::move(words);
  return q;
}

// The memmem pass and the per-file pass for the absent word, in ns per pass.
double memmemPassNs(const Corpus& c) {
  constexpr int kPasses = 20;
  const auto start = Clock::now();
  for (int i = 0; i < kPasses; ++i)
    benchmark::DoNotOptimize(
        ::memmem(c.index.text.data(), c.index.text.size(), kAbsentWord.data(), kAbsentWord.size()));
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPasses;
}

double perFilePassNs(const Corpus& c) {
  constexpr int kPasses = 5;
  const auto start = Clock::now();
  for (int i = 0; i < kPasses; ++i) {
    std::size_t hits = 0;
    for (const std::string& t : c.texts) hits += t.find(kAbsentWord) != std::string::npos;
    benchmark::DoNotOptimize(hits);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPasses;
}

void runQuery(benchmark::State& state, const gnutella::QueryRouting& q, std::size_t want_min) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto got = c.library->MatchRouting(q, kLimit);
    if (got.size() < want_min) state.SkipWithError("too few matches");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MatchRoutingAbsentWord(benchmark::State& state) {
  const Corpus& c = corpus();
  const double memmem_ns = memmemPassNs(c);
  const double per_file_ns = perFilePassNs(c);
  runQuery(state, wordsQuery({std::string(kAbsentWord)}), 0);
  state.counters["index_MB"] = static_cast<double>(c.index.text.size()) / 1e6;
  state.counters["memmem_ms"] = memmem_ns / 1e6;      // the reference
  state.counters["per_file_ms"] = per_file_ns / 1e6;  // the straightforward layout
}
BENCHMARK(BM_MatchRoutingAbsentWord)->Unit(benchmark::kMillisecond);

void BM_MatchRoutingTwoWordsNearTheEnd(benchmark::State& state) {
  const Corpus& c = corpus();
  // The artist's first word and the title's first word of a file near the end of the list.
  const File& f = c.files[c.files.size() - 50];
  const std::string artist = f.Metadata[0].Value.substr(0, f.Metadata[0].Value.find(' '));
  const std::string title = f.Metadata[1].Value.substr(0, f.Metadata[1].Value.find(' '));
  runQuery(state, wordsQuery({artist, title}), 1);
}
BENCHMARK(BM_MatchRoutingTwoWordsNearTheEnd)->Unit(benchmark::kMillisecond);

void BM_MatchRoutingCommonWord(benchmark::State& state) {
  runQuery(state, wordsQuery({"kalo"}), kLimit);
}
BENCHMARK(BM_MatchRoutingCommonWord)->Unit(benchmark::kMicrosecond);

void BM_MatchRoutingURN(benchmark::State& state) {
  const Corpus& c = corpus();
  gnutella::QueryRouting q;
  q.URNs = {"urn:sha1:" + c.files.back().SHA1};
  runQuery(state, q, 1);
}
BENCHMARK(BM_MatchRoutingURN)->Unit(benchmark::kMicrosecond);

void BM_MatchRoutingWhatsNew(benchmark::State& state) {
  gnutella::QueryRouting q;
  q.WhatsNew = true;
  runQuery(state, q, kLimit);
}
BENCHMARK(BM_MatchRoutingWhatsNew)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace marlix::sharing
