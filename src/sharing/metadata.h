// Audio metadata of shared files: artist, album, title, year and genre from the tags, and
// bitrate, sample rate and duration from the container's headers, for WAV, FLAC, MP3 and
// Ogg Vorbis and Opus files. Only tags, chunk and block headers and one frame header are
// read, within fixed limits per file; no audio is decoded. The fields are shown on the
// page, searched by keyword, advertised in route tables and sent in query hits.
//
// Files in shared folders come from anywhere: every length read from a file is checked
// against what is left before it is used, and every read is bounded (see the constants).
//
// Thread-safety: no state; every function may run on any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace marlix::sharing {

// A file keeps at most this many fields, each value at most this many bytes.
inline constexpr std::size_t kMaxMetadataFields = 32;
inline constexpr std::size_t kMaxMetadataValueBytes = 512;

struct MetadataField {
  // "Artist", "Album", "Title", "Year", "Genre", "Bitrate", "Sample rate" or "Duration".
  std::string Name;
  std::string Value;

  friend bool operator==(const MetadataField&, const MetadataField&) = default;
};

// True when the path's extension, lower-cased, is .mp3, .wav, .wave, .flac, .ogg, .oga or
// .opus. The extension starts at the last "." after the last "/" or "\".
bool supportsMetadataExtraction(std::string_view path);

// The fields of the file at `path` by its extension, in normal form (normalizeFields);
// none for other extensions or a file that cannot be opened. `size` is the file's size as
// the scan saw it (MP3 and WAV estimates use it). Never fails.
std::vector<MetadataField> extractMetadata(const std::filesystem::path& path, std::int64_t size);

// Fields trimmed; empty names or values and values over 512 bytes dropped; the first of
// several fields whose names are equal ignoring case kept; at most 32.
std::vector<MetadataField> normalizeFields(std::vector<MetadataField> fields);
// Whether normalizeFields would return `fields` as they are, found without copying them.
bool inNormalForm(std::span<const MetadataField> fields);

// "m:ss", or "h:mm:ss" from one hour, of the seconds rounded to whole seconds; "" for 0 or
// less, not a number, or more than a signed 64-bit count holds.
std::string durationText(double seconds);

// "48 kHz", "44.1 kHz", "11 kHz" (one decimal, trailing zeros dropped); "" for 0.
std::string sampleRateText(std::uint32_t hertz);

}  // namespace marlix::sharing
