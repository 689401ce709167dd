#include "search/hit_metadata.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <zlib.h>

#include "base/compress.h"
#include "base/text.h"
#include "search/hit_metadata_detail.h"
#include "search/query_hit.h"

namespace marlix::search {
namespace {

struct VocabularyEntry {
  std::string_view key;
  std::string_view name;  // empty: the attribute is not shown
};

// Attribute keys (lower-cased, prefixes cut) and the display names they map to. Keys that
// carry schema plumbing or are too noisy to show map to nothing.
constexpr VocabularyEntry kVocabulary[] = {
    {"title", "Title"},
    {"artist", "Artist"},
    {"author", "Artist"},
    {"album", "Album"},
    {"genre", "Genre"},
    {"year", "Year"},
    {"track", "Track"},
    {"length", "Duration"},
    {"seconds", "Duration"},
    {"duration", "Duration"},
    {"bitrate", "Bitrate"},
    {"samplerate", "Sample rate"},
    {"sample rate", "Sample rate"},
    {"sample_rate", "Sample rate"},
    {"sample-rate", "Sample rate"},
    {"width", "Width"},
    {"height", "Height"},
    {"director", "Director"},
    {"studio", "Studio"},
    {"language", "Language"},
    {"license", "License"},
    {"licensetype", "License"},
    {"license-type", "License"},
    {"license_type", "License"},
    {"index", ""},
    {"xmlns", ""},
    {"schema", ""},
    {"action", ""},
    {"version", ""},
    {"comments", ""},
    {"identifier", ""},
    {"nonamespaceschemalocation", ""},
    {"", ""},
};

// Rows of kVocabulary by key length, so a look-up compares only keys of its own length;
// and for each row the row of its display name's first key.
struct VocabularyIndex {
  static constexpr std::size_t kRows = std::size(kVocabulary);
  static constexpr std::size_t kMaxKeyBytes = 32;
  std::array<std::uint8_t, kRows> by_length{};
  std::array<std::uint8_t, kMaxKeyBytes + 2> first_of_length{};
  std::array<std::int8_t, kRows> display_row{};
};

constexpr VocabularyIndex makeVocabularyIndex() {
  VocabularyIndex index;
  std::size_t next = 0;
  for (std::size_t length = 0; length <= VocabularyIndex::kMaxKeyBytes; ++length) {
    index.first_of_length[length] = static_cast<std::uint8_t>(next);
    for (std::size_t row = 0; row < VocabularyIndex::kRows; ++row) {
      if (kVocabulary[row].key.size() == length)
        index.by_length[next++] = static_cast<std::uint8_t>(row);
    }
  }
  index.first_of_length[VocabularyIndex::kMaxKeyBytes + 1] = static_cast<std::uint8_t>(next);
  for (std::size_t row = 0; row < VocabularyIndex::kRows; ++row) {
    std::size_t first = 0;
    while (kVocabulary[first].name != kVocabulary[row].name) ++first;
    index.display_row[row] = kVocabulary[row].name.empty() ? -1 : static_cast<std::int8_t>(first);
  }
  return index;
}

constexpr VocabularyIndex kVocabularyIndex = makeVocabularyIndex();
static_assert(kVocabularyIndex.first_of_length.back() == VocabularyIndex::kRows,
              "every key is at most kMaxKeyBytes long");

// The row of `key` in kVocabulary, or -1.
int vocabularyRow(std::string_view key) {
  if (key.size() > VocabularyIndex::kMaxKeyBytes) return -1;
  const std::size_t end = kVocabularyIndex.first_of_length[key.size() + 1];
  for (std::size_t i = kVocabularyIndex.first_of_length[key.size()]; i < end; ++i) {
    const std::uint8_t row = kVocabularyIndex.by_length[i];
    const std::string_view candidate = kVocabulary[row].key;
    // Same length: the first letter mostly tells them apart without a call.
    if (key.empty() || (candidate[0] == key[0] && candidate == key)) return row;
  }
  return -1;
}

// `s` without blanks and underscores at either end.
std::string_view trimBlanksAndUnderscores(std::string_view s) {
  while (!s.empty() && (s.front() == '_' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '_' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// "Title Cased Words": '_' and '-' separate words like blanks; each word's first rune is
// upper-cased and the words are joined by one blank.
std::string titleCase(std::string_view key) {
  std::string spaced(key);
  for (char& c : spaced) {
    if (c == '_' || c == '-') c = ' ';
  }
  std::string out;
  for (const std::string& word : splitFields(spaced)) {
    if (!out.empty()) out.push_back(' ');
    DecodedRune first = DecodeRune(word);
    out += ToUpper(std::string_view(word).substr(0, first.size));
    out += std::string_view(word).substr(first.size);
  }
  return out;
}

// The display name of the lower-cased key `lookup`: the table's, else made from the key.
std::string_view lookUpName(std::string_view lookup, std::string& made, int& row) {
  if (const int found = vocabularyRow(lookup); found >= 0) {
    // Keys that share a display name share the row of its first key.
    row = kVocabularyIndex.display_row[static_cast<std::size_t>(found)];
    return kVocabulary[found].name;
  }
  made = titleCase(lookup);
  return made;
}

}  // namespace

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t pos = 0; pos < s.size();) {
    DecodedRune d = DecodeRune(s, pos);
    if (IsSpace(d.rune)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(s.substr(pos, d.size));
    }
    pos += d.size;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_blank = false;
  for (std::size_t pos = 0; pos < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[pos]);
    std::size_t width = 1;
    bool space = false;
    if (b < 0x80) {
      space = b == ' ' || (b >= '\t' && b <= '\r');
    } else {
      DecodedRune d = DecodeRune(s, pos);
      width = d.size;
      space = d.size > 1 && IsSpace(d.rune);
    }
    if (space) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(s.substr(pos, width));
    }
    pos += width;
  }
  return out;
}

std::optional<std::int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  if (s.size() <= 18) {
    // Fewer than 19 digits cannot overflow.
    std::int64_t value = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
  }
  // Accumulate as a negative number so the most negative value fits too.
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

void mergeInto(std::vector<MetadataField>& dst, const std::vector<MetadataField>& src) {
  for (const MetadataField& field : src) {
    if (dst.size() >= kMaxMetadataFields) return;
    appendFieldOf(dst, field);
  }
}

namespace {

// appendField once `name` and `value` are trimmed; `make` gives the field to append.
template <class Make>
bool appendTrimmed(std::vector<MetadataField>& dst, std::string_view name, std::string_view value,
                   Make&& make) {
  if (dst.size() >= kMaxMetadataFields) return false;
  if (name.empty() || value.empty()) return true;
  for (const MetadataField& have : dst) {
    if (EqualFold(have.Name, name)) return true;
  }
  dst.push_back(make());
  return dst.size() < kMaxMetadataFields;
}

}  // namespace

bool appendFieldOf(std::vector<MetadataField>& dst, const MetadataField& field) {
  const std::string_view name = TrimSpace(field.Name);
  const std::string_view value = TrimSpace(field.Value);
  // Texts with nothing to trim go as they are: a copy shares their bytes.
  const bool as_is = name.size() == field.Name.size() && value.size() == field.Value.size();
  return appendTrimmed(dst, name, value, [&] {
    return as_is ? field : MetadataField{ArenaText(name), ArenaText(value)};
  });
}

bool appendField(std::vector<MetadataField>& dst, std::string_view name, std::string_view value) {
  name = TrimSpace(name);
  value = TrimSpace(value);
  return appendTrimmed(dst, name, value, [&] {
    return MetadataField{ArenaText(name), ArenaText(value)};
  });
}

bool isCleanMetadata(const std::vector<MetadataField>& list) {
  if (list.size() > kMaxMetadataFields) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const MetadataField& f = list[i];
    if (f.Name.empty() || f.Value.empty() || TrimSpace(f.Name).size() != f.Name.size() ||
        TrimSpace(f.Value).size() != f.Value.size()) {
      return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (EqualFold(list[j].Name, f.Name)) return false;
    }
  }
  return true;
}

bool mergeAddsFields(const std::vector<MetadataField>& dst, const std::vector<MetadataField>& src) {
  if (dst.size() >= kMaxMetadataFields) return false;
  for (const MetadataField& field : src) {
    const std::string_view name = TrimSpace(field.Name);
    if (name.empty() || TrimSpace(field.Value).empty()) continue;
    bool taken = false;
    for (const MetadataField& have : dst) {
      if (EqualFold(have.Name, name)) {
        taken = true;
        break;
      }
    }
    if (!taken) return true;
  }
  return false;
}

std::vector<MetadataField> mergeMetadataFields(const std::vector<MetadataField>& first,
                                               const std::vector<MetadataField>& second) {
  std::vector<MetadataField> out;
  mergeInto(out, first);
  mergeInto(out, second);
  return out;
}

std::string metadataName(std::string_view attribute) {
  int row = -1;
  return metadataNameOf(attribute, row);
}

std::string metadataNameOf(std::string_view attribute, int& row) {
  std::string made;
  const std::string_view name = metadataNameView(attribute, made, row);
  if (name.data() == made.data()) return made;
  return std::string(name);
}

std::string_view metadataNameView(std::string_view attribute, std::string& made, int& row) {
  static_assert(std::size(kVocabulary) <= 64, "rows must fit a 64-bit mask");
  row = -1;
  char lowered[VocabularyIndex::kMaxKeyBytes];
  // The usual name is a short run of printable ASCII without blanks, colons or underscores:
  // nothing to trim or cut, only to lower-case.
  if (attribute.size() <= sizeof lowered) {
    std::size_t i = 0;
    for (; i < attribute.size(); ++i) {
      const char c = attribute[i];
      if (c <= ' ' || c > '~' || c == ':' || c == '_') break;
      lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (i == attribute.size() && i > 0) return lookUpName(std::string_view(lowered, i), made, row);
  }
  std::string_view s = TrimSpace(attribute);
  if (s.empty()) return {};
  if (std::size_t colon = s.rfind(':'); colon != std::string_view::npos) s = s.substr(colon + 1);
  s = trimBlanksAndUnderscores(s);
  // Flattened schema paths ("audios__audio__artist") name the attribute by their last step.
  if (s.find("__") != std::string_view::npos) {
    std::string_view rest = s;
    std::string_view last;
    for (;;) {
      std::size_t cut = rest.find("__");
      std::string_view piece = trimBlanksAndUnderscores(rest.substr(0, cut));
      if (!piece.empty()) last = piece;
      if (cut == std::string_view::npos) break;
      rest = rest.substr(cut + 2);
    }
    if (!last.empty()) s = last;
  }
  s = TrimSpace(s);
  // Attribute names are nearly always short ASCII: lower-cased in place, they need no
  // Unicode case mapping and no string of their own to be looked up.
  std::string key;
  std::string_view lookup;
  if (s.size() <= sizeof lowered && IsASCII(s)) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    lookup = std::string_view(lowered, s.size());
  } else {
    key = ToLower(s);
    lookup = key;
  }
  return lookUpName(lookup, made, row);
}

namespace {

// Printable ASCII without two blanks in a row: text that valid UTF-8 and collapsed white
// space leave as it is.
bool isPlainAscii(std::string_view s) {
  char before = 0;
  for (char c : s) {
    if (c < 0x20 || c > 0x7E || (c == ' ' && before == ' ')) return false;
    before = c;
  }
  return true;
}

}  // namespace

std::string normalizeMetadataValue(std::string_view name, std::string_view raw) {
  std::string made;
  return std::string(cleanMetadataValue(metadataValueKind(name), raw, made));
}

MetadataValueKind metadataValueKind(std::string_view name) {
  if (name == "Duration") return MetadataValueKind::kDuration;
  if (name == "Bitrate") return MetadataValueKind::kBitrate;
  if (name == "Sample rate") return MetadataValueKind::kSampleRate;
  return MetadataValueKind::kText;
}

namespace {

// What the one-pass scan of a value needs to know of a byte.
enum : std::uint8_t { kDigitByte = 1, kBlankByte = 2, kOtherPrintableByte = 4 };

constexpr std::array<std::uint8_t, 256> makeValueByteClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0x21; c <= 0x7E; ++c) classes[c] = kOtherPrintableByte;
  for (int c = '0'; c <= '9'; ++c) classes[c] = kDigitByte;
  classes[' '] = kBlankByte;
  return classes;
}

constexpr std::array<std::uint8_t, 256> kValueByteClasses = makeValueByteClasses();

// What cleaning needs to know of a zero-terminated value before it looks closer.
struct ValueScan {
  std::size_t size;
  bool plain;   // printable ASCII, single blanks, none at either end, not empty
  bool digits;  // nothing but '0' to '9'
};

ValueScan scanValue(const char* raw) {
  // The scan stops at the first byte that makes the value other than plain, and the rest
  // is only measured. Its only branch is its end: which kind a byte is says nothing of the
  // next one, so it is counted, not branched on.
  std::size_t n = 0;
  unsigned blank = 1;  // a blank in front counts as a second one: that value needs trimming
  unsigned seen = 0;   // the classes of the bytes scanned
  for (;; ++n) {
    const unsigned cls = kValueByteClasses[static_cast<unsigned char>(raw[n])];
    const unsigned is_blank = cls >> 1 & 1;
    if (cls == 0 || (is_blank & blank) != 0) break;
    blank = is_blank;
    seen |= cls;
  }
  const bool plain = raw[n] == '\0' && blank == 0;
  const bool digits = (seen & ~unsigned{kDigitByte}) == 0;
  if (!plain) n += std::strlen(raw + n);
  return {n, plain, digits};
}

#if defined(__SSE2__)
// scanValue sixteen bytes at a time. REQUIRES: 16 bytes can be read from every place up to
// and including the value's terminating zero.
ValueScan scanValueReadingAhead(const char* raw) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i below_printable = _mm_set1_epi8(0x1F);
  const __m128i above_printable = _mm_set1_epi8(0x7F);
  const __m128i below_digits = _mm_set1_epi8('0' - 1);
  const __m128i above_digits = _mm_set1_epi8('9' + 1);
  const auto mask = [](__m128i bytes) { return static_cast<unsigned>(_mm_movemask_epi8(bytes)); };
  unsigned blank_before = 1;  // as in scanValue: a leading blank makes two in a row
  bool plain = true;
  bool digits = true;
  for (std::size_t at = 0;; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + at));
    const unsigned ends = mask(_mm_cmpeq_epi8(v, zero));
    const unsigned within = ends != 0 ? (ends & (0u - ends)) - 1 : 0xFFFFu;
    const unsigned blanks = mask(_mm_cmpeq_epi8(v, blank)) & within;
    // Signed compares: bytes from 0x80 up are negative, neither printable nor digits.
    const unsigned printable =
        mask(_mm_and_si128(_mm_cmpgt_epi8(v, below_printable), _mm_cmplt_epi8(v, above_printable)));
    const unsigned digit =
        mask(_mm_and_si128(_mm_cmpgt_epi8(v, below_digits), _mm_cmplt_epi8(v, above_digits)));
    plain = plain && (~printable & within) == 0 && ((blanks << 1 | blank_before) & blanks) == 0;
    digits = digits && (~digit & within) == 0;
    if (ends != 0) {
      const std::size_t n = at + static_cast<std::size_t>(std::countr_zero(ends));
      return {n, plain && n > 0 && raw[n - 1] != ' ', digits};
    }
    blank_before = blanks >> 15;
  }
}
#endif

}  // namespace

std::string_view cleanMetadataValue(MetadataValueKind kind, const char* raw, MadeValue& made,
                                    bool reads_ahead) {
  // Printable ASCII with single blanks and none at either end is shown as it came, and a run
  // of digits is a number to format; anything else goes the long way.
#if defined(__SSE2__)
  const ValueScan scan = reads_ahead ? scanValueReadingAhead(raw) : scanValue(raw);
#else
  (void)reads_ahead;
  const ValueScan scan = scanValue(raw);
#endif
  const std::size_t n = scan.size;
  const bool digits = scan.digits;
  const std::string_view value(raw, n);
  if (scan.plain) {
    if (kind == MetadataValueKind::kText) {
      if (n <= kMaxMetadataValueBytes) return value;
    } else if (digits && n <= 18) {
      // Fewer than 19 digits cannot overflow.
      std::int64_t number = 0;
      for (char c : value) number = number * 10 + (c - '0');
      switch (kind) {
        case MetadataValueKind::kDuration:
          return formatDuration(number, made.formatted);
        case MetadataValueKind::kBitrate:
          return made.formatted.clear().raw(value).raw(" kbps").view();
        case MetadataValueKind::kSampleRate:
          if (number == 0) return value;
          return formatSampleRate(number, made.formatted);
        case MetadataValueKind::kText:
          break;
      }
    }
  }
  return cleanMetadataValue(kind, value, made.cleaned);
}

std::string_view cleanMetadataValue(MetadataValueKind kind, std::string_view raw,
                                    std::string& made) {
  const std::string_view trimmed = TrimSpace(raw);
  const bool plain = isPlainAscii(trimmed);
  // Most values are short plain text shown as they came: no copy to clean them in.
  if (plain && kind == MetadataValueKind::kText && trimmed.size() <= kMaxMetadataValueBytes)
    return trimmed;
  std::string_view value = trimmed;
  if (!plain) {
    made = collapseSpace(ToValidUTF8(trimmed));
    value = made;
  }
  if (value.empty()) return {};
  ShortText formatted;
  if (kind == MetadataValueKind::kDuration) {
    if (auto s = parseDecimal(value); s && *s >= 0) {
      made.assign(formatDuration(*s, formatted));
      value = made;
    }
  } else if (kind == MetadataValueKind::kBitrate) {
    if (parseDecimal(value)) {
      if (value.data() != made.data()) made.assign(value);
      made += " kbps";
      value = made;
    }
  } else if (kind == MetadataValueKind::kSampleRate) {
    if (auto r = parseDecimal(value); r && *r > 0) {
      made.assign(formatSampleRate(*r, formatted));
      value = made;
    }
  }
  if (value.size() <= kMaxMetadataValueBytes) return value;
  made = truncateUTF8(value, kMaxMetadataValueBytes);
  return made;
}

std::string safePlainMetadata(ByteView bytes) {
  if (bytes.empty() || bytes.size() > kMaxPlainMetadataBytes) return {};
  std::string text = ToValidUTF8(AsText(bytes));
  for (std::size_t pos = 0; pos < text.size();) {
    DecodedRune d = DecodeRune(text, pos);
    if (!IsPrint(d.rune) && !IsSpace(d.rune)) return {};
    pos += d.size;
  }
  return truncateUTF8(collapseSpace(text), kMaxMetadataValueBytes);
}

std::string truncateUTF8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(TrimSpace(text.substr(0, cut)));
}

std::vector<MetadataField> extractResultMetadata(ByteView block) {
  std::vector<MetadataField> out;
  std::string_view rest = AsText(block);
  for (;;) {
    std::size_t cut = rest.find(static_cast<char>(kExtensionSeparator));
    std::string_view part = TrimSpace(rest.substr(0, cut));
    if (!part.empty() && static_cast<std::uint8_t>(part[0]) != gnutella::kGGEPMagic &&
        !AsciiHasPrefixFold(part, "urn:sha1:") && !AsciiHasPrefixFold(part, "urn:bitprint:")) {
      if (part[0] == '<') {
        mergeInto(out, parseUnindexedXMLMetadata(part));
      } else if (std::string details = safePlainMetadata(AsBytes(part)); !details.empty()) {
        appendField(out, "Details", details);
      }
    }
    if (cut == std::string_view::npos || out.size() >= kMaxMetadataFields) break;
    rest = rest.substr(cut + 1);
  }
  return out;
}

std::vector<std::vector<MetadataField>> extractQHDMetadata(ByteView trailer, std::size_t count) {
  std::vector<std::vector<MetadataField>> lists(count);
  TextArena arena(0);
  extractQHDMetadataInto(trailer, lists, arena);
  return lists;
}

void extractQHDMetadataInto(ByteView trailer, std::vector<std::vector<MetadataField>>& lists,
                            TextArena& arena) {
  if (lists.empty()) return;
  QHDXMLBounds bounds = qhdXMLBounds(trailer);
  if (!bounds.Ok) return;
  Bytes inflated;
  Result<std::string_view> xml =
      limeXMLText(trailer.subspan(bounds.Start, bounds.End - bounds.Start), inflated);
  if (!xml || xml->empty()) return;
  parseIndexedXMLMetadataInto(*xml, lists, arena);
}

Result<std::string> decodeLimeXML(ByteView block) {
  Bytes inflated;
  Result<std::string_view> text = limeXMLText(block, inflated);
  if (!text) return Fail(text.error());
  return std::string(*text);
}

namespace {

// Inflates hit after hit on one thread with one decompressor and one output buffer: a
// fresh decompressor asks for its state and a 32 KiB window every time, and a fresh buffer
// is zeroed before it is written. Inflates exactly as Inflate does (the same bytes, the
// same cases refused) and tells only whether it worked: a caller that needs the reason
// asks Inflate.
class ReusedInflater {
 public:
  ReusedInflater() = default;
  ReusedInflater(const ReusedInflater&) = delete;
  ReusedInflater& operator=(const ReusedInflater&) = delete;
  ~ReusedInflater() {
    if (started_) inflateEnd(&z_);
  }

  // `data` inflated, at most `limit` bytes, as a view of the buffer valid until the next
  // call; nothing when Inflate would fail.
  // REQUIRES: format is kZlib or kGzip.
  std::optional<std::string_view> inflate(ByteView data, InflateFormat format, std::size_t limit) {
    if (format != InflateFormat::kZlib && format != InflateFormat::kGzip) return std::nullopt;
    const int bits = format == InflateFormat::kGzip ? 16 + 15 : 15;
    if (started_ && bits_ != bits) {
      inflateEnd(&z_);
      started_ = false;
    }
    if (!started_) {
      z_ = z_stream{};
      if (inflateInit2(&z_, bits) != Z_OK) return std::nullopt;
      started_ = true;
      bits_ = bits;
    } else if (inflateReset(&z_) != Z_OK) {
      return std::nullopt;
    }
    // What one unusually large document needed is not kept past the next call (the view
    // of it ends there anyway).
    constexpr std::size_t kKeptBytes = 64 * 1024;
    if (capacity_ > kKeptBytes) release();
    return run(data, format, limit);
  }

 private:
  static unsigned int zlibLength(std::size_t n) {
    return static_cast<unsigned int>(
        std::min<std::size_t>(n, std::numeric_limits<unsigned int>::max()));
  }

  void release() {
    bytes_.reset();
    capacity_ = 0;
  }

  // Inflate's loop over the kept decompressor, `room` standing for the size of its output.
  std::optional<std::string_view> run(ByteView data, InflateFormat format, std::size_t limit) {
    constexpr std::size_t kMinFirst = 256, kMaxFirst = 64 * 1024;
    const std::size_t cap = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
    std::size_t room = 0, written = 0;
    ByteView rest = data;
    // A reset leaves the input of the call before (say one that failed midway) in place.
    z_.next_in = nullptr;
    z_.avail_in = 0;
    for (;;) {
      if (z_.avail_in == 0 && !rest.empty()) {
        const unsigned int n = zlibLength(rest.size());
        z_.next_in = const_cast<Bytef*>(rest.data());  // zlib never writes through it
        z_.avail_in = n;
        rest = rest.subspan(n);
      }
      if (written == room) {
        if (written >= cap) return std::nullopt;
        const std::size_t first = std::clamp(data.size() * 4, kMinFirst, kMaxFirst);
        room = std::min(std::max(first, room * 2), cap);
        if (room > capacity_) {
          auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(room);
          if (written > 0) std::memcpy(grown.get(), bytes_.get(), written);
          bytes_ = std::move(grown);
          capacity_ = room;
        }
      }
      const unsigned int free = zlibLength(room - written);
      z_.next_out = bytes_.get() + written;
      z_.avail_out = free;
      const int ret = ::inflate(&z_, Z_NO_FLUSH);
      written += free - z_.avail_out;
      if (written > limit) return std::nullopt;
      if (ret == Z_STREAM_END) {
        const bool more = z_.avail_in > 0 || !rest.empty();
        if (format == InflateFormat::kGzip && more) {
          // Another gzip member follows; anything else there is a bad header.
          inflateReset(&z_);
          continue;
        }
        return std::string_view(reinterpret_cast<const char*>(bytes_.get()), written);
      }
      if (ret == Z_BUF_ERROR) {
        if (z_.avail_in == 0 && rest.empty()) return std::nullopt;
        continue;  // the output was full; it grows above
      }
      if (ret != Z_OK) return std::nullopt;
      if (z_.avail_in == 0 && rest.empty() && z_.avail_out > 0) return std::nullopt;
    }
  }

  z_stream z_{};
  bool started_ = false;
  int bits_ = 0;
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
};

thread_local ReusedInflater reused_inflater;

}  // namespace

std::optional<std::string_view> inflateReused(ByteView data, InflateFormat format,
                                              std::size_t limit) {
  return reused_inflater.inflate(data, format, limit);
}

Result<std::string_view> limeXMLText(ByteView block, Bytes& inflated) {
  if (block.empty()) return std::string_view();
  std::string_view text = AsText(block);
  std::string compression = "plaintext";
  if (text[0] == '{') {
    std::size_t close = text.find('}');
    if (close == std::string_view::npos || close < 1 || close > kMaxLimeXMLHeaderBytes) {
      return Fail("invalid LimeXML compression header");
    }
    compression = ToLower(TrimSpace(text.substr(1, close - 1)));
    if (compression.empty()) compression = "plaintext";
    text = text.substr(close + 1);
  }
  if (compression == "plaintext") {
    if (text.size() > kMaxLimeXMLBytes) return Fail("LimeXML plaintext exceeds limit");
    return text;
  }
  InflateFormat format;
  if (compression == "deflate") {
    format = InflateFormat::kZlib;
  } else if (compression == "gzip") {
    format = InflateFormat::kGzip;
  } else {
    return Fail(fmt::format("unsupported LimeXML compression {}", Quote(compression)));
  }
  // The usual way, on the thread's own decompressor; Inflate tells why when it fails.
  if (std::optional<std::string_view> expanded =
          inflateReused(AsBytes(text), format, kMaxLimeXMLBytes))
    return *expanded;
  Result<Bytes> expanded = Inflate(AsBytes(text), format, kMaxLimeXMLBytes);
  if (!expanded) {
    if (expanded.error().Is(ErrInflateLimit())) return Fail("expanded LimeXML exceeds limit");
    return Fail(expanded.error());
  }
  inflated = std::move(*expanded);
  return AsText(inflated);
}

}  // namespace marlix::search
