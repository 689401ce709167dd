/*
 * Checks the settings, shared-folder and peer operations of the desktop application by calling
 * them by name with JSON arguments, against a scripted core. A call goes in through the app, and
 * its effects are read back in up to four places: the JSON answer, the settings in memory, the
 * settings file and the log of calls the scripted core received. Failures are forced from both
 * ends, by making the file unsavable or by making one kind of core call fail. The script's log
 * grows through a test, so expected lists depend on call order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/desktop_app.h"
#include "app/desktop_app_testing.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/project_root.h"
#include "core/settings_table.h"
#include "observability/gui_transport_telemetry.h"

namespace marlix::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DesktopSettingsTest : public DesktopAppTest {
 protected:
  void SetUp() override {
    app_ = make();
    ASSERT_TRUE(app_);
  }
  fs::path settingsFile() const { return data() / "gui-settings.json"; }
  // The next save fails: the settings file's name is taken by a folder that is not empty.
  void breakSaves() {
    // The file has to go first, because create_directories cannot make a folder where a plain file
    // stands. The inner folder keeps the outer one from being empty, so it can be neither written
    // as a file nor replaced by a rename.
    fs::remove(settingsFile());
    fs::create_directories(settingsFile() / "taken");
  }
  std::vector<std::string> applied() {
    MutexLock lock(script_->mu);
    return script_->applied;
  }
  // The failure is stored under the kind of core call, such as "transfer" or "role", and no test
  // here takes it out again, so set it only after the calls of that kind that must succeed.
  void failCore(std::string kind, std::string message) {
    MutexLock lock(script_->mu);
    script_->fail[kind] = Fail(std::move(message));
  }
  // For calls that must succeed. A refusal marks the test failed but lets it go on with a null
  // Json, since a missing result cannot be parsed.
  Json answer(std::string_view op, Json args) {
    auto r = call(*app_, op, std::move(args));
    EXPECT_TRUE(r) << op << ": " << r.error().message();
    return r ? Json::parse(*r) : Json();
  }
  std::unique_ptr<DesktopApp> app_;
};

TEST_F(DesktopSettingsTest, ChecksRefuseAndChangeNothing) {
  struct Case {
    std::string op;
    Json args;
    std::string message;
  };
  // Many numeric cases sit just outside their bounds, such as 47 and 1001 for a width of 48 to
  // 1000. Bandwidth has a gap as well: 0 means unlimited and 10 is the lowest real limit, so 5 is
  // refused although it lies between two accepted values. SetPeerTarget meets the leaf range here
  // because the scripted core has not been set to ultrapeer.
  const Case cases[] = {
      {"SetSearchBatchSize", {99}, "search batch size must be between 100 and 5000"},
      {"SetSearchBatchSize", {5001}, "search batch size must be between 100 and 5000"},
      {"SetAppearanceTheme", {"sepia"}, "appearance theme must be system, dark or light"},
      {"SetTableColumnWidths", {"nope", Json::object()}, "unknown table layout"},
      {"SetTableColumnWidths",
       {"shared", {{"colour", 100}}},
       "unknown column \"colour\" for table \"shared\""},
      {"SetTableColumnWidths",
       {"shared", {{"name", 47}}},
       "column width for name must be between 48 and 1000 pixels"},
      {"SetTableColumnWidths",
       {"shared", {{"name", 1001}}},
       "column width for name must be between 48 and 1000 pixels"},
      {"SetTransferLimits",
       {-1, 0},
       "maximum concurrent downloads must be between 0 (unlimited) and 128"},
      {"SetTransferLimits",
       {0, 257},
       "maximum concurrent uploads must be between 0 (unlimited) and 256"},
      {"SetBandwidthLimits",
       {5, 0},
       "download speed limit must be 0 (unlimited) or between 10 and 1048576 KiB/s"},
      {"SetBandwidthLimits",
       {0, 1048577},
       "upload speed limit must be 0 (unlimited) or between 10 and 1048576 KiB/s"},
      {"SetNetworkRoleSettings",
       {"hub", 6346, false, "ipv4"},
       "peer mode must be auto, leaf or ultrapeer"},
      {"SetNetworkRoleSettings",
       {"leaf", 1023, false, "ipv4"},
       "listen port must be between 1024 and 65535"},
      {"SetNetworkRoleSettings",
       {"leaf", 6346, false, "ipx"},
       "network mode must be ipv4, ipv6 or dual"},
      {"SetPeerTarget", {9}, "leaf ultrapeer target must be between 1 and 8"},
      {"SetPeerTarget", {33}, "leaf ultrapeer target must be between 1 and 8"},
      {"RemoveSharedFolder",
       {(tmp_ / "root" / "downloads/").string()},
       "the Downloads folder is shared automatically and cannot be removed"},
      {"ChooseSharedFolder", Json::array(), "GUI directory picker is unavailable"},
      {"AddSharedFolder", {" \t"}, "folder path is empty"},
      {"AddManualUltrapeer", {"  \t"}, "ultrapeer endpoint is empty"},
  };
  const GUISettings before = app_->Settings();
  for (const auto& c : cases) {
    auto r = call(*app_, c.op, c.args);
    ASSERT_FALSE(r) << c.op << " " << c.args.dump();
    EXPECT_EQ(r.error().message(), c.message) << c.op << " " << c.args.dump();
  }
  // One copy serves the whole table: a refused call that changed a setting would show up here,
  // whichever case did it.
  EXPECT_EQ(app_->Settings(), before);
  EXPECT_FALSE(fs::exists(settingsFile()));
  EXPECT_THAT(applied(), IsEmpty());
}

// The page's rules call answers the settings table's rows, and the scripted bridge of the
// page tests serves the same answer (its copy would otherwise drift from the table).
TEST_F(DesktopSettingsTest, RulesCallAnswersTheSettingsTable) {
  const Json rules = answer("GetSettingRules", Json::array());
  ASSERT_TRUE(rules.is_array());
  std::map<std::string, Json> by_key;
  for (const Json& row : rules) by_key[row.at("key").get<std::string>()] = row;
  std::size_t desktop_rows = 0;
  for (const core::SettingRule& rule : core::SettingRules()) {
    if (rule.key.empty()) continue;
    ++desktop_rows;
    SCOPED_TRACE(std::string(rule.key));
    ASSERT_TRUE(by_key.contains(std::string(rule.key)));
    const Json& row = by_key[std::string(rule.key)];
    EXPECT_EQ(row.at("error"), rule.error);
    EXPECT_EQ(row.at("unit"), rule.unit);
    EXPECT_EQ(row.at("label"), rule.label);
    EXPECT_EQ(row.at("applies"), core::SettingAppliesName(rule.applies));
    // A choice rule carries a default and a list of choices, a numeric one its bounds, so the
    // fields to compare depend on the kind. For choices just the count is compared here; the
    // fixture comparison below covers their content.
    if (rule.IsChoice()) {
      EXPECT_EQ(row.at("default"), rule.default_choice);
      EXPECT_EQ(row.at("choices").size(), rule.choices.size());
    } else {
      EXPECT_EQ(row.at("min"), rule.min);
      EXPECT_EQ(row.at("max"), rule.max);
      EXPECT_EQ(row.at("zero_allowed"), rule.zero_allowed);
      EXPECT_EQ(row.at("default"), rule.default_value);
    }
  }
  // The loop found each keyed table row in the answer; equal counts then rule out a row in the
  // answer that the table does not have.
  EXPECT_EQ(rules.size(), desktop_rows);
  // The rows the page's fields lean on most.
  const Json& speed = by_key["download_speed_limit_kib"];
  EXPECT_EQ(speed.at("unit"), "KiB/s");
  EXPECT_EQ(speed.at("min"), 10);
  EXPECT_EQ(speed.at("max"), 1048576);
  EXPECT_EQ(speed.at("zero_allowed"), true);
  EXPECT_EQ(speed.at("error"),
            "download speed limit must be 0 (unlimited) or between 10 and 1048576 KiB/s");
  const Json& leaf = by_key["peer_target"];
  EXPECT_EQ(leaf.at("min"), 1);
  EXPECT_EQ(leaf.at("max"), 8);
  EXPECT_EQ(leaf.at("error"), "leaf ultrapeer target must be between 1 and 8");

  auto exe = ExecutableDir();
  ASSERT_TRUE(exe);
  auto root = FindProjectRoot(*exe, 8);
  ASSERT_TRUE(root) << "no project root above " << exe->string();
  auto fixture = ReadFileText(*root / "tests" / "page" / "setting-rules.json", 1 << 20);
  ASSERT_TRUE(fixture) << fixture.error().message();
  // Compares parsed JSON, so spacing and key order in the fixture do not matter, but the order of
  // the rows does. A change to what the call answers needs a new fixture.
  EXPECT_EQ(Json::parse(*fixture), rules) << "regenerate tests/page/setting-rules.json";
}

// One rule, one text: a value out of range meets the table's text whether it comes through
// the settings file or the live operation.
TEST_F(DesktopSettingsTest, OutOfRangeValuesMeetTheTableTextOnEveryRoad) {
  struct Case {
    std::string key;
    std::int64_t bad;
    std::string op;
    Json args;
  };
  // The bad values are 64-bit so that none is cut down before the check: 70000 in 16 bits would
  // become 4464, which lies inside the port range. For peer_target, 0 is simply below the minimum
  // of 1, not an unlimited setting as it is for the transfer and bandwidth limits.
  const Case cases[] = {
      {"download_speed_limit_kib", 9, "SetBandwidthLimits", {9, 0}},
      {"upload_speed_limit_kib", 1048577, "SetBandwidthLimits", {0, 1048577}},
      {"peer_target", 9, "SetPeerTarget", {9}},
      {"peer_target", 0, "SetPeerTarget", {0}},
      {"search_batch_size", 50, "SetSearchBatchSize", {50}},
      {"listen_port", 70000, "SetNetworkRoleSettings", {"leaf", 70000, false, "ipv4"}},
      {"max_concurrent_downloads", 129, "SetTransferLimits", {129, 0}},
      {"max_concurrent_uploads", -1, "SetTransferLimits", {0, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + std::to_string(c.bad));
    // The expected text is read from the table, so a reworded rule needs no change here; what is
    // tested is that both ways in give the same text.
    const std::string want(core::SettingFor(c.key).error);
    GUISettings file;
    if (c.key == "download_speed_limit_kib") file.download_speed_limit_kib = c.bad;
    if (c.key == "upload_speed_limit_kib") file.upload_speed_limit_kib = c.bad;
    if (c.key == "peer_target") file.peer_target = c.bad;
    if (c.key == "search_batch_size") file.search_batch_size = c.bad;
    if (c.key == "listen_port") file.listen_port = c.bad;
    if (c.key == "max_concurrent_downloads") file.max_concurrent_downloads = c.bad;
    if (c.key == "max_concurrent_uploads") file.max_concurrent_uploads = c.bad;
    // SaveGUISettings does the check itself and must not leave a file behind, which the end of the
    // test confirms.
    auto saved = SaveGUISettings(settingsFile(), file);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), want);
    auto live = call(*app_, c.op, c.args);
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().message(), want);
  }
  EXPECT_FALSE(fs::exists(settingsFile()));
  EXPECT_THAT(applied(), IsEmpty());
}

TEST_F(DesktopSettingsTest, SettersStoreTheirKeysAndAnswerTheRecord) {
  Json s = answer("SetAppearanceTheme", {" Light "});
  EXPECT_EQ(s["appearance_theme"], "light");
  EXPECT_EQ(s["identity"], (Json{{"node_id", ""}, {"short_id", ""}, {"nickname", ""}}));

  s = answer("SetTableColumnWidths", {"shared", {{"name", 300}, {"size", 48}}});
  EXPECT_EQ(s["table_column_widths"], (Json{{"shared", {{"name", 300}, {"size", 48}}}}));
  // An empty map clears the table's widths, and once no table has any left the key is dropped from
  // the answer.
  s = answer("SetTableColumnWidths", {"shared", Json::object()});
  EXPECT_FALSE(s.contains("table_column_widths"));

  s = answer("SetBandwidthLimits", {0, 0});
  EXPECT_EQ(s["download_speed_limit_kib"], 0);
  s = answer("SetBandwidthLimits", {10, 1048576});
  EXPECT_EQ(s["upload_speed_limit_kib"], 1048576);
  s = answer("SetTransferLimits", {128, 256});
  EXPECT_EQ(s["max_concurrent_downloads"], 128);

  s = answer("SetNetworkRoleSettings", {"LEAF", 6346, true, " Dual"});
  EXPECT_EQ(s["peer_mode"], "leaf");
  EXPECT_EQ(s["network_mode"], "dual");
  EXPECT_EQ(s["listen_port"], 6346);
  EXPECT_EQ(s["upnp_enabled"], true);

  // Extensions are lower-cased, given a leading dot if they lack one, freed of blanks and sorted,
  // so MKV comes out after .iso. The third entry also keeps the literal a list: nlohmann reads a
  // list holding one pair of strings, {{"a", "b"}}, as an object.
  s = answer("SetHiddenExtensions", {{"MKV", ".iso", " "}});
  EXPECT_EQ(s["hidden_extensions"], (Json{".iso", ".mkv"}));
  s = answer("ResetHiddenExtensions", Json::array());
  EXPECT_EQ(s["hidden_extensions"], (Json{".exe", ".torrent"}));
  s = answer("SetSearchBatchSize", {250});
  EXPECT_EQ(s["search_batch_size"], 250);
  s = answer("SetDownloadCompleteSoundEnabled", {false});
  EXPECT_EQ(s["download_complete_sound_enabled"], false);

  // Only the role reached the core: the port waits for the next start.
  EXPECT_THAT(applied(), ElementsAre("transfer 128 256", "role leaf 8 32"));
  // Bandwidth limits go to a separate slot that keeps the last pair, not to the log, which is why
  // the list above has no entry for them.
  EXPECT_EQ(*script_->limits, (std::pair<std::int64_t, std::int64_t>{10, 1048576}));
  // Memory and file agree.
  auto loaded = LoadGUISettings(settingsFile());
  ASSERT_TRUE(loaded);
  // Comparing whole records catches a setter that changed memory without saving, or the reverse,
  // for fields not checked one by one.
  EXPECT_EQ(*loaded, app_->Settings());
  EXPECT_EQ(loaded->listen_port, 6346);
}

TEST_F(DesktopSettingsTest, MonitorRunsOnlyWithExpertMode) {
  answer("SetSearchMonitorEnabled", {true});
  // The monitor needs both flags. Turning on its own setting stores the wish but starts nothing
  // until expert mode is on as well.
  EXPECT_EQ(script_->monitor, false);
  answer("SetExpertMode", {true});
  EXPECT_EQ(script_->monitor, true);
  answer("SetExpertMode", {false});
  EXPECT_EQ(script_->monitor, false);
  EXPECT_TRUE(app_->Settings().search_monitor_enabled);
}

TEST_F(DesktopSettingsTest, LiveFirstChangesAreUndoneWhenTheSaveFails) {
  answer("SetTransferLimits", {4, 8});
  const GUISettings before = app_->Settings();
  breakSaves();
  struct Case {
    std::string op;
    Json args;
    std::vector<std::string> applied;  // the change, then its undo
  };
  // These operations change the core first and save afterwards, so a failed save costs further
  // core calls with the old values. For the peer target the two halves go back differently: the
  // live target returns to the 3 the scripted core was running with, while the automatic pair
  // returns to the stored 8 and 32.
  const Case cases[] = {
      {"SetTransferLimits", {16, 32}, {"transfer 16 32", "transfer 4 8"}},
      {"SetPeerTarget", {6}, {"target 6", "auto 6 32", "target 3", "auto 8 32"}},
  };
  for (const auto& c : cases) {
    {
      // The log still holds the calls of the setup or of the previous case; emptying it lets each
      // comparison see one change and its undo. The inner block releases the mutex before
      // applied() takes it again.
      MutexLock lock(script_->mu);
      script_->applied.clear();
    }
    auto r = call(*app_, c.op, c.args);
    ASSERT_FALSE(r) << c.op;
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("GUI settings")) << c.op;
    EXPECT_EQ(applied(), c.applied) << c.op;
    EXPECT_EQ(app_->Settings(), before) << c.op;
  }
  // The bandwidth limits go back too.
  script_->limits.reset();
  EXPECT_FALSE(call(*app_, "SetBandwidthLimits", {100, 200}));
  // The slot was emptied before the call, so 0 and 0 must have been sent by the undo and cannot be
  // left over from an earlier state.
  EXPECT_EQ(*script_->limits, (std::pair<std::int64_t, std::int64_t>{0, 0}));
  // A failing core call saves nothing.
  fs::remove_all(settingsFile());
  // The blocking folder is gone by now, so a save could succeed; a missing file then shows that
  // the core's refusal kept the operation from saving.
  failCore("transfer", "transfer limits refused");
  auto r = call(*app_, "SetTransferLimits", {1, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "transfer limits refused");
  EXPECT_FALSE(fs::exists(settingsFile()));
}

TEST_F(DesktopSettingsTest, NetworkRoleFailureRestoresTheFile) {
  answer("SetNetworkRoleSettings", {"ultrapeer", 7000, false, "ipv4"});
  failCore("role", "role lock busy");
  auto r = call(*app_, "SetNetworkRoleSettings", {"leaf", 8000, true, "dual"});
  ASSERT_FALSE(r);
  // The core's message gets a prefix naming the step that failed, unlike the transfer limits,
  // whose refusal is passed on as it is.
  EXPECT_EQ(r.error().message(), "apply live network role policy: role lock busy");
  auto loaded = LoadGUISettings(settingsFile());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->peer_mode, "ultrapeer");
  EXPECT_EQ(loaded->listen_port, 7000);
  EXPECT_EQ(app_->Settings().peer_mode, "ultrapeer");
}

TEST_F(DesktopSettingsTest, PeerTargetFollowsTheRole) {
  answer("SetPeerTarget", {5});
  EXPECT_EQ(app_->Settings().peer_target, 5);
  script_->ultrapeer = true;
  script_->peer_target = 32;
  // 8 is the top of the leaf range but far below the ultrapeer range of 32 to 40: the running role
  // picks both the rule and the field that is stored.
  auto r = call(*app_, "SetPeerTarget", {8});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ultrapeer backbone target must be between 32 and 40");
  ASSERT_TRUE(call(*app_, "SetPeerTarget", {33}));
  EXPECT_EQ(app_->Settings().ultrapeer_target, 33);
  EXPECT_EQ(app_->Settings().peer_target, 5);
  // Each accepted target makes two core calls, the live target and then the pair of leaf and
  // ultrapeer targets for the automatic role. The refused 8 left no entry.
  EXPECT_THAT(applied(), ElementsAre("target 5", "auto 5 32", "target 33", "auto 5 33"));

  // In the automatic role a refused update of its targets puts the previous target back.
  answer("SetNetworkRoleSettings", {"auto", 6346, false, "ipv4"});
  // With the second call failing, 34 has already been set live when the refusal comes, so the 33
  // below shows that it was put back.
  failCore("auto", "no automatic role");
  r = call(*app_, "SetPeerTarget", {34});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no automatic role");
  EXPECT_EQ(script_->peer_target, 33);
  EXPECT_EQ(app_->Settings().ultrapeer_target, 33);
}

TEST_F(DesktopSettingsTest, SharedFolders) {
  const std::string music = (tmp_ / "srv" / "music").string();
  const std::string films = (tmp_ / "srv" / "films").string();
  fs::create_directories(music);
  fs::create_directories(films);
  // The picker works only after Startup; ChecksRefuseAndChangeNothing calls it without and gets an
  // error.
  app_->Startup(shellContext());
  // A cancelled picker changes nothing and saves nothing.
  Json s = answer("ChooseSharedFolder", Json::array());
  EXPECT_TRUE(s["shared_folders"].is_null());
  EXPECT_FALSE(fs::exists(settingsFile()));
  EXPECT_THAT(desktop_->PickerTitles(), ElementsAre("Choose folder to share"));

  desktop_->picked = " " + music + "/ ";
  s = answer("ChooseSharedFolder", Json::array());
  EXPECT_EQ(s["shared_folders"], (Json{music}));
  desktop_->picked = films;
  s = answer("ChooseSharedFolder", Json::array());
  // The folders are kept sorted, so films, added second, comes first.
  EXPECT_EQ(s["shared_folders"], (Json{films, music}));

  desktop_->picked = Fail("window closed");
  auto r = call(*app_, "ChooseSharedFolder", Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "window closed");

  // The downloads folder is refused however it is spelled; a folder not listed is no error.
  r = call(*app_, "RemoveSharedFolder", {(tmp_ / "root" / "x" / ".." / "downloads").string()});
  ASSERT_FALSE(r);
  s = answer("RemoveSharedFolder", {music + "//"});
  EXPECT_EQ(s["shared_folders"], (Json{films}));
  s = answer("RemoveSharedFolder", {"/srv/none"});
  EXPECT_EQ(s["shared_folders"], (Json{films}));
  // Removing a folder that is not listed still sends the unchanged list to the core, hence the
  // repeated last entry; the refused removal and the failed or cancelled picker send nothing.
  EXPECT_THAT(applied(), ElementsAre("folders " + music, "folders " + films + "," + music,
                                     "folders " + films, "folders " + films));
  app_->Shutdown(shellContext());
}

// A folder typed into the page without a window passes the picker's own rules; what they
// refuse changes nothing. The picker's answer is held to the same rules.
TEST_F(DesktopSettingsTest, SharedFolderByPath) {
  const fs::path music = tmp_ / "srv" / "music";
  fs::create_directories(music);
  fs::create_directories(tmp_ / "srv" / "films");
  { std::ofstream(tmp_ / "srv" / "song.mp3") << "x"; }
  fs::create_directory_symlink(music, tmp_ / "srv" / "linked");
  const std::string clean = music.string();

  struct Refused {
    std::string path;
    std::string message;
  };
  // A leading ~ is not expanded and counts as relative. The NUL is built with a string
  // constructor, since a literal turned into a std::string would end at it and the case would no
  // longer test anything.
  const Refused refused[] = {
      {"", "folder path is empty"},
      {"music", "folder path must be absolute: \"music\""},
      {"~/music", "folder path must be absolute: \"~/music\""},
      {"./srv/music", "folder path must be absolute: \"./srv/music\""},
      {(tmp_ / "srv" / "none").string(),
       "no such folder: \"" + (tmp_ / "srv" / "none").string() + "\""},
      {(tmp_ / "srv" / "song.mp3").string(),
       "not a folder: \"" + (tmp_ / "srv" / "song.mp3").string() + "\""},
      {clean + std::string(1, '\0') + "/etc", "folder path must not contain a NUL character"},
  };
  for (const auto& c : refused) {
    auto r = call(*app_, "AddSharedFolder", {c.path});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message) << c.path;
  }
  EXPECT_FALSE(fs::exists(settingsFile()));
  EXPECT_THAT(applied(), IsEmpty());

  // Accepted in the settings' clean form: spaces, a trailing separator and ".." go; a link
  // to a folder is kept as the link, as the picker would give it.
  Json s =
      answer("AddSharedFolder", {"  " + (tmp_ / "srv" / "films" / ".." / "music").string() + "/ "});
  EXPECT_EQ(s["shared_folders"], (Json{clean}));
  s = answer("AddSharedFolder", {(tmp_ / "srv" / "linked").string()});
  // The link stays a separate entry beside its target: had it been resolved, it would equal music
  // and the list would still have one folder. Sorting puts linked before music.
  EXPECT_EQ(s["shared_folders"], (Json{(tmp_ / "srv" / "linked").string(), clean}));
  // Adding a folder already shared changes nothing.
  s = answer("AddSharedFolder", {clean});
  EXPECT_EQ(s["shared_folders"].size(), 2u);

  // The picker's answer meets the same rules.
  app_->Startup(shellContext());
  desktop_->picked = std::string("srv/films");
  auto r = call(*app_, "ChooseSharedFolder", Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "folder path must be absolute: \"srv/films\"");
  app_->Shutdown(shellContext());
  EXPECT_EQ(app_->Settings().shared_folders.size(), 2u);
}

TEST_F(DesktopSettingsTest, PeerActionsReachTheCore) {
  EXPECT_EQ(answer("AddManualUltrapeer", {" 192.0.2.1:6346 "}), "192.0.2.1:6346");
  EXPECT_EQ(answer("SetDownloadPriority", {"content-1", "high"}), "high");
  EXPECT_EQ(answer("SetUploadPriority", {"SHA1", 42, "low"}), "low");
  answer("DisconnectPeer", {"leaf", "192.0.2.9:6346"});
  answer("RescanSharedFiles", Json::array());
  Json id = answer("SetMarlixNickname", {"quiet"});
  EXPECT_EQ(id, (Json{{"node_id", "00112233445566778899AABBCCDDEEFF"},
                      {"short_id", "001122334455"},
                      {"nickname", "quiet"}}));
  // The log text is the call's name and its arguments joined by spaces; rescan has no argument, so
  // its entry ends with the space.
  EXPECT_THAT(applied(),
              ElementsAre("manual 192.0.2.1:6346", "download-priority content-1 high",
                          "upload-priority SHA1 42 low", "disconnect leaf 192.0.2.9:6346",
                          "rescan ", "nickname quiet"));
  failCore("rescan", "sharing engine is unavailable");
  auto r = call(*app_, "RescanSharedFiles", Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sharing engine is unavailable");
}

TEST_F(DesktopSettingsTest, SharedFolderFilesComePageByPage) {
  const std::string a(32, 'A'), b(32, 'B'), c(32, 'C');
  {
    MutexLock lock(script_->mu);
    script_->shared_files["/srv/music"] = {
        {.Index = 1,
         .Path = "/srv/music/a.mp3",
         .Root = {},
         .Name = "a.mp3",
         .Size = 100,
         .SHA1 = a,
         .Metadata = {{"Artist", "Ann"}, {" ", "x"}, {"Album", " "}},
         .SearchHits = 4,
         .Uploads = 2},
        {.Index = 2,
         .Path = "/srv/music/b.ogg",
         .Root = {},
         .Name = "b.ogg",
         .Size = 200,
         .SHA1 = b,
         .Metadata = {}},
        {.Index = 3,
         .Path = "/srv/music/c.flac",
         .Root = {},
         .Name = "c.flac",
         .Size = 300,
         .SHA1 = c,
         .Metadata = {}}};
  }
  // Recording covers just the next two calls. The later pages are fetched after Stop, so they
  // cannot change the counts checked at the end.
  app_->TransportTelemetry().Start();
  // The limit of 2 cuts off the third file, yet total and bytes describe the whole folder: 3 files
  // and 100 + 200 + 300 = 600 bytes, where the page alone would give 300.
  Json first = answer("GetSharedFolderFiles", {"/srv/music", 0, 2});
  // A folder that is not shared is no error: its page is empty, with "items" still a list.
  Json none = answer("GetSharedFolderFiles", {"/srv/none", 0, 250});
  auto snap = app_->TransportTelemetry().Stop();

  // Blank metadata pairs are dropped; a file without any has no "metadata" key.
  EXPECT_EQ(first, (Json{{"folder", "/srv/music"},
                         {"offset", 0},
                         {"limit", 2},
                         {"total", 3},
                         {"bytes", 600},
                         {"items",
                          {{{"index", 1},
                            {"name", "a.mp3"},
                            {"path", "/srv/music/a.mp3"},
                            {"size", 100},
                            {"sha1", a},
                            {"metadata", {{{"name", "Artist"}, {"value", "Ann"}}}},
                            {"search_hits", 4},
                            {"uploads", 2}},
                           {{"index", 2},
                            {"name", "b.ogg"},
                            {"path", "/srv/music/b.ogg"},
                            {"size", 200},
                            {"sha1", b},
                            {"search_hits", 0},
                            {"uploads", 0}}}}}));
  Json second = answer("GetSharedFolderFiles", {"/srv/music", 2, 2});
  // Offset 2 of 3 files leaves one, so a last page may be shorter than its limit. Stopping here
  // when the count is wrong keeps the index below valid.
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["items"][0]["name"], "c.flac");
  EXPECT_EQ(second["total"], 3);
  EXPECT_EQ(none, (Json{{"folder", "/srv/none"},
                        {"offset", 0},
                        {"limit", 250},
                        {"total", 0},
                        {"bytes", 0},
                        {"items", Json::array()}}));

  // The engine bounds offset and limit, so they reach the core as given; a number beyond the
  // core's range is held at its edge instead of wrapping into a small page.
  (void)answer("GetSharedFolderFiles", {"/srv/music", -3, 0});
  (void)answer("GetSharedFolderFiles", {"/srv/music", 0, std::int64_t{1} << 32});
  // 2^32 is 4294967296; cut to 32 bits it would become 0, so it is held at 2147483647. The offset
  // -3 and the limit 0 pass through unchanged.
  EXPECT_THAT(applied(), ElementsAre("folder-page /srv/music 0 2", "folder-page /srv/none 0 250",
                                     "folder-page /srv/music 2 2", "folder-page /srv/music -3 0",
                                     "folder-page /srv/music 0 2147483647"));
  auto wrong = call(*app_, "GetSharedFolderFiles", {"/srv/music", "first", 2});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "argument 2: want an integer, got string");

  // The request is the folder's length; the answer's estimate counts its texts: 162 and the
  // folder, per file 182 and its name, path and SHA-1, per kept metadata pair 40 and its texts.
  const auto& route = snap.Routes[observability::kRouteGetSharedFolderFiles];
  EXPECT_EQ(route.Calls, 2u);
  EXPECT_EQ(route.RequestBytes, 10u + 9u);
  // That is 172 for the page and its folder, 284 for a.mp3 with its one kept pair and 235 for
  // b.ogg, 691 in all. The dropped blank pairs count for nothing.
  const std::uint64_t first_bytes =
      162 + 10 + (182 + 5 + 16 + 32 + (40 + 6 + 3)) + (182 + 5 + 16 + 32);
  // The empty page adds 171, which makes 862 over both calls, while the maximum stays at the
  // larger single answer, 691.
  EXPECT_EQ(route.ResponseBytes, first_bytes + 162 + 9);
  EXPECT_EQ(route.MaxResponseBytes, first_bytes);
}

}  // namespace
}  // namespace marlix::app
