// Unchanged marlix-node processes on the hosts of a lab, as the whole-node tests run them:
// each one's folders and configuration file, its start, its log records and its clean stop.
//
// A node's folder is <root>/<name>: data/, downloads/, logs/ and node.json. Its log
// records are read from its output (marlix-node writes them to standard output as to
// marlix.log), one JSON object a line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "lab/lab.h"
#include "lab/process.h"

namespace marlix::lab {

// The Gnutella port of every node.
inline constexpr int kNodePort = 6346;
// The nodes' own bound on their workers' stop (ShutdownTimeout). A node stops in a second
// or two, a few seconds on a loaded machine; this leaves a machine ten times slower room,
// so a node that exits 1 for "shutdown timed out" has a worker that hangs.
inline constexpr std::chrono::seconds kNodeShutdownTimeout{60};
// How long a test waits for a node's stop: its shutdown bound, then the flush of its
// state files, its destructors and the sanitizers' leak check.
inline constexpr std::chrono::seconds kNodeStopWait =
    kNodeShutdownTimeout + std::chrono::seconds(60);

using LogRecord = nlohmann::json;
using RecordPredicate = std::function<bool(const LogRecord&)>;

// The records named `msg` in `text` (a node's output or its marlix.log) for which `pred`
// (when given) holds, in order; a line still being written is skipped.
std::vector<LogRecord> LogRecords(std::string_view text, std::string_view msg,
                                  const RecordPredicate& pred = nullptr);

// The endpoints of a job's sources, in order.
std::vector<std::string> SourceEndpoints(const nlohmann::json& job);

// Whether a record's text attribute `key` starts with `prefix`.
bool AttrStartsWith(const LogRecord& r, std::string_view key, std::string_view prefix);

// Writes `size` bytes drawn from `seed` to `path`: a file to share whose hash proves that
// every byte of it arrived.
Result<> WriteRandomFile(const std::filesystem::path& path, std::size_t size, std::uint64_t seed);

// Thread-safety: one test thread, except Records/WaitForRecord/Output, which any thread may
// call for a node already started.
class MarlixNodes {
 public:
  // Nodes on the hosts of `lab` (which must outlive this), node i on host i named
  // names[i]; a name may be empty for a host that runs no node. Folders under `root`.
  // `program`: what runs each node, marlix-node when empty (a benchmark gives a program
  // that runs the same node with C++-only options, node/program.h).
  MarlixNodes(Lab& lab, std::filesystem::path root, std::vector<std::string> names,
              std::filesystem::path program = {});
  // Kills whatever still runs.
  ~MarlixNodes();
  MarlixNodes(const MarlixNodes&) = delete;
  MarlixNodes& operator=(const MarlixNodes&) = delete;

  // The configuration every lab node starts from: its folders, the port, IPv4 only, no
  // host caches and no port mapping (nothing leads outside the lab), and a shutdown bound
  // (kNodeShutdownTimeout) that only a hang reaches.
  nlohmann::json BaseConfig(int i) const;
  // A leaf (PeerTarget: exactly its seeds, so the routes a test follows stay unambiguous)
  // or an ultrapeer (PeerTarget 32), seeded with the nodes `seeds`.
  nlohmann::json LeafConfig(int i, const std::vector<int>& seeds) const;
  nlohmann::json UltrapeerConfig(int i, const std::vector<int>& seeds = {}) const;

  // Writes node.json and starts the node program with it. Node i must not run.
  Result<> Start(int i, const nlohmann::json& config);
  // Waits until node i listens ("inbound listeners started").
  Result<> WaitListening(int i, Duration timeout) const;

  // The records named `msg` node i wrote so far (for which `pred` holds).
  std::vector<LogRecord> Records(int i, std::string_view msg,
                                 const RecordPredicate& pred = nullptr) const;
  // The first such record, waiting up to `timeout`.
  std::optional<LogRecord> WaitForRecord(int i, std::string_view msg, const RecordPredicate& pred,
                                         Duration timeout) const {
    return WaitForNewRecord(i, msg, pred, 0, timeout);
  }
  // The first such record after the first `seen` of them (the count of Records taken
  // before whatever makes the new one), waiting up to `timeout`: for a node whose log
  // already holds an earlier one.
  std::optional<LogRecord> WaitForNewRecord(int i, std::string_view msg,
                                            const RecordPredicate& pred, std::size_t seen,
                                            Duration timeout) const;
  std::optional<LogRecord> WaitForRecord(int i, std::string_view msg, Duration timeout) const {
    return WaitForRecord(i, msg, nullptr, timeout);
  }

  // The node's repeated unattended search (SoakQueries): the last cycle that ended so far
  // (0: none), and the end of the first cycle after `after_cycle` that searched `query`,
  // waiting up to `timeout` ("public soak search completed", or "public soak search failed"
  // when that cycle failed).
  int LastSoakCycle(int i) const;
  std::optional<LogRecord> WaitForSoakSearch(int i, std::string_view query, int after_cycle,
                                             Duration timeout) const;

  // SIGTERM, then a clean exit (0; leaks fail it under the sanitizers) within `timeout`.
  // The failure holds the node's output and, for a node that was still stopping when its
  // own shutdown bound had nearly passed or that never ended, what its threads were doing
  // then (DescribeThreads): a stop that hangs shows where.
  Result<> Stop(int i, Duration timeout);
  // Stops the nodes `which` at once: SIGTERM to each, then each one's clean exit within
  // `timeout` of the signals, as Stop. The failures, one text each.
  std::vector<std::string> StopTogether(const std::vector<int>& which, Duration timeout);
  // Stops every running node at once; the failures.
  std::vector<std::string> StopAll(Duration timeout);
  // SIGKILL, as a crash or a pulled plug ends a node, and its end within `timeout`: the
  // node leaves without a word to its peers. Node i may be started again afterwards.
  Result<> Kill(int i, Duration timeout);
  // The node's process (its last start; kept after its stop).
  Process& process(int i) const { return *processes_.at(i); }
  bool running(int i) const { return running_.at(i); }

  const std::string& name(int i) const { return names_.at(i); }
  std::string address(int i) const;
  std::filesystem::path home(int i) const { return root_ / names_.at(i); }
  std::filesystem::path data(int i) const { return home(i) / "data"; }
  std::filesystem::path downloads(int i) const { return home(i) / "downloads"; }
  std::filesystem::path logFile(int i) const { return home(i) / "logs" / "marlix.log"; }
  // runtime-status.json of node i, parsed (null when missing or unreadable).
  nlohmann::json RuntimeStatus(int i) const;
  // The jobs of node i's content catalog (what its searches found), in the file's order.
  std::vector<nlohmann::json> CatalogJobs(int i) const;
  // The catalog's job named `name` (null when none).
  nlohmann::json CatalogJob(int i, std::string_view name) const;
  // Every started node's output, for a test that failed.
  std::string Outputs() const;

 private:
  Lab& lab_;
  std::filesystem::path root_;
  std::vector<std::string> names_;
  std::filesystem::path program_;
  std::vector<std::shared_ptr<Process>> processes_;
  std::vector<Duration> shutdown_timeouts_;  // each node's ShutdownTimeout as started
  std::vector<bool> running_;
  std::vector<int> start_order_;  // of the running nodes
};

}  // namespace marlix::lab
