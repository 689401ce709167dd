/*
 * Checks the way from raw snapshots to the page's JSON: the conversion into GUI records, the key
 * order of the written status, the sections a delta carries and the byte estimates of the answers.
 * Records are filled through with, written and parsed back by toJson, and compared as JSON that
 * keeps its key order. The JSON, delta and size tests start from sampleStatus, so its texts and
 * list lengths feed the numbers they expect. Ages and waits are measured from the fixed kNow,
 * which makes their expected seconds exact.
 */
#include "app/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "app/network_activity.h"
#include "app/response_size.h"
#include "app/status_delta.h"
#include "base/json_writer.h"
#include "gnutella/node_id.h"

namespace marlix::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

// A whole second, so a millisecond offset in a test is the only source of a fraction and shows
// which way the conversion rounds.
const Time kNow = FromUnixSeconds(1800000000);

// A record with the fields `fill` sets, the others at their defaults.
template <class T, class Fill>
T with(Fill fill) {
  T t{};
  fill(t);
  return t;
}

// The ordered JSON type keeps keys as they were written, which the key-order checks rely on; the
// plain type would sort them. A writer error is only recorded as a failure and parsing still goes
// on, and malformed text then throws and fails the test too.
template <class T, class Write>
nlohmann::ordered_json toJson(const T& value, Write write) {
  JsonWriter w;
  write(w, value);
  EXPECT_FALSE(w.error());
  return nlohmann::ordered_json::parse(w.str());
}

// A writer of a list of records by their field list.
template <class Fields>
auto records(const Fields& fields) {
  // The field list is captured by reference, so it must outlive the returned writer; a temporary
  // list would dangle.
  return [&fields](JsonWriter& w, const auto& list) { WriteRecords(w, list, fields); };
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A status with one element in every list and a text in every counted field.
GUIStatus sampleStatus() {
  // The size test adds up the lengths of these texts by hand and the delta cases edit element 0 of
  // several lists, so a changed text or a removed element here has to be followed there.
  GUIStatus s;
  s.core = {.app_version = "1.0.2",
            .core_state = "running",
            .core_error = "",
            .root = "/r",
            .downloads_dir = "/r/downloads",
            .uptime_seconds = 5,
            .catalog_entries = 3,
            .search_busy = false};
  s.endpoint_estimate.estimate.Available = true;
  s.endpoint_estimate.estimate.Source = "local";
  s.network.pool.NetworkMode = "ipv4";
  s.network.pool.AdvertisedEndpoint = "1.2.3.4:6346";
  s.network.auto_role.role.Decision = "Manual network role";
  s.network.peers.push_back(with<GUIPeerStatus>([](auto& p) {
    p.peer.Address = "5.6.7.8:6346";
    p.peer.UserAgent = "X/1";
    p.peer.Role = "Ultrapeer";
  }));
  s.ultrapeer.server.NetworkMode = "ipv4";
  s.ultrapeer.inbound_diagnostics.push_back(with<ultrapeer::InboundDiagnosticEvent>([](auto& d) {
    d.Address = "9.9.9.9:1";
    d.Outcome = "ACCEPTED";
  }));
  s.ultrapeer.leaves.push_back(with<GUIUltrapeerLeaf>([](auto& l) {
    l.leaf.Address = "8.8.8.8:2";
    l.role = "Leaf";
    l.leaf.Direction = "IN";
  }));
  s.nat = {.enabled = true,
           .state = "mapped",
           .external_ip = "1.2.3.4",
           .external_port = 0,
           .error = ""};
  s.downloads.items.push_back(with<GUIDownloadItem>([](auto& d) {
    d.item.ContentID = "AAAA:10";
    d.item.Name = "a.mp3";
  }));
  s.downloads.wanted.push_back(with<GUIWantedDownload>([](auto& d) {
    d.wish.SHA1 = "BBBB";
    d.wish.LastError = "no source";
  }));
  s.downloads.completed.push_back(with<downloads::CompletedItem>([](auto& d) {
    d.ID = "1";
    d.Name = "c";
    d.Path = "/r/downloads/c";
  }));
  // One table with one column, so the delta case can change the width from 200 to 201 and expect
  // the settings to be resent.
  s.settings.settings.table_column_widths = {{"downloads", {{"name", 200}}}};
  s.settings.identity = {"00112233445566778899AABBCCDDEEFF", "001122334455", "Marlix-x"};
  s.shared.summary.Status = "Sharing";
  s.shared.summary.Description = "3 files";
  s.shared.folders = {"/r/downloads"};
  s.shared.folder_summaries.push_back({.folder = {.Path = "/r/downloads"}, .automatic = true});
  sharing::UploadSession session = with<sharing::UploadSession>([](auto& u) {
    u.Name = "f";
    u.SHA1 = "CCCC";
    u.Peer = "p";
    u.Client = "c";
    u.Status = "active";
  });
  // One range here and two below make the three that the size test counts at 48 bytes each.
  session.Ranges = {{0, 9}};
  session.CurrentRanges = {{10, 19}, {20, 29}};
  s.shared.sessions.push_back(session);
  return s;
}

TEST(StatusConversionTest, DownloadsWishesAndCompletedFiles) {
  struct Percent {
    std::int64_t completed, size;
    double percent;
  };
  // Percent must stay within 0 to 100 and must not divide by zero: 50 bytes of an unknown size 0
  // give 0, and 150 of 100 are capped at 100. One of three checks that the fraction is kept.
  for (const auto& c : {Percent{0, 100, 0}, Percent{50, 0, 0}, Percent{150, 100, 100},
                        Percent{25, 100, 25}, Percent{1, 3, 100.0 / 3}}) {
    SCOPED_TRACE(::testing::Message() << c.completed << "/" << c.size);
    EXPECT_DOUBLE_EQ(guiDownloadItem(with<downloads::QueueItem>([&](auto& q) {
                       q.Completed = c.completed;
                       q.Size = c.size;
                     })).percent,
                     c.percent);
  }

  downloads::WantedSHA wish;
  wish.SHA1 = "S";
  wish.AddedAt = kNow - seconds(60);
  // 299.6 seconds ahead must read 299: the wait is cut to whole seconds, not rounded.
  wish.NextAttempt = kNow + milliseconds(299600);
  EXPECT_EQ(guiWantedDownload(kNow, wish).retry_in_seconds, 299);
  // A retry time already 5 seconds past gives 0, never a negative wait.
  wish.NextAttempt = kNow - seconds(5);
  EXPECT_EQ(guiWantedDownload(kNow, wish).retry_in_seconds, 0);
  const auto j = toJson(std::vector{guiWantedDownload(kNow, wish)}, records(kWantedDownloadFields));
  EXPECT_FALSE(j[0].contains("name"));  // unknown name and size are left out
  EXPECT_FALSE(j[0].contains("size"));
  EXPECT_EQ(j[0]["added_unix"], 1800000000 - 60);
  // A time that was never set is written as 0.
  EXPECT_EQ(j[0]["last_attempt_unix"], 0);

  downloads::Snapshot d;
  d.Queued = 2;
  d.CompletedFiles.push_back(with<downloads::CompletedItem>([](auto& c) {
    c.ID = "7";
    c.CompletedAt = kNow;
  }));
  // The snapshot is moved in, so d must not be read afterwards; its counters and completed files
  // are checked in the result instead.
  auto status = guiDownloadStatus(std::move(d), {}, kNow);
  EXPECT_EQ(status.summary.Queued, 2);
  ASSERT_EQ(status.completed.size(), 1u);
  EXPECT_EQ(toJson(status.completed, records(kCompletedDownloadFields))[0]["completed_unix"],
            1800000000);
}

// Time left is the missing bytes over the smoothed live speed, rounded up, and unknown (null
// to the page) whenever that quotient would mean nothing.
TEST(StatusConversionTest, TimeLeftFromTheLiveSpeed) {
  struct Case {
    const char* what;
    bool active, paused;
    std::int64_t completed, size;
    double bps;
    std::int64_t want;
  };
  // The columns are active, paused, completed, size, speed and the expected seconds. In the first
  // case 1688207 - 10240 = 1677967 bytes are missing, and over 10240 per second that is 163.9, so
  // 164. The paused and queued cases have a usable speed and still want -1, so the download's
  // state counts as well as the division. In the last case 2^50 bytes at 0.001 per second would
  // take about 1.1e18 seconds, which is treated as unknown.
  for (const auto& c : {
           Case{"below one piece", true, false, 10240, 1688207, 10240, 164},
           Case{"rounded up", true, false, 0, 1001, 1000, 2},
           Case{"every byte in, being checked", true, false, 1000, 1000, 50, 0},
           Case{"no speed", true, false, 0, 1000, 0, -1},
           Case{"size unknown", true, false, 0, 0, 1000, -1},
           Case{"paused", false, true, 10, 1000, 1000, -1},
           Case{"queued", false, false, 0, 1000, 1000, -1},
           Case{"a trickle past a century", true, false, 0, std::int64_t{1} << 50, 1e-3, -1},
       }) {
    SCOPED_TRACE(c.what);
    auto item = guiDownloadItem(with<downloads::QueueItem>([&](auto& q) {
      q.Active = c.active;
      q.Paused = c.paused;
      q.Completed = c.completed;
      q.Size = c.size;
      q.LiveBps = c.bps;
    }));
    EXPECT_EQ(item.seconds_left, c.want);
    const auto j = toJson(std::vector{item}, records(kDownloadItemFields));
    // The record marks an unknown time with -1, but the page must get null, so that it can't take
    // the mark for a number. Zero is a real answer and stays a number.
    if (c.want < 0) {
      EXPECT_TRUE(j[0]["seconds_left"].is_null());
    } else {
      EXPECT_EQ(j[0]["seconds_left"], c.want);
    }
  }
}

TEST(StatusConversionTest, SharedSectionMarksTheDownloadsFolderAndCopiesSessions) {
  sharing::Snapshot snap;
  snap.Folders = {"/srv/music", "/Root/Downloads/"};
  // The second summary differs from the downloads folder passed below in case and in its final
  // slash, and must still be recognised as that folder.
  snap.FolderSummaries = {{"/srv/music", 3, 300}, {"/root/downloads/", 2, 20}};
  sharing::UploadSession u;
  u.ID = 9;
  u.Name = "song.mp3";
  u.StartedAt = kNow;
  u.Ranges = {{0, 99}};
  snap.Uploads.Sessions = {u};
  snap.Uploads.Completed = 4;
  snap.Uploads.Failed = 1;
  auto shared = guiSharedStatus("/Root/Downloads", snap);
  EXPECT_FALSE(shared.folder_summaries[0].automatic);
  EXPECT_TRUE(shared.folder_summaries[1].automatic);  // case and trailing separator aside
  EXPECT_EQ(shared.summary.Uploads.Completed, 4u);
  ASSERT_EQ(shared.sessions.size(), 1u);
  const auto j = toJson(shared.sessions, records(kUploadSessionFields));
  EXPECT_EQ(j[0]["started_unix"], 1800000000);
  EXPECT_EQ(j[0]["completed_unix"], 0);
  EXPECT_EQ(j[0]["ranges"], nlohmann::ordered_json::parse(R"([{"start":0,"end":99}])"));
  // A session without current ranges gets an empty array, not null and not a missing key.
  EXPECT_EQ(j[0]["current_ranges"], nlohmann::json::array());
  // Neither priority nor partial was set on this session, and at their defaults the keys are left
  // out altogether.
  EXPECT_FALSE(j[0].contains("priority"));
  EXPECT_FALSE(j[0].contains("partial"));
  // The first summary is not automatic, so its key is absent rather than false.
  EXPECT_EQ(
      toJson(shared.folder_summaries, records(kSharedFolderSummaryFields))[0].contains("automatic"),
      false);

  // No downloads folder: nothing is automatic.
  EXPECT_FALSE(guiSharedStatus("", snap).folder_summaries[1].automatic);
}

TEST(StatusConversionTest, SharedFileKeepsOnlyFilledMetadata) {
  sharing::File f;
  f.Index = 3;
  f.Path = "/s/a.mp3";
  f.Name = "a.mp3";
  // Only the first entry survives: the second has a blank name and the third a blank value.
  // Blankness is judged without the spaces, yet the value that is kept holds on to its own.
  f.Metadata = {{"Artist", " Band "}, {" ", "x"}, {"Year", "  "}};
  auto file = guiSharedFile(f);
  ASSERT_EQ(file.Metadata.size(), 1u);
  EXPECT_EQ(file.Metadata[0].Value, " Band ");  // kept as written
  // When filtering leaves no entry, the metadata key disappears instead of holding an empty list.
  f.Metadata = {{"Genre", ""}};
  EXPECT_FALSE(toJson(guiSharedFile(f), [](JsonWriter& w, const sharing::File& file) {
                 WriteRecord(w, file, kSharedFileFields);
               }).contains("metadata"));
}

TEST(StatusConversionTest, PeersLeavesEstimateAndAutoRole) {
  peers::Snapshot pool;
  auto peer = [](std::string address, Time connected) {
    return with<peers::PeerSnapshot>([&](auto& p) {
      p.Address = address;
      p.ConnectedAt = connected;
    });
  };
  // 42.9 seconds must read 42. The unset time would otherwise turn into an age counted from the
  // epoch, and the future one into a negative age.
  pool.Peers = {peer("a", kNow - milliseconds(42900)), peer("b", Time{}),
                peer("c", kNow + seconds(3))};
  pool.LastBootstrapAt = kNow;
  auto network = guiNetworkStatus(kNow, pool, {});
  EXPECT_EQ(network.peers[0].connected_seconds, 42);
  EXPECT_EQ(network.peers[1].connected_seconds, 0);  // not known
  EXPECT_EQ(network.peers[2].connected_seconds, 0);  // in the future
  // The peers now live in network.peers with their ages, so the pool's own list must be empty; a
  // second copy would also make every peer change look like a change of the network section.
  EXPECT_TRUE(network.pool.Peers.empty());
  EXPECT_EQ(network.pool.LastBootstrapAt, Time{});  // not shown, so not compared

  ultrapeer::Snapshot server;
  // The snapshot's leaf list can be unset, and this fills it. After the conversion up.leaves holds
  // the leaf and the server's own list must be unset again, so that leaves are compared in one
  // place only.
  server.Leaves = std::vector{with<ultrapeer::LeafSnapshot>([](auto& l) {
    l.Address = "l";
    l.UserAgent = "LimeWire/5";
  })};
  auto up = guiUltrapeerStatus(kNow, server);
  ASSERT_EQ(up.leaves.size(), 1u);
  EXPECT_EQ(up.leaves[0].role, "Leaf");
  // The snapshot gives only a user agent; the vendor is worked out from it during the conversion.
  EXPECT_EQ(up.leaves[0].vendor, gnutella::VendorCodeForUserAgent("LimeWire/5"));
  EXPECT_TRUE(up.inbound_diagnostics.empty());
  EXPECT_FALSE(up.server.Leaves);

  census::NetworkEndpointEstimate e;
  e.Available = true;
  e.Nodes = 5000;
  // 90.7 seconds are cut to 90. The empty estimate below has no observation time and must give age
  // 0.
  e.ObservedAt = kNow - milliseconds(90700);
  EXPECT_EQ(guiEndpointEstimate(kNow, e).age_seconds, 90);
  EXPECT_EQ(guiEndpointEstimate(kNow, {}).age_seconds, 0);

  auto unavailable = guiAutoRoleStatus(kNow, census::UnavailableAutoNetworkRoleStatus());
  // The whole record is compared, so besides the decision text each field must still be at its
  // default.
  EXPECT_EQ(unavailable,
            with<GUIAutoRoleStatus>([](auto& a) { a.role.Decision = "Auto role unavailable"; }));
  census::AutoNetworkRoleStatus s;
  // The extra milliseconds show that durations are cut as well: 1.5 seconds give 1, two hours and
  // 0.7 seconds give 7200, and 30.9 seconds give 30. The promotion's Unix time drops its fraction
  // in the same way.
  s.HealthySince = kNow - milliseconds(1500);
  s.RequiredStableFor = std::chrono::hours(2) + milliseconds(700);
  s.PromotionAt = kNow + seconds(30) + milliseconds(900);
  auto role = guiAutoRoleStatus(kNow, s);
  EXPECT_EQ(role.healthy_seconds, 1);
  EXPECT_EQ(role.required_healthy_seconds, 7200);
  EXPECT_EQ(role.promotion_in_seconds, 30);
  EXPECT_EQ(toJson(role,
                   [](JsonWriter& w, const GUIAutoRoleStatus& a) {
                     WriteRecord(w, a, kAutoRoleFields);
                   })["promotion_unix"],
            1800000030);
  // Once the promotion time has passed, the countdown stays at 0.
  s.PromotionAt = kNow - seconds(1);
  EXPECT_EQ(guiAutoRoleStatus(kNow, s).promotion_in_seconds, 0);
}

TEST(StatusJsonTest, KeysInThePagesOrder) {
  const auto j = toJson(sampleStatus(), WriteGUIStatus);
  EXPECT_THAT(keysOf(j),
              ElementsAre("app_version", "core_state", "core_error", "root", "downloads_dir",
                          "uptime_seconds", "connected_seconds", "catalog_entries", "search_busy",
                          "endpoint_estimate", "network", "ultrapeer", "nat", "downloads",
                          "settings", "shared"));
  EXPECT_THAT(keysOf(j["downloads"]),
              ElementsAre("queued", "paused", "active", "active_downloads", "items", "wanted",
                          "completed", "completed_jobs", "failed_jobs", "downloaded_bytes"));
  EXPECT_THAT(keysOf(j["shared"]),
              ElementsAre("enabled", "files", "bytes", "status", "description", "answering",
                          "folders", "folder_summaries", "active_uploads", "active_requests",
                          "uploads", "uploaded_bytes", "total_speed_bps", "requests", "sessions"));
  // The positions fix the two halves of the snapshot: 16 listening keys at 0 to 15, then the
  // diagnostics, then the counters from handshake_failures on. A new key in the first half moves
  // both indexes, and one in either half changes the total of 52.
  const auto up = keysOf(j["ultrapeer"]);
  EXPECT_EQ(up.size(), 52u);
  EXPECT_EQ(up[16], "inbound_diagnostics");
  EXPECT_EQ(up[17], "handshake_failures");
  EXPECT_EQ(up.back(), "leaves");
  const auto net = keysOf(j["network"]);
  EXPECT_EQ(net.size(), 29u);
  EXPECT_EQ(net[1], "auto_role");
  EXPECT_EQ(net.back(), "peers");
  EXPECT_EQ(j["settings"]["identity"]["short_id"], "001122334455");
}

// One change to a status that the poll has answered, and the sections it must resend.
struct DeltaCase {
  // Shown in the trace of a failing case, as the cases share one loop.
  const char* name;
  // Gets a private copy of the sample status to edit in place.
  std::function<void(GUIStatus&)> change;
  // Must be listed in the order they are written, because the keys are compared as an exact
  // sequence.
  std::vector<std::string> sections;  // besides "core"
};

TEST(StatusDeltaTest, IncrementalCarriesOnlyChangedSections) {
  // Ages in the peer, leaf and wish lists must send nothing, but the estimate's age and the auto
  // role's healthy seconds do resend their sections. A change inside a list must name the list's
  // section alone and leave out its parent, as with "peer rtt" and "network".
  const DeltaCase kCases[] = {
      {"nothing", [](GUIStatus&) {}, {}},
      {"uptime only", [](GUIStatus& s) { s.core.uptime_seconds++; }, {}},
      {"connected time only", [](GUIStatus& s) { s.core.connected_seconds++; }, {}},
      {"peer age", [](GUIStatus& s) { s.network.peers[0].connected_seconds += 1; }, {}},
      {"peer rtt", [](GUIStatus& s) { s.network.peers[0].peer.RTTMillis = 80; }, {"network_peers"}},
      {"peer gone", [](GUIStatus& s) { s.network.peers.clear(); }, {"network_peers"}},
      {"leaf age", [](GUIStatus& s) { s.ultrapeer.leaves[0].connected_seconds = 99; }, {}},
      {"leaf queries",
       [](GUIStatus& s) { s.ultrapeer.leaves[0].leaf.QueryTX++; },
       {"ultrapeer_leaves"}},
      {"wish retry", [](GUIStatus& s) { s.downloads.wanted[0].retry_in_seconds = 12; }, {}},
      {"wish attempt", [](GUIStatus& s) { s.downloads.wanted[0].wish.Attempts++; }, {"wanted"}},
      {"estimate age",
       [](GUIStatus& s) { s.endpoint_estimate.age_seconds++; },
       {"endpoint_estimate"}},
      {"auto role", [](GUIStatus& s) { s.network.auto_role.healthy_seconds++; }, {"network"}},
      {"pool counter", [](GUIStatus& s) { s.network.pool.Reconnects++; }, {"network"}},
      {"server counter", [](GUIStatus& s) { s.ultrapeer.server.QueriesRouted++; }, {"ultrapeer"}},
      {"diagnostic",
       [](GUIStatus& s) { s.ultrapeer.inbound_diagnostics[0].Reason = "x"; },
       {"inbound_diagnostics"}},
      {"nat", [](GUIStatus& s) { s.nat.error = "gone"; }, {"nat"}},
      {"download progress",
       [](GUIStatus& s) { s.downloads.items[0].item.Completed = 5; },
       {"download_items"}},
      {"download totals", [](GUIStatus& s) { s.downloads.summary.CompletedJobs++; }, {"downloads"}},
      {"completed", [](GUIStatus& s) { s.downloads.completed.clear(); }, {"completed"}},
      {"column width",
       [](GUIStatus& s) { s.settings.settings.table_column_widths["downloads"]["name"] = 201; },
       {"settings"}},
      {"nickname", [](GUIStatus& s) { s.settings.identity.nickname = "Other"; }, {"settings"}},
      {"upload totals",
       [](GUIStatus& s) { s.shared.summary.Uploads.TotalSpeedBps = 1.5; },
       {"shared"}},
      {"view left shared",
       [](GUIStatus& s) {
         // Both lists go, but the shared summary stays as it was, so "shared" itself must not be
         // sent.
         s.shared.folders.clear();
         s.shared.folder_summaries.clear();
       },
       {"shared_folders", "shared_folder_summaries"}},
      {"session", [](GUIStatus& s) { s.shared.sessions[0].SentBytes = 7; }, {"shared_sessions"}},
  };
  const GUIStatus before = sampleStatus();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so changes don't add up from one case to the next.
    auto after = std::make_shared<GUIStatus>(before);
    c.change(*after);
    const auto d = incrementalGUIStatusDelta(8, before, after);
    const auto j = toJson(d, WriteGUIStatusDelta);
    // Comparing the full key list catches a section sent needlessly as well as one that is missing
    // or out of order. "core" is expected even when nothing changed.
    std::vector<std::string> want = {"revision", "full", "core"};
    want.insert(want.end(), c.sections.begin(), c.sections.end());
    EXPECT_EQ(keysOf(j), want);
    EXPECT_EQ(j["revision"], 8);
    EXPECT_EQ(j["full"], false);
  }
}

TEST(StatusDeltaTest, SentSectionsCarryTheWholeCurrentValue) {
  const GUIStatus before = sampleStatus();
  auto after = std::make_shared<GUIStatus>(before);
  after->shared.folders.clear();
  after->shared.folder_summaries.clear();
  // The sample already has one peer, so the section must hold two: the old one, which did not
  // change, and the new one.
  after->network.peers.push_back(with<GUIPeerStatus>([](auto& p) { p.peer.Address = "new"; }));
  const auto j = toJson(incrementalGUIStatusDelta(2, before, after), WriteGUIStatusDelta);
  EXPECT_TRUE(j["shared_folders"].is_null());  // no details: null, not a list
  EXPECT_EQ(j["shared_folder_summaries"], nlohmann::json::array());
  EXPECT_EQ(j["network_peers"].size(), 2u);  // resent whole, never patched
  EXPECT_EQ(j["core"]["root"], "/r");

  const auto full = toJson(fullGUIStatusDelta(1, after), WriteGUIStatusDelta);
  EXPECT_THAT(
      keysOf(full),
      ElementsAre("revision", "full", "core", "endpoint_estimate", "network", "network_peers",
                  "ultrapeer", "inbound_diagnostics", "ultrapeer_leaves", "nat", "downloads",
                  "download_items", "wanted", "completed", "settings", "shared", "shared_folders",
                  "shared_folder_summaries", "shared_sessions"));
  EXPECT_EQ(full["full"], true);
  // The lists are sections of their own here, so their parents must not repeat them. This is where
  // a full delta differs from WriteGUIStatus, which nests them.
  EXPECT_FALSE(full["network"].contains("peers"));
  EXPECT_FALSE(full["ultrapeer"].contains("leaves"));
  EXPECT_FALSE(full["ultrapeer"].contains("inbound_diagnostics"));
  EXPECT_FALSE(full["downloads"].contains("items"));
  EXPECT_FALSE(full["shared"].contains("sessions"));
}

TEST(ResponseSizeTest, Estimates) {
  // An empty list counts 2, and each text adds its length plus 3: 5 for "ab" and 3 for the empty
  // text.
  EXPECT_EQ(TextListBytes({}), 2);
  EXPECT_EQ(TextListBytes({"ab", ""}), 2 + 5 + 3);

  auto s = std::make_shared<GUIStatus>(sampleStatus());
  const std::int64_t core_texts = 5 + 7 + 0 + 2 + 12;  // version, state, error, root, folder
  GUIStatusDelta only_core{.revision = 2, .full = false, .sections = {}, .status = s};
  only_core.Set(StatusSection::kCore);
  // The texts come to 26 bytes, so a delta with only the core is estimated at 260.
  EXPECT_EQ(estimateGUIStatusDeltaResponseBytes(only_core), 234 + core_texts);
  // A default delta has a null status and no sections, so the estimate must come out without
  // reading the status.
  EXPECT_EQ(estimateGUIStatusDeltaResponseBytes(GUIStatusDelta{}), 96);

  // Elements: each list's fixed amount plus its texts.
  const std::int64_t peer = 238 + 12 + 3 + 9;
  const std::int64_t diagnostic = 188 + 9 + 8;
  const std::int64_t leaf = 268 + 9 + 4 + 2;
  const std::int64_t item = 196 + 7 + 5;
  const std::int64_t wish = 198 + 4 + 9;
  const std::int64_t done = 168 + 1 + 1 + 14;
  const std::int64_t folder = 98 + 12;
  // The texts add 13 and the three ranges 144, so the session counts 423.
  const std::int64_t session = 266 + 1 + 4 + 1 + 1 + 6 + 48 * 3;
  const std::int64_t network_texts = 12 + 4;
  const std::int64_t settings_texts = 4 + 4 + 4 + 32 + 12 + 8 + (2 + 8 + 3 + 4 + 3) + 2;
  EXPECT_EQ(estimateGUIStatusResponseBytes(*s), 4166 + core_texts + 5 + network_texts + 4 + 6 + 7 +
                                                    0 + settings_texts + (10 + 9 + 18 + 4) + 7 + 7 +
                                                    (2 + 12 + 3) + peer + diagnostic + leaf + item +
                                                    wish + done + folder + session);
  EXPECT_EQ(estimateGUIStatusDeltaResponseBytes(fullGUIStatusDelta(1, s)),
            234 + core_texts + (114 + 5) + (724 + network_texts + 0 + 19) + peer + (674 + 4) +
                diagnostic + leaf + (102 + 6 + 7) + 160 + item + wish + done +
                (524 + settings_texts) + (262 + 7 + 7) + (2 + 12 + 3) + folder + session);

  GUINetworkActivity a;
  a.census = UnavailableNetworkCensus();
  a.census.LastError = "dial";
  a.searches = {with<observability::SearchEvent>([](auto& e) {
    e.ID = "0123";
    e.Query = "abc";
    e.Peer = "1.2.3.4:5";
  })};
  // The census adds 11 for "unavailable" and 4 for "dial", and the search adds 182 plus its three
  // texts of 4, 3 and 9, for a total of 987.
  EXPECT_EQ(estimateGUINetworkActivityResponseBytes(a), 774 + 11 + 0 + 4 + 182 + 4 + 3 + 9);
}

TEST(NetworkActivityTest, CensusLeavesOutEmptyTexts) {
  GUINetworkActivity a;
  a.census = UnavailableNetworkCensus();
  a.searches = {with<observability::SearchEvent>([](auto& e) {
    e.ID = "ab";
    e.FirstSeen = kNow;
    // The highest value of an 8-bit number, which must reach the page as the number 255.
    e.Hops = 255;
  })};
  const auto j = toJson(a, WriteGUINetworkActivity);
  EXPECT_THAT(keysOf(j), ElementsAre("stats", "guess", "census", "searches"));
  EXPECT_EQ(j["census"]["status"], "unavailable");
  EXPECT_EQ(j["census"]["started_unix"], 0);
  // Both texts are empty here, and leaving their keys out brings the census to the 19 keys counted
  // below. The unset start time is different: it stays, as 0.
  EXPECT_FALSE(j["census"].contains("limit_reason"));
  EXPECT_FALSE(j["census"].contains("last_error"));
  EXPECT_EQ(j["census"].size(), 19u);
  EXPECT_EQ(j["searches"][0]["first_seen_unix"], 1800000000);
  EXPECT_EQ(j["searches"][0]["hops"], 255);
}

}  // namespace
}  // namespace marlix::app
