// The detail view of one download and the multi-source probe.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "downloads/detail/download_fixture_testing.h"

namespace marlix::downloads {
namespace {

using marlix::testing::ContentPeer;
using marlix::testing::PeerKind;
using marlix::testing::PeerOf;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks two read-only views of the download manager through real state files and local peers. The
// detail tests put a job into the manager, or a hand-edited resume state on disk, and compare what
// DetailOf returns field by field; the active one also feeds it live run values and moves a fake
// clock, so the age limits are exact. The probe tests start peers with the same or different
// content, run Probe on a job naming them, and check the report, which is filled in even when the
// probe ends in an error.
constexpr std::int64_t kDetailChunk = 524288;
constexpr std::int64_t kDetailSize = 1048577;  // three chunks, the last of one byte

// Opens the manager with a small chunk size and a clock the test moves by hand, so piece bounds
// and sample ages come out as exact numbers.
class DetailViewTest : public testing::DownloadFixture {
 protected:
  void SetUp() override {
    Config c = config();
    c.ChunkSize = kDetailChunk;
    c.clock = &clock_;
    open(c);
  }
  // The manager's threads read the clock until it is gone: it goes first, while the clock,
  // a member of this class and so destroyed before the fixture's, still lives.
  void TearDown() override {
    DownloadFixture::TearDown();
    manager_.reset();
  }
  // The two sources differ in what identifies them: the first has no servent ID and is keyed by
  // endpoint and index, the second is keyed by its servent ID although it has an endpoint too.
  // Fields left unset here are checked for their empty values later.
  Job twoSourceJob() {
    Job job{"song.mp3", kDetailSize, marlix::testing::Base32SHA1("x"), {}};
    Source a;
    a.Endpoint = "127.0.0.1:1000";
    a.Index = 7;
    a.SpeedKbps = 300;
    a.Vendor = "MRLX";
    a.MeshGood = true;
    Source b;
    b.Endpoint = "127.0.0.1:2000";
    b.ServentID[15] = 0xAB;
    b.Nickname = "bob";
    job.Sources = {a, b};
    return job;
  }

  // 438000 hours past the zero time, so stepping a second back from Now() still gives an ordinary
  // time.
  FakeClock clock_{Time{} + std::chrono::hours(24 * 365 * 50)};
};

TEST_F(DetailViewTest, AQueuedDownloadShowsItsStateOnly) {
  const Job job = twoSourceJob();
  ASSERT_TRUE(manager_->Enqueue(job));
  const ContentID id = ContentIDOf(job);
  auto state = files().readResumeState(id);
  ASSERT_TRUE(state);
  // Marks the one-byte last chunk complete in the stored state alone; no bytes are fetched, so the
  // detail asserted below has to come from that state.
  state->CompletedChunks[2] = true;
  state->ChunkSources[2] = "endpoint:127.0.0.1:1000|7";
  ASSERT_TRUE(files().persistState(*state));

  // Asks with the SHA-1 in lower case; the answer must still carry the ID in its original form.
  auto d = manager_->DetailOf(ContentID{AsciiToLower(id.SHA1), id.Size});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->ContentID, id.String());
  EXPECT_EQ(d->ChunkSize, kDetailChunk);
  EXPECT_EQ(d->Completed, 1);  // the last piece holds one byte
  EXPECT_EQ(d->KnownSources, 2);
  EXPECT_EQ(d->ActiveSources, 0);
  EXPECT_EQ(d->TotalSpeedBps, 0);
  ASSERT_EQ(d->Pieces.size(), 3u);
  // Chunk 2 starts at 2 * 524288 = 1048576, and the end is inclusive, so a one-byte piece starts
  // and ends at the same offset.
  EXPECT_EQ(d->Pieces[2].Start, 1048576);
  EXPECT_EQ(d->Pieces[2].End, 1048576);
  EXPECT_EQ(d->Pieces[2].Status, "complete");
  EXPECT_EQ(d->Pieces[2].SourceKey, "endpoint:127.0.0.1:1000|7");
  EXPECT_EQ(d->Pieces[0].Status, "missing");
  for (const SourceDetail& s : d->Sources) EXPECT_EQ(s.Status, "idle");

  // Each source as the job knows it: the run's fields only where it has them.
  ASSERT_EQ(d->Sources.size(), 2u);
  const SourceDetail& a = d->Sources[0];
  EXPECT_EQ(a.Key, "endpoint:127.0.0.1:1000|7");
  EXPECT_EQ(a.Endpoint, "127.0.0.1:1000");
  EXPECT_EQ(a.Index, 7u);
  EXPECT_EQ(a.ServentID, "");
  EXPECT_EQ(a.SpeedKbps, 300u);
  EXPECT_EQ(a.LiveBps, 0);
  EXPECT_FALSE(a.Active);
  EXPECT_EQ(a.Vendor, "MRLX");
  EXPECT_EQ(a.Nickname, "");
  EXPECT_TRUE(a.MeshGood);
  EXPECT_FALSE(a.Partial);
  const SourceDetail& b = d->Sources[1];
  // The key spells the servent ID in lower case, while the ServentID field shows the same bytes in
  // upper case.
  EXPECT_EQ(b.Key, "servent:000000000000000000000000000000ab");
  EXPECT_EQ(b.Endpoint, "127.0.0.1:2000");
  EXPECT_EQ(b.Index, 0u);
  EXPECT_EQ(b.ServentID, "000000000000000000000000000000AB");
  EXPECT_EQ(b.SpeedKbps, 0u);
  EXPECT_EQ(b.Vendor, "");
  EXPECT_EQ(b.Nickname, "bob");
  EXPECT_FALSE(b.MeshGood);
  EXPECT_EQ(d->Name, "song.mp3");
  EXPECT_EQ(d->Size, 1048577);
  EXPECT_EQ(d->Pieces[0].Start, 0);
  EXPECT_EQ(d->Pieces[0].End, 524287);
  EXPECT_EQ(d->Pieces[0].SourceKey, "");
  EXPECT_EQ(d->Pieces[1].Start, 524288);
  EXPECT_EQ(d->Pieces[1].End, 1048575);
  EXPECT_EQ(d->Pieces[1].Status, "missing");
  EXPECT_TRUE(d->Dropped.empty());
}

TEST_F(DetailViewTest, Refusals) {
  const Job job = twoSourceJob();
  const ContentID id = ContentIDOf(job);
  // Asked before Enqueue, so there is no state file for this content yet.
  EXPECT_EQ(manager_->DetailOf(id).error().message(),
            fmt::format("download {} has no resumable state", id.String()));
  EXPECT_FALSE(manager_->DetailOf(ContentID{"nope", 5}));
  ASSERT_TRUE(manager_->Enqueue(job));
  // Each edit gives a state that still decodes but cannot describe this content: a chunk size of
  // zero, a fourth completion flag for three chunks, or a size of 1048578 where the ID says
  // 1048577.
  for (auto edit : std::vector<std::function<void(detail::ResumeState&)>>{
           [](detail::ResumeState& s) { s.ChunkSize = 0; },
           [](detail::ResumeState& s) { s.CompletedChunks.push_back(false); },
           [](detail::ResumeState& s) { s.job.Size += 1; },
       }) {
    auto state = files().readResumeState(id);
    ASSERT_TRUE(state);
    edit(*state);
    ASSERT_TRUE(WriteFileAtomic(files().statePath(id.SHA1),
                                AsBytes(detail::encodeResumeState(*state)), {}));
    EXPECT_EQ(manager_->DetailOf(id).error().message(),
              "download detail state does not match requested content identity");
  }
  // A cut-off JSON object fails earlier, in decoding, and so gets a different message from the
  // mismatches above.
  ASSERT_TRUE(WriteFileAtomic(files().statePath(id.SHA1), AsBytes(std::string("{")), {}));
  EXPECT_TRUE(manager_->DetailOf(id).error().message().starts_with("decode download detail: "));
}

TEST_F(DetailViewTest, AnActiveDownloadShowsItsLiveFields) {
  const Job job = twoSourceJob();
  const ContentID id = ContentIDOf(job);
  // The stored state knows two sources; the third is only in the job handed to beginActive, so
  // seeing it in the detail proves that the run's own source list is used.
  ASSERT_TRUE(files().loadOrCreateStateWithSequence(job, 1));
  Job live = job;
  Source learned;
  learned.Endpoint = "127.0.0.1:3000";
  live.Sources.push_back(learned);
  manager_->beginActive(live, [] {});
  const std::string a = "endpoint:127.0.0.1:1000|7";
  const std::string b = "servent:000000000000000000000000000000ab";
  const std::string c = "endpoint:127.0.0.1:3000|0";
  // One source holds two chunks at once, yet ActiveSources below must count it once.
  manager_->setActiveInFlight(id, 1, a, true);
  manager_->setActiveInFlight(id, 0, a, true);
  // The retry time is already a second in the past, so the status falls back to idle, but the
  // endpoint given here still replaces the job's port 2000.
  manager_->setActiveSourceRuntime(id, b, "retrying", "127.0.0.1:2001", clock_.Now() - seconds(1));
  manager_->setActiveSourcePartial(id, c, true);
  manager_->updateSourceSpeed(id, a, 1000, seconds(1));
  // Ages the first speed sample to exactly 8 s before the second is taken: 1000 + 500 gives the
  // total of 1500.
  clock_.Advance(seconds(8));
  manager_->updateSourceSpeed(id, c, 500, seconds(1));
  manager_->setActiveSourceRuntime(id, c, "retrying", "", clock_.Now() + seconds(1));

  auto d = manager_->DetailOf(id);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->Sources.size(), 3u);
  EXPECT_EQ(d->Sources[0].Status, "downloading");
  EXPECT_TRUE(d->Sources[0].Active);
  EXPECT_EQ(d->Sources[0].LiveBps, 1000);   // exactly 8 s old: still counts
  EXPECT_EQ(d->Sources[1].Status, "idle");  // its retry time has passed
  EXPECT_EQ(d->Sources[1].Endpoint, "127.0.0.1:2001");
  EXPECT_EQ(d->Sources[2].Status, "retrying");
  EXPECT_EQ(d->Sources[2].Endpoint, "127.0.0.1:3000");  // blank runtime endpoint
  EXPECT_TRUE(d->Sources[2].Partial);
  EXPECT_EQ(d->ActiveSources, 1);
  EXPECT_EQ(d->TotalSpeedBps, 1500);
  EXPECT_EQ(d->Pieces[0].Status, "downloading");
  EXPECT_EQ(d->Pieces[1].SourceKey, a);
  EXPECT_EQ(d->Pieces[2].Status, "missing");

  // The first sample is now 8.001 s old and drops out, leaving the 500 of the sample that is 1 ms
  // old.
  clock_.Advance(milliseconds(1));
  d = manager_->DetailOf(id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Sources[0].LiveBps, 0);
  EXPECT_EQ(d->TotalSpeedBps, 500);
}

class ProbeTest : public testing::DownloadFixture {
 protected:
  void SetUp() override { open(); }
};

TEST_F(ProbeTest, TwoOfThreePeersServeTheSameFileAndSplitTheNextRanges) {
  auto data = content(10000);
  ContentPeer a(data), b(data);
  // Same size but other bytes, so only comparing the samples can tell this peer apart.
  ContentPeer odd(content(10000, 2));
  Job job = jobFor(*data, {a.Endpoint(), odd.Endpoint(), b.Endpoint()});
  // Fastest first: the first sample that arrives is the one the others are compared with.
  job.Sources[0].SpeedKbps = 300;
  job.Sources[2].SpeedKbps = 200;
  auto out = manager_->Probe(Context::Background(), job);
  ASSERT_FALSE(out.error) << out.error->message();
  const ProbeReport& r = out.report;
  EXPECT_EQ(r.CandidateSources, 3);
  EXPECT_EQ(r.MatchingSources, 2);
  EXPECT_EQ(r.DistinctEndpoints, 2);
  // The peers differ by port only, so two endpoints share one address.
  EXPECT_EQ(r.DistinctIPs, 1);
  EXPECT_EQ(r.DistributedSources, 2);
  // Three 1 KiB samples, one per candidate, plus one 1 KiB range from each of the two matching
  // sources.
  EXPECT_EQ(r.NetworkBytes, 5 * 1024);
  ASSERT_EQ(r.Sources.size(), 3u);
  // Rows are ordered by endpoint, not by job order, so the loop below finds the odd peer by its
  // endpoint.
  EXPECT_TRUE(std::is_sorted(r.Sources.begin(), r.Sources.end(),
                             [](auto& x, auto& y) { return x.Endpoint < y.Endpoint; }));
  for (const ProbeSourceReport& row : r.Sources) {
    EXPECT_EQ(row.IdentityMatch, row.Endpoint != odd.Endpoint()) << row.Endpoint;
    EXPECT_EQ(row.SampleSHA256.size(), 64u);
  }
  // Nothing was written.
  EXPECT_FALSE(exists(files().statePath(job.SHA1)));
}

TEST_F(ProbeTest, Refusals) {
  auto data = content(10000);
  ContentPeer a(data), b(data);
  // Holds bytes 0 to 1023 only: enough to match the sample, but not to serve a later range.
  ContentPeer first_kib_only(data, PeerOf(PeerKind::kPartial, {0, 1023}));
  const std::string dead = "127.0.0.1:9";

  // One byte short of 3 KiB, the room needed for the sample and one further range for each of two
  // sources.
  auto small = content(3071);
  EXPECT_EQ(manager_->Probe(Context::Background(), jobFor(*small, {a.Endpoint(), b.Endpoint()}))
                .error->message(),
            "file size 3071 is too small for bounded multisource probe");
  EXPECT_EQ(manager_->Probe(Context::Background(), jobFor(*data, {a.Endpoint()})).error->message(),
            "multisource probe requires at least two usable sources");

  // Two candidates pass the count check, but only one answers; the failed one still gets its row
  // in the report.
  auto one = manager_->Probe(Context::Background(), jobFor(*data, {a.Endpoint(), dead}));
  ASSERT_TRUE(one.error);
  EXPECT_EQ(one.error->message(), "fewer than two sources returned an identical probe range");
  EXPECT_EQ(one.report.MatchingSources, 1);
  ASSERT_EQ(one.report.Sources.size(), 2u);

  // Two match, but one of them cannot deliver its distribution range.
  auto split = manager_->Probe(Context::Background(),
                               jobFor(*data, {a.Endpoint(), first_kib_only.Endpoint()}));
  ASSERT_TRUE(split.error);
  EXPECT_TRUE(split.error->message().starts_with(
      "distribution phase used only 1 source(s): " + first_kib_only.Endpoint() + ": "))
      << split.error->message();
  EXPECT_EQ(split.report.DistributedSources, 1);

  Config c = config();
  // In this mode the IPv6 endpoint is not usable, so two listed sources count as one and the
  // refusal is the same as for a single source.
  c.NetworkMode = "ipv4";
  manager_.reset();
  open(c);
  EXPECT_EQ(manager_->Probe(Context::Background(), jobFor(*data, {a.Endpoint(), "[::1]:6346"}))
                .error->message(),
            "multisource probe requires at least two usable sources");
}

}  // namespace
}  // namespace marlix::downloads
