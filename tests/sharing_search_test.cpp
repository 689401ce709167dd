// The sharing engine's answers read by the search service's own decoder: every field a
// searcher takes from a hit (name, size, SHA-1, index, endpoint, vendor, nickname, audio
// metadata) comes back as the sharer wrote it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/encoding.h"
#include "base/log.h"
#include "base/temp_dir_testing.h"
#include "gnutella/query.h"
#include "search/query_hit.h"
#include "sharing/engine.h"
#include "sharing/metadata_testing.h"

namespace marlix {
namespace {

// Gives the engine one fixed endpoint per address family, so the endpoint in an answer shows which
// family the engine chose for that peer.
class Endpoints final : public sharing::EndpointProvider {
 public:
  std::optional<net::Endpoint> PublicEndpoint() const override {
    return net::Endpoint::Parse("11.0.0.3:6346").value();
  }
  // Every family other than IPv6 gets the IPv4 endpoint, so no lookup comes back empty.
  std::optional<net::Endpoint> PublicEndpointForFamily(std::string_view family) const override {
    if (family == net::kFamilyIPv6) return net::Endpoint::Parse("[2a0b:1a6::3]:6346").value();
    return PublicEndpoint();
  }
};

TEST(SharingAnswersSearch, TheSearchServiceReadsWhatTheEngineSends) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "share");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // engine starts.
  std::ofstream(dir / "share" / "sunset symphony.txt") << "sunset";
  {
    using namespace sharing::testing;
    // The ampersand in the artist is deliberate: it must be escaped in XML, so the comparison
    // below fails if writer and reader disagree on escaping.
    const Bytes wav = Wav({RiffChunk("fmt ", WavFmt(44100, 176400)),
                           RiffChunk("LIST", WavInfo({{"IART", "Quiet & Riot"}})),
                           RiffChunk("data", Bytes(64, 0))});
    std::ofstream(dir / "share" / "sunset boulevard.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  }
  const std::vector<std::string> folders = {(dir / "share").string()};
  // Both files must exist by now, since the test asks for no rescan later.
  auto engine = sharing::Engine::New(dir / "data", folders, Logger());
  ASSERT_TRUE(engine) << engine.error().message();
  (*engine)->SetEndpointProvider(std::make_shared<Endpoints>());
  ASSERT_TRUE((*engine)->SetNickname("Sharer"));
  const std::string node_id = (*engine)->Identity().NodeID;

  // "sunset" is in both file names, so a single query matches both files.
  auto query = gnutella::NewQueryMessage("sunset", 2);
  ASSERT_TRUE(query);
  query->Header.Hops = 1;
  // The same message, ID included, goes in once per peer, and each call must produce its own
  // answer.
  for (std::string_view peer : {"11.0.0.1:6346", "leaf:[2a0b:1a6::1]:6346"}) {
    SCOPED_TRACE(peer);
    std::vector<gnutella::Message> sent;
    (*engine)->HandleQuery(peer, *query, [&](const gnutella::Message& m) -> Result<> {
      sent.push_back(m);
      return {};
    });
    // Both files share one message: one packet here, two parsed hits below.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Header.TTL, 2);
    auto parsed = search::ParseQueryHit("route", sent[0]);
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_EQ(parsed->size(), 2u);
    std::set<std::string> names;
    for (const search::ParsedHit& r : *parsed) {
      names.insert(r.Name);
      // Expected size, hash and index come from the engine's own listing, matched by name, so
      // nothing depends on the order in which files were indexed.
      auto f = (*engine)->Snapshot(-1).Items;
      auto listed =
          std::find_if(f.begin(), f.end(), [&](const auto& x) { return x.Name == r.Name; });
      ASSERT_NE(listed, f.end());
      EXPECT_EQ(r.Size, listed->Size);
      EXPECT_EQ(r.SHA1, listed->SHA1);
      EXPECT_EQ(r.Index, listed->Index);
      // The IPv6 leaf must be given the IPv6 endpoint and the IPv4 peer the IPv4 one.
      EXPECT_EQ(r.Endpoint, peer.starts_with("leaf:") ? "[2a0b:1a6::3]:6346" : "11.0.0.3:6346");
      EXPECT_EQ(r.Vendor, "MRLX");
      EXPECT_EQ(r.Nickname, "Sharer");
      EXPECT_EQ(EncodeHexUpper(r.ServentID), node_id);
      // The audio metadata travels in the XML block the query asked for.
      if (r.Name.ends_with(".wav")) {
        EXPECT_NE(std::find(r.Metadata.begin(), r.Metadata.end(),
                            search::MetadataField{"Artist", "Quiet & Riot"}),
                  r.Metadata.end());
      }
    }
    // Two hits for the same file would pass the size check but leave one name here.
    EXPECT_EQ(names, (std::set<std::string>{"sunset symphony.txt", "sunset boulevard.wav"}));
  }
}

}  // namespace
}  // namespace marlix
