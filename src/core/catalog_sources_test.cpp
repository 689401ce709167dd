#include "core/detail/catalog_sources.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/temp_dir_testing.h"

namespace marlix::core::detail {
namespace {

constexpr std::string_view kCatalogSHA1 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kOtherSHA1 = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

downloads::Source source(std::string endpoint) {
  downloads::Source s;
  s.Endpoint = std::move(endpoint);
  return s;
}

downloads::Job job(std::string_view sha1, std::vector<downloads::Source> sources) {
  return {.Name = "song.mp3", .Size = 100, .SHA1 = std::string(sha1), .Sources = sources};
}

// A download reports its whole source list after every chunk, mostly unchanged; while a
// search's entries wait in memory, each merge that reached the catalog would write it.
TEST(CatalogSourceMergerTest, AnUnchangedListCostsNoCatalogWrite) {
  marlix::testing::TempDir dir;
  int writes = 0;
  bool fail_writes = false;
  downloads::CatalogOptions options;
  options.retry_pause = Duration::zero();
  options.rename = [&](const std::filesystem::path& from,
                       const std::filesystem::path& to) -> Result<> {
    ++writes;
    if (fail_writes) return Fail("rename refused");
    std::filesystem::rename(from, to);
    return {};
  };
  auto catalog = downloads::OpenCatalog((dir.path() / "content-catalog.json").string(),
                                        std::int64_t{1} << 30, options);
  ASSERT_TRUE(catalog);
  ASSERT_TRUE((*catalog)->RememberMany({job(kCatalogSHA1, {source("11.0.0.1:6346")})}));
  const downloads::ContentID id{.SHA1 = std::string(kCatalogSHA1), .Size = 100};
  CatalogSourceMerger merger{Logger()};

  // Search results waiting in memory: the next write carries them.
  ASSERT_EQ((*catalog)->RememberManyTransient({job(kOtherSHA1, {source("11.0.0.9:6346")})}), 1);
  std::vector<downloads::Source> list = {source("11.0.0.1:6346"), source("11.0.0.2:6346")};
  writes = 0;
  merger.Merge(**catalog, id, list);
  EXPECT_EQ(writes, 1);
  ASSERT_EQ((*catalog)->Lookup(id)->Sources.size(), 2u);

  ASSERT_EQ((*catalog)->RememberManyTransient({job(kOtherSHA1, {source("11.0.0.8:6346")})}), 1);
  merger.Merge(**catalog, id, list);
  EXPECT_EQ(writes, 1) << "an unchanged list wrote the catalog";

  // A changed field is a change.
  list[1].MeshGood = true;
  merger.Merge(**catalog, id, list);
  EXPECT_EQ(writes, 2);
  EXPECT_TRUE((*catalog)->Lookup(id)->Sources[1].MeshGood);

  // A list whose write failed is merged again next time.
  list.push_back(source("11.0.0.3:6346"));
  fail_writes = true;
  merger.Merge(**catalog, id, list);
  fail_writes = false;
  const int before = writes;
  merger.Merge(**catalog, id, list);
  EXPECT_GT(writes, before);

  // Content the catalog does not hold gains nothing and is not remembered.
  const downloads::ContentID unknown{.SHA1 = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC", .Size = 100};
  merger.Merge(**catalog, unknown, list);
  EXPECT_FALSE((*catalog)->Lookup(unknown).has_value());
}

}  // namespace
}  // namespace marlix::core::detail
