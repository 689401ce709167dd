// The container parsers behind extractMetadata, over a source of bytes read at offsets so
// the same code reads open files, and memory in tests and the fuzz target.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "sharing/metadata.h"

namespace marlix::sharing {

// Read limits, in bytes unless named otherwise.
inline constexpr int kMaxWAVChunks = 128;
inline constexpr std::uint32_t kMaxWAVChunkSize = 64u << 20;  // a larger chunk ends the walk
inline constexpr std::uint32_t kMaxWAVListRead = 1u << 20;
inline constexpr std::uint32_t kMaxWAVFmtRead = 64;
// Used when a WAV file has no usable "data" chunk: the size of the canonical header.
inline constexpr std::int64_t kCanonicalWAVHeaderBytes = 44;
inline constexpr int kMaxFLACBlocks = 64;
inline constexpr std::uint32_t kFLACStreamInfoRead = 18;
inline constexpr std::uint32_t kMaxID3v2TagBytes = 8u << 20;
inline constexpr std::size_t kID3v1Bytes = 128;
inline constexpr std::size_t kMP3FrameSearchBytes = 64 << 10;
inline constexpr std::size_t kMaxOggRead = 2u << 20;
inline constexpr std::uint32_t kMaxVorbisComments = 1024;

// Bytes of one file at any offset.
class MetadataSource {
 public:
  virtual ~MetadataSource() = default;
  // Fills `buf` from `offset` on; fewer bytes only at the end of the data.
  virtual Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) = 0;
  // The data's size now, or nothing when it cannot be queried.
  virtual std::optional<std::int64_t> Size() = 0;
};

// An open file descriptor, read with pread (the descriptor stays the caller's).
class FileMetadataSource final : public MetadataSource {
 public:
  explicit FileMetadataSource(int fd) : fd_(fd) {}
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) override;
  std::optional<std::int64_t> Size() override;

 private:
  int fd_;
};

// Memory, for tests and the fuzz target.
class MemoryMetadataSource final : public MetadataSource {
 public:
  explicit MemoryMetadataSource(ByteView data) : data_(data) {}
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) override;
  std::optional<std::int64_t> Size() override { return static_cast<std::int64_t>(data_.size()); }

 private:
  ByteView data_;
};

// The fields of `source` for the extension of `path` (normalised); see extractMetadata.
std::vector<MetadataField> extractMetadataFrom(MetadataSource& source, std::string_view path,
                                               std::int64_t size);

std::vector<MetadataField> wavMetadata(MetadataSource& source, std::int64_t size);
std::vector<MetadataField> flacMetadata(MetadataSource& source);
std::vector<MetadataField> mp3Metadata(MetadataSource& source, std::int64_t size);
std::vector<MetadataField> oggMetadata(MetadataSource& source);

// LIST INFO sub-chunks: ID -> value (trailing NULs and white space removed; valid UTF-8,
// not empty); a later ID replaces an earlier one.
std::map<std::string, std::string> parseRIFFInfo(ByteView data);
// A Vorbis comment structure: upper-cased key -> trimmed value; the last repeat wins.
std::map<std::string, std::string> parseVorbisComments(ByteView data);
// Appends Artist, Album, Title, Year and Genre from ARTIST, ALBUM, TITLE, DATE and GENRE.
void appendCommentFields(std::vector<MetadataField>& fields,
                         const std::map<std::string, std::string>& comments);
// The text frames of an ID3v2 tag body, in tag order.
std::vector<MetadataField> parseID3v2(ByteView body, std::uint8_t major_version);
// The text of one ID3v2 text frame (ISO-8859-1 that happens to be UTF-8, or UTF-8); ""
// for anything else.
std::string decodeID3Text(ByteView frame);
// Appends `name` with the bytes' text (trailing NULs and white space removed) when it is
// not empty and valid UTF-8.
void appendTextField(std::vector<MetadataField>& fields, std::string_view name, ByteView bytes);
// The bitrate in kbps and the sample rate in Hz of the first MPEG-1 Layer III frame
// header in the 64 KiB from `offset`; {0, 0} when there is none.
std::pair<int, std::uint32_t> findMP3Frame(MetadataSource& source, std::uint64_t offset);

}  // namespace marlix::sharing
