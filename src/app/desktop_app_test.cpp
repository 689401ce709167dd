/*
 * Builds the desktop application over a scripted core in a temporary data root and checks it from
 * construction to shutdown. Settings and status files are written first, the object is built, and
 * the test then reads what reached the core through script_, what landed on disk and what the
 * object answers. Some calls go straight to a method, others through call(), which names a page
 * operation and takes JSON arguments. A data root admits one application at a time, so a test that
 * builds a second one on it must first destroy the first, unless the refusal is the point.
 */
#include "app/desktop_app.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "app/desktop_app_testing.h"
#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "base/temp_dir_testing.h"
#include "downloads/wanted_store.h"
#include "observability/gui_transport_telemetry.h"
#include "storage/status_store.h"

namespace marlix::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReadWholeFile;
using ::testing::StartsWith;
using testing::WriteWholeFile;

// No settings file exists here, so these are the fresh-install values. They differ from the ones a
// damaged file gives: peer target 8 against 3, port 55555 against 6346, network mode "dual"
// against "ipv4".
TEST_F(DesktopAppTest, FreshInstallConfiguresTheCore) {
  auto app = make();
  ASSERT_TRUE(app);
  const core::Config c = *script_->configSeen();
  const fs::path root = tmp_ / "root";
  EXPECT_EQ(c.DataDir, (root / "data").string());
  EXPECT_EQ(c.DownloadsDir, (root / "downloads").string());
  EXPECT_EQ(c.LogDir, (root / "logs").string());
  EXPECT_EQ(c.PeerFile, (root / "data" / "bootstrap-peers.txt").string());
  EXPECT_EQ(c.PeerTarget, 8);
  EXPECT_EQ(c.ListenPort, 55555);
  EXPECT_EQ(c.NetworkMode, "dual");
  EXPECT_TRUE(c.AutoRole);
  EXPECT_FALSE(c.UltrapeerMode);
  EXPECT_EQ(c.AutoUltrapeerTarget, 32);
  EXPECT_EQ(c.LeafSlots, 100);
  EXPECT_EQ(c.SearchMaxGroups, 5000);
  EXPECT_EQ(c.RunFor, Duration{});
  EXPECT_EQ(script_->limits, std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(script_->monitor, false);
  // Nothing written, the offer pending, the state "starting", the log open.
  EXPECT_FALSE(fs::exists(data() / "gui-settings.json"));
  // The offer depends on the missing settings file: the tests below that write one, even a corrupt
  // one, expect no offer.
  EXPECT_TRUE(app->GetFirstRunShortcutPrompt().value());
  EXPECT_EQ(app->Status().state, "starting");
  EXPECT_TRUE(fs::exists(root / "logs" / "marlix.log"));
  EXPECT_EQ(app->Settings().peer_target, 8);
}

TEST_F(DesktopAppTest, SettingsFileDrivesTheCore) {
  WriteWholeFile(data() / "gui-settings.json",
                 R"({"version":14,"peer_target":4,"ultrapeer_target":38,"peer_mode":"ultrapeer",
                     "listen_port":7001,"upnp_enabled":true,"network_mode":"ipv6",
                     "shared_folders":["/srv/music"],"max_concurrent_downloads":3,
                     "max_concurrent_uploads":5,"download_speed_limit_kib":100,
                     "upload_speed_limit_kib":20,"expert_mode":true,"search_monitor_enabled":true})");
  auto app = make();
  ASSERT_TRUE(app);
  const core::Config c = *script_->configSeen();
  EXPECT_TRUE(c.UltrapeerMode);
  EXPECT_FALSE(c.AutoRole);
  // The role picks the target: with peer_mode "ultrapeer" the core gets ultrapeer_target (38), and
  // peer_target (4) is left out. The same 38 also becomes the automatic role's ultrapeer target.
  EXPECT_EQ(c.PeerTarget, 38);
  EXPECT_EQ(c.AutoUltrapeerTarget, 38);
  EXPECT_EQ(c.ListenPort, 7001);
  EXPECT_TRUE(c.UPnPEnabled);
  EXPECT_EQ(c.NetworkMode, "ipv6");
  EXPECT_THAT(c.SharedFolders, ElementsAre("/srv/music"));
  EXPECT_EQ(c.MaxConcurrentDownloads, 3);
  EXPECT_EQ(c.MaxConcurrentUploads, 5);
  // The pair is download first, then upload, in the KiB figures of the file. The limits and the
  // monitor reach the core during construction, with no Startup needed.
  EXPECT_EQ(script_->limits, std::make_pair(std::int64_t{100}, std::int64_t{20}));
  EXPECT_EQ(script_->monitor, true);
  EXPECT_FALSE(app->GetFirstRunShortcutPrompt().value());
}

// A file that cannot be parsed does not stop construction. It still counts as an earlier
// installation, so the plain defaults apply instead of the fresh-install ones and no shortcuts are
// offered.
TEST_F(DesktopAppTest, CorruptSettingsGiveThePlainDefaultsAndNoOffer) {
  WriteWholeFile(data() / "gui-settings.json", "{oops");
  auto app = make();
  ASSERT_TRUE(app);
  EXPECT_EQ(script_->configSeen()->PeerTarget, 3);
  EXPECT_EQ(script_->configSeen()->ListenPort, 6346);
  EXPECT_EQ(script_->configSeen()->NetworkMode, "ipv4");
  EXPECT_FALSE(app->GetFirstRunShortcutPrompt().value());
}

// Both objects live in this process, so the lock must refuse a second holder even here, and the
// PID in the message is this process's own.
TEST_F(DesktopAppTest, SecondProgramOnTheSameRootIsRefused) {
  auto first = make();
  ASSERT_TRUE(first);
  auto second = DesktopApp::New(options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            fmt::format("another Marlix core appears to be running (PID {}); close it before "
                        "starting the GUI",
                        ::getpid()));
  // marlix-gui asks the holder to come forward on this cause alone.
  EXPECT_TRUE(second.error().Is(ErrInstanceLockHeld()));
  // The lock belongs to the object, so destroying the first application is what lets the next one
  // in.
  first.reset();
  EXPECT_TRUE(DesktopApp::New(options()));
}

TEST_F(DesktopAppTest, LiveStatusFileRefuses) {
  struct Case {
    const char* state;
    std::int64_t pid;
    Duration age;
    bool refused;
  };
  using std::chrono::seconds;
  // A process that is there for the whole test: this one's parent.
  const std::int64_t live = ::getppid();
  // The window is 15 s on either side of now, ends included: ages 15 and -10 refuse, 16 and -16 do
  // not. PID 0 names no process, and a state other than "running" does not count. The PID is the
  // parent's because a status file naming this process itself would not refuse.
  const Case kCases[] = {
      {"running", live, seconds(10), true},   {"running", live, -seconds(10), true},
      {"running", live, seconds(15), true},   {"running", live, seconds(16), false},
      {"running", live, -seconds(16), false}, {"running", 0, seconds(1), false},
      {"stopped", live, seconds(1), false},   {"starting", live, seconds(1), false},
  };
  for (const auto& c : kCases) {
    // The division turns the nanosecond count into seconds, so 10 s is traced as "10s".
    SCOPED_TRACE(fmt::format("{} {} {}s", c.state, c.pid, c.age.count() / 1000000000));
    writeStatus(c.state, c.pid, c.age);
    // The object dies at the end of each round and gives its lock back. If it outlived the round,
    // the next one would be refused by the lock and say nothing about the status file.
    auto app = DesktopApp::New(options());
    if (c.refused) {
      ASSERT_FALSE(app);
      EXPECT_EQ(app.error().message(),
                fmt::format("another Marlix core appears to be running (PID {}); close it before "
                            "starting the GUI",
                            live));
      // The refused rows must stay at the top of the table: script_ is shared by the rows and
      // nothing in this loop clears the configuration an accepted row leaves there.
      EXPECT_FALSE(script_->configSeen());  // nothing built
    } else {
      EXPECT_TRUE(app) << app.error().message();
    }
  }
  // A status file that cannot be read is no evidence of a live core, so it does not refuse.
  WriteWholeFile(data() / "runtime-status.json", "garbage");
  EXPECT_TRUE(DesktopApp::New(options()));
}

TEST_F(DesktopAppTest, ConstructionFailures) {
  // The core has been built by the time its limits are applied. A failure there still fails the
  // whole construction, with a prefix naming the step.
  script_->limits_result = Fail("limiter broke");
  auto limited = DesktopApp::New(options());
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "apply transfer bandwidth limits: limiter broke");

  auto opts = options();
  opts.new_core = [](Logger, const core::Config&,
                     std::shared_ptr<observability::GUITransportTelemetry>)
      -> Result<std::unique_ptr<core::DesktopCore>> {
    return Fail("open sharing engine: disk gone");
  };
  // limits_result is still a failure here, so getting the factory's message shows that the factory
  // runs before the limits are applied. Its error comes back without a prefix.
  auto failed = DesktopApp::New(opts);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "open sharing engine: disk gone");
  // The lock went with the failed object.
  script_->limits_result = {};
  // A lock left behind by either failed construction would refuse this one.
  EXPECT_TRUE(DesktopApp::New(options()));
}

TEST_F(DesktopAppTest, CancelledWishesArePurgedBeforeTheCore) {
  // 32 characters of the Base32 alphabet, the length of a SHA-1 in that form: 160 bits at 5 bits
  // each.
  const std::string sha1 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  {
    // The inner scope closes this store before the application opens the same file. Adding the
    // wish and then cancelling it leaves the cancelled mark that the purge looks for.
    auto wanted = downloads::OpenWantedStore((data() / "wanted-downloads.json").string());
    ASSERT_TRUE(wanted);
    ASSERT_TRUE((*wanted)->Add(sha1, clock_.Now()));
    ASSERT_TRUE((*wanted)->Cancel(sha1));
  }
  const fs::path part = tmp_ / "root" / "downloads" / (".marlix-" + sha1 + ".part");
  const fs::path state = data() / "download-state" / (sha1 + ".json");
  WriteWholeFile(part, "partial");
  WriteWholeFile(state, "{}");
  // The application is a temporary, destroyed at the end of this statement, so the lock is free
  // for the construction below.
  ASSERT_TRUE(make());
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(state));

  // A part file that cannot be removed stops construction.
  fs::create_directories(part / "stuck");
  // The SHA-1 is still marked cancelled after the first construction, so the purge tries again.
  // The part path is now a folder with an entry in it, which a plain file removal cannot delete.
  auto app = DesktopApp::New(options());
  ASSERT_FALSE(app);
  EXPECT_THAT(app.error().message(),
              StartsWith("purge canceled SHA-1 " + sha1 + " before download recovery: "));
}

TEST_F(DesktopAppTest, Lifecycle) {
  script_->run_result = Fail("peer-network: listener gone");
  auto app = make();
  ASSERT_TRUE(app);
  app->Startup(shellContext());
  // A second start would show up as a second run of the core, which the count after the shutdown
  // rules out.
  app->Startup(shellContext());  // acts once
  EXPECT_EQ(app->Status().state, "running");
  app->Shutdown(shellContext());
  EXPECT_EQ(script_->runs.load(), 1);
  EXPECT_EQ(app->Status().state, "failed");
  EXPECT_EQ(app->Status().error, "peer-network: listener gone");
  // A failed state does not by itself mean a running core: Run has returned and no workers are
  // left, so the core may be destroyed.
  EXPECT_FALSE(app->CoreRunning());

  // The reset has to come first. In "app = make()" alone the new object would be built while the
  // old one still held the lock.
  app.reset();
  script_->run_result = {};
  app = make();
  app->Startup(shellContext());
  app->Shutdown(shellContext());
  EXPECT_EQ(app->Status().state, "stopped");
  EXPECT_EQ(app->Status().error, "");
}

// Shutdown on a thread of its own, for a core that will not stop: it must be found waiting
// for exactly the shutdown timeout plus the grace on the app's clock, with nothing given up
// yet; the clock then reaches that time and Shutdown returns.
void shutdownWaitsOutItsGrace(DesktopApp& app, FakeClock& clock, const shell::ShellContext& sc) {
  // The deadline is taken before the thread starts. The fake clock stands still until advanced, so
  // Shutdown computes the same one: now + 50 ms + 2 s, which is 2.05 s ahead.
  const SteadyTime due = clock.SteadyNow() + std::chrono::milliseconds(50) + kCoreStopGrace;
  auto shutdown = std::async(std::launch::async, [&] { app.Shutdown(sc); });
  // Seeing the exact deadline on the clock proves that Shutdown is already waiting. Advancing
  // earlier could let it start counting from the later time, and nothing would move the clock
  // again.
  ASSERT_TRUE(marlix::testing::Eventually([&] { return clock.NextWaitDeadline() == due; }));
  EXPECT_FALSE(marlix::testing::ReadyWithin(shutdown, Duration::zero()));
  EXPECT_NE(app.Status().error, "core shutdown timeout");
  clock.Advance(due - clock.SteadyNow());
  marlix::testing::GetWithinGuard(shutdown, "Shutdown past its grace");
}

TEST_F(DesktopAppTest, ShutdownGivesUpOnAStuckCore) {
  script_->ignore_cancel = true;
  auto app = make();
  ASSERT_TRUE(app);
  app->Startup(shellContext());
  shutdownWaitsOutItsGrace(*app, clock_, shellContext());
  EXPECT_EQ(app->Status().state, "failed");
  EXPECT_EQ(app->Status().error, "core shutdown timeout");
  // Giving up on the wait does not end the core: Run has not returned, so the program must still
  // treat the core as in use.
  EXPECT_TRUE(app->CoreRunning());
  // The runner still reports when the core ends at last.
  script_->release = true;
  // The destructor waits for the core runner, so it would block here if the core had not been
  // released first.
  app.reset();
}

TEST_F(DesktopAppTest, WorkersOutlivingTheCoreKeepItRunning) {
  // The core's own shut-down timed out: Run returned, but its workers still use it.
  script_->run_result = Fail("shutdown: timed out");
  script_->active_workers = 1;
  auto app = make();
  ASSERT_TRUE(app);
  app->Startup(shellContext());
  app->Shutdown(shellContext());
  EXPECT_EQ(app->Status().state, "failed");
  EXPECT_TRUE(app->CoreRunning());
  // The worker count is asked for at each call: the answer changes with it, with no further event
  // from the core.
  script_->active_workers = 0;
  EXPECT_FALSE(app->CoreRunning());
}

// Without Startup no run exists that could report its end, so Shutdown waits out the full limit
// and reports the same failure as for a stuck core.
TEST_F(DesktopAppTest, ShutdownWithoutStartupWaitsAndFails) {
  auto app = make();
  ASSERT_TRUE(app);
  shutdownWaitsOutItsGrace(*app, clock_, shellContext());
  EXPECT_EQ(app->Status().state, "failed");
  EXPECT_EQ(app->Status().error, "core shutdown timeout");
}

TEST_F(DesktopAppTest, ClipboardNeedsTheShell) {
  auto app = make();
  ASSERT_TRUE(app);
  // The clipboard belongs to the window shell, whose services arrive with Startup. Until then both
  // reading and writing fail.
  auto before = call(*app, "GetClipboardText", nlohmann::json::array());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "GUI clipboard context is unavailable");
  EXPECT_FALSE(call(*app, "SetClipboardText", {"x"}));
  app->Startup(shellContext());
  ASSERT_TRUE(call(*app, "SetClipboardText", {"magnet:?xt=urn:sha1:X"}));
  // The answer is JSON text, hence the quotes inside the expected string.
  EXPECT_EQ(call(*app, "GetClipboardText", nlohmann::json::array()).value(),
            R"("magnet:?xt=urn:sha1:X")");
  app->Shutdown(shellContext());
}

TEST_F(DesktopAppTest, FirstRunShortcuts) {
  auto app = make();
  ASSERT_TRUE(app);
  EXPECT_EQ(call(*app, "GetFirstRunShortcutPrompt", nlohmann::json::array()).value(), "true");
  ASSERT_TRUE(call(*app, "CompleteFirstRunShortcuts", {true, true}));
  EXPECT_EQ(call(*app, "GetFirstRunShortcutPrompt", nlohmann::json::array()).value(), "false");
  const fs::path marker = data() / "first-run-shortcuts.done";
  EXPECT_EQ(ReadWholeFile(marker), "completed\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  // The mask keeps the permission bits alone: the marker is readable and writable by its owner and
  // nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& dir : {tmp_ / "home" / "Desktop", tmp_ / "home" / "apps"}) {
    const std::string entry = ReadWholeFile(dir / "marlix.desktop");
    EXPECT_THAT(entry, StartsWith("[Desktop Entry]\nType=Application\n"));
    EXPECT_THAT(entry, HasSubstr("Comment=Marlix Gnutella client\n"));
    EXPECT_THAT(entry, HasSubstr("Exec=\""));
  }
  // Not pending any more: nothing happens.
  fs::remove(marker);
  // The marker was deleted just before, so a call that acted again would recreate it. The answered
  // offer is remembered in the object, not looked up from the file.
  ASSERT_TRUE(call(*app, "CompleteFirstRunShortcuts", {false, false}));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(DesktopAppTest, DecliningWritesOnlyTheMarker) {
  auto app = make();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->CompleteFirstRunShortcuts(false, false));
  EXPECT_TRUE(fs::exists(data() / "first-run-shortcuts.done"));
  // Declining must not even create the shortcut folders. It still settles the offer, so the marker
  // is written.
  EXPECT_FALSE(fs::exists(tmp_ / "home"));
  EXPECT_FALSE(app->GetFirstRunShortcutPrompt().value());
}

TEST_F(DesktopAppTest, ShortcutFailureKeepsTheOfferPending) {
  WriteWholeFile(tmp_ / "home", "a file where the folders should go");
  auto app = make();
  ASSERT_TRUE(app);
  // A regular file stands where the parent folder should be, so the desktop folder cannot be
  // created. The marker is written after the shortcuts succeed, which leaves the offer open for
  // another try.
  auto r = app->CompleteFirstRunShortcuts(true, false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("create desktop shortcut: "));
  EXPECT_TRUE(app->GetFirstRunShortcutPrompt().value());
  EXPECT_FALSE(fs::exists(data() / "first-run-shortcuts.done"));
}

TEST_F(DesktopAppTest, WorkspaceOperationsAndTheirTelemetry) {
  auto app = make();
  ASSERT_TRUE(app);
  {
    // The core's diagnostics requests drive and read what the page operations record.
    MutexLock lock(script_->mu);
    EXPECT_EQ(script_->gui_transport.get(), &app->TransportTelemetry());
  }
  // Recording is off until started, so the calls below would otherwise leave the counters at zero.
  app->TransportTelemetry().Start();
  const std::string d = R"({"version":1,"upserts":[{"id":"t1"}]})";
  ASSERT_TRUE(call(*app, "SaveSearchWorkspaceDelta", {d}));
  // No workspace existed, so the delta is applied to an empty one and stored as a whole document:
  // the upsert becomes a tab and active_id is filled in as empty.
  EXPECT_EQ(ReadWholeFile(data() / "gui-search-workspace.json"),
            R"({"version":1,"active_id":"","tabs":[{"id":"t1"}]})"
            "\n");
  // The same workspace with its keys in alphabetical order, unlike the order in the file.
  const std::string loaded = R"({"active_id":"","tabs":[{"id":"t1"}],"version":1})";
  // The operation answers a string, so the document arrives encoded once more as a JSON string;
  // dump() adds the same quotes and escapes.
  EXPECT_EQ(call(*app, "LoadSearchWorkspace", nlohmann::json::array()).value(),
            nlohmann::json(loaded).dump());
  auto bad = call(*app, "SaveSearchWorkspace", {"{"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "search workspace is not valid JSON");
  auto snap = app->TransportTelemetry().Stop();
  const auto& save = snap.Routes[observability::kRouteSaveSearchWorkspace];
  // The delta and the whole save share one route: one call succeeded and one failed, so there are
  // 2 calls, 1 response and 1 error.
  EXPECT_EQ(save.Calls, 2u);
  EXPECT_EQ(save.Responses, 1u);
  EXPECT_EQ(save.Errors, 1u);
  // The extra byte is the rejected "{": a failed request's size is counted too.
  EXPECT_EQ(save.RequestBytes, d.size() + 1);
  const auto& load = snap.Routes[observability::kRouteLoadSearchWorkspace];
  EXPECT_EQ(load.Calls, 1u);
  // Counts the document itself, without the quotes and escapes added when it is encoded for the
  // page.
  EXPECT_EQ(load.ResponseBytes, loaded.size());
}

TEST_F(DesktopAppTest, OperationsOfferedToThePage) {
  auto app = make();
  ASSERT_TRUE(app);
  std::vector<std::string> names;
  for (const auto& op : app->Operations()) names.push_back(op.name);
  // The match is exact in names and order, so an added, dropped or moved operation has to be
  // changed here too. ApplyDirectOriginQuarantine is absent on purpose: the page must not be able
  // to ban an origin.
  EXPECT_THAT(
      names,
      ElementsAre(
          "GetFirstRunShortcutPrompt", "CompleteFirstRunShortcuts", "GetClipboardText",
          "SetClipboardText", "OpenDownloadsFolder", "LoadSearchWorkspace", "SaveSearchWorkspace",
          "SaveSearchWorkspaceDelta", "SetActiveView", "GetStatus", "GetStatusDelta",
          "GetNetworkActivity", "ClearSearchMonitor", "CheckContentOwnership", "QueueDownload",
          "GetDownloadDetails", "CancelDownload", "PauseDownload", "ResumeDownload",
          "RemoveCompletedDownload", "OpenCompletedDownload", "ShowCompletedDownloadInFolder",
          "ClearCompletedDownloads", "RemoveCompletedUploads", "ClearCompletedUploads",
          "RemoveAllIncompleteDownloads", "RequestSHA1Download", "CancelWantedSHA1", "BuildMagnet",
          "StartSearch", "StartSearchMore", "StartNewestSearch", "GetSearch", "GetSearchBackground",
          "GetSearchDelta", "GetSearchBackgroundDelta", "CloseSearch", "Search", "GetSettingRules",
          "SetSearchBatchSize", "SetSearchMonitorEnabled", "SetExpertMode",
          "SetDownloadCompleteSoundEnabled", "SetAppearanceTheme", "SetTableColumnWidths",
          "ResetTableColumnWidths", "SetTransferLimits", "SetBandwidthLimits",
          "SetNetworkRoleSettings", "SetHiddenExtensions", "ResetHiddenExtensions",
          "ChooseSharedFolder", "AddSharedFolder", "RemoveSharedFolder", "SetPeerTarget",
          "SetDownloadPriority", "SetUploadPriority", "GetSharedFolderFiles", "RescanSharedFiles",
          "SetMarlixNickname", "AddManualUltrapeer", "DisconnectPeer",
          "ListActiveDirectOriginQuarantines", "ListObservedDirectOriginIPs"));
  // Arguments are numbered from 1 and checked by type, with no conversion: a string is refused
  // where a boolean is wanted.
  auto wrong = call(*app, "CompleteFirstRunShortcuts", {"yes", false});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "argument 1: want a boolean, got string");
}

}  // namespace
}  // namespace marlix::app
