#include "search/hit_metadata.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <optional>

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

std::string_view trimChars(std::string_view s, std::string_view chars) {
  std::size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  std::size_t end = s.find_last_not_of(chars);
  return s.substr(begin, end - begin + 1);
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

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// EqualFold with a quick answer for the usual ASCII names: two ASCII texts are equal under
// case folding exactly when they are equal ignoring ASCII case.
bool sameName(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b)) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i];
      char y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }
  return EqualFold(a, b);
}

std::string formatDuration(std::int64_t s) {
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s % 3600 / 60, s % 60);
}

std::string formatSampleRate(std::int64_t r) {
  if (r % 1000 == 0) return fmt::format("{} kHz", r / 1000);
  if (r < 1000) return fmt::format("{} Hz", r);
  return fmt::format("{:.1f} kHz", static_cast<double>(r) / 1000);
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
    appendField(dst, field.Name, field.Value);
  }
}

bool appendField(std::vector<MetadataField>& dst, std::string_view name, std::string_view value) {
  if (dst.size() >= kMaxMetadataFields) return false;
  name = TrimSpace(name);
  value = TrimSpace(value);
  if (name.empty() || value.empty()) return true;
  for (const MetadataField& have : dst) {
    if (sameName(have.Name, name)) return true;
  }
  dst.push_back({std::string(name), std::string(value)});
  return dst.size() < kMaxMetadataFields;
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
      if (sameName(list[j].Name, f.Name)) return false;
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
      if (sameName(have.Name, name)) {
        taken = true;
        break;
      }
    }
    if (!taken) return true;
  }
  return false;
}

bool appendOwnedField(std::vector<MetadataField>& dst, std::string&& name, std::string&& value) {
  // Trimmed text is kept as it is; anything else goes the way of the views.
  if (TrimSpace(name).size() != name.size() || TrimSpace(value).size() != value.size())
    return appendField(dst, std::string_view(name), std::string_view(value));
  if (dst.size() >= kMaxMetadataFields) return false;
  if (name.empty() || value.empty()) return true;
  for (const MetadataField& have : dst) {
    if (sameName(have.Name, name)) return true;
  }
  dst.push_back({std::move(name), std::move(value)});
  return dst.size() < kMaxMetadataFields;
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

bool hasMetadataName(const std::vector<MetadataField>& list, std::string_view name) {
  for (const MetadataField& have : list) {
    if (sameName(have.Name, name)) return true;
  }
  return false;
}

std::string metadataNameOf(std::string_view attribute, int& row) {
  static_assert(std::size(kVocabulary) <= 64, "rows must fit a 64-bit mask");
  row = -1;
  std::string_view s = TrimSpace(attribute);
  if (s.empty()) return {};
  if (std::size_t colon = s.rfind(':'); colon != std::string_view::npos) s = s.substr(colon + 1);
  s = trimChars(s, "_ ");
  // Flattened schema paths ("audios__audio__artist") name the attribute by their last step.
  if (s.find("__") != std::string_view::npos) {
    std::string_view rest = s;
    std::string_view last;
    for (;;) {
      std::size_t cut = rest.find("__");
      std::string_view piece = trimChars(rest.substr(0, cut), "_ ");
      if (!piece.empty()) last = piece;
      if (cut == std::string_view::npos) break;
      rest = rest.substr(cut + 2);
    }
    if (!last.empty()) s = last;
  }
  s = TrimSpace(s);
  // Attribute names are nearly always short ASCII: lower-cased in place, they need no
  // Unicode case mapping and no string of their own to be looked up.
  char lowered[32];
  std::string key;
  std::string_view lookup;
  if (s.size() <= sizeof lowered && isAscii(s)) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    lookup = std::string_view(lowered, s.size());
  } else {
    key = ToLower(s);
    lookup = key;
  }
  for (std::size_t i = 0; i < std::size(kVocabulary); ++i) {
    if (kVocabulary[i].key != lookup) continue;
    const std::string_view name = kVocabulary[i].name;
    if (!name.empty()) {
      // Keys that share a display name share the row of its first key.
      std::size_t first = 0;
      while (kVocabulary[first].name != name) ++first;
      row = static_cast<int>(first);
    }
    return std::string(name);
  }
  return titleCase(lookup);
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
  const std::string_view trimmed = TrimSpace(raw);
  std::string value =
      isPlainAscii(trimmed) ? std::string(trimmed) : collapseSpace(ToValidUTF8(trimmed));
  if (value.empty()) return {};
  if (name == "Duration") {
    if (auto s = parseDecimal(value); s && *s >= 0) value = formatDuration(*s);
  } else if (name == "Bitrate") {
    if (parseDecimal(value)) value += " kbps";
  } else if (name == "Sample rate") {
    if (auto r = parseDecimal(value); r && *r > 0) value = formatSampleRate(*r);
  }
  if (value.size() <= kMaxMetadataValueBytes) return value;
  return truncateUTF8(value, kMaxMetadataValueBytes);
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
  if (count == 0) return lists;
  QHDXMLBounds bounds = qhdXMLBounds(trailer);
  if (!bounds.Ok) return lists;
  Result<std::string> xml = decodeLimeXML(trailer.subspan(bounds.Start, bounds.End - bounds.Start));
  if (!xml || xml->empty()) return lists;
  for (auto& [index, fields] : parseIndexedXMLMetadata(*xml, count)) {
    lists[index] = std::move(fields);  // already a clean list: nothing to merge with
  }
  return lists;
}

Result<std::string> decodeLimeXML(ByteView block) {
  if (block.empty()) return std::string();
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
    return std::string(text);
  }
  InflateFormat format;
  if (compression == "deflate") {
    format = InflateFormat::kZlib;
  } else if (compression == "gzip") {
    format = InflateFormat::kGzip;
  } else {
    return Fail(fmt::format("unsupported LimeXML compression {}", Quote(compression)));
  }
  Result<Bytes> expanded = Inflate(AsBytes(text), format, kMaxLimeXMLBytes);
  if (!expanded) {
    if (expanded.error().Is(ErrInflateLimit())) return Fail("expanded LimeXML exceeds limit");
    return Fail(expanded.error());
  }
  return std::string(AsText(*expanded));
}

}  // namespace marlix::search
