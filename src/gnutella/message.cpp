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

void SharedMessage::release(std::size_t n) const {
  // Whoever holds every reference is alone with the message: nobody can take another.
  if (refs_.load(std::memory_order_acquire) == n ||
      refs_.fetch_sub(n, std::memory_order_acq_rel) == n)
    delete this;
}

SharedMessagePtr ShareMessage(Message m) {
  return SharedMessagePtr(new SharedMessage(std::move(m)));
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

void SharedMessageReleases::Release(SharedMessagePtr& m) {
  const SharedMessage* p = std::exchange(m.p_, nullptr);
  if (p == nullptr) return;
  if (used_.size() >= slots_.size() / 4 * 3) {
    if (slots_.size() < kMaxSlots) {
      std::vector<slot> old(std::max(kFirstSlots, slots_.size() * 2));
      old.swap(slots_);
      used_.clear();
      for (const slot& s : old) {
        if (s.m != nullptr) gather(s.m, s.n);
      }
    } else {
      Flush();
    }
  }
  gather(p, 1);
}

void SharedMessageReleases::gather(const SharedMessage* p, std::size_t n) {
  const std::size_t mask = slots_.size() - 1;
  // The top bits of the product: allocations close together land far apart.
  const int shift = 64 - std::countr_zero(slots_.size());
  for (std::size_t i = (reinterpret_cast<std::uintptr_t>(p) * 0x9E3779B97F4A7C15ULL) >> shift;;
       i = (i + 1) & mask) {
    slot& s = slots_[i];
    if (s.m == p) {
      s.n += n;
      return;
    }
    if (s.m == nullptr) {
      s.m = p;
      s.n = n;
      used_.push_back(static_cast<std::uint32_t>(i));
      return;
    }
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
