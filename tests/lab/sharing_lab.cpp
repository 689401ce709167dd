// A lab with a peer that shares files, and a command run on a host of its own there, for a
// test written in another language (the page's browser tests) that needs real peers:
//
//   A 11.0.0.1  marlix-node ultrapeer
//   W 11.0.0.2  marlix-node ultrapeer, the sharer's second (a sharer answers queries only
//               once two of its ultrapeers confirmed its address)
//   C 11.0.0.3  marlix-node leaf of A and W, sharing one file of random bytes per --share
//               (no node without --share)
//   T 11.0.0.4  the command, once C answers queries
//   11.0.0.5 on, one host per --hosts, with nothing running: the command starts its own
//               programs there (each host has one address, so peers of the command's own
//               stand apart on the network as real users' do)
//
//   sharing_lab [--share NAME]... [--hosts N] -- COMMAND [ARGS...]
//
// The command learns the lab from its environment: MARLIX_LAB_NAMESPACE (its host's
// namespace), MARLIX_LAB_ADDRESS (its host's address), MARLIX_LAB_SEED (A's endpoint),
// MARLIX_LAB_SEEDS (A's and W's endpoints, one a line), MARLIX_LAB_SHARED (the shared
// files' paths, one a line) and MARLIX_LAB_HOSTS (the free hosts' namespaces and addresses,
// one host a line: namespace, a blank, address). Its output is passed on as it comes; the
// exit code is its own (77 when no lab can be made here), or 1 when a node did not stop
// cleanly after it. The lab and everything in it goes on every exit path.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "lab/lab.h"
#include "lab/marlix_nodes.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kA = 0, kW = 1, kC = 2, kT = 3, kFirstFree = 4;
// Free hosts a command may ask for.
constexpr int kMaxFreeHosts = 8;
constexpr std::size_t kFileSize = std::size_t{1} << 20;
// Guards against a hang only: sessions count once they held for the pool's proof time
// (10 s); the sanitizers slow everything down. They allow a machine ten times slower.
constexpr auto kStartWait = 60s;
constexpr auto kSharerReadyWait = 120s;
// Longer than any caller's own time-out: the caller's test runner ends this first.
constexpr auto kCommandWait = 30min;

struct Options {
  std::vector<std::string> shared_names;
  int free_hosts = 0;
  std::vector<std::string> command;
};

Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc || (arg != "--share" && arg != "--hosts"))
      return Fail(fmt::format("unexpected argument {}", arg));
    const std::string name = argv[++i];
    if (arg == "--hosts") {
      auto n = ParseInt64(name);
      if (!n || *n < 0 || *n > kMaxFreeHosts)
        return Fail(fmt::format("--hosts takes 0 to {}, not \"{}\"", kMaxFreeHosts, name));
      o.free_hosts = static_cast<int>(*n);
      continue;
    }
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
      return Fail(fmt::format("not a file name: \"{}\"", name));
    o.shared_names.push_back(name);
  }
  for (; i < argc; ++i) o.command.emplace_back(argv[i]);
  if (o.command.empty()) return Fail("no command after --");
  return o;
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Starts the nodes and waits until C (when it shares anything) answers queries; the shared
// files' paths.
Result<std::vector<fs::path>> startPeers(lab::MarlixNodes& nodes, const Options& o) {
  for (int up : {kA, kW}) {
    if (auto s = nodes.Start(up, nodes.UltrapeerConfig(up)); !s) return std::unexpected(s.error());
  }
  for (int up : {kA, kW}) {
    if (auto l = nodes.WaitListening(up, kStartWait); !l) return std::unexpected(l.error());
  }
  if (o.shared_names.empty()) return std::vector<fs::path>{};
  const fs::path shared = nodes.home(kC) / "shared";
  if (auto made = EnsureDir(shared); !made) return Fail("create shared folder", made.error());
  std::vector<fs::path> files;
  for (const std::string& name : o.shared_names) {
    files.push_back(shared / name);
    if (auto w = lab::WriteRandomFile(files.back(), kFileSize, std::hash<std::string>{}(name)); !w)
      return Fail("write shared file", w.error());
  }
  json c = nodes.LeafConfig(kC, {kA, kW});
  c["SharedFolders"] = {shared.string()};
  if (auto s = nodes.Start(kC, c); !s) return std::unexpected(s.error());
  for (std::string_view msg :
       {"public IPv4 Gnutella endpoint verified by backbone peers", "leaf QRP published"}) {
    if (!nodes.WaitForRecord(kC, msg, kSharerReadyWait))
      return Fail(fmt::format("C never logged \"{}\"", msg));
  }
  return files;
}

// Runs the command on T, passing its output on as it comes; its exit code.
Result<int> runCommand(lab::Lab& lab, lab::MarlixNodes& nodes, const Options& o,
                       const std::vector<fs::path>& files) {
  std::string shared;
  for (const fs::path& f : files) shared += f.string() + "\n";
  std::string hosts;
  for (int i = kFirstFree; i < lab.hosts(); ++i)
    hosts += fmt::format("{} {}\n", lab.netns(i), lab.ipv4(i));
  auto p =
      lab.Spawn(kT, o.command,
                {"MARLIX_LAB_NAMESPACE=" + lab.netns(kT), "MARLIX_LAB_ADDRESS=" + lab.ipv4(kT),
                 "MARLIX_LAB_SEED=" + nodes.address(kA),
                 fmt::format("MARLIX_LAB_SEEDS={}\n{}\n", nodes.address(kA), nodes.address(kW)),
                 "MARLIX_LAB_SHARED=" + shared, "MARLIX_LAB_HOSTS=" + hosts});
  if (!p) return Fail("start the command", p.error());
  std::size_t shown = 0;
  const auto end = std::chrono::steady_clock::now() + kCommandWait;
  for (;;) {
    auto code = (*p)->Wait(1s);
    const std::string out = (*p)->Output();
    print(std::string_view(out).substr(shown));
    shown = out.size();
    if (code) return *code;
    if (std::chrono::steady_clock::now() > end) return Fail("the command did not end");
  }
}

int run(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    fmt::print(stderr,
               "sharing_lab: {}\nusage: sharing_lab [--share NAME]... [--hosts N] -- COMMAND...\n",
               options.error().message());
    return 2;
  }
  if (auto reason = lab::Lab::Unavailable()) {
    print(fmt::format("skipped: {}\n", *reason));
    return 77;
  }
  const fs::path root =
      fs::temp_directory_path() / fmt::format("marlix-sharing-lab-{}", ::getpid());
  fs::remove_all(root);
  auto lab = lab::Lab::Create(kFirstFree + options->free_hosts);
  if (!lab) {
    fmt::print(stderr, "sharing_lab: create lab: {}\n", lab.error().message());
    return 1;
  }
  int code = 1;
  {
    std::vector<std::string> names(kFirstFree + options->free_hosts);
    names[kA] = "A";
    names[kW] = "W";
    names[kC] = "C";
    lab::MarlixNodes nodes(**lab, root, std::move(names));
    auto files = startPeers(nodes, *options);
    auto ran = files ? runCommand(**lab, nodes, *options, *files)
                     : Result<int>(std::unexpected(files.error()));
    if (ran) {
      code = *ran;
    } else {
      fmt::print(stderr, "sharing_lab: {}\n{}", ran.error().message(), nodes.Outputs());
    }
    const std::vector<std::string> failures = nodes.StopAll(lab::kNodeStopWait);
    for (const std::string& f : failures) fmt::print(stderr, "sharing_lab: {}\n", f);
    if (!failures.empty() && code == 0) code = 1;
    if (code != 0 && code != 77 && ran) print(nodes.Outputs());
  }
  if (auto closed = (*lab)->Close(); !closed) {
    fmt::print(stderr, "sharing_lab: close lab: {}\n", closed.error().message());
    if (code == 0) code = 1;
  }
  fs::remove_all(root);
  return code;
}

}  // namespace
}  // namespace marlix

int main(int argc, char** argv) { return marlix::run(argc, argv); }
