#include "base/encoding.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace marlix {
namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeBase32Table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kBase32Alphabet.size(); ++i)
    table[static_cast<std::uint8_t>(kBase32Alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr std::array<std::uint8_t, 256> kBase32Table = makeBase32Table();

Error illegalBase32(std::size_t offset) {
  return Error(fmt::format("illegal base32 data at input byte {}", offset));
}

// Data characters in a final group that decode to a whole number of bytes: 2 -> 1 byte,
// 4 -> 2, 5 -> 3, 7 -> 4, 8 -> 5. Other counts leave bits that make no byte.
constexpr bool validGroupLength(std::size_t chars) {
  return chars == 2 || chars == 4 || chars == 5 || chars == 7 || chars == 8;
}

// Decodes `data` (no padding characters left in it). A short final group must have a
// length that makes whole bytes; otherwise the error points at `bad_length_offset`.
Result<Bytes> decodeBase32Chars(std::string_view data, std::size_t bad_length_offset) {
  Bytes out;
  out.reserve(data.size() * 5 / 8);
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::uint8_t v = kBase32Table[static_cast<std::uint8_t>(data[i])];
    if (v == kInvalid) return Fail(illegalBase32(i));
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if (!validGroupLength(data.size() % 8 == 0 ? 8 : data.size() % 8))
    return Fail(illegalBase32(bad_length_offset));
  // Left-over bits of a short group are ignored, as the common decoders do.
  return out;
}

std::string encodeHex(ByteView data, std::string_view digits) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0F];
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EncodeBase32(ByteView data, bool pad) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(acc >> bits) & 0x1F]);
    }
  }
  if (bits > 0) out.push_back(kBase32Alphabet[(acc << (5 - bits)) & 0x1F]);
  if (pad)
    while (out.size() % 8 != 0) out.push_back('=');
  return out;
}

Result<Bytes> DecodeBase32(std::string_view text) {
  if (text.size() % 8 != 0) {
    // The first character of the incomplete group is where the input goes wrong,
    // unless an earlier character is already illegal.
    std::size_t cut = text.size() - text.size() % 8;
    for (std::size_t i = 0; i < cut; ++i)
      if (kBase32Table[static_cast<std::uint8_t>(text[i])] == kInvalid)
        return Fail(illegalBase32(i));
    return Fail(illegalBase32(text.size()));
  }
  // Padding may only fill the end of the last group.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  std::size_t pad = text.size() - data_len;
  if (pad > 0) {
    std::size_t in_group = 8 - pad;  // data characters of the last group
    if (pad >= 8 || !validGroupLength(in_group)) return Fail(illegalBase32(data_len));
  }
  return decodeBase32Chars(text.substr(0, data_len), data_len);
}

Result<Bytes> DecodeBase32NoPad(std::string_view text) {
  return decodeBase32Chars(text, text.size());
}

std::string EncodeHex(ByteView data) { return encodeHex(data, "0123456789abcdef"); }

std::string EncodeHexUpper(ByteView data) { return encodeHex(data, "0123456789ABCDEF"); }

Result<Bytes> DecodeHex(std::string_view text) {
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    if (hi < 0) return Fail(fmt::format("invalid hex byte at input byte {}", i));
    int lo = hexValue(text[i + 1]);
    if (lo < 0) return Fail(fmt::format("invalid hex byte at input byte {}", i + 1));
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (text.size() % 2 != 0) return Fail("odd length hex string");
  return out;
}

}  // namespace marlix
