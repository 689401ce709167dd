// Cost of the host store's write path. A change is made in memory under the store's lock
// (what the pool's loop, its session tasks and the quarantine hook wait for); the writer
// then encodes the records under the lock and writes and flushes the file outside it, at
// most once per flush interval. The flush is reported against a plain atomic replace of
// the same bytes measured in the same run.
//
// The encoding of peers.json is timed against a hand encoder of the same bytes in
// alternating rounds of the same run (BM_EncodeAgainstHandEncoder).
//
// The store lives in a fresh folder under the system's temporary folder (on a real disk
// here; on tmpfs the flush costs nothing and the figures only show the encoding).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <charconv>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "alternating_ratio.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/temp_dir_testing.h"
#include "base/timefmt.h"
#include "peers/host_store.h"
#include "peers/host_store_record.h"

namespace marlix::peers {
namespace {

namespace fs = std::filesystem;

constexpr int kStoreRecords = 2500;

using BenchDir = marlix::testing::TempDir;

// Records as a busy store holds them: a mix of proven and learned hosts with user agents.
std::vector<Record> sampleRecords(int count) {
  std::vector<Record> records;
  records.reserve(count);
  const Time base = SystemClock().Now();
  for (int i = 0; i < count; ++i) {
    Record r;
    r.Address = fmt::format("{}.{}.{}.{}:6346", 20 + i / 65536, i / 256 % 256, i % 256, 7);
    r.Source = i % 3 == 0 ? "pong-host-vector" : "global-host-cache";
    r.FirstSeen = base - std::chrono::hours(i);
    r.LastSeen = base - std::chrono::minutes(i);
    r.FailureCount = i % 5;
    if (i % 4 == 0) {
      r.LastSuccess = base - std::chrono::seconds(i);
      r.VendorCode = i % 8 == 0 ? "MRLX" : "GTKG";
      r.UserAgent = i % 8 == 0 ? "Marlix/1.0.2" : "gtk-gnutella/1.2.3 (2024-01-01)";
      r.Role = "Ultrapeer";
      r.SuccessCount = static_cast<std::uint64_t>(i % 17);
    }
    r.NextAttempt = i % 5 ? base + std::chrono::seconds(2 << (i % 5)) : kZeroTime;
    r.AddressFamily = "ipv4";
    records.push_back(std::move(r));
  }
  return records;
}

std::unique_ptr<Store> openSample(const fs::path& path, benchmark::State& state) {
  std::string doc;
  encodePeerStore(doc, sampleRecords(kStoreRecords), false);
  if (!WriteFileAtomic(path, AsBytes(doc))) {
    state.SkipWithError("cannot write the sample store");
    return nullptr;
  }
  // The writer's own pace would put writes inside the timing; Flush writes when asked.
  StoreOptions options;
  options.flush_interval = std::chrono::hours(1);
  auto store = OpenStore(path, {}, std::move(options));
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return nullptr;
  }
  return std::move(*store);
}

// One new host into a store of 2500: normalise, insert, mark for the writer. The host is
// discarded again outside the timing so every round starts at 2500.
void BM_AddCandidatesNewHost(benchmark::State& state) {
  BenchDir dir;
  auto store = openSample(dir.path() / "peers.json", state);
  if (!store) return;
  int round = 0;
  for (auto _ : state) {
    const std::vector<std::string> one = {
        fmt::format("8.{}.{}.{}:6346", round / 65536 % 256, round / 256 % 256, round % 256)};
    ++round;
    auto added = store->AddCandidates(one, "pong-host-vector");
    state.PauseTiming();
    if (!added || *added != 1) {
      state.SkipWithError("the host was not added");
      break;
    }
    (void)store->Discard(one[0]);
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(store->Count());
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(dir.path() / "peers.json"));
}
BENCHMARK(BM_AddCandidatesNewHost)->Unit(benchmark::kMicrosecond);

// A re-announced host: nothing for the writer, which is what keeps pong host vectors cheap.
void BM_AddCandidatesKnownHost(benchmark::State& state) {
  BenchDir dir;
  auto store = openSample(dir.path() / "peers.json", state);
  if (!store) return;
  const std::vector<std::string> known = {"20.0.0.7:6346"};
  for (auto _ : state) {
    auto added = store->AddCandidates(known, "pong-host-vector");
    benchmark::DoNotOptimize(added);
  }
}
BENCHMARK(BM_AddCandidatesKnownHost)->Unit(benchmark::kMicrosecond);

// What the writer does once per interval: sort and encode under the lock, then write,
// flush and rename outside it.
void BM_FlushPendingChange(benchmark::State& state) {
  BenchDir dir;
  auto store = openSample(dir.path() / "peers.json", state);
  if (!store) return;
  for (auto _ : state) {
    state.PauseTiming();
    (void)store->Defer("20.0.0.7:6346", std::chrono::seconds(1));
    state.ResumeTiming();
    if (auto r = store->Flush(); !r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_FlushPendingChange)->Unit(benchmark::kMicrosecond);

// The reference: an atomic replace of a file of the same size, nothing else.
void BM_AtomicReplaceReference(benchmark::State& state) {
  BenchDir dir;
  std::string doc;
  encodePeerStore(doc, sampleRecords(kStoreRecords), false);
  for (auto _ : state) {
    if (auto r = WriteFileAtomic(dir.path() / "peers.json", AsBytes(doc)); !r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  state.counters["file_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_AtomicReplaceReference)->Unit(benchmark::kMicrosecond);

// The encoding alone into a reused buffer (sort excluded), to split the rewrite's cost between CPU
// and disk.
void BM_EncodePeerStore(benchmark::State& state) {
  const std::vector<Record> records = sampleRecords(kStoreRecords);
  std::string doc;
  for (auto _ : state) {
    encodePeerStore(doc, records, false);
    benchmark::DoNotOptimize(doc.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_EncodePeerStore)->Unit(benchmark::kMicrosecond);

// The reference: the same document written by the shortest hand encoder, field by field.
void handEncode(std::string& out, const std::vector<Record>& records) {
  auto digits = [&out](auto v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  auto text = [&out](const char* key, const std::string& v) {
    out += key;
    AppendJsonString(out, v, true);
  };
  auto time = [&out](const char* key, Time t) {
    out += key;
    AppendRFC3339(out, t);
    out += '"';
  };
  out.clear();
  out += "{\"version\":1,\"peers\":[";
  for (const Record& r : records) {
    text("{\"address\":", r.Address);
    text(",\"source\":", r.Source);
    time(",\"first_seen\":\"", r.FirstSeen);
    time(",\"last_seen\":\"", r.LastSeen);
    time(",\"last_success\":\"", r.LastSuccess);
    out += ",\"failure_count\":";
    digits(r.FailureCount);
    time(",\"next_attempt\":\"", r.NextAttempt);
    if (!r.VendorCode.empty()) text(",\"vendor_code\":", r.VendorCode);
    if (!r.UserAgent.empty()) text(",\"user_agent\":", r.UserAgent);
    if (!r.Role.empty()) text(",\"role\":", r.Role);
    if (!r.AddressFamily.empty()) text(",\"address_family\":", r.AddressFamily);
    if (r.SuccessCount != 0) {
      out += ",\"success_count\":";
      digits(r.SuccessCount);
    }
    out += "},";
  }
  if (records.empty()) {
    out += ']';
  } else {
    out.back() = ']';
  }
  out += "}\n";
}

void BM_EncodeAgainstHandEncoder(benchmark::State& state) {
  const std::vector<Record> records = sampleRecords(kStoreRecords);
  std::string doc, reference;
  encodePeerStore(doc, records, false);
  handEncode(reference, records);
  if (doc != reference) {
    state.SkipWithError("the hand encoder's bytes differ");
    return;
  }
  marlix::bench::AlternatingFigures figures;
  for (auto _ : state) {
    figures = marlix::bench::TimeAlternating(
        21, 20, [&](long) { encodePeerStore(doc, records, false); },
        [&](long) { handEncode(reference, records); });
  }
  benchmark::DoNotOptimize(doc.data());
  benchmark::DoNotOptimize(reference.data());
  marlix::bench::ReportAlternating(state, figures, 1.5);
  state.counters["hosts"] = kStoreRecords;
}
BENCHMARK(BM_EncodeAgainstHandEncoder)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlix::peers
