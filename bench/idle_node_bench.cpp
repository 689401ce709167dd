// An idle marlix-node in the lab: resident memory and threads after it has run for a
// minute, as a leaf attached to an ultrapeer and as that ultrapeer hosting the leaf. Both
// are unchanged marlix-node processes configured through their files (no host caches, no
// port mapping). The reference is the same figures of a process that does nothing (the
// lab's `sleep`), measured in the same run; the goal is the 19.6 MB another client
// idles at. Needs root for the lab; skips with the reason otherwise.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/files.h"
#include "lab/lab.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPort = 6346;
constexpr auto kIdleTime = 60s;
constexpr double kGoalRSSMiB = 19.6;

struct ProcessFigures {
  double rss_mib = 0;
  int threads = 0;
};

ProcessFigures figuresOf(pid_t pid) {
  ProcessFigures f;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      in >> kib;
      f.rss_mib = kib / 1024.0;
    } else if (key == "Threads:") {
      in >> f.threads;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return f;
}

void BM_IdleNode(benchmark::State& state) {
  if (auto reason = lab::Lab::Unavailable()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  const fs::path root = fs::temp_directory_path() / fmt::format("marlix-idle-{}", ::getpid());
  for (auto _ : state) {
    fs::remove_all(root);
    auto lab = lab::Lab::Create(3);
    if (!lab) {
      state.SkipWithError(lab.error().message().c_str());
      return;
    }
    auto spawn = [&](int host, std::string_view name, nlohmann::json cfg) {
      const fs::path home = root / name;
      cfg["DataDir"] = (home / "data").string();
      cfg["DownloadsDir"] = (home / "downloads").string();
      cfg["LogDir"] = (home / "logs").string();
      cfg["ListenPort"] = kPort;
      cfg["NetworkMode"] = "ipv4";
      cfg["UPnPEnabled"] = false;
      cfg["BootstrapEnabled"] = false;
      cfg["UDPBootstrapEnabled"] = false;
      (void)EnsureDir(home);
      (void)WriteFileAtomic(home / "node.json", AsBytes(cfg.dump()));
      return (*lab)->Spawn(host, {MARLIX_NODE, (home / "node.json").string()});
    };
    auto ultrapeer = spawn(0, "ultrapeer", {{"UltrapeerMode", true}, {"PeerTarget", 32}});
    auto leaf =
        spawn(1, "leaf",
              {{"SeedPeers", {fmt::format("{}:{}", (*lab)->ipv4(0), kPort)}}, {"PeerTarget", 1}});
    auto idle = (*lab)->Spawn(2, {"sleep", "3600"});
    if (!ultrapeer || !leaf || !idle) {
      state.SkipWithError("spawn failed");
      return;
    }
    if (!(*leaf)->WaitForOutput("ultrapeer session proven", 60s)) {
      state.SkipWithError("the leaf never proved its session");
      return;
    }
    std::this_thread::sleep_for(kIdleTime);
    const ProcessFigures l = figuresOf((*leaf)->pid());
    const ProcessFigures u = figuresOf((*ultrapeer)->pid());
    const ProcessFigures ref = figuresOf((*idle)->pid());
    state.counters["leaf_rss_MiB"] = l.rss_mib;
    state.counters["leaf_threads"] = l.threads;
    state.counters["ultrapeer_rss_MiB"] = u.rss_mib;
    state.counters["ultrapeer_threads"] = u.threads;
    state.counters["idle_process_rss_MiB"] = ref.rss_mib;
    state.counters["leaf_rss_vs_goal"] = l.rss_mib / kGoalRSSMiB;
    state.counters["ultrapeer_rss_vs_goal"] = u.rss_mib / kGoalRSSMiB;
    (void)(*lab)->Close();
  }
  fs::remove_all(root);
}

BENCHMARK(BM_IdleNode)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace marlix
