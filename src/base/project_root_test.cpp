#include "base/project_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace marlix {
namespace {

namespace fs = std::filesystem;

TEST(ProjectRootTest, DeclarationRule) {
  struct Case {
    std::string_view text;
    bool want;
  };
  const Case kCases[] = {
      {"cmake_minimum_required(VERSION 3.25)\nproject(marlix VERSION 1.0.2 LANGUAGES CXX)\n", true},
      {"project(marlix)", true},
      {"  PROJECT ( marlix)\n", true},
      {"\tProject(\n  marlix\n  LANGUAGES CXX)\n", true},
      {"project(marlix\r\n)", true},
      // Another project, a longer name, the wrong case of the name, a comment.
      {"project(other VERSION 1)\n", false},
      {"project(marlixtools)\n", false},
      {"project(Marlix)\n", false},
      {"# project(marlix)\n", false},
      // A module folder's script: no project declaration at all.
      {"marlix_module(quarantine DEPS marlix::base marlix::net)\n", false},
      // The command must start its line; a mention inside another call does not count.
      {"message(project(marlix))\n", false},
      {"", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(declaresProject(c.text, "marlix"), c.want) << c.text;
}

TEST(CleanPathTest, Lexical) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"/srv//q/./x/../bans.json", "/srv/q/bans.json"},
      {"/srv/marlix/", "/srv/marlix"},
      {"state/../marlix", "marlix"},
      {"/../a", "/a"},
      {"../a/", "../a"},
      {"a/..", "."},
      {"", "."},
      {"/", "/"},
  };
  for (const Case& c : kCases) EXPECT_EQ(CleanPath(c.in).string(), c.want) << c.in;
}

// What a hand-edited file may hold: the path kept is one that the same steps leave as it is.
TEST(CleanPathTest, TrimmedUntilStable) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {" ./ b", "b"},
      {"/srv/a /", "/srv/a"},
      {"/srv/b\t/c/.. /", "/srv/b"},
      {"  /srv/x  ", "/srv/x"},
      {" ", "."},
      {"", "."},
  };
  for (const Case& c : kCases) {
    const std::string got = TrimmedCleanPath(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(TrimmedCleanPath(got), got) << c.in;
  }
}

class ProjectRootTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "marlix-root-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static void Write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  fs::path dir_;
};

TEST_F(ProjectRootTreeTest, SearchSkipsModuleScriptsAndKeepsItsBound) {
  const fs::path root = dir_ / "repo";
  Write(root / "CMakeLists.txt", "project(marlix VERSION 1.0.2)\n");
  Write(root / "src" / "CMakeLists.txt", "add_subdirectory(base)\n");
  Write(root / "src" / "base" / "CMakeLists.txt", "marlix_module(base)\n");
  const fs::path deep = root / "src" / "base" / "a" / "b";
  fs::create_directories(deep);

  EXPECT_TRUE(IsProjectRoot(root));
  EXPECT_FALSE(IsProjectRoot(root / "src"));
  EXPECT_FALSE(IsProjectRoot(dir_ / "missing"));

  // deep, a, base, src, repo: the root is the fifth folder.
  EXPECT_EQ(FindProjectRoot(deep, 5), root);
  EXPECT_EQ(FindProjectRoot(deep, 4), std::nullopt);
  EXPECT_EQ(FindProjectRoot(root, 1), root);
  // The start is cleaned before the walk.
  EXPECT_EQ(FindProjectRoot(deep / ".." / "b" / "", 5), root);
  EXPECT_EQ(FindProjectRoot(dir_, 8), std::nullopt);
  EXPECT_EQ(FindProjectRoot(dir_ / "repo" / "src", 0), std::nullopt);
}

TEST_F(ProjectRootTreeTest, StopsAtTheTopOfTheTree) {
  // From "/" only "/" is looked at, however large the bound.
  EXPECT_EQ(FindProjectRoot("/", 8), std::nullopt);
  // A relative start ends at its own top, never reaching the working folder's ancestors.
  EXPECT_EQ(FindProjectRoot("no-such-folder-for-marlix", 8), std::nullopt);
}

TEST(ExecutableDirTest, HoldsTheRunningTest) {
  auto dir = ExecutableDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_TRUE(fs::exists(*dir / "base_test"));
}

}  // namespace
}  // namespace marlix
