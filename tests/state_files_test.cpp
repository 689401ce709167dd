// Every state file marlix-gui reads back, damaged in each way a crash, a full disk or a stray
// edit leaves one: the program still starts (the application object and its core are built,
// the file's reader has run), its log says at WARN where the file went and what the program
// goes on without, and the damaged bytes are kept in that copy.
//
// The program is built but not run: a running core would dial its built-in host caches, which
// only the lab may do. Files read after the start are read here as the program reads them.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/desktop_app.h"
#include "app/update_check.h"
#include "base/files.h"
#include "base/scoped_env_testing.h"
#include "base/temp_dir_testing.h"
#include "core/desktop_port.h"
#include "shell/page_server.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// How a file is damaged.
enum class Damage { kTruncated, kGarbage, kEmpty, kWrongTypes, kOverSizeCap };

std::string_view nameOf(Damage d) {
  switch (d) {
    case Damage::kTruncated:
      return "truncated";
    case Damage::kGarbage:
      return "garbage";
    case Damage::kEmpty:
      return "empty";
    case Damage::kWrongTypes:
      return "wrong types";
    case Damage::kOverSizeCap:
      return "over the size cap";
  }
  return "";
}

// Larger than the cap of every state file (the shared-library cache takes 4 GiB). Written
// sparse, and refused from its size before a byte is read.
constexpr std::uint64_t kOverEveryCap = std::uint64_t{5} << 30;

// What reads a file after the start, as the program does when the page or a timer asks.
using Reader = std::function<void(app::DesktopApp&, const fs::path& data)>;

struct StateFile {
  std::string path;         // below data/
  std::string truncated;    // a valid file cut short ("" where a cut one still reads)
  std::string wrong_types;  // valid JSON (or text) of the wrong shape
  Reader read_later = nullptr;
};

const std::vector<StateFile>& stateFiles() {
  static const std::vector<StateFile> files = {
      {"gui-settings.json", R"({"version":14,"peer_target":3,"listen_po)",
       R"({"version":14,"peer_target":"three"})"},
      // Version 0 is valid JSON, but no program ever wrote it.
      {"peers.json", R"({"version":1,"peers":[{"address":"11.0.)", R"({"version":0,"peers":[]})"},
      {"wanted-downloads.json", R"({"version":2,"items":[{"sha1":"AAAA)", R"({"version":"2"})"},
      {"content-catalog.json", R"({"version":1,"entries":[{"job":{"name":"a)",
       R"({"version":"1"})"},
      {"owned-downloads.json", R"({"version":1,"files":[{"path":"/x)", R"({"version":"1"})"},
      {"download-state/_completed-history.json", R"({"version":1,"items":[{"id":"a)",
       R"({"version":1,"items":{"a":1}})"},
      {"identity.json", R"({"version":1,"node_id":"0123456789ABCDEF)",
       R"({"version":1,"node_id":7,"nickname":"x"})"},
      {"shared-library-cache.json", R"({"version":1,"entries":[{"path":"/x)",
       R"({"version":1,"entries":[{"size":"12"}]})"},
      {"shared-stats.json", R"({"version":1,"files":{"A:1":{"search_hi)",
       R"({"version":1,"files":[]})"},
      {"completed-uploads.json", R"({"version":1,"items":[{"id":1,"stat)",
       R"({"version":1,"items":{}})"},
      {"upload-priorities.json", R"({"version":1,"items":{"A:1":"hi)",
       R"({"version":1,"items":{"A:1":3}})"},
      {"peer-quarantine.json", R"({"version":1,"records":[{"ip":"198.51.1)", R"({"version":"1"})",
       [](app::DesktopApp& app, const fs::path&) {
         // As the page's diagnostics ask for the active bans: the first answer reports the
         // damaged file, later ones an empty list.
         ASSERT_TRUE(app.SetActiveView("stats"));
         (void)app.ListActiveDirectOriginQuarantines();
         auto active = app.ListActiveDirectOriginQuarantines();
         ASSERT_TRUE(active) << active.error().message();
         EXPECT_TRUE(active->empty());
       }},
      {"gui-search-workspace.json", R"({"version":1,"active_id":"","tabs":[{"id":"t)",
       R"({"version":1,"tabs":{"t":{}}})",
       [](app::DesktopApp& app, const fs::path&) {
         auto loaded = app.LoadSearchWorkspace();
         ASSERT_TRUE(loaded) << loaded.error().message();
         EXPECT_EQ(*loaded, app::kEmptyWorkspace);
       }},
      {"update-check-state.json", R"({"last_attempt_at":"2026-01-)", R"({"last_attempt_at":7})",
       [](app::DesktopApp& app, const fs::path& data) {
         // As the daily check reads it.
         auto state = app::loadUpdateCheckState(data / app::kUpdateCheckStateFile, app.logger());
         ASSERT_TRUE(state) << state.error().message();
         EXPECT_EQ(state->last_attempt_at, Time{});
       }},
      // A cut port number is still a number: no truncated row.
      {"page-server-port", "", "\"6346\"\n",
       [](app::DesktopApp& app, const fs::path& data) {
         auto calls = shell::CallTable::Make({});
         ASSERT_TRUE(calls);
         const std::vector<shell::PageFile> page = {{"index.html", AsBytes("<p>x</p>")}};
         auto server =
             shell::PageServer::Bind({.page = page, .state_dir = data, .logger = app.logger()},
                                     std::make_shared<const shell::CallTable>(std::move(*calls)));
         ASSERT_TRUE(server) << server.error().message();
       }},
  };
  return files;
}

void writeDamaged(const fs::path& path, const StateFile& file, Damage damage) {
  fs::create_directories(path.parent_path());
  switch (damage) {
    case Damage::kTruncated:
      testing::WriteWholeFile(path, file.truncated);
      return;
    case Damage::kGarbage:
      testing::WriteWholeFile(path, std::string("\x01\x02 garbage \xff{\x00]", 15));
      return;
    case Damage::kEmpty:
      testing::WriteWholeFile(path, "");
      return;
    case Damage::kWrongTypes:
      testing::WriteWholeFile(path, file.wrong_types);
      return;
    case Damage::kOverSizeCap: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(kOverEveryCap)), 0);
      ::close(fd);
      return;
    }
  }
}

// The records of the program's log file.
std::vector<json> logRecords(const fs::path& root) {
  std::vector<json> out;
  auto text = ReadFileText(root / "logs" / "marlix.log", 64 << 20);
  if (!text) return out;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    json j = json::parse(std::string_view(*text).substr(at, end - at), nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
    at = end + 1;
  }
  return out;
}

class StateFilesTest : public ::testing::TestWithParam<std::tuple<std::size_t, Damage>> {
 protected:
  // Files found by the environment would be read from elsewhere.
  testing::ScopedEnv no_quarantine_file_{"MARLIX_QUARANTINE_FILE", std::nullopt};
  testing::ScopedEnv no_root_{"MARLIX_ROOT", std::nullopt};
  testing::TempDir tmp_;
};

TEST_P(StateFilesTest, TheProgramStartsAndKeepsTheDamagedFileWithARecord) {
  const StateFile& file = stateFiles()[std::get<0>(GetParam())];
  const Damage damage = std::get<1>(GetParam());
  const fs::path root = tmp_ / "root";
  const fs::path data = root / "data";
  const fs::path path = data / file.path;
  writeDamaged(path, file, damage);
  const std::string damaged =
      damage == Damage::kOverSizeCap ? std::string() : testing::ReadWholeFile(path);

  {
    auto app = app::DesktopApp::New({.root = root, .new_core = core::NewDesktopCore});
    ASSERT_TRUE(app) << app.error().message();
    if (file.read_later) file.read_later(**app, data);
  }

  std::vector<json> warned;
  for (const json& r : logRecords(root)) {
    if (r.value("path", "") == path.string() && r.contains("moved_to")) warned.push_back(r);
  }
  ASSERT_EQ(warned.size(), 1u) << "no record of the file set aside";
  const json& record = warned[0];
  EXPECT_EQ(record.value("level", ""), "WARN") << record.dump();
  EXPECT_FALSE(record.value("lost", "").empty()) << record.dump();
  const fs::path copy = record.value("moved_to", "");
  EXPECT_EQ(copy.parent_path(), path.parent_path());
  EXPECT_TRUE(copy.filename().string().starts_with(file.path.substr(file.path.rfind('/') + 1) +
                                                   ".corrupt-"))
      << copy;
  ASSERT_TRUE(fs::is_regular_file(copy)) << copy;
  if (damage == Damage::kOverSizeCap) {
    EXPECT_EQ(fs::file_size(copy), kOverEveryCap);
  } else {
    EXPECT_EQ(testing::ReadWholeFile(copy), damaged);
  }
}

// Every file with every damage, but a cut of a file that still reads once cut (a port
// number) is no damage at all, so it has no row.
std::vector<std::tuple<std::size_t, Damage>> everyDamage() {
  std::vector<std::tuple<std::size_t, Damage>> rows;
  for (std::size_t i = 0; i < stateFiles().size(); ++i) {
    for (Damage d : {Damage::kTruncated, Damage::kGarbage, Damage::kEmpty, Damage::kWrongTypes,
                     Damage::kOverSizeCap}) {
      if (d == Damage::kTruncated && stateFiles()[i].truncated.empty()) continue;
      rows.emplace_back(i, d);
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryFileEveryDamage, StateFilesTest, ::testing::ValuesIn(everyDamage()),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, Damage>>& info) {
                           std::string name =
                               fmt::format("{}_{}", stateFiles()[std::get<0>(info.param)].path,
                                           nameOf(std::get<1>(info.param)));
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace marlix
