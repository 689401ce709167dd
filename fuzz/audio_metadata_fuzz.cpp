// The audio metadata readers over a file anyone can drop into a shared folder: WAV, FLAC,
// MP3 and Ogg images, and the tag parsers behind them on the raw bytes. Input: a selector
// (1 byte: the low three bits pick the extension; with the top bit set, a scanned size of
// 4 bytes follows, as when a file changed after its scan), then the file's bytes.
#include <algorithm>
#include <string_view>

#include "fuzz_support.h"
#include "metadata_check.h"
#include "sharing/detail/metadata_parsers.h"

using namespace marlix;
using namespace marlix::sharing;

namespace {

// Every field name a reader may produce.
bool knownName(std::string_view name) {
  for (std::string_view n :
       {"Artist", "Album", "Title", "Year", "Genre", "Bitrate", "Sample rate", "Duration"})
    if (name == n) return true;
  return false;
}

// Memory that refuses reads no parser should make: beyond the largest single block a
// reader may take (a FLAC comment block, 16 MiB).
class BoundedSource final : public MetadataSource {
 public:
  explicit BoundedSource(ByteView data) : inner_(data) {}
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    MARLIX_FUZZ_CHECK(buf.size() < (16u << 20));
    return inner_.ReadAt(buf, offset);
  }
  std::optional<std::int64_t> Size() override { return inner_.Size(); }

 private:
  MemoryMetadataSource inner_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kNames[] = {"a.mp3",  "a.wav",  "a.flac", "a.ogg",
                                                "a.opus", "a.WAVE", "a.oga",  "a.txt"};
  fuzz::Cursor in({data, size});
  const std::uint8_t selector = in.U8();
  std::int64_t scanned = -1;
  if (selector & 0x80) {
    const std::uint32_t lo = in.U16();
    scanned = static_cast<std::int64_t>(std::uint32_t{in.U16()} << 16 | lo);
  }
  const ByteView file = in.Rest();
  if (scanned < 0) scanned = static_cast<std::int64_t>(file.size());

  BoundedSource source(file);
  const auto fields = extractMetadataFrom(source, kNames[selector & 7], scanned);
  fuzz::CheckMetadataFields(fields, kMaxMetadataFields);
  for (const MetadataField& f : fields) {
    MARLIX_FUZZ_CHECK(knownName(f.Name));
    MARLIX_FUZZ_CHECK(f.Value.size() <= kMaxMetadataValueBytes);
  }

  // The tag parsers straight on the bytes, past any container check.
  for (const auto& [key, value] : parseVorbisComments(file)) MARLIX_FUZZ_CHECK(IsValidUTF8(value));
  for (const auto& [key, value] : parseRIFFInfo(file))
    MARLIX_FUZZ_CHECK(!value.empty() && IsValidUTF8(value));
  for (const MetadataField& f : parseID3v2(file, static_cast<std::uint8_t>(selector >> 4 & 7)))
    MARLIX_FUZZ_CHECK(!f.Value.empty() && IsValidUTF8(f.Value));
  return 0;
}
