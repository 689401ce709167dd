// Helpers shared by the metadata and query-hit files of this folder; not for other
// packages.
//
// Thread-safety: every function is pure and safe from any thread.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/compress.h"
#include "base/text.h"
#include "search/hit_metadata.h"

namespace marlix::search {

// Stops resuming a document after this many end tags that closed nothing open: real
// documents with a forgotten end tag need a handful, and each resumption re-reads the
// rest of the document.
inline constexpr int kMaxXMLResumptions = 64;

// Appends {name, value} trimmed unless either is empty, the name is already present
// ignoring letter case, or the list is full. Returns false once the list is full.
bool appendField(std::vector<MetadataField>& dst, std::string_view name, std::string_view value);

// extractSHA1 written into `arena` as `sha1`, which stays as it is when there is none.
void extractSHA1Into(ByteView block, TextArena& arena, ArenaText& sha1);

// appendField for a field of a list, which keeps its texts when they need no trimming.
bool appendFieldOf(std::vector<MetadataField>& dst, const MetadataField& field);

// Appends every field of `src` to `dst` as appendField does.
void mergeInto(std::vector<MetadataField>& dst, const std::vector<MetadataField>& src);

// metadataName, and in `row` the name table's row of the display name (the first key that
// shows it), or -1 when the name does not come from the table. The table's display names
// differ from one another even ignoring letter case.
std::string metadataNameOf(std::string_view attribute, int& row);

// metadataNameOf without a string of its own: a view of the name table's text, or of
// `made` when the name is made from the attribute.
std::string_view metadataNameView(std::string_view attribute, std::string& made, int& row);

// How normalizeMetadataValue reads a value, by the field's display name.
enum class MetadataValueKind { kText, kDuration, kBitrate, kSampleRate };
MetadataValueKind metadataValueKind(std::string_view name);

// Text built in place: a formatted value is a few dozen bytes at most.
class ShortText {
 public:
  ShortText& clear() {
    size_ = 0;
    return *this;
  }
  // `n` in decimal, at least `width` digits (zeros in front).
  ShortText& decimal(std::int64_t n, int width = 1) {
    // Minutes, seconds and tenths, the usual numbers here, without a conversion call.
    if (n >= 0 && n < 100 && width <= 2) {
      if (n >= 10 || width == 2) text_[size_++] = static_cast<char>('0' + n / 10);
      text_[size_++] = static_cast<char>('0' + n % 10);
      return *this;
    }
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    for (auto len = end - digits; len < width; ++len) text_[size_++] = '0';
    return raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  // `n` / 1000 with one decimal, rounded as printf rounds the nearest double.
  ShortText& thousandthsOneDecimal(std::int64_t n) {
    // Away from a tie the nearest double of a quotient this small lies on the same side
    // of it as the quotient itself: whole numbers round alike, without a float printed.
    constexpr std::int64_t kExactBelow = std::int64_t{1} << 40;
    if (n >= 0 && n < kExactBelow && n % 100 != 50) {
      const std::int64_t tenths = n / 100 + (n % 100 > 50 ? 1 : 0);
      return decimal(tenths / 10).raw(".").decimal(tenths % 10);
    }
    return oneDecimal(static_cast<double>(n) / 1000);
  }
  // `x` with one decimal, rounded as printf rounds.
  ShortText& oneDecimal(double x) {
    size_ = static_cast<std::size_t>(
        std::to_chars(text_ + size_, text_ + sizeof text_, x, std::chars_format::fixed, 1).ptr -
        text_);
    return *this;
  }
  ShortText& raw(std::string_view s) {
    std::memcpy(text_ + size_, s.data(), s.size());
    size_ += s.size();
    return *this;
  }
  std::string_view view() const { return {text_, size_}; }

 private:
  // The longest value made here, a 64-bit duration or sample rate, takes 22 bytes.
  char text_[64];
  std::size_t size_ = 0;
};

// "m:ss" or "h:mm:ss", written into `text`.
inline std::string_view formatDuration(std::int64_t seconds, ShortText& text) {
  text.clear();
  if (seconds < 3600) {
    text.decimal(seconds / 60);
  } else {
    text.decimal(seconds / 3600).raw(":").decimal(seconds % 3600 / 60, 2);
  }
  return text.raw(":").decimal(seconds % 60, 2).view();
}

// "44 kHz", "800 Hz", "44.1 kHz" (one decimal, rounded as printf rounds), written into
// `text`.
inline std::string_view formatSampleRate(std::int64_t rate, ShortText& text) {
  text.clear();
  if (rate % 1000 == 0) return text.decimal(rate / 1000).raw(" kHz").view();
  if (rate < 1000) return text.decimal(rate).raw(" Hz").view();
  return text.thousandthsOneDecimal(rate).raw(" kHz").view();
}

// What cleaning a value makes when it cannot show the value as it came.
struct MadeValue {
  ShortText formatted;  // a number formatted for display
  std::string cleaned;  // anything else
};

// normalizeMetadataValue without a string of its own where the value is `raw` trimmed:
// a view of `raw`, or of `made` when the value had to be made.
std::string_view cleanMetadataValue(MetadataValueKind kind, std::string_view raw,
                                    std::string& made);
// cleanMetadataValue of the zero-terminated `raw`, measured in the same pass that finds it
// needs no cleaning. `reads_ahead`: 16 bytes can be read from every place up to and
// including the terminating zero, and the scan reads that many at a time.
std::string_view cleanMetadataValue(MetadataValueKind kind, const char* raw, MadeValue& made,
                                    bool reads_ahead = false);
inline std::string_view cleanMetadataValue(MetadataValueKind kind, std::string_view raw,
                                           MadeValue& made) {
  return cleanMetadataValue(kind, raw, made.cleaned);
}

// decodeLimeXML's text without a copy: a view of `block` for plain text, else of the
// expanded bytes, in a buffer of the thread's own (valid until the thread's next call) or
// in `inflated`.
Result<std::string_view> limeXMLText(ByteView block, Bytes& inflated);

// Inflate of `data` on a decompressor and a buffer the calling thread keeps from call to
// call: the same bytes, valid until the thread's next call, or nothing where Inflate fails.
std::optional<std::string_view> inflateReused(ByteView data, InflateFormat format,
                                              std::size_t limit);

// parseIndexedXMLMetadata into `lists`, one list per result index (lists.size() results),
// with the texts written into `arena`.
void parseIndexedXMLMetadataInto(std::string_view xml,
                                 std::vector<std::vector<MetadataField>>& lists, TextArena& arena);

// extractQHDMetadata into `lists` (one per result, all empty), the texts written into
// `arena`.
void extractQHDMetadataInto(ByteView trailer, std::vector<std::vector<MetadataField>>& lists,
                            TextArena& arena);

// Whether `list` is already what a merge makes of it: trimmed, non-empty names and values,
// no name twice ignoring letter case, at most 32 fields.
bool isCleanMetadata(const std::vector<MetadataField>& list);

// Whether mergeInto(dst, src) would append any field. REQUIRES: isCleanMetadata(dst).
bool mergeAddsFields(const std::vector<MetadataField>& dst, const std::vector<MetadataField>& src);

// The words of `s` split at Unicode white space.
std::vector<std::string> splitFields(std::string_view s);

// `s` with every run of white space made one blank and none at either end.
std::string collapseSpace(std::string_view s);

// A decimal integer with an optional sign that fits in 64 bits, else nothing.
std::optional<std::int64_t> parseDecimal(std::string_view s);

// Calls `visit` with the attributes of every start element of the XML document `doc`, in
// document order, reading it leniently: entities that are unknown or malformed stay as
// written; an end tag that does not close the innermost element does not end the reading;
// at any other error the reading stops and what was read before is kept (an element whose
// start tag is broken is left out). The views passed to `visit` live only during the call.
void forEachXMLElement(std::string_view doc,
                       const std::function<void(const std::vector<XMLAttribute>&)>& visit);

}  // namespace marlix::search
