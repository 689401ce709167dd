// Throughput of the read path a Gnutella session uses: the buffered reader, and the
// per-direction zlib stream with a sync flush after every message.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <thread>

#include "base/compress.h"
#include "base/context.h"
#include "base/io.h"
#include "net/buffered_reader.h"
#include "net/dial.h"
#include "net/tcp_listener.h"

namespace marlix {
namespace {

// Times the same framed read, ReadOne, over three sources that differ in what lies beneath it: a
// memory source without end, a zlib stream through an in-memory pipe, and a loopback socket fed by
// a second thread. All three send the message SampleMessage builds, so their rates compare
// directly. Each counts one message and 123 plain bytes per iteration.
constexpr std::size_t kHeader = 23;
constexpr std::size_t kPayload = 100;
constexpr std::size_t kMessage = kHeader + kPayload;

// The filler repeats 11 characters, then bytes 19 to 22 are overwritten with 100, 0, 0, 0. ReadOne
// takes its payload size from them, so leftover filler there would decode as a huge length.
Bytes SampleMessage() {
  Bytes m(kMessage);
  for (std::size_t i = 0; i < m.size(); ++i)
    m[i] = static_cast<std::uint8_t>("query text "[i % 11]);
  m[19] = kPayload;  // little-endian length
  m[20] = m[21] = m[22] = 0;
  return m;
}

// Endless copies of one message, handed out in reads of whatever size is asked.
class RepeatingReader final : public Reader {
 public:
  // `unit` must not be empty: Read takes the position modulo its size.
  explicit RepeatingReader(Bytes unit) : unit_(std::move(unit)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::size_t n = 0;
    while (n < buf.size()) {
      std::size_t take = std::min(buf.size() - n, unit_.size() - pos_);
      std::memcpy(buf.data() + n, unit_.data() + pos_, take);
      n += take;
      // The position carries over between reads, so messages stay aligned whatever the buffer
      // size. A first read of 4096 bytes hands out 33 messages (4059 bytes) and 37 bytes of the
      // next; the following read resumes at byte 37.
      pos_ = (pos_ + take) % unit_.size();
    }
    return n;
  }

 private:
  Bytes unit_;
  std::size_t pos_ = 0;
};

// A single-threaded in-memory pipe: what is written is read back in order.
class Pipe final : public Reader, public Writer {
 public:
  Result<> Write(ByteView data) override {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return {};
  }
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // An empty pipe ends the stream instead of waiting, so with one thread every write must come
    // before its read.
    if (bytes_.empty()) return Fail(ErrEndOfStream());
    std::size_t n = std::min(buf.size(), bytes_.size());
    std::copy_n(bytes_.begin(), n, buf.begin());
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

 private:
  std::deque<std::uint8_t> bytes_;
};

// Reads a header, then its payload, as framing does.
bool ReadOne(Reader& r, std::uint8_t* header, Bytes& payload) {
  if (!ReadFull(r, {header, kHeader})) return false;
  // The cast keeps the top byte's shift unsigned; as a promoted int, a value of 128 or more would
  // reach the sign bit.
  std::uint32_t len =
      header[19] | header[20] << 8 | header[21] << 16 | std::uint32_t{header[22]} << 24;
  payload.resize(len);
  return ReadFull(r, payload).has_value();
}

void BM_BufferedReaderMessages(benchmark::State& state) {
  RepeatingReader source(SampleMessage());
  net::BufferedReader reader(&source);
  std::uint8_t header[kHeader];
  Bytes payload;
  for (auto _ : state) {
    if (!ReadOne(reader, header, payload)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kMessage);
}
BENCHMARK(BM_BufferedReaderMessages);

void BM_ZlibSyncFlushMessages(benchmark::State& state) {
  Pipe pipe;
  auto writer = ZlibWriter::New(pipe).value();
  Bytes message = SampleMessage();
  (void)writer->Write(message);
  (void)writer->Flush();
  net::BufferedReader buffered(&pipe);
  auto reader = ZlibReader::Open(buffered).value();
  std::uint8_t header[kHeader];
  Bytes payload;
  // Takes the priming message out, so each timed round reads back the message it has just written.
  if (!ReadOne(*reader, header, payload)) state.SkipWithError("first read failed");
  for (auto _ : state) {
    // Without the flush the compressor could hold the message back, and the read below would meet
    // an empty pipe.
    if (!writer->Write(message) || !writer->Flush()) state.SkipWithError("write failed");
    if (!ReadOne(*reader, header, payload)) state.SkipWithError("read failed");
  }
  auto c = writer->Counters();
  state.counters["ratio"] = static_cast<double>(c.compressed) / static_cast<double>(c.uncompressed);
  state.SetItemsProcessed(state.iterations());
  // Counts bytes before compression, not those that crossed the pipe.
  state.SetBytesProcessed(state.iterations() * kMessage);
}
BENCHMARK(BM_ZlibSyncFlushMessages);

// The same messages over a real loopback connection, writer on its own thread.
void BM_LoopbackMessages(benchmark::State& state) {
  auto listener = net::TcpListener::Listen("tcp4", "127.0.0.1:0").value();
  auto client = net::Dial(Context(), "tcp4", "127.0.0.1:" + std::to_string(listener->Port()),
                          std::chrono::seconds(5))
                    .value();
  auto server = listener->Accept(Context()).value();
  Bytes message = SampleMessage();
  // The writer sends exactly as many messages as the loop reads, so neither side waits for more.
  std::int64_t total = state.max_iterations;
  std::thread writer([&] {
    for (std::int64_t i = 0; i < total; ++i)
      if (!client->Write(message)) return;
  });
  net::BufferedReader reader(server.get());
  std::uint8_t header[kHeader];
  Bytes payload;
  for (auto _ : state) {
    if (!ReadOne(reader, header, payload)) state.SkipWithError("read failed");
  }
  (void)client->Close();
  // The thread uses this function's locals by reference, so it must end before they go.
  writer.join();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kMessage);
}
// The fixed count sends 24.6 MB over one connection.
BENCHMARK(BM_LoopbackMessages)->Iterations(200000);

}  // namespace
}  // namespace marlix
