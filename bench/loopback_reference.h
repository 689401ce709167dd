// References that transfer benchmarks measure in their own run: raw loopback TCP and the
// process's CPU time.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "alternating_ratio.h"
#include "base/context.h"
#include "base/io.h"
#include "net/dial.h"
#include "net/tcp_listener.h"

namespace marlix::bench {

// User and system CPU seconds of the whole process so far.
inline double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct RawTransfer {
  double mbps = 0;                // 0 when the bytes did not all arrive
  double cpu_seconds = 0;         // of the whole process during the transfer
  double reader_cpu_seconds = 0;  // of the reading (calling) thread alone
};

// Raw loopback TCP: one connection carrying `total` bytes, written in blocks of `block`
// bytes that `fill` (offset, block) provides, read in reads of `read_size` bytes.
inline RawTransfer RawLoopback(std::int64_t total, std::int64_t block, std::size_t read_size,
                               const std::function<ByteView(std::int64_t)>& fill) {
  auto listener = net::TcpListener::Listen("tcp4", "127.0.0.1:0").value();
  std::thread peer([&] {
    auto conn = listener->Accept(Context()).value();
    for (std::int64_t sent = 0; sent < total; sent += block)
      if (!conn->Write(fill(sent))) return;
  });
  auto conn = net::Dial(Context(), "tcp4", "127.0.0.1:" + std::to_string(listener->Port()),
                        std::chrono::seconds(5))
                  .value();
  Bytes buf(read_size);
  const double cpu0 = CpuSeconds();
  const double reader0 = ThreadCpuNanos();
  const auto t0 = std::chrono::steady_clock::now();
  std::int64_t got = 0;
  while (got < total) {
    auto n = conn->Read(buf);
    if (!n) break;
    got += static_cast<std::int64_t>(*n);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double reader_cpu = (ThreadCpuNanos() - reader0) / 1e9;
  peer.join();
  RawTransfer out;
  out.cpu_seconds = CpuSeconds() - cpu0;
  out.reader_cpu_seconds = reader_cpu;
  if (got == total) out.mbps = static_cast<double>(total) / secs / 1e6;
  return out;
}

}  // namespace marlix::bench
