/*
 * Checks the transport telemetry from outside: record through the public methods, take a snapshot
 * and compare it as a whole. The zeros() helper gives the expected state with no traffic, and
 * tests fill in only the routes they touched, so a figure added to a wrong route also fails. The
 * tests cover the off state, start and stop, ignored indexes, recording from several threads and
 * the JSON form.
 */
#include "observability/gui_transport_telemetry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace marlix::observability {
namespace {

// Builds all eight routes with their names and zero counters. Names are part of the comparison, so
// a wrong route order fails as well.
GUITransportTelemetrySnapshot zeros(bool enabled) {
  GUITransportTelemetrySnapshot s;
  s.Enabled = enabled;
  for (std::string_view name : kGUITransportRouteNames)
    s.Routes.push_back({.Name = std::string(name)});
  return s;
}

TEST(GUITransportTelemetryTest, OffUntilStartedWithEightNamedRoutes) {
  GUITransportTelemetry t;
  t.RecordCall(kRouteGetStatus, 10);
  t.RecordResponse(kRouteGetStatus, 10);
  t.RecordError(kRouteGetStatus);
  const auto s = t.Snapshot();
  EXPECT_EQ(s, zeros(false));
  ASSERT_EQ(s.Routes.size(), 8u);
  EXPECT_EQ(s.Routes[0].Name, "search_foreground");
  EXPECT_EQ(s.Routes[7].Name, "get_shared_folder_files");
}

TEST(GUITransportTelemetryTest, RecordsCallsResponsesErrorsAndMaxima) {
  GUITransportTelemetry t;
  // Start must return a snapshot that is already switched on, with every counter at zero.
  EXPECT_EQ(t.Start(), zeros(true));
  EXPECT_TRUE(t.Enabled());

  t.RecordCall(kRouteSearchForeground, 100);
  t.RecordCall(kRouteSearchForeground, 40);
  t.RecordCall(kRouteSearchForeground, 0);  // counted, no bytes
  t.RecordResponse(kRouteSearchForeground, 5000);
  t.RecordResponse(kRouteSearchForeground, 7000);
  t.RecordError(kRouteSearchForeground);
  // A failing operation: a call and an error, no response.
  t.RecordCall(kRouteGetDownloadDetails, 58);
  t.RecordError(kRouteGetDownloadDetails);
  // Index 8 is no route.
  t.RecordCall(8, 1);
  t.RecordResponse(255, 1);
  t.RecordError(8);

  auto want = zeros(true);
  // This replaces the whole route, so the name has to be given again, and fields not listed become
  // zero. The three calls of 100, 40 and 0 bytes add up to 140 with a maximum of 100.
  want.Routes[kRouteSearchForeground] = {.Name = "search_foreground",
                                         .Calls = 3,
                                         .Responses = 2,
                                         .Errors = 1,
                                         .RequestBytes = 140,
                                         .ResponseBytes = 12000,
                                         .MaxRequestBytes = 100,
                                         .MaxResponseBytes = 7000};
  want.Routes[kRouteGetDownloadDetails] = {.Name = "get_download_details",
                                           .Calls = 1,
                                           .Errors = 1,
                                           .RequestBytes = 58,
                                           .MaxRequestBytes = 58};
  EXPECT_EQ(t.Snapshot(), want);
}

TEST(GUITransportTelemetryTest, StopKeepsFiguresAndStartResets) {
  GUITransportTelemetry t;
  t.Start();
  t.RecordCall(kRouteGetStatus, 0);
  t.RecordResponse(kRouteGetStatus, 900);

  const auto stopped = t.Stop();
  EXPECT_FALSE(stopped.Enabled);
  EXPECT_EQ(stopped.Routes[kRouteGetStatus].Calls, 1u);
  EXPECT_EQ(stopped.Routes[kRouteGetStatus].MaxResponseBytes, 900u);
  t.RecordCall(kRouteGetStatus, 5);  // off: nothing changes
  t.RecordResponse(kRouteGetStatus, 5000);
  // Equal to the snapshot returned by Stop, so the figures outlive the stop and the two records
  // made while off left no trace.
  EXPECT_EQ(t.Snapshot(), stopped);

  EXPECT_EQ(t.Start(), zeros(true));
  t.RecordResponse(kRouteGetStatus, 10);  // a response of a call made before the start
  // 10, not 900: the maximum starts again from zero and does not carry over from the run before.
  EXPECT_EQ(t.Snapshot().Routes[kRouteGetStatus].MaxResponseBytes, 10u);
}

TEST(GUITransportTelemetryTest, MaximumHoldsUnderConcurrentRecording) {
  GUITransportTelemetry t;
  t.Start();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&t, i] {
      // Each thread sends values no other thread sends: n * 8 + i runs from 8 up to 1000 * 8 + 7 =
      // 8007. The largest comes from the last thread and must survive smaller values written at
      // the same time.
      for (std::uint64_t n = 1; n <= 1000; ++n) t.RecordCall(kRouteSaveSearchWorkspace, n * 8 + i);
    });
  }
  for (auto& th : threads) th.join();
  const auto r = t.Snapshot().Routes[kRouteSaveSearchWorkspace];
  EXPECT_EQ(r.Calls, 8000u);
  EXPECT_EQ(r.MaxRequestBytes, 8007u);
  // The sum of 1 to 1000 is 500500. Eight threads each add 8 times that, and thread i adds i
  // another 1000 times, giving 32060000 in total.
  EXPECT_EQ(r.RequestBytes, 8u * 8 * 500500 + 1000u * (0 + 1 + 2 + 3 + 4 + 5 + 6 + 7));
}

TEST(GUITransportTelemetryTest, SnapshotAfterStopAndJSON) {
  GUITransportTelemetry t;
  t.Start();
  EXPECT_TRUE(t.Enabled());
  t.RecordCall(kRouteLoadSearchWorkspace, 0);
  t.RecordResponse(kRouteLoadSearchWorkspace, 2048);
  // An error without a recorded call is accepted, because the counters do not depend on each
  // other.
  t.RecordError(kRouteGetNetworkActivity);
  const auto s = t.Stop();
  EXPECT_FALSE(t.Enabled());
  EXPECT_EQ(t.Snapshot(), s);

  JsonWriter w;
  WriteJSON(w, s);
  const std::string route = R"({"name":"load_search_workspace","calls":1,"responses":1,)"
                            R"("errors":0,"request_bytes":0,"response_bytes":2048,)"
                            R"("max_request_bytes":0,"max_response_bytes":2048})";
  EXPECT_TRUE(w.str().starts_with(R"({"enabled":false,"routes":[{"name":"search_foreground",)"))
      << w.str();
  // Only parts of the text are matched: the start, one full route with zero request bytes, and the
  // route that has just an error.
  EXPECT_NE(w.str().find(route), std::string::npos) << w.str();
  EXPECT_NE(w.str().find(R"({"name":"get_network_activity","calls":0,"responses":0,"errors":1,)"),
            std::string::npos);
}

}  // namespace
}  // namespace marlix::observability
