// The upload server serving one file to `curl -o /dev/null` over loopback, 1 GiB and
// 64 MiB, against a minimal sendfile(2) server measured in the same run on the same file:
// the counter "ratio" is the server's MB/s over the reference's (goal: at least 0.9), and
// "cpu_s_per_GiB" the CPU time this process spent per GiB served.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/temp_dir_testing.h"
#include "loopback_reference.h"
#include "net/buffered_reader.h"
#include "net/tcp_listener.h"
#include "sharing/library.h"
#include "sharing/upload_server.h"

namespace marlix::sharing {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSHA1 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Runs curl against `url` and returns the wall time in seconds.
double fetch(const std::string& url) {
  const auto start = std::chrono::steady_clock::now();
  // No proxy from the environment: the transfer stays on loopback.
  const std::string cmd = fmt::format("curl -s --noproxy '*' -o /dev/null '{}'", url);
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "curl failed: %s\n", url.c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Accepts connections on `l` and serves each with `serve` on a thread of its own until the
// listener closes.
template <class Serve>
std::thread acceptLoop(net::TcpListener& l, Serve serve) {
  return std::thread([&l, serve] {
    for (;;) {
      auto conn = l.Accept(Context::Background());
      if (!conn) return;
      std::thread(serve, std::unique_ptr<net::TcpConn>(std::move(*conn))).detach();
    }
  });
}

void BM_ServeFile(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::int64_t size = state.range(0) << 20;
  testing::TempDir dir;
  const fs::path file = dir / "share" / "file.bin";
  fs::create_directories(file.parent_path());
  {
    // Real bytes in the page cache, as a shared file that was just read or written.
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::vector<char> block(1 << 20, 'x');
    for (std::int64_t i = 0; i < size; i += static_cast<std::int64_t>(block.size()))
      std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  auto lib = std::move(*Library::NewLibrary(dir / "cache.json", {}));
  (void)lib->AddKnownFile((dir / "share").string(), file.string(), kSHA1, size);
  auto server = std::move(*UploadServer::New(lib.get(), nullptr));
  auto upload_listener = std::move(*net::TcpListener::Listen("tcp4", "127.0.0.1:0"));
  auto ref_listener = std::move(*net::TcpListener::Listen("tcp4", "127.0.0.1:0"));

  std::thread upload_accept = acceptLoop(*upload_listener, [&](std::unique_ptr<net::TcpConn> c) {
    auto reader = std::make_unique<net::BufferedReader>(c.get(), 32768);
    server->ServeConn(std::move(c), std::move(reader));
  });
  // The reference: read the request head, one header block, sendfile the whole file.
  std::thread ref_accept = acceptLoop(*ref_listener, [&](std::unique_ptr<net::TcpConn> c) {
    net::BufferedReader r(c.get(), 32768);
    for (;;) {
      auto line = r.ReadLine(8192);
      if (!line || *line == "\r\n") break;
    }
    const std::string head =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", size);
    (void)c->Write(AsBytes(head));
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    (void)c->SendFile(fd, 0, static_cast<std::size_t>(size));
    ::close(fd);
    (void)c->Close();
  });

  const std::string upload_url =
      fmt::format("http://127.0.0.1:{}/uri-res/N2R?urn:sha1:{}", upload_listener->Port(), kSHA1);
  const std::string ref_url = fmt::format("http://127.0.0.1:{}/", ref_listener->Port());
  fetch(ref_url);  // warm the page cache and the connection path
  double upload_s = 0, ref_s = 0, cpu_s = 0;
  for (auto _ : state) {
    ref_s += fetch(ref_url);
    const double cpu0 = bench::CpuSeconds();
    const double s = fetch(upload_url);
    cpu_s += bench::CpuSeconds() - cpu0;
    upload_s += s;
    state.SetIterationTime(s);
  }
  const double gib = static_cast<double>(size) * static_cast<double>(state.iterations()) /
                     static_cast<double>(1 << 30);
  state.counters["MBps"] = static_cast<double>(size) * state.iterations() / upload_s / 1e6;
  state.counters["ref_MBps"] = static_cast<double>(size) * state.iterations() / ref_s / 1e6;
  state.counters["ratio"] = ref_s / upload_s;
  state.counters["cpu_s_per_GiB"] = cpu_s / gib;
  (void)upload_listener->Close();
  (void)ref_listener->Close();
  upload_accept.join();
  ref_accept.join();
  // Let detached servers finish their connections before the file goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

BENCHMARK(BM_ServeFile)
    ->Arg(1024)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace marlix::sharing
