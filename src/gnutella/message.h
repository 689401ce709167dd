// Gnutella messages: the 23-byte header, message identifiers, and reading and writing one
// message on a byte stream.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>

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

// One message handed to many sessions at once, as a relayed query is to every leaf whose
// table matches: the copies waiting in the sessions' queues share its payload and its
// encoded header instead of each holding its own. Immutable once made, so any thread may
// read it while others still hold it.
class SharedMessage {
 public:
  // REQUIRES: m.Header.Length == m.Payload.size() (the session checks before it queues).
  explicit SharedMessage(Message m);

  const gnutella::Message& message() const { return m_; }
  // The 23 header bytes as they go on the wire.
  ByteView header() const { return header_; }
  // Header and payload bytes together.
  std::size_t wireSize() const { return kHeaderSize + m_.Payload.size(); }

 private:
  gnutella::Message m_;
  std::array<std::uint8_t, kHeaderSize> header_{};
};
using SharedMessagePtr = std::shared_ptr<const SharedMessage>;

// Moves `m` into a message to share between sessions.
SharedMessagePtr ShareMessage(Message m);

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
