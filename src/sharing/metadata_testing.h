// Byte images of small audio files for tests and the fuzz seeds, built here from the
// container formats so no outside sample file is needed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io.h"
#include "sharing/metadata.h"

namespace marlix::sharing {

// Readable failure messages for field lists.
inline void PrintTo(const MetadataField& f, std::ostream* os) { *os << f.Name << "=" << f.Value; }

}  // namespace marlix::sharing

namespace marlix::sharing::testing {

inline void putLE32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void putBE32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void putText(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// ---- WAV

// One RIFF chunk; `announced` overrides the size field (for damaged files). Odd bodies get
// their pad byte.
inline Bytes RiffChunk(std::string_view id, const Bytes& body, std::int64_t announced = -1) {
  Bytes out;
  putText(out, id);
  putLE32(out, announced >= 0 ? static_cast<std::uint32_t>(announced)
                              : static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2 == 1) out.push_back(0);
  return out;
}

// A PCM "fmt " body: format 1, channels, rate, byte rate, block align, bits.
inline Bytes WavFmt(std::uint32_t sample_rate, std::uint32_t byte_rate, std::uint16_t channels = 2,
                    std::uint16_t bits = 16) {
  Bytes b = {1, 0, static_cast<std::uint8_t>(channels), static_cast<std::uint8_t>(channels >> 8)};
  putLE32(b, sample_rate);
  putLE32(b, byte_rate);
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  b.push_back(static_cast<std::uint8_t>(align));
  b.push_back(static_cast<std::uint8_t>(align >> 8));
  b.push_back(static_cast<std::uint8_t>(bits));
  b.push_back(static_cast<std::uint8_t>(bits >> 8));
  return b;
}

// A LIST INFO body with the given sub-chunks in order.
inline Bytes WavInfo(std::initializer_list<std::pair<std::string_view, std::string_view>> tags) {
  Bytes b;
  putText(b, "INFO");
  for (const auto& [id, value] : tags) {
    Bytes v(value.begin(), value.end());
    v.push_back(0);  // written NUL-terminated, as tools do
    Bytes c = RiffChunk(id, v);
    b.insert(b.end(), c.begin(), c.end());
  }
  return b;
}

// "RIFF", the size of what follows, "WAVE", then the chunks.
inline Bytes Wav(std::initializer_list<Bytes> chunks) {
  Bytes body;
  putText(body, "WAVE");
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes out;
  putText(out, "RIFF");
  putLE32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ---- FLAC and Vorbis comments

inline Bytes VorbisComments(std::string_view vendor,
                            std::initializer_list<std::string_view> comments) {
  Bytes b;
  putLE32(b, static_cast<std::uint32_t>(vendor.size()));
  putText(b, vendor);
  putLE32(b, static_cast<std::uint32_t>(comments.size()));
  for (std::string_view c : comments) {
    putLE32(b, static_cast<std::uint32_t>(c.size()));
    putText(b, c);
  }
  return b;
}

// A 34-byte STREAMINFO body with the given sample rate (20 bits) and total samples (36 bits).
inline Bytes FlacStreamInfo(std::uint32_t sample_rate, std::uint64_t samples) {
  Bytes b = {0x10, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0};  // block sizes 4096, frame sizes unknown
  const std::uint64_t v = std::uint64_t{sample_rate} << 44 | std::uint64_t{1} << 41 |  // 2 channels
                          std::uint64_t{15} << 36 |                                    // 16 bits
                          (samples & ((std::uint64_t{1} << 36) - 1));
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  b.resize(34, 0xAB);  // the MD5 of the audio, not checked
  return b;
}

inline Bytes FlacBlock(std::uint8_t type, const Bytes& body, bool last,
                       std::int64_t announced = -1) {
  const auto len = static_cast<std::uint32_t>(announced >= 0 ? announced : body.size());
  Bytes out = {static_cast<std::uint8_t>(type | (last ? 0x80 : 0)),
               static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 8),
               static_cast<std::uint8_t>(len)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes Flac(std::initializer_list<Bytes> blocks) {
  Bytes out;
  putText(out, "fLaC");
  for (const Bytes& b : blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// ---- MP3

// An ID3v2 text frame: encoding byte then the text (size plain for v2.3, synchsafe for v2.4).
inline Bytes Id3Frame(std::string_view id, std::uint8_t encoding, const Bytes& text,
                      std::uint8_t major = 3) {
  Bytes out;
  putText(out, id);
  const auto size = static_cast<std::uint32_t>(text.size() + 1);
  if (major == 4) {
    for (int shift : {21, 14, 7, 0})
      out.push_back(static_cast<std::uint8_t>((size >> shift) & 0x7F));
  } else {
    putBE32(out, size);
  }
  out.push_back(0);
  out.push_back(0);
  out.push_back(encoding);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

inline Bytes Id3Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A UTF-16 text with a byte-order mark, as many taggers write.
inline Bytes Id3Utf16(std::string_view ascii) {
  Bytes out = {0xFF, 0xFE};
  for (char c : ascii) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// "ID3", version, flags, the synchsafe size of the frames plus `padding` zero bytes.
inline Bytes Id3v2Tag(std::uint8_t major, std::initializer_list<Bytes> frames,
                      std::size_t padding = 0) {
  Bytes body;
  for (const Bytes& f : frames) body.insert(body.end(), f.begin(), f.end());
  body.resize(body.size() + padding, 0);
  Bytes out = {'I', 'D', '3', major, 0, 0};
  const auto size = static_cast<std::uint32_t>(body.size());
  for (int shift : {21, 14, 7, 0}) out.push_back(static_cast<std::uint8_t>((size >> shift) & 0x7F));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A 128-byte ID3v1 tag.
inline Bytes Id3v1(std::string_view title, std::string_view artist, std::string_view album) {
  Bytes out(128, 0);
  out[0] = 'T';
  out[1] = 'A';
  out[2] = 'G';
  auto put = [&](std::size_t at, std::string_view s) {
    for (std::size_t i = 0; i < s.size() && i < 30; ++i)
      out[at + i] = static_cast<std::uint8_t>(s[i]);
  };
  put(3, title);
  put(33, artist);
  put(63, album);
  out[127] = 12;  // genre
  return out;
}

// A 4-byte MPEG audio frame header: version bits 3 = MPEG-1, layer bits 1 = Layer III.
inline Bytes Mp3FrameHeader(int bitrate_index, int rate_index, int version_bits = 3,
                            int layer_bits = 1) {
  const std::uint32_t h = 0xFFE00000u | std::uint32_t(version_bits) << 19 |
                          std::uint32_t(layer_bits) << 17 | 1u << 16 |  // no CRC
                          std::uint32_t(bitrate_index) << 12 | std::uint32_t(rate_index) << 10;
  Bytes out;
  putBE32(out, h);
  return out;
}

// ---- Ogg

// One Ogg page holding `packet` whole (at most 255 * 255 bytes); the CRC is not checked by
// the reader and left zero.
inline Bytes OggPage(const Bytes& packet, std::uint32_t sequence, std::uint8_t flags = 0) {
  Bytes out;
  putText(out, "OggS");
  out.push_back(0);                              // version
  out.push_back(flags);                          // 0x02 begins the stream
  for (int i = 0; i < 8; ++i) out.push_back(0);  // granule position
  putLE32(out, 0x4D524C58);                      // stream serial
  putLE32(out, sequence);
  putLE32(out, 0);  // CRC
  Bytes lacing;
  std::size_t left = packet.size();
  while (left >= 255) {
    lacing.push_back(255);
    left -= 255;
  }
  lacing.push_back(static_cast<std::uint8_t>(left));
  out.push_back(static_cast<std::uint8_t>(lacing.size()));
  out.insert(out.end(), lacing.begin(), lacing.end());
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

// An Ogg Vorbis stream: the identification packet, then the comment packet.
inline Bytes OggVorbis(const Bytes& comments) {
  Bytes ident = {0x01, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 2};
  putLE32(ident, 44100);
  ident.resize(30, 0);
  ident.push_back(1);  // framing bit
  Bytes comment = {0x03, 'v', 'o', 'r', 'b', 'i', 's'};
  comment.insert(comment.end(), comments.begin(), comments.end());
  comment.push_back(1);
  Bytes out = OggPage(ident, 0, 0x02);
  Bytes second = OggPage(comment, 1);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// An Ogg Opus stream: "OpusHead", then "OpusTags" with the comments.
inline Bytes OggOpus(const Bytes& comments) {
  Bytes head;
  putText(head, "OpusHead");
  head.insert(head.end(), {1, 2, 0x38, 0x01});
  putLE32(head, 48000);
  head.insert(head.end(), {0, 0, 0});
  Bytes tags;
  putText(tags, "OpusTags");
  tags.insert(tags.end(), comments.begin(), comments.end());
  Bytes out = OggPage(head, 0, 0x02);
  Bytes second = OggPage(tags, 1);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

}  // namespace marlix::sharing::testing
