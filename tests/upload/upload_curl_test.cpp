// An ordinary HTTP client against the upload server: curl fetches the first KiB of a file
// from serve_folder on loopback by its SHA-1 URN.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/temp_dir_testing.h"
#include "lab/process.h"

namespace marlix {
namespace {

TEST(UploadCurlTest, RangeByURNReturnsTheFirstKiB) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  testing::TempDir dir;
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  testing::WriteWholeFile(dir / "file.bin", data);

  // Killed and reaped when the test ends, however it ends.
  auto server = lab::Process::Start({MARLIX_SERVE_FOLDER, dir.path().string()});
  ASSERT_TRUE(server) << server.error().message();
  // Two lines: the address, then the file's path and name.
  ASSERT_TRUE((*server)->WaitForOutput(" file.bin\n", std::chrono::seconds(30)))
      << (*server)->Output();
  const std::string text = (*server)->Output();
  const std::size_t colon = text.find("127.0.0.1:");
  const std::size_t path = text.find("/uri-res/");
  ASSERT_NE(colon, std::string::npos) << text;
  ASSERT_NE(path, std::string::npos) << text;
  const std::string port = text.substr(colon + 10, text.find('\n', colon) - colon - 10);
  const std::string target = text.substr(path, text.find(' ', path) - path);

  // No proxy from the environment: the request stays on loopback.
  auto got = lab::RunProgram(
      {"curl", "-s", "--noproxy", "*", "-r", "0-1023", "http://127.0.0.1:" + port + target});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, data.substr(0, 1024));
}

}  // namespace
}  // namespace marlix
