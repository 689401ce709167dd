// Framing cost of the queries a session carries: reading and writing 60-200-byte query
// payloads with the scratch-buffer forms, from and to memory. The allocation counter
// shows what each message costs the heap: reading should allocate the payload and
// nothing else, writing nothing at all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "alternating_ratio.h"
#include "base/io.h"
#include "gnutella/message.h"
#include "gnutella/query.h"

namespace marlix::gnutella {
namespace {

// Payload sizes are 3 bytes more than the text (flags word and terminator).
constexpr std::size_t kMinPayload = 60;
constexpr std::size_t kMaxPayload = 200;
constexpr std::size_t kQueryCount = 64;
constexpr std::uint32_t kReadLimit = 64 * 1024;

// Queries whose payloads spread evenly over 60 to 200 bytes, built as the search service
// builds them.
std::vector<Message> SampleQueries() {
  const std::string words = "blue moon live at the harbour remastered 1989 extended mix ";
  std::vector<Message> out;
  for (std::size_t i = 0; i < kQueryCount; ++i) {
    std::size_t payload = kMinPayload + i * (kMaxPayload - kMinPayload) / (kQueryCount - 1);
    std::string text;
    while (text.size() < payload - 3) text += words;
    text.resize(payload - 3);
    text.back() = 'x';  // never end on a blank, which would be trimmed
    out.push_back(NewQueryMessage(text, 3).value());
  }
  return out;
}

// Hands out a fixed stream of whole messages again and again, without allocating.
class CyclingReader final : public Reader {
 public:
  explicit CyclingReader(ByteView stream) : stream_(stream) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == stream_.size()) pos_ = 0;
    std::size_t n = std::min(buf.size(), stream_.size() - pos_);
    std::memcpy(buf.data(), stream_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  ByteView stream_;
  std::size_t pos_ = 0;
};

// Writes into a preallocated buffer, starting over when it is full.
class FixedWriter final : public Writer {
 public:
  explicit FixedWriter(std::size_t capacity) : buf_(capacity) {}
  Result<> Write(ByteView data) override {
    if (buf_.size() - pos_ < data.size()) pos_ = 0;
    std::memcpy(buf_.data() + pos_, data.data(), data.size());
    pos_ += data.size();
    return {};
  }

 private:
  Bytes buf_;
  std::size_t pos_ = 0;
};

std::size_t TotalBytes(const std::vector<Message>& queries) {
  std::size_t total = 0;
  for (const Message& m : queries) total += kHeaderSize + m.Payload.size();
  return total;
}

void Report(benchmark::State& state, std::uint64_t allocations, std::size_t bytes_per_round,
            std::size_t count) {
  auto iterations = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(
      iterations * static_cast<double>(bytes_per_round) / static_cast<double>(count)));
  state.counters["allocs_per_msg"] = static_cast<double>(allocations) / iterations;
}

void BM_ReadQueries(benchmark::State& state) {
  std::vector<Message> queries = SampleQueries();
  Bytes stream;
  for (const Message& m : queries) {
    Bytes wire = EncodeMessage(m);
    stream.insert(stream.end(), wire.begin(), wire.end());
  }
  CyclingReader reader(stream);
  std::array<std::uint8_t, kHeaderSize> scratch;
  std::uint64_t before = marlix::bench::AllocationCount();
  for (auto _ : state) {
    auto m = readMessageWithHeaderScratch(reader, kReadLimit, scratch);
    if (!m) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(m->Payload.data());
  }
  Report(state, marlix::bench::AllocationCount() - before, stream.size(), queries.size());
}
BENCHMARK(BM_ReadQueries);

// A session reader's way: one message reused for every read, against a fresh message per
// read, alternating over the same stream.
void BM_ReadQueriesIntoOneMessage(benchmark::State& state) {
  std::vector<Message> queries = SampleQueries();
  Bytes stream;
  for (const Message& m : queries) {
    Bytes wire = EncodeMessage(m);
    stream.insert(stream.end(), wire.begin(), wire.end());
  }
  CyclingReader path_in(stream), reference_in(stream);
  std::array<std::uint8_t, kHeaderSize> scratch;
  Message reused;
  bool ok = true;
  const marlix::bench::AlternatingFigures f = marlix::bench::TimeAlternating(
      9, 50000,
      [&](long) {
        ok = readMessageInto(path_in, kReadLimit, scratch, reused).has_value() && ok;
        benchmark::DoNotOptimize(reused.Payload.data());
      },
      [&](long) {
        auto m = readMessageWithHeaderScratch(reference_in, kReadLimit, scratch);
        ok = m.has_value() && ok;
        benchmark::DoNotOptimize(m);
      });
  if (!ok) state.SkipWithError("read failed");
  for (auto _ : state) benchmark::DoNotOptimize(reused);
  marlix::bench::ReportAlternating(state, f, 0.9);
}
BENCHMARK(BM_ReadQueriesIntoOneMessage)->Iterations(1);

void BM_WriteQueries(benchmark::State& state) {
  std::vector<Message> queries = SampleQueries();
  FixedWriter writer(1 << 20);
  std::array<std::uint8_t, kHeaderSize> scratch;
  std::size_t next = 0;
  std::uint64_t before = marlix::bench::AllocationCount();
  for (auto _ : state) {
    if (!writeMessageWithHeaderScratch(writer, scratch, queries[next])) {
      state.SkipWithError("write failed");
      break;
    }
    if (++next == queries.size()) next = 0;
  }
  Report(state, marlix::bench::AllocationCount() - before, TotalBytes(queries), queries.size());
}
BENCHMARK(BM_WriteQueries);

}  // namespace
}  // namespace marlix::gnutella
