// A whole download over loopback: a random 20 MiB file served by four scripted peers
// (busy, partial, corrupt once, good) and by a poisoner among two honest peers, checked
// against sha1sum; a download stopped and resumed by a new manager; and one killed with
// SIGKILL in a child process and resumed.
// The test-only switch of the manager admits loopback sources.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/temp_dir_testing.h"
#include "base/text.h"
#include "downloads/detail/content_peer_testing.h"
#include "downloads/detail/sources.h"
#include "downloads/detail/state_files.h"
#include "downloads/manager.h"
#include "downloads/manager_run.h"
#include "downloads/whole_download_config_testing.h"
#include "lab/process.h"

namespace marlix::downloads {
namespace {

namespace fs = std::filesystem;
using marlix::testing::ContentPeer;
using marlix::testing::ContentPeerOptions;
using marlix::testing::PeerKind;
using marlix::testing::PeerOf;
using marlix::testing::Turnstile;
using std::chrono::seconds;

constexpr std::int64_t kFileSize = 20 << 20;
constexpr std::int64_t kChunk = kWholeDownloadChunk;
constexpr int kChunks = kFileSize / kChunk;

// sha1sum's hex digest of a file.
std::string sha1sum(const fs::path& path) {
  auto out = lab::RunProgram({"sha1sum", path.string()});
  EXPECT_TRUE(out) << out.error().message();
  return out ? std::string(out->substr(0, 40)) : std::string();
}

class WholeDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    data_ = std::make_shared<const std::string>(
        marlix::testing::PatternContent(kFileSize, (std::uint64_t{seed()} << 32) | seed()));
    const fs::path source = dir_ / "source.bin";
    ASSERT_TRUE(WriteFileAtomic(source, AsBytes(*data_), {}));
    want_hex_ = sha1sum(source);
    ASSERT_EQ(want_hex_.size(), 40u);
    auto digest = DecodeHex(want_hex_);
    ASSERT_TRUE(digest);
    sha1_ = EncodeBase32(*digest);
  }
  void TearDown() override {
    turnstile_.Open();
    stop();
  }

  void start() {
    auto m = Manager::New(WholeDownloadConfig((dir_ / "downloads").string(),
                                              (dir_ / "data" / "download-state").string()),
                          Logger());
    ASSERT_TRUE(m) << m.error().message();
    manager_ = std::move(*m);
    run_ = std::make_unique<marlix::testing::ManagerRun>(*manager_);
  }
  void stop() {
    run_.reset();
    manager_.reset();
  }
  Job job(const std::vector<const ContentPeer*>& peers) {
    Job j{"random.bin", kFileSize, sha1_, {}};
    for (const ContentPeer* p : peers) {
      Source s;
      s.Endpoint = p->Endpoint();
      j.Sources.push_back(s);
    }
    return j;
  }
  // The next "completed" or "failed" event. Only a hang outlasts the guard: a download of
  // the file over loopback takes seconds.
  Event outcome() {
    const auto until = std::chrono::steady_clock::now() + seconds(300);
    for (;;) {
      auto e = manager_->Events().PopUntil(Context::Background(), until);
      if (!e) {
        ADD_FAILURE() << "the download did not end";
        return {};
      }
      if (e->Type == "completed" || e->Type == "failed" || e->Type == "paused") return *e;
    }
  }
  fs::path partPath() { return dir_ / "downloads" / (".marlix-" + sha1_ + ".part"); }
  fs::path statePath() { return dir_ / "data" / "download-state" / (sha1_ + ".json"); }
  bool exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  }
  // The chunks the resume state on disk records as complete.
  std::set<std::int64_t> recorded() {
    std::set<std::int64_t> out;
    auto text = ReadFileText(statePath(), detail::kMaxStateFileBytes);
    if (!text) return out;
    auto state = detail::decodeResumeState(*text);
    if (!state) return out;
    for (std::size_t i = 0; i < state->CompletedChunks.size(); ++i)
      if (state->CompletedChunks[i]) out.insert(static_cast<std::int64_t>(i) * kChunk);
    return out;
  }
  // What a peer was asked from request `from` on.
  static std::vector<ByteRange> askedSince(const ContentPeer& p, std::size_t from) {
    auto all = p.Asked();
    return {all.begin() + std::min(from, all.size()), all.end()};
  }
  ContentPeerOptions gated() {
    ContentPeerOptions o;
    o.before_reply = [this](ByteRange) { turnstile_.Pass(); };
    return o;
  }
  // After a stop: a new manager completes the download, asking only for chunks the state
  // did not record, each once.
  void resumeAndCheck(const std::vector<const ContentPeer*>& peers) {
    const std::set<std::int64_t> held = recorded();
    ASSERT_GE(held.size(), 10u);
    ASSERT_LT(held.size(), static_cast<std::size_t>(kChunks));
    std::vector<std::size_t> before;
    for (const ContentPeer* p : peers) before.push_back(p->Asked().size());
    turnstile_.Open();
    start();
    const Event done = outcome();
    ASSERT_EQ(done.Type, "completed") << done.Error;
    EXPECT_EQ(sha1sum(done.Path), want_hex_);
    std::multiset<std::int64_t> asked;
    for (std::size_t i = 0; i < peers.size(); ++i)
      for (const ByteRange& r : askedSince(*peers[i], before[i])) asked.insert(r.Start);
    for (std::int64_t start : asked) EXPECT_FALSE(held.contains(start)) << start;
    EXPECT_EQ(asked.size(), kChunks - held.size());
    EXPECT_EQ(std::set<std::int64_t>(asked.begin(), asked.end()).size(), asked.size());
  }

  marlix::testing::TempDir dir_;
  std::shared_ptr<const std::string> data_;
  std::string want_hex_;
  std::string sha1_;
  Turnstile turnstile_{10};
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<marlix::testing::ManagerRun> run_;
};

TEST_F(WholeDownloadTest, FourScriptedPeers) {
  ContentPeer busy(data_, PeerOf(PeerKind::kBusy));
  ContentPeer partial(data_, PeerOf(PeerKind::kPartial, {0, kFileSize / 2 - 1}));
  ContentPeer corrupt(data_, PeerOf(PeerKind::kCorruptOnce));
  ContentPeer good(data_);
  Job j = job({&busy, &partial, &corrupt, &good});
  j.Sources[2].SpeedKbps = 1000;  // asked first: its corrupted reply is chunk 0
  start();
  ASSERT_TRUE(manager_->Enqueue(j));
  // The whole-file check finds the corrupted chunk; the corrupting source's chunks are
  // fetched from the others, and the download completes without it.
  const Event done = outcome();
  ASSERT_EQ(done.Type, "completed") << done.Error;
  EXPECT_EQ(sha1sum(done.Path), want_hex_);
  EXPECT_FALSE(exists(partPath()));
  EXPECT_FALSE(exists(statePath()));
  EXPECT_GE(busy.Requests(), 1u);
  EXPECT_TRUE(busy.Served().empty());
  for (const ByteRange& r : partial.Served()) EXPECT_LT(r.End, kFileSize / 2);
  const auto dropped = manager_->droppedSourcesOf(ContentID{sha1_, kFileSize});
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].Endpoint, corrupt.Endpoint());
  const Snapshot view = manager_->TakeSnapshot();
  EXPECT_EQ(view.CompletedJobs, 1u);
  EXPECT_EQ(view.FailedJobs, 0u);
}

TEST_F(WholeDownloadTest, APoisonerAmongTwoHonestSourcesIsDroppedAndTheFileArrives) {
  ContentPeer honest_a(data_), honest_b(data_);
  ContentPeer poisoner(data_, marlix::testing::PoisonPeer());
  Job j = job({&honest_a, &poisoner, &honest_b});
  j.Sources[1].SpeedKbps = 1000;  // the poisoner is asked first and most
  start();
  ASSERT_TRUE(manager_->Enqueue(j));
  const Event done = outcome();
  ASSERT_EQ(done.Type, "completed") << done.Error;
  EXPECT_EQ(sha1sum(done.Path), want_hex_);
  EXPECT_FALSE(poisoner.Served().empty());
  const auto dropped = manager_->droppedSourcesOf(ContentID{sha1_, kFileSize});
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].Endpoint, poisoner.Endpoint());
  // Offered again, as a search would, it is not taken back.
  auto again = manager_->Enqueue(job({&poisoner}));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrNoUsableSources())) << again.error().message();
}

TEST_F(WholeDownloadTest, OnlyTheCorruptSourceEndsInTheIntegrityError) {
  ContentPeer corrupt(data_, PeerOf(PeerKind::kCorruptOnce));
  start();
  ASSERT_TRUE(manager_->Enqueue(job({&corrupt})));
  const Event e = outcome();
  ASSERT_EQ(e.Type, "failed");
  EXPECT_TRUE(e.Error.starts_with("integrity check failed: ")) << e.Error;
  EXPECT_NE(e.Error.find("/" + sha1_), std::string::npos) << e.Error;
  EXPECT_NE(e.Error.find(detail::kNoHonestSourceLeft), std::string::npos) << e.Error;
  // Nobody else could vouch for its chunks: it is dropped, and the download stays on disk
  // for a later attempt with other sources.
  EXPECT_TRUE(exists(partPath()));
  EXPECT_TRUE(exists(statePath()));
  EXPECT_TRUE(recorded().empty());
  EXPECT_EQ(corrupt.Served().size(), static_cast<std::size_t>(kChunks));
}

TEST_F(WholeDownloadTest, AStoppedManagerIsResumedByTheNextOne) {
  ContentPeer a(data_, gated()), b(data_, gated());
  start();
  ASSERT_TRUE(manager_->Enqueue(job({&a, &b})));
  ASSERT_TRUE(marlix::testing::Eventually([&] { return recorded().size() >= 10; }, seconds(120)));
  run_->Cancel();
  const Event paused = outcome();
  EXPECT_EQ(paused.Type, "paused");
  EXPECT_FALSE(paused.Error.empty());
  stop();
  EXPECT_TRUE(exists(partPath()));
  resumeAndCheck({&a, &b});
}

TEST_F(WholeDownloadTest, AKilledProcessLosesNothing) {
  ContentPeer a(data_, gated()), b(data_, gated());
  auto child = lab::Process::Start({MARLIX_DOWNLOAD_CHILD, (dir_ / "downloads").string(),
                                    (dir_ / "data" / "download-state").string(), "random.bin",
                                    std::to_string(kFileSize), sha1_, a.Endpoint(), b.Endpoint()});
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(marlix::testing::Eventually([&] { return recorded().size() >= 10; }, seconds(120)))
      << (*child)->Output();
  (*child)->Kill(SIGKILL);
  auto code = (*child)->Wait(seconds(120));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128 + SIGKILL);
  // The next manager recovers the download from the state folder by itself.
  resumeAndCheck({&a, &b});
}

}  // namespace
}  // namespace marlix::downloads
