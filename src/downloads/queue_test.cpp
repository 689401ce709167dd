// The download queue, the scheduler loop and the commands on one download, with real runs
// against scripted loopback peers and the files on disk checked after each step.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <set>

#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "downloads/detail/chunk_schedule.h"
#include "downloads/detail/download_fixture_testing.h"

namespace marlix::downloads {
namespace {

using marlix::testing::ContentPeer;
using marlix::testing::ContentPeerOptions;
using marlix::testing::Eventually;
using marlix::testing::GatedPeer;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::kTestChunk;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

constexpr std::int64_t kQueueSize = 8 * kTestChunk;

// Holds every reply until opened; opening lets everything through from then on.
class ReplyGate {
 public:
  void Wait() {
    MutexLock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock.Native(), [&] { return open_; });
  }
  void Open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitForWaiter(Duration timeout = seconds(20)) {
    MutexLock lock(mu_);
    return cv_.wait_for(lock.Native(), timeout, [&] { return waiting_ > 0; });
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

class QueueTest : public testing::DownloadFixture {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    gate_.Open();
    DownloadFixture::TearDown();
  }

  // A job of its own content (seed) served by one peer that passes `passed` replies, then
  // waits at the gate.
  struct Served {
    std::shared_ptr<const std::string> data;
    ContentPeer* peer = nullptr;  // owned by the fixture: it outlives the gate's opening
    Job job;
    ContentID id;
  };
  Served served(std::uint64_t seed, int passed = 1 << 30, std::string name = "") {
    Served s;
    s.data = content(kQueueSize, seed);
    auto count = std::make_shared<std::atomic<int>>(0);
    peers_.push_back(
        std::make_unique<ContentPeer>(s.data, GatedPeer([this, count, passed](ByteRange) {
                                        if (++*count > passed) gate_.Wait();
                                      })));
    s.peer = peers_.back().get();
    s.job = jobFor(*s.data, {s.peer->Endpoint()},
                   name.empty() ? fmt::format("file{}.bin", seed) : name);
    s.id = ContentIDOf(s.job);
    return s;
  }
  fs::path pauseIntent(const ContentID& id) { return files().pauseIntentPath(id.SHA1); }
  fs::path cancelIntent(const ContentID& id) { return files().cancelIntentPath(id.SHA1); }
  Snapshot snap() { return manager_->TakeSnapshot(); }

  ReplyGate gate_;
  std::vector<std::unique_ptr<ContentPeer>> peers_;
};

TEST_F(QueueTest, EventsOfADownloadFromQueuedToCompleted) {
  std::vector<std::pair<std::string, ContentID>> completions;
  Config c = config();
  c.OnCompleted = [&](const std::string& path, const ContentID& id) {
    completions.emplace_back(path, id);
  };
  manager_.reset();
  open(c);
  Served s = served(1);
  ASSERT_EQ(*manager_->Enqueue(s.job), 1);
  startRun();
  const Event done = waitEvent("completed");
  EXPECT_EQ(done.Path, (downloads() / "file1.bin").string());
  EXPECT_EQ(done.Completed, kQueueSize);
  Strings types = seenTypes();
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types.front(), "queued");
  EXPECT_EQ(types[1], "started");
  EXPECT_EQ(types.back(), "completed");
  for (std::size_t i = 2; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "progress");
  EXPECT_EQ(slurp(done.Path), *s.data);
  stopRun();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].second.String(), s.id.String());
  const Snapshot after = snap();
  EXPECT_EQ(after.CompletedJobs, 1u);
  EXPECT_EQ(after.DownloadedBytes, static_cast<std::uint64_t>(kQueueSize));
  ASSERT_EQ(after.CompletedFiles.size(), 1u);
  EXPECT_EQ(after.CompletedFiles[0].Path, done.Path);
  EXPECT_TRUE(after.Queue.empty());
  // The same content may be queued again once it left the manager.
  EXPECT_TRUE(manager_->Enqueue(s.job));
}

TEST_F(QueueTest, AdmissionPositionsAndRefusals) {
  Config c = config();
  c.QueueCapacity = 3;
  c.OwnedCheck = [](const ContentID& id) { return id.Size == 12345; };
  manager_.reset();
  open(c);
  Served a = served(1), b = served(2), d = served(3), e = served(4);
  EXPECT_EQ(*manager_->Enqueue(a.job), 1);
  EXPECT_EQ(*manager_->Enqueue(b.job), 2);
  EXPECT_EQ(*manager_->Enqueue(d.job), 3);
  EXPECT_EQ(manager_->Enqueue(e.job).error().message(), "download queue is full");
  EXPECT_EQ(manager_->Enqueue(a.job).error().message(),
            fmt::format("download {} is already queued or active", a.id.String()));
  Job other = a.job;
  other.Size = kQueueSize + 1;
  EXPECT_EQ(manager_->Enqueue(other).error().message(),
            fmt::format("content identity conflict for SHA-1 {}: existing size {}, new size {}",
                        a.id.SHA1, kQueueSize, kQueueSize + 1));
  Job owned = e.job;
  owned.Size = 12345;
  EXPECT_EQ(manager_->Enqueue(owned).error().message(),
            fmt::format("content {}:12345 is already present locally", e.id.SHA1));
  // A paused download leaves a place in the queue, and still counts as held.
  ASSERT_TRUE(manager_->Pause(b.id));
  EXPECT_EQ(*manager_->Enqueue(e.job), 3);
  EXPECT_EQ(manager_->Enqueue(b.job).error().message(),
            fmt::format("download {} is already queued or active", b.id.String()));
  // Resuming needs a free place.
  EXPECT_FALSE(manager_->Resume(b.id));
  EXPECT_TRUE(exists(pauseIntent(b.id)));
  const Snapshot view = snap();
  ASSERT_EQ(view.Queue.size(), 4u);
  EXPECT_EQ(view.Queue[3].Position, 0);
  EXPECT_TRUE(view.Queue[3].Paused);
}

TEST_F(QueueTest, PauseResumeAndCancelOfQueuedAndPausedDownloads) {
  Served a = served(1), b = served(2), d = served(3);
  ASSERT_TRUE(manager_->Enqueue(a.job));
  ASSERT_TRUE(manager_->Enqueue(b.job));
  ASSERT_TRUE(manager_->Enqueue(d.job));
  // Some bytes of b from an earlier run.
  auto state = files().readResumeState(b.id);
  ASSERT_TRUE(state);
  state->CompletedChunks[1] = true;
  ASSERT_TRUE(files().persistState(*state));

  ASSERT_TRUE(manager_->Pause(b.id));
  const Event paused = waitEvent("paused");
  EXPECT_EQ(paused.Completed, kTestChunk);
  EXPECT_TRUE(exists(pauseIntent(b.id)));
  EXPECT_TRUE(manager_->Pause(b.id));  // already paused: nothing sent
  EXPECT_EQ(manager_->Events().size(), 0u);

  auto position = manager_->Resume(b.id);
  ASSERT_TRUE(position);
  EXPECT_EQ(*position, 3);
  EXPECT_EQ(waitEvent("queued").QueuePosition, 3);
  EXPECT_FALSE(exists(pauseIntent(b.id)));
  EXPECT_FALSE(manager_->Resume(b.id));  // not paused

  ASSERT_TRUE(manager_->Cancel(d.id));  // queued second now
  const Event canceled = waitEvent("canceled");
  EXPECT_EQ(canceled.QueuePosition, 2);
  EXPECT_FALSE(exists(files().statePath(d.id.SHA1)));
  EXPECT_FALSE(exists(cancelIntent(d.id)));
  EXPECT_FALSE(manager_->Cancel(d.id));

  ASSERT_TRUE(manager_->Pause(a.id));
  ASSERT_TRUE(manager_->Cancel(a.id));
  EXPECT_EQ(waitEvent("canceled").QueuePosition, 0);
  EXPECT_FALSE(exists(files().statePath(a.id.SHA1)));
  EXPECT_FALSE(exists(pauseIntent(a.id)));
  const Snapshot view = snap();
  ASSERT_EQ(view.Queue.size(), 1u);
  EXPECT_EQ(view.Queue[0].ContentID, b.id.String());
}

TEST_F(QueueTest, PauseAndResumeOfARunningDownload) {
  Served s = served(1, /*passed=*/3);
  ASSERT_TRUE(manager_->Enqueue(s.job));
  startRun();
  ASSERT_TRUE(gate_.WaitForWaiter());
  ASSERT_TRUE(
      Eventually([&] { return snap().Queue.size() == 1 && snap().Queue[0].Completed > 0; }));
  ASSERT_TRUE(manager_->Pause(s.id));
  EXPECT_TRUE(exists(pauseIntent(s.id)));
  gate_.Open();
  const Event paused = waitEvent("paused");
  EXPECT_TRUE(paused.Error.empty());
  EXPECT_GE(paused.Completed, kTestChunk);
  EXPECT_TRUE(exists(files().partPath(s.id.SHA1)));
  EXPECT_TRUE(exists(files().statePath(s.id.SHA1)));
  Snapshot view = snap();
  ASSERT_EQ(view.Queue.size(), 1u);
  EXPECT_TRUE(view.Queue[0].Paused);
  EXPECT_EQ(view.Queue[0].Completed, paused.Completed);
  EXPECT_EQ(view.FailedJobs, 0u);

  auto state = files().readResumeState(s.id);
  ASSERT_TRUE(state);
  std::set<std::int64_t> held;
  for (std::size_t i = 0; i < state->CompletedChunks.size(); ++i)
    if (state->CompletedChunks[i]) held.insert(static_cast<std::int64_t>(i) * kTestChunk);
  const std::size_t served_before = s.peer->Served().size();

  ASSERT_EQ(manager_->Resume(s.id), 1);
  const Event done = waitEvent("completed");
  EXPECT_EQ(slurp(done.Path), *s.data);
  EXPECT_FALSE(exists(pauseIntent(s.id)));
  // The second run asked only for what the first had not recorded.
  const auto all = s.peer->Served();
  for (std::size_t i = served_before; i < all.size(); ++i)
    EXPECT_FALSE(held.contains(all[i].Start)) << all[i].Start;
}

TEST_F(QueueTest, CancelOfARunningDownloadRemovesItsFilesWhenTheRunEnds) {
  Served s = served(1, /*passed=*/2);
  ASSERT_TRUE(manager_->Enqueue(s.job));
  startRun();
  ASSERT_TRUE(gate_.WaitForWaiter());
  ASSERT_TRUE(manager_->Cancel(s.id));
  EXPECT_TRUE(exists(cancelIntent(s.id)));
  gate_.Open();
  waitEvent("canceled");
  EXPECT_FALSE(exists(files().partPath(s.id.SHA1)));
  EXPECT_FALSE(exists(files().statePath(s.id.SHA1)));
  EXPECT_FALSE(exists(cancelIntent(s.id)));
  EXPECT_TRUE(snap().Queue.empty());
  EXPECT_EQ(snap().FailedJobs, 0u);
  EXPECT_TRUE(manager_->Enqueue(s.job));  // no longer held
}

// A pause or cancel that arrives while the last chunk is being recorded finds a run that
// is about to succeed: the download completes and is reported completed.
TEST_F(QueueTest, ASuccessBeatsAPauseOrCancelThatCameTooLate) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "pause");
    std::atomic<int> changes{0};
    ContentID target;
    Config c = config();
    c.OnSourcesChanged = [&](const ContentID& id, const std::vector<Source>&) {
      // Told once per recorded chunk; the eighth is the last.
      if (++changes == 8) {
        if (cancel) {
          EXPECT_TRUE(manager_->Cancel(id));
        } else {
          EXPECT_TRUE(manager_->Pause(id));
        }
      }
    };
    stopRun();
    manager_.reset();
    open(c);
    Served s = served(cancel ? 2 : 1);
    ASSERT_TRUE(manager_->Enqueue(s.job));
    startRun();
    const Event done = waitEvent("completed");
    EXPECT_EQ(slurp(done.Path), *s.data);
    EXPECT_FALSE(exists(pauseIntent(s.id)));
    EXPECT_FALSE(exists(cancelIntent(s.id)));
    EXPECT_FALSE(exists(files().statePath(s.id.SHA1)));
    const Snapshot view = snap();
    EXPECT_TRUE(view.Queue.empty());
    EXPECT_EQ(view.CompletedJobs, 1u);
    EXPECT_EQ(view.CompletedFiles.size(), static_cast<std::size_t>(cancel ? 2 : 1));
    EXPECT_FALSE(manager_->Resume(s.id));
    EXPECT_TRUE(manager_->Enqueue(s.job));  // no longer held
    ASSERT_TRUE(manager_->Cancel(s.id));
  }
}

TEST_F(QueueTest, ShutdownPausesRunningDownloadsAndTheNextStartRecoversEverything) {
  Served a = served(1, /*passed=*/2), b = served(2), d = served(3);
  ASSERT_TRUE(manager_->SetMaxConcurrentDownloads(1));
  ASSERT_TRUE(manager_->Enqueue(a.job));
  ASSERT_TRUE(manager_->Enqueue(b.job));
  ASSERT_TRUE(manager_->Enqueue(d.job));
  ASSERT_TRUE(manager_->Pause(d.id));
  startRun();
  ASSERT_TRUE(gate_.WaitForWaiter());
  stop_run_();
  const Event paused = waitEvent("paused", a.id.SHA1);
  EXPECT_FALSE(paused.Error.empty());
  stopRun();
  ASSERT_TRUE(run_result_);
  gate_.Open();
  EXPECT_EQ(snap().FailedJobs, 0u);

  manager_.reset();
  open();
  const Snapshot view = snap();
  ASSERT_EQ(view.Queue.size(), 3u);
  EXPECT_EQ(view.Queue[0].ContentID, a.id.String());
  EXPECT_EQ(view.Queue[1].ContentID, b.id.String());
  EXPECT_TRUE(view.Queue[2].Paused);
  EXPECT_EQ(view.Queue[2].ContentID, d.id.String());
  seen_.clear();
  startRun();
  std::set<std::string> done{waitEvent("completed").SHA1, waitEvent("completed").SHA1};
  EXPECT_EQ(done, (std::set<std::string>{a.id.SHA1, b.id.SHA1}));
  const Strings types = seenTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), "recovered"), 2);
}

TEST_F(QueueTest, DiscardRecoveredOnlyBeforeAnythingRuns) {
  Served a = served(1, /*passed=*/0), b = served(2);
  ASSERT_TRUE(manager_->Enqueue(a.job));
  ASSERT_TRUE(manager_->Enqueue(b.job));
  manager_.reset();
  open();
  ASSERT_TRUE(manager_->DiscardRecovered(b.id));
  EXPECT_FALSE(exists(files().statePath(b.id.SHA1)));
  EXPECT_FALSE(exists(cancelIntent(b.id)));
  EXPECT_FALSE(manager_->DiscardRecovered(b.id));
  startRun();
  ASSERT_TRUE(gate_.WaitForWaiter());
  EXPECT_FALSE(manager_->DiscardRecovered(a.id));
  // b was discarded before Run announced the recovered downloads.
  waitEvent("started");
  for (const Event& e : seen_)
    if (e.Type == "recovered") {
      EXPECT_EQ(e.SHA1, a.id.SHA1);
    }
}

TEST_F(QueueTest, PriorityIsStoredInTheStateAndRefusedWhenUnknown) {
  Served s = served(1);
  EXPECT_EQ(manager_->SetDownloadPriority(s.id, "high").error().message(),
            fmt::format("download {} is not active, queued or paused", s.id.String()));
  ASSERT_TRUE(manager_->Enqueue(s.job));
  EXPECT_EQ(*manager_->SetDownloadPriority(s.id, "HIGH "), "high");
  EXPECT_EQ(files().readResumeState(s.id)->Priority, "high");
  EXPECT_EQ(snap().Queue[0].Priority, "high");
  EXPECT_EQ(manager_->SetDownloadPriority(s.id, "urgent").error().message(),
            "unknown transfer priority \"urgent\"");
  EXPECT_EQ(snap().Queue[0].Priority, "high");
  EXPECT_EQ(*manager_->SetDownloadPriority(s.id, ""), "normal");
  EXPECT_EQ(files().readResumeState(s.id)->Priority, "");
}

TEST_F(QueueTest, AddSources) {
  std::atomic<int> told{0};
  Config c = config();
  c.OnSourcesChanged = [&](const ContentID&, const std::vector<Source>&) { ++told; };
  manager_.reset();
  open(c);
  Served s = served(1);
  Source extra;
  extra.Endpoint = "127.0.0.1:9";
  EXPECT_EQ(*manager_->AddSources(s.id, {}), 0);
  EXPECT_EQ(manager_->AddSources(s.id, {extra}).error().message(),
            fmt::format("download {} is not active, queued, or paused", s.id.String()));
  ASSERT_TRUE(manager_->Enqueue(s.job));
  EXPECT_EQ(*manager_->AddSources(s.id, s.job.Sources), 0);
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(*manager_->AddSources(s.id, {extra}), 1);
  EXPECT_EQ(snap().Queue[0].Sources, 2);
  const auto state = files().readResumeState(s.id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->job.Sources.size(), 2u);
}

// The threads of this process, as the kernel lists them, and how many of them run downloads.
struct Threads {
  int all = 0;
  int downloads = 0;
};
Threads threads() {
  Threads t;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++t.all;
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name) && (name == "download" || name == "dl-fetch")) ++t.downloads;
  }
  return t;
}

// A loopback port bound and never listened on: every connection to it is refused.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "no refusing port: " << std::strerror(errno);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Endpoint() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Downloads whose sources all refuse wait for their retry time as state, without a thread,
// and a source, a pause, a cancel or the shutdown still reaches each of them at once.
TEST_F(QueueTest, WaitingDownloadsHoldNoThreadAndStillAnswer) {
  constexpr int kWaiting = 24;
  Config c = config();
  c.QueueCapacity = kWaiting;
  manager_.reset();
  open(c);
  RefusingPort refusing;
  std::vector<ContentID> ids;
  auto enqueue = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto data = content(kQueueSize, 1000 + ids.size());
      const Job job = jobFor(*data, {refusing.Endpoint()}, fmt::format("wait{}.bin", ids.size()));
      ASSERT_TRUE(manager_->Enqueue(job));
      ids.push_back(ContentIDOf(job));
    }
  };
  // Every download has tried its source and waits to retry it.
  auto allRetrying = [&] {
    for (const ContentID& id : ids) {
      auto detail = manager_->DetailOf(id);
      if (!detail || detail->Sources.empty() || detail->Sources[0].Status != "retrying")
        return false;
    }
    return true;
  };
  startRun();
  // One waiting download first: what a first fetch starts once (a timer thread, say) is in
  // the count the others are held to.
  enqueue(1);
  ASSERT_TRUE(Eventually(allRetrying));
  ASSERT_TRUE(Eventually([] { return threads().downloads == 0; }))
      << threads().downloads << " download threads for a waiting download";
  const int before = threads().all;
  enqueue(kWaiting - 1);
  ASSERT_TRUE(Eventually(allRetrying));
  EXPECT_TRUE(Eventually([&] { return threads().all == before; }))
      << threads().all << " threads with " << kWaiting << " waiting downloads, " << before
      << " with one";
  Snapshot view = snap();
  EXPECT_EQ(view.ActiveDownloads, kWaiting);
  EXPECT_EQ(view.FailedJobs, 0u);

  // A source that serves the content calls its download back before the retry time.
  Served good = served(1000);
  ASSERT_EQ(good.id.String(), ids[0].String());
  ASSERT_EQ(*manager_->AddSources(ids[0], {good.job.Sources[0]}), 1);
  const Event done = waitEvent("completed", ids[0].SHA1);
  EXPECT_EQ(slurp(done.Path), *good.data);

  ASSERT_TRUE(manager_->Pause(ids[1]));
  EXPECT_TRUE(waitEvent("paused", ids[1].SHA1).Error.empty());
  ASSERT_TRUE(manager_->Cancel(ids[2]));
  waitEvent("canceled", ids[2].SHA1);
  EXPECT_FALSE(exists(files().statePath(ids[2].SHA1)));
  EXPECT_FALSE(exists(files().partPath(ids[2].SHA1)));

  // The shutdown pauses the others; their states stay for the next start.
  stopRun();
  ASSERT_TRUE(run_result_) << run_result_.error().message();
  std::set<std::string> paused;
  while (auto e = manager_->Events().TryPop()) {
    if (e->Type == "paused" && !e->Error.empty()) paused.insert(e->SHA1);
  }
  EXPECT_EQ(paused.size(), static_cast<std::size_t>(kWaiting - 3));
  for (int i = 3; i < kWaiting; ++i) {
    EXPECT_TRUE(paused.contains(ids[i].SHA1)) << i;
    EXPECT_TRUE(exists(files().statePath(ids[i].SHA1))) << i;
  }
  view = snap();
  EXPECT_EQ(view.FailedJobs, 0u);
  EXPECT_EQ(view.ActiveDownloads, 0);
}

// A clock whose Now blocks the one thread armed, while the test does something else.
class GateClock final : public Clock {
 public:
  Time Now() const override {
    MutexLock lock(mu_);
    if (armed_ == std::this_thread::get_id()) {
      armed_ = {};
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock.Native(), [&] { return released_; });
      // Ready for the next round at once: the test arms from the thread it starts, so a
      // stale `held_` would let AwaitHeld return before that thread even ran.
      held_ = false;
      released_ = false;
    }
    return SystemClock().Now();
  }
  SteadyTime SteadyNow() const override { return SystemClock().SteadyNow(); }
  void Arm(std::thread::id id) {
    MutexLock lock(mu_);
    armed_ = id;
  }
  void AwaitHeld() {
    MutexLock lock(mu_);
    if (!cv_.wait_for(lock.Native(), marlix::testing::kHangGuard, [&] { return held_; }))
      marlix::testing::AbortOnHang("the held clock read");
  }
  void Release() {
    MutexLock lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::thread::id armed_;
  mutable bool held_ = false;
  mutable bool released_ = false;
};

TEST_F(QueueTest, AQueueThatFilledMeanwhileKeepsAStateOfAnEarlierRun) {
  GateClock clock;
  Config c = config();
  c.QueueCapacity = 1;
  c.clock = &clock;
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "state of an earlier run" : "fresh state");
    manager_.reset();
    open(c);
    Served a = served(earlier ? 3 : 1), b = served(earlier ? 4 : 2);
    if (earlier) {
      // A run before this admission left chunk 2.
      auto state = files().loadOrCreateStateWithSequence(a.job, 7);
      ASSERT_TRUE(state);
      state->CompletedChunks[2] = true;
      ASSERT_TRUE(files().persistState(*state));
    }
    Result<int> first = 0;
    std::thread admit([&] {
      clock.Arm(std::this_thread::get_id());
      first = manager_->Enqueue(a.job);
    });
    clock.AwaitHeld();  // a is reserved and writing its state
    EXPECT_TRUE(manager_->Enqueue(b.job));
    clock.Release();
    admit.join();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "download queue became full");
    EXPECT_EQ(exists(files().statePath(a.id.SHA1)), earlier);
    if (earlier) {
      EXPECT_TRUE(files().readResumeState(a.id)->CompletedChunks[2]);
    }
    ASSERT_TRUE(manager_->Cancel(b.id));
    // No longer held.
    EXPECT_TRUE(manager_->Enqueue(a.job));
    ASSERT_TRUE(manager_->Cancel(a.id));
  }
  // The manager's threads read the clock until it is gone: it goes while the clock lives.
  manager_.reset();
}

}  // namespace
}  // namespace marlix::downloads
