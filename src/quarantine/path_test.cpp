#include "quarantine/path.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "base/scoped_env_testing.h"
#include "quarantine/quarantine.h"
#include "quarantine/quarantine_testing.h"

namespace marlix::quarantine {
namespace {

namespace fs = std::filesystem;

using marlix::testing::ScopedEnv;

class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = tmp_.path() / "repo";
    fs::create_directories(repo_ / "build" / "debug" / "src" / "app");
    std::ofstream(repo_ / "CMakeLists.txt") << "project(marlix VERSION 1.0.2 LANGUAGES CXX)\n";
    // A module script below the root is no root.
    fs::create_directories(repo_ / "src" / "app");
    std::ofstream(repo_ / "src" / "app" / "CMakeLists.txt") << "marlix_module(app)\n";
    fs::create_directories(tmp_.path() / "opt" / "Bin");
    fs::create_directories(tmp_.path() / "plain" / "a");
  }

  testing::TempDir tmp_;
  fs::path repo_;
};

TEST_F(PathTest, ResolutionRules) {
  const fs::path t = tmp_.path();
  const fs::path in_repo = repo_ / "data" / "peer-quarantine.json";
  struct Case {
    const char* name;
    PathInputs in;
    fs::path want;
  };
  const Case kCases[] = {
      {"file variable, trimmed and cleaned",
       {.quarantine_file = "  /srv//q/./x/../bans.json \n", .root = "/ignored"},
       "/srv/q/bans.json"},
      {"blank file variable falls through to the root",
       {.quarantine_file = " \t", .root = " /srv/marlix/ "},
       "/srv/marlix/data/peer-quarantine.json"},
      {"relative root stays relative",
       {.root = "state/../marlix"},
       "marlix/data/peer-quarantine.json"},
      {"project root above the executable",
       {.executable_dir = repo_ / "build" / "debug" / "src" / "app", .working_dir = t / "plain"},
       in_repo},
      {"module script folder is not the root", {.executable_dir = repo_ / "src" / "app"}, in_repo},
      {"bin in any case: its parent",
       {.executable_dir = t / "opt" / "Bin", .working_dir = repo_},
       t / "opt" / "data" / "peer-quarantine.json"},
      {"executable elsewhere: project root above the working folder",
       {.executable_dir = t / "plain" / "a", .working_dir = repo_ / "src" / "app"},
       in_repo},
      {"no root anywhere: the working folder",
       {.executable_dir = t / "plain" / "a", .working_dir = t / "plain"},
       t / "plain" / "data" / "peer-quarantine.json"},
      {"executable unknown", {.working_dir = repo_ / "build"}, in_repo},
      {"nothing known", {}, "data/peer-quarantine.json"},
  };
  for (const Case& c : kCases) EXPECT_EQ(resolvePathFrom(c.in), c.want) << c.name;
}

TEST_F(PathTest, ProjectRootSearchIsBounded) {
  // Eight folders are looked at: the start and seven ancestors.
  fs::path deep = repo_;
  for (int i = 0; i < 7; ++i) deep /= "d";
  fs::create_directories(deep / "e");
  EXPECT_EQ(resolvePathFrom({.working_dir = deep}), repo_ / "data" / "peer-quarantine.json");
  EXPECT_EQ(resolvePathFrom({.working_dir = deep / "e"}),
            deep / "e" / "data" / "peer-quarantine.json");
}

TEST_F(PathTest, EnvironmentVariables) {
  {
    ScopedEnv file("MARLIX_QUARANTINE_FILE",
                   "  " + (tmp_.path() / "x" / ".." / "q.json").string() + "  ");
    ScopedEnv root("MARLIX_ROOT", "/elsewhere");
    EXPECT_EQ(resolvePath(), tmp_.path() / "q.json");
  }
  {
    ScopedEnv file("MARLIX_QUARANTINE_FILE", "");
    ScopedEnv root("MARLIX_ROOT", (repo_ / "").string());
    EXPECT_EQ(resolvePath(), repo_ / "data" / "peer-quarantine.json");
  }
  {
    // Neither set: the answer comes from the executable and working folders, never from
    // a variable.
    ScopedEnv file("MARLIX_QUARANTINE_FILE", std::nullopt);
    ScopedEnv root("MARLIX_ROOT", "   ");
    EXPECT_EQ(resolvePath().filename(), "peer-quarantine.json");
    EXPECT_NE(resolvePath(), fs::path("/elsewhere/data/peer-quarantine.json"));
  }
}

// A program with a data folder keeps the file there, unless the environment names the file.
TEST_F(PathTest, AProgramsDataFolderHoldsTheFileUnlessTheEnvironmentNamesOne) {
  const fs::path data = tmp_.path() / "node" / "data";
  struct Row {
    const char* name;
    std::optional<std::string> file, root;
    fs::path want;
  };
  const Row rows[] = {
      {"nothing set", std::nullopt, std::nullopt, data / "peer-quarantine.json"},
      {"blank file", "  ", std::nullopt, data / "peer-quarantine.json"},
      // The root rule is for programs that name no folder of their own.
      {"root only", std::nullopt, (repo_ / "").string(), data / "peer-quarantine.json"},
      {"file named", " /srv/marlix/./bans//q.json ", (repo_ / "").string(),
       "/srv/marlix/bans/q.json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv file("MARLIX_QUARANTINE_FILE", row.file);
    ScopedEnv root("MARLIX_ROOT", row.root);
    EXPECT_EQ(resolvePathIn(data), row.want);
  }
}

// The only test in this binary that touches the process-wide quarantine: it is made at the
// first use, on the path the environment gives then, and keeps that path.
TEST_F(PathTest, ProcessWideQuarantineResolvesItsPathOnce) {
  // Per process, not per test: the instance outlives a repeated run of this test. Nothing
  // writes the file; it is only looked for.
  static const fs::path file =
      fs::temp_directory_path() / fmt::format("marlix-quarantine-{}.json", ::getpid());
  {
    ScopedEnv env("MARLIX_QUARANTINE_FILE", file.string());
    EXPECT_EQ(Default().path(), file);
  }
  ScopedEnv env("MARLIX_QUARANTINE_FILE", (tmp_.path() / "other.json").string());
  EXPECT_EQ(Default().path(), file);
  EXPECT_FALSE(IsAddressBanned("198.51.100.7"));
}

}  // namespace
}  // namespace marlix::quarantine
