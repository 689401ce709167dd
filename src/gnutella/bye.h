// The BYE message (type 0x02): a peer's last word before it closes the connection, with a
// status code and a reason ("406 No reply to alive pings"). Deployed clients send it when
// they drop a link; reading it tells the user why a link went instead of a bare end of
// stream.
//
// Payload: the code (16-bit little-endian), then the reason up to a NUL; some clients add
// header lines after the reason, separated by CR LF.
//
// Thread-safety: every function is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "gnutella/handshake_block.h"
#include "gnutella/message.h"
#include "net/conn.h"

namespace marlix::gnutella {

// Announced in every handshake ("Bye-Packet: 0.1"): deployed clients send a BYE only to
// peers that announce it, and this node says goodbye only to peers that announced it.
inline constexpr std::string_view kByePacketVersion = "0.1";

// Codes of the goodbyes this node says. 2xx: nobody's fault; 4xx: the peer's.
inline constexpr std::uint16_t kByeCodeShutdown = 200;        // the node stops
inline constexpr std::uint16_t kByeCodeNotNeeded = 200;       // a slot given back
inline constexpr std::uint16_t kByeCodeUserClosed = 200;      // the user closed the link
inline constexpr std::uint16_t kByeCodeUnsupported = 403;     // a client this node refuses
inline constexpr std::uint16_t kByeCodeDuplicate = 409;       // already connected, or itself
inline constexpr std::uint16_t kByeCodeTableTimeout = 408;    // a leaf's route table too late
inline constexpr std::uint16_t kByeCodeInvalidMessage = 400;  // a message that breaks the rules
inline constexpr std::string_view kByeReasonShutdown = "Servent shutdown";

// Whether the peer's handshake announced that it reads BYE ("Bye-Packet" present and not
// blank).
bool PeerAcceptsBye(const HandshakeHeaders& headers);

// Says goodbye on a connection whose handshake has just completed but that gets no session
// (a peer refused after the handshake): when the peer's handshake `peer_headers` announced
// BYE, writes one with `code` and `reason`, compressed when `deflate` (the handshake agreed
// that this node compresses), in one write that does not wait for the socket. The caller
// closes the connection next. Fails only with the write's or the compressor's error.
Result<> SayGoodbyeAfterHandshake(net::Conn& conn, const HandshakeHeaders& peer_headers,
                                  bool deflate, std::uint16_t code, std::string_view reason);

// The reason is cut to this many bytes: it is a short status text, and it ends up in the
// log.
inline constexpr std::size_t kMaxByeReasonBytes = 200;

struct Bye {
  std::uint16_t Code = 0;
  // The first line of the reason: up to the first NUL, CR or LF, cut to kMaxByeReasonBytes,
  // invalid UTF-8 replaced, white space trimmed. May be empty.
  std::string Reason;

  friend bool operator==(const Bye&, const Bye&) = default;
};

// Reads a BYE payload. Fails with "BYE payload is too short" below 2 bytes; a reason that
// is missing or lacks its NUL is read as far as it goes.
Result<Bye> ParseBye(ByteView payload);

// A BYE with a fresh ID, TTL 1, hops 0 and the payload: code, `reason` and a NUL.
// `reason` must hold no NUL. Fails only when no message ID can be drawn.
Result<Message> NewByeMessage(std::uint16_t code, std::string_view reason);

// The error a session ends with when its peer said goodbye. Returned as the cause of
// "peer said goodbye: <code> <reason>"; test with Error::Is.
const Error& ErrPeerSaidBye();  // "peer said goodbye"

// The session's error for a received BYE payload: "peer said goodbye: 406 No reply to
// alive pings", "peer said goodbye: 200" without a reason, the bare sentinel when the
// payload holds no code.
Error ByeError(ByteView payload);

}  // namespace marlix::gnutella
