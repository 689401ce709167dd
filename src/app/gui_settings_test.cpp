/*
 * Tests loading, saving, normalising and the page's view, mostly on real files in a temporary
 * folder. The fixture supplies the path, a log sink that keeps its records and a clock that stands
 * still, so the name of a file moved aside can be compared in full. Load tests write a text, read
 * it and compare the result with a default record changed by hand, which also catches a field that
 * changed unasked. Save tests compare bytes and folder listings, so leftovers show as well.
 */
#include "app/gui_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/log_records_testing.h"
#include "base/temp_dir_testing.h"

namespace marlix::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FolderNames;
using ::testing::IsEmpty;
using testing::LogRecords;
using testing::ReadWholeFile;
using testing::WriteWholeFile;

// Holds what a load needs. The data folder is not made in advance, so a test can tell whether a
// load created it.
class GUISettingsTest : public ::testing::Test {
 protected:
  fs::path path() const { return tmp_ / "data" / "gui-settings.json"; }

  // Writes the text as the settings file and loads it. A failed load returns the defaults, so the
  // expectation on `s` is what tells it from a file that really gives defaults.
  GUISettings load(std::string_view text) {
    WriteWholeFile(path(), text);
    auto s = LoadGUISettings(path(), Logger(sink_), clock_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : GUISettings{};
  }

  // Shared with the loggers made in `load`, so the records can be read after the call.
  std::shared_ptr<CaptureLogSink> sink_ = std::make_shared<CaptureLogSink>();
  testing::TempDir tmp_;
  // 1700000000 seconds and 42 nanoseconds give the suffix 1700000000000000042; the odd 42 shows
  // that the name has full nanosecond precision.
  FakeClock clock_{Time(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(42)};
};

TEST_F(GUISettingsTest, MissingFileGivesTheDefaults) {
  auto s = LoadGUISettings(path(), {}, clock_);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, GUISettings{});
  // The literals pin the defaults themselves; the comparison above would still hold if a default
  // changed.
  EXPECT_EQ(s->peer_target, 3);
  EXPECT_EQ(s->listen_port, 6346);
  EXPECT_EQ(s->network_mode, "ipv4");
  EXPECT_THAT(s->hidden_extensions, ElementsAre(".torrent", ".exe"));
  // Reading must not leave a folder behind.
  EXPECT_FALSE(fs::exists(tmp_ / "data"));
}

TEST_F(GUISettingsTest, RejectedFilesAreMovedAside) {
  // Versions 0 and 15 lie just outside 1..14, peer targets 0 and 9 just outside 1..8. The others
  // are not JSON, not an object, or have a wrong type: 14.0 and 9.5 are not integers, and 1 is not
  // a boolean.
  const char* kRejected[] = {
      "{not json",
      "",
      R"({"version":15,"peer_target":3})",
      R"({"version":0,"peer_target":3})",
      R"({"version":14,"peer_target":0})",
      R"({"version":14,"peer_target":9})",
      R"({"version":14,"peer_target":"3"})",
      R"({"version":14.0,"peer_target":3})",
      R"({"version":14,"peer_target":3,"listen_port":"x"})",
      R"({"version":14,"peer_target":3,"hidden_extensions":".exe"})",
      R"({"version":14,"peer_target":3,"table_column_widths":{"network":{"role":9.5}}})",
      R"({"version":14,"peer_target":3,"upnp_enabled":1})",
      R"([1,2])",
      "null",
  };
  for (const char* text : kRejected) {
    SCOPED_TRACE(text);
    // Without a fresh folder and sink, the copy and the warning of the case before would be
    // counted in this one.
    fs::remove_all(tmp_ / "data");
    sink_->Clear();
    EXPECT_EQ(load(text), GUISettings{});
    // The copy is the only entry, so the file was moved and not duplicated.
    EXPECT_THAT(FolderNames(tmp_ / "data"),
                ElementsAre("gui-settings.json.corrupt-1700000000000000042"));
    // The user's text must survive byte for byte, so that it can be repaired by hand.
    EXPECT_EQ(ReadWholeFile(tmp_ / "data" / "gui-settings.json.corrupt-1700000000000000042"), text);
    // Never silently: the record names the copy and what the user goes without.
    auto warned =
        LogRecords(*sink_, "unreadable GUI settings moved aside; using the default settings");
    // Asserted, because the lines below index the first record.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["level"], "WARN");
    EXPECT_EQ(warned[0]["moved_to"],
              (tmp_ / "data" / "gui-settings.json.corrupt-1700000000000000042").string());
    EXPECT_EQ(warned[0]["lost"], "every setting made in the page");
  }
}

// A file written by hand names only the keys its writer cares about: the others take their
// defaults, and the file stays where it is.
TEST_F(GUISettingsTest, MissingKeysTakeTheirDefaultsAndTheRestIsKept) {
  // `want` is a whole record, so a key that is not in the text is checked to have its default too.
  struct Case {
    const char* text;
    GUISettings want;
  };
  GUISettings port;
  port.listen_port = 7000;
  GUISettings leaf;
  leaf.peer_target = 5;
  leaf.peer_mode = "leaf";
  GUISettings old_file;  // version 3 has no listen port yet
  // The peer target of a version 3 file counts, while its port 7000 does not: ports are read from
  // version 4 on.
  old_file.peer_target = 2;
  // "leaf" with a null version shows that null reads as the current version, since `peer_mode` is
  // ignored before version 4. A null peer target takes the default and does not reject the file.
  const Case kCases[] = {
      {"{}", GUISettings{}},
      {R"({"listen_port":7000})", port},
      {R"({"peer_target":5,"peer_mode":"leaf"})", leaf},
      {R"({"version":null,"peer_target":5,"peer_mode":"leaf"})", leaf},
      {R"({"version":3,"peer_target":2,"listen_port":7000})", old_file},
      {R"({"version":14,"peer_target":null})", GUISettings{}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(tmp_ / "data");
    EXPECT_EQ(load(c.text), c.want);
    EXPECT_THAT(FolderNames(tmp_ / "data"), ElementsAre("gui-settings.json"));
    // A load leaves the text as written, even for an old version; the new form comes with the next
    // save.
    EXPECT_EQ(ReadWholeFile(path()), c.text);
  }
  // The sink is not cleared between the cases, so this covers them all.
  EXPECT_TRUE(LogRecords(*sink_).empty());
}

TEST_F(GUISettingsTest, OlderVersionsAreReadFieldByField) {
  // The values differ from the defaults, so each field shows whether it was taken. The text lacks
  // its opening brace and version, which the loop puts in front, and has one unknown key that must
  // do no harm.
  const std::string kAll = R"("peer_target":5,"ultrapeer_target":36,"hidden_extensions":["mp3"],
      "search_batch_size":200,"peer_mode":" Leaf ","listen_port":7000,"upnp_enabled":true,
      "network_mode":"DUAL","shared_folders":["/music"],"max_concurrent_downloads":4,
      "max_concurrent_uploads":6,"table_column_widths":{"network":{"role":90}},
      "appearance_theme":"light","search_monitor_enabled":true,"expert_mode":true,
      "download_speed_limit_kib":100,"upload_speed_limit_kib":50,
      "download_complete_sound_enabled":false,"unknown":[1]})";
  const GUISettings d;
  for (int version = 1; version <= 14; ++version) {
    SCOPED_TRACE(version);
    auto s = load("{\"version\":" + std::to_string(version) + "," + kAll.substr(0));
    // The result carries the current version whatever the file said.
    EXPECT_EQ(s.version, 14);
    EXPECT_EQ(s.peer_target, 5);
    // The bound in each line is the version that introduced the field: version 4 keeps the default
    // 32, version 5 gives 36.
    EXPECT_EQ(s.ultrapeer_target, version >= 5 ? 36 : d.ultrapeer_target);
    EXPECT_EQ(s.hidden_extensions,
              version >= 2 ? std::vector<std::string>{".mp3"} : d.hidden_extensions);
    EXPECT_EQ(s.search_batch_size, version >= 3 ? 200 : d.search_batch_size);
    EXPECT_EQ(s.peer_mode, version >= 4 ? "leaf" : d.peer_mode);
    EXPECT_EQ(s.listen_port, version >= 4 ? 7000 : d.listen_port);
    // The default is false and the file says true, so the value is the test itself.
    EXPECT_EQ(s.upnp_enabled, version >= 4);
    EXPECT_EQ(s.network_mode, version >= 6 ? "dual" : "ipv4");
    EXPECT_EQ(s.shared_folders,
              version >= 7 ? std::vector<std::string>{"/music"} : std::vector<std::string>{});
    EXPECT_EQ(s.max_concurrent_downloads, version >= 8 ? 4 : 0);
    EXPECT_EQ(s.max_concurrent_uploads, version >= 8 ? 6 : 0);
    EXPECT_EQ(s.table_column_widths.size(), version >= 9 ? 1u : 0u);
    EXPECT_EQ(s.appearance_theme, version >= 10 ? "light" : "dark");
    EXPECT_EQ(s.search_monitor_enabled, version >= 11);
    EXPECT_EQ(s.expert_mode, version >= 12);
    EXPECT_EQ(s.download_speed_limit_kib, version >= 13 ? 100 : 0);
    EXPECT_EQ(s.upload_speed_limit_kib, version >= 13 ? 50 : 0);
    // Turned round, because here the default is true and the file says false: version 13 still
    // gives true.
    EXPECT_EQ(s.download_complete_sound_enabled, version < 14);
  }
}

TEST_F(GUISettingsTest, OutOfRangeFieldsKeepTheirDefaults) {
  // Most numbers miss their range by one: 31 is under 32, 5001 over 5000, 129 over 128. A speed
  // limit of 9 falls in the gap between 0 (unlimited) and 10.
  auto s = load(R"({"version":14,"peer_target":2,"ultrapeer_target":31,"search_batch_size":5001,
      "peer_mode":"boss","listen_port":80,"network_mode":"ipx","max_concurrent_downloads":129,
      "max_concurrent_uploads":-1,"download_speed_limit_kib":9,"upload_speed_limit_kib":1048577,
      "appearance_theme":"blue","hidden_extensions":null})");
  GUISettings want;
  // The one value accepted from the text; the null list keeps the default extensions.
  want.peer_target = 2;
  // The sound switch is not in the file: it keeps its default, as every missing key does.
  EXPECT_EQ(s, want);
  // An empty list stays empty (nothing hidden); only an absent or null one gives the defaults.
  EXPECT_THAT(load(R"({"version":14,"peer_target":2,"hidden_extensions":[]})").hidden_extensions,
              IsEmpty());
  // The lowest limit above zero that is accepted, next to the 9 refused above.
  EXPECT_EQ(load(R"({"version":14,"peer_target":2,"download_speed_limit_kib":10})")
                .download_speed_limit_kib,
            10);
}

TEST_F(GUISettingsTest, ReadFailureOtherThanMissingIsAnError) {
  fs::create_directories(path());  // a folder where the file should be
  auto s = LoadGUISettings(path(), {}, clock_);
  ASSERT_FALSE(s);
  // Only the prefix is compared, as the cause behind it depends on the system.
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("read GUI settings: "));
}

TEST_F(GUISettingsTest, Normalisation) {
  // "EXE" and "exe" become one entry. "tar.gz" has a second dot, the alphabet with its dot is 27
  // bytes, "a b" has a blank and "ü" is not ASCII. The "-" sorts before the letters, so ".-_9"
  // comes first.
  EXPECT_THAT(NormalizeHiddenExtensions({"EXE", " .Mp3 ", "tar.gz", ".", "exe",
                                         "abcdefghijklmnopqrstuvwxyz", "", "a b", ".ü", "-_9"}),
              ElementsAre(".-_9", ".exe", ".mp3"));
  // 20 bytes with the dot pass; 21 do not.
  EXPECT_THAT(NormalizeHiddenExtensions({".abcdefghijklmnopqrs", ".abcdefghijklmnopqrst"}),
              ElementsAre(".abcdefghijklmnopqrs"));
  EXPECT_THAT(NormalizeHiddenExtensions({}), IsEmpty());

  const std::string cwd = fs::current_path().string();
  // Linux names are case-sensitive: /Music and /music are two folders.
  // Sorted by bytes, so where the relative one lands depends on the working folder.
  std::vector<std::string> want = {"/Music", "/music", cwd + "/rel/x"};
  std::ranges::sort(want);
  // "/Music//./a/.." cleans to "/Music" and "/music/" loses its slash, so with the blank entry
  // gone five entries give three.
  EXPECT_EQ(NormalizeSharedFolders({"/Music", "/music/", " ", "/Music//./a/..", "rel/x"}), want);

  // 47 is one below the range, "Name" differs from "name" in case, and "monitor" goes as a whole
  // because its only width is too large. The ends 48 and 1000 stay.
  ColumnWidths widths = {{"network", {{"address", 47}, {"role", 90}}},
                         {"nosuch", {{"name", 100}}},
                         {"monitor", {{"query", 2000}}},
                         {"shared", {{"Name", 100}, {"sha1", 1000}, {"size", 48}}}};
  EXPECT_EQ(FilterColumnWidths(widths), (ColumnWidths{{"network", {{"role", 90}}},
                                                      {"shared", {{"sha1", 1000}, {"size", 48}}}}));
}

// A hand-edited folder whose last name ends in blanks before a slash: the folder loaded is
// the one the saved file loads again, not one that changes at the first save.
TEST_F(GUISettingsTest, ASharedFolderLoadsAsItsSaveLoads) {
  // The second folder takes more than one round: ".. " with its blank is a plain name, so cleaning
  // gives "/srv/b\t/c/.. ", trimming makes the end "..", cleaning again gives "/srv/b\t" and a
  // last trim "/srv/b".
  const GUISettings loaded =
      load(R"({"version":14,"peer_target":3,"shared_folders":["/srv/a /","/srv/b\t/c/.. /"]})");
  EXPECT_THAT(loaded.shared_folders, ElementsAre("/srv/a", "/srv/b"));
  // Normalising a normalised list must change nothing; otherwise the list would differ after each
  // save.
  EXPECT_EQ(NormalizeSharedFolders(loaded.shared_folders), loaded.shared_folders);
  ASSERT_TRUE(SaveGUISettings(path(), loaded));
  auto back = LoadGUISettings(path(), {}, clock_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->shared_folders, loaded.shared_folders);
}

// A hand-edited folder with a NUL: the system would read the path only up to it, so the
// folder shared would not be the one the settings show.
TEST_F(GUISettingsTest, ASharedFolderWithANulIsDropped) {
  // The raw string leaves the escape to the JSON parser, which turns it into a real NUL byte. A
  // NUL at the very end drops the entry as well.
  const GUISettings loaded = load(
      R"({"version":14,"peer_target":3,"shared_folders":["/srv/a\u0000b","/srv/c", "/srv/d\u0000"]})");
  EXPECT_THAT(loaded.shared_folders, ElementsAre("/srv/c"));
  // The length 8 is needed: built from the literal alone, the string would end at the NUL as
  // "/srv/a".
  EXPECT_THAT(NormalizeSharedFolders({std::string("/srv/a\0b", 8), "/srv/c"}),
              ElementsAre("/srv/c"));
}

TEST_F(GUISettingsTest, SaveWritesTheExactFile) {
  GUISettings s;
  s.peer_target = 8;
  s.listen_port = 55555;
  s.network_mode = " DUAL ";
  s.peer_mode = " Leaf ";
  // "<b>" gets its dot and then fails on "<", so one extension remains.
  s.hidden_extensions = {"EXE", "<b>"};
  s.shared_folders = {"/srv/b", "/srv/a", "/srv/a/"};
  // Loses the width of 47 and the unknown table "x", but the save still succeeds.
  s.table_column_widths = {{"network", {{"role", 90}, {"address", 47}}}, {"x", {{"y", 100}}}};
  s.appearance_theme = "System";
  // An old number in the record must not reach the file, which is written as version 14.
  s.version = 3;
  const GUISettings before = s;
  ASSERT_TRUE(SaveGUISettings(path(), s));
  EXPECT_EQ(s, before);  // the caller's record is not touched
  // Comparing the whole text also pins the key order, the indentation and the line feed at the
  // end.
  EXPECT_EQ(ReadWholeFile(path()), R"({
  "version": 14,
  "peer_target": 8,
  "ultrapeer_target": 32,
  "hidden_extensions": [
    ".exe"
  ],
  "search_batch_size": 1000,
  "peer_mode": "leaf",
  "listen_port": 55555,
  "upnp_enabled": false,
  "network_mode": "dual",
  "shared_folders": [
    "/srv/a",
    "/srv/b"
  ],
  "max_concurrent_downloads": 0,
  "max_concurrent_uploads": 0,
  "download_speed_limit_kib": 0,
  "upload_speed_limit_kib": 0,
  "table_column_widths": {
    "network": {
      "role": 90
    }
  },
  "appearance_theme": "system",
  "search_monitor_enabled": false,
  "expert_mode": false,
  "download_complete_sound_enabled": true
}
)");
  // What was saved reads back as saved.
  auto back = LoadGUISettings(path(), {}, clock_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->network_mode, "dual");
  EXPECT_EQ(back->table_column_widths, (ColumnWidths{{"network", {{"role", 90}}}}));
  EXPECT_EQ(back->shared_folders, (std::vector<std::string>{"/srv/a", "/srv/b"}));

  // Empty lists are written as [] and the widths left out.
  GUISettings plain;
  // The default list is not empty, so it has to be cleared to see [] written.
  plain.hidden_extensions.clear();
  ASSERT_TRUE(SaveGUISettings(path(), plain));
  const std::string text = ReadWholeFile(path());
  EXPECT_NE(text.find("\"hidden_extensions\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"shared_folders\": [],"), std::string::npos);
  EXPECT_EQ(text.find("table_column_widths"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  // With the line above, this says that the text ends in exactly one line feed.
  EXPECT_NE(text[text.size() - 2], '\n');
}

TEST_F(GUISettingsTest, SaveRefusesBadValuesAndWritesNothing) {
  struct Case {
    // A plain function pointer is enough, as the lambdas below capture nothing. Each one changes a
    // default record, so apart from the last case a single rule is broken.
    void (*change)(GUISettings&);
    const char* message;
  };
  const Case kCases[] = {
      {[](GUISettings& s) { s.peer_target = 9; }, "leaf ultrapeer target must be between 1 and 8"},
      {[](GUISettings& s) { s.ultrapeer_target = 41; },
       "ultrapeer backbone target must be between 32 and 40"},
      {[](GUISettings& s) { s.search_batch_size = 99; },
       "search batch size must be between 100 and 5000"},
      {[](GUISettings& s) { s.max_concurrent_downloads = 129; },
       "maximum concurrent downloads must be between 0 (unlimited) and 128"},
      {[](GUISettings& s) { s.max_concurrent_uploads = -1; },
       "maximum concurrent uploads must be between 0 (unlimited) and 256"},
      {[](GUISettings& s) { s.download_speed_limit_kib = 9; },
       "download speed limit must be 0 (unlimited) or between 10 and 1048576 KiB/s"},
      {[](GUISettings& s) { s.upload_speed_limit_kib = 1048577; },
       "upload speed limit must be 0 (unlimited) or between 10 and 1048576 KiB/s"},
      {[](GUISettings& s) { s.peer_mode = "boss"; }, "peer mode must be auto, leaf or ultrapeer"},
      {[](GUISettings& s) { s.listen_port = 80; }, "listen port must be between 1024 and 65535"},
      {[](GUISettings& s) { s.network_mode = "ipx"; }, "network mode must be ipv4, ipv6 or dual"},
      {[](GUISettings& s) { s.appearance_theme = "blue"; },
       "appearance theme must be system, dark or light"},
      // The first rule in the order wins.
      {[](GUISettings& s) {
         // The port is bad as well, and is set first; the message still names the peer target, so
         // the order of the checks decides and not that of the changes.
         s.listen_port = 80;
         s.peer_target = 0;
       },
       "leaf ultrapeer target must be between 1 and 8"},
  };
  // An existing file shows that a refused save neither changes nor removes it.
  WriteWholeFile(path(), "old");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    GUISettings s;
    c.change(s);
    auto saved = SaveGUISettings(path(), s);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), c.message);
    EXPECT_EQ(ReadWholeFile(path()), "old");
    // A temporary file left in the folder would show up here.
    EXPECT_THAT(FolderNames(tmp_ / "data"), ElementsAre("gui-settings.json"));
  }
}

TEST_F(GUISettingsTest, SaveFailureLeavesTheOldFile) {
  WriteWholeFile(path(), "old");
  // A folder in the way of the rename: the publish step fails, the temporary file goes.
  fs::path blocked = tmp_ / "blocked" / "gui-settings.json";
  // The target path is itself a folder with something in it, so a file cannot be renamed over it.
  fs::create_directories(blocked / "inside");
  auto saved = SaveGUISettings(blocked, GUISettings{});
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message(), ::testing::StartsWith("publish GUI settings: "));
  // The folder in the way is all that remains: the temporary file has been removed.
  EXPECT_THAT(FolderNames(tmp_ / "blocked"), ElementsAre("gui-settings.json"));

  // A file where the folder should be.
  WriteWholeFile(tmp_ / "afile", "x");
  // The parent path is a regular file, so the save already stops at making the folder, before a
  // temporary file is created.
  saved = SaveGUISettings(tmp_ / "afile" / "gui-settings.json", GUISettings{});
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message(), ::testing::StartsWith("create GUI settings directory: "));
}

TEST_F(GUISettingsTest, StatusRecord) {
  GUISettings s;
  // Cleared to show the null of the page's view, where the file would have []. The shared folders
  // are empty by default.
  s.hidden_extensions.clear();
  JsonWriter w;
  WriteSettingsStatus(w, s);
  // The view has no version, and no `table_column_widths` while there are none. The identity is
  // present even when not given, with empty texts.
  EXPECT_EQ(
      w.Take(),
      R"({"peer_target":3,"ultrapeer_target":32,"hidden_extensions":null,)"
      R"("search_batch_size":1000,"peer_mode":"auto","listen_port":6346,"upnp_enabled":false,)"
      R"("network_mode":"ipv4","shared_folders":null,)"
      R"("identity":{"node_id":"","short_id":"","nickname":""},)"
      R"("max_concurrent_downloads":0,"max_concurrent_uploads":0,)"
      R"("download_speed_limit_kib":0,"upload_speed_limit_kib":0,"appearance_theme":"dark",)"
      R"("search_monitor_enabled":false,"expert_mode":false,)"
      R"("download_complete_sound_enabled":true})");
  s.shared_folders = {"/a"};
  s.table_column_widths = {{"network", {{"role", 90}}}};
  // The same writer is used for a second record after `Take` has handed out the first.
  WriteSettingsStatus(w, s, {.node_id = "N", .short_id = "S", .nickname = "K"});
  // Parsed rather than compared as text, since the key order is already pinned above.
  auto j = nlohmann::json::parse(w.Take());
  EXPECT_EQ(j["shared_folders"], nlohmann::json::array({"/a"}));
  EXPECT_EQ(j["table_column_widths"]["network"]["role"], 90);
  EXPECT_EQ(j["identity"]["nickname"], "K");
}

}  // namespace
}  // namespace marlix::app
