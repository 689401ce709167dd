// The unattended workers on a whole core: chosen from the configuration, started by Run
// after the standing workers, and reaching the real search service, catalog and download
// manager. Nothing here leaves loopback: no seeds, no host caches, and the configured
// contents never reach a download or a probe that would dial their sources.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "base/eventually_testing.h"
#include "base/log.h"
#include "base/log_records_testing.h"
#include "base/temp_dir_testing.h"
#include "core/app.h"
#include "core/app_testing.h"

namespace marlix::core::headless_app_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marlix::testing::Eventually;
using marlix::testing::LogRecords;

const std::string kStoredSHA1(32, 'Q');
const std::string kMissingSHA1(32, 'R');

TEST(HeadlessAppTest, AConfiguredSearchAndContentsRunUnattended) {
  marlix::testing::TempDir root;
  Config cfg = marlix::testing::CoreTestConfig(root.path());
  cfg.SearchQuery = "free music";
  cfg.SearchPeerWait = 200ms;
  cfg.ProbeContentIDs = {{kStoredSHA1, 4096}};
  cfg.DownloadContentIDs = {{kMissingSHA1, 10}};
  // An earlier run's log: construction refills the empty catalog from it.
  fs::create_directories(cfg.LogDir);
  std::ofstream(fs::path(cfg.LogDir) / "marlix.log")
      << R"({"time":"2026-12-01T10:00:00+01:00","level":"INFO","msg":"search result","rank":1,)"
      << R"("name":"stored.mp3","size":4096,"sha1":")" << kStoredSHA1
      << R"(","content_id":"","sources":1,"endpoints":["8.8.8.8:6346"]})"
      << "\n";

  auto sink = std::make_shared<CaptureLogSink>();
  auto built = NewApp(Logger(sink), cfg, {.listen_on_loopback_for_tests = true});
  ASSERT_TRUE(built) << built.error().message();
  std::unique_ptr<App> app = std::move(*built);
  ASSERT_EQ(
      LogRecords(*sink, "historical search results imported into durable content catalog").size(),
      1u);

  marlix::testing::RunningApp run(*app);
  ASSERT_TRUE(Eventually([&] {
    return !LogRecords(*sink, "download content unavailable").empty();
  })) << "the content actions did not finish";
  auto r = run.Stop();
  EXPECT_TRUE(r) << r.error().message();

  auto not_started = LogRecords(*sink, "search not started");
  ASSERT_EQ(not_started.size(), 1u);
  EXPECT_EQ(not_started[0]["query"], "free music");
  auto few = LogRecords(*sink, "multisource probe requires at least two sources");
  ASSERT_EQ(few.size(), 1u);
  EXPECT_EQ(few[0]["selection_source"], "durable_catalog");
  EXPECT_EQ(few[0]["name"], "stored.mp3");
  auto missing = LogRecords(*sink, "download content unavailable");
  EXPECT_EQ(missing[0]["content_id"], kMissingSHA1 + ":10");
  EXPECT_EQ(missing[0]["catalog_entries"], 1);
  EXPECT_EQ(LogRecords(*sink, "headless core stopped cleanly").size(), 1u);
}

}  // namespace
}  // namespace marlix::core::headless_app_test
