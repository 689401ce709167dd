// FLAC and Ogg (Vorbis and Opus): the Vorbis comment structure both carry, FLAC's
// metadata blocks and the comment packet found in an Ogg stream's first pages.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "sharing/detail/metadata_bytes.h"
#include "sharing/detail/metadata_parsers.h"

namespace marlix::sharing {

using detail::le32;
using detail::readExact;

namespace {

constexpr std::uint8_t kFLACLastBlock = 0x80;
constexpr std::uint8_t kFLACStreamInfo = 0;
constexpr std::uint8_t kFLACVorbisComment = 4;

// The first occurrence of `needle` in `hay`, or npos.
std::size_t find(ByteView hay, std::string_view needle) {
  const std::string_view text = AsText(hay);
  return text.find(needle);
}

}  // namespace

std::map<std::string, std::string> parseVorbisComments(ByteView data) {
  std::map<std::string, std::string> out;
  if (data.size() < 8) return out;
  const std::uint64_t vendor = le32(data, 0);
  if (vendor + 8 > data.size()) return out;
  const std::uint32_t count = le32(data, 4 + vendor);
  std::uint64_t pos = 8 + vendor;
  for (std::uint32_t i = 0; i < std::min(count, kMaxVorbisComments); ++i) {
    if (data.size() - pos < 4) break;
    const std::uint32_t len = le32(data, pos);
    pos += 4;
    if (data.size() - pos < len) break;
    const std::string_view comment = AsText(data.subspan(pos, len));
    pos += len;
    const std::size_t eq = comment.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view value = comment.substr(eq + 1);
    if (!IsValidUTF8(value)) continue;
    out[ToUpper(TrimSpace(comment.substr(0, eq)))] = std::string(TrimSpace(value));
  }
  return out;
}

void appendCommentFields(std::vector<MetadataField>& fields,
                         const std::map<std::string, std::string>& comments) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"ARTIST", "Artist"}, {"ALBUM", "Album"}, {"TITLE", "Title"},
      {"DATE", "Year"},     {"GENRE", "Genre"},
  };
  for (const auto& [key, name] : kNames) {
    auto it = comments.find(std::string(key));
    if (it == comments.end()) continue;
    const std::string_view value = TrimSpace(it->second);
    if (!value.empty()) fields.push_back({std::string(name), std::string(value)});
  }
}

std::vector<MetadataField> flacMetadata(MetadataSource& source) {
  auto magic = readExact(source, 0, 4);
  if (!magic || AsText(*magic) != "fLaC") return {};

  std::vector<MetadataField> fields;
  std::uint32_t sample_rate = 0;
  std::uint64_t samples = 0;
  std::uint64_t pos = 4;
  const std::optional<std::int64_t> file_size = source.Size();
  for (int block = 0; block < kMaxFLACBlocks; ++block) {
    auto head = readExact(source, pos, 4);
    if (!head) break;
    const std::uint8_t type = (*head)[0] & 0x7F;
    const std::uint32_t len =
        std::uint32_t{(*head)[1]} << 16 | std::uint32_t{(*head)[2]} << 8 | (*head)[3];
    pos += 4;
    // Every block must lie whole within the file, STREAMINFO too though only its first 18
    // bytes are read; one cut short ends the walk as a short read would. Pictures and
    // padding are passed over, never read.
    if (file_size && (pos > static_cast<std::uint64_t>(*file_size) ||
                      len > static_cast<std::uint64_t>(*file_size) - pos))
      break;
    if (type == kFLACStreamInfo || type == kFLACVorbisComment) {
      const std::uint32_t want = type == kFLACStreamInfo ? std::min(len, kFLACStreamInfoRead) : len;
      auto body = readExact(source, pos, want);
      if (!body) break;
      if (type == kFLACStreamInfo && len >= kFLACStreamInfoRead) {
        std::uint64_t v = 0;
        for (int i = 10; i < 18; ++i) v = v << 8 | (*body)[i];
        sample_rate = static_cast<std::uint32_t>(v >> 44);
        samples = v & ((std::uint64_t{1} << 36) - 1);
      } else if (type == kFLACVorbisComment) {
        appendCommentFields(fields, parseVorbisComments(*body));
      }
    }
    pos += len;
    if ((*head)[0] & kFLACLastBlock) break;
  }

  if (sample_rate != 0) fields.push_back({"Sample rate", sampleRateText(sample_rate)});
  if (sample_rate != 0 && samples != 0) {
    const double seconds = static_cast<double>(samples) / sample_rate;
    if (auto text = durationText(seconds); !text.empty()) fields.push_back({"Duration", text});
    if (file_size && seconds > 0) {
      // The whole file over its duration, metadata blocks included.
      const double kbps = std::trunc(static_cast<double>(*file_size) * 8 / seconds / 1000 + 0.5);
      if (kbps < 9223372036854775808.0)
        fields.push_back({"Bitrate", fmt::format("{} kbps", static_cast<std::int64_t>(kbps))});
    }
  }
  return fields;
}

std::vector<MetadataField> oggMetadata(MetadataSource& source) {
  auto head = detail::readUpTo(source, 0, kMaxOggRead);
  if (!head) return {};
  const ByteView data = *head;
  // Page boundaries inside the comment packet are not removed: comments past the first
  // page are read as they stand in the file, which holds for the usual small tags.
  static constexpr std::string_view kVorbisComment("\x03vorbis", 7);
  std::size_t at = find(data, kVorbisComment);
  std::size_t skip = kVorbisComment.size();
  if (at == std::string_view::npos) {
    at = find(data, "OpusTags");
    skip = 8;
  }
  if (at == std::string_view::npos) return {};
  std::vector<MetadataField> fields;
  appendCommentFields(fields, parseVorbisComments(data.subspan(at + skip)));
  return fields;
}

}  // namespace marlix::sharing
