// MP3: the ID3v2 tag at the start, the ID3v1 tag at the end and the first MPEG-1 Layer III
// frame header after the tag.
#include <fmt/format.h>

#include <array>

#include "sharing/detail/metadata_bytes.h"
#include "sharing/detail/metadata_parsers.h"

namespace marlix::sharing {

using detail::readExact;
using detail::startsWith;

namespace {

constexpr std::size_t kID3v2HeaderBytes = 10;
constexpr std::size_t kID3FrameHeaderBytes = 10;
constexpr std::uint8_t kID3EncodingLatin1 = 0;
constexpr std::uint8_t kID3EncodingUTF8 = 3;

// kbps by bitrate index, MPEG-1 Layer III.
constexpr std::array<int, 16> kMPEG1Layer3Kbps = {0,   32,  40,  48,  56,  64,  80,  96,
                                                  112, 128, 160, 192, 224, 256, 320, 0};
// Hz by sample-rate index, MPEG-1.
constexpr std::array<std::uint32_t, 4> kMPEG1SampleRates = {44100, 48000, 32000, 0};

// An empty result means the frame is not wanted, and parseID3v2 skips it. TYER and TDRC both give
// Year, so one tag can yield two Year entries, in tag order.
std::string_view id3FieldName(std::string_view id) {
  if (id == "TIT2") return "Title";
  if (id == "TPE1") return "Artist";
  if (id == "TALB") return "Album";
  if (id == "TCON") return "Genre";
  if (id == "TYER" || id == "TDRC") return "Year";
  return {};
}

// Names match without regard to case. mp3Metadata uses this so that an ID3v1 value fills a gap but
// does not repeat a field the ID3v2 tag gave.
bool hasField(const std::vector<MetadataField>& fields, std::string_view name) {
  for (const MetadataField& f : fields)
    if (EqualFold(f.Name, name)) return true;
  return false;
}

}  // namespace

std::string decodeID3Text(ByteView frame) {
  if (frame.size() < 2) return "";
  if (frame[0] != kID3EncodingLatin1 && frame[0] != kID3EncodingUTF8) return "";
  // Latin-1 is not converted: only text that is also valid UTF-8 (plain ASCII) survives.
  const std::string_view text = detail::textWithoutNULs(frame.subspan(1));
  return IsValidUTF8(text) ? std::string(text) : std::string();
}

void appendTextField(std::vector<MetadataField>& fields, std::string_view name, ByteView bytes) {
  const std::string_view text = detail::textWithoutNULs(bytes);
  if (!text.empty() && IsValidUTF8(text)) fields.push_back({std::string(name), std::string(text)});
}

std::vector<MetadataField> parseID3v2(ByteView body, std::uint8_t major_version) {
  std::vector<MetadataField> fields;
  std::size_t pos = 0;
  // pos never passes body.size(), because a frame is stepped over only after its size is checked,
  // so the unsigned subtraction cannot wrap.
  while (body.size() - pos >= kID3FrameHeaderBytes) {
    const ByteView id_bytes = body.subspan(pos, 4);
    if (id_bytes[0] == 0 && id_bytes[1] == 0 && id_bytes[2] == 0 && id_bytes[3] == 0) break;
    // Version 4 sizes hold 7 bits in each byte. A size of 201 is stored there as 00 00 01 49; read
    // as a plain big-endian number it would be 329, and the walk would lose its place.
    const std::uint32_t size =
        major_version == 4 ? detail::synchsafe32(body, pos + 4) : detail::be32(body, pos + 4);
    // Comparing with the bytes left, rather than adding size to pos first, keeps a huge size from
    // overflowing. Fields found before a bad frame are kept.
    if (size == 0 || body.size() - pos - kID3FrameHeaderBytes < size) break;
    const ByteView frame = body.subspan(pos + kID3FrameHeaderBytes, size);
    // Advance before the name test, or the continue below would meet the same frame forever.
    pos += kID3FrameHeaderBytes + size;
    const std::string_view name = id3FieldName(AsText(id_bytes));
    if (name.empty()) continue;
    if (std::string text = decodeID3Text(frame); !text.empty())
      fields.push_back({std::string(name), std::move(text)});
  }
  return fields;
}

// Tries each byte offset in the window in turn. A failed read and a window without a usable header
// both give {0, 0}; otherwise both values are nonzero.
std::pair<int, std::uint32_t> findMP3Frame(MetadataSource& source, std::uint64_t offset) {
  auto data = detail::readUpTo(source, offset, kMP3FrameSearchBytes);
  if (!data) return {0, 0};
  const ByteView b = *data;
  for (std::size_t i = 0; i + 4 <= b.size(); ++i) {
    const std::uint32_t h = detail::be32(b, i);
    if ((h & 0xFFE00000u) != 0xFFE00000u) continue;
    if (((h >> 19) & 3) != 3 || ((h >> 17) & 3) != 1) continue;  // MPEG-1, Layer III
    // FF FB 90 00 has bitrate index 9 and rate index 0, giving 128 kbps and 44100 Hz. An index
    // whose table entry is 0 does not end the search.
    const int kbps = kMPEG1Layer3Kbps[(h >> 12) & 0xF];
    const std::uint32_t rate = kMPEG1SampleRates[(h >> 10) & 3];
    if (kbps > 0 && rate > 0) return {kbps, rate};
  }
  return {0, 0};
}

std::vector<MetadataField> mp3Metadata(MetadataSource& source, std::int64_t size) {
  std::vector<MetadataField> fields;
  std::uint64_t audio_start = 0;
  if (auto header = readExact(source, 0, kID3v2HeaderBytes); header && startsWith(*header, "ID3")) {
    const std::uint32_t tag_size = detail::synchsafe32(*header, 6);
    // With a size outside this range, or a body that cannot be read in full, audio_start stays 0
    // and the frame search begins at the start of the file.
    if (tag_size >= 1 && tag_size <= kMaxID3v2TagBytes) {
      if (auto body = readExact(source, kID3v2HeaderBytes, tag_size)) {
        fields = parseID3v2(*body, (*header)[3]);
        audio_start = tag_size + kID3v2HeaderBytes;
      }
    }
  }

  // Keeps the tail offset from going negative before it is used as unsigned.
  if (size >= static_cast<std::int64_t>(kID3v1Bytes)) {
    auto tail = readExact(source, static_cast<std::uint64_t>(size) - kID3v1Bytes, kID3v1Bytes);
    if (tail && startsWith(*tail, "TAG")) {
      static constexpr struct {
        std::string_view name;
        std::size_t at;
      } kID3v1Fields[] = {{"Title", 3}, {"Artist", 33}, {"Album", 63}};
      for (const auto& f : kID3v1Fields) {
        if (!hasField(fields, f.name))
          appendTextField(fields, f.name, ByteView(*tail).subspan(f.at, 30));
      }
    }
  }

  const auto [kbps, rate] = findMP3Frame(source, audio_start);
  if (kbps > 0) {
    fields.push_back({"Bitrate", fmt::format("{} kbps", kbps)});
    if (rate > 0) fields.push_back({"Sample rate", sampleRateText(rate)});
    // The comparison keeps the subtraction from wrapping. With 4000000 bytes after the tag at 128
    // kbps, the result is 4000000 * 8 / 128000 = 250 seconds.
    if (size > 0 && static_cast<std::uint64_t>(size) > audio_start) {
      // Assumes a constant bitrate; an ID3v1 tag at the end counts as audio.
      const double seconds =
          static_cast<double>(static_cast<std::uint64_t>(size) - audio_start) * 8 / (kbps * 1000.0);
      if (auto text = durationText(seconds); !text.empty()) fields.push_back({"Duration", text});
    }
  }
  return fields;
}

}  // namespace marlix::sharing
