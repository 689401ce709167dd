#include "core/desktop_port.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "base/temp_dir_testing.h"
#include "core/app.h"
#include "core/app_testing.h"
#include "core/interactive_snapshot.h"
#include "downloads/wanted_store.h"
#include "storage/status_store.h"

namespace marlix::core {
namespace {

namespace fs = std::filesystem;
using marlix::testing::TempDir;

constexpr std::string_view kCancelled = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kWished = "BBCDEFGHIJKLMNOPQRSTUVWXYZ234567";

fs::path partFile(const Config& cfg, std::string_view sha1) {
  return fs::path(cfg.DownloadsDir) / (".marlix-" + std::string(sha1) + ".part");
}
fs::path stateFile(const Config& cfg, std::string_view sha1) {
  return fs::path(cfg.DataDir) / kDownloadStateFolder / (std::string(sha1) + ".json");
}
void writeLeftover(const fs::path& path, std::string_view text) {
  ASSERT_TRUE(EnsureDir(path.parent_path()));
  ASSERT_TRUE(WriteFileAtomic(path, AsBytes(text)));
}
// A wanted file with one wish and one cancelled SHA-1 whose leftovers are on disk.
void plantWishes(const Config& cfg) {
  auto wanted =
      downloads::OpenWantedStore((fs::path(cfg.DataDir) / downloads::kWantedFileName).string());
  ASSERT_TRUE(wanted);
  ASSERT_TRUE((*wanted)->Add(kWished, SystemClock().Now()));
  ASSERT_TRUE((*wanted)->Add(kCancelled, SystemClock().Now()));
  ASSERT_TRUE((*wanted)->Cancel(kCancelled));
  writeLeftover(partFile(cfg, kCancelled), "partial");
  writeLeftover(stateFile(cfg, kCancelled), "{}");
}

// The desktop's factory builds the real core, which opens the wanted store itself before its
// downloads recover, and serves what the desktop asks of it.
TEST(DesktopPortTest, TheCoreOwnsTheWantedStoreAndClearsCancelledWishesBeforeRecovery) {
  TempDir root;
  const Config cfg = marlix::testing::CoreTestConfig(root.path());
  plantWishes(cfg);
  auto core = NewDesktopCore(Logger(), cfg, nullptr);
  ASSERT_TRUE(core) << core.error().message();
  DesktopCore& port = **core;

  EXPECT_FALSE(fs::exists(partFile(cfg, kCancelled)));
  EXPECT_FALSE(fs::exists(stateFile(cfg, kCancelled)));
  downloads::WantedList& wanted = port.WantedDownloads();
  EXPECT_TRUE(wanted.Contains(kWished));
  EXPECT_TRUE(wanted.IsCanceled(kCancelled));

  // The store the desktop is handed is the file's: a change reaches the disk.
  ASSERT_TRUE(wanted.Remove(kWished));
  auto reopened =
      downloads::OpenWantedStore((fs::path(cfg.DataDir) / downloads::kWantedFileName).string());
  ASSERT_TRUE(reopened);
  EXPECT_FALSE((*reopened)->Contains(kWished));

  // Leftovers of a later download go from the core's own folders.
  writeLeftover(partFile(cfg, kWished), "partial");
  writeLeftover(stateFile(cfg, kWished), "{}");
  ASSERT_TRUE(port.DiscardSHA1Artifacts(kWished));
  EXPECT_FALSE(fs::exists(partFile(cfg, kWished)));
  EXPECT_FALSE(fs::exists(stateFile(cfg, kWished)));
}

TEST(DesktopPortTest, ALeftoverThatCannotGoStopsTheStart) {
  TempDir root;
  const Config cfg = marlix::testing::CoreTestConfig(root.path());
  plantWishes(cfg);
  fs::remove(partFile(cfg, kCancelled));
  fs::create_directories(partFile(cfg, kCancelled) / "stuck");
  auto core = NewDesktopCore(Logger(), cfg, nullptr);
  ASSERT_FALSE(core);
  EXPECT_TRUE(core.error().message().starts_with("purge canceled SHA-1 " + std::string(kCancelled) +
                                                 " before download recovery: "))
      << core.error().message();
}

// The target the desktop reads back to undo a change is the pool's own, the one its status
// shows.
TEST(DesktopPortTest, ThePeerTargetIsThePoolsAsItsStatusShowsIt) {
  TempDir root;
  Config cfg = marlix::testing::CoreTestConfig(root.path());
  cfg.PeerTarget = 3;
  auto core = NewDesktopCore(Logger(), cfg, nullptr);
  ASSERT_TRUE(core) << core.error().message();
  DesktopCore& port = **core;
  ASSERT_FALSE(port.IsUltrapeer());
  EXPECT_EQ(port.PeerTarget(), 3);
  ASSERT_TRUE(port.SetPeerTarget(6));
  EXPECT_EQ(port.PeerTarget(), 6);
  EXPECT_EQ(port.PeerTarget(), port.InteractiveStatusSnapshot({}).Network.Target);
  EXPECT_FALSE(port.SetPeerTarget(9));
  EXPECT_EQ(port.PeerTarget(), 6);
}

// A status file edited by hand may name any time a Time holds: only one within the window of
// now names a live core.
TEST(DesktopPortTest, AStatusTimedCenturiesOffNamesNoLiveCore) {
  const FakeClock clock;  // 2026-01-01T00:00:00Z
  struct Case {
    std::string_view updated_at;
    std::int64_t want;
  };
  // A process that is there for the whole test: this one's parent.
  const std::int64_t live = ::getppid();
  const Case cases[] = {
      {"2026-01-01T00:00:05Z", live},
      {"1677-09-22T00:00:00Z", 0},
      {"2262-04-10T00:00:00Z", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.updated_at);
    TempDir dir;
    const std::string text =
        fmt::format(R"({{"state":"running","pid":{},"updated_at":"{}"}})", live, c.updated_at);
    ASSERT_TRUE(WriteFileAtomic(dir.path() / storage::kStatusFileName, AsBytes(text)));
    EXPECT_EQ(RunningCorePID(dir.path(), clock, std::chrono::seconds(15)), c.want);
  }
}

// A core killed a moment ago leaves a fresh "running" behind: the process it names has ended,
// or its ID went to the program starting now. Neither is a live core; a live process is.
TEST(DesktopPortTest, AFreshStatusOfAKilledCoreNamesNoLiveCore) {
  const FakeClock clock;  // 2026-01-01T00:00:00Z
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  struct Case {
    std::string_view what;
    std::int64_t pid;
    std::int64_t want;
  };
  const Case cases[] = {
      {"a live process", ::getppid(), ::getppid()},
      {"an ended process", child, 0},
      {"this process", ::getpid(), 0},
      {"beyond any process ID", std::int64_t{1} << 40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string text =
        fmt::format(R"({{"state":"running","pid":{},"updated_at":"2026-01-01T00:00:01Z"}})", c.pid);
    ASSERT_TRUE(WriteFileAtomic(dir.path() / storage::kStatusFileName, AsBytes(text)));
    EXPECT_EQ(RunningCorePID(dir.path(), clock, std::chrono::seconds(15)), c.want);
  }
}

}  // namespace
}  // namespace marlix::core
