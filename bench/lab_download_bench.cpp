// Whole downloads of 1 GiB over lab links, through the download manager (queue, scheduler,
// range client, part file with its chunks recorded as they land, the whole-file SHA-1 and the
// publication), each against its floor measured in the same run, in rounds whose order turns:
//
//   one source     against curl fetching the file into a pipe that a loop reads, writing
//                  each block to the file, starting it towards the disk and adding it to
//                  an OpenSSL SHA-1 as it comes, then flushing the file: the least a client
//                  must do to hold a verified file, with the work overlapped as a simple
//                  client can ("ratio", goal at least 0.9); and against the same done one
//                  step after another, curl, then the flush, then the SHA-1 read back
//                  ("sequential_ratio", the floor earlier figures were given against)
//   three sources  against three curls fetching a third each at once ("ratio", goal at
//                  least 1.0), and against the same followed by the one-source floor's flush
//                  and SHA-1 ("verified_ratio": the curls alone end with an unverified file
//                  in the page cache)
//   three sources, against the same three curls over the same links, each source's link shaped
//   shaped links   to kShapedRate (a token bucket on the source's end of its veth, set up for
//                  this case alone): the links, not the hashing, bound the transfer, and the
//                  curls are a floor the manager can meet ("ratio", goal at least 1.0)
//
// Every three-source case also times the SHA-1 of the file's bytes held in memory, on one
// thread, in each round ("sha1_floor_ratio": those seconds over the manager's). The whole-
// file SHA-1 runs over the bytes in order and cannot be split, so no verified download is
// faster: 1.0 means the manager is at that bound, and over unshaped links, where three
// curls fill the page cache faster than any SHA-1 runs, "ratio" cannot reach 1.0 while
// "sha1_floor_ratio" shows how far the manager is from what it can reach.
//
//   host 0         the downloader: the manager (in this process) or curl
//   hosts 1..3     the sources: a minimal range server in this process that answers each
//                  request of a kept-alive connection with sendfile(2) from one file
//
// Rates are the file's size over the wall time from the start to the verified file. The
// figures are the medians of kRounds rounds, each ratio with its lowest and highest ("_min",
// "_max"), and the load average before and after. Needs root for the lab (and tc for the
// shaped case); skips with the reason otherwise.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/scope_exit.h"
#include "downloads/manager.h"
#include "downloads/whole_download_config_testing.h"
#include "lab/lab.h"
#include "net/buffered_reader.h"
#include "net/http1.h"
#include "net/tcp_listener.h"

namespace marlix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kFileSize = std::int64_t{1} << 30;
constexpr int kMaxSources = 3;
constexpr int kServerPort = 8080;
constexpr int kRounds = 5;
constexpr auto kTransferWait = 300s;  // a hang, not a slow round
constexpr std::size_t kBlock = 1 << 20;
// Each source's link in the shaped case: 3 Gbit/s for the three together, below what the
// whole-file SHA-1 runs at, so the links bound the transfer.
constexpr std::string_view kShapedRate = "1gbit";

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The file every source serves: pseudo-random bytes, made once, with its SHA-1.
struct SourceFile {
  fs::path path;
  std::string sha1;
};

Result<SourceFile> MakeSourceFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  std::vector<std::uint8_t> block(kBlock);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  Sha1Hasher h;
  for (std::int64_t at = 0; at < kFileSize; at += static_cast<std::int64_t>(kBlock)) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    h.Update(block);
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      ::close(fd);
      return Fail("write source file");
    }
  }
  // On the disk before any round: left dirty, its gigabyte would be written out by the
  // first flush a round makes (the journal's commit takes it along), and charged to that round.
  const bool synced = ::fdatasync(fd) == 0;
  ::close(fd);
  if (!synced) return Fail("sync source file");
  return SourceFile{path, EncodeBase32(h.Final())};
}

// A source: answers each request of each connection, kept alive, with the range asked
// (206) or the whole file (200), sent with sendfile(2) from `fd`.
class RangeServer {
 public:
  static Result<std::unique_ptr<RangeServer>> Start(lab::Lab& lab, int host, int fd) {
    auto listener = lab.RunIn(host, [&] {
      return net::TcpListener::Listen("tcp4", fmt::format("{}:{}", lab.ipv4(host), kServerPort));
    });
    if (!listener) return Fail(listener.error());
    if (!*listener) return Fail(listener->error());
    std::unique_ptr<RangeServer> s(new RangeServer(std::move(**listener), fd));
    s->accept_ = std::thread([raw = s.get()] { raw->acceptLoop(); });
    return s;
  }

 private:
  RangeServer(std::unique_ptr<net::TcpListener> l, int fd) : listener_(std::move(l)), fd_(fd) {}

  void acceptLoop() {
    for (;;) {
      auto conn = listener_->Accept(Context());
      if (!conn) return;
      std::lock_guard lock(mu_);
      conns_.push_back(std::move(*conn));
      net::TcpConn* raw = conns_.back().get();
      std::thread([this, raw] { serve(raw); }).detach();
    }
  }
  void serve(net::TcpConn* conn) {
    net::BufferedReader reader(conn);
    const std::regex range(R"(bytes=(\d+)-(\d+))");
    for (;;) {
      auto request = net::ReadHttpRequest(reader, {});
      if (!request) break;
      const std::string value(net::HttpHeaderValue(request->headers, "Range"));
      std::smatch m;
      std::int64_t first = 0, last = kFileSize - 1;
      std::string head;
      if (std::regex_match(value, m, range)) {
        first = std::stoll(m[1]);
        last = std::min<std::int64_t>(std::stoll(m[2]), kFileSize - 1);
        head = fmt::format(
            "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n"
            "Content-Length: {}\r\n\r\n",
            first, last, kFileSize, last - first + 1);
      } else {
        head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kFileSize);
      }
      if (!conn->Write(AsBytes(head))) break;
      std::int64_t at = first;
      while (at <= last) {
        auto sent = conn->SendFile(fd_, at, static_cast<std::size_t>(last - at + 1));
        if (!sent || *sent == 0) break;
        at += static_cast<std::int64_t>(*sent);
      }
      if (at <= last) break;
    }
    (void)conn->Close();
  }

  std::unique_ptr<net::TcpListener> listener_;
  const int fd_;
  std::thread accept_;
  std::mutex mu_;
  std::list<std::unique_ptr<net::TcpConn>> conns_;  // guarded by mu_
};

// Made once and never destroyed: its servers' threads run until the process ends (the
// lab's watchdog removes the namespaces then). The source file is removed as soon as it
// is open, each round removes what it wrote, and each benchmark the folder.
struct Bench {
  std::unique_ptr<lab::Lab> lab;
  fs::path root;
  SourceFile file;
  int file_fd = -1;
  std::vector<std::unique_ptr<RangeServer>> servers;
  std::unique_ptr<std::uint8_t[]> bytes;  // the file's bytes, for the SHA-1 floor
  std::string error;

  std::string url(int source) const {
    return fmt::format("http://{}:{}/file", lab->ipv4(1 + source), kServerPort);
  }
  std::string endpoint(int source) const {
    return fmt::format("{}:{}", lab->ipv4(1 + source), kServerPort);
  }
};

void SetUp(Bench& b) {
  if (auto reason = lab::Lab::Unavailable()) {
    b.error = "needs the lab (root): " + *reason;
    return;
  }
  auto lab = lab::Lab::Create(1 + kMaxSources);
  if (!lab) {
    b.error = "create lab: " + lab.error().message();
    return;
  }
  b.lab = std::move(*lab);
  b.root = fs::temp_directory_path() / fmt::format("marlix-lab-download-{}", ::getpid());
  fs::create_directories(b.root);
  auto file = MakeSourceFile(b.root / "source.bin");
  if (!file) {
    b.error = "source file: " + file.error().message();
    return;
  }
  b.file = *file;
  b.file_fd = ::open(b.file.path.c_str(), O_RDONLY | O_CLOEXEC);
  std::error_code ec;
  fs::remove(b.file.path, ec);
  if (b.file_fd < 0) {
    b.error = "open source file";
    return;
  }
  b.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(kFileSize));
  for (std::int64_t at = 0; at < kFileSize;) {
    const ssize_t n = ::pread(b.file_fd, b.bytes.get() + at,
                              static_cast<std::size_t>(kFileSize - at), static_cast<off_t>(at));
    if (n <= 0) {
      b.error = "read source file";
      return;
    }
    at += n;
  }
  for (int i = 0; i < kMaxSources; ++i) {
    auto s = RangeServer::Start(*b.lab, 1 + i, b.file_fd);
    if (!s) {
      b.error = fmt::format("source {}: {}", i, s.error().message());
      return;
    }
    b.servers.push_back(std::move(*s));
  }
}

Bench& SharedBench() {
  static Bench* bench = [] {
    auto* b = new Bench;
    SetUp(*b);
    return b;
  }();
  return *bench;
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One download through a fresh manager on host 0 from the first `sources` sources.
// Returns the seconds to the verified, published file.
Result<double> ManagerDownload(Bench& b, int sources, int round) {
  const fs::path dir = b.root / fmt::format("manager-{}", round);
  auto secs = b.lab->RunIn(0, [&]() -> Result<double> {
    downloads::Config cfg =
        downloads::WholeDownloadConfig((dir / "downloads").string(), (dir / "state").string());
    auto manager = downloads::Manager::New(cfg, Logger());
    if (!manager) return Fail(manager.error());
    downloads::Job job{"large.bin", kFileSize, b.file.sha1, {}};
    for (int i = 0; i < sources; ++i) {
      downloads::Source s;
      s.Endpoint = b.endpoint(i);
      job.Sources.push_back(s);
    }
    auto [ctx, cancel] = WithCancel(Context());
    std::thread loop([&, ctx = ctx] { (void)(*manager)->Run(ctx); });
    const auto t0 = std::chrono::steady_clock::now();
    Result<double> out = Fail("no outcome");
    if (auto queued = (*manager)->Enqueue(job); !queued) {
      out = Fail(queued.error());
    } else {
      const SteadyTime until = std::chrono::steady_clock::now() + kTransferWait;
      for (;;) {
        auto e = (*manager)->Events().PopUntil(Context(), until);
        if (!e) {
          out = Fail("download did not end");
          break;
        }
        if (e->Type == "completed") {
          out = Seconds(t0);
          break;
        }
        if (e->Type == "failed") {
          out = Fail(e->Error);
          break;
        }
      }
    }
    cancel();
    loop.join();
    return out;
  });
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!secs) return Fail(secs.error());
  return *secs;
}

Result<> RunCurls(Bench& b, const std::vector<std::vector<std::string>>& commands) {
  std::vector<std::shared_ptr<lab::Process>> curls;
  for (const auto& argv : commands) {
    auto p = b.lab->Spawn(0, argv);
    if (!p) return Fail(p.error());
    curls.push_back(*p);
  }
  for (auto& p : curls) {
    auto code = p->Wait(kTransferWait);
    if (!code) return Fail(code.error());
    if (*code != 0) return Fail(fmt::format("curl exited {}: {}", *code, p->Output()));
  }
  return {};
}

std::vector<std::string> Curl(const std::string& url, const fs::path& out,
                              std::optional<std::pair<std::int64_t, std::int64_t>> range) {
  std::vector<std::string> argv = {"curl", "-s", "-S", "--noproxy", "*", "-o", out.string()};
  if (range) {
    argv.push_back("-r");
    argv.push_back(fmt::format("{}-{}", range->first, range->second));
  }
  argv.push_back(url);
  return argv;
}

// Flushes `parts` (the file's pieces in order) to disk and checks the SHA-1 of their bytes
// with OpenSSL: what a client must still do once the bytes are in to hold a verified file.
Result<> FlushAndHash(const Bench& b, const std::vector<fs::path>& parts) {
  std::vector<std::uint8_t> block(kBlock);
  Sha1Hasher h;
  for (const fs::path& part : parts) {
    const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno(errno));
    (void)::fdatasync(fd);
    for (;;) {
      const ssize_t n = ::read(fd, block.data(), block.size());
      if (n <= 0) break;
      h.Update(ByteView(block.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
  }
  if (EncodeBase32(h.Final()) != b.file.sha1) return Fail("curl's file has another SHA-1");
  return {};
}

// curl of the whole file from source 0, the file flushed to disk, its SHA-1 with OpenSSL.
Result<double> CurlAndHash(Bench& b, int round) {
  const fs::path out = b.root / fmt::format("curl-{}.bin", round);
  const auto t0 = std::chrono::steady_clock::now();
  Result<double> secs = [&]() -> Result<double> {
    if (auto r = RunCurls(b, {Curl(b.url(0), out, std::nullopt)}); !r) return Fail(r.error());
    if (auto r = FlushAndHash(b, {out}); !r) return Fail(r.error());
    return Seconds(t0);
  }();
  std::error_code ec;
  fs::remove(out, ec);
  return secs;
}

// curl of the whole file from source 0 into a pipe that this thread reads as the bytes come:
// each block is written to the file, started towards the disk and added to the SHA-1 at
// once, and the file is flushed at the end. The fetch, the writes and the hashing overlap,
// as the manager's do: the best a simple client does with one connection.
Result<double> StreamedCurl(Bench& b, int round) {
  const fs::path fifo = b.root / fmt::format("curl-{}.fifo", round);
  const fs::path out = b.root / fmt::format("curl-{}.bin", round);
  if (::mkfifo(fifo.c_str(), 0600) != 0) return Fail(Error::FromErrno(errno));
  ScopeExit remove([&] {
    std::error_code ec;
    fs::remove(fifo, ec);
    fs::remove(out, ec);
  });
  // Open before curl starts, and without blocking: a curl that fails before it opens its
  // output must not leave this thread waiting for a writer.
  const int in = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return Fail(Error::FromErrno(errno));
  ScopeExit close_in([&] { ::close(in); });
  (void)::fcntl(in, F_SETPIPE_SZ, static_cast<int>(kBlock));
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  ScopeExit close_out([&] { ::close(fd); });

  const auto t0 = std::chrono::steady_clock::now();
  auto curl = b.lab->Spawn(0, Curl(b.url(0), fifo, std::nullopt));
  if (!curl) return Fail(curl.error());
  ScopeExit stop([&] { (*curl)->Kill(); });
  const auto until = t0 + kTransferWait;
  std::vector<std::uint8_t> block(kBlock);
  Sha1Hasher h;
  std::int64_t got = 0, started = 0;
  while (got < kFileSize) {
    if (std::chrono::steady_clock::now() > until) return Fail("curl did not end");
    pollfd p{in, POLLIN, 0};
    (void)::poll(&p, 1, 100);
    const ssize_t n = ::read(in, block.data(), block.size());
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Fail(Error::FromErrno(errno));
    if (n == 0) {
      // No writer yet, or curl has ended early.
      if (auto code = (*curl)->Wait(0s); code)
        return Fail(
            fmt::format("curl exited {} after {} bytes: {}", *code, got, (*curl)->Output()));
      continue;
    }
    if (n < 0) continue;
    const ByteView bytes(block.data(), static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (w < 0) return Fail(Error::FromErrno(errno));
      at += static_cast<std::size_t>(w);
    }
    got += n;
    if (got - started >= static_cast<std::int64_t>(8 * kBlock) || got == kFileSize) {
      (void)::sync_file_range(fd, started, got - started, SYNC_FILE_RANGE_WRITE);
      started = got;
    }
    h.Update(bytes);
  }
  if (::fdatasync(fd) != 0) return Fail(Error::FromErrno(errno));
  if (EncodeBase32(h.Final()) != b.file.sha1) return Fail("curl's bytes have another SHA-1");
  const double secs = Seconds(t0);
  if (auto code = (*curl)->Wait(10s); !code || *code != 0) return Fail("curl did not exit 0");
  return secs;
}

// The seconds three curls took, and the seconds until their file was also flushed and
// its SHA-1 checked.
struct threeCurlTimes {
  double fetched = 0;
  double verified = 0;
};

// Three curls at once, each fetching a third of the file from its own source; then the
// flush and SHA-1 of CurlAndHash over the three pieces, timed apart.
Result<threeCurlTimes> ThreeCurls(Bench& b, int round) {
  std::vector<std::vector<std::string>> commands;
  std::vector<fs::path> outs;
  const std::int64_t third = kFileSize / kMaxSources;
  for (int i = 0; i < kMaxSources; ++i) {
    const std::int64_t first = i * third;
    const std::int64_t last = i + 1 == kMaxSources ? kFileSize - 1 : first + third - 1;
    outs.push_back(b.root / fmt::format("curl-{}-{}.bin", round, i));
    commands.push_back(Curl(b.url(i), outs.back(), std::make_pair(first, last)));
  }
  const auto t0 = std::chrono::steady_clock::now();
  threeCurlTimes times;
  auto ran = RunCurls(b, commands);
  times.fetched = Seconds(t0);
  if (ran) ran = FlushAndHash(b, outs);
  times.verified = Seconds(t0);
  for (const fs::path& p : outs) {
    std::error_code ec;
    fs::remove(p, ec);
  }
  if (!ran) return Fail(ran.error());
  return times;
}

// The seconds OpenSSL takes for the SHA-1 of the file's bytes in memory on this thread: no
// verified download ends sooner.
Result<double> Sha1Floor(const Bench& b) {
  const auto t0 = std::chrono::steady_clock::now();
  Sha1Hasher h;
  h.Update(ByteView(b.bytes.get(), static_cast<std::size_t>(kFileSize)));
  const std::string sha1 = EncodeBase32(h.Final());
  const double secs = Seconds(t0);
  if (sha1 != b.file.sha1) return Fail("the bytes in memory have another SHA-1");
  return secs;
}

Result<> RunTc(Bench& b, int host, std::vector<std::string> args) {
  args.insert(args.begin(), "tc");
  auto p = b.lab->Spawn(host, args);
  if (!p) return Fail(p.error());
  auto code = (*p)->Wait(10s);
  if (!code) return Fail(code.error());
  if (*code != 0) return Fail(fmt::format("tc exited {}: {}", *code, (*p)->Output()));
  return {};
}

// A token bucket of `rate` on each source's end of its link (what it sends to host 0). The
// bucket holds a few of the largest segments the veth passes at once (64 KiB with
// segmentation offload), or they would never fit.
Result<> ShapeSources(Bench& b, std::string_view rate) {
  for (int i = 0; i < kMaxSources; ++i) {
    if (auto r = RunTc(b, 1 + i,
                       {"qdisc", "replace", "dev", "eth0", "root", "tbf", "rate", std::string(rate),
                        "burst", "256kb", "latency", "20ms"});
        !r)
      return Fail(fmt::format("shape source {}: {}", i, r.error().message()));
  }
  return {};
}

void UnshapeSources(Bench& b) {
  for (int i = 0; i < kMaxSources; ++i)
    (void)RunTc(b, 1 + i, {"qdisc", "del", "dev", "eth0", "root"});
}

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  void report(benchmark::State& state, const std::string& name, bool with_bounds) const {
    state.counters[name] = Median(values);
    if (!with_bounds) return;
    state.counters[name + "_min"] = *std::min_element(values.begin(), values.end());
    state.counters[name + "_max"] = *std::max_element(values.begin(), values.end());
  }
};

void RunLabDownload(benchmark::State& state, bool shaped) {
  Bench& b = SharedBench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const int sources = static_cast<int>(state.range(0));
  fs::create_directories(b.root);
  ScopeExit remove_root([&] {
    std::error_code ec;
    fs::remove(b.root, ec);  // empty by then
  });
  // Removed on every way out, so the other cases run over bare links whatever the order.
  ScopeExit unshape([&] {
    if (shaped) UnshapeSources(b);
  });
  if (shaped) {
    if (auto r = ShapeSources(b, kShapedRate); !r)
      return state.SkipWithError(("needs tc: " + r.error().message()).c_str());
  }
  const std::string load_before = LoadAverage();
  std::vector<double> manager_mbps, floor_mbps;
  Figures ratio, verified_ratio, sha1_floor_ratio, sequential_ratio;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      double m = 0, f = 0, v = 0, ms = 0, seq = 0;
      // One source also measures the sequential floor, so three take turns there.
      const int turns = sources == 1 ? 3 : 2;
      for (int k = 0; k < turns; ++k) {
        const int turn = (round + k) % turns;
        if (turn == 2) {
          auto s = CurlAndHash(b, round);
          if (!s) return state.SkipWithError(("sequential: " + s.error().message()).c_str());
          seq = static_cast<double>(kFileSize) / *s / 1e6;
        } else if (turn == 0) {
          auto s = ManagerDownload(b, sources, round);
          if (!s) return state.SkipWithError(("manager: " + s.error().message()).c_str());
          ms = *s;
          m = static_cast<double>(kFileSize) / *s / 1e6;
        } else {
          if (sources == 1) {
            auto s = StreamedCurl(b, round);
            if (!s) return state.SkipWithError(("reference: " + s.error().message()).c_str());
            f = v = static_cast<double>(kFileSize) / *s / 1e6;
          } else {
            auto s = ThreeCurls(b, round);
            if (!s) return state.SkipWithError(("reference: " + s.error().message()).c_str());
            f = static_cast<double>(kFileSize) / s->fetched / 1e6;
            v = static_cast<double>(kFileSize) / s->verified / 1e6;
          }
        }
      }
      if (sources > 1) {
        auto s = Sha1Floor(b);
        if (!s) return state.SkipWithError(("SHA-1 floor: " + s.error().message()).c_str());
        sha1_floor_ratio.add(*s / ms);
      }
      manager_mbps.push_back(m);
      floor_mbps.push_back(f);
      ratio.add(m / f);
      verified_ratio.add(m / v);
      if (sources == 1) sequential_ratio.add(m / seq);
    }
  }
  state.counters["MBps"] = Median(manager_mbps);
  state.counters["ref_MBps"] = Median(floor_mbps);
  ratio.report(state, "ratio", true);
  state.counters["goal_ratio"] = sources == 1 ? 0.9 : 1.0;
  // Three sources only: against the three curls followed by the flush and SHA-1 the
  // one-source floor includes (the curls alone hold an unverified file in the page cache),
  // and against the SHA-1 of the bytes alone.
  // One source only: against curl, then the flush, then the SHA-1 read back, one after
  // another (the floor earlier figures were given against).
  if (sources == 1) sequential_ratio.report(state, "sequential_ratio", true);
  if (sources > 1) {
    verified_ratio.report(state, "verified_ratio", true);
    sha1_floor_ratio.report(state, "sha1_floor_ratio", true);
  }
  const std::string against =
      sources == 1 ? "curl streamed into writes + OpenSSL SHA-1, then fdatasync"
                   : (shaped ? fmt::format("three range curls over links shaped to {}", kShapedRate)
                             : std::string("three range curls"));
  state.SetLabel(fmt::format("{} vs {}; load {} -> {}",
                             sources == 1 ? "one source" : "three sources", against, load_before,
                             LoadAverage()));
}

void BM_LabDownload(benchmark::State& state) { RunLabDownload(state, /*shaped=*/false); }
void BM_LabDownloadShaped(benchmark::State& state) { RunLabDownload(state, /*shaped=*/true); }
BENCHMARK(BM_LabDownload)->Arg(1)->Arg(kMaxSources)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LabDownloadShaped)->Arg(kMaxSources)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace marlix
