// The components on a disk that is really full: each test mounts a small tmpfs of its own,
// fills it to leave just the room its case needs, and runs the component on it. A full disk
// must cost nothing already on it (the previous state file stays whole, no temporary file is
// left to take more room), must reach the caller as the error it is (never as success), and
// must leave a state that goes on once space is free again.
//
// main makes the process's mount namespace its own before any thread starts; where that or
// a mount is not permitted (no root), every test is skipped and says why.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_app.h"
#include "app/gui_settings.h"
#include "app/scripted_core_testing.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/temp_dir_testing.h"
#include "downloads/catalog.h"
#include "downloads/detail/content_peer_testing.h"
#include "downloads/detail/state_files.h"
#include "downloads/manager.h"
#include "downloads/manager_run.h"
#include "downloads/whole_download_config_testing.h"
#include "lab/process.h"
#include "sharing/engine.h"
#include "shell/bound_object.h"
#include "support/test_runner.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Why this process cannot mount its own file systems; empty when it can.
std::string& mountsRefused() {
  static std::string reason;
  return reason;
}

constexpr std::string_view kNoSpace = "no space left on device";

// A tmpfs of `size` bytes mounted on a folder for the life of the object, and a filler file
// on it that takes all the room but what a case leaves.
class SmallDisk {
 public:
  // Mounts it; on failure says why in `error`.
  SmallDisk(fs::path dir, std::size_t size, std::string& error) : dir_(std::move(dir)) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    const std::string options = fmt::format("size={},mode=0700", size);
    if (::mount("marlix-disk-full", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error = fmt::format("mount tmpfs on {}: {}", dir_.string(), std::strerror(errno));
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path operator/(std::string_view name) const { return dir_ / name; }

  // Fills the disk and gives back `leave` bytes (whole pages, rounded up), so that exactly
  // that much can still be written.
  void FillLeaving(std::size_t leave) {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Large pieces first, then single bytes: the last page is filled to its end.
    for (const std::size_t piece : {std::size_t{65536}, std::size_t{4096}, std::size_t{1}}) {
      const std::string block(piece, 'f');
      while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
      }
    }
    const int err = errno;
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    ASSERT_EQ(err, ENOSPC) << std::strerror(err);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t give = (leave + page - 1) / page * page;
    ASSERT_GE(static_cast<std::size_t>(st.st_size), give) << "the disk is too small for the case";
    ASSERT_EQ(::truncate(filler().c_str(), static_cast<off_t>(st.st_size - give)), 0);
    ASSERT_EQ(Free(), give);
  }
  // Removes the filler: the whole disk but what the component wrote is free.
  void Release() { ::unlink(filler().c_str()); }

  // Bytes a write can still take.
  std::size_t Free() const {
    struct statvfs vfs {};
    if (::statvfs(dir_.c_str(), &vfs) != 0) return 0;
    return static_cast<std::size_t>(vfs.f_bavail) * vfs.f_frsize;
  }

  // The names in `folder` (of this disk) but the filler's, sorted.
  static std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      if (name != kFiller) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static constexpr std::string_view kFiller = "filler";
  fs::path filler() const { return dir_ / kFiller; }

  fs::path dir_;
  bool mounted_ = false;
};

class DiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mountsRefused().empty()) GTEST_SKIP() << mountsRefused();
  }

  // A fresh tmpfs of `size` bytes on a folder of the scratch folder, unmounted when the test
  // ends; null (and the test failed) when it cannot be mounted, main having found that
  // mounts are permitted.
  SmallDisk* Mount(std::string_view name, std::size_t size) {
    std::string error;
    disks_.push_back(std::make_unique<SmallDisk>(scratch_ / name, size, error));
    if (!error.empty()) {
      disks_.pop_back();
      ADD_FAILURE() << error;
      return nullptr;
    }
    return disks_.back().get();
  }

  testing::TempDir scratch_;
  std::vector<std::unique_ptr<SmallDisk>> disks_;  // unmounted before the scratch folder goes
};

std::string readAll(const fs::path& path) {
  auto text = ReadFileText(path, 64 << 20);
  return text ? *text : std::string("<unreadable: ") + text.error().message() + ">";
}

// A state file replaced while the disk fills: every way the write can meet the full disk
// (no room for a byte, room for part of the new content, a streamed content that runs out
// midway) fails with the disk's error, keeps the previous file whole and leaves no
// temporary file; once there is room, the same write succeeds.
TEST_F(DiskFullTest, AtomicReplacementKeepsThePreviousFile) {
  struct Case {
    std::string name;
    std::size_t leave;
    std::size_t size;
    bool streamed;
    std::string temp_prefix;
  };
  const std::vector<Case> cases = {
      {"no room at all", 0, 10000, false, ""},
      {"room for part of it", 8192, 65536, false, ""},
      {"streamed, running out midway", 8192, 65536, true, ""},
      {"a writer with its own temporary names", 4096, 65536, false, ".state-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk* disk = Mount("disk", 256 << 10);
    ASSERT_NE(disk, nullptr);
    const fs::path target = *disk / "state.json";
    const std::string old_content(20000, 'o');
    ASSERT_TRUE(WriteFileAtomic(target, AsBytes(old_content)));
    ASSERT_NO_FATAL_FAILURE(disk->FillLeaving(c.leave));

    const std::string new_content(c.size, 'n');
    AtomicWriteOptions options;
    options.temp_prefix = c.temp_prefix;
    Result<> written;
    if (c.streamed) {
      written = WriteFileAtomicStream(
          target,
          [&](Writer& w) -> Result<> {
            for (std::size_t at = 0; at < new_content.size(); at += 4096) {
              if (auto r = w.Write(AsBytes(std::string_view(new_content).substr(at, 4096))); !r)
                return r;
            }
            return {};
          },
          options);
    } else {
      written = WriteFileAtomic(target, AsBytes(new_content), options);
    }
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().message(), HasSubstr(kNoSpace));
    EXPECT_EQ(readAll(target), old_content);
    EXPECT_EQ(SmallDisk::Names(disk->dir()), std::vector<std::string>{"state.json"});

    disk->Release();
    ASSERT_TRUE(WriteFileAtomic(target, AsBytes(new_content), options));
    EXPECT_EQ(readAll(target), new_content);
    EXPECT_EQ(SmallDisk::Names(disk->dir()), std::vector<std::string>{"state.json"});
    disks_.clear();
  }
}

constexpr std::int64_t kChunk = 65536;
constexpr std::int64_t kFileSize = 16 * kChunk;

// The download manager with its two folders on small disks, fed by loopback peers.
class DownloadOnFullDiskTest : public DiskFullTest {
 protected:
  void SetUp() override {
    DiskFullTest::SetUp();
    if (IsSkipped()) return;
    content_ = std::make_shared<const std::string>(marlix::testing::PatternContent(kFileSize, 7));
    sha1_ = marlix::testing::Base32SHA1(*content_);
  }
  void TearDown() override {
    gate_.Open();
    stop();
  }

  void start(const fs::path& downloads, const fs::path& state) {
    open(downloads, state);
    run();
  }
  // The manager, which recovers the downloads of the state folder; nothing runs yet.
  void open(const fs::path& downloads, const fs::path& state) {
    downloads_ = downloads;
    state_ = state;
    downloads::Config c = downloads::WholeDownloadConfig(downloads.string(), state.string());
    // Small chunks: the disks are small, and a run records several before the disk fills.
    c.ChunkSize = kChunk;
    auto m = downloads::Manager::New(c, Logger());
    ASSERT_TRUE(m) << m.error().message();
    manager_ = std::move(*m);
  }
  void run() { run_ = std::make_unique<marlix::testing::ManagerRun>(*manager_); }
  void stop() {
    run_.reset();
    manager_.reset();
  }
  downloads::Job job(const marlix::testing::ContentPeer& peer) const {
    downloads::Job j{"recording.bin", kFileSize, sha1_, {}};
    downloads::Source s;
    s.Endpoint = peer.Endpoint();
    j.Sources.push_back(s);
    return j;
  }
  // Every event up to the download's end ("completed", "failed" or "paused"), in order.
  std::vector<downloads::Event> untilEnd() {
    std::vector<downloads::Event> seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      auto e = manager_->Events().PopUntil(Context::Background(), until);
      if (!e) {
        ADD_FAILURE() << "the download did not end";
        return seen;
      }
      seen.push_back(*e);
      if (e->Type == "completed" || e->Type == "failed" || e->Type == "paused") return seen;
    }
  }
  static std::vector<std::string> types(const std::vector<downloads::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Type);
    return out;
  }
  fs::path partPath() const { return downloads_ / (".marlix-" + sha1_ + ".part"); }
  fs::path statePath() const { return state_ / (sha1_ + ".json"); }

  // The chunks the resume state on disk records as complete.
  std::set<std::int64_t> recorded() const {
    std::set<std::int64_t> out;
    auto text = ReadFileText(statePath(), downloads::detail::kMaxStateFileBytes);
    if (!text) return out;
    auto state = downloads::detail::decodeResumeState(*text);
    if (!state) return out;
    for (std::size_t i = 0; i < state->CompletedChunks.size(); ++i)
      if (state->CompletedChunks[i]) out.insert(static_cast<std::int64_t>(i));
    return out;
  }
  // Every recorded chunk holds the content's bytes in the part file.
  void expectRecordedOnDisk() const {
    const std::string part = readAll(partPath());
    for (std::int64_t c : recorded()) {
      ASSERT_GE(part.size(), static_cast<std::size_t>((c + 1) * kChunk)) << "chunk " << c;
      EXPECT_EQ(part.compare(c * kChunk, kChunk, *content_, c * kChunk, kChunk), 0)
          << "chunk " << c << " is recorded but its bytes are not on disk";
    }
  }
  // Queues the download again: it completes with the content, asking only for the chunks
  // the resume state did not record, each once.
  void resumeAndCheck(const marlix::testing::ContentPeer& peer) {
    const std::set<std::int64_t> held = recorded();
    const std::size_t asked_before = peer.Asked().size();
    ASSERT_TRUE(manager_->Enqueue(job(peer)));
    const auto events = untilEnd();
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back().Type, "completed") << events.back().Error;
    EXPECT_EQ(readAll(events.back().Path), *content_);
    const auto asked = peer.Asked();
    std::multiset<std::int64_t> again;
    for (std::size_t i = asked_before; i < asked.size(); ++i) again.insert(asked[i].Start / kChunk);
    for (std::int64_t c : again)
      EXPECT_FALSE(held.contains(c)) << "chunk " << c << " fetched again";
    EXPECT_EQ(again.size(), static_cast<std::size_t>(kFileSize / kChunk) - held.size());
  }

  // A peer whose replies after the first few wait at the gate.
  marlix::testing::ContentPeerOptions gatedPeer() {
    return marlix::testing::GatedPeer([this](downloads::ByteRange) { gate_.Pass(); });
  }
  // The manager started with its downloads on `data` and its states on `state`, and the
  // download of `peer` under way: the chunks let through are recorded.
  void startUntilRecorded(SmallDisk& data, SmallDisk& state,
                          const marlix::testing::ContentPeer& peer) {
    start(data / "downloads", state.dir());
    ASSERT_TRUE(manager_->Enqueue(job(peer)));
    ASSERT_TRUE(testing::Eventually([&] { return !recorded().empty(); }))
        << "the chunks let through were never recorded";
  }

  std::shared_ptr<const std::string> content_;
  std::string sha1_;
  testing::Turnstile gate_{4};
  fs::path downloads_;
  fs::path state_;
  std::unique_ptr<downloads::Manager> manager_;
  std::unique_ptr<marlix::testing::ManagerRun> run_;
};

// The file does not fit on the downloads disk: the run ends with the disk's error and no
// "completed", the resume state records the chunks that are on disk and no other, and once
// the room is there the download goes on from the record and ends with the verified file.
// The same with the resume states on the same full disk, where the record cannot be written
// either.
TEST_F(DownloadOnFullDiskTest, FileThatDoesNotFitFailsAndResumesOnceThereIsRoom) {
  for (const bool state_on_same_disk : {false, true}) {
    SCOPED_TRACE(state_on_same_disk ? "state on the full disk" : "state on a disk with room");
    SmallDisk* disk = Mount("downloads", 4 << 20);
    SmallDisk* other = Mount("state", 1 << 20);
    ASSERT_NE(disk, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_NO_FATAL_FAILURE(disk->FillLeaving(kFileSize / 2));
    marlix::testing::ContentPeer peer(content_);
    start(*disk / "downloads",
          state_on_same_disk ? *disk / "data" / "download-state" : *other / "download-state");

    ASSERT_TRUE(manager_->Enqueue(job(peer)));
    const auto events = untilEnd();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Type, "failed") << ::testing::PrintToString(types(events));
    EXPECT_THAT(events.back().Error, HasSubstr(kNoSpace));
    EXPECT_THAT(types(events), ::testing::Not(::testing::Contains("completed")));
    if (!state_on_same_disk) {
      EXPECT_FALSE(recorded().empty()) << "the chunks on disk are lost";
    }
    expectRecordedOnDisk();
    std::error_code ec;
    EXPECT_FALSE(fs::exists(downloads_ / "recording.bin", ec));
    for (const std::string& name : SmallDisk::Names(state_))
      EXPECT_FALSE(name.ends_with(".tmp")) << name;

    disk->Release();
    resumeAndCheck(peer);
    stop();
    disks_.clear();
  }
}

// The resume state's folder fills while the download runs: the run fails with the error
// (not "completed"), the state on disk is the last one written whole, every chunk it
// records is on disk, and with room again the download resumes from it.
TEST_F(DownloadOnFullDiskTest, ResumeStateWriteFailingMidRunFailsTheRunAndResumes) {
  SmallDisk* data = Mount("data", 4 << 20);
  SmallDisk* state = Mount("state", 256 << 10);
  ASSERT_NE(data, nullptr);
  ASSERT_NE(state, nullptr);
  marlix::testing::ContentPeer peer(content_, gatedPeer());
  ASSERT_NO_FATAL_FAILURE(startUntilRecorded(*data, *state, peer));
  ASSERT_NO_FATAL_FAILURE(state->FillLeaving(0));
  gate_.Open();
  const auto events = untilEnd();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Type, "failed") << ::testing::PrintToString(types(events));
  EXPECT_THAT(events.back().Error, HasSubstr(kNoSpace));
  const std::set<std::int64_t> held = recorded();
  EXPECT_FALSE(held.empty());
  EXPECT_LT(held.size(), static_cast<std::size_t>(kFileSize / kChunk));
  expectRecordedOnDisk();
  for (const std::string& name : SmallDisk::Names(state_))
    EXPECT_FALSE(name.ends_with(".tmp")) << name;

  state->Release();
  resumeAndCheck(peer);
}

// A damaged resume state found at start while its folder is full: it cannot be rebuilt now,
// and it must not be lost for it (set aside, nothing would read it again, and the part file
// would lie on the full disk for nothing). Once there is room, the next start rebuilds it
// and the download completes.
TEST_F(DownloadOnFullDiskTest, DamagedStateFoundOnAFullDiskIsRecoveredOnceThereIsRoom) {
  SmallDisk* data = Mount("data", 4 << 20);
  SmallDisk* state = Mount("state", 256 << 10);
  ASSERT_NE(data, nullptr);
  ASSERT_NE(state, nullptr);
  marlix::testing::ContentPeer peer(content_, gatedPeer());
  ASSERT_NO_FATAL_FAILURE(startUntilRecorded(*data, *state, peer));
  stop();
  // Cut short, as a disk that lost the file's end leaves it.
  const std::string whole = readAll(statePath());
  ASSERT_TRUE(
      WriteFileAtomic(statePath(), AsBytes(std::string_view(whole).substr(0, whole.size() / 2))));
  const std::string damaged = readAll(statePath());
  ASSERT_NO_FATAL_FAILURE(state->FillLeaving(0));

  open(*data / "downloads", state->dir());
  manager_.reset();
  EXPECT_EQ(readAll(statePath()), damaged);
  EXPECT_EQ(SmallDisk::Names(state_), std::vector<std::string>{statePath().filename().string()});
  EXPECT_TRUE(fs::exists(partPath()));
  state->Release();
  gate_.Open();
  open(*data / "downloads", state->dir());
  ASSERT_TRUE(fs::exists(statePath())) << "the download was lost";
  run();
  const auto events = untilEnd();
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().Type, "completed") << events.back().Error;
  EXPECT_EQ(readAll(events.back().Path), *content_);
}

// The content catalog on a full disk: a write that does not fit fails with the disk's error
// and keeps the previous file whole; what it learned stays in memory and reaches the file
// with the next write that has room, beside the entries copied from the old file.
TEST_F(DiskFullTest, CatalogKeepsItsFileAndCatchesUp) {
  SmallDisk* disk = Mount("disk", 256 << 10);
  ASSERT_NE(disk, nullptr);
  const fs::path path = *disk / downloads::kCatalogFileName;
  auto catalog = downloads::OpenCatalog(path.string(), std::int64_t{1} << 30);
  ASSERT_TRUE(catalog) << catalog.error().message();
  auto jobOf = [](char letter, std::int64_t size) {
    std::string sha1 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    sha1[0] = letter;
    downloads::Source s;
    s.Endpoint = fmt::format("1.2.3.{}:6346", static_cast<int>(letter));
    return downloads::Job{fmt::format("{}.bin", letter), size, sha1, {s}};
  };
  ASSERT_TRUE((*catalog)->RememberMany({jobOf('A', 1000)}));
  const std::string before = readAll(path);
  ASSERT_NO_FATAL_FAILURE(disk->FillLeaving(0));

  auto remembered = (*catalog)->RememberMany({jobOf('B', 2000)});
  ASSERT_FALSE(remembered);
  EXPECT_THAT(remembered.error().message(), HasSubstr(kNoSpace));
  EXPECT_EQ(readAll(path), before);
  EXPECT_EQ(SmallDisk::Names(disk->dir()), std::vector<std::string>{path.filename().string()});

  disk->Release();
  ASSERT_TRUE((*catalog)->RememberMany({}));
  catalog->reset();
  auto reopened = downloads::OpenCatalog(path.string(), std::int64_t{1} << 30);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ((*reopened)->Len(), 2);
  EXPECT_TRUE((*reopened)->Lookup(downloads::ContentIDOf(jobOf('A', 1000))));
  EXPECT_TRUE((*reopened)->Lookup(downloads::ContentIDOf(jobOf('B', 2000))));
}

// The sharing engine's state files on a full data disk: a nickname that cannot be stored is
// not taken, and a rescan that cannot save its hash cache reports it, keeps the old cache
// whole and lists what the folders really hold; with room again the cache catches up.
TEST_F(DiskFullTest, SharingEngineKeepsItsFilesAndSaysWhatFailed) {
  SmallDisk* data = Mount("data", 1 << 20);
  SmallDisk* files = Mount("files", 1 << 20);
  ASSERT_NE(data, nullptr);
  ASSERT_NE(files, nullptr);
  const std::string first = marlix::testing::PatternContent(10000, 1);
  const std::string second = marlix::testing::PatternContent(20000, 2);
  ASSERT_TRUE(WriteFileAtomic(*files / "first.bin", AsBytes(first)));
  const std::vector<std::string> folders{files->dir().string()};
  auto engine = sharing::Engine::New(data->dir(), folders, Logger());
  ASSERT_TRUE(engine) << engine.error().message();
  const fs::path cache = *data / sharing::kLibraryCacheFileName;
  const fs::path identity = *data / sharing::kIdentityFileName;
  const std::string cache_before = readAll(cache);
  const std::string identity_before = readAll(identity);
  ASSERT_THAT(cache_before, HasSubstr("first.bin"));
  const std::string nickname_before = (*engine)->Identity().Nickname;

  ASSERT_NO_FATAL_FAILURE(data->FillLeaving(0));
  auto renamed = (*engine)->SetNickname("kestrel");
  ASSERT_FALSE(renamed);
  EXPECT_THAT(renamed.error().message(), HasSubstr(kNoSpace));
  EXPECT_EQ((*engine)->Identity().Nickname, nickname_before);
  EXPECT_EQ(readAll(identity), identity_before);

  ASSERT_TRUE(WriteFileAtomic(*files / "second.bin", AsBytes(second)));
  auto rescanned = (*engine)->Rescan();
  ASSERT_FALSE(rescanned);
  EXPECT_THAT(rescanned.error().message(), HasSubstr(kNoSpace));
  EXPECT_EQ(readAll(cache), cache_before);
  // The list is what the folder holds: the cache is only a cache.
  EXPECT_TRUE((*engine)->HasContent(marlix::testing::Base32SHA1(first), 10000));
  EXPECT_TRUE((*engine)->HasContent(marlix::testing::Base32SHA1(second), 20000));
  EXPECT_EQ(SmallDisk::Names(data->dir()),
            (std::vector<std::string>{std::string(sharing::kIdentityFileName),
                                      std::string(sharing::kLibraryCacheFileName)}));

  data->Release();
  ASSERT_TRUE((*engine)->Rescan());
  EXPECT_THAT(readAll(cache), HasSubstr("second.bin"));
  ASSERT_TRUE((*engine)->SetNickname("kestrel"));
  EXPECT_THAT(readAll(identity), HasSubstr("kestrel"));
}

// The desktop program on a full data disk, with the scripted core; its shared folders go to
// a real sharing engine whose files are on the same disk.
class DesktopOnFullDiskTest : public DiskFullTest {
 protected:
  void SetUp() override {
    DiskFullTest::SetUp();
    if (IsSkipped()) return;
    disk_ = Mount("root", 4 << 20);
    ASSERT_NE(disk_, nullptr);
    script_->shared_folders = [this](std::span<const std::string> folders) -> Result<> {
      if (!engine_) return {};
      return engine_->SetFolders(folders);
    };
    app::DesktopAppOptions o{
        .root = disk_->dir(),
        .new_core = [script = script_](Logger logger, const core::Config& c,
                                       std::shared_ptr<observability::GUITransportTelemetry>)
            -> Result<std::unique_ptr<core::DesktopCore>> {
          return app::ScriptedCore::New(script, c, logger);
        },
        .desktop_dir = scratch_ / "home" / "Desktop",
        .applications_dir = scratch_ / "home" / "apps",
        .shutdown_timeout = std::chrono::milliseconds(50)};
    auto made = app::DesktopApp::New(std::move(o));
    ASSERT_TRUE(made) << made.error().message();
    app_ = std::move(*made);
  }
  void TearDown() override {
    app_.reset();
    engine_.reset();
  }

  fs::path data() const { return disk_->dir() / "data"; }
  fs::path settingsPath() const { return data() / app::kSettingsFileName; }

  // Calls an operation by name as the page does.
  Result<std::string> call(std::string_view name, nlohmann::json args) {
    for (auto& op : app_->Operations()) {
      if (op.name != name) continue;
      auto r = op.run(shell::Args(args));
      if (!r) return Fail(r.error());
      return r->str();
    }
    return Fail("no operation " + std::string(name));
  }

  SmallDisk* disk_ = nullptr;
  std::shared_ptr<app::CoreScript> script_ = std::make_shared<app::CoreScript>();
  std::unique_ptr<sharing::Engine> engine_;
  std::unique_ptr<app::DesktopApp> app_;
};

// A setting that cannot be saved is answered as the failure it is, and neither the record
// in memory nor the file changes: what the page shows after it is what the next start reads.
TEST_F(DesktopOnFullDiskTest, SettingThatCannotBeSavedIsNotTaken) {
  ASSERT_TRUE(call("SetSearchMonitorEnabled", {true}));
  const std::string file_before = readAll(settingsPath());
  const app::GUISettings before = app_->Settings();
  ASSERT_FALSE(before.expert_mode);
  ASSERT_NO_FATAL_FAILURE(disk_->FillLeaving(0));

  // Saved first, then applied; applied first and undone (the core's limits).
  auto expert = call("SetExpertMode", {true});
  ASSERT_FALSE(expert);
  EXPECT_THAT(expert.error().message(), HasSubstr(kNoSpace));
  auto limits = call("SetTransferLimits", {4, 8});
  ASSERT_FALSE(limits);
  EXPECT_THAT(limits.error().message(), HasSubstr(kNoSpace));
  {
    MutexLock lock(script_->mu);
    ASSERT_FALSE(script_->applied.empty());
    EXPECT_NE(script_->applied.back(), "transfer 4 8") << "the core kept limits never saved";
  }
  EXPECT_EQ(app_->Settings(), before);
  EXPECT_EQ(readAll(settingsPath()), file_before);
  for (const std::string& name : SmallDisk::Names(data()))
    EXPECT_FALSE(name.ends_with(".tmp")) << name;

  disk_->Release();
  ASSERT_TRUE(call("SetExpertMode", {true}));
  EXPECT_TRUE(app_->Settings().expert_mode);
  auto stored = app::LoadGUISettings(settingsPath());
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->expert_mode);
}

// A shared folder added while the data disk is full: the engine cannot save its hash cache
// and the settings cannot be saved. The page is told it failed, so the folder must not be
// shared either: what the network is offered is what the settings list, in memory and on
// disk, and what the next start shares.
TEST_F(DesktopOnFullDiskTest, SharedFolderThatCannotBeSavedIsNotShared) {
  SmallDisk* files = Mount("files", 1 << 20);
  ASSERT_NE(files, nullptr);
  const fs::path kept = *files / "kept";
  const fs::path added = *files / "added";
  ASSERT_TRUE(EnsureDir(kept));
  ASSERT_TRUE(EnsureDir(added));
  const std::string old_file = marlix::testing::PatternContent(10000, 3);
  const std::string new_file = marlix::testing::PatternContent(20000, 4);
  ASSERT_TRUE(WriteFileAtomic(kept / "old.bin", AsBytes(old_file)));
  ASSERT_TRUE(WriteFileAtomic(added / "new.bin", AsBytes(new_file)));
  auto engine = sharing::Engine::New(data(), {}, Logger());
  ASSERT_TRUE(engine) << engine.error().message();
  engine_ = std::move(*engine);
  ASSERT_TRUE(call("AddSharedFolder", {kept.string()}));
  ASSERT_TRUE(engine_->HasContent(marlix::testing::Base32SHA1(old_file), 10000));
  const std::string file_before = readAll(settingsPath());
  ASSERT_NO_FATAL_FAILURE(disk_->FillLeaving(0));

  auto answer = call("AddSharedFolder", {added.string()});
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().message(), HasSubstr(kNoSpace));
  EXPECT_EQ(app_->Settings().shared_folders, std::vector<std::string>{kept.string()});
  EXPECT_EQ(readAll(settingsPath()), file_before);
  EXPECT_TRUE(engine_->HasContent(marlix::testing::Base32SHA1(old_file), 10000));
  EXPECT_FALSE(engine_->HasContent(marlix::testing::Base32SHA1(new_file), 20000))
      << "a folder the page was told is not added is offered to the network";

  disk_->Release();
  ASSERT_TRUE(call("AddSharedFolder", {added.string()}));
  EXPECT_TRUE(engine_->HasContent(marlix::testing::Base32SHA1(new_file), 20000));
  EXPECT_EQ(app_->Settings().shared_folders,
            (std::vector<std::string>{added.string(), kept.string()}));
}

}  // namespace
}  // namespace marlix

int main(int argc, char** argv) {
  // A mount namespace is unshared for the calling thread alone when no other shares its
  // file system view, so this comes before anything starts a thread; "/" made private keeps
  // the tests' mounts out of the machine's namespace.
  std::string& refused = marlix::mountsRefused();
  if (::unshare(CLONE_NEWNS) != 0) {
    refused =
        fmt::format("mount namespaces are not permitted here: unshare: {}", std::strerror(errno));
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    refused =
        fmt::format("mounts are not permitted here: make / private: {}", std::strerror(errno));
  } else {
    // A namespace of an unprivileged user may still refuse a tmpfs.
    marlix::testing::TempDir probe;
    if (::mount("marlix-disk-full", probe.path().c_str(), "tmpfs", 0, "size=64k") != 0)
      refused = fmt::format("tmpfs mounts are not permitted here: {}", std::strerror(errno));
    else
      ::umount2(probe.path().c_str(), MNT_DETACH);
  }
  return marlix::testing::RunTestsReportingSkips(argc, argv);
}
