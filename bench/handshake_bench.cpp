// The incoming handshake preview on a request that arrives in small pieces: a slow or hostile
// peer may send its header block a byte at a time, and each piece wakes the preview. Its scan
// must go on where it stopped, so bytes/s stays the same whether the block comes in 1-byte or
// 1 KiB pieces and whether it is 6 KiB or 24 KiB long (a rescan from the start would make the
// 1-byte case fall with the block's size). BM_IncomingPreviewAgainstScan times the preview
// against its reference in alternating rounds of the same run: the same pieces peeked and
// scanned for the block's end, nothing else.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "alternating_ratio.h"
#include "base/io.h"
#include "gnutella/handshake_block.h"
#include "gnutella/handshake_incoming.h"
#include "net/buffered_reader.h"

namespace marlix::gnutella {
namespace {

// A request whose header block is exactly `size` bytes: a status line, filler headers of
// about 100 bytes each (the header count stays under the limit), the empty line.
std::string requestOfSize(std::size_t size) {
  std::string s = "GNUTELLA CONNECT/0.6\r\nUser-Agent: Bench/1.0\r\n";
  for (int i = 0; s.size() + 100 + 2 <= size; ++i) {
    std::string line = "X-Pad-" + std::to_string(i) + ": ";
    line.append(98 - line.size(), 'p');
    s += line + "\r\n";
  }
  s += "X-Last: ";
  s.append(size - s.size() - 4, 'q');
  s += "\r\n\r\n";
  return s;
}

// Hands out its bytes at most `chunk` at a time, as a socket would for a peer that sends in
// small pieces.
class ChunkReader final : public Reader {
 public:
  ChunkReader(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (data_.empty()) return Fail(ErrEndOfStream());
    std::size_t n = std::min({buf.size(), chunk_, data_.size()});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
};

void BM_IncomingPreview(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::size_t chunk = static_cast<std::size_t>(state.range(1));
  const std::string request = requestOfSize(size);
  for (auto _ : state) {
    ChunkReader source(request, chunk);
    net::BufferedReader reader(&source, kHandshakeReaderSize);
    auto preview = PeekIncomingHandshake(reader);
    if (!preview) {
      state.SkipWithError(preview.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(preview->UserAgent);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
BENCHMARK(BM_IncomingPreview)
    ->ArgNames({"block", "piece"})
    ->Args({24 * 1024, 1})
    ->Args({24 * 1024, 1024})
    ->Args({6 * 1024, 1})
    ->Args({6 * 1024, 1024});

// The reference: the block's end found by peeking the pieces as they come and scanning
// only the new bytes, as the preview's own loop does; no header is read.
std::size_t scanForEnd(std::string_view request, std::size_t chunk) {
  ChunkReader source(request, chunk);
  net::BufferedReader reader(&source, kHandshakeReaderSize);
  std::size_t want = 4, scanned = 0;
  for (;;) {
    if (!reader.Peek(want)) return 0;
    std::string_view have = AsText(reader.BufferedBytes());
    if (std::size_t end = have.find("\r\n\r\n", scanned); end != std::string_view::npos)
      return end + 4;
    scanned = have.size() - 3;
    want = have.size() + 1;
  }
}

void BM_IncomingPreviewAgainstScan(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::size_t chunk = static_cast<std::size_t>(state.range(1));
  const std::string request = requestOfSize(size);
  bool ok = scanForEnd(request, chunk) == request.size();
  marlix::bench::AlternatingFigures figures;
  for (auto _ : state) {
    figures = marlix::bench::TimeAlternating(
        21, 200,
        [&](long) {
          ChunkReader source(request, chunk);
          net::BufferedReader reader(&source, kHandshakeReaderSize);
          auto preview = PeekIncomingHandshake(reader);
          ok &= preview && preview->UserAgent == "Bench/1.0";
        },
        [&](long) { ok &= scanForEnd(request, chunk) == request.size(); });
  }
  if (!ok) state.SkipWithError("the preview or the scan failed");
  marlix::bench::ReportAlternating(state, figures, 2.0);
}
BENCHMARK(BM_IncomingPreviewAgainstScan)
    ->ArgNames({"block", "piece"})
    ->Args({24 * 1024, 1024})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlix::gnutella
