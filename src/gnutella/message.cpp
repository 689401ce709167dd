#include "gnutella/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "base/crypto.h"

namespace marlix::gnutella {
namespace {

// The first allocation for a payload, doubled while more of it arrives.
constexpr std::size_t kPayloadReadStep = 64 * 1024;

}  // namespace

Result<MessageID> NewMessageID() {
  MessageID id;
  if (auto r = FillRandom(id); !r) return Fail("create message id", r.error());
  id[8] = 0xFF;
  id[15] = 0x00;
  return id;
}

Message MakeMessage(const MessageID& id, std::uint8_t type, std::uint8_t ttl, std::uint8_t hops,
                    Bytes payload) {
  Message m;
  m.Header = {id, type, ttl, hops, static_cast<std::uint32_t>(payload.size())};
  m.Payload = std::move(payload);
  return m;
}

SharedMessage::SharedMessage(Message m) : m_(std::move(m)) { EncodeHeader(m_.Header, header_); }

namespace {

// Messages freed on a thread that makes them with ShareMessage, kept for it: a reader's
// fan-out makes one per query it relays in a pass and frees them at the pass's flush, so
// the thread keeps what one busy pass made, up to kSpareMessageBytes. Threads that only
// free them (a session's drainer) keep none. Small payloads only.
constexpr std::size_t kSparePayloadBytes = 1024;

// Trivially destructible, so that a message freed while the thread ends (after its spares
// went) finds the list closed rather than gone.
struct spareList {
  SharedMessage* head = nullptr;
  std::size_t bytes = 0;  // sizeOfSpare of every message in it
  bool makes = false;     // the thread made a message with ShareMessage(h, payload)
  bool closed = false;
};
thread_local spareList t_spares;

}  // namespace

std::size_t spareSharedMessageBytes() { return t_spares.bytes; }

std::size_t SharedMessage::sizeOfSpare() const {
  return sizeof(SharedMessage) + m_.Payload.capacity();
}

SharedMessage* SharedMessage::takeSpare() {
  SharedMessage* m = t_spares.head;
  if (m == nullptr) return nullptr;
  t_spares.head = m->next_spare_;
  t_spares.bytes -= m->sizeOfSpare();
  m->next_spare_ = nullptr;
  return m;
}

void SharedMessage::recycle(const SharedMessage* cm) {
  // The spares go when the thread ends; after that, messages are freed at once.
  struct closer {
    ~closer() {
      t_spares.closed = true;
      while (SharedMessage* m = takeSpare()) delete m;
    }
  };
  static thread_local closer close_at_exit;
  auto* m = const_cast<SharedMessage*>(cm);
  if (!t_spares.makes || t_spares.closed || m->m_.Payload.capacity() > kSparePayloadBytes ||
      t_spares.bytes + m->sizeOfSpare() > kSpareMessageBytes) {
    delete m;
    return;
  }
  m->next_spare_ = t_spares.head;
  t_spares.head = m;
  t_spares.bytes += m->sizeOfSpare();
}

void SharedMessage::release(std::size_t n) const {
  // Whoever holds every reference is alone with the message: nobody can take another.
  if (refs_.load(std::memory_order_acquire) == n ||
      refs_.fetch_sub(n, std::memory_order_acq_rel) == n)
    recycle(this);
}

SharedMessagePtr ShareMessage(Message m) {
  return SharedMessagePtr(new SharedMessage(std::move(m)));
}

SharedMessagePtr ShareMessage(const Header& h, ByteView payload) {
  t_spares.makes = true;
  SharedMessage* m = SharedMessage::takeSpare();
  if (m == nullptr) {
    Message fresh;
    fresh.Header = h;
    fresh.Payload.assign(payload.begin(), payload.end());
    return SharedMessagePtr(new SharedMessage(std::move(fresh)));
  }
  m->refs_.store(1, std::memory_order_relaxed);
  m->m_.Header = h;
  m->m_.Payload.assign(payload.begin(), payload.end());
  EncodeHeader(h, m->header_);
  return SharedMessagePtr(m);
}

void SharedMessageRefs::Stock(const SharedMessagePtr& m, std::size_t n) {
  Drop();
  if (n == 0) return;
  m_ = m.get();
  left_ = n;
  m_->retain(n);
}

void SharedMessageRefs::Drop() {
  if (left_ > 0) m_->release(left_);
  m_ = nullptr;
  left_ = 0;
}

// Runs once per copy written: defined before its callers so that it is inlined there.
inline void SharedMessageReleases::gather(const SharedMessage* p, std::size_t n) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(p);; i = (i + 1) & mask) {
    slot& s = slots_[i];
    if (s.m == p) {
      s.n += n;
      return;
    }
    if (s.m == nullptr) {
      s = {p, n};
      used_.push_back(static_cast<std::uint32_t>(i));
      return;
    }
  }
}

void SharedMessageReleases::Release(std::span<SharedMessagePtr> ms) {
  for (SharedMessagePtr& m : ms) {
    const SharedMessage* p = std::exchange(m.p_, nullptr);
    if (p == nullptr) continue;
    if (used_.size() >= room_) makeRoom();
    gather(p, 1);
  }
}

void SharedMessageReleases::makeRoom() {
  if (slots_.size() >= kMaxSlots) {
    Flush();
    return;
  }
  std::vector<slot> old(std::max(kFirstSlots, slots_.size() * 2));
  old.swap(slots_);
  room_ = slots_.size() / 4 * 3;
  shift_ = 64 - std::countr_zero(slots_.size());
  used_.clear();
  for (const slot& s : old) {
    if (s.m != nullptr) gather(s.m, s.n);
  }
}

void SharedMessageReleases::Flush() {
  for (const std::uint32_t i : used_) {
    slot& s = slots_[i];
    s.m->release(s.n);
    s = {};
  }
  used_.clear();
}

Header DecodeHeader(std::span<const std::uint8_t> wire) {
  Header h;
  std::copy_n(wire.begin(), h.ID.size(), h.ID.begin());
  h.Type = wire[16];
  h.TTL = wire[17];
  h.Hops = wire[18];
  h.Length = std::uint32_t{wire[19]} | std::uint32_t{wire[20]} << 8 |
             std::uint32_t{wire[21]} << 16 | std::uint32_t{wire[22]} << 24;
  return h;
}

void EncodeHeader(const Header& h, std::span<std::uint8_t> out) {
  std::copy(h.ID.begin(), h.ID.end(), out.begin());
  out[16] = h.Type;
  out[17] = h.TTL;
  out[18] = h.Hops;
  out[19] = static_cast<std::uint8_t>(h.Length);
  out[20] = static_cast<std::uint8_t>(h.Length >> 8);
  out[21] = static_cast<std::uint8_t>(h.Length >> 16);
  out[22] = static_cast<std::uint8_t>(h.Length >> 24);
}

Result<> readMessageInto(Reader& r, std::uint32_t maxPayload, std::span<std::uint8_t> scratch,
                         Message& m) {
  if (scratch.size() < kHeaderSize) return Fail("header scratch buffer is too small");
  if (auto got = ReadFull(r, scratch.first(kHeaderSize)); !got) return Fail(got.error());
  m.Header = DecodeHeader(scratch);
  m.Payload.clear();
  if (m.Header.Length > maxPayload)
    return Fail(fmt::format("payload length {} exceeds limit {}", m.Header.Length, maxPayload));
  // The buffer grows with the bytes that arrive, not with the length the header claims: a
  // 23-byte header (or datagram) announcing megabytes must not cost megabytes.
  std::size_t have = 0;
  while (have < m.Header.Length) {
    const std::size_t next =
        std::min<std::size_t>(m.Header.Length, std::max(kPayloadReadStep, have * 2));
    m.Payload.resize(next);
    if (auto got = ReadFull(r, std::span(m.Payload).subspan(have)); !got) {
      // Bytes were read before the end: the message is cut short, as ReadFull says for
      // its first read of a payload.
      if (have > 0 && got.error().Is(ErrEndOfStream())) return Fail(ErrUnexpectedEnd());
      return Fail(got.error());
    }
    have = next;
  }
  return {};
}

Result<Message> readMessageWithHeaderScratch(Reader& r, std::uint32_t maxPayload,
                                             std::span<std::uint8_t> scratch) {
  Message m;
  if (auto got = readMessageInto(r, maxPayload, scratch, m); !got) return Fail(got.error());
  return m;
}

Result<> writeMessageWithHeaderScratch(Writer& w, std::span<std::uint8_t> scratch,
                                       const Message& m) {
  if (m.Header.Length != m.Payload.size())
    return Fail(fmt::format("payload length mismatch: header={} actual={}", m.Header.Length,
                            m.Payload.size()));
  if (scratch.size() < kHeaderSize) return Fail("header scratch buffer is too small");
  EncodeHeader(m.Header, scratch);
  if (auto r = w.Write(scratch.first(kHeaderSize)); !r) return r;
  if (m.Payload.empty()) return {};
  return w.Write(m.Payload);
}

Result<Message> ReadMessage(Reader& r, std::uint32_t maxPayload) {
  std::array<std::uint8_t, kHeaderSize> scratch;
  return readMessageWithHeaderScratch(r, maxPayload, scratch);
}

Result<> WriteMessage(Writer& w, const Message& m) {
  std::array<std::uint8_t, kHeaderSize> scratch;
  return writeMessageWithHeaderScratch(w, scratch, m);
}

Bytes EncodeMessage(const Message& m) {
  Bytes out(kHeaderSize + m.Payload.size());
  EncodeHeader(m.Header, out);
  std::copy(m.Payload.begin(), m.Payload.end(), out.begin() + kHeaderSize);
  return out;
}

}  // namespace marlix::gnutella
