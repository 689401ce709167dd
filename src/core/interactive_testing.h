// Helpers of the interactive-facade tests: a file the node holds, download jobs with public
// sources, and a core built (not run) in a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "core/app.h"
#include "core/app_testing.h"
#include "downloads/job.h"

namespace marlix::testing {

// A file written into a folder, with its identity.
struct HeldFile {
  std::string sha1;  // Base32, upper case
  std::int64_t size = 0;
  std::string content_id;  // "SHA1:SIZE"
};

inline HeldFile WriteHeldFile(const std::filesystem::path& folder, std::string_view name,
                              std::string_view content) {
  EXPECT_TRUE(EnsureDir(folder));
  EXPECT_TRUE(WriteFileAtomic(folder / name, AsBytes(content)));
  HeldFile f;
  f.sha1 = EncodeBase32(Sha1(AsBytes(content)));
  f.size = static_cast<std::int64_t>(content.size());
  f.content_id = f.sha1 + ":" + std::to_string(f.size);
  return f;
}

// A job with one source per endpoint (file index 1 onwards).
inline downloads::Job JobWithSources(std::string sha1, std::int64_t size, std::string name,
                                     const std::vector<std::string>& endpoints) {
  downloads::Job job;
  job.Name = std::move(name);
  job.Size = size;
  job.SHA1 = std::move(sha1);
  std::uint32_t index = 0;
  for (const std::string& e : endpoints) {
    downloads::Source& s = job.Sources.emplace_back();
    s.Endpoint = e;
    s.Index = ++index;
  }
  return job;
}

struct BuiltCore {
  std::unique_ptr<core::App> app;
  std::shared_ptr<CaptureLogSink> sink;
};

// The core of `cfg`, built on loopback; fails the test when it cannot be built.
inline BuiltCore BuildTestCore(const core::Config& cfg) {
  auto sink = std::make_shared<CaptureLogSink>();
  auto app = core::NewApp(Logger(sink), cfg, {.listen_on_loopback_for_tests = true});
  EXPECT_TRUE(app) << app.error().message();
  return {app ? std::move(*app) : nullptr, sink};
}

}  // namespace marlix::testing
