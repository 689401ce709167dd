// A download whose whole file does not match its SHA-1 looks for the source that lied
// instead of failing: loopback sources that poison some or all of the ranges they serve,
// alone, among honest ones, or together.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "downloads/detail/chunk_schedule.h"
#include "downloads/detail/download_fixture_testing.h"
#include "downloads/detail/sources.h"

namespace marlix::downloads {
namespace {

using marlix::testing::ContentPeer;
using marlix::testing::ContentPeerOptions;
using marlix::testing::PoisonPeer;
using testing::kTestChunk;

constexpr std::int64_t kSize = 10 * kTestChunk + 100;  // 11 chunks, the last one short
constexpr int kChunks = 11;

std::string keyOf(const std::string& endpoint) { return "endpoint:" + endpoint + "|0"; }

ByteRange chunk(int c) { return detail::chunkBounds(c, kTestChunk, kSize); }

// What a peer with `options` serves for `range` of `data`.
std::string servedBy(const ContentPeerOptions& options, const std::string& data, ByteRange range) {
  std::string body = data.substr(range.Start, range.End - range.Start + 1);
  if (options.poison && options.poison(range)) {
    for (char& c : body) c = static_cast<char>(c ^ options.poison_mask);
  }
  return body;
}

class LiarSearchTest : public testing::DownloadFixture {
 protected:
  void SetUp() override { open(); }

  // Every chunk complete, chunk c as supplied by the peer named by letter c of `suppliers`
  // (its bytes, SHA-256 and source key), the way an earlier run would have left it.
  void prepare(const Job& job, const std::string& data, std::string_view suppliers,
               const std::map<char, const ContentPeer*>& peers,
               const std::map<char, ContentPeerOptions>& options) {
    ASSERT_EQ(suppliers.size(), static_cast<std::size_t>(kChunks));
    auto state = files().loadOrCreateStateWithSequence(job, 1);
    ASSERT_TRUE(state) << state.error().message();
    std::string part(data.size(), '\0');
    for (int c = 0; c < kChunks; ++c) {
      const char who = suppliers[c];
      const std::string bytes = servedBy(options.at(who), data, chunk(c));
      part.replace(chunk(c).Start, bytes.size(), bytes);
      state->CompletedChunks[c] = true;
      state->ChunkSources[c] = keyOf(peers.at(who)->Endpoint());
      state->ChunkSHA256[c] = EncodeHex(Sha256(AsBytes(bytes)));
      state->ShareableChunks[c] = true;
    }
    ASSERT_TRUE(files().persistState(*state));
    ASSERT_TRUE(WriteFileAtomic(files().partPath(job.SHA1), AsBytes(part), {}));
  }

  std::set<std::string> droppedKeys(const Job& job) {
    std::set<std::string> out;
    for (const detail::DroppedSource& d : manager_->droppedSourcesOf(ContentIDOf(job)))
      out.insert(d.Key);
    return out;
  }
  std::vector<std::string> logLines(std::string_view message) {
    std::vector<std::string> out;
    for (const std::string& line : log_->Lines()) {
      if (line.find(fmt::format("\"msg\":\"{}\"", message)) != std::string::npos)
        out.push_back(line);
    }
    return out;
  }
  static constexpr std::string_view kDropped =
      "download source dropped: it served data that fails verification";
};

TEST_F(LiarSearchTest, APoisonerAmongTwoHonestSourcesIsDroppedAndTheDownloadCompletes) {
  auto data = content(kSize);
  ContentPeer a(data), b(data), poisoner(data, PoisonPeer());
  const Job job = jobFor(*data, {a.Endpoint(), b.Endpoint(), poisoner.Endpoint()});
  auto out = manager_->downloadOne(Context::Background(), job);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(slurp(out.path), *data);
  // Each source is new at first, so the poisoner was given chunks.
  EXPECT_FALSE(poisoner.Served().empty());
  EXPECT_EQ(droppedKeys(job), std::set<std::string>{keyOf(poisoner.Endpoint())});
  const auto lines = logLines(kDropped);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(poisoner.Endpoint()), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("differs from the verified file"), std::string::npos) << lines[0];

  // Found again by a search, the poisoner is not taken back for this content.
  auto requeued = manager_->Enqueue(jobFor(*data, {poisoner.Endpoint()}));
  ASSERT_FALSE(requeued);
  EXPECT_TRUE(requeued.error().Is(ErrNoUsableSources())) << requeued.error().message();
}

// Suppliers are letters: H honest, P and Q poisoners; the table says which ranges each
// poisoner spoils.
struct Case {
  std::string_view name;
  std::string_view suppliers;  // the supplier of each of the 11 chunks
  std::map<char, ContentPeerOptions> peers;
  bool completes;
  std::set<char> dropped;
  std::string_view reason;  // in the drop record of the first dropped source
};

ContentPeerOptions honestThatHangsUp(int times) {
  ContentPeerOptions o;
  o.hang_ups = times;
  return o;
}

ContentPeerOptions poisonsChunk3() {
  ContentPeerOptions o;
  o.poison = [](ByteRange r) { return r.Start == 3 * kTestChunk; };
  return o;
}

TEST_F(LiarSearchTest, FindsTheLiarWhoeverItIs) {
  const Case cases[] = {
      {"of two chunks of one source only one is bad",
       "PPPPPPPHHHH",
       {{'H', {}}, {'P', poisonsChunk3()}},
       true,
       {'P'},
       "chunk 3"},
      {"the honest source is tested first, against the liar",
       "HHHHHHHPPPP",
       {{'H', {}}, {'P', PoisonPeer()}},
       true,
       {'P'},
       "differs from the verified file"},
      {"an honest source that drops connections is not blamed",
       "PPPPPPPHHHH",
       {{'H', honestThatHangsUp(1)}, {'G', {}}, {'P', PoisonPeer()}},
       true,
       {'P'},
       "differs from the verified file"},
      {"one source only, and it lies",
       "PPPPPPPPPPP",
       {{'P', PoisonPeer()}},
       false,
       {'P'},
       "does not match the SHA-1"},
      {"every source lies, each its own way",
       "PPPPPPQQQQQ",
       {{'P', PoisonPeer(0xff)}, {'Q', PoisonPeer(0x0f)}},
       false,
       {'P', 'Q'},
       "differ"},
      {"every source lies the same way",
       "PPPPPPQQQQQ",
       {{'P', PoisonPeer()}, {'Q', PoisonPeer()}},
       false,
       {'P', 'Q'},
       "agree with other sources"},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto data = content(kSize, ++n);
    std::map<char, std::unique_ptr<ContentPeer>> owned;
    std::map<char, const ContentPeer*> peers;
    std::vector<std::string> endpoints;
    for (const auto& [letter, options] : tc.peers) {
      owned[letter] = std::make_unique<ContentPeer>(data, options);
      peers[letter] = owned[letter].get();
      endpoints.push_back(owned[letter]->Endpoint());
    }
    const Job job = jobFor(*data, endpoints, fmt::format("case{}.bin", n));
    prepare(job, *data, tc.suppliers, peers, tc.peers);

    auto out = manager_->downloadOne(Context::Background(), job);
    std::set<std::string> want;
    for (char c : tc.dropped) want.insert(keyOf(peers[c]->Endpoint()));
    EXPECT_EQ(droppedKeys(job), want);
    if (tc.completes) {
      ASSERT_FALSE(out.error) << out.error->message();
      EXPECT_EQ(slurp(out.path), *data);
      // A source is never asked to vouch for its own chunks.
      for (const auto& [letter, peer] : peers) {
        if (!tc.dropped.contains(letter)) continue;
        for (const ByteRange& r : peer->Served()) {
          const int c = static_cast<int>(r.Start / kTestChunk);
          EXPECT_NE(tc.suppliers[c], letter) << "chunk " << c << " asked of its supplier";
        }
      }
      EXPECT_FALSE(exists(files().statePath(job.SHA1)));
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_NE(out.error->message().find("integrity check failed"), std::string::npos);
      EXPECT_NE(out.error->message().find(detail::kNoHonestSourceLeft), std::string::npos)
          << out.error->message();
      // The download is not thrown away: its state names the liars, and a later run with
      // another source starts from there.
      EXPECT_TRUE(exists(files().partPath(job.SHA1)));
      auto state = files().readResumeState(ContentIDOf(job));
      ASSERT_TRUE(state) << state.error().message();
      EXPECT_EQ(state->DroppedSources.size(), tc.dropped.size());
      EXPECT_TRUE(state->job.Sources.empty());
    }
    const auto lines = logLines(kDropped);
    ASSERT_GE(lines.size(), tc.dropped.size());
    bool named = false;
    for (const std::string& l : lines) {
      if (l.find(fmt::format("case{}", n)) != std::string::npos ||
          l.find(job.SHA1) != std::string::npos)
        named = named || l.find(tc.reason) != std::string::npos;
    }
    EXPECT_TRUE(named) << "no drop record of this case says \"" << tc.reason << "\"";
  }
}

TEST_F(LiarSearchTest, ALiarAloneFailsTheDownloadAndALaterRunWithAnHonestSourceCompletesIt) {
  auto data = content(kSize);
  ContentPeer liar(data, PoisonPeer());
  const Job alone = jobFor(*data, {liar.Endpoint()});
  auto failed = manager_->downloadOne(Context::Background(), alone);
  ASSERT_TRUE(failed.error);
  EXPECT_NE(failed.error->message().find(detail::kNoHonestSourceLeft), std::string::npos)
      << failed.error->message();

  // The detail view says who was dropped and why, and no longer lists it as a source.
  auto detail = manager_->DetailOf(ContentIDOf(alone));
  ASSERT_TRUE(detail) << detail.error().message();
  ASSERT_EQ(detail->Dropped.size(), 1u);
  EXPECT_EQ(detail->Dropped[0].Endpoint, liar.Endpoint());
  EXPECT_NE(detail->Dropped[0].Reason.find("does not match the SHA-1"), std::string::npos);
  EXPECT_TRUE(detail->Sources.empty());

  // The user's resume finds the liar again and an honest source with it.
  ContentPeer honest(data);
  const std::size_t asked_before = liar.Requests();
  auto out = manager_->downloadOne(Context::Background(),
                                   jobFor(*data, {liar.Endpoint(), honest.Endpoint()}));
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(slurp(out.path), *data);
  EXPECT_EQ(liar.Requests(), asked_before);
  EXPECT_EQ(honest.Served().size(), static_cast<std::size_t>(kChunks));

  // A state written before sources were ever dropped loads as one with none dropped.
  auto state = files().loadOrCreateStateWithSequence(alone, 1);
  ASSERT_TRUE(state);
  const std::string text = detail::encodeResumeState(*state);
  EXPECT_EQ(text.find("dropped_sources"), std::string::npos);
  state->DroppedSources.push_back({"endpoint:1.2.3.4:5|0", "1.2.3.4:5", "why", {}});
  auto back = detail::decodeResumeState(detail::encodeResumeState(*state));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->DroppedSources, state->DroppedSources);
}

}  // namespace
}  // namespace marlix::downloads
