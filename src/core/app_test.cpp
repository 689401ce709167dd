/*
 * Checks what constructing an app does to its data folder and its log, and tests two helpers
 * directly: the built-in seed decision and the list of shared folders. The construction tests
 * prepare files in a temporary folder, call build, and then compare the result, the stored peers
 * or the captured records. The files must be in place before build, because construction is what
 * reads them. Most tests run a table of rows, each with its own folder, so one row leaves nothing
 * behind for the next.
 */
#include "core/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/log_records_testing.h"
#include "base/temp_dir_testing.h"
#include "core/app_testing.h"
#include "peers/host_store_record.h"

namespace marlix::core {
namespace {

namespace fs = std::filesystem;
using marlix::testing::LogRecords;
using marlix::testing::TempDir;

// ASSERT_TRUE needs a void function and returns only from this helper: a failed write marks the
// test as failed, but the caller carries on.
void writeText(const fs::path& path, std::string_view text) {
  ASSERT_TRUE(EnsureDir(path.parent_path()));
  ASSERT_TRUE(WriteFileAtomic(path, AsBytes(text)));
}

// The addresses peers.json holds, by source.
std::set<std::string> storedAddresses(const fs::path& data, std::string_view source) {
  auto text = ReadFileText(data / "peers.json", 1 << 20);
  // A file that is missing or over 1 MiB gives an empty set, the same as a store without matching
  // peers, so a test expecting no addresses could not tell them apart.
  if (!text) return {};
  std::set<std::string> out;
  const nlohmann::json doc = nlohmann::json::parse(*text);
  // The document is const, so operator[] cannot add a key: the list and the two fields of each
  // entry must exist.
  for (const auto& p : doc["peers"]) {
    if (p["source"] == source) out.insert(p["address"].get<std::string>());
  }
  return out;
}

// The sink is kept beside the result so that the records can be read whether or not construction
// succeeded.
struct Built {
  Result<std::unique_ptr<App>> app;
  std::shared_ptr<CaptureLogSink> sink;
};

Built build(const Config& cfg, AppOptions options = {}) {
  auto sink = std::make_shared<CaptureLogSink>();
  // Set after the caller's options are taken, so no test can turn it off by accident.
  options.listen_on_loopback_for_tests = true;
  auto app = NewApp(Logger(sink), cfg, std::move(options));
  return {std::move(app), sink};
}

TEST(NewAppTest, AFreshHostCacheGetsTheBuiltInSeedsBeforeTheUsers) {
  const std::vector<std::string> builtin = {"11.0.0.1:6346", "11.0.0.2:6346"};
  struct Row {
    const char* name;
    std::optional<std::string> peers_json;  // nothing: no file
    bool builtin_added;
  };
  // The deciding point is whether the store holds a peer. An empty or absent list, or a file that
  // had to be moved aside, gets the two built-in seeds; a single stored peer is enough to keep
  // them out.
  const Row rows[] = {
      {"no peers.json", std::nullopt, true},
      {"version 1, empty list", R"({"version":1,"peers":[]})", true},
      {"version 1, no list", R"({"version":1})", true},
      {"version 1, one peer",
       R"({"version":1,"peers":[{"address":"11.0.0.9:6346","source":"manual"}]})", false},
      // A damaged file does not stop the start: the store moves it aside and starts clean.
      {"cut short", R"({"version":1,"peers":[{"address":"11.0.)", true},
      {"peers not a list", R"({"version":1,"peers":7})", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir root;
    Config cfg = marlix::testing::CoreTestConfig(root.path());
    cfg.SeedPeers = {"11.0.0.3:6346"};
    // The first line is a comment and must not turn into an address.
    writeText(cfg.PeerFile, "# mine\n11.0.0.4:6346\n");
    if (row.peers_json) writeText(root / "data" / "peers.json", *row.peers_json);

    Built b = build(cfg, {.builtin_seeds = builtin});
    ASSERT_TRUE(b.app) << b.app.error().message();
    std::set<std::string> want = {"11.0.0.3:6346", "11.0.0.4:6346"};
    if (row.builtin_added) want.insert(builtin.begin(), builtin.end());
    EXPECT_EQ(storedAddresses(root / "data", "bootstrap"), want);
    auto supplied = LogRecords(*b.sink, "built-in bootstrap seeds supplied to clean peer store");
    if (row.builtin_added) {
      ASSERT_EQ(supplied.size(), 1u);
      EXPECT_EQ(supplied[0]["seeds"], 2);
    } else {
      EXPECT_TRUE(supplied.empty());
    }
  }
}

TEST(NewAppTest, TheBuiltInSeedDecisionRefusesWhatItCannotRead) {
  struct Row {
    const char* name;
    std::string content;  // "<dir>": a folder in the file's place
    std::string want_prefix;
  };
  // The wording tells two outcomes apart. The prefix "built-in bootstrap decision: " marks files
  // that construction can recover from; a later version and a read failure come without it at the
  // front and must keep that difference.
  const Row rows[] = {
      {"a later version", R"({"version":2,"peers":[]})", "unsupported peer store version 2"},
      // What the store moves aside is named so, for the start to go on.
      {"no version", R"({"peers":[]})",
       "built-in bootstrap decision: unsupported peer store version 0"},
      {"not JSON", "{", "built-in bootstrap decision: decode peer store: "},
      {"not an object", "[1]", "built-in bootstrap decision: decode peer store: "},
      {"peers not a list", R"({"version":1,"peers":7})",
       "built-in bootstrap decision: decode peer store: "},
      {"a folder", "<dir>", "read peer store for built-in bootstrap decision: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir root;
    const fs::path path = root / "peers.json";
    if (row.content == "<dir>") {
      // The path exists but is no file, which gives a read error rather than the case of a missing
      // store.
      fs::create_directories(path);
    } else {
      writeText(path, row.content);
    }
    auto r = ShouldUseBuiltInBootstrapSeeds(path);
    ASSERT_FALSE(r);
    // Only the start is compared, because the text after it can carry the decoder's own detail.
    EXPECT_TRUE(r.error().message().starts_with(row.want_prefix)) << r.error().message();
  }
}

// A host cache that is valid JSON but no store's (no version, a version below 1) or larger
// than any store is moved aside with a warning naming the copy, and the node starts on a
// clean store with the built-in seeds. A later program's file still stops the start, below.
TEST(NewAppTest, AHostCacheTheStoreCannotUseIsMovedAsideAndTheStartGoesOn) {
  const std::vector<std::string> builtin = {"11.0.0.1:6346"};
  struct Row {
    const char* name;
    std::string content;  // "<huge>": a file one byte over the store's bound
  };
  // The last version is 2^64 - 1, above the signed 64-bit maximum of 9223372036854775807. It is
  // expected to be moved aside like 0 or a negative number, whereas a plain 2 counts as a later
  // version and stops the start.
  const Row rows[] = {
      {"version 0", R"({"version":0,"peers":[]})"},
      {"no version", R"({"peers":[{"address":"11.0.0.9:6346"}]})"},
      {"version at the 64-bit minimum", R"({"version":-9223372036854775808,"peers":null})"},
      {"version beyond 64 bits", R"({"version":18446744073709551615})"},
      {"larger than any store", "<huge>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir root;
    Config cfg = marlix::testing::CoreTestConfig(root.path());
    const fs::path file = root / "data" / "peers.json";
    if (row.content == "<huge>") {
      // resize_file needs an existing file, so an empty one is written first and then stretched to
      // one byte past the bound.
      writeText(file, "");
      fs::resize_file(file, peers::kMaxPeerStoreFileBytes + 1);  // sparse: costs no disk
    } else {
      writeText(file, row.content);
    }

    Built b = build(cfg, {.builtin_seeds = builtin});
    ASSERT_TRUE(b.app) << b.app.error().message();
    EXPECT_EQ(storedAddresses(root / "data", "bootstrap"),
              std::set<std::string>(builtin.begin(), builtin.end()));
    auto moved = LogRecords(*b.sink, "unreadable peer store moved aside; starting from the seeds");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0]["level"], "WARN");
    // value() falls back to an empty string, so a record without the field fails here just as an
    // empty one does.
    EXPECT_FALSE(moved[0].value("lost", "").empty()) << moved[0].dump();
    // The copy is found through the logged path, which also proves that the warning names the real
    // file. The rest of its name after the prefix is left open.
    const fs::path aside = moved[0].value("moved_to", "");
    EXPECT_TRUE(aside.filename().string().starts_with("peers.json.corrupt-")) << aside;
    ASSERT_TRUE(fs::exists(aside));
    // The row holds only a marker for this case, so the size is compared instead of the content.
    if (row.content == "<huge>") {
      EXPECT_EQ(fs::file_size(aside), peers::kMaxPeerStoreFileBytes + 1);
    } else {
      auto kept = ReadFileText(aside, 1 << 20);
      ASSERT_TRUE(kept);
      EXPECT_EQ(*kept, row.content);
    }
  }
}

TEST(NewAppTest, ConstructionStopsAtTheFirstFailingStepWithItsDescription) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& root, Config&)> breakIt;
    std::string want_prefix;
  };
  // Each row spoils one thing in an otherwise good setup, so the start of the message shows which
  // step refused.
  const Row rows[] = {
      {"configuration", [](const fs::path&, Config& c) { c.PeerFile = ""; }, "peer file is empty"},
      {"host cache version",
       [](const fs::path& root, Config&) {
         writeText(root / "data" / "peers.json", R"({"version":2,"peers":[]})");
       },
       "unsupported peer store version 2"},
      {"sharing engine",
       [](const fs::path& root, Config&) {
         fs::create_directories(root / "data" / "identity.json");
       },
       "open sharing engine: "},
      {"content catalog",
       [](const fs::path& root, Config&) {
         // The entry x keeps the folder from being empty, so a plain remove cannot clear it out of
         // the way.
         fs::create_directories(root / "data" / "content-catalog.json" / "x");
       },
       "open durable content catalog: "},
      {"completed-download index",
       [](const fs::path& root, Config&) {
         fs::create_directories(root / "data" / "owned-downloads.json" / "x");
       },
       "open completed-download index: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir root;
    Config cfg = marlix::testing::CoreTestConfig(root.path());
    // Runs between making the configuration and building, and gets both the folder and the
    // configuration, so a row can spoil either one.
    row.breakIt(root.path(), cfg);
    Built b = build(cfg);
    ASSERT_FALSE(b.app);
    EXPECT_TRUE(b.app.error().message().starts_with(row.want_prefix)) << b.app.error().message();
  }
}

TEST(NewAppTest, KeepsTheNormalisedNetworkModeAndTheStartTime) {
  TempDir root;
  Config cfg = marlix::testing::CoreTestConfig(root.path());
  cfg.NetworkMode = "  DUAL ";
  const Time before = SystemClock().Now();
  Built b = build(cfg);
  ASSERT_TRUE(b.app) << b.app.error().message();
  EXPECT_EQ((*b.app)->config().NetworkMode, "dual");
  // Equality is allowed, since the clock may not advance between the two readings.
  EXPECT_GE((*b.app)->StartedAt(), before);
  // Nothing runs yet: no status file.
  EXPECT_FALSE(fs::exists(root / "data" / "runtime-status.json"));
}

TEST(NewAppTest, AnEmptyCatalogIsFilledFromEarlierSearchLogsAtEveryStartUntilItHoldsOne) {
  TempDir root;
  Config cfg = marlix::testing::CoreTestConfig(root.path());
  // The record has to be acceptable to the catalog: 32 base32 characters of 5 bits make the 160
  // bits of a SHA-1, and the endpoint is a public address.
  const nlohmann::json result = {{"msg", "search result"},
                                 {"name", "song.mp3"},
                                 {"size", 1000},
                                 {"sha1", std::string(32, 'A')},
                                 {"endpoints", {"8.8.8.8:6346"}}};
  const std::string imported = "historical search results imported into durable content catalog";

  // No log yet: nothing imported, nothing said.
  Built first = build(cfg);
  ASSERT_TRUE(first.app) << first.app.error().message();
  EXPECT_TRUE(LogRecords(*first.sink, imported).empty());
  // Destroys the app but keeps the result object and the sink, so the next build opens the same
  // data folder with no earlier app still using it.
  first.app->reset();

  // The log holds one JSON object per line, and it appears only after the first start, which had
  // nothing to read.
  writeText(fs::path(cfg.LogDir) / "marlix.log", result.dump() + "\n");
  Built second = build(cfg);
  ASSERT_TRUE(second.app) << second.app.error().message();
  auto records = LogRecords(*second.sink, imported);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["entries"], 1);
  second.app->reset();

  // The catalog holds an entry now: the log is not read again.
  Built third = build(cfg);
  ASSERT_TRUE(third.app) << third.app.error().message();
  // The log file is still in place, so silence here shows that the filled catalog, not a missing
  // log, prevented the import.
  EXPECT_TRUE(LogRecords(*third.sink, imported).empty());
}

TEST(EffectiveSharedFoldersTest, DownloadsFirstThenEachFolderOnceAsLinuxNamesThem) {
  const fs::path cwd = fs::current_path();
  // The length 23 is 12 characters, the NUL and 10 more. Without it the string would end at the
  // NUL and become the harmless "/srv/music/a", and the case would not be tested.
  const std::vector<std::string> folders = {
      "/srv/Downloads",  // another folder than /srv/downloads on Linux
      "  ",
      "/srv/music/",
      "/srv/music",
      "/srv/./music/../music",
      "relative/share",
      "/srv/downloads",
      // From a configuration file: cleaned, it would share "/srv/etc", and the system reads
      // the text up to the NUL; neither is the folder it names.
      std::string("/srv/music/a\0/../../etc", 23),
  };
  // The downloads folder is trimmed and comes first, so its later repeat is dropped. The three
  // spellings of /srv/music collapse into one at the first one's place, the blank entry vanishes,
  // and the relative path is resolved against the working directory.
  EXPECT_EQ(EffectiveSharedFolders(" /srv/downloads ", folders),
            (std::vector<std::string>{"/srv/downloads", "/srv/Downloads", "/srv/music",
                                      (cwd / "relative/share").string()}));
  // An empty downloads folder adds no entry; it must not resolve to the working directory.
  EXPECT_EQ(EffectiveSharedFolders("", {}), std::vector<std::string>{});
}

}  // namespace
}  // namespace marlix::core
