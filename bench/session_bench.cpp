// Throughput of the message session over a loopback TCP connection: 100-byte queries sent
// by one session and delivered to the handler of the session at the other end, plain and
// with zlib in both directions (a sync flush after every message). And the cost of one
// reader's run of relayed queries fanned out to a hundred sessions, against copying the
// same bytes into one buffer per destination and writing it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "alternating_ratio.h"
#include "base/context.h"
#include "gnutella/session.h"
#include "gnutella/session_config_testing.h"
#include "net/dial.h"
#include "net/tcp_listener.h"

namespace marlix::gnutella {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kQueryPayload = 100;
// Messages allowed in flight (socket buffers and the receiver's queue) before the sender
// waits, so the timed loop measures delivery and the untimed tail stays small.
constexpr std::int64_t kInFlight = 4096;
constexpr std::int64_t kCheckEvery = 1024;

Message sampleQuery() {
  Message m;
  m.Header.ID = {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 10, 11, 12, 13, 14, 15, 0};
  m.Header.Type = kTypeQuery;
  m.Header.TTL = 3;
  m.Header.Length = kQueryPayload;
  m.Payload.assign(kQueryPayload, 0);
  const std::string_view text = "benchmark query words for the session ";
  for (std::size_t i = 2; i + 1 < kQueryPayload; ++i) m.Payload[i] = text[i % text.size()];
  return m;
}

// Counts delivered messages and lets the sender wait until all have arrived.
struct Delivered {
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t count = 0;

  void Add() {
    {
      std::lock_guard lock(mu);
      ++count;
    }
    cv.notify_all();
  }
  bool WaitFor(std::int64_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return count >= n; });
  }
};

void BM_SessionQueries(benchmark::State& state) {
  const bool deflate = state.range(0) != 0;
  auto listener = net::TcpListener::Listen("tcp4", "127.0.0.1:0");
  if (!listener) return state.SkipWithError(listener.error().message().c_str());
  auto accepted =
      std::async(std::launch::async, [&] { return (*listener)->Accept(Context::Background()); });
  auto client = net::Dial(Context::Background(), "tcp4", (*listener)->LocalEndpoint().String(), 5s);
  auto server = accepted.get();
  if (!client || !server) return state.SkipWithError("loopback connection failed");

  const SessionConfig cfg = testutil::TestSessionConfig(deflate, deflate);

  Delivered delivered;
  auto sender =
      NewSession(**client, std::make_unique<net::BufferedReader>(client->get()), nullptr, cfg);
  auto receiver = NewSession(
      **server, std::make_unique<net::BufferedReader>(server->get()),
      [&](const Message&) { delivered.Add(); }, cfg);
  if (!sender || !receiver) return state.SkipWithError("session creation failed");

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread sender_run([&, ctx = ctx] { (void)(*sender)->Run(ctx); });
  std::thread receiver_run([&, ctx = ctx] { (void)(*receiver)->Run(ctx); });

  const Message query = sampleQuery();
  std::int64_t sent = 0;
  for (auto _ : state) {
    if (auto r = (*sender)->Send(query); !r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    ++sent;
    if (sent % kCheckEvery == 0 && !delivered.WaitFor(sent - kInFlight)) {
      state.SkipWithError("messages were not delivered");
      break;
    }
  }
  if (!delivered.WaitFor(sent)) state.SkipWithError("messages were not all delivered");

  cancel();
  sender_run.join();
  receiver_run.join();
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<std::int64_t>(kHeaderSize + kQueryPayload));
  state.SetLabel(deflate ? "deflate both ways" : "plain");
}
BENCHMARK(BM_SessionQueries)->Arg(0)->Arg(1)->UseRealTime();

// A connection that takes every write at once and forgets it.
class discardConn final : public net::Conn {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return Fail(ErrEndOfStream()); }
  Result<> Write(ByteView data) override {
    written_ += data.size();
    return {};
  }
  Result<std::size_t> TryWritev(std::span<const ByteView> parts) override {
    std::size_t n = 0;
    for (ByteView p : parts) n += p.size();
    written_ += n;
    return n;
  }
  Result<> SetReadDeadline(net::Deadline) override { return {}; }
  Result<> SetWriteDeadline(net::Deadline) override { return {}; }
  Result<> SetDeadline(net::Deadline) override { return {}; }
  Result<> Close() override { return {}; }
  net::Endpoint LocalEndpoint() const override { return {}; }
  net::Endpoint RemoteEndpoint() const override { return {}; }
  std::size_t written_ = 0;
};

constexpr int kFanOutSessions = 100;

// Per call, one handling pass: a run of `state.range(0)` relayed queries (shared, about 60
// bytes each) given to each of 100 sessions with SendEach, written when the pass ends.
void BM_FanOutRunTo100Sessions(benchmark::State& state) {
  // The node runs many threads, so every change of a shared message's count is an atomic
  // operation there; a process that never started a thread lets the library skip them.
  std::thread([] {}).join();
  const auto run_length = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<discardConn>> conns;
  std::vector<std::unique_ptr<Session>> sessions;
  SessionConfig cfg = testutil::TestSessionConfig();
  cfg.OnSentBatch = [](std::span<const Message* const>) {};
  for (int i = 0; i < kFanOutSessions; ++i) {
    conns.push_back(std::make_unique<discardConn>());
    auto s = NewSession(*conns.back(), std::make_unique<net::BufferedReader>(conns.back().get()),
                        nullptr, cfg);
    if (!s) return state.SkipWithError("session creation failed");
    sessions.push_back(std::move(*s));
  }
  std::vector<SharedMessagePtr> run;
  for (std::size_t i = 0; i < run_length; ++i) {
    Message m = sampleQuery();
    m.Payload.resize(40 + i % 40);
    m.Header.Length = static_cast<std::uint32_t>(m.Payload.size());
    m.Header.Hops = 1;
    m.Header.ID[0] = static_cast<std::uint8_t>(i);
    run.push_back(ShareMessage(std::move(m)));
  }
  // Long runs are timed over fewer calls.
  const int calls = run_length > 100 ? 20 : 200;
  std::vector<SharedMessagePtr> given;
  std::size_t accepted = 0;
  Bytes buf;
  marlix::bench::AlternatingFigures figures;
  for (auto _ : state) {
    figures = marlix::bench::TimeAlternating(
        21, calls,
        [&](long) {
          HandlingPass pass;
          for (auto& s : sessions) {
            given.assign(run.begin(), run.end());
            accepted += s->SendEach(given);
          }
        },
        [&](long) {
          for (auto& c : conns) {
            given.assign(run.begin(), run.end());
            buf.clear();
            for (const SharedMessagePtr& m : given) {
              const ByteView h = m->header();
              buf.insert(buf.end(), h.begin(), h.end());
              buf.insert(buf.end(), m->message().Payload.begin(), m->message().Payload.end());
            }
            const ByteView all(buf);
            (void)c->TryWritev(std::span(&all, 1));
          }
        });
  }
  if (accepted != 21 * static_cast<std::size_t>(calls) * run_length * kFanOutSessions)
    state.SkipWithError("not every copy was accepted");
  marlix::bench::ReportAlternating(state, figures, 3.0);
  state.counters["copies_per_call"] = static_cast<double>(run_length * kFanOutSessions);
}
BENCHMARK(BM_FanOutRunTo100Sessions)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Arg(600)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlix::gnutella
