// Throughput of the message session over a loopback TCP connection: 100-byte queries sent
// by one session and delivered to the handler of the session at the other end, plain and
// with zlib in both directions (a sync flush after every message).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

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

}  // namespace
}  // namespace marlix::gnutella
