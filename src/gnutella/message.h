// Gnutella messages: the 23-byte header, message identifiers, and reading and writing one
// message on a byte stream.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/flat_index.h"
#include "base/io.h"

namespace marlix::gnutella {

inline constexpr std::size_t kHeaderSize = 23;

// Payload types in use.
inline constexpr std::uint8_t kTypePing = 0x00;
inline constexpr std::uint8_t kTypePong = 0x01;
inline constexpr std::uint8_t kTypeBye = 0x02;
inline constexpr std::uint8_t kTypeRouteTableUpdate = 0x30;
inline constexpr std::uint8_t kTypeVendor = 0x31;
inline constexpr std::uint8_t kTypeQuery = 0x80;
inline constexpr std::uint8_t kTypeQueryHit = 0x81;

using MessageID = std::array<std::uint8_t, 16>;

// Hash of a message ID for hash tables. Unseeded it folds the two halves, which spreads IDs
// drawn at random (apart from bytes 8 and 15) well; but a peer can choose IDs whose halves
// fold to one value and pile them into one bucket, so a table that holds or looks up IDs
// from peers hashes with SeededMessageIDHash, through HashBytes under a seed of its own.
struct MessageIDHash {
  std::uint64_t seed = 0;  // 0: the plain fold

  static MessageIDHash Seeded() { return {RandomHashSeed() | 1}; }

  std::size_t operator()(const MessageID& id) const noexcept {
    if (seed != 0) return static_cast<std::size_t>(HashBytes(id.data(), id.size(), seed));
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::memcpy(&lo, id.data(), sizeof lo);
    std::memcpy(&hi, id.data() + sizeof lo, sizeof hi);
    return static_cast<std::size_t>(lo ^ (hi * 0x9E3779B97F4A7C15ULL));
  }
};

// MessageIDHash seeded when it is made: a table of IDs from peers that hashes with it is
// seeded however it is made, an empty one swapped in included.
struct SeededMessageIDHash : MessageIDHash {
  SeededMessageIDHash() : MessageIDHash(Seeded()) {}
};

struct Header {
  MessageID ID{};  // replies and routed copies reuse the ID of the message they belong to
  std::uint8_t Type = 0;
  std::uint8_t TTL = 0;
  std::uint8_t Hops = 0;
  std::uint32_t Length = 0;  // payload length in bytes

  friend bool operator==(const Header&, const Header&) = default;
};

// Consistent when Header.Length equals Payload.size(); every builder sets it so.
struct Message {
  gnutella::Header Header;
  Bytes Payload;

  friend bool operator==(const Message&, const Message&) = default;
};

using MessageHandler = std::function<void(const Message&)>;

class SharedMessagePtr;

// One message handed to many sessions at once, as a relayed query is to every leaf whose
// table matches: the copies waiting in the sessions' queues share its payload and its
// encoded header instead of each holding its own. Immutable once made, so any thread may
// read it while others still hold it.
//
// Its references are counted in the object itself (one allocation beside the payload's, a
// pointer per reference): a fan-out takes and drops hundreds of references per message, and
// each change of the count is an atomic operation on a line the writers on other threads
// touch too. SharedMessageRefs and SharedMessageReleases change it once for many.
class SharedMessage {
 public:
  SharedMessage(const SharedMessage&) = delete;
  SharedMessage& operator=(const SharedMessage&) = delete;

  const gnutella::Message& message() const { return m_; }
  // The 23 header bytes as they go on the wire.
  ByteView header() const { return header_; }
  // Header and payload bytes together.
  std::size_t wireSize() const { return kHeaderSize + m_.Payload.size(); }

 private:
  friend class SharedMessagePtr;
  friend class SharedMessageRefs;
  friend class SharedMessageReleases;
  friend SharedMessagePtr ShareMessage(Message m);
  friend SharedMessagePtr ShareMessage(const Header& h, ByteView payload);

  // REQUIRES: m.Header.Length == m.Payload.size() (the session checks before it queues).
  explicit SharedMessage(Message m);
  ~SharedMessage() = default;

  // A message freed on this thread, to be made again, or nullptr.
  static SharedMessage* takeSpare();
  // What the message holds in memory as a spare: itself and its payload's room.
  std::size_t sizeOfSpare() const;
  // Frees the message, or keeps it as a spare of this thread.
  static void recycle(const SharedMessage* m);

  void retain(std::size_t n) const { refs_.fetch_add(n, std::memory_order_relaxed); }
  // Drops `n` of the references; whoever drops the last frees the message.
  void release(std::size_t n) const;

  mutable std::atomic<std::size_t> refs_{1};
  gnutella::Message m_;
  std::array<std::uint8_t, kHeaderSize> header_{};
  SharedMessage* next_spare_ = nullptr;  // in the thread's spares
};

// A counted reference to a SharedMessage, as a shared_ptr to it would be: copies share the
// message, the last one to go frees it, and any thread may copy or drop its own references.
class SharedMessagePtr {
 public:
  SharedMessagePtr() = default;
  SharedMessagePtr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  SharedMessagePtr(const SharedMessagePtr& o) : p_(o.p_) {
    if (p_ != nullptr) p_->retain(1);
  }
  SharedMessagePtr(SharedMessagePtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SharedMessagePtr& operator=(const SharedMessagePtr& o) {
    if (p_ != o.p_) SharedMessagePtr(o).swap(*this);
    return *this;
  }
  SharedMessagePtr& operator=(SharedMessagePtr&& o) noexcept {
    SharedMessagePtr(std::move(o)).swap(*this);
    return *this;
  }
  ~SharedMessagePtr() { reset(); }

  void reset() {
    if (const SharedMessage* p = std::exchange(p_, nullptr)) p->release(1);
  }
  void swap(SharedMessagePtr& o) noexcept { std::swap(p_, o.p_); }

  const SharedMessage* get() const { return p_; }
  const SharedMessage& operator*() const { return *p_; }
  const SharedMessage* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The references to the message, this one included; 0 when empty. Exact only while no
  // other thread takes or drops one (for tests).
  long use_count() const {
    return p_ == nullptr ? 0 : static_cast<long>(p_->refs_.load(std::memory_order_acquire));
  }

  friend bool operator==(const SharedMessagePtr& a, const SharedMessagePtr& b) {
    return a.p_ == b.p_;
  }
  friend bool operator==(const SharedMessagePtr& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  friend class SharedMessageRefs;
  friend class SharedMessageReleases;
  friend SharedMessagePtr ShareMessage(Message m);
  friend SharedMessagePtr ShareMessage(const Header& h, ByteView payload);
  // Takes over one reference already counted.
  explicit SharedMessagePtr(const SharedMessage* adopted) : p_(adopted) {}

  const SharedMessage* p_ = nullptr;
};

// Moves `m` into a message to share between sessions.
SharedMessagePtr ShareMessage(Message m);
// A message to share between sessions with header `h` and a copy of `payload`. A fan-out
// makes one per query it relays and, mostly, frees it on the same thread soon after: the
// storage of small messages freed on the calling thread is made again here.
SharedMessagePtr ShareMessage(const Header& h, ByteView payload);

// The most a thread keeps of the messages it made that way and freed again, to make them
// again (about a pass of a busy reader's queries), and what the calling thread keeps now
// (exposed for tests).
inline constexpr std::size_t kSpareMessageBytes = 256 * 1024;
std::size_t spareSharedMessageBytes();

// References to one shared message counted in bulk: a fan-out that gives the message to up
// to N destinations raises the count once by N and hands the references out one by one
// without touching it; those not handed out go back in one change when the stock is
// dropped.
//
// Thread-safety: none of its own (one owner); the references it hands out are ordinary
// ones.
class SharedMessageRefs {
 public:
  SharedMessageRefs() = default;
  SharedMessageRefs(const SharedMessageRefs&) = delete;
  SharedMessageRefs& operator=(const SharedMessageRefs&) = delete;
  SharedMessageRefs(SharedMessageRefs&& o) noexcept
      : m_(std::exchange(o.m_, nullptr)), left_(std::exchange(o.left_, 0)) {}
  SharedMessageRefs& operator=(SharedMessageRefs&& o) noexcept {
    Drop();
    m_ = std::exchange(o.m_, nullptr);
    left_ = std::exchange(o.left_, 0);
    return *this;
  }
  ~SharedMessageRefs() { Drop(); }

  // Stocks `n` references to `m`'s message (REQUIRES: m is not empty), after dropping what
  // was left from before.
  void Stock(const SharedMessagePtr& m, std::size_t n);
  std::size_t Left() const { return left_; }
  // One of the stocked references. REQUIRES: Left() > 0.
  SharedMessagePtr Take() {
    --left_;
    return SharedMessagePtr(m_);
  }
  // Gives back the references not taken.
  void Drop();

 private:
  const SharedMessage* m_ = nullptr;
  std::size_t left_ = 0;
};

// References dropped together: a thread that drops many references to a few messages (the
// batches it wrote of one fan-out, one per destination) gathers them per message and
// changes each message's count once, at Flush. The messages live until then, or until so
// many are gathered that it flushes by itself.
//
// Thread-safety: none of its own (one owner).
class SharedMessageReleases {
 public:
  SharedMessageReleases() = default;
  SharedMessageReleases(const SharedMessageReleases&) = delete;
  SharedMessageReleases& operator=(const SharedMessageReleases&) = delete;
  ~SharedMessageReleases() { Flush(); }

  // Drops `m`'s reference (by Flush at the latest); `m` is left empty.
  void Release(SharedMessagePtr& m) { Release(std::span(&m, 1)); }
  // Release for each of `ms`.
  void Release(std::span<SharedMessagePtr> ms);
  // Drops every reference gathered.
  void Flush();

 private:
  // An open-addressed table by the message's address, made on first use and grown as a
  // thread's fan-outs need (a reader's pass writes the queries of a read or two to every
  // destination, up to about a thousand of them). At its largest, three quarters full, it
  // flushes.
  static constexpr std::size_t kFirstSlots = 64;
  static constexpr std::size_t kMaxSlots = 2048;
  struct slot {
    const SharedMessage* m = nullptr;
    std::size_t n = 0;
  };
  // The first slot to look at for `p`: the top bits of a product, so that allocations close
  // together land far apart.
  std::size_t home(const SharedMessage* p) const {
    return (reinterpret_cast<std::uintptr_t>(p) * 0x9E3779B97F4A7C15ULL) >> shift_;
  }
  // Grows the table, or at its largest flushes.
  void makeRoom();
  // Adds `n` references to `p` to the gathered ones; room is there.
  void gather(const SharedMessage* p, std::size_t n);

  std::vector<slot> slots_;          // a power of two in size, or empty
  std::size_t room_ = 0;             // slots that may be used: three quarters
  int shift_ = 64;                   // 64 - log2(slots_.size())
  std::vector<std::uint32_t> used_;  // the slots holding references
};

// A consistent message: the header's length is the payload's.
Message MakeMessage(const MessageID& id, std::uint8_t type, std::uint8_t ttl, std::uint8_t hops,
                    Bytes payload);

// 16 bytes from the secure random source with byte 8 = 0xFF and byte 15 = 0x00.
// Fails with "create message id: <cause>".
Result<MessageID> NewMessageID();

// Decodes the first 23 bytes of `wire` (REQUIRES: wire.size() >= 23).
Header DecodeHeader(std::span<const std::uint8_t> wire);
// Encodes `h` into the first 23 bytes of `out` (REQUIRES: out.size() >= 23).
void EncodeHeader(const Header& h, std::span<std::uint8_t> out);

// Reads one message. A declared length above `maxPayload` fails with
// "payload length <n> exceeds limit <max>" after exactly the header was consumed; read
// failures (end of stream included) are returned unwrapped. The payload is allocated only
// after the limit check.
Result<Message> ReadMessage(Reader& r, std::uint32_t maxPayload);
// Writes the header in one write call and a non-empty payload in a second.
Result<> WriteMessage(Writer& w, const Message& m);

// The allocation-sparing forms: `scratch` (at least 23 bytes, owned by one caller at a
// time) receives the raw header and may be reused for the next message.
Result<Message> readMessageWithHeaderScratch(Reader& r, std::uint32_t maxPayload,
                                             std::span<std::uint8_t> scratch);
// The same read into `m`, whose payload storage is reused (its old bytes are all replaced):
// a reader that keeps one message for all it reads allocates only for a payload larger than
// any before. On an error `m` holds no usable message.
Result<> readMessageInto(Reader& r, std::uint32_t maxPayload, std::span<std::uint8_t> scratch,
                         Message& m);
Result<> writeMessageWithHeaderScratch(Writer& w, std::span<std::uint8_t> scratch,
                                       const Message& m);

// The whole message as one byte string (for datagrams and tests).
Bytes EncodeMessage(const Message& m);

}  // namespace marlix::gnutella
