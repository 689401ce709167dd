// A loopback peer that serves one content by byte range the way an upload server does,
// with the behaviours a download must survive scripted: always busy, holding only part of
// the file, corrupting its first reply, slow, or held at a gate by the test.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/mutex.h"
#include "downloads/byte_range.h"
#include "downloads/detail/scripted_peer_testing.h"

namespace marlix::testing {

// `size` bytes of a fixed pseudo-random sequence (the same for a seed, different per seed).
inline std::string PatternContent(std::size_t size, std::uint64_t seed = 1) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  std::size_t i = 0;
  while (i < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (int b = 0; b < 8 && i < size; ++b, ++i) out[i] = static_cast<char>((x >> (8 * b)) & 0xff);
  }
  return out;
}

inline std::string Base32SHA1(std::string_view content) {
  return EncodeBase32(Sha1(AsBytes(content)));
}

enum class PeerKind {
  kGood,
  kBusy,         // every request answered 503 with Retry-After: 1
  kPartial,      // holds only `holds`; other ranges answered 503 with its available ranges
  kCorruptOnce,  // the first range it serves has its bytes flipped; the rest are right
};

struct ContentPeerOptions {
  PeerKind kind = PeerKind::kGood;
  downloads::ByteRange holds{};  // kPartial
  // Waited before each 206 reply.
  std::chrono::milliseconds delay{0};
  // Called before each 206 reply with the range asked; may block (a gate).
  std::function<void(downloads::ByteRange)> before_reply;
  // Sent with every reply (X-Alt, for one).
  net::HttpHeaders extra_headers;
  // A poisoner: every range for which this holds is served with each byte XORed with
  // `poison_mask`, the same wrong bytes each time it is asked.
  std::function<bool(downloads::ByteRange)> poison;
  std::uint8_t poison_mask = 0xff;
  // This many requests are answered by hanging up mid-body (an honest source that drops
  // its connections).
  int hang_ups = 0;
};

// A source that serves wrong bytes for every range.
inline ContentPeerOptions PoisonPeer(std::uint8_t mask = 0xff) {
  ContentPeerOptions o;
  o.poison = [](downloads::ByteRange) { return true; };
  o.poison_mask = mask;
  return o;
}

inline ContentPeerOptions PeerOf(PeerKind kind, downloads::ByteRange holds = {}) {
  ContentPeerOptions o;
  o.kind = kind;
  o.holds = holds;
  return o;
}

inline ContentPeerOptions GatedPeer(std::function<void(downloads::ByteRange)> before_reply) {
  ContentPeerOptions o;
  o.before_reply = std::move(before_reply);
  return o;
}

// A gate for the peers' replies (a `before_reply` calls Pass): lets the first `passed`
// replies of all peers through, then holds the rest until opened.
class Turnstile {
 public:
  explicit Turnstile(int passed) : left_(passed) {}
  void Pass() {
    std::unique_lock lock(mu_);
    if (left_ > 0) {
      --left_;
      return;
    }
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
  bool open_ = false;
};

// Thread-safety: the getters may be called from any thread.
class ContentPeer {
 public:
  ContentPeer(std::shared_ptr<const std::string> content, ContentPeerOptions options = {})
      : content_(std::move(content)),
        options_(std::move(options)),
        peer_([this](const PeerRequest& req, PeerLink& link) { serve(req, link); }) {}

  std::string Endpoint() const { return peer_.Endpoint(); }
  // Ranges answered with data, in order.
  std::vector<downloads::ByteRange> Served() const {
    MutexLock lock(mu_);
    return served_;
  }
  std::size_t Requests() const { return peer_.RequestCount(); }
  // The ranges of every request received, in order (answered or not).
  std::vector<downloads::ByteRange> Asked() const {
    std::vector<downloads::ByteRange> out;
    for (const PeerRequest& req : peer_.Requests()) {
      std::smatch m;
      const std::string range = req.Header("Range");
      if (std::regex_match(range, m, std::regex(R"(bytes=(\d+)-(\d+))")))
        out.push_back({std::stoll(m[1]), std::stoll(m[2])});
    }
    return out;
  }

 private:
  void serve(const PeerRequest& req, PeerLink& link) {
    static const std::regex kRange(R"(bytes=(\d+)-(\d+))");
    std::smatch m;
    const std::string range = req.Header("Range");
    const std::int64_t size = static_cast<std::int64_t>(content_->size());
    if (!std::regex_match(range, m, kRange)) {
      link.Write(PeerReply("400 Bad Request", {}));
      return;
    }
    downloads::ByteRange asked{std::stoll(m[1]), std::stoll(m[2])};
    asked.End = std::min(asked.End, size - 1);
    if (options_.kind == PeerKind::kBusy) {
      net::HttpHeaders busy = options_.extra_headers;
      busy.emplace_back("Retry-After", "1");
      link.Write(PeerReply("503 Service Unavailable", busy));
      return;
    }
    net::HttpHeaders headers = options_.extra_headers;
    if (options_.kind == PeerKind::kPartial) {
      const downloads::ByteRange h = options_.holds;
      headers.emplace_back("X-Available-Ranges", fmt::format("bytes {}-{}", h.Start, h.End));
      if (asked.Start < h.Start || asked.End > h.End) {
        link.Write(PeerReply("503 Service Unavailable", headers));
        return;
      }
    }
    if (options_.delay.count() > 0) std::this_thread::sleep_for(options_.delay);
    if (options_.before_reply) options_.before_reply(asked);
    std::string body = content_->substr(asked.Start, asked.End - asked.Start + 1);
    bool hang_up = false;
    {
      MutexLock lock(mu_);
      if (options_.kind == PeerKind::kCorruptOnce && !corrupted_) {
        corrupted_ = true;
        for (char& c : body) c = static_cast<char>(~c);
      }
      if (options_.poison && options_.poison(asked)) {
        for (char& c : body) c = static_cast<char>(c ^ options_.poison_mask);
      }
      if (hung_up_ < options_.hang_ups) {
        ++hung_up_;
        hang_up = true;
      } else {
        served_.push_back(asked);
      }
    }
    headers.emplace_back("Content-Range",
                         fmt::format("bytes {}-{}/{}", asked.Start, asked.End, size));
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    link.Write(PeerReply("206 Partial Content", headers));
    if (hang_up) {
      link.Write(std::string_view(body).substr(0, body.size() / 2));
      link.Close();
      return;
    }
    link.Write(body);
  }

  const std::shared_ptr<const std::string> content_;
  const ContentPeerOptions options_;
  mutable Mutex mu_;
  std::vector<downloads::ByteRange> served_ GUARDED_BY(mu_);
  bool corrupted_ GUARDED_BY(mu_) = false;
  int hung_up_ GUARDED_BY(mu_) = 0;
  ScriptedPeer peer_;  // last: its threads end before the rest goes
};

}  // namespace marlix::testing
