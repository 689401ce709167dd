/*
 * Runs nodes on lab hosts, node i on host i, and reads what they log and write to disk. Start
 * writes a node's JSON configuration, spawns it and enters it in processes_, running_ and
 * start_order_; stopping clears the last two but keeps the process handle, so the logs stay
 * readable until the next Start replaces it. The waiting methods parse the whole output again on
 * each poll, through LogRecords. Stop and StopAll both go through StopTogether, while Kill ends a
 * node on its own.
 */
#include "lab/marlix_nodes.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace marlix::lab {
namespace {

using nlohmann::json;

constexpr auto kPollInterval = std::chrono::milliseconds(50);

}  // namespace

std::vector<LogRecord> LogRecords(std::string_view text, std::string_view msg,
                                  const RecordPredicate& pred) {
  std::vector<LogRecord> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;  // a line still being written
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // A plain text search spares the JSON parse for lines that cannot match. It also means msg has
    // to read the same in its escaped form: one with a quote in it finds nothing.
    if (line.find(msg) == std::string_view::npos) continue;
    json r = json::parse(line, nullptr, false);
    if (r.is_discarded() || !r.is_object() || r.value("msg", "") != msg) continue;
    if (!pred || pred(r)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> SourceEndpoints(const json& job) {
  std::vector<std::string> out;
  if (!job.is_object() || !job.contains("sources") || !job["sources"].is_array()) return out;
  for (const json& s : job["sources"]) {
    if (s.is_object()) out.push_back(s.value("endpoint", ""));
  }
  return out;
}

bool AttrStartsWith(const LogRecord& r, std::string_view key, std::string_view prefix) {
  auto it = r.find(key);
  return it != r.end() && it->is_string() && it->get<std::string>().starts_with(prefix);
}

Result<> WriteRandomFile(const std::filesystem::path& path, std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> data(size);
  std::mt19937_64 rng(seed);
  // Fills whole groups of 8 bytes only; a shorter tail stays zero. With a size of 20, bytes 0 to
  // 15 are random and the last 4 are zero. The same seed gives the same bytes again.
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  return WriteFileAtomic(path, ByteView(data.data(), data.size()));
}

// An empty program stands for the build's MARLIX_NODE. The vectors take their size from names_, as
// the parameter has been moved from by then; names_ therefore has to be declared before them.
MarlixNodes::MarlixNodes(Lab& lab, std::filesystem::path root, std::vector<std::string> names,
                         std::filesystem::path program)
    : lab_(lab),
      root_(std::move(root)),
      names_(std::move(names)),
      program_(program.empty() ? std::filesystem::path(MARLIX_NODE) : std::move(program)),
      processes_(names_.size()),
      shutdown_timeouts_(names_.size(), kNodeShutdownTimeout),
      running_(names_.size(), false) {}

MarlixNodes::~MarlixNodes() {
  for (std::size_t i = 0; i < processes_.size(); ++i) {
    if (running_[i]) processes_[i]->Kill();
  }
}

std::string MarlixNodes::address(int i) const {
  return fmt::format("{}:{}", lab_.ipv4(i), kNodePort);
}

// Every node can use the same port because each has a network namespace, and so an address, of its
// own. ShutdownTimeout is written as text, which Start parses back.
json MarlixNodes::BaseConfig(int i) const {
  return {{"DataDir", data(i).string()},
          {"DownloadsDir", downloads(i).string()},
          {"LogDir", (home(i) / "logs").string()},
          {"ListenPort", kNodePort},
          {"NetworkMode", "ipv4"},
          {"UPnPEnabled", false},
          {"BootstrapEnabled", false},
          {"UDPBootstrapEnabled", false},
          {"ShutdownTimeout", FormatDuration(kNodeShutdownTimeout)}};
}

json MarlixNodes::LeafConfig(int i, const std::vector<int>& seeds) const {
  json c = BaseConfig(i);
  c["SeedPeers"] = json::array();
  for (int s : seeds) c["SeedPeers"].push_back(address(s));
  // One seed or none gives 1, three seeds give 3.
  c["PeerTarget"] = std::max<std::size_t>(1, seeds.size());
  return c;
}

json MarlixNodes::UltrapeerConfig(int i, const std::vector<int>& seeds) const {
  json c = BaseConfig(i);
  c["UltrapeerMode"] = true;
  c["PeerTarget"] = 32;
  c["SeedPeers"] = json::array();
  for (int s : seeds) c["SeedPeers"].push_back(address(s));
  return c;
}

Result<> MarlixNodes::Start(int i, const json& config) {
  if (running_.at(i)) return Fail(fmt::format("node {} runs already", names_[i]));
  const std::filesystem::path file = home(i) / "node.json";
  if (auto made = EnsureDir(home(i)); !made) return Fail("create node folder", made.error());
  if (auto w = WriteFileAtomic(file, AsBytes(config.dump(2))); !w) {
    return Fail("write node configuration", w.error());
  }
  auto p = lab_.Spawn(i, {program_.string(), file.string()});
  if (!p) return Fail(fmt::format("start node {}", names_[i]), p.error());
  processes_[i] = *p;
  // Set anew on each start, so a bound from an earlier configuration does not linger. A value that
  // is missing, not a string or not parseable leaves this default.
  shutdown_timeouts_[i] = kNodeShutdownTimeout;
  if (auto it = config.find("ShutdownTimeout"); it != config.end() && it->is_string()) {
    if (auto d = ParseDuration(it->get<std::string>())) shutdown_timeouts_[i] = *d;
  }
  running_[i] = true;
  start_order_.push_back(i);
  return {};
}

Result<> MarlixNodes::WaitListening(int i, Duration timeout) const {
  if (WaitForRecord(i, "inbound listeners started", timeout)) return {};
  return Fail(fmt::format("{} never listened:\n{}", names_[i], process(i).Output()));
}

std::vector<LogRecord> MarlixNodes::Records(int i, std::string_view msg,
                                            const RecordPredicate& pred) const {
  return LogRecords(process(i).Output(), msg, pred);
}

// seen is how many matching records the caller already knows, counted with the same msg and pred.
// With seen 2, the third match (index 2) is returned, even if more have arrived. The output is
// searched before the deadline is checked, so a zero timeout still looks once.
std::optional<LogRecord> MarlixNodes::WaitForNewRecord(int i, std::string_view msg,
                                                       const RecordPredicate& pred,
                                                       std::size_t seen, Duration timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto found = Records(i, msg, pred);
    if (found.size() > seen) return std::move(found[seen]);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Gives 0 when no search was logged, which as after_cycle lets WaitForSoakSearch accept any cycle
// from 1 up.
int MarlixNodes::LastSoakCycle(int i) const {
  int last = 0;
  for (std::string_view msg : {"public soak search completed", "public soak search failed"}) {
    for (const LogRecord& r : Records(i, msg)) last = std::max(last, r.value("cycle", 0));
  }
  return last;
}

std::optional<LogRecord> MarlixNodes::WaitForSoakSearch(int i, std::string_view query,
                                                        int after_cycle, Duration timeout) const {
  auto searched = [&](const LogRecord& r) {
    return r.value("query", "") == query && r.value("cycle", 0) > after_cycle;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::optional<LogRecord> first;
    for (std::string_view msg : {"public soak search completed", "public soak search failed"}) {
      for (LogRecord& r : Records(i, msg, searched)) {
        // Completed and failed searches are collected separately, so the lower cycle decides: with
        // after_cycle 4, a completed cycle 7 and a failed cycle 5 give 5.
        if (!first || r.value("cycle", 0) < first->value("cycle", 0)) first = std::move(r);
      }
    }
    if (first || std::chrono::steady_clock::now() >= deadline) return first;
    std::this_thread::sleep_for(kPollInterval);
  }
}

Result<> MarlixNodes::Stop(int i, Duration timeout) {
  std::vector<std::string> failures = StopTogether({i}, timeout);
  if (failures.empty()) return {};
  return Fail(std::move(failures.front()));
}

// Signals the nodes first and then waits for them in one loop, so they share a single timeout
// instead of adding theirs up. Nodes that do not run, and repeated indexes, are skipped. Returns
// one text per node that did not exit with 0.
std::vector<std::string> MarlixNodes::StopTogether(const std::vector<int>& which,
                                                   Duration timeout) {
  using std::chrono::steady_clock;
  struct Stopping {
    int node;
    SteadyTime stuck_at;
    std::string threads;  // what its threads did when it was found stuck
    std::optional<Result<int>> code;
  };
  std::vector<Stopping> stopping;
  const SteadyTime signalled = steady_clock::now();
  const SteadyTime end = signalled + timeout;
  for (int i : which) {
    if (!running_.at(i)) continue;
    running_[i] = false;
    std::erase(start_order_, i);
    processes_[i]->Kill(SIGTERM);
    // Shortly before the node's own bound would end its stop with "shutdown timed out",
    // the threads still at work are the ones that hold it: look at them then.
    stopping.push_back({i, signalled + std::min(timeout, shutdown_timeouts_[i] * 3 / 4), "", {}});
  }
  auto secondsSince = [&](SteadyTime t) {
    return std::chrono::duration<double>(t - signalled).count();
  };
  for (bool pending = !stopping.empty(); pending;) {
    pending = false;
    const SteadyTime now = steady_clock::now();
    for (Stopping& s : stopping) {
      if (s.code) continue;
      Process& p = *processes_[s.node];
      // A zero wait only polls, so a slow node does not delay noticing that another has ended. An
      // error other than a time-out also settles the node.
      auto code = p.Wait(Duration::zero());
      if (code || !code.error().Is(ErrTimeout())) {
        s.code = std::move(code);
      } else if (now >= end) {
        // The threads are described before the kill, while they still exist. code stays the
        // time-out error, so the node is reported as failed; += keeps an earlier description.
        s.threads += fmt::format("{:.1f} s after SIGTERM, killed:\n{}", secondsSince(now),
                                 p.DescribeThreads());
        p.Kill();
        s.code = std::move(code);
      } else {
        // Taken at most once, and only when due before the end: a 20 s bound with a 60 s timeout
        // gives 15 s, but with a 10 s timeout stuck_at equals end and the kill branch describes
        // the threads instead.
        if (s.threads.empty() && now >= s.stuck_at && s.stuck_at < end) {
          s.threads = fmt::format("{:.1f} s after SIGTERM, still stopping:\n{}", secondsSince(now),
                                  p.DescribeThreads());
        }
        pending = true;
      }
    }
    if (pending) std::this_thread::sleep_for(kPollInterval);
  }
  std::vector<std::string> failures;
  for (Stopping& s : stopping) {
    const Result<int>& code = *s.code;
    if (code && *code == 0) continue;
    failures.push_back(fmt::format("node {} did not stop cleanly ({}):\n{}{}", names_[s.node],
                                   code ? std::to_string(*code) : code.error().message(), s.threads,
                                   processes_[s.node]->Output()));
  }
  return failures;
}

std::vector<std::string> MarlixNodes::StopAll(Duration timeout) {
  const std::vector<int> running = start_order_;  // StopTogether changes start_order_
  return StopTogether(running, timeout);
}

// Unlike Stop, which passes over a node that does not run, this fails for one.
Result<> MarlixNodes::Kill(int i, Duration timeout) {
  if (!running_.at(i)) return Fail(fmt::format("node {} does not run", names_[i]));
  running_[i] = false;
  std::erase(start_order_, i);
  processes_[i]->Kill();
  if (auto ended = processes_[i]->Wait(timeout); !ended) {
    return Fail(fmt::format("node {} did not end after SIGKILL", names_[i]), ended.error());
  }
  return {};
}

json MarlixNodes::RuntimeStatus(int i) const {
  auto text = ReadFileText(data(i) / "runtime-status.json", 1 << 20);
  if (!text) return nullptr;
  json status = json::parse(*text, nullptr, false);
  return status.is_discarded() ? json(nullptr) : status;
}

std::vector<json> MarlixNodes::CatalogJobs(int i) const {
  std::vector<json> out;
  auto text = ReadFileText(data(i) / "content-catalog.json", 64 << 20);
  if (!text) return out;
  const json doc = json::parse(*text, nullptr, false);
  // A failed parse is not an object, so this test covers it too; the result is then empty, as it
  // is without a file.
  if (!doc.is_object() || !doc.contains("entries") || !doc["entries"].is_array()) return out;
  for (const json& e : doc["entries"]) {
    if (e.is_object() && e.contains("job") && e["job"].is_object()) out.push_back(e["job"]);
  }
  return out;
}

json MarlixNodes::CatalogJob(int i, std::string_view name) const {
  for (json& job : CatalogJobs(i)) {
    // The list is this call's own copy, so the job can be moved out of it; with equal names the
    // first entry wins.
    if (job.value("name", "") == name) return std::move(job);
  }
  return nullptr;
}

std::string MarlixNodes::Outputs() const {
  std::string out;
  for (std::size_t i = 0; i < processes_.size(); ++i) {
    // A node never started has no handle and is left out; a stopped one still shows its output.
    if (processes_[i]) out += fmt::format("==== node {}\n{}", names_[i], processes_[i]->Output());
  }
  return out;
}

}  // namespace marlix::lab
