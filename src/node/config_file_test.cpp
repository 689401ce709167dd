#include "node/config_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "base/files.h"
#include "base/temp_dir_testing.h"

namespace marlix::node {
namespace {

using namespace std::chrono_literals;

TEST(ConfigFileTest, KeysAreTheConfigFieldsWithTheirValues) {
  const std::string sha1 = "QLFYWY2RI5WZCTEP6MJKR5CAFGP7FQ5X";
  auto cfg = ApplyConfigText(R"({
    "DataDir": "/srv/marlix/data",
    "SeedPeers": ["11.0.0.1:6346", "11.0.0.2:6346"],
    "ShutdownTimeout": "12s",
    "RunFor": "1m30s",
    "PeerTarget": 2,
    "UltrapeerMode": true,
    "ListenPort": 6347,
    "MaxPayloadBytes": 65536,
    "SearchTimeout": "250ms",
    "DownloadContentIDs": [")" + sha1 +
                                 R"(:1000"],
    "BootstrapEnabled": false
  })",
                             core::DefaultConfig());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->DataDir, "/srv/marlix/data");
  EXPECT_EQ(cfg->SeedPeers, (std::vector<std::string>{"11.0.0.1:6346", "11.0.0.2:6346"}));
  EXPECT_EQ(cfg->ShutdownTimeout, 12s);
  EXPECT_EQ(cfg->RunFor, 90s);
  EXPECT_EQ(cfg->PeerTarget, 2);
  EXPECT_TRUE(cfg->UltrapeerMode);
  EXPECT_EQ(cfg->ListenPort, 6347);
  EXPECT_EQ(cfg->MaxPayloadBytes, 65536u);
  EXPECT_EQ(cfg->SearchTimeout, 250ms);
  ASSERT_EQ(cfg->DownloadContentIDs.size(), 1u);
  EXPECT_EQ(cfg->DownloadContentIDs[0].String(), sha1 + ":1000");
  EXPECT_FALSE(cfg->BootstrapEnabled);
  // What the file leaves out keeps its default.
  EXPECT_EQ(cfg->LeafSlots, core::DefaultConfig().LeafSlots);
}

TEST(ConfigFileTest, RefusesWhatItCannotTakeNamingTheKey) {
  const std::pair<std::string, std::string> rows[] = {
      {R"({"ListenPrt": 1})", "unknown configuration key \"ListenPrt\""},
      {R"({"listenport": 1})", "unknown configuration key \"listenport\""},
      {R"({"ListenPort": "6346"})", "ListenPort: want an integer"},
      {R"({"ListenPort": 1.5})", "ListenPort: want an integer"},
      {R"({"MaxPayloadBytes": 4294967296})", "MaxPayloadBytes: want a smaller integer"},
      {R"({"MaxPayloadBytes": -1})", "MaxPayloadBytes: want a larger integer"},
      {R"({"UltrapeerMode": 1})", "UltrapeerMode: want true or false"},
      {R"({"RunFor": 10})", "RunFor: want a duration such as \"10s\""},
      {R"({"RunFor": "ten"})", "RunFor: invalid duration \"ten\""},
      {R"({"SeedPeers": "11.0.0.1:6346"})", "SeedPeers: want a list of text"},
      {R"({"SeedPeers": [1]})", "SeedPeers: want a list of text"},
      {R"({"CancelDownloadIDs": ["nope"]})",
       "CancelDownloadIDs: content identity must be SHA1:SIZE"},
      {R"([1])", "the file must hold one JSON object"},
      {R"({)", "the file is not valid JSON"},
  };
  for (const auto& [text, want] : rows) {
    auto cfg = ApplyConfigText(text, core::DefaultConfig());
    ASSERT_FALSE(cfg) << text;
    EXPECT_EQ(cfg.error().message(), want) << text;
  }
}

TEST(ConfigFileTest, EveryConfigFieldHasItsKey) {
  // One value of the right kind for every key is accepted: no key lacks its setter.
  std::set<std::string> names;
  for (const ConfigKey& k : ConfigKeys()) {
    EXPECT_TRUE(names.insert(std::string(k.name)).second) << k.name;
    std::string value;
    if (k.kind == "text") value = R"("x")";
    if (k.kind == "integer") value = "1";
    if (k.kind == "boolean") value = "true";
    if (k.kind == "duration") value = R"("1s")";
    if (k.kind == "list of text") value = R"(["x"])";
    if (k.kind.starts_with("list of \"SHA1")) value = R"(["QLFYWY2RI5WZCTEP6MJKR5CAFGP7FQ5X:1"])";
    ASSERT_FALSE(value.empty()) << k.name << " has the unknown kind " << k.kind;
    auto cfg =
        ApplyConfigText("{\"" + std::string(k.name) + "\": " + value + "}", core::DefaultConfig());
    EXPECT_TRUE(cfg) << k.name << ": " << cfg.error().message();
  }
  // As many keys as the record has fields.
  EXPECT_EQ(names.size(), 60u);
}

TEST(ConfigFileTest, AFileWithoutSeedFileReadsTheOneInItsDataFolder) {
  marlix::testing::TempDir dir;
  const auto path = dir / "node.json";
  ASSERT_TRUE(WriteFileAtomic(path, AsBytes(R"({"DataDir": "/srv/n/data"})")));
  auto cfg = ReadConfigFile(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->PeerFile, "/srv/n/data/bootstrap-peers.txt");

  auto missing = ReadConfigFile(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().message().starts_with("read configuration " + (dir / "none.json").string()));
  ASSERT_TRUE(WriteFileAtomic(path, AsBytes(R"({"Bogus": 1})")));
  auto bad = ReadConfigFile(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "configuration " + path.string() + ": unknown configuration key \"Bogus\"");
}

}  // namespace
}  // namespace marlix::node
