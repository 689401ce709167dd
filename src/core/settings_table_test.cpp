/*
 * Checks the settings table through its public functions: the rows against one another, chosen
 * rules against values around their limits, the range texts, and last the JSON rows written for
 * the page. The first test walks the whole table, so a new row is covered without an edit. The
 * others look rules up by name and pin literal numbers and words, so a change to one of those in
 * the table must be made here too.
 */
#include "core/settings_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/json_writer.h"

namespace marlix::core {
namespace {

// The table's own consistency: a lookup by name must find one row, and a default a rule
// refuses would make a fresh install fail its own check.
TEST(SettingsTableTest, NamesAreUniqueAndDefaultsPassTheirRules) {
  // The sets hold views into the table's own text, which stays valid because the table does not
  // change after its first use.
  std::set<std::string_view> keys, config_keys;
  for (const SettingRule& r : SettingRules()) {
    SCOPED_TRACE(std::string(r.key) + "/" + std::string(r.config_key));
    EXPECT_FALSE(r.key.empty() && r.config_key.empty());
    // Empty names are skipped, since several rows may lack the same name and would count as
    // duplicates of one another.
    if (!r.key.empty()) {
      EXPECT_TRUE(keys.insert(r.key).second);
    }
    if (!r.config_key.empty()) {
      EXPECT_TRUE(config_keys.insert(r.config_key).second);
    }
    EXPECT_FALSE(r.error.empty());
    if (r.IsChoice()) {
      EXPECT_TRUE(r.Accepts(r.default_choice));
    } else {
      EXPECT_TRUE(r.Accepts(r.default_value));
      EXPECT_LE(r.min, r.max);
    }
  }
}

TEST(SettingsTableTest, RulesAcceptTheirRangeAndFailWithTheirOneText) {
  struct Case {
    std::string_view key;
    std::int64_t value;
    bool accepted;
  };
  // The limits are tested in pairs, such as 9 and 10, or 1048576 and 1048577. For the download
  // limit 0 passes although it lies below 10, and -1 shows that this exception covers 0 alone.
  constexpr Case kCases[] = {
      {"download_speed_limit_kib", 0, true},
      {"download_speed_limit_kib", 9, false},
      {"download_speed_limit_kib", 10, true},
      {"download_speed_limit_kib", 1048576, true},
      {"download_speed_limit_kib", 1048577, false},
      {"download_speed_limit_kib", -1, false},
      {"upload_speed_limit_kib", 5, false},
      {"peer_target", 0, false},
      {"peer_target", 1, true},
      {"peer_target", 8, true},
      {"peer_target", 9, false},
      {"ultrapeer_target", 31, false},
      {"ultrapeer_target", 40, true},
      {"listen_port", 1023, false},
      {"listen_port", 65535, true},
      {"listen_port", 70000, false},
      {"search_batch_size", 50, false},
      {"max_concurrent_uploads", 0, true},
      {"max_concurrent_uploads", 257, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
    const SettingRule& rule = SettingFor(c.key);
    EXPECT_EQ(rule.Accepts(c.value), c.accepted);
    auto checked = rule.Check(c.value);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      EXPECT_EQ(checked.error().message(), rule.error);
    }
  }
  // Words are compared trimmed and lower-cased; a number is never a word's value.
  EXPECT_TRUE(SettingFor("peer_mode").Accepts(" Leaf "));
  EXPECT_FALSE(SettingFor("peer_mode").Accepts("hub"));
  // A rule's min and max are 0 unless set, so a bare range test could let 0 through; a word rule
  // has to refuse numbers by its kind.
  EXPECT_FALSE(SettingFor("peer_mode").Accepts(std::int64_t{0}));
  EXPECT_EQ(SettingFor("network_mode").Check("ipx").error().message(),
            "network mode must be ipv4, ipv6 or dual");
}

TEST(SettingsTableTest, RangeTextsAreWhatHelpAndMessagesName) {
  EXPECT_EQ(SettingFor("peer_target").RangeText(), "1..8");
  EXPECT_EQ(SettingFor("download_speed_limit_kib").RangeText(), "0 or 10..1048576");
  EXPECT_EQ(SettingFor("max_concurrent_downloads").RangeText(), "0..128");
  EXPECT_EQ(SettingFor("network_mode").RangeText(), "ipv4, ipv6 or dual");
  // The node's port range is wider than the desktop's: listen_port refuses 1023 above, so the two
  // names lead to different rules.
  EXPECT_EQ(ConfigSettingFor("ListenPort").RangeText(), "1..65535");
  // Only the Find form may be asked for an unknown name; ConfigSettingFor would abort the process.
  EXPECT_EQ(FindConfigSetting("NoSuchField"), nullptr);
}

// The page's rows: the desktop's settings only, each with what the page needs.
TEST(SettingsTableTest, PageRowsAreTheDesktopSettings) {
  JsonWriter w;
  WriteSettingRules(w);
  const auto rows = nlohmann::json::parse(w.Take());
  ASSERT_TRUE(rows.is_array());
  std::set<std::string> written;
  for (const auto& row : rows) written.insert(row.at("key").get<std::string>());
  std::set<std::string> wanted;
  for (const SettingRule& r : SettingRules())
    if (!r.key.empty()) wanted.insert(std::string(r.key));
  EXPECT_EQ(written, wanted);
  const auto& theme = *std::find_if(
      rows.begin(), rows.end(), [](const auto& r) { return r.at("key") == "appearance_theme"; });
  EXPECT_EQ(theme.at("default"), "dark");
  EXPECT_EQ(theme.at("applies"), "page");
  // JSON arrays compare element by element, so the order of the words is pinned too.
  EXPECT_EQ(theme.at("choices"), (nlohmann::json{"system", "dark", "light"}));
}

}  // namespace
}  // namespace marlix::core
