// One launch of a download (downloadOne and its chunk scheduler) against scripted loopback
// peers: publication, resumption, the whole-file check, and sources that are busy, partial,
// unreachable or learned while the download runs.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "downloads/detail/chunk_schedule.h"
#include "downloads/detail/download_fixture_testing.h"

namespace marlix::downloads {
namespace {

using marlix::testing::ContentPeer;
using marlix::testing::ContentPeerOptions;
using marlix::testing::PeerKind;
using marlix::testing::PeerLink;
using marlix::testing::PeerOf;
using marlix::testing::PeerReply;
using marlix::testing::PeerRequest;
using marlix::testing::ScriptedPeer;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::kTestChunk;
namespace fs = std::filesystem;

constexpr std::int64_t kExecSize = 10 * kTestChunk + 100;  // 11 chunks, the last one short

std::set<std::int64_t> servedStarts(const std::vector<const ContentPeer*>& peers) {
  std::set<std::int64_t> out;
  for (const ContentPeer* p : peers) {
    for (const ByteRange& r : p->Served()) out.insert(r.Start);
  }
  return out;
}

// The hex SHA-256 of chunk `chunk` of `data`, as the resume state records it.
std::string chunkSha256(const std::string& data, int chunk, std::int64_t size) {
  const ByteRange r = detail::chunkBounds(chunk, kTestChunk, size);
  return EncodeHex(Sha256(AsBytes(std::string_view(data).substr(r.Start, r.End - r.Start + 1))));
}

std::size_t servedCount(const std::vector<const ContentPeer*>& peers) {
  std::size_t n = 0;
  for (const ContentPeer* p : peers) n += p->Served().size();
  return n;
}

class ExecutionTest : public testing::DownloadFixture {
 protected:
  void SetUp() override { open(); }

  // A resume state for `job` whose chunks `done` are complete, with a part file holding
  // their bytes (the rest zero) when `write_part` is set.
  void prepare(const Job& job, const std::string& data, const std::set<int>& done,
               bool write_part = true) {
    auto state = files().loadOrCreateStateWithSequence(job, 1);
    ASSERT_TRUE(state) << state.error().message();
    std::string part(data.size(), '\0');
    for (int c : done) {
      state->CompletedChunks[c] = true;
      const ByteRange r = detail::chunkBounds(c, kTestChunk, job.Size);
      state->ChunkSources[c] = "endpoint:earlier|0";
      state->ChunkSHA256[c] =
          EncodeHex(Sha256(AsBytes(std::string_view(data).substr(r.Start, r.End - r.Start + 1))));
      state->ShareableChunks[c] = true;
      part.replace(r.Start, r.End - r.Start + 1, data.substr(r.Start, r.End - r.Start + 1));
    }
    ASSERT_TRUE(files().persistState(*state));
    if (write_part) {
      ASSERT_TRUE(WriteFileAtomic(files().partPath(job.SHA1), AsBytes(part), {}));
    }
  }
  bool logged(std::string_view message) {
    for (const std::string& line : log_->Lines()) {
      if (line.find(fmt::format("\"msg\":\"{}\"", message)) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(ExecutionTest, ANewDownloadFetchesEveryChunkOnceAndPublishesTheVerifiedFile) {
  auto data = content(kExecSize);
  ContentPeer a(data), b(data), c(data);
  const Job job = jobFor(*data, {a.Endpoint(), b.Endpoint(), c.Endpoint()});
  auto out = manager_->downloadOne(Context::Background(), job);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.path, (downloads() / "song.mp3").string());
  EXPECT_EQ(slurp(out.path), *data);
  EXPECT_EQ(out.bytes, kExecSize);
  EXPECT_FALSE(exists(files().partPath(job.SHA1)));
  EXPECT_FALSE(exists(files().statePath(job.SHA1)));
  EXPECT_EQ(servedCount({&a, &b, &c}), 11u);
  EXPECT_EQ(servedStarts({&a, &b, &c}).size(), 11u);
  // Every source took part: the unsampled ones are preferred at first.
  EXPECT_FALSE(a.Served().empty());
  EXPECT_FALSE(b.Served().empty());
  EXPECT_FALSE(c.Served().empty());
  EXPECT_FALSE(logged("download resumed"));
}

// The published file has the mode the user's umask gives any new file, so the desktop's other
// programs and users can read it; the part file it was is created private.
TEST_F(ExecutionTest, ThePublishedFileTakesTheModeTheUmaskGives) {
  struct Case {
    mode_t umask;
    mode_t want;
  };
  const mode_t saved = ::umask(022);
  for (const Case c : {Case{022, 0644}, Case{027, 0640}, Case{002, 0664}, Case{077, 0600}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", c.umask));
    ::umask(c.umask);
    auto data = content(3 * kTestChunk + 7, c.umask);  // a SHA-1 of its own
    ContentPeer peer(data);
    Job job = jobFor(*data, {peer.Endpoint()});
    job.Name = fmt::format("mode-{:03o}.bin", c.umask);
    auto out = manager_->downloadOne(Context::Background(), job);
    ASSERT_FALSE(out.error) << out.error->message();
    struct stat st {};
    ASSERT_EQ(::stat(out.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
  ::umask(saved);
}

TEST_F(ExecutionTest, AResumedDownloadFetchesOnlyTheMissingChunks) {
  auto data = content(kExecSize);
  ContentPeer peer(data);
  const Job job = jobFor(*data, {peer.Endpoint()});
  prepare(job, *data, {0, 1, 2, 5, 10});
  auto out = manager_->downloadOne(Context::Background(), job);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(slurp(out.path), *data);
  std::set<std::int64_t> want;
  for (int c : {3, 4, 6, 7, 8, 9}) want.insert(c * kTestChunk);
  EXPECT_EQ(servedStarts({&peer}), want);
  EXPECT_EQ(out.bytes, 6 * kTestChunk);
  EXPECT_TRUE(logged("download resumed"));
  const std::string resumed = [&] {
    for (const std::string& l : log_->Lines())
      if (l.find("download resumed") != std::string::npos) return l;
    return std::string();
  }();
  EXPECT_NE(resumed.find("\"completed_bytes\":262244"), std::string::npos) << resumed;
  EXPECT_NE(resumed.find("\"remaining_chunks\":6"), std::string::npos) << resumed;
}

// The part file has its blocks before the first request goes out, new or resumed (where the
// reservation leaves the recorded chunks' bytes alone: the resumed download fetches only the
// missing chunks and publishes the file). Left to the writes, the blocks were found by the
// recording flushes while the next chunks' writes waited.
TEST_F(ExecutionTest, ThePartFileHoldsItsBlocksBeforeTheFirstRequest) {
  {
    fs::create_directories(downloads());
    const fs::path probe = downloads() / "reserve-probe";
    const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const int rc = ::fallocate(fd, 0, 0, kExecSize);
    ::close(fd);
    fs::remove(probe);
    if (rc != 0) GTEST_SKIP() << "the test folder's file system cannot reserve blocks";
  }
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed" : "new");
    auto data = content(kExecSize, resumed ? 1 : 2);
    std::atomic<std::int64_t> held_at_first{-1};
    const fs::path part = files().partPath(marlix::testing::Base32SHA1(*data));
    ContentPeer peer(data, marlix::testing::GatedPeer([&](ByteRange) {
                       struct stat st {};
                       std::int64_t expected = -1;
                       if (::stat(part.c_str(), &st) == 0)
                         held_at_first.compare_exchange_strong(
                             expected, static_cast<std::int64_t>(st.st_blocks) * 512);
                     }));
    const Job job = jobFor(*data, {peer.Endpoint()});
    if (resumed) {
      // Sparse between the recorded chunks, as a download's part file is.
      const std::set<int> done = {0, 4, 10};
      prepare(job, *data, done, /*write_part=*/false);
      const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, kExecSize), 0);
      for (int c : done) {
        const ByteRange r = detail::chunkBounds(c, kTestChunk, kExecSize);
        const auto n = static_cast<std::size_t>(r.End - r.Start + 1);
        ASSERT_EQ(::pwrite(fd, data->data() + r.Start, n, r.Start), static_cast<ssize_t>(n));
      }
      ::close(fd);
    }
    auto out = manager_->downloadOne(Context::Background(), job);
    ASSERT_FALSE(out.error) << out.error->message();
    EXPECT_GE(held_at_first.load(), kExecSize);
    EXPECT_EQ(slurp(out.path), *data);
    EXPECT_EQ(servedStarts({&peer}).size(), resumed ? 8u : 11u);
  }
}

TEST_F(ExecutionTest, RecordedChunksWithoutTheirPartFileAreFetchedAgain) {
  auto data = content(kExecSize);
  ContentPeer peer(data);
  const Job job = jobFor(*data, {peer.Endpoint()});
  prepare(job, *data, {0, 1, 2}, /*write_part=*/false);
  auto out = manager_->downloadOne(Context::Background(), job);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(peer.Served().size(), 11u);
  EXPECT_EQ(slurp(out.path), *data);
}

TEST_F(ExecutionTest, AllChunksCompleteGoesStraightToTheWholeFileCheck) {
  auto data = content(kExecSize);
  ContentPeer peer(data);
  const Job job = jobFor(*data, {peer.Endpoint()});
  std::set<int> all;
  for (int c = 0; c < 11; ++c) all.insert(c);
  prepare(job, *data, all);
  auto out = manager_->downloadOne(Context::Background(), job);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.bytes, 0);
  EXPECT_EQ(peer.Requests(), 0u);

  // The same with a part file altered on disk: the chunk whose bytes no longer match their
  // recorded SHA-256 is fetched again, and no source is blamed for it.
  const Job again = jobFor(*data, {peer.Endpoint()}, "other.bin");
  prepare(again, *data, all);
  std::string bad = *data;
  bad[kTestChunk + 5] ^= 1;
  ASSERT_TRUE(WriteFileAtomic(files().partPath(job.SHA1), AsBytes(bad), {}));
  auto repaired = manager_->downloadOne(Context::Background(), again);
  ASSERT_FALSE(repaired.error) << repaired.error->message();
  EXPECT_EQ(slurp(repaired.path), *data);
  EXPECT_EQ(peer.Served(), (std::vector<ByteRange>{{kTestChunk, 2 * kTestChunk - 1}}));
  EXPECT_TRUE(logged("downloaded chunks no longer match their recorded SHA-256; fetching again"));
  EXPECT_FALSE(logged("download source dropped: it served data that fails verification"));
}

TEST_F(ExecutionTest, AFileOfTheSameNameIsReusedWhenIdenticalAndKeptWhenNot) {
  auto data = content(kExecSize);
  ContentPeer peer(data);
  const Job job = jobFor(*data, {peer.Endpoint()});
  ASSERT_TRUE(EnsureDir(downloads()));
  ASSERT_TRUE(WriteFileAtomic(downloads() / "song.mp3", AsBytes(*data), {}));
  auto same = manager_->downloadOne(Context::Background(), job);
  ASSERT_FALSE(same.error) << same.error->message();
  EXPECT_EQ(same.path, (downloads() / "song.mp3").string());
  EXPECT_FALSE(exists(files().partPath(job.SHA1)));
  EXPECT_FALSE(exists(files().statePath(job.SHA1)));

  ASSERT_TRUE(WriteFileAtomic(downloads() / "song.mp3", AsBytes(std::string("other")), {}));
  auto other = manager_->downloadOne(Context::Background(), job);
  ASSERT_FALSE(other.error) << other.error->message();
  EXPECT_EQ(other.path, (downloads() / "song (2).mp3").string());
  EXPECT_EQ(slurp(downloads() / "song.mp3"), "other");
  EXPECT_EQ(slurp(other.path), *data);
}

TEST_F(ExecutionTest, BusyAndPartialSourcesAreWorkedAround) {
  auto data = content(kExecSize);
  ContentPeer busy(data, PeerOf(PeerKind::kBusy));
  ContentPeer partial(data, PeerOf(PeerKind::kPartial, {0, 4 * kTestChunk - 1}));
  ContentPeer good(data);
  const Job job = jobFor(*data, {busy.Endpoint(), partial.Endpoint(), good.Endpoint()});
  auto out = manager_->downloadOne(Context::Background(), job);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(slurp(out.path), *data);
  EXPECT_GE(busy.Requests(), 1u);
  EXPECT_TRUE(busy.Served().empty());
  for (const ByteRange& r : partial.Served()) EXPECT_LT(r.End, 4 * kTestChunk);
  EXPECT_EQ(servedCount({&busy, &partial, &good}), 11u);
}

TEST_F(ExecutionTest, NoSourceOfAnAllowedFamily) {
  Config c = config();
  c.NetworkMode = "ipv4";
  manager_.reset();
  open(c);
  auto data = content(kExecSize);
  const Job job = jobFor(*data, {"[::1]:6346"});
  auto out = manager_->downloadOne(Context::Background(), job);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "download has no sources compatible with ipv4 network mode");
  // Nothing was fetched; what the run started with stays for a later one.
  EXPECT_TRUE(exists(files().statePath(job.SHA1)));
}

TEST_F(ExecutionTest, AFailingAddressCoolsAndTheSourcesOtherAddressTakesTheChunk) {
  auto data = content(kExecSize);
  ContentPeer good(data);
  // A port nothing listens on: a listener made and closed at once.
  std::string dead;
  {
    auto l = net::TcpListener::Listen("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(l);
    dead = "127.0.0.1:" + std::to_string((*l)->Port());
  }
  Job job = jobFor(*data, {dead});
  job.Sources[0].Endpoints = {dead, good.Endpoint()};
  auto out = manager_->downloadOne(Context::Background(), job);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(good.Served().size(), 11u);
  EXPECT_TRUE(logged("download source endpoint unreachable; cooling endpoint before retry"));
}

TEST_F(ExecutionTest, AnAlternateLocationBecomesASource) {
  auto data = content(kExecSize);
  ContentPeer learned(data);
  // The first peer names the second and serves slowly, so the second takes chunks too.
  ContentPeerOptions slow;
  slow.delay = milliseconds(150);
  slow.extra_headers = {{"X-Alt", learned.Endpoint()}};
  ContentPeer first(data, slow);
  std::vector<std::vector<Source>> changes;
  Mutex mu;
  Config c = config();
  c.OnSourcesChanged = [&](const ContentID&, const std::vector<Source>& s) {
    MutexLock lock(mu);
    changes.push_back(s);
  };
  manager_.reset();
  open(c);
  const Job job = jobFor(*data, {first.Endpoint()});
  auto out = manager_->downloadOne(Context::Background(), job);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_FALSE(learned.Served().empty());
  EXPECT_TRUE(logged("download mesh learned alternate locations"));
  MutexLock lock(mu);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().size(), 2u);
}

TEST_F(ExecutionTest, ALearnedSourceReachesTheResumeStateWhileNoChunkArrives) {
  auto data = content(kExecSize);
  ContentPeer other(data, PeerOf(PeerKind::kBusy));
  ContentPeerOptions naming = PeerOf(PeerKind::kBusy);
  naming.extra_headers = {{"X-Alt", other.Endpoint()}};
  ContentPeer first(data, naming);
  const Job job = jobFor(*data, {first.Endpoint()});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { (void)manager_->downloadOne(ctx, job); });
  // Both sources stay busy: the learned one is written without any chunk to record.
  EXPECT_TRUE(marlix::testing::Eventually([&] {
    auto state = files().readResumeState(ContentIDOf(job));
    return state && state->job.Sources.size() == 2;
  }));
  cancel();
  run.join();
}

TEST_F(ExecutionTest, CancellationKeepsEveryCompletedChunkRecorded) {
  auto data = content(kExecSize);
  std::atomic<int> replies{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  ContentPeer peer(data, marlix::testing::GatedPeer([&, cancel = cancel](ByteRange) {
                     // The fourth reply ends the download first.
                     if (++replies == 4) cancel();
                   }));
  const Job job = jobFor(*data, {peer.Endpoint()});
  auto out = manager_->downloadOne(ctx, job);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(ErrCanceled())) << out.error->message();
  EXPECT_TRUE(exists(files().partPath(job.SHA1)));
  auto state = files().readResumeState(ContentIDOf(job));
  ASSERT_TRUE(state);
  const std::int64_t recorded = detail::completedBytes(*state);
  EXPECT_EQ(recorded, out.bytes);
  EXPECT_GE(recorded, kTestChunk);
  EXPECT_LT(recorded, kExecSize);
  for (std::size_t i = 0; i < state->CompletedChunks.size(); ++i) {
    if (!state->CompletedChunks[i]) continue;
    EXPECT_EQ(state->ChunkSHA256[i], chunkSha256(*data, static_cast<int>(i), kExecSize));
    EXPECT_EQ(state->ChunkSources[i], "endpoint:" + peer.Endpoint() + "|0");
    EXPECT_TRUE(state->ShareableChunks[i]);
  }
}

// Chunks of several sources land out of order and are hashed by several threads, each
// recorded with the SHA-256 of its own bytes, and the part file holds them.
TEST_F(ExecutionTest, ChunksOfSeveralSourcesAreRecordedWithTheirOwnBytesSha256) {
  constexpr std::int64_t kSize = 40 * kTestChunk + 7;
  auto data = content(kSize, 3);
  std::atomic<int> replies{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto gate = [&, cancel = cancel](ByteRange) {
    if (++replies == 25) cancel();
  };
  ContentPeer a(data, marlix::testing::GatedPeer(gate));
  ContentPeer b(data, marlix::testing::GatedPeer(gate));
  ContentPeer c(data, marlix::testing::GatedPeer(gate));
  const Job job = jobFor(*data, {a.Endpoint(), b.Endpoint(), c.Endpoint()});
  auto out = manager_->downloadOne(ctx, job);
  ASSERT_TRUE(out.error);
  auto state = files().readResumeState(ContentIDOf(job));
  ASSERT_TRUE(state);
  auto part = ReadFileBytes(files().partPath(job.SHA1), 2 * kSize);
  ASSERT_TRUE(part) << part.error().message();
  ASSERT_EQ(std::ssize(*part), kSize);
  const std::string on_disk(part->begin(), part->end());
  int recorded = 0;
  for (std::size_t i = 0; i < state->CompletedChunks.size(); ++i) {
    if (!state->CompletedChunks[i]) continue;
    ++recorded;
    const int chunk = static_cast<int>(i);
    EXPECT_EQ(state->ChunkSHA256[i], chunkSha256(*data, chunk, kSize)) << "chunk " << chunk;
    EXPECT_EQ(chunkSha256(on_disk, chunk, kSize), state->ChunkSHA256[i]) << "chunk " << chunk;
  }
  EXPECT_GE(recorded, 3);
}

TEST_F(ExecutionTest, TheResumeStateIsNotRewrittenWhileNothingChanges) {
  auto data = content(kExecSize);
  ContentPeer busy(data, PeerOf(PeerKind::kBusy));
  const Job job = jobFor(*data, {busy.Endpoint()});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Active, so the run re-reads the active job's sources at every wake-up.
  manager_->beginActive(job, [cancel = cancel] { cancel(); });
  std::thread run([&, ctx = ctx] { (void)manager_->downloadOne(ctx, job); });
  const fs::path state = files().statePath(job.SHA1);
  // Asked again after its hold: the loop has dealt with the first answer, and whatever
  // that answer changed is written by now.
  ASSERT_TRUE(marlix::testing::Eventually([&] { return busy.Requests() >= 2; }));
  const std::string before = slurp(state);
  // The busy source is asked again after each hold; the loop wakes many times meanwhile.
  ASSERT_TRUE(marlix::testing::Eventually([&] { return busy.Requests() >= 4; }));
  EXPECT_EQ(slurp(state), before);
  cancel();
  run.join();
}

// Steps a test releases one at a time to the peers' handlers.
class Steps {
 public:
  void Release() {
    {
      MutexLock lock(mu_);
      ++released_;
    }
    cv_.notify_all();
  }
  // Waits until step `n` (from 1) is released; false when the test is over first.
  bool Await(int n) {
    MutexLock lock(mu_);
    return cv_.wait_for(lock.Native(), marlix::testing::kHangGuard, [&] {
      return released_ >= n || done_;
    }) && !done_;
  }
  void End() {
    {
      MutexLock lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  int released_ = 0;
  bool done_ = false;
};

// A slow source: the figure a running download shows rises with the bytes of a chunk as
// they arrive, not once per chunk, and drops the bytes of a fetch that failed.
TEST_F(ExecutionTest, ProgressCountsBytesAsTheyArriveAndDropsThoseOfAFailedFetch) {
  auto data = content(kTestChunk);  // one chunk: one request at a time
  constexpr std::int64_t kSlice = 1000;
  Steps steps;
  std::atomic<int> requests{0};
  // The first request overall gets a slice, another slice, then a hang-up; the next one
  // (the other source: the first one's address cools) waits, then gets the whole chunk.
  auto handler = [&](const PeerRequest&, PeerLink& link) {
    const std::string head =
        PeerReply("206 Partial Content",
                  {{"Content-Range", fmt::format("bytes 0-{}/{}", kTestChunk - 1, kTestChunk)},
                   {"Content-Length", std::to_string(kTestChunk)}});
    if (++requests == 1) {
      link.Write(head);
      for (int step = 1; step <= 3; ++step) {
        if (!steps.Await(step)) break;
        if (step < 3) link.Write(std::string_view(*data).substr((step - 1) * kSlice, kSlice));
      }
      link.Close();
      return;
    }
    if (!steps.Await(4)) {
      link.Close();
      return;
    }
    link.Write(head);
    link.Write(*data);
  };
  ScriptedPeer a(handler), b(handler);
  ScopeExit release_peers([&] { steps.End(); });  // before the peers wait for their handlers
  const Job job = jobFor(*data, {a.Endpoint(), b.Endpoint()});
  auto shown = [&] {
    Snapshot snap = manager_->TakeSnapshot();
    return snap.Queue.empty() ? std::int64_t{-1} : snap.Queue[0].Completed;
  };
  startRun();
  ASSERT_TRUE(manager_->Enqueue(job));
  for (int step = 1; step <= 2; ++step) {
    steps.Release();
    EXPECT_TRUE(marlix::testing::Eventually([&] { return shown() == step * kSlice; }))
        << "after slice " << step << " the row shows " << shown();
  }
  steps.Release();  // the hang-up: those bytes are lost
  EXPECT_TRUE(marlix::testing::Eventually([&] { return requests.load() == 2 && shown() == 0; }))
      << "after the failed fetch the row shows " << shown();
  steps.Release();
  const Event done = waitEvent("completed", job.SHA1);
  steps.End();
  EXPECT_EQ(done.Completed, kTestChunk);
  EXPECT_EQ(slurp(done.Path), *data);
}

}  // namespace
}  // namespace marlix::downloads
