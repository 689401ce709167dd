#include "app/search_workspace.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/log_records_testing.h"
#include "base/temp_dir_testing.h"

namespace marlix::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FolderNames;
using ::testing::HasSubstr;
using testing::ReadWholeFile;
using ::testing::StartsWith;
using testing::WriteWholeFile;

std::string tab(std::string_view id, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}"{}}})", id, extra);
}

// A change list of the given upserts (raw tabs), removals and order.
std::string delta(const std::vector<std::string>& upserts,
                  const std::vector<std::string>& remove = {},
                  const std::vector<std::string>& order = {}, int version = 1) {
  std::string out = fmt::format(R"({{"version":{})", version);
  if (!upserts.empty()) out += fmt::format(R"(,"upserts":[{}])", fmt::join(upserts, ","));
  if (!remove.empty()) out += ",\"remove_ids\":" + nlohmann::json(remove).dump();
  if (!order.empty()) out += ",\"tab_order\":" + nlohmann::json(order).dump();
  return out + "}";
}

class SearchWorkspaceTest : public ::testing::Test {
 protected:
  fs::path path() const { return tmp_ / "data" / "gui-search-workspace.json"; }
  std::string file() const { return ReadWholeFile(path()); }
  std::string compact(const std::vector<std::string>& tabs) const {
    return fmt::format(R"({{"version":1,"active_id":"","tabs":[{}]}})", fmt::join(tabs, ",")) +
           "\n";
  }
  void applyOK(std::string_view text) {
    auto r = ws_.SaveDelta(text);
    ASSERT_TRUE(r) << r.error().message();
  }
  void applyFails(std::string_view text, std::string_view message) {
    auto r = ws_.SaveDelta(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }

  testing::TempDir tmp_;
  FakeClock clock_{Time(std::chrono::seconds(1700000000))};
  SearchWorkspace ws_{path(), clock_};
};

TEST_F(SearchWorkspaceTest, LoadAnswers) {
  EXPECT_EQ(kEmptyWorkspace.size(), 38u);
  EXPECT_EQ(ws_.Load().value(), kEmptyWorkspace);  // no file

  // An object: "active_id" emptied (added when missing), compact, members in key order.
  WriteWholeFile(path(),
                 R"({ "version": 1, "tabs": [ {"id": "a", "z": [1, 2]} ], "active_id": "a" })");
  EXPECT_EQ(ws_.Load().value(), R"({"active_id":"","tabs":[{"id":"a","z":[1,2]}],"version":1})");
  WriteWholeFile(path(), R"({"x":"a b"})");
  EXPECT_EQ(ws_.Load().value(), R"({"active_id":"","x":"a b"})");

  // What a change list could not take (not JSON, an empty file, another shape, bad tabs):
  // moved aside with a record naming the copy, the empty workspace answered.
  auto sink = std::make_shared<CaptureLogSink>();
  ws_.SetLogger(Logger(sink));
  for (const char* bad :
       {"", "{oops", "[1, 2]\n", R"({"version":"1","tabs":[]})", R"({"version":2,"tabs":[]})",
        R"({"version":1,"tabs":{}})", R"({"version":1,"tabs":[{"query":"no id"}]})"}) {
    SCOPED_TRACE(bad);
    sink->Clear();
    WriteWholeFile(path(), bad);
    EXPECT_EQ(ws_.Load().value(), kEmptyWorkspace);
    const fs::path copy = tmp_ / "data" / "gui-search-workspace.json.corrupt-1700000000000000000";
    EXPECT_THAT(FolderNames(tmp_ / "data"), ElementsAre(copy.filename()));
    EXPECT_EQ(ReadWholeFile(copy), bad);
    auto warned = marlix::testing::LogRecords(
        *sink, "unreadable search workspace moved aside; opening no saved search tabs");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["moved_to"], copy.string());
    fs::remove(copy);
  }
}

TEST_F(SearchWorkspaceTest, SizeLimitsAreInclusive) {
  // 32 MiB exactly is saved (and, with its line feed, is no file too large to read); one byte
  // more is refused.
  std::string big = R"({"pad":")" + std::string(kMaxWorkspaceBytes - 10, 'x') + R"("})";
  ASSERT_EQ(big.size(), kMaxWorkspaceBytes);
  ASSERT_TRUE(ws_.Save(big));
  EXPECT_EQ(fs::file_size(path()), kMaxWorkspaceBytes + 1);  // the line feed
  big.insert(8, "x");
  auto saved = ws_.Save(big);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "search workspace exceeds 32 MiB");
  // A file larger than any save makes is refused by a change list and set aside by a load.
  WriteWholeFile(path(), big + "\n");
  applyFails(delta({tab("a")}), "search workspace is unexpectedly large");
  EXPECT_EQ(ws_.Load().value(), kEmptyWorkspace);
  EXPECT_THAT(FolderNames(tmp_ / "data"),
              ElementsAre("gui-search-workspace.json.corrupt-1700000000000000000"));
  fs::remove(tmp_ / "data" / "gui-search-workspace.json.corrupt-1700000000000000000");

  std::string delta_max =
      R"({"version":1,"pad":")" + std::string(kMaxWorkspaceDeltaBytes - 22, 'x') + R"("})";
  ASSERT_EQ(delta_max.size(), kMaxWorkspaceDeltaBytes);
  ASSERT_TRUE(ws_.Save(""));
  applyOK(delta_max);
  delta_max.insert(20, "x");
  applyFails(delta_max, "search workspace delta exceeds 16 MiB");
}

TEST_F(SearchWorkspaceTest, WholeSave) {
  ASSERT_TRUE(ws_.Save("  \n"));
  EXPECT_EQ(file(), std::string(kEmptyWorkspace) + "\n");
  // Any shape of JSON, as it stands (trimmed).
  ASSERT_TRUE(ws_.Save("  {\"version\": 1,\n \"active_id\": \"t1\", \"tabs\": []}\n\n"));
  EXPECT_EQ(file(), "{\"version\": 1,\n \"active_id\": \"t1\", \"tabs\": []}\n");
  // The active tab is answered empty.
  EXPECT_EQ(ws_.Load().value(), R"({"active_id":"","tabs":[],"version":1})");
  ASSERT_TRUE(ws_.Save("42"));
  EXPECT_EQ(file(), "42\n");
  auto bad = ws_.Save("{\"tabs\": [");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "search workspace is not valid JSON");
  EXPECT_EQ(file(), "42\n");
  EXPECT_THAT(FolderNames(tmp_ / "data"), ElementsAre("gui-search-workspace.json"));
}

TEST_F(SearchWorkspaceTest, ChangeListsOrderTabs) {
  // No file: the first change list writes only its tabs, verbatim.
  const std::string a = R"({ "id" : " a ", "results": [ {"name": "x y"} ] })";
  applyOK(delta({a}));
  EXPECT_EQ(file(), compact({a}));
  EXPECT_EQ(ReadWholeFile(path()).substr(0, 36), R"({"version":1,"active_id":"","tabs":[)");

  // Named first by the order; B, not named, after A (old tabs keep their place before new ones).
  applyOK(delta({tab("b"), tab("c")}, {}, {"c", "nosuch", " "}));
  EXPECT_EQ(file(), compact({tab("c"), a, tab("b")}));

  // Replace, remove (an unknown removal changes nothing), reorder.
  applyOK(delta({tab("b", R"(,"v":2)")}, {"c", "zz"}, {"b"}));
  EXPECT_EQ(file(), compact({tab("b", R"(,"v":2)"), a}));

  // Upsert and removal of one ID in one list: the tab is gone (upserts go first).
  applyOK(delta({tab("d")}, {"d"}));
  EXPECT_EQ(file(), compact({tab("b", R"(,"v":2)"), a}));

  // Of two upserts with one ID the later wins.
  applyOK(delta({tab("e", R"(,"n":1)"), tab("e", R"(,"n":2)")}));
  EXPECT_EQ(file(), compact({tab("b", R"(,"v":2)"), a, tab("e", R"(,"n":2)")}));
}

TEST_F(SearchWorkspaceTest, TwoChangeListsKeepTheEarlierTabAfterTheNamedOne) {
  applyOK(delta({tab("A")}));
  applyOK(delta({tab("B")}, {}, {"B"}));
  EXPECT_EQ(file(), compact({tab("B"), tab("A")}));
}

TEST_F(SearchWorkspaceTest, ChangeListRefusals) {
  applyOK(delta({tab("keep")}));
  const std::string before = file();
  std::vector<std::string> many;
  for (int i = 0; i < 33; ++i) many.push_back(tab(fmt::format("t{}", i)));
  const std::string long_id(513, 'x');
  struct Case {
    std::string text;
    std::string message;
  };
  const Case kCases[] = {
      {" \n", "search workspace delta is empty"},
      {"{", "search workspace delta is not valid JSON"},
      {"[]", "decode search workspace delta: want an object"},
      {R"({"version":"1"})", "decode search workspace delta: version: want an integer"},
      {R"({"version":1,"upserts":{}})", "decode search workspace delta: upserts: want an array"},
      {R"({"version":1,"remove_ids":[1]})",
       "decode search workspace delta: remove_ids: want an array of strings"},
      {"null", "unsupported search workspace delta version 0"},
      {delta({tab("x")}, {}, {}, 2), "unsupported search workspace delta version 2"},
      {delta(many), "search workspace delta contains too many tabs"},
      {delta({R"({"id":7})"}), "decode search workspace tab identity: id: want a string"},
      {delta({R"([1])"}), "decode search workspace tab identity: want an object"},
      {delta({R"({"id":"  "})"}), "search workspace tab id is empty"},
      {delta({R"({"name":"x"})"}), "search workspace tab id is empty"},
      {delta({tab(long_id)}), "search workspace tab id is unexpectedly long"},
      {delta({}, {long_id}), "search workspace remove id is unexpectedly long"},
      {delta({}, {}, {long_id}), "search workspace tab id is unexpectedly long"},
  };
  for (const auto& c : kCases) applyFails(c.text, c.message);
  EXPECT_EQ(file(), before);
  // A 512-byte ID is fine. (The failed order above left the tabs unordered: name them.)
  applyOK(delta({tab(std::string(512, 'y'))}, {}, {"keep"}));
}

TEST_F(SearchWorkspaceTest, ThirtyThreeTabsLeaveTheTabsUnordered) {
  std::vector<std::string> first, second;
  for (int i = 0; i < 32; ++i) (i < 16 ? first : second).push_back(tab(fmt::format("t{:02}", i)));
  applyOK(delta(first));
  applyOK(delta(second));
  const std::string full = file();
  applyFails(delta({tab("t32")}), "search workspace contains too many tabs");
  EXPECT_EQ(file(), full);
  // The cache has no order now: a list that does not name every tab fails...
  applyFails(delta({}, {"t32"}), "search workspace tab order could not be normalized");
  // ...one that names them all succeeds.
  std::vector<std::string> all;
  for (int i = 31; i >= 0; --i) all.push_back(fmt::format("t{:02}", i));
  applyOK(delta({}, {"t32"}, all));
  EXPECT_THAT(file(), StartsWith(R"({"version":1,"active_id":"","tabs":[{"id":"t31"})"));
  EXPECT_EQ(nlohmann::json::parse(file())["tabs"].size(), 32u);

  // A whole save drops the cache: the next change list reads the file again.
  ASSERT_TRUE(ws_.Save(R"({"version":1,"tabs":[{"id":"w"}]})"));
  applyOK(delta({tab("v")}));
  EXPECT_EQ(file(), compact({R"({"id":"w"})", tab("v")}));
}

TEST_F(SearchWorkspaceTest, FilesTheChangeListPathReads) {
  struct Case {
    std::string file;
    std::string result;  // "" when the change list must fail with `message`
    std::string message;
  };
  std::string many = R"({"version":1,"tabs":[)";
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + tab(fmt::format("t{}", i));
  many += "]}";
  const Case kCases[] = {
      {R"({"tabs":[{"id":"o"}]})", compact({R"({"id":"o"})", tab("n")}), ""},
      {R"({"version":0,"active_id":"o","tabs":[ {"id" : "o"} ]})",
       compact({R"({"id" : "o"})", tab("n")}), ""},
      {R"({"version":2,"tabs":[]})", "", "unsupported search workspace version 2"},
      {"[1,2]", "", "decode search workspace for delta: want an object"},
      {"{bad", "", "search workspace is not valid JSON"},
      {R"({"version":1,"tabs":[{"id":"o"},{"id":" o"}]})", "",
       R"(duplicate search workspace tab id "o")"},
      {many, "", "search workspace contains too many tabs"},
      {R"({"version":1,"tabs":{}})", "", "decode search workspace for delta: tabs: want an array"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    SearchWorkspace ws(path(), clock_);
    WriteWholeFile(path(), c.file);
    auto r = ws.SaveDelta(delta({tab("n")}));
    if (c.result.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(file(), c.file);  // never moved aside here
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(file(), c.result);
    }
  }
}

TEST_F(SearchWorkspaceTest, WriteFailures) {
  // The data folder replaced by a file: the folder cannot be made.
  SearchWorkspace blocked(tmp_ / "afile" / "ws.json", clock_);
  WriteWholeFile(tmp_ / "afile", "x");
  auto r = blocked.SaveDelta(delta({tab("a")}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("read search workspace for delta: "));
  r = blocked.Save("{}");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("create search workspace directory: "));
  // A folder in the way of the rename: nothing changes, no temporary file is left.
  fs::create_directories(tmp_ / "d" / "ws.json" / "inside");
  SearchWorkspace in_the_way(tmp_ / "d" / "ws.json", clock_);
  r = in_the_way.Save("{}");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("publish search workspace: "));
  EXPECT_THAT(FolderNames(tmp_ / "d"), ElementsAre("ws.json"));
}

TEST(SearchWorkspaceTabIDTest, Identity) {
  EXPECT_EQ(SearchWorkspaceTabID(R"({"id":" x ","id2":1})").value(), "x");
  EXPECT_EQ(SearchWorkspaceTabID(R"({"id":"a","id":"b"})").value(), "b");  // the last wins
  EXPECT_EQ(SearchWorkspaceTabID(R"({"id":"\u0041\"q"})").value(), "A\"q");
  EXPECT_EQ(SearchWorkspaceTabID(R"({"\u0069d":"k"})").value(), "k");
  EXPECT_EQ(SearchWorkspaceTabID("").error().message(), "search workspace tab is not valid JSON");
  EXPECT_EQ(SearchWorkspaceTabID("null").error().message(), "search workspace tab id is empty");
}

}  // namespace
}  // namespace marlix::app
