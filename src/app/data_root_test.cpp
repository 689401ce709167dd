/*
 * Checks the choice of the data root against a small folder tree built in a temporary folder. The
 * table test feeds hand-made RootInputs with a fake write test to ResolveDataRootFrom, so neither
 * the real environment nor real permissions matter there. The last test changes real permissions,
 * because DataRootWritable asks the operating system.
 */
#include "app/data_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "base/temp_dir_testing.h"

namespace marlix::app {
namespace {

namespace fs = std::filesystem;
using testing::WriteWholeFile;

class DataRootTest : public ::testing::Test {
 protected:
  // The build folders carry no marker of their own, so a search starting there has to climb to
  // repo_. "plain" has no marker at all, and "BIN" in capitals serves the test of letter case.
  void SetUp() override {
    repo_ = tmp_ / "repo";
    WriteWholeFile(repo_ / "CMakeLists.txt", "project(marlix VERSION 1.0.2 LANGUAGES CXX)\n");
    // A module's script below the root is no root.
    WriteWholeFile(repo_ / "src" / "app" / "CMakeLists.txt", "marlix_module(app)\n");
    fs::create_directories(repo_ / "build" / "asan" / "src" / "app");
    // Another project's marker does not count.
    WriteWholeFile(tmp_ / "other" / "CMakeLists.txt", "project(othertool)\n");
    fs::create_directories(tmp_ / "other" / "a" / "b");
    fs::create_directories(tmp_ / "plain" / "x");
    fs::create_directories(tmp_ / "opt" / "BIN");
  }

  // Inputs where every found root is writable unless listed in `read_only`.
  RootInputs inputs(RootInputs in, std::set<fs::path> read_only = {}) {
    // The set is captured by value, as the function outlives this call inside the returned inputs.
    in.writable = [read_only](const fs::path& p) { return !read_only.contains(p); };
    return in;
  }

  testing::TempDir tmp_;
  fs::path repo_;
};

TEST_F(DataRootTest, ResolutionRules) {
  const fs::path t = tmp_.path();
  // Five folders up from build/asan/src/app reach the root; six do not.
  const fs::path deep = repo_ / "build" / "asan" / "src" / "app" / "x";
  // The search tests x, app, src, asan and build, which uses up its five folders one short of
  // repo_. Starting at app instead, repo_ is the fifth.
  fs::create_directories(deep);
  struct Case {
    const char* name;
    RootInputs in;
    fs::path want;
  };
  // Fields left out keep their empty defaults, so each case shows just the inputs it depends on.
  // The second argument of inputs() lists the roots to report as unwritable: with executable
  // folder opt/BIN that is opt, the parent, not BIN itself.
  const Case kCases[] = {
      {"MARLIX_ROOT trimmed and cleaned, winning over a project working folder",
       inputs({.root_env = "  /srv//m/./x/../data-root \n", .working_dir = repo_}),
       "/srv/m/data-root"},
      {"relative MARLIX_ROOT against the working folder",
       inputs({.root_env = "state/../mine", .working_dir = t / "plain"}), t / "plain" / "mine"},
      {"blank MARLIX_ROOT counts as unset",
       inputs({.root_env = " \t", .working_dir = repo_, .executable_dir = t / "plain"}), repo_},
      {"working folder that is the project root",
       inputs({.working_dir = repo_, .executable_dir = t / "plain" / "x"}), repo_},
      {"working folder below the root is not tested upwards",
       inputs({.working_dir = repo_ / "src" / "app", .executable_dir = t / "plain" / "x"}),
       t / "plain" / "x"},
      {"bin in any case: its parent without a marker",
       inputs({.working_dir = t / "plain", .executable_dir = t / "opt" / "BIN"}), t / "opt"},
      {"bin wins over a marker in the executable's own folder",
       inputs({.executable_dir = repo_ / "bin"}), repo_},
      {"project root four levels above the executable",
       inputs({.working_dir = t / "plain",
               .executable_dir = repo_ / "build" / "asan" / "src" / "app"}),
       repo_},
      {"a marker in the fifth ancestor is not found: the executable's folder",
       inputs({.working_dir = t / "plain", .executable_dir = deep}), deep},
      {"another project's marker does not count",
       inputs({.working_dir = t / "other", .executable_dir = t / "other" / "a" / "b"}),
       t / "other" / "a" / "b"},
      {"executable in the file-system root tests only the root", inputs({.executable_dir = "/"}),
       "/"},
      {"unwritable root: XDG_DATA_HOME",
       inputs({.executable_dir = t / "opt" / "BIN",
               .xdg_data_home = "/home/u/.data",
               .home = "/home/u"},
              {t / "opt"}),
       "/home/u/.data/marlix"},
      {"unwritable root, relative XDG_DATA_HOME ignored: HOME",
       inputs({.executable_dir = t / "opt" / "BIN", .xdg_data_home = "rel", .home = "/home/u/"},
              {t / "opt"}),
       "/home/u/.local/share/marlix"},
      {"unwritable MARLIX_ROOT is the user's choice and stays",
       inputs({.root_env = "/ro", .home = "/home/u"}, {"/ro"}), "/ro"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto root = ResolveDataRootFrom(c.in);
    // ASSERT leaves the test at the first failed case, because the next line reads a value that an
    // error does not have.
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(*root, c.want);
  }
}

TEST_F(DataRootTest, Failures) {
  // "plain" is no project root and no executable folder is given, so no rule is left to apply.
  auto no_exe = ResolveDataRootFrom(inputs({.working_dir = tmp_ / "plain"}));
  ASSERT_FALSE(no_exe);
  EXPECT_EQ(no_exe.error().message(), "find executable folder");

  auto no_cwd = ResolveDataRootFrom(inputs({.root_env = "relative"}));
  ASSERT_FALSE(no_cwd);
  EXPECT_EQ(no_cwd.error().message(), "resolve MARLIX_ROOT: working folder unknown");

  // /usr/bin yields /usr through the "bin" rule, /usr is listed as unwritable, and both
  // XDG_DATA_HOME and HOME are empty, so the fallback has nowhere to go.
  auto no_home = ResolveDataRootFrom(inputs({.executable_dir = "/usr/bin"}, {"/usr"}));
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().message(),
            "/usr is not writable and no home folder is known (set MARLIX_ROOT)");
}

TEST_F(DataRootTest, WritableLooksAtTheDataFolderFirst) {
  EXPECT_TRUE(DataRootWritable(tmp_.path()));
  EXPECT_FALSE(DataRootWritable(tmp_ / "missing"));
  // A data folder the program can write makes an otherwise closed root usable.
  fs::create_directories(tmp_ / "closed" / "data");
  // Search permission stays on, as without it the "data" folder below could not be looked up.
  fs::permissions(tmp_ / "closed", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(DataRootWritable(tmp_ / "closed"));
  // The effective user decides here, as it does in the access test itself. "plain" has no "data"
  // folder, so the answer comes from the root.
  if (::geteuid() != 0) {  // root writes anywhere
    fs::remove(tmp_ / "plain" / "x");
    fs::permissions(tmp_ / "plain", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(DataRootWritable(tmp_ / "plain"));
    fs::permissions(tmp_ / "plain", fs::perms::owner_all);
  }
  // Write permission comes back at the end, since entries of a folder cannot be removed without
  // it.
  fs::permissions(tmp_ / "closed", fs::perms::owner_all);
}

}  // namespace
}  // namespace marlix::app
