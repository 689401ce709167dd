// Text forms of binary values: RFC 4648 Base32 (SHA-1s in URNs, magnet links and
// content identities) and hexadecimal (node IDs, message IDs, chunk digests).
//
// Thread-safety: all functions are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace marlix {

// Base32 with the standard alphabet A-Z2-7. With `pad` the text is filled with '='
// to a multiple of 8 characters; a SHA-1 (20 bytes) is 32 characters either way.
std::string EncodeBase32(ByteView data, bool pad = false);

// Decodes standard Base32 strictly: upper-case alphabet only, no white space or line
// breaks, the length a multiple of 8 with correct '=' padding where the last group is
// short. Fails with "illegal base32 data at input byte N".
Result<Bytes> DecodeBase32(std::string_view text);

// As DecodeBase32 for text written without padding: '=' is refused and the length
// may end in any complete number of bytes (not 1, 3 or 6 characters past a group).
Result<Bytes> DecodeBase32NoPad(std::string_view text);

// Lower-case hexadecimal, two digits a byte.
std::string EncodeHex(ByteView data);
// Upper-case hexadecimal, two digits a byte.
std::string EncodeHexUpper(ByteView data);
// Decodes hexadecimal digits of either case. An odd length fails with "odd length hex
// string", any other character with "invalid hex byte at input byte N".
Result<Bytes> DecodeHex(std::string_view text);

}  // namespace marlix
