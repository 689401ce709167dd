// An ordinary HTTP client against the upload server: curl fetches the first KiB of a file
// from serve_folder on loopback by its SHA-1 URN.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "base/temp_dir_testing.h"
#include "lab/process.h"

extern char** environ;

namespace marlix {
namespace {

TEST(UploadCurlTest, RangeByURNReturnsTheFirstKiB) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  testing::TempDir dir;
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  std::ofstream(dir / "file.bin", std::ios::binary) << data;

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string folder = dir.path().string();
  char* argv[] = {const_cast<char*>(MARLIX_SERVE_FOLDER), const_cast<char*>(folder.c_str()),
                  nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, MARLIX_SERVE_FOLDER, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Two lines: the address, then the file's path and name.
  std::string text;
  char buf[512];
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const std::size_t colon = text.find("127.0.0.1:");
  const std::size_t path = text.find("/uri-res/");
  ASSERT_NE(colon, std::string::npos) << text;
  ASSERT_NE(path, std::string::npos) << text;
  const std::string port = text.substr(colon + 10, text.find('\n', colon) - colon - 10);
  const std::string target = text.substr(path, text.find(' ', path) - path);

  auto got = lab::RunProgram({"curl", "-s", "-r", "0-1023", "http://127.0.0.1:" + port + target});
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, data.substr(0, 1024));
}

}  // namespace
}  // namespace marlix
