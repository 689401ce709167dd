// The status poll, its deltas and the network activity, through the page's operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/desktop_app.h"
#include "app/desktop_app_testing.h"
#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "downloads/wanted_store.h"
#include "observability/gui_transport_telemetry.h"

namespace marlix::app {
namespace {

using ::testing::ElementsAre;
using testing::WriteWholeFile;

// Drives the page's operations by name and with JSON arguments, so argument parsing and the
// answer's text are tested along with the logic. The core is a script whose snapshot each test
// fills in.
class DesktopStatusTest : public DesktopAppTest {
 protected:
  // An operation's answer as JSON; fails the test on an error.
  nlohmann::ordered_json json(DesktopApp& app, std::string_view name, nlohmann::json args) {
    auto text = call(app, name, std::move(args));
    EXPECT_TRUE(text) << text.error().message();
    // ordered_json keeps the keys in the order of the text. A plain json would sort them, and the
    // ElementsAre checks on keys() would no longer see the order the page gets.
    return text ? nlohmann::ordered_json::parse(*text) : nlohmann::ordered_json();
  }
  nlohmann::ordered_json delta(DesktopApp& app, std::uint64_t since) {
    return json(app, "GetStatusDelta", {since});
  }
  static std::vector<std::string> keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }
  static downloads::QueueItem queueItem(std::string content_id, std::int64_t completed,
                                        std::int64_t size) {
    downloads::QueueItem q;
    q.ContentID = std::move(content_id);
    q.Completed = completed;
    q.Size = size;
    return q;
  }
  static core::InteractiveSearchResult known(std::string sha1, std::string name,
                                             std::int64_t size) {
    core::InteractiveSearchResult r;
    r.SHA1 = std::move(sha1);
    r.Name = std::move(name);
    r.Size = size;
    return r;
  }
  // Runs `fn` on the script under its lock: each lambda says it REQUIRES(s.mu).
  void script(const std::function<void(CoreScript&)>& fn) {
    MutexLock lock(script_->mu);
    fn(*script_);
  }
};

// Each delta takes the next revision, changed or not, and a partial answer goes only to a caller
// whose `since` equals the last revision handed out. The calls below take 1, 2, 3 and 4, then 5
// and 6 in the loop, then 7 and 8; a delta inserted between them shifts the later numbers.
TEST_F(DesktopStatusTest, RevisionsAndDeltas) {
  auto app = make();
  ASSERT_TRUE(app);
  auto first = delta(*app, 0);
  EXPECT_EQ(first["revision"], 1);
  EXPECT_EQ(first["full"], true);
  // The 19 keys include "revision" and "full", which leaves 17 sections, "core" among them. A new
  // section changes this number here and in the loop below.
  EXPECT_EQ(keys(first).size(), 19u);  // every section
  // Startup has not been called, so the core is still starting and no uptime runs.
  EXPECT_EQ(first["core"]["core_state"], "starting");
  EXPECT_EQ(first["core"]["uptime_seconds"], 0);

  // Nothing changed: "core" only.
  auto second = delta(*app, 1);
  EXPECT_EQ(second["revision"], 2);
  EXPECT_EQ(second["full"], false);
  EXPECT_THAT(keys(second), ElementsAre("revision", "full", "core"));

  // A download's progress: its list is resent whole, the rest stays out.
  script([](CoreScript& s)
             REQUIRES(s.mu) { s.snapshot.Downloads.Queue = {queueItem("A:10", 5, 10)}; });
  auto third = delta(*app, 2);
  EXPECT_THAT(keys(third), ElementsAre("revision", "full", "core", "download_items"));
  EXPECT_EQ(third["download_items"][0]["percent"], 50.0);

  // The status alone touches neither the revision nor the last answer.
  EXPECT_EQ(json(*app, "GetStatus", nlohmann::json::array())["downloads"]["items"].size(), 1u);
  // Revision 3 is still accepted as the last one: had GetStatus taken 4, this answer would be
  // full.
  EXPECT_THAT(keys(delta(*app, 3)), ElementsAre("revision", "full", "core"));

  // A page that holds another answer (a reload sends 0) gets everything.
  for (std::uint64_t since : {0, 7}) {
    // The last revision is 4 on the first pass and 5 on the second. 7 lies ahead of both, so the
    // match has to be exact: a test for "at least the last" would send a partial answer here.
    auto full = delta(*app, since);
    EXPECT_EQ(full["full"], true) << since;
    EXPECT_EQ(keys(full).size(), 19u);
  }
  // Two pollers with the same revision: only the first holds the last answer.
  auto a = delta(*app, 6);
  // The first poller's answer made 7 the last revision, so the same 6 is now stale, and a delta
  // would lack whatever went to the other poller only.
  auto b = delta(*app, 6);
  EXPECT_EQ(a["revision"], 7);
  EXPECT_EQ(a["full"], false);
  EXPECT_EQ(b["revision"], 8);
  EXPECT_EQ(b["full"], true);
}

// The active view works in two places: it picks the options the core's snapshot is asked with, and
// it decides whether the upload sessions go on to the page. The loop checks both for each view.
TEST_F(DesktopStatusTest, ViewGatesTheCostlyLists) {
  ultrapeer::Snapshot server;
  server.Leaves.emplace(1);
  server.InboundDiagnostics.emplace(1);
  sharing::UploadSession session;
  session.ID = 3;
  script([&](CoreScript& s) REQUIRES(s.mu) {
    // The scripted core answers every list; the options tell what the view asked for.
    s.snapshot.Network.Peers.resize(1);
    s.snapshot.Ultrapeer = server;
    s.snapshot.Sharing.Folders = {"/srv"};
    s.snapshot.Sharing.FolderSummaries = {{"/srv", 1, 1}};
    s.snapshot.Sharing.Uploads.Sessions = {session};
  });
  auto app = make();
  ASSERT_TRUE(app);
  struct Case {
    const char* view;
    core::InteractiveSnapshotOptions options;
    bool sessions;
  };
  // " Network " and "STATS" show that names are trimmed and compared without case. "shared" and
  // "uploads" ask the core for the same SharedDetails, so what tells them apart is the app's own
  // filter on the sessions.
  const Case kCases[] = {
      {"search", {}, false},
      {"downloads", {}, false},
      {" Network ", {.NetworkPeers = true, .UltrapeerLeaves = true}, false},
      {"STATS", {.InboundDiagnostics = true}, false},
      {"network-diagnostics", {.InboundDiagnostics = true}, false},
      {"shared", {.SharedDetails = true}, false},
      {"uploads", {.SharedDetails = true}, true},
      {"settings", {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.view);
    ASSERT_TRUE(call(*app, "SetActiveView", {c.view}));
    // Has to come before the look at snapshot_options: this call makes the app ask the core for a
    // snapshot with the new view's options.
    auto status = json(*app, "GetStatus", nlohmann::json::array());
    script([&](CoreScript& s) REQUIRES(s.mu) { EXPECT_EQ(s.snapshot_options.back(), c.options); });
    EXPECT_EQ(status["shared"]["sessions"].size(), c.sessions ? 1u : 0u);
  }
  // In "search" the core's lists (had it sent them) still reach the page only as asked.
  ASSERT_TRUE(call(*app, "SetActiveView", {"search"}));
  auto status = json(*app, "GetStatus", nlohmann::json::array());
  EXPECT_EQ(status["shared"]["sessions"], nlohmann::json::array());

  auto bad = call(*app, "SetActiveView", {"Overview"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown GUI view \"overview\"");
  (void)json(*app, "GetStatus", nlohmann::json::array());
  script([](CoreScript& s) REQUIRES(s.mu) {
    // The refused name switches no list on: the next snapshot is asked with default options, just
    // as under "search", the view set before it.
    EXPECT_EQ(s.snapshot_options.back(), core::InteractiveSnapshotOptions{});
  });
}

TEST_F(DesktopStatusTest, SectionsFromTheSnapshot) {
  script([&](CoreScript& s) REQUIRES(s.mu) {
    s.snapshot.CatalogEntries = 12;
    s.snapshot.Downloads.Queued = 1;
    // 150 of 100 would be 150 percent; the page must see 100.
    s.snapshot.Downloads.Queue = {queueItem("B:100", 150, 100)};
    s.snapshot.Downloads.CompletedFiles.resize(1);
    s.snapshot.Downloads.CompletedFiles[0].Name = "done.ogg";
    s.snapshot.Sharing.Identity = {1, "00112233445566778899AABBCCDDEEFF", "Marlix-abc"};
    s.snapshot.Sharing.Status = "Sharing";
    s.snapshot.Sharing.Folders = {(tmp_ / "root" / "downloads").string()};
    // The same folder as above but for a capital letter and a trailing separator; it must still be
    // recognised as the downloads folder.
    s.snapshot.Sharing.FolderSummaries = {{(tmp_ / "root" / "Downloads/").string(), 1, 2}};
    s.estimate.Available = true;
    s.estimate.Nodes = 9000;
    s.estimate.ObservedAt = clock_.Now() - std::chrono::milliseconds(90700);
    // 60.9 s online before the start and 3 s after it make 63.9, which is cut to 63, not rounded
    // to 64.
    s.snapshot.Network.OnlineSince = clock_.Now() - std::chrono::milliseconds(60900);
  });
  auto app = make();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->SetActiveView("shared"));
  app->Startup(shellContext());
  clock_.Advance(std::chrono::seconds(3));
  auto s = json(*app, "GetStatus", nlohmann::json::array());
  EXPECT_EQ(s["app_version"], "1.0.2");
  EXPECT_EQ(s["core_state"], "running");
  EXPECT_EQ(s["uptime_seconds"], 3);
  // Connected since before this session's clock started counting: its own time, not the
  // uptime.
  EXPECT_EQ(s["connected_seconds"], 63);
  EXPECT_EQ(s["catalog_entries"], 12);
  EXPECT_EQ(s["root"], (tmp_ / "root").string());
  EXPECT_EQ(s["endpoint_estimate"]["age_seconds"], 93);  // 90.7 s before the start, 3 s on
  EXPECT_EQ(s["network"]["auto_role"]["decision"], "Auto role unavailable");
  EXPECT_EQ(s["downloads"]["items"][0]["percent"], 100.0);
  EXPECT_EQ(s["downloads"]["completed"][0]["name"], "done.ogg");
  EXPECT_EQ(s["settings"]["identity"]["short_id"], "001122334455");
  EXPECT_EQ(s["settings"]["peer_target"], 8);
  // The downloads folder is shared automatically; on Linux names differ by case, so only
  // the exact folder (a trailing separator aside) would be it, but the page's rule compares
  // ignoring case.
  EXPECT_EQ(s["shared"]["folder_summaries"][0]["automatic"], true);
  EXPECT_EQ(s["shared"]["status"], "Sharing");
  app->Shutdown(shellContext());
  // The script still holds OnlineSince, yet both times read 0 after Shutdown: a stopped app counts
  // neither, though its status can still be asked.
  const auto stopped = json(*app, "GetStatus", nlohmann::json::array());
  EXPECT_EQ(stopped["uptime_seconds"], 0);
  EXPECT_EQ(stopped["connected_seconds"], 0);
}

TEST_F(DesktopStatusTest, SearchBusyWhileASearchRuns) {
  // Plays a search that ends by being cancelled, so busy stays true for as long as the test needs
  // it.
  script_->task_search = [](std::string_view, const Context& ctx, std::string_view,
                            const core::InteractiveSearchUpdate&) {
    if (!marlix::testing::Eventually([&] { return ctx.Done(); }))
      marlix::testing::AbortOnHang("a search nobody cancelled");
    core::InteractiveSearchOutcome out;
    // Err() is dereferenced, which needs a context that is done; the wait above sees to that.
    out.error = *ctx.Err();
    return out;
  };
  auto app = make();
  ASSERT_TRUE(app);
  app->Startup(shellContext());
  auto busy = [&] { return json(*app, "GetStatus", nlohmann::json::array())["search_busy"]; };
  EXPECT_EQ(busy(), false);
  const auto id = json(*app, "StartSearch", {"free music"})["search_id"].get<std::string>();
  EXPECT_EQ(busy(), true);
  ASSERT_TRUE(call(*app, "CloseSearch", {id}));
  // Closing need not end the search at once, so the fall of the flag is polled for, while its rise
  // must show as soon as StartSearch has returned.
  EXPECT_TRUE(marlix::testing::Eventually([&] { return busy() == false; }));
  app->Shutdown(shellContext());
}

TEST_F(DesktopStatusTest, WishesTakeMissingNameAndSizeFromTheCatalog) {
  const std::string kTwo = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";    // sizes 10 and 20
  const std::string kSame = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";   // 10 unnamed, 10 named
  const std::string kSized = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";  // wish of size 10
  {
    // This store goes out of scope before the app opens the same file, so the app starts from the
    // finished wishes.
    auto wanted = downloads::OpenWantedStore((data() / "wanted-downloads.json").string());
    ASSERT_TRUE(wanted);
    ASSERT_TRUE((*wanted)->Add(kTwo, clock_.Now()));
    ASSERT_TRUE((*wanted)->Add(kSame, clock_.Now() + std::chrono::seconds(1)));
    ASSERT_TRUE((*wanted)->Add(kSized, clock_.Now() + std::chrono::seconds(2)));
    ASSERT_TRUE((*wanted)->BackfillMetadata(kSized, "", 10));
  }
  script([&](CoreScript& s) REQUIRES(s.mu) {
    // kTwo is offered with sizes 10 and 20, so neither can be chosen. Both kSame entries have size
    // 10, and the blank name " " counts as none, which leaves "named". The size 10 of kSized rules
    // out "big" with 20 and leaves "small".
    s.known = {known(kTwo, "ten", 10),    known(kTwo, "twenty", 20), known(kSame, " ", 10),
               known(kSame, "named", 10), known(kSized, "big", 20),  known(kSized, "small", 10)};
  });
  auto app = make();
  ASSERT_TRUE(app);
  auto wanted = json(*app, "GetStatus", nlohmann::json::array())["downloads"]["wanted"];
  ASSERT_EQ(wanted.size(), 3u);
  EXPECT_FALSE(wanted[0].contains("name"));  // ambiguous: left as it was
  EXPECT_FALSE(wanted[0].contains("size"));
  EXPECT_EQ(wanted[1]["name"], "named");
  EXPECT_EQ(wanted[1]["size"], 10);
  EXPECT_EQ(wanted[2]["name"], "small");
  // The store keeps what was filled.
  auto store = downloads::OpenWantedStore((data() / "wanted-downloads.json").string());
  ASSERT_TRUE(store);
  // Read from the file again while the app still exists, so the fill was written by the poll and
  // not at shutdown.
  EXPECT_EQ((*store)->Snapshot()[1].Name, "named");
}

TEST_F(DesktopStatusTest, NetworkActivityShowsTheMonitorOnlyWhereAsked) {
  WriteWholeFile(
      data() / "gui-settings.json",
      R"({"version":14,"peer_target":3,"expert_mode":true,"search_monitor_enabled":true})");
  script([](CoreScript& s) REQUIRES(s.mu) {
    s.search_monitor.emplace(2);
    (*s.search_monitor)[0].ID = "new";
    (*s.search_monitor)[1].ID = "old";
    s.traffic.MessagesIn = 4;
  });
  auto app = make();
  ASSERT_TRUE(app);
  for (const char* view : {"search", "stats", "network"}) {
    ASSERT_TRUE(app->SetActiveView(view));
    auto a = json(*app, "GetNetworkActivity", nlohmann::json::array());
    EXPECT_EQ(a["searches"], nlohmann::json::array()) << view;
    EXPECT_EQ(a["stats"]["messages_in"], 4);
  }
  ASSERT_TRUE(app->SetActiveView("network-diagnostics"));
  auto shown = json(*app, "GetNetworkActivity", nlohmann::json::array());
  ASSERT_EQ(shown["searches"].size(), 2u);
  EXPECT_EQ(shown["searches"][0]["id"], "new");  // as the monitor orders them: newest first
  EXPECT_EQ(shown["census"]["status"], "unavailable");
  EXPECT_FALSE(shown["census"].contains("last_error"));
  ASSERT_TRUE(call(*app, "ClearSearchMonitor", nlohmann::json::array()));
  script([](CoreScript& s) REQUIRES(s.mu) { EXPECT_EQ(s.monitor_clears, 1); });

  // The monitor setting off: nothing, in every view.
  app.reset();
  // The old app is gone before the file changes, and the new one reads it. search_monitor_enabled
  // is left out, which counts as off; expert_mode stays on, so the monitor setting is the one
  // difference.
  WriteWholeFile(data() / "gui-settings.json",
                 R"({"version":14,"peer_target":3,"expert_mode":true})");
  app = make();
  ASSERT_TRUE(app->SetActiveView("network-diagnostics"));
  EXPECT_EQ(json(*app, "GetNetworkActivity", nlohmann::json::array())["searches"],
            nlohmann::json::array());
}

// Calls count only between Start and Stop. The full first answer falls before Start on purpose: it
// leaves revision 1 behind, so the counted poll is the small partial one.
TEST_F(DesktopStatusTest, PollsReportTheirSizeToTheTelemetry) {
  auto app = make();
  ASSERT_TRUE(app);
  (void)delta(*app, 0);
  app->TransportTelemetry().Start();
  (void)delta(*app, 1);  // "core" only
  (void)json(*app, "GetNetworkActivity", nlohmann::json::array());
  auto snap = app->TransportTelemetry().Stop();
  const auto& status = snap.Routes[observability::kRouteGetStatus];
  EXPECT_EQ(status.Calls, 1u);
  const std::string root = (tmp_ / "root").string();
  // The root path's length enters as a variable, twice, since the temporary directory's name is
  // not fixed; the other terms are constants.
  EXPECT_EQ(status.ResponseBytes, 234 + 5 + 8 + 0 + root.size() + root.size() + 10);
  const auto& activity = snap.Routes[observability::kRouteGetNetworkActivity];
  EXPECT_EQ(activity.ResponseBytes, 774u + 11u);
}

}  // namespace
}  // namespace marlix::app
