/*
 * Tests the status store on real files in temporary folders: the exact bytes written, reading
 * back, error texts, the lock shared by spellings of one path, the removal of leftovers, and how a
 * move that cannot succeed comes to an end. Tests that depend on the time pass a FakeClock, so
 * updated_at is known and a retry limit is not reached by waiting; the others run on the store's
 * default clock. The blocking tests start a write on a second thread, wait until it has stopped at
 * a known point, and only then let it go on or cancel it.
 */
#include "storage/status_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/temp_dir_testing.h"
#include "storage/detail/status_lock.h"

namespace marlix::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// 2026-01-05T09:30:12.5071234Z
const Time kUpdated = FromUnixSeconds(1767605412) + 507123400ns;

// A record with both optional error texts set and UpdatedAt left alone, since the store overwrites
// it. ConnectionAttempts is the largest 64-bit unsigned value, which a detour through a signed
// integer or a double would spoil. The error texts hold quotes, angle brackets, an ampersand and a
// line feed to exercise the escaping.
RuntimeStatus fullStatus() {
  RuntimeStatus s;
  s.State = std::string(kStateFailed);
  s.PID = 4242;
  s.StartedAt = FromUnixSeconds(1767605000);
  s.ActiveWorkers = 11;
  s.SetShutdownTimeout(10s);
  s.KnownPeers = 2500;
  s.ConnectingPeers = 2;
  s.ConnectedPeers = 3;
  s.ConnectionAttempts = 18446744073709551615u;
  s.SuccessfulHandshakes = 7;
  s.Reconnects = 1;
  s.BootstrapEnabled = true;
  s.BootstrapInFlight = false;
  s.BootstrapAttempts = 4;
  s.BootstrapSuccesses = 3;
  s.BootstrapCandidates = 120;
  s.LastBootstrapAt = FromUnixSeconds(1767605100) + 250ms;
  s.LastBootstrapError = "fetch: <timeout> & \"more\"";
  s.LastError =
      "worker peer-network: bind: address in use\nshutdown timed out after 10s with 1 worker(s) "
      "active";
  return s;
}

// Sorted because a directory iterator gives its entries in no particular order and the tests
// compare whole lists.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StatusStoreTest, WritesExactKeysInOrder) {
  TempDir dir;
  FakeClock clock(kUpdated);
  StatusStore store(dir.path(), clock);
  ASSERT_TRUE(store.Write(fullStatus()));
  EXPECT_EQ(ReadFileText(store.Path(), 1 << 20).value(), R"({
  "state": "failed",
  "pid": 4242,
  "started_at": "2026-01-05T09:23:20Z",
  "updated_at": "2026-01-05T09:30:12.5071234Z",
  "active_workers": 11,
  "shutdown_timeout": "10s",
  "shutdown_timeout_ms": 10000,
  "known_peers": 2500,
  "connecting_peers": 2,
  "connected_peers": 3,
  "connection_attempts": 18446744073709551615,
  "successful_handshakes": 7,
  "reconnects": 1,
  "bootstrap_enabled": true,
  "bootstrap_in_flight": false,
  "bootstrap_attempts": 4,
  "bootstrap_successes": 3,
  "bootstrap_candidates": 120,
  "last_bootstrap_at": "2026-01-05T09:25:00.25Z",
  "last_bootstrap_error": "fetch: \u003ctimeout\u003e \u0026 \"more\"",
  "last_error": "worker peer-network: bind: address in use\nshutdown timed out after 10s with 1 worker(s) active"
}
)");
}

TEST(StatusStoreTest, EmptyErrorsAreLeftOutAndZeroTimesWritten) {
  TempDir dir;
  FakeClock clock(kUpdated);
  StatusStore store(dir.path(), clock);
  RuntimeStatus s;
  s.State = std::string(kStateRunning);
  s.PID = 7;
  // Write takes the record by value and stamps its own copy, so updated_at is the one real time in
  // the file although none was set here.
  ASSERT_TRUE(store.Write(s));
  EXPECT_EQ(ReadFileText(store.Path(), 1 << 20).value(), R"({
  "state": "running",
  "pid": 7,
  "started_at": "0001-01-01T00:00:00Z",
  "updated_at": "2026-01-05T09:30:12.5071234Z",
  "active_workers": 0,
  "shutdown_timeout": "",
  "shutdown_timeout_ms": 0,
  "known_peers": 0,
  "connecting_peers": 0,
  "connected_peers": 0,
  "connection_attempts": 0,
  "successful_handshakes": 0,
  "reconnects": 0,
  "bootstrap_enabled": false,
  "bootstrap_in_flight": false,
  "bootstrap_attempts": 0,
  "bootstrap_successes": 0,
  "bootstrap_candidates": 0,
  "last_bootstrap_at": "0001-01-01T00:00:00Z"
}
)");
}

TEST(StatusStoreTest, ShutdownTimeoutText) {
  struct Case {
    Duration timeout;
    const char* text;
    std::int64_t ms;
  };
  // An hour keeps its zero parts in the text, "1h0m0s", while a shorter time starts at its largest
  // unit that is not zero, "2m30s".
  const Case cases[] = {
      {10s, "10s", 10000},     {1500ms, "1.5s", 1500},        {250ms, "250ms", 250},
      {1h, "1h0m0s", 3600000}, {2min + 30s, "2m30s", 150000}, {1500us, "1.5ms", 1},
  };
  for (const Case& c : cases) {
    RuntimeStatus s;
    s.SetShutdownTimeout(c.timeout);
    EXPECT_EQ(s.ShutdownTimeout, c.text);
    EXPECT_EQ(s.ShutdownTimeoutMS, c.ms) << c.text;
  }
}

TEST(StatusStoreTest, ReadsBackWhatItWrote) {
  TempDir dir;
  FakeClock clock(kUpdated);
  StatusStore store(dir / "data", clock);  // the folder is made on the first write
  RuntimeStatus want = fullStatus();
  ASSERT_TRUE(store.Write(want));
  // The store stamped its copy, not this one, so the expected record needs the clock's time before
  // whole records can be compared.
  want.UpdatedAt = kUpdated;
  EXPECT_EQ(store.Read().value(), want);
  // A second store of the same file reads the same.
  EXPECT_EQ(StatusStore(dir / "data/").Read().value(), want);
}

TEST(StatusStoreTest, ReadErrors) {
  TempDir dir;
  StatusStore store(dir.path());
  auto missing = store.Read();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "read runtime status: open " + store.Path().string() + ": no such file or directory");
  // The kind survives the added prefixes, so a caller can tell a missing file from a broken one
  // without parsing the text.
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotExist));

  struct Case {
    const char* text;
    const char* error;  // nullptr: decodes
  };
  // These are prefixes of the expected messages, as the parser's own text goes on with details not
  // pinned here. The -1 is a valid integer but does not fit the unsigned field, hence a range
  // error and not a type error.
  const Case cases[] = {
      {"not json", "decode runtime status: [json.exception.parse_error.101]"},
      {"[]", "decode runtime status: document: want an object"},
      {R"({"pid": "7"})", "decode runtime status: pid: want an integer"},
      {R"({"reconnects": -1})", "decode runtime status: reconnects: number out of range"},
      {R"({"updated_at": "soon"})", "decode runtime status: updated_at: parsing time"},
      {R"({"bootstrap_enabled": 1})", "decode runtime status: bootstrap_enabled: want a boolean"},
      {"null", nullptr},
  };
  for (const Case& c : cases) {
    // Written around the store, which could not produce such texts itself.
    ASSERT_TRUE(WriteFileAtomic(store.Path(), AsBytes(c.text)));
    auto got = store.Read();
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
  // Unknown keys are ignored, missing ones stay zero.
  ASSERT_TRUE(WriteFileAtomic(store.Path(), AsBytes(R"({"state": "running", "pid": 9, "x": 1})")));
  RuntimeStatus want;
  want.State = "running";
  want.PID = 9;
  EXPECT_EQ(store.Read().value(), want);
}

// Each thread builds its own store, so nothing but the lock found through the path puts the
// writers in order. With eight writers over four spellings, each spelling is used by two of them.
TEST(StatusStoreTest, EightWritersAtOnceLeaveOneWholeFileAndNoTemporary) {
  TempDir dir;
  const fs::path folder = dir / "data";
  // Spellings of one folder; the stores share one lock and one file.
  const std::vector<fs::path> spellings = {folder, folder / "", folder / "." / "",
                                           folder / ".." / "data"};
  constexpr int kWriters = 8;
  constexpr int kWritesEach = 15;
  std::atomic<bool> writing{true};
  std::atomic<int> bad_reads{0};
  // Reads the file the way another process would: without the store's lock.
  std::thread outsider([&] {
    const fs::path path = folder / kStatusFileName;
    while (writing.load()) {
      auto text = ReadFileText(path, 1 << 20);
      // Before the first write there is no file and the read itself fails, which does not count.
      // Only text that was read but does not decode shows a half-written file.
      if (text && !DecodeRuntimeStatus(*text)) bad_reads.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      StatusStore store(spellings[w % spellings.size()]);
      for (int i = 0; i < kWritesEach; ++i) {
        RuntimeStatus s = fullStatus();
        s.PID = 1000 + w;
        s.ActiveWorkers = i;
        auto r = store.Write(s);
        EXPECT_TRUE(r.has_value()) << r.error().message();
        // Another writer may get in between the write and this read, so the record can be someone
        // else's and only the success is checked.
        auto back = store.Read();
        EXPECT_TRUE(back.has_value()) << back.error().message();
      }
    });
  }
  for (auto& t : writers) t.join();
  // Cleared only after the writers are joined, so the outsider keeps reading through every write;
  // its loop has no other end, so this must come before its join.
  writing = false;
  outsider.join();

  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(filesIn(folder), std::vector<std::string>{"runtime-status.json"});
  auto last = StatusStore(folder).Read();
  ASSERT_TRUE(last.has_value());
  // Which writer finishes last is open, so the pid may be anything from 1000 to 1007. The last
  // write of all is also its own writer's last, so active_workers must be 14.
  EXPECT_GE(last->PID, 1000);
  EXPECT_LT(last->PID, 1000 + kWriters);
  EXPECT_EQ(last->ActiveWorkers, kWritesEach - 1);
}

TEST(StatusStoreTest, SpellingsOfOneFileShareOneLock) {
  TempDir dir;
  const fs::path file = dir / "Data" / kStatusFileName;
  // None of these folders exists: the key is worked out from the text of the path alone.
  const auto lock = detail::statusLockFor(file);
  for (const fs::path& other :
       {dir / "data" / kStatusFileName, dir / "DATA" / "." / kStatusFileName,
        dir / "x" / ".." / "data" / "RUNTIME-STATUS.JSON"}) {
    // Compares the pointers, so equal means the very same lock object.
    EXPECT_EQ(detail::statusLockFor(other), lock) << other;
  }
  EXPECT_NE(detail::statusLockFor(dir / "other" / kStatusFileName), lock);
  // The relative path is resolved against the current folder and cleaned to end in A/C;
  // lower-casing then makes both keys equal.
  EXPECT_EQ(detail::statusLockKey(fs::path("A/./b/../C")),
            detail::statusLockKey(fs::current_path() / "a" / "c"));
}

TEST(StatusStoreTest, StoresOfOneFileBlockEachOther) {
  TempDir dir;
  StatusStore lower(dir / "data");
  StatusStore upper(dir / "DATA");  // another folder here, but the same lock
  // Stands in for a store in the middle of a write. The pointer returned here is a temporary, but
  // both stores hold shares that keep the lock alive.
  WriterMutexLock held(detail::statusLockFor(lower.Path())->mu);
  std::atomic<pid_t> writer{0};
  auto write = std::async(std::launch::async, [&] {
    // Set before the write starts, so zero means that the thread has not got this far.
    writer = testing::CurrentThreadID();
    return upper.Write(fullStatus());
  });
  // The writer comes to a stop while the lock is held, and stays there.
  EXPECT_TRUE(testing::Eventually([&] {
    // A write that finishes also ends the wait, so a lock that fails to block shows up at once in
    // the check below.
    return (writer != 0 && testing::ThreadSleeps(writer)) || testing::ReadyWithin(write, 0s);
  }));
  // Not an ASSERT: returning here would destroy the future first, and its destructor waits for a
  // writer that still needs the held lock.
  EXPECT_EQ(write.wait_for(0s), std::future_status::timeout) << "written past the held lock";
  held.Unlock();
  EXPECT_TRUE(testing::GetWithinGuard(write, "the write after the lock's release").has_value());
}

TEST(StatusStoreTest, FirstWriteRemovesLeftoversOfInterruptedWrites) {
  TempDir dir;
  for (const char* name :
       {"runtime-status.json.123.tmp", "runtime-status.json.x.tmp", "peers.json.77.tmp"})
    ASSERT_TRUE(WriteFileAtomic(dir / name, AsBytes("{")));
  StatusStore store(dir.path());
  // The sweep is done once per lock, so the leftovers must be in place before this write, and no
  // earlier write in this process may have used the same path.
  ASSERT_TRUE(store.Write(fullStatus()));
  // Only the status file's own leftovers go; a name the writer never makes stays.
  EXPECT_EQ(filesIn(dir.path()),
            (std::vector<std::string>{"peers.json.77.tmp", "runtime-status.json",
                                      "runtime-status.json.x.tmp"}));
}

TEST(StatusStoreTest, MoveThatKeepsFailingGivesUpAfterTheLimit) {
  TempDir dir;
  StatusStore store(dir.path());
  // rename(2) cannot replace a folder with a file: every attempt fails the same way.
  fs::create_directory(store.Path());
  // Runs on the default clock, so this call really takes the full second of kReplaceLimit.
  auto r = store.Write(fullStatus());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "replace runtime status after 1s: is a directory");
  // The one name left is the folder itself; the temporary file that could not be moved is gone.
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"runtime-status.json"});
  EXPECT_TRUE(fs::is_directory(store.Path()));
}

TEST(StatusStoreTest, CancellationEndsTheWrite) {
  TempDir dir;
  // Never moved: the moves are retried until the cancellation, never up to their limit.
  FakeClock clock(kUpdated);
  StatusStore store(dir / "data", clock);

  auto [done, cancel_done] = WithCancel(Context::Background());
  // Cancelled before the call, so the write stops at its first check, ahead of the lock and of
  // creating the folder.
  cancel_done();
  auto early = store.WriteContext(done, fullStatus());
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().Is(ErrCanceled()));
  EXPECT_FALSE(fs::exists(dir / "data"));  // nothing touched

  // Cancelled while waiting between move attempts: the wait ends with the cancellation,
  // not with the time limit.
  fs::create_directories(store.Path());
  // The folder just made at the file's own path fails every move, and the clock stands still, so
  // this context is the only way out of the retry loop.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto pending = std::async(std::launch::async,
                            [&, ctx = ctx] { return store.WriteContext(ctx, fullStatus()); });
  // Declared after the future so that it is destroyed first: if the assertion below returns early,
  // the write is cancelled before the future's destructor waits for it, which would otherwise
  // hang.
  ScopeExit cancel_on_every_path([cancel = cancel] { cancel(); });
  // In its pause between two moves.
  ASSERT_TRUE(marlix::testing::Eventually([&] { return clock.TimedWaiters() == 1; }));
  cancel();
  auto r = marlix::testing::GetWithinGuard(pending, "the write after its cancel");
  ASSERT_FALSE(r.has_value());
  // No step prefix here, unlike a move that runs out of time: the context's error is passed on as
  // it is.
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(filesIn(dir / "data"), std::vector<std::string>{"runtime-status.json"});
}

TEST(StatusStoreTest, StepFailuresNameTheirStep) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "file", AsBytes("x")));
  // A folder under a file cannot be made; no file can be created in /proc, not even by root.
  const std::pair<fs::path, const char*> cases[] = {
      {dir / "file" / "data", "create status directory: "},
      {"/proc", "create temporary status file: "},
  };
  // Creating the folder fails under a regular file, while /proc already exists, so that case gets
  // past the first step and fails at the next.
  for (const auto& [folder, prefix] : cases) {
    auto r = StatusStore(folder).Write(fullStatus());
    ASSERT_FALSE(r.has_value()) << folder;
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  }
}

}  // namespace
}  // namespace marlix::storage
