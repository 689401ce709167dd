/*
 * Checks vendor naming, the conversion of a core report, the merging of a seed with live results,
 * and the exact JSON text. Inputs are built by hand with fixed times, so elapsed and remaining
 * seconds come out the same on each run. Several checks reach rules of the search module through
 * this code, such as the limits on lists and the way two results fold into one, and a change there
 * can fail them.
 */
#include "app/search_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_writer.h"
#include "core/interactive_search.h"
#include "search/records_testing.h"

namespace marlix::app {
namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

TEST(SearchReportTest, VendorNames) {
  // Covers case and outer blanks, unknown codes of four letters, codes one letter too short or too
  // long, and blank input.
  struct Case {
    std::string code;
    std::string name;
  } cases[] = {
      {"LIME", "LimeWire"},
      {"lime", "LimeWire"},
      {"  LiMe\t", "LimeWire"},
      {"MRLX", "Marlix"},
      {"raza", "Shareaza"},
      {"GTKG", "Gtk-Gnutella"},
      {"ABCD", "ABCD"},
      {"wxyz", "WXYZ"},
      {"abc", "ABC"},
      {"limew", "LIMEW"},
      {"", ""},
      {"   ", ""},
  };
  // The quotes in the message make an empty or all-blank code visible when a case fails.
  for (const auto& c : cases) EXPECT_EQ(VendorName(c.code), c.name) << "code '" << c.code << "'";

  // The second code names the same client as the first and the third is blank, so two names remain
  // of four codes.
  EXPECT_THAT(VendorNames(Strings{"LIME", " lime ", "", "MRLX"}),
              ElementsAre("LimeWire", "Marlix"));
  // OPRA is a known code, so the missing "Opera" shows the limit of eight names at work and not a
  // failed lookup.
  const Strings nine = {"BEAR", "GNEW", "GNOT", "GNUC", "GNUT", "GTKG", "LIME", "MRLX", "OPRA"};
  EXPECT_THAT(VendorNames(nine), ElementsAre("BearShare", "Gnewtellium", "Gnotella", "Gnucleus",
                                             "Gnut", "Gtk-Gnutella", "LimeWire", "Marlix"));
}

TEST(SearchReportTest, ConvertsTheCoresReport) {
  using namespace std::chrono_literals;
  const Time start = FromUnixSeconds(1800000000);
  core::InteractiveSearchReport in;
  in.Query = "q";
  in.StartedAt = start;
  in.SentPeers = 3;
  in.DroppedInbound = 4;
  in.ResultGroups = 1;
  core::InteractiveSearchResult r;
  r.Rank = 1;
  r.ContentID = "C:1";
  // Far more than the single source detail below, to show that the count is passed on and not
  // recomputed.
  r.Sources = 70;
  r.Endpoints = {"h:1"};
  // The first two codes differ only in case and a trailing blank and must give one name; the third
  // is unknown and must survive as it is.
  r.Vendors = {"LIME", "lime ", "XYZW"};
  core::InteractiveSearchSource src;
  src.Endpoint = " h:1 ";
  src.ServentID = " ab01 ";
  src.Vendor = "mrlx";
  src.Nickname = " nick ";
  for (int i = 0; i < 40; ++i) src.Metadata.push_back({"k" + std::to_string(i), "v"});
  // The blank pair goes in front of the 40 good ones. If it used up one of the 32 slots, only 31
  // pairs would come out; instead k0 is first and all 32 are filled.
  src.Metadata.insert(src.Metadata.begin(), {"blank", " "});
  r.SourceDetails = {src};
  r.Downloadable = true;
  in.Results = {r};

  // No end is set, so the search counts as running. 2.5 has an exact binary form, which allows
  // comparing doubles for equality.
  GUISearchReport out = ConvertSearchReport(in, start + 2500ms);
  EXPECT_EQ(out.elapsed_seconds, 2.5);  // running: up to now
  EXPECT_EQ(out.query, "q");
  EXPECT_EQ(out.sent_peers, 3);
  EXPECT_EQ(out.dropped_inbound, 4u);
  ASSERT_EQ(out.results.size(), 1u);
  const GUISearchResult& res = out.results[0];
  EXPECT_EQ(res.sources, 70);
  EXPECT_TRUE(res.downloadable);
  EXPECT_THAT(res.clients, ElementsAre("LimeWire", "XYZW"));
  ASSERT_EQ(res.source_details.size(), 1u);
  const GUISearchSource& s = res.source_details[0];
  EXPECT_EQ(s.endpoint, "h:1");
  EXPECT_EQ(s.id, "AB01");
  EXPECT_EQ(s.client, "Marlix");
  EXPECT_EQ(s.nickname, "nick");
  ASSERT_EQ(s.metadata.size(), 32u);
  EXPECT_EQ(s.metadata.front().name, "k0");

  // How the query went out, as the core says it; the hold on the links as seconds from now,
  // rounded up.
  EXPECT_EQ(out.sent_over, "");
  EXPECT_EQ(out.links_free_in_seconds, 0);
  in.SentOver = "guess";
  in.WaitingForPeers = true;
  in.ProvenPeers = 1;
  in.RequiredPeers = 2;
  // The hold ends 90.001 seconds after the time passed as now; rounding down would give 90,
  // rounding up gives 91.
  in.ClassicHeldUntil = start + 2500ms + 90s + 1ms;
  out = ConvertSearchReport(in, start + 2500ms);
  EXPECT_EQ(out.sent_over, "guess");
  EXPECT_TRUE(out.waiting_for_peers);
  EXPECT_EQ(out.proven_peers, 1);
  EXPECT_EQ(out.required_peers, 2);
  EXPECT_EQ(out.links_free_in_seconds, 91);
  in.ClassicHeldUntil = start;  // already past
  EXPECT_EQ(ConvertSearchReport(in, start + 2500ms).links_free_in_seconds, 0);

  // The conversion time is an hour after the start, so a conversion that ignored the end would
  // give 3600 instead of 1.5. The last case has an end but no start and must still give 0.
  struct Case {
    const char* what;
    Time started, completed;
    double want;
  } cases[] = {
      {"ended: up to its end", start, start + 1500ms, 1.5},
      {"end before start", start, start - 1s, 0},
      {"never started", Time{}, start, 0},
  };
  // Each case sets both times anew, as the same input report is used throughout.
  for (const auto& c : cases) {
    in.StartedAt = c.started;
    in.CompletedAt = c.completed;
    EXPECT_EQ(ConvertSearchReport(in, start + 1h).elapsed_seconds, c.want) << c.what;
  }
}

using search::testing::MakeResult;
using search::testing::MakeSource;

// The seed holds one result and the live report three. The first live one shares the seed's
// content ID, and the other two match each other, so two groups remain.
TEST(SearchReportTest, MergeReports) {
  GUISearchReport seed;
  seed.query = "urn:sha1:AAAA";
  seed.elapsed_seconds = 9;
  auto s = MakeResult("AAAA:10", "seed name", 1);
  s.size = 10;
  s.sha1 = "AAAA";
  s.owned = true;
  s.downloadable = false;
  s.endpoints = {"a:1", "b:1", "c:1", "d:1", "e:1"};
  s.sources = 2;
  s.source_details = {MakeSource("a:1", 0, "")};
  seed.results = {s};

  GUISearchReport live;
  live.elapsed_seconds = 3;
  live.sent_peers = 4;
  live.raw_results = 7;
  auto l = MakeResult("AAAA:10", "", 5);
  l.owned = false;
  l.downloadable = true;
  // E:1 repeats the seed's e:1 in another case and is dropped. With f:1, g:1 and h:1 the list
  // reaches its limit of eight, so i:1 is left out.
  l.endpoints = {"E:1", "f:1", "g:1", "h:1", "i:1"};
  l.sources = 3;
  // The a:1 source is known to both sides, but only this one names the client; the merged source
  // must take that name over.
  l.source_details = {MakeSource("a:1", 0, "", "Gnut"), MakeSource("z:1", 0, "")};
  auto other = MakeResult("", "Other File", 6);
  other.sha1 = "bbbb";
  other.size = 5;
  // Same hash and name as the one before but for case, and the only one of the two given an
  // endpoint here, so q:1 in the merged result shows that the two were joined.
  auto other_again = MakeResult("", "other file", 7);
  other_again.sha1 = "BBBB";
  other_again.size = 5;
  other_again.endpoints = {"q:1"};
  live.results = {l, other, other_again};

  GUISearchReport m = MergeGUISearchReports(seed, live);
  EXPECT_EQ(m.query, "urn:sha1:AAAA");
  // The larger of 9 and 3, while the counters below come from the live report alone.
  EXPECT_EQ(m.elapsed_seconds, 9);
  EXPECT_EQ(m.sent_peers, 4);
  EXPECT_EQ(m.raw_results, 7);
  ASSERT_EQ(m.results.size(), 2u);
  EXPECT_EQ(m.result_groups, 2);
  const auto& r = m.results[0];
  EXPECT_EQ(r.rank, 1);
  EXPECT_EQ(r.name, "seed name");  // the live name was empty
  // The seed said owned and not downloadable; with the live result saying the opposite, the live
  // flags win.
  EXPECT_FALSE(r.owned);
  EXPECT_TRUE(r.downloadable);
  EXPECT_THAT(r.endpoints, ElementsAre("a:1", "b:1", "c:1", "d:1", "e:1", "f:1", "g:1", "h:1"));
  ASSERT_EQ(r.source_details.size(), 2u);
  EXPECT_EQ(r.source_details[0].client, "Gnut");
  // The counts given were 2 and 3, and the merged list has 8 endpoints.
  EXPECT_EQ(r.sources, 8);  // the merged endpoint count beats every count given
  // Results without content ID merge on SHA-1 and name ignoring case.
  EXPECT_EQ(m.results[1].name, "other file");
  EXPECT_THAT(m.results[1].endpoints, ElementsAre("q:1"));

  // Owned on both sides: owned and not downloadable, whatever either said.
  live.results = {l};
  live.results[0].owned = true;
  // The live result still has downloadable set to true here, so the false must come from the
  // merge.
  EXPECT_FALSE(MergeGUISearchReports(seed, live).results[0].downloadable);

  // An empty seed gives the live report itself, as a copy of its own.
  GUISearchReport copy = MergeGUISearchReports({}, live);
  EXPECT_EQ(copy, live);
  // Changing the copy must leave the live report with its five endpoints.
  copy.results[0].endpoints.push_back("x:1");
  EXPECT_EQ(live.results[0].endpoints.size(), 5u);
}

TEST(SearchReportTest, JSON) {
  GUISearchReport report;
  report.query = "q";
  report.elapsed_seconds = 1.5;
  report.dropped_inbound = 2;
  report.result_groups = 1;
  auto r = MakeResult("AB:1", "n", 1);
  // One source without nickname and metadata and one with both, to show the optional keys left out
  // and written.
  auto bare = MakeSource("h:1", 3, "");
  auto full = MakeSource("h:2", 4, "ID", "Gnut", "nick");
  full.metadata = {{"k", "v"}};
  r.source_details = {bare, full};
  r.endpoints = {"h:1"};
  report.results = {r};
  JsonWriter w;
  WriteJSON(w, report);
  // Compares the whole text, so a renamed, moved or added key fails here, as does a zero or empty
  // field that is no longer written.
  EXPECT_EQ(w.str(),
            R"({"query":"q","elapsed_seconds":1.5,"sent_peers":0,"query_hit_packets":0,)"
            R"("raw_results":0,"malformed_hits":0,"dropped_inbound":2,"result_groups":1,)"
            R"("results":[{"rank":1,"content_id":"AB:1","name":"n","size":0,"sha1":"",)"
            R"("sources":0,"endpoints":["h:1"],"clients":[],"source_details":[)"
            R"({"endpoint":"h:1","index":3,"id":"","client":""},)"
            R"({"endpoint":"h:2","index":4,"id":"ID","client":"Gnut","nickname":"nick",)"
            R"("metadata":[{"name":"k","value":"v"}]}],"owned":false,"downloadable":false}],)"
            R"("sent_over":"","waiting_for_peers":false,"proven_peers":0,"required_peers":0,)"
            R"("links_free_in_seconds":0})");
}

}  // namespace
}  // namespace marlix::app
