#include "app/sound_player.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/thread_name.h"

extern char** environ;

namespace marlix::app {
namespace {

constexpr std::uint32_t kSampleRate = 22050;
constexpr std::size_t kSampleBytes = 31752;
constexpr std::size_t kWavHeaderBytes = 44;

// A tool that does not finish a 0.72 s clip in this time is stopped: a sound server that
// hangs must not hold the player (nor the program's exit) for long.
constexpr Duration kPlayLimit = std::chrono::seconds(5);
constexpr Duration kExitPoll = std::chrono::milliseconds(10);

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
void putTag(Bytes& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

// Two soft bell tones, a fifth apart, the second entering after a short pause, each fading
// out; faded in over the first millisecond so the start does not click.
Bytes buildClip() {
  Bytes out;
  out.reserve(kWavHeaderBytes + kSampleBytes);
  putTag(out, "RIFF");
  put32(out, static_cast<std::uint32_t>(kWavHeaderBytes - 8 + kSampleBytes));
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // one channel
  put32(out, kSampleRate);
  put32(out, kSampleRate * 2);  // bytes per second
  put16(out, 2);                // bytes per frame
  put16(out, 16);               // bits per sample
  putTag(out, "data");
  put32(out, static_cast<std::uint32_t>(kSampleBytes));
  constexpr double kTwoPi = 2 * std::numbers::pi;
  constexpr double kSecondToneAt = 0.12;
  for (std::size_t i = 0; i < kSampleBytes / 2; ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    double v = 0.45 * std::sin(kTwoPi * 880.0 * t) * std::exp(-5.0 * t);
    if (t >= kSecondToneAt) {
      const double u = t - kSecondToneAt;
      v += 0.35 * std::sin(kTwoPi * 1318.5 * u) * std::exp(-6.0 * u);
    }
    v *= std::min(1.0, t * 1000.0);
    const auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
    put16(out, static_cast<std::uint16_t>(s));
  }
  return out;
}

std::optional<std::string> findTool(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Writes the clip into the tool's standard input. The tool may exit before it has read it
// all (no sound server): the write then fails with EPIPE, and the SIGPIPE it raises is
// blocked on this thread and taken back here.
void feed(int fd, ByteView clip) {
  sigset_t pipe_only;
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  std::size_t done = 0;
  while (done < clip.size()) {
    ssize_t n = ::write(fd, clip.data() + done, clip.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  timespec zero{};
  while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Plays through one tool that reads a WAV stream on its standard input.
class ToolOutput final : public SoundOutput {
 public:
  explicit ToolOutput(std::vector<std::string> argv) : argv_(std::move(argv)) {}

  void Play(const Context& ctx, ByteView clip) override {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The tool must not hold the program's sockets or files.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t none;
    ::sigemptyset(&none);
    sigset_t pipe_default;
    ::sigemptyset(&pipe_default);
    ::sigaddset(&pipe_default, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &pipe_default);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (auto& a : argv_) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, argv_[0].c_str(), &actions, &attr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    if (spawned != 0) {
      ::close(in[1]);
      return;
    }
    feed(in[1], clip);
    ::close(in[1]);
    wait(ctx, pid);
  }

 private:
  static void wait(const Context& ctx, pid_t pid) {
    const auto limit = std::chrono::steady_clock::now() + kPlayLimit;
    while (true) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) return;
      if (ctx.Done() || std::chrono::steady_clock::now() >= limit) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return;
      }
      (void)SleepFor(ctx, kExitPoll);
    }
  }

  std::vector<std::string> argv_;
};

class SilentOutput final : public SoundOutput {
 public:
  void Play(const Context&, ByteView) override {}
};

}  // namespace

ByteView DownloadCompleteClip() {
  static const Bytes clip = buildClip();
  return clip;
}

std::shared_ptr<SoundOutput> SystemSoundOutput() {
  // Without a file argument both read the clip from standard input.
  if (auto paplay = findTool("paplay"))
    return std::make_shared<ToolOutput>(std::vector<std::string>{*paplay});
  if (auto aplay = findTool("aplay"))
    return std::make_shared<ToolOutput>(std::vector<std::string>{*aplay, "-q"});
  return std::make_shared<SilentOutput>();
}

SoundPlayer::SoundPlayer(std::shared_ptr<SoundOutput> output, ByteView clip)
    : output_(std::move(output)), clip_(clip) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

SoundPlayer::~SoundPlayer() {
  cancel_();
  queue_.Close();
  thread_.Wait();
}

void SoundPlayer::Play() {
  if (clip_.empty() || !output_) return;
  std::call_once(started_, [this] {
    (void)thread_.Go([this] {
      SetCurrentThreadName("sound");
      run();
    });
  });
  (void)queue_.TryPush(0);
}

void SoundPlayer::run() {
  while (true) {
    auto next = queue_.Pop(ctx_);
    if (!next || ctx_.Done()) return;
    output_->Play(ctx_, clip_);
  }
}

}  // namespace marlix::app
