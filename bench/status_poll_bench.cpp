// One status poll of the page as the desktop answers it, at 200 peers and 100 downloads: the
// page server's call table decodes {"method":"GetStatusDelta","args":[since]}, the
// application object takes the scripted core's snapshot, converts it into the page's records,
// compares it with the last answer and writes the JSON. The page shows the network view, so
// the peer rows travel; the clock moves one second per poll (every peer ages, which a delta
// must not count as a change) and every download makes progress, as on a busy node.
//
// Each poll is timed against a reference in alternating rounds of the same run: the JSON
// writer alone writing the same answer from records built beforehand (what the poll cannot
// do without), and, as a counter, a plain copy of the answer's bytes. Counters: path_ns,
// writer_ns, ratio (path / writer), copy_ns and bytes (the answer's body as the page gets it).
//   - BM_StatusPollFull: the answer to a page that holds no revision (since 0: every section).
//   - BM_StatusPollDelta: the answer to a page that holds the last one ("core", the
//     downloads' list; the peers are unchanged but for their ages).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alternating_ratio.h"
#include "app/desktop_app.h"
#include "app/scripted_core_testing.h"
#include "app/status.h"
#include "app/status_delta.h"
#include "base/clock.h"
#include "base/json_writer.h"
#include "base/temp_dir_testing.h"
#include "shell/call.h"

namespace marlix::app {
namespace {

constexpr int kPeers = 200;
constexpr int kDownloads = 100;
constexpr std::int64_t kDownloadSize = 734'003'200;  // 700 MiB
constexpr std::int64_t kProgressPerPoll = 262'144;   // 256 KiB a second per download

peers::PeerSnapshot scriptedPeer(int i, Time now) {
  peers::PeerSnapshot p;
  p.Address = i % 4 == 0 ? fmt::format("[2001:db8::{:x}]:6346", i + 1)
                         : fmt::format("198.51.{}.{}:{}", i / 200, i % 200 + 1, 6346 + i % 7);
  p.Role = "Ultrapeer";
  p.UserAgent = i % 3 == 0 ? "LimeWire/5.5.16" : "gtk-gnutella/1.2.2";
  p.VendorCode = i % 3 == 0 ? "LIME" : "GTKG";
  p.ConnectedAt = now - std::chrono::seconds(60 + 17 * i);
  p.ProvenAt = p.ConnectedAt + std::chrono::seconds(10);
  p.Proven = i % 5 != 0;
  p.LastHopQRP = i % 2 == 0;
  p.QRPReady = p.Proven;
  p.QRPTableSize = 65536;
  p.RTTMillis = 20 + i % 180;
  p.Direction = i % 3 == 0 ? "IN" : "OUT";
  p.AddressFamily = i % 4 == 0 ? "ipv6" : "ipv4";
  return p;
}

downloads::QueueItem scriptedDownload(int i) {
  downloads::QueueItem d;
  d.SHA1 = fmt::format("{:0>32}", fmt::format("SHA{:05}", i));
  d.ContentID = fmt::format("{}:{}", d.SHA1, kDownloadSize);
  d.Name = fmt::format("Artist {} - Live at the Hall, disc {} ({:03}).flac", i % 37, i % 3 + 1, i);
  d.Position = i + 1;
  d.Active = i < 20;
  d.Paused = i >= 90;
  d.Completed = static_cast<std::int64_t>(i) * 7'340'032;
  d.Size = kDownloadSize;
  d.Sources = 1 + i % 12;
  d.ActiveSources = d.Active ? 1 + i % 4 : 0;
  d.LiveBps = d.Active ? 262'144.0 + i : 0;
  d.Priority = i % 10 == 0 ? "high" : "normal";
  return d;
}

// The application object on a scripted core holding the peers and downloads, showing the
// network view, and the page server's table of its operations.
class PollFixture {
 public:
  PollFixture() {
    const Time now = clock_.Now();
    {
      MutexLock lock(script_->mu);
      auto& snap = script_->snapshot;
      snap.Network.Target = 32;
      snap.Network.KnownPeers = 4000;
      snap.Network.ConnectedPeers = kPeers;
      snap.Network.ProvenPeers = kPeers * 4 / 5;
      snap.Network.NetworkMode = "dual";
      for (int i = 0; i < kPeers; ++i) snap.Network.Peers.push_back(scriptedPeer(i, now));
      for (int i = 0; i < kDownloads; ++i) snap.Downloads.Queue.push_back(scriptedDownload(i));
      snap.CatalogEntries = 25'000;
    }
    auto script = script_;
    auto app =
        DesktopApp::New({.root = tmp_ / "root",
                         .new_core = [script](Logger logger, const core::Config& config,
                                              std::shared_ptr<observability::GUITransportTelemetry>)
                             -> Result<std::unique_ptr<core::DesktopCore>> {
                           return ScriptedCore::New(script, config, logger);
                         },
                         .clock = &clock_,
                         .desktop_dir = tmp_ / "home" / "Desktop",
                         .applications_dir = tmp_ / "home" / "apps"});
    if (!app) {
      fmt::print(stderr, "status poll bench: {}\n", app.error().message());
      std::abort();
    }
    app_ = std::move(*app);
    if (auto r = app_->SetActiveView(kViewNetwork); !r) std::abort();
    auto table = shell::CallTable::Make(app_->Operations());
    if (!table) std::abort();
    table_ = std::make_unique<shell::CallTable>(std::move(*table));
  }

  // One second on: every peer ages and every download moves on.
  void tick() {
    clock_.Advance(std::chrono::seconds(1));
    MutexLock lock(script_->mu);
    for (auto& d : script_->snapshot.Downloads.Queue)
      d.Completed = (d.Completed + kProgressPerPoll) % kDownloadSize;
  }

  // The poll as the page server answers it; the answer's body.
  std::string poll(std::uint64_t since) {
    shell::CallAnswer answer =
        table_->Handle(fmt::format(R"({{"method":"GetStatusDelta","args":[{}]}})", since));
    if (answer.status != 200) std::abort();
    return std::move(answer.body);
  }

  DesktopApp& app() { return *app_; }

 private:
  marlix::testing::TempDir tmp_;
  FakeClock clock_{Time(std::chrono::seconds(1'800'000'000))};
  std::shared_ptr<CoreScript> script_ = std::make_shared<CoreScript>();
  std::unique_ptr<DesktopApp> app_;
  std::unique_ptr<shell::CallTable> table_;
};

// The reference the poll cannot go below: the same answer written by the JSON writer from
// records built beforehand, wrapped as the call table wraps it.
std::string writeAnswer(const GUIStatusDelta& delta) {
  JsonWriter w;
  w.BeginObject().Key("result");
  WriteGUIStatusDelta(w, delta);
  w.EndObject();
  return w.Take();
}

double copyNanos(const std::string& answer) {
  constexpr int kCopies = 200;
  std::vector<char> into(answer.size());
  const double t0 = marlix::bench::ThreadCpuNanos();
  for (int i = 0; i < kCopies; ++i) {
    std::memcpy(into.data(), answer.data(), answer.size());
    benchmark::DoNotOptimize(into.data());
    benchmark::ClobberMemory();
  }
  return (marlix::bench::ThreadCpuNanos() - t0) / kCopies;
}

// Alternates polls, each a second after the last, with the reference writing `prepared`;
// `since` answers the revision the page holds at the next poll. `whole`: the answers must be
// whole ones, else deltas.
template <class Since>
void timePolls(benchmark::State& state, PollFixture& f, const GUIStatusDelta& prepared, bool whole,
               Since since) {
  std::string answer;
  marlix::bench::AlternatingFigures figures;
  for (auto _ : state) {
    figures = marlix::bench::TimeAlternating(
        15, 20,
        [&](long) {
          f.tick();
          answer = f.poll(since());
          benchmark::DoNotOptimize(answer.data());
        },
        [&](long) {
          std::string written = writeAnswer(prepared);
          benchmark::DoNotOptimize(written.data());
        });
  }
  if (answer.find(whole ? R"("full":true)" : R"("full":false)") == std::string::npos) {
    state.SkipWithError(whole ? "a poll was not answered whole" : "a poll lost its revision");
    return;
  }
  state.counters["path_ns"] = figures.path_ns;
  state.counters["writer_ns"] = figures.reference_ns;
  state.counters["ratio"] = figures.ratio;
  state.counters["copy_ns"] = copyNanos(answer);
  state.counters["bytes"] = static_cast<double>(answer.size());
}

void BM_StatusPollFull(benchmark::State& state) {
  PollFixture f;
  f.poll(0);
  const GUIStatusDelta prepared = fullGUIStatusDelta(1, f.app().GetStatus());
  timePolls(state, f, prepared, true, [] { return std::uint64_t{0}; });
}
BENCHMARK(BM_StatusPollFull)->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_StatusPollDelta(benchmark::State& state) {
  PollFixture f;
  f.poll(0);
  // The reference writes the same sections: one poll's delta, built beforehand.
  auto before = f.app().GetStatus();
  f.tick();
  const GUIStatusDelta prepared = incrementalGUIStatusDelta(2, *before, f.app().GetStatus());
  std::uint64_t held = 1;
  timePolls(state, f, prepared, false, [&held] { return held++; });
}
BENCHMARK(BM_StatusPollDelta)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace marlix::app
