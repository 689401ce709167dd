/*
 * Checks which targets the opener lets through and how it hands them to a program. The first test
 * calls the target checks alone, so nothing is started. Two more run a small shell script in place
 * of the real opener: it writes its arguments to a file beside itself, and the test reads that
 * file back. The file outlives a call, so it is removed before the next one is judged. The last
 * test covers programs that fail to start.
 */
#include "shell/open_external.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/temp_dir_testing.h"

namespace marlix::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(OpenExternalTest, LetsOnlyFoldersAndWebAddressesThrough) {
  ::marlix::testing::TempDir dir;
  std::filesystem::create_directory(dir / "my folder");
  std::ofstream(dir / "file.txt") << "x";
  struct Case {
    std::string target;
    bool folder;             // checked as a folder, else as a web address
    std::string_view error;  // empty: allowed
  };
  const Case kCases[] = {
      {(dir / "my folder").string(), true, ""},
      {"/", true, ""},
      {"my folder", true, "not an absolute folder path"},
      {"", true, "not an absolute folder path"},
      {"-n", true, "not an absolute folder path"},
      {"~/Downloads", true, "not an absolute folder path"},
      {(dir / "file.txt").string(), true, "no such folder"},
      {(dir / "missing").string(), true, "no such folder"},
      {(dir / "my folder").string() + "\n/etc", true, "control character"},
      {"https://example.com/download?x=1&y=2", false, ""},
      {"HTTP://example.com", false, ""},
      {"http://[::1]:8080/", false, ""},
      {"file:///etc/passwd", false, "not an http or https address"},
      {"javascript:alert(1)", false, "not an http or https address"},
      {"mailto:a@example.com", false, "not an http or https address"},
      {"--help", false, "not an http or https address"},
      {"example.com", false, "not an http or https address"},
      {"https://", false, "web address without a host"},
      {"https:///path", false, "web address without a host"},
      {"https://example.com/a b", false, "blank in web address"},
      {"https://example.com/\r\nx", false, "control character"},
  };
  for (const Case& c : kCases) {
    auto ok = c.folder ? CheckFolderTarget(c.target) : CheckURLTarget(c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.target << ": " << ok.error().message();
    } else {
      ASSERT_FALSE(ok) << c.target;
      // Only the start is compared, since several messages go on with the quoted target.
      EXPECT_THAT(ok.error().message(), StartsWith(std::string(c.error))) << c.target;
    }
  }
}

// A stand-in for xdg-open that writes its arguments, one a line, to a file.
std::filesystem::path fakeOpener(const ::marlix::testing::TempDir& dir) {
  auto script = dir / "fake-open";
  // The temporary stream closes the script at the end of this statement; Linux can refuse to
  // execute a file still open for writing. "$0" is the script's own path, so the output lands in
  // "fake-open.args" beside it. A target split in two would show as two lines.
  std::ofstream(script)
      << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

std::string argsWritten(const std::filesystem::path& script) {
  std::string out;
  // The opener returns once the script runs, not when it ends, so the output has to be polled for.
  EXPECT_TRUE(::marlix::testing::Eventually([&] {
    auto text = ReadFileText(script.string() + ".args", 1 << 16);
    // The shell creates the file empty before the loop writes to it; with one argument, the
    // closing newline shows that the text is whole. On a timeout the expectation fails and "" is
    // returned.
    if (!text || text->empty() || text->back() != '\n') return false;
    out = *text;
    return true;
  }));
  return out;
}

TEST(OpenExternalTest, HandsTheTargetOverAsOneArgument) {
  ::marlix::testing::TempDir dir;
  auto script = fakeOpener(dir);
  // The script's path holds a "/", so it is used as it is, without a search of PATH.
  ExternalOpener opener(script.string());

  // Shell syntax in the target stays text: nothing runs it.
  auto folder = dir / "a $(touch pwned) `b`; c";
  std::filesystem::create_directory(folder);
  ASSERT_TRUE(opener.OpenFolder(folder.string()));
  EXPECT_EQ(argsWritten(script), folder.string() + "\n");
  // Otherwise argsWritten could return the folder's line before the script has written the
  // address.
  std::filesystem::remove(script.string() + ".args");

  std::string url = "https://example.com/?q=a;b&c=$(id)|d";
  ASSERT_TRUE(opener.OpenURL(url));
  EXPECT_EQ(argsWritten(script), url + "\n");
  // A shell running the "touch" would create the file in the working directory, which the started
  // program inherits.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));

  // Refused targets never start the program.
  std::filesystem::remove(script.string() + ".args");
  auto refused = opener.OpenURL("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("open web address: not an http or https"));
  EXPECT_FALSE(std::filesystem::exists(script.string() + ".args"));
}

TEST(OpenExternalTest, OpensOnlyPlainFilesThatAreNotExecutable) {
  ::marlix::testing::TempDir dir;
  auto script = fakeOpener(dir);
  ExternalOpener opener(script.string());
  auto plain = dir / "song -x $(id).mp3";
  std::ofstream(plain) << "x";
  auto program = dir / "run.sh";
  std::ofstream(program) << "#!/bin/sh\n";
  // Execute permission for the group alone is enough to be refused, even though the owner cannot
  // run the file.
  std::filesystem::permissions(program, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::owner_write |
                                            std::filesystem::perms::group_exec);
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(plain, dir / "link.mp3");
  struct Case {
    std::string target;
    std::string_view error;  // empty: opened
  };
  // The link passes because stat follows it to the plain file, while "/dev/null" exists but is a
  // device.
  const Case kCases[] = {
      {plain.string(), ""},
      {(dir / "link.mp3").string(), ""},  // what it names is checked
      {"song.mp3", "not an absolute file path"},
      {"-x", "not an absolute file path"},
      {(dir / "missing.mp3").string(), "no such file"},
      {(dir / "folder").string(), "not a regular file"},
      {"/dev/null", "not a regular file"},
      {program.string(), "executable file"},
      {plain.string() + "\n/etc/passwd", "control character"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    std::filesystem::remove(script.string() + ".args");
    auto ok = opener.OpenFile(c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << ok.error().message();
      // The program receives the path as given: for the link, its own path and not that of the
      // file behind it.
      EXPECT_EQ(argsWritten(script), c.target + "\n");
    } else {
      ASSERT_FALSE(ok);
      EXPECT_THAT(ok.error().message(), StartsWith("open file: " + std::string(c.error)));
      EXPECT_FALSE(std::filesystem::exists(script.string() + ".args"));
    }
  }
}

TEST(OpenExternalTest, ReportsAProgramThatCannotStart) {
  ::marlix::testing::TempDir dir;
  // A name without "/" is searched for in PATH, so this fails before any process is forked.
  auto missing = ExternalOpener("marlix-no-such-opener").OpenURL("https://example.com");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("executable file not found"));

  // A path with "/" skips that search and its permission check, so the failure comes from execve
  // in the grandchild, whose errno travels back through the pipe.
  auto not_executable = dir / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  auto refused = ExternalOpener(not_executable.string()).OpenFolder(dir.path().string());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("permission denied"));
}

}  // namespace
}  // namespace marlix::shell
