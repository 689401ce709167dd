/*
 * Picks a parser by a file's extension, lets it read through a source with positioned reads, and
 * brings the fields it finds into a normal form. extractMetadata opens the file and wraps the
 * descriptor; extractMetadataFrom does the rest for any source, so bytes in memory take the same
 * path. Each parser's result passes through normalizeFields, whose rules inNormalForm repeats as a
 * check, so the two must change together. The text helpers format durations and sample rates.
 */
#include "sharing/metadata.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "sharing/detail/metadata_parsers.h"

namespace marlix::sharing {
namespace {

enum class Container { kNone, kWAV, kFLAC, kMP3, kOgg };

std::string_view extensionOf(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  // Only the last path component counts, so a dot in a folder name, as in a.mp3/song, gives no
  // extension.
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

Container containerOf(std::string_view path) {
  const std::string ext = ToLower(extensionOf(path));
  if (ext == ".mp3") return Container::kMP3;
  if (ext == ".wav" || ext == ".wave") return Container::kWAV;
  if (ext == ".flac") return Container::kFLAC;
  if (ext == ".ogg" || ext == ".oga" || ext == ".opus") return Container::kOgg;
  return Container::kNone;
}

}  // namespace

Result<std::size_t> FileMetadataSource::ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) {
  // off_t is signed, so a larger offset would turn negative in the cast; it is treated as past the
  // end.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  std::size_t done = 0;
  while (done < buf.size()) {
    // pread may return fewer bytes than asked, hence the loop; a total below the buffer's size
    // tells the caller that the file ended.
    const ssize_t n =
        ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::optional<std::int64_t> FileMetadataSource::Size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

Result<std::size_t> MemoryMetadataSource::ReadAt(std::span<std::uint8_t> buf,
                                                 std::uint64_t offset) {
  // Checked before the subtraction below, which is unsigned and would wrap for an offset past the
  // end.
  if (buf.empty() || offset >= data_.size()) return 0;
  const std::size_t n = std::min<std::size_t>(buf.size(), data_.size() - offset);
  std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

bool supportsMetadataExtraction(std::string_view path) {
  return containerOf(path) != Container::kNone;
}

std::vector<MetadataField> extractMetadataFrom(MetadataSource& source, std::string_view path,
                                               std::int64_t size) {
  switch (containerOf(path)) {
    case Container::kWAV:
      return normalizeFields(wavMetadata(source, size));
    case Container::kFLAC:
      return normalizeFields(flacMetadata(source));
    case Container::kMP3:
      return normalizeFields(mp3Metadata(source, size));
    case Container::kOgg:
      return normalizeFields(oggMetadata(source));
    case Container::kNone:
      break;
  }
  return {};
}

std::vector<MetadataField> extractMetadata(const std::filesystem::path& path, std::int64_t size) {
  if (!supportsMetadataExtraction(path.native())) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  FileMetadataSource source(fd);
  auto fields = extractMetadataFrom(source, path.native(), size);
  ::close(fd);
  return fields;
}

std::vector<MetadataField> normalizeFields(std::vector<MetadataField> fields) {
  std::vector<MetadataField> out;
  for (MetadataField& f : fields) {
    std::string_view name = TrimSpace(f.Name);
    std::string_view value = TrimSpace(f.Value);
    // Sizes are taken after trimming, so padding does not count against the value limit.
    if (name.empty() || value.empty() || value.size() > kMaxMetadataValueBytes) continue;
    bool seen = false;
    for (const MetadataField& kept : out) seen = seen || EqualFold(kept.Name, name);
    if (seen) continue;
    out.push_back({std::string(name), std::string(value)});
    // Dropped fields do not count towards the cap.
    if (out.size() == kMaxMetadataFields) break;
  }
  return out;
}

bool inNormalForm(std::span<const MetadataField> fields) {
  if (fields.size() > kMaxMetadataFields) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const MetadataField& m = fields[i];
    // Trimming only removes characters, so an equal size means that nothing was removed.
    if (m.Name.empty() || m.Value.empty() || m.Value.size() > kMaxMetadataValueBytes ||
        TrimSpace(m.Name).size() != m.Name.size() || TrimSpace(m.Value).size() != m.Value.size())
      return false;
    // The size check above bounds this at 32 * 31 / 2 = 496 comparisons.
    for (std::size_t j = 0; j < i; ++j)
      if (EqualFold(fields[j].Name, m.Name)) return false;
  }
  return true;
}

std::string durationText(double seconds) {
  if (!(seconds > 0)) return "";  // also NaN
  // Rounding comes before the split into units, so 59.5 becomes 60 and prints as 1:00, not 0:60.
  const double rounded = std::trunc(seconds + 0.5);
  // 2^63 is the first value a signed 64-bit count cannot hold.
  if (!(rounded < 9223372036854775808.0)) return "";
  const auto total = static_cast<std::int64_t>(rounded);
  const std::int64_t h = total / 3600;
  // For 3725 seconds h is 1, m is 125 / 60 = 2 and s is 5, printed as 1:02:05.
  const std::int64_t m = (total - 3600 * h) / 60;
  const std::int64_t s = total % 60;
  if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{}:{:02}", m, s);
}

std::string sampleRateText(std::uint32_t hertz) {
  if (hertz == 0) return "";
  if (hertz % 1000 == 0) return fmt::format("{} kHz", hertz / 1000);
  // 44100 gives 44.1; 11025 gives 11.0, which loses its zero and then its dot and ends as 11.
  std::string text = fmt::format("{:.1f}", hertz / 1000.0);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text + " kHz";
}

}  // namespace marlix::sharing
