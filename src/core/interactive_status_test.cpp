// The facade's status snapshot and its peer and role control, on a core built in a scratch
// folder and never run: the controls act on the components directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/log_records_testing.h"
#include "base/temp_dir_testing.h"
#include "census/auto_role.h"
#include "core/app.h"
#include "core/app_testing.h"
#include "core/interactive_snapshot.h"

namespace marlix::core {
namespace {

using marlix::testing::LogRecords;
using marlix::testing::TempDir;

// Has to match the logged message exactly. The checks that expect no record would pass for any
// wrong text; those expecting exactly one record are what catch a mismatch.
constexpr std::string_view kSwitchRecord = "live network role switch complete";

// Members are destroyed in reverse order, so the core goes before the sink pointer and the scratch
// folder it was built on.
struct Fixture {
  TempDir root;
  std::shared_ptr<CaptureLogSink> sink = std::make_shared<CaptureLogSink>();
  std::unique_ptr<App> app;

  explicit Fixture(bool auto_role = false) {
    Config cfg = marlix::testing::CoreTestConfig(root.path());
    cfg.AutoRole = auto_role;
    auto built = NewApp(Logger(sink), cfg, {.listen_on_loopback_for_tests = true});
    // A constructor cannot use the ASSERT macros, which return from the function. A failed build
    // is recorded here and leaves `app` null, so each test asserts `f.app` before using it.
    if (!built) ADD_FAILURE() << built.error().message();
    if (built) app = std::move(*built);
  }

  int Target() const { return app->InteractiveStatusSnapshot({}).Network.Target; }
  bool ServerEnabled() const { return app->InteractiveStatusSnapshot({}).Ultrapeer.Enabled; }
};

// The three modes in turn on one core, each from the state the row before left; a row
// naming no previous role expects no switch (the role in force only takes the target).
TEST(RoleControlTest, RoleModesSwitchTheNodeAndConfigureTheAutomaticRole) {
  // Each call passes both targets, but `target` is the one the pool must end up with: the
  // ultrapeer target when the row ends as an ultrapeer, otherwise the leaf target.
  struct Row {
    const char* mode;
    int leaf_target, ultrapeer_target;
    bool ultrapeer;
    int target;
    bool auto_enabled;
    const char* switched_from;  // the switch record's previous role, nullptr for none
  };
  // Row order matters. The first row leaves leaf for ultrapeer with target 36; the second keeps
  // the role and only moves the target to 38, so no switch is logged. The third drops back to leaf
  // with target 5, and the last two stay there, turning the automatic role off and on again.
  // Spaces and mixed case show that the mode text is matched loosely.
  const Row rows[] = {
      {"ULTRAPEER ", 3, 36, true, 36, false, "leaf"},
      {"ultrapeer", 4, 38, true, 38, false, nullptr},
      {" auto", 5, 33, false, 5, true, "ultrapeer"},  // auto always starts from leaf
      {"Leaf", 2, 40, false, 2, false, nullptr},
      {"auto", 6, 32, false, 6, true, nullptr},
  };
  Fixture f(/*auto_role=*/true);
  ASSERT_TRUE(f.app);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    // Without clearing, the record of the first row's switch would still be there when the second
    // row expects none.
    f.sink->Clear();
    ASSERT_TRUE(f.app->SetNetworkRoleMode(row.mode, row.leaf_target, row.ultrapeer_target));
    EXPECT_EQ(f.app->IsUltrapeer(), row.ultrapeer);
    EXPECT_EQ(f.ServerEnabled(), row.ultrapeer);
    EXPECT_EQ(f.Target(), row.target);
    const census::AutoNetworkRoleStatus status = f.app->AutoNetworkRoleStatus();
    EXPECT_EQ(status.Enabled, row.auto_enabled);
    // The decision is pinned only for the manual modes; with the automatic role on, just its
    // enabled flag is checked.
    if (!row.auto_enabled) {
      EXPECT_EQ(status.Decision, census::kDecisionManual);
    }
    const auto switched = LogRecords(*f.sink, kSwitchRecord);
    if (row.switched_from == nullptr) {
      EXPECT_TRUE(switched.empty());
      continue;
    }
    // Fatal on purpose, since the lines below index the first record.
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0]["previous_role"], row.switched_from);
    EXPECT_EQ(switched[0]["role"], row.ultrapeer ? "ultrapeer" : "leaf");
    EXPECT_EQ(switched[0]["target"], row.target);
  }
}

// Refusals come before any change, the targets checked before the mode; the pool's own
// bounds refuse a target for the role in force.
TEST(RoleControlTest, RefusedChangesLeaveEverythingAsItWas) {
  Fixture f;
  ASSERT_TRUE(f.app);
  // Read from the core instead of written as a number, so the test holds whatever target the test
  // configuration starts with.
  const int target = f.Target();
  struct Row {
    const char* name;
    std::function<Result<>()> call;
    const char* error;
  };
  // The first row is wrong twice, an unknown mode and a leaf target of 0, and the target's error
  // must win. The other bad targets in the mode and automatic rows lie one step outside the
  // ranges: 9 for 1 to 8, and 31 and 41 for 32 to 40. In the last row 8 would suit a leaf, but the
  // call asks for the ultrapeer role.
  const Row rows[] = {
      {"mode: targets before the mode", [&] { return f.app->SetNetworkRoleMode("hub", 0, 36); },
       "leaf ultrapeer target must be between 1 and 8"},
      {"mode: leaf target too high", [&] { return f.app->SetNetworkRoleMode("leaf", 9, 36); },
       "leaf ultrapeer target must be between 1 and 8"},
      {"mode: backbone target too low",
       [&] { return f.app->SetNetworkRoleMode("ultrapeer", 3, 31); },
       "ultrapeer backbone target must be between 32 and 40"},
      {"mode: unknown", [&] { return f.app->SetNetworkRoleMode("hub", 3, 36); },
       "network role mode must be auto, leaf or ultrapeer"},
      {"auto targets: leaf", [&] { return f.app->SetAutoRoleTargets(0, 36); },
       "leaf ultrapeer target must be between 1 and 8"},
      {"auto targets: backbone", [&] { return f.app->SetAutoRoleTargets(3, 41); },
       "ultrapeer backbone target must be between 32 and 40"},
      {"peer target above a leaf's", [&] { return f.app->SetPeerTarget(20); },
       "leaf ultrapeer target must be between 1 and 8"},
      {"role: backbone target below an ultrapeer's", [&] { return f.app->SetNetworkRole(true, 8); },
       "ultrapeer backbone target must be between 32 and 40"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<> r = row.call();
    // The error may be read only from a failed result, so a call that succeeds has to stop the
    // test here.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.error);
    EXPECT_FALSE(f.app->IsUltrapeer());
    EXPECT_FALSE(f.ServerEnabled());
    // All rows share one core, so the state is checked after each call and a change that slipped
    // through is reported under the row that caused it.
    EXPECT_EQ(f.Target(), target);
    EXPECT_FALSE(f.app->AutoNetworkRoleStatus().Enabled);
  }
  EXPECT_TRUE(LogRecords(*f.sink, kSwitchRecord).empty());
}

TEST(RoleControlTest, TargetsChangeWithoutASwitch) {
  Fixture f;
  ASSERT_TRUE(f.app);
  ASSERT_TRUE(f.app->SetPeerTarget(5));
  EXPECT_EQ(f.Target(), 5);

  // The automatic role's targets are stored for its next switch; the pool keeps its own.
  ASSERT_TRUE(f.app->SetAutoRoleTargets(2, 34));
  // Still 5 and not 2: the node is a leaf, so a target applied at once would show here.
  EXPECT_EQ(f.Target(), 5);
  EXPECT_FALSE(f.app->IsUltrapeer());

  // The first call switches from leaf to ultrapeer. The second finds the role already in force and
  // only moves the target from 34 to 39, which is why a single switch record is expected.
  ASSERT_TRUE(f.app->SetNetworkRole(true, 34));
  ASSERT_TRUE(f.app->SetNetworkRole(true, 39));
  EXPECT_EQ(f.Target(), 39);
  EXPECT_EQ(LogRecords(*f.sink, kSwitchRecord).size(), 1u);
}

TEST(RoleControlTest, DisconnectPeerChoosesTheComponentByRole) {
  Fixture f;
  ASSERT_TRUE(f.app);
  struct Row {
    const char* role;
    const char* address;
    const char* error;
  };
  // Nothing is connected, so even well-formed requests fail, and the wording shows which way the
  // call went: "leaf ... is not connected" for the leaf role, "peer ... is not connected" for the
  // ultrapeer role. Known roles match despite spaces and case, while "peer" is not a role at all.
  const Row rows[] = {
      {" Leaf ", "11.0.0.5:6346", "leaf 11.0.0.5:6346 is not connected"},
      {"leaf", "  ", "leaf address is empty"},
      {"ULTRAPEER", "11.0.0.6:6346", "peer 11.0.0.6:6346 is not connected"},
      {"peer", "11.0.0.6:6346", R"(unknown peer role "peer")"},
      // The role as the caller gave it, quoted with escapes.
      {" Peer\n", "11.0.0.6:6346", R"(unknown peer role " Peer\n")"},
      {"", "11.0.0.6:6346", R"(unknown peer role "")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.role);
    const Result<> r = f.app->DisconnectPeer(row.role, row.address);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.error);
  }
}

TEST(InteractiveSnapshotTest, OptionsGateTheCostlyParts) {
  Fixture f;
  ASSERT_TRUE(f.app);
  const std::filesystem::path downloads = f.app->config().DownloadsDir;
  ASSERT_TRUE(WriteFileAtomic(downloads / "song.mp3", AsBytes("some audio bytes")));
  // The file was written behind the engine's back; the rescan makes it count, giving the Files
  // value of 1 expected below.
  ASSERT_TRUE(f.app->RescanSharedFiles());
  // Switched on so that the missing search events below show the snapshot leaving them out, not a
  // monitor that was off.
  f.app->SetSearchMonitorEnabled(true);

  const InteractiveSnapshot bare = f.app->InteractiveStatusSnapshot({});
  // The optional tells "not asked for" from "none": no leaf is connected, yet the list must be
  // present once its option is set.
  EXPECT_FALSE(bare.Ultrapeer.Leaves.has_value());
  EXPECT_FALSE(bare.Ultrapeer.InboundDiagnostics.has_value());
  EXPECT_TRUE(bare.Sharing.FolderSummaries.empty());
  EXPECT_TRUE(bare.Sharing.Folders.empty());
  EXPECT_EQ(bare.Sharing.Files, 1);
  EXPECT_TRUE(bare.Sharing.Items.empty());
  // Counters only, even with the monitor on.
  EXPECT_FALSE(bare.Observability.Searches.has_value());
  // A start time that is set shows the counters were really copied, not left at their defaults.
  EXPECT_FALSE(bare.Observability.Stats.StartedAt == Time{});

  struct Row {
    const char* name;
    InteractiveSnapshotOptions options;
    bool leaves, diagnostics, shared;
  };
  // One option per row, with the other parts checked as well, so an option that also opened a
  // neighbouring part would fail.
  const Row rows[] = {
      {"leaves", {.UltrapeerLeaves = true}, true, false, false},
      {"diagnostics", {.InboundDiagnostics = true}, false, true, false},
      {"shared details", {.SharedDetails = true}, false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const InteractiveSnapshot s = f.app->InteractiveStatusSnapshot(row.options);
    EXPECT_EQ(s.Ultrapeer.Leaves.has_value(), row.leaves);
    EXPECT_EQ(s.Ultrapeer.InboundDiagnostics.has_value(), row.diagnostics);
    // The one summary belongs to the downloads folder, the only folder shared here.
    EXPECT_EQ(s.Sharing.FolderSummaries.size(), row.shared ? 1u : 0u);
    EXPECT_TRUE(s.Sharing.Items.empty());
  }
  const InteractiveSnapshot all = f.app->InteractiveSnapshot();
  EXPECT_TRUE(all.Ultrapeer.Leaves.has_value());
  EXPECT_TRUE(all.Ultrapeer.InboundDiagnostics.has_value());
  ASSERT_EQ(all.Sharing.Folders.size(), 1u);
  EXPECT_TRUE(all.Sharing.Items.empty());
}

TEST(InteractiveSnapshotTest, TheDownloadsFolderStaysShared) {
  Fixture f;
  ASSERT_TRUE(f.app);
  TempDir other;
  const std::string downloads = f.app->config().DownloadsDir;
  struct Row {
    const char* name;
    std::vector<std::string> given;
    std::vector<std::string> shared;
  };
  // In the second row the downloads folder is added by the core and also given by the caller, and
  // must still appear once: two folders, not three.
  const Row rows[] = {
      {"none given", {}, {downloads}},
      {"another and the downloads folder again",
       {other.path().string(), downloads},
       {downloads, other.path().string()}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(f.app->SetSharedFolders(row.given));
    // Order is left open, but the match is exact: a missing, extra or repeated folder fails.
    EXPECT_THAT(f.app->InteractiveSnapshot().Sharing.Folders,
                ::testing::UnorderedElementsAreArray(row.shared));
  }
}

}  // namespace
}  // namespace marlix::core
