// WAV: the RIFF chunk walk for the "fmt " rates, the "data" size and LIST INFO tags.
#include <fmt/format.h>

#include "sharing/detail/metadata_bytes.h"
#include "sharing/detail/metadata_parsers.h"

namespace marlix::sharing {

using detail::le32;
using detail::readExact;
using detail::startsWith;

// Walks entries of a 4-byte id, a 32-bit size and a value. An entry whose size runs past the data
// ends the walk, and those read before it are kept. When an id repeats, the last usable value
// wins.
std::map<std::string, std::string> parseRIFFInfo(ByteView data) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  // The subtraction is unsigned, so pos must not pass data.size() here; the check at the end of
  // the loop sees to that.
  while (data.size() - pos >= 8) {
    const std::string id(AsText(data.subspan(pos, 4)));
    const std::uint32_t size = le32(data, pos + 4);
    pos += 8;
    if (data.size() - pos < size) break;
    const std::string_view value = detail::textWithoutNULs(data.subspan(pos, size));
    if (!value.empty() && IsValidUTF8(value)) out[id] = std::string(value);
    pos += size;
    // Values are padded to an even length: a 5-byte value moves pos by 8 + 5 + 1 = 14. If the last
    // value lacks its pad byte, pos ends one past the data.
    if (size % 2 == 1) pos += 1;
    if (pos > data.size()) break;
  }
  return out;
}

// `size` serves only to estimate the duration when no data size was found.
std::vector<MetadataField> wavMetadata(MetadataSource& source, std::int64_t size) {
  auto header = readExact(source, 0, 12);
  if (!header || !startsWith(*header, "RIFF") || AsText(ByteView(*header).subspan(8, 4)) != "WAVE")
    return {};

  std::string artist, album, title;
  std::uint32_t sample_rate = 0, byte_rate = 0, data_size = 0;
  std::uint64_t pos = 12;
  for (int chunk = 0; chunk < kMaxWAVChunks; ++chunk) {
    auto head = readExact(source, pos, 8);
    if (!head) break;
    const std::string_view id = AsText(ByteView(*head).first(4));
    const std::uint32_t chunk_size = le32(*head, 4);
    if (chunk_size > kMaxWAVChunkSize) break;
    pos += 8;
    if (id == "LIST") {
      // A tag block that cannot be read whole marks a damaged file: trust nothing of it.
      auto body = readExact(source, pos, std::min(chunk_size, kMaxWAVListRead));
      if (!body) return {};
      if (startsWith(*body, "INFO")) {
        auto info = parseRIFFInfo(ByteView(*body).subspan(4));
        // A tag missing from the list comes back as an empty string, which later yields no field.
        artist = info["IART"];
        album = info["IPRD"];
        title = info["INAM"];
      }
    } else if (id == "data") {
      data_size = chunk_size;
    } else if (id == "fmt ") {
      auto body = readExact(source, pos, std::min(chunk_size, kMaxWAVFmtRead));
      if (!body) return {};
      // The two rates lie at offsets 4 and 8, so 12 bytes are needed; with fewer, both keep their
      // values.
      if (body->size() >= 12) {
        sample_rate = le32(*body, 4);
        byte_rate = le32(*body, 8);
      }
    }
    pos += chunk_size + (chunk_size % 2);
  }

  std::vector<MetadataField> fields;
  if (!artist.empty()) fields.push_back({"Artist", artist});
  if (!album.empty()) fields.push_back({"Album", album});
  if (!title.empty()) fields.push_back({"Title", title});
  if (byte_rate != 0) {
    // In 32 bits as the rate is stored; only absurd rates (over 536 MB/s) wrap.
    const std::uint32_t kbps = (byte_rate * 8u + 500u) / 1000u;
    // For example, 176400 bytes/s gives (1411200 + 500) / 1000 = 1411 kbps.
    fields.push_back({"Bitrate", fmt::format("{} kbps", kbps)});
  }
  if (sample_rate != 0) fields.push_back({"Sample rate", sampleRateText(sample_rate)});
  if (byte_rate != 0) {
    double seconds = 0;
    if (data_size != 0) {
      // For example, 1764000 bytes at 176400 bytes/s last 10 seconds.
      seconds = static_cast<double>(data_size) / byte_rate;
    } else if (size > kCanonicalWAVHeaderBytes) {
      seconds = static_cast<double>(size - kCanonicalWAVHeaderBytes) / byte_rate;
    }
    if (auto text = durationText(seconds); !text.empty()) fields.push_back({"Duration", text});
  }
  return fields;
}

}  // namespace marlix::sharing
