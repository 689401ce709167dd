#include "node/config_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>

#include "base/files.h"
#include "base/temp_dir_testing.h"
#include "base/timefmt.h"
#include "core/settings_table.h"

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
      // A syntax error gives its place, counted from 1: where the reading stopped.
      {R"({)",
       "not valid JSON: line 1, column 2: syntax error while parsing object key - unexpected "
       "end of input; expected string literal"},
      {"{\n  \"ListenPort\": 6346,\n  \"PeerTarget\": 3,\n}",
       "not valid JSON: line 4, column 1: syntax error while parsing object key - unexpected "
       "'}'; expected string literal"},
      {"{\n  \"DataDir\": \"a\" \"b\"\n}",
       "not valid JSON: line 2, column 20: syntax error while parsing object - unexpected "
       "string literal; expected '}'"},
      // A number no double holds is refused as the syntax errors are, not thrown on.
      {R"({"ListenPort": 1e400})", "not valid JSON: number overflow parsing '1e400'"},
      {R"({"DataDir": "d", "RunFor": "1s", "MaxPayloadBytes": -1e999})",
       "not valid JSON: number overflow parsing '-1e999'"},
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

TEST(ConfigFileTest, PrintedConfigurationReadsBackUnchanged) {
  // The defaults, and a record with a value of every kind that differs from them.
  core::Config changed = core::DefaultConfig();
  changed.DataDir = "/srv/marlix/data \"quoted\"";
  changed.SeedPeers = {"11.0.0.1:6346", "[2a0b:1a6::1]:6346"};
  changed.RunFor = 90s + 250ms;
  changed.PeerTarget = 40;
  changed.UltrapeerMode = true;
  changed.MaxPayloadBytes = 16 << 20;
  changed.DownloadContentIDs = {*downloads::ParseContentID("QLFYWY2RI5WZCTEP6MJKR5CAFGP7FQ5X:7")};
  changed.BootstrapEnabled = false;
  changed.BootstrapURLs.clear();
  for (const core::Config& cfg : {core::DefaultConfig(), changed}) {
    const std::string text = ConfigText(cfg);
    // Read over a record of other values: every key is in the text.
    auto back = ApplyConfigText(text, core::Config{});
    ASSERT_TRUE(back) << back.error().message() << "\n" << text;
    EXPECT_EQ(ConfigText(*back), text);
    for (const ConfigKey& k : ConfigKeys()) {
      EXPECT_NE(text.find("\n  \"" + std::string(k.name) + "\": "), std::string::npos) << k.name;
      EXPECT_EQ(ConfigValueText(*back, k.name), ConfigValueText(cfg, k.name)) << k.name;
    }
  }
  EXPECT_EQ(ConfigValueText(core::DefaultConfig(), "ShutdownTimeout"), "\"10s\"");
  EXPECT_EQ(ConfigValueText(core::DefaultConfig(), "SharedFolders"), "[]");
  EXPECT_EQ(ConfigValueText(core::DefaultConfig(), "NoSuchKey"), "");
}

// The ranges --help states are the ones the core checks: each bound passes and one step past
// it is refused naming the key.
TEST(ConfigFileTest, HelpRangesAreTheRangesChecked) {
  const std::regex integer_range(R"(^(\d+)\.\.(\d+))");
  const std::regex duration_range(R"(^(\S+) to (\S+?)[ .])");
  auto refused = [](const std::string& text, std::string_view key) -> std::optional<bool> {
    core::Config context = core::DefaultConfig();
    context.PeerFile = "seeds.txt";
    // The rules that apply only with a query, or with automatic roles.
    if (key == "SoakSearchInterval") {
      context.SoakQueries = {"a"};
      context.RunFor = 1h;
    } else {
      context.SearchQuery = "a";
    }
    context.AutoRole = true;
    auto cfg = ApplyConfigText("{\"" + std::string(key) + "\": " + text + "}", context);
    if (!cfg) return std::nullopt;
    for (const core::ConfigViolation& v : cfg->Violations())
      if (!v.fields.empty() && v.fields.front() == key) return true;
    return false;
  };
  int checked = 0;
  for (const ConfigKey& k : ConfigKeys()) {
    SCOPED_TRACE(std::string(k.name) + ": " + std::string(k.allowed));
    const std::string allowed(k.allowed);
    std::smatch m;
    if (k.kind == "integer" && std::regex_search(allowed, m, integer_range)) {
      const std::int64_t low = std::stoll(m[1]), high = std::stoll(m[2]);
      EXPECT_EQ(refused(std::to_string(low), k.name), false);
      EXPECT_EQ(refused(std::to_string(high), k.name), false);
      EXPECT_NE(refused(std::to_string(low - 1), k.name), false);
      EXPECT_NE(refused(std::to_string(high + 1), k.name), false);
      ++checked;
    } else if (k.kind == "duration") {
      Duration low{}, high{};
      if (allowed.starts_with("Above 0")) {
        low = 1ns;
        high = 24h;
      } else if (std::regex_search(allowed, m, duration_range)) {
        auto l = ParseDuration(m[1].str());
        auto h = ParseDuration(m[2].str());
        ASSERT_TRUE(l && h);
        low = *l;
        high = *h;
        EXPECT_EQ(refused("\"" + FormatDuration(high + 1ns) + "\"", k.name), true);
      } else {
        ADD_FAILURE() << "no range";
        continue;
      }
      // "at least <another key>": the lower bound alone depends on that key's value.
      if (allowed.find("at least") == std::string::npos) {
        EXPECT_EQ(refused("\"" + FormatDuration(low) + "\"", k.name), false);
      }
      EXPECT_EQ(refused("\"" + FormatDuration(high) + "\"", k.name), false);
      EXPECT_EQ(refused("\"" + FormatDuration(low - 1ns) + "\"", k.name), true);
      ++checked;
    }
  }
  // Every duration and every integer but two (bounded by other keys) state a range read here.
  EXPECT_GE(checked, 39);
}

// Every key the settings table rules: --help states the table's range, a file value just
// outside it is refused with the table's one text, and the default is the table's.
TEST(ConfigFileTest, RuledKeysTakeRangeTextAndDefaultFromTheSettingsTable) {
  core::Config context = core::DefaultConfig();
  context.PeerFile = "seeds.txt";
  context.SearchQuery = "a";  // the search rules apply only with a query
  context.AutoRole = true;    // and the backbone target only with automatic roles
  auto violations = [&](const std::string& key, const std::string& value) {
    std::vector<std::string> texts;
    auto cfg = ApplyConfigText("{\"" + key + "\": " + value + "}", context);
    EXPECT_TRUE(cfg) << key << " = " << value;
    if (!cfg) return texts;
    for (const core::ConfigViolation& v : cfg->Violations())
      if (!v.fields.empty() && v.fields.front() == key) texts.push_back(v.error.message());
    return texts;
  };
  for (const ConfigKey& k : ConfigKeys()) {
    const core::SettingRule* rule = core::FindConfigSetting(k.name);
    if (rule == nullptr) continue;
    const std::string key(k.name);
    SCOPED_TRACE(key);
    EXPECT_TRUE(k.allowed.starts_with(rule->RangeText())) << k.allowed;
    if (rule->IsChoice()) {
      EXPECT_EQ(ConfigValueText(core::DefaultConfig(), key),
                "\"" + std::string(rule->default_choice) + "\"");
      EXPECT_EQ(violations(key, "\"IPX\""), std::vector<std::string>{std::string(rule->error)});
      for (std::string_view word : rule->choices)
        EXPECT_TRUE(violations(key, "\"" + std::string(word) + "\"").empty()) << word;
      continue;
    }
    EXPECT_EQ(ConfigValueText(core::DefaultConfig(), key), std::to_string(rule->default_value));
    EXPECT_TRUE(violations(key, std::to_string(rule->max)).empty());
    EXPECT_TRUE(violations(key, std::to_string(rule->min)).empty());
    EXPECT_EQ(violations(key, std::to_string(rule->max + 1)),
              std::vector<std::string>{std::string(rule->error)});
    if (rule->min > 0) {
      EXPECT_EQ(violations(key, std::to_string(rule->min - 1)),
                std::vector<std::string>{std::string(rule->error)});
    }
  }
  // The table holds the ranged keys a user is most likely to get wrong; losing one of them
  // from the table would silently bring back a second copy of its range.
  for (std::string_view key : {"PeerTarget", "AutoUltrapeerTarget", "ListenPort", "NetworkMode",
                               "MaxConcurrentDownloads", "MaxConcurrentUploads"})
    EXPECT_NE(core::FindConfigSetting(key), nullptr) << key;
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
