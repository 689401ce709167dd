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
#include "gnutella/message.h"

namespace marlix::gnutella {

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
