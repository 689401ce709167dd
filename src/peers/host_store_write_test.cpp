// The host store's file behind its changes: coalesced writes, failures that are logged,
// shown and retried, readers that never wait for the disk, and the repair at opening of a
// damaged file and of what interrupted writes left behind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/log.h"
#include "peers/host_store.h"
#include "peers/host_store_testing.h"

namespace marlix::peers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marlix::testing::Eventually;
using testing::at;
using testing::readFile;
using testing::readStoreFile;
using testing::TempDir;
using testing::writeFile;

// The real writer, counted, and made to fail or to hold on request.
class ScriptedWriter {
 public:
  StoreFileWriter Fn() {
    return [this](const fs::path& path, ByteView data) -> Result<> {
      entered_.fetch_add(1);
      if (hold_.load()) held_.wait();
      if (failing_.load()) {
        failures_.fetch_add(1);
        return Fail("write peer store: no space left on device");
      }
      if (auto dir = EnsureDir(path.parent_path()); !dir) return dir;
      if (auto w = WriteFileAtomic(path, data); !w) return w;
      writes_.fetch_add(1);
      return {};
    };
  }
  int Writes() const { return writes_.load(); }
  int Failures() const { return failures_.load(); }
  int Entered() const { return entered_.load(); }
  void SetFailing(bool on) { failing_ = on; }
  // Every write from now on waits until Release.
  void Hold() { hold_ = true; }
  void Release() {
    hold_ = false;
    release_.set_value();
  }

 private:
  std::atomic<int> writes_{0}, failures_{0}, entered_{0};
  std::atomic<bool> failing_{false}, hold_{false};
  std::promise<void> release_;
  std::shared_future<void> held_{release_.get_future().share()};
};

class HostStoreWriteTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "data" / "peers.json"; }
  StoreOptions options(Duration flush_interval) {
    StoreOptions o;
    o.clock = &clock_;
    o.logger = Logger(sink_, clock_);
    o.flush_interval = flush_interval;
    o.write_file = writer_.Fn();
    return o;
  }
  std::unique_ptr<Store> open(Duration flush_interval, std::vector<std::string> seeds = {}) {
    auto store = OpenStore(file(), seeds, options(flush_interval));
    if (!store) {
      ADD_FAILURE() << store.error().message();
      return nullptr;
    }
    return std::move(*store);
  }
  std::vector<std::string> logLines(std::string_view msg) const {
    std::vector<std::string> out;
    for (const std::string& line : sink_->Lines())
      if (line.find(fmt::format("\"msg\":\"{}\"", msg)) != std::string::npos) out.push_back(line);
    return out;
  }
  static std::string host(int i) { return fmt::format("8.{}.{}.1:6346", i / 256, i % 256); }

  TempDir dir_;
  FakeClock clock_{at("2026-01-05T09:30:00Z")};
  std::shared_ptr<CaptureLogSink> sink_ = std::make_shared<CaptureLogSink>();
  ScriptedWriter writer_;  // outlives the stores: they write once more when destroyed
};

// A lying peer's referrals, each failing when dialled: thousands of changes, one write.
TEST_F(HostStoreWriteTest, ABurstOfChangesCostsOneWriteWithTheFinalContent) {
  auto store = open(1h);
  ASSERT_TRUE(store);
  EXPECT_EQ(writer_.Writes(), 1) << "the opening writes at once";

  constexpr int kHosts = 2000;
  for (int i = 0; i < kHosts; ++i) {
    const std::vector<std::string> one = {host(i)};
    ASSERT_EQ(store->AddCandidates(one, "handshake-referral"), 1);
    ASSERT_TRUE(store->MarkFailure(host(i), 2s, 2min, 3));
  }
  EXPECT_EQ(writer_.Writes(), 1) << "nothing is written before the interval";
  EXPECT_TRUE(store->WriteStatus().Pending);

  ASSERT_TRUE(store->Flush());
  ASSERT_TRUE(store->Flush());  // nothing pending: no write
  EXPECT_EQ(writer_.Writes(), 2);
  EXPECT_FALSE(store->WriteStatus().Pending);
  const std::vector<Record> on_disk = readStoreFile(file());
  ASSERT_EQ(on_disk.size(), static_cast<std::size_t>(kHosts));
  for (const Record& r : on_disk) {
    EXPECT_EQ(r.FailureCount, 1) << r.Address;
    EXPECT_EQ(r.NextAttempt, clock_.Now() + 2s) << r.Address;
  }

  // Stopping writes what is pending.
  ASSERT_EQ(store->Discard(host(0)), true);
  store.reset();
  EXPECT_EQ(writer_.Writes(), 3);
  EXPECT_EQ(readStoreFile(file()).size(), static_cast<std::size_t>(kHosts - 1));
}

// The writer's interval runs on the store's clock, from the start of the last write: a
// change waits for the rest of it, changes meanwhile go with the same write, and a change
// after a quiet spell is written at once.
TEST_F(HostStoreWriteTest, TheWriterCarriesChangesBehindAtMostOncePerInterval) {
  constexpr Duration kInterval = 20ms;
  const SteadyTime opened = clock_.SteadyNow();
  auto store = open(kInterval);
  ASSERT_TRUE(store);
  ASSERT_EQ(writer_.Writes(), 1);
  int next_host = 0;
  auto change = [&] {
    const std::vector<std::string> one = {host(next_host++)};
    ASSERT_EQ(store->AddCandidates(one, "guess-ipp"), 1);
  };
  auto waitsFor = [&](SteadyTime due) {
    return Eventually([&] { return clock_.NextWaitDeadline() == due; });
  };
  auto written = [&](int writes) {
    return Eventually([&] { return writer_.Writes() == writes && !store->WriteStatus().Pending; });
  };

  // Changes within the interval after the opening's write wait for its end, together.
  change();
  ASSERT_TRUE(waitsFor(opened + kInterval));
  clock_.Advance(kInterval / 2);
  change();
  change();
  EXPECT_EQ(writer_.Writes(), 1);
  EXPECT_TRUE(store->WriteStatus().Pending);
  ASSERT_TRUE(waitsFor(opened + kInterval));
  clock_.Advance(kInterval / 2);
  ASSERT_TRUE(written(2));
  EXPECT_EQ(readStoreFile(file()).size(), 3u);

  // The next interval counts from the start of that write.
  clock_.Advance(kInterval / 4);
  change();
  ASSERT_TRUE(waitsFor(opened + 2 * kInterval));
  EXPECT_EQ(writer_.Writes(), 2);
  clock_.Advance(opened + 2 * kInterval - clock_.SteadyNow());
  ASSERT_TRUE(written(3));
  EXPECT_EQ(readStoreFile(file()).size(), 4u);

  // After a quiet spell longer than the interval, a change goes out without a wait.
  clock_.Advance(5 * kInterval);
  change();
  ASSERT_TRUE(written(4));
  EXPECT_EQ(readStoreFile(file()).size(), 5u);
}

TEST_F(HostStoreWriteTest, AFailedWriteIsLoggedOnceShownAndRetriedUntilItSucceeds) {
  auto store = open(10ms, {"8.8.8.8:6346"});
  ASSERT_TRUE(store);
  writer_.SetFailing(true);
  clock_.Advance(1s);
  const std::vector<std::string> fresh = {"9.9.9.9:6346"};
  // The change itself succeeds: the disk is the writer's business.
  ASSERT_EQ(store->AddCandidates(fresh, "guess-ipp"), 1);
  ASSERT_TRUE(store->MarkFailure("8.8.8.8:6346", 2s, 2min, 3));
  // Each retry waits one interval on the store's clock.
  marlix::testing::DriveClockUntil(clock_, [&] { return store->WriteStatus().Failures >= 3; });

  StoreWriteStatus status = store->WriteStatus();
  EXPECT_TRUE(status.Pending);
  EXPECT_EQ(status.Writes, 1u);
  EXPECT_GE(status.Failures, 3u);
  EXPECT_EQ(status.LastError, "write peer store: no space left on device");
  EXPECT_EQ(status.LastErrorAt, clock_.Now());
  auto flushed = store->Flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "write peer store: no space left on device");
  // Once, not on every retry.
  auto errors = logLines("peer store could not be written; retrying");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("\"level\":\"ERROR\""), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("no space left on device"), std::string::npos) << errors[0];
  EXPECT_EQ(store->Count(), 2);

  writer_.SetFailing(false);
  marlix::testing::DriveClockUntil(clock_, [&] { return !store->WriteStatus().Pending; });
  status = store->WriteStatus();
  EXPECT_EQ(status.LastError, "");
  EXPECT_EQ(status.LastErrorAt, kZeroTime);
  // Logged once the status shows it, outside the store's lock.
  ASSERT_TRUE(Eventually([&] { return !logLines("peer store written again").empty(); }));
  EXPECT_EQ(logLines("peer store written again").size(), 1u);
  const std::vector<Record> on_disk = readStoreFile(file());
  ASSERT_EQ(on_disk.size(), 2u);
  EXPECT_EQ(on_disk[0].Address, "8.8.8.8:6346");
  EXPECT_EQ(on_disk[0].FailureCount, 1);
  EXPECT_EQ(on_disk[1].Address, "9.9.9.9:6346");
}

TEST_F(HostStoreWriteTest, TheFirstWriteFailingFailsTheOpening) {
  writer_.SetFailing(true);
  auto store = OpenStore(file(), {}, options(10ms));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "write peer store: no space left on device");
  EXPECT_EQ(writer_.Failures(), 1) << "a store that did not open writes nothing more";
  EXPECT_TRUE(logLines("peer store could not be written; retrying").empty());
}

// Candidate selection, GUESS look-ups and changes go on while a write is on the disk.
TEST_F(HostStoreWriteTest, NothingWaitsForAWriteInProgress) {
  auto store = open(1h, {"8.8.8.8:6346"});
  ASSERT_TRUE(store);
  const std::vector<std::string> fresh = {"9.9.9.9:6346"};
  ASSERT_EQ(store->AddCandidates(fresh, "guess-ipp"), 1);
  writer_.Hold();
  auto flushing = std::async(std::launch::async, [&] { return store->Flush(); });
  ASSERT_TRUE(Eventually([&] { return writer_.Entered() == 2; }));

  auto others = std::async(std::launch::async, [&] {
    const std::vector<std::string> more = {"9.9.9.10:6346"};
    EXPECT_EQ(store->AddCandidates(more, "guess-ipp"), 1);
    EXPECT_TRUE(store->MarkFailure("8.8.8.8:6346", 2s, 2min, 3));
    EXPECT_EQ(store->CandidatesNetwork(5, nullptr, clock_.Now(), netmode::Mode(std::string("ipv4")))
                  .size(),
              2u);
    EXPECT_EQ(store->GuessCandidates(5, nullptr).size(), 3u);
    EXPECT_EQ(store->Stats().Total, 3);
    EXPECT_TRUE(store->WriteStatus().Pending);
  });
  const bool done = marlix::testing::ReadyWithin(others);
  writer_.Release();
  EXPECT_TRUE(done) << "an operation waited for the write";
  others.get();
  EXPECT_TRUE(flushing.get());
  // The changes made during the write are still pending, and go with the next one.
  EXPECT_TRUE(store->WriteStatus().Pending);
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(readStoreFile(file()).size(), 3u);
}

// ---- Opening: what a damaged disk or a crash left behind ----

TEST_F(HostStoreWriteTest, AnUndecodableFileIsMovedAsideAndTheStoreStartsFromItsSeeds) {
  const std::string_view cases[] = {
      "this is not JSON",
      "",
      R"({"version":1,"peers":[{"address":"1.2.3.4:1","failure_count":"x"}]})",
      R"({"version":1,"peers":{}})",
      R"({"peers":[]})",  // no version: not a file of any program that wrote one
      "null",
      R"({"version":0,"peers":[]})",
      R"({"version":-9223372036854775808,"peers":[]})",
      R"({"version":18446744073709551616,"peers":[]})",
  };
  fs::create_directories(file().parent_path());
  for (std::string_view content : cases) {
    SCOPED_TRACE(content);
    sink_->Clear();
    clock_.Advance(1s);
    writeFile(file(), content);
    auto store = OpenStore(file(), std::vector<std::string>{"8.8.8.8:6346"}, options(1h));
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ((*store)->Count(), 1);
    const std::vector<Record> on_disk = readStoreFile(file());
    ASSERT_EQ(on_disk.size(), 1u);
    EXPECT_EQ(on_disk[0].Address, "8.8.8.8:6346");

    fs::path aside = file();
    aside += fmt::format(".corrupt-{}", clock_.Now().time_since_epoch().count());
    EXPECT_EQ(readFile(aside), content);
    auto lines = logLines("unreadable peer store moved aside; starting from the seeds");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"level\":\"WARN\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(fmt::format("\"moved_to\":\"{}\"", aside.string())), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("\"error\":\""), std::string::npos) << lines[0];
  }
}

TEST_F(HostStoreWriteTest, AFileLargerThanAnyStoreIsMovedAsideUnread) {
  fs::create_directories(file().parent_path());
  writeFile(file(), "");
  fs::resize_file(file(), kMaxPeerStoreFileBytes + 1);  // sparse: costs no disk
  auto store = OpenStore(file(), std::vector<std::string>{"8.8.8.8:6346"}, options(1h));
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(readStoreFile(file()).size(), 1u);
  fs::path aside = file();
  aside += fmt::format(".corrupt-{}", clock_.Now().time_since_epoch().count());
  EXPECT_EQ(fs::file_size(aside), kMaxPeerStoreFileBytes + 1);
  EXPECT_EQ(logLines("unreadable peer store moved aside; starting from the seeds").size(), 1u);
}

// A later program's store is no damaged one: the open fails and the file stays as it is,
// for that program.
TEST_F(HostStoreWriteTest, ALaterVersionIsRefusedAndLeftInPlace) {
  fs::create_directories(file().parent_path());
  const std::string later = R"({"version":2,"peers":[{"address":"1.2.3.4:6346"}]})";
  writeFile(file(), later);
  auto store = OpenStore(file(), std::vector<std::string>{"8.8.8.8:6346"}, options(1h));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "unsupported peer store version 2");
  EXPECT_EQ(readFile(file()), later);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(HostStoreWriteTest, StaleTemporaryFilesOfTheStoreAreRemovedAtOpening) {
  fs::create_directories(file().parent_path());
  const fs::path folder = file().parent_path();
  for (std::string_view name :
       {"peers.json.3141592653.tmp", "peers.json.7.tmp", "peers.json.7.tmp.keep",
        "peer-quarantine.json.7.tmp", "peers.json.corrupt-1"}) {
    writeFile(folder / name, "left behind");
  }
  auto store = open(1h);
  ASSERT_TRUE(store);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"peer-quarantine.json.7.tmp", "peers.json",
                                             "peers.json.7.tmp.keep", "peers.json.corrupt-1"}));
  auto lines = logLines("stale peer store temporary files removed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("peers.json.3141592653.tmp"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("peers.json.7.tmp\""), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace marlix::peers
