// Display metadata of query-hit results: the XML documents and plain text of a result's
// own extension block, and the XML block in a hit's trailer whose elements name results
// by an "index" attribute, turned into a short list of named fields (title, artist,
// duration...).
//
// Everything here reads input from the network: sizes are capped (XML block 32768 bytes,
// expanded XML 256 KiB, plain text 2048 bytes, values 512 bytes, 32 fields per list) and no
// failure propagates: undecodable metadata simply gives no fields.
//
// Thread-safety: every function is pure and safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/arena_text.h"
#include "base/error.h"
#include "base/io.h"

namespace marlix::search {

// One display pair of a result's metadata, such as {"Title", "Blue Sky"}. In every list
// made here names and values are trimmed and not empty, no two names are equal ignoring
// letter case, and the order is the order of first appearance.
struct MetadataField {
  ArenaText Name;
  ArenaText Value;

  friend bool operator==(const MetadataField&, const MetadataField&) = default;
};

// Fields per list: enough for every vocabulary name plus a few others, small enough that a
// hostile hit cannot make the result table large.
inline constexpr std::size_t kMaxMetadataFields = 32;
inline constexpr std::size_t kMaxMetadataValueBytes = 512;
// Plain-text parts longer than this are not descriptions but junk or binary data.
inline constexpr std::size_t kMaxPlainMetadataBytes = 2048;
// The decoded (possibly inflated) XML of one hit: bounds memory and parse time per packet.
inline constexpr std::size_t kMaxLimeXMLBytes = 262144;
// The compression header "{name}" closes within this many bytes.
inline constexpr std::size_t kMaxLimeXMLHeaderBytes = 32;

// `first`, then `second`, each field trimmed and skipped when its name or value is empty
// or its name is already taken ignoring letter case (the earlier field wins); at most 32
// fields. The search service uses it to combine the fields of several sources.
std::vector<MetadataField> mergeMetadataFields(const std::vector<MetadataField>& first,
                                               const std::vector<MetadataField>& second);

// The metadata of one result's own extension block: its XML parts and plain-text parts
// ("Details"), skipping URNs and GGEP blocks.
std::vector<MetadataField> extractResultMetadata(ByteView block);

// One field list per result position (`count` lists) from the XML block of a query-hit
// trailer; all empty when the trailer has no usable XML block.
std::vector<std::vector<MetadataField>> extractQHDMetadata(ByteView trailer, std::size_t count);

// ---- Internal steps, exposed for tests and sibling code ----

// The XML text of a trailer's XML block: plain, or after a "{deflate}" or "{gzip}"
// header, expanded to at most 256 KiB. Fails with "invalid LimeXML compression header",
// "LimeXML plaintext exceeds limit", "expanded LimeXML exceeds limit", "unsupported
// LimeXML compression <quoted name>" or the decompressor's own error.
Result<std::string> decodeLimeXML(ByteView block);

// Splits text holding several XML documents before every "<?xml" after the first; text
// before the first "<?xml" is dropped; each document trimmed, empty ones left out.
std::vector<std::string> splitXMLDocuments(std::string_view text);

// Per result index in 0..count-1, the fields of the elements whose "index" attribute names
// it, across all documents of `xml`.
std::unordered_map<std::size_t, std::vector<MetadataField>> parseIndexedXMLMetadata(
    std::string_view xml, std::size_t count);

// The fields of every element of one document, in document order.
std::vector<MetadataField> parseUnindexedXMLMetadata(std::string_view xml);

// One XML attribute as read: its qualified name and decoded value.
struct XMLAttribute {
  std::string_view Name;
  std::string_view Value;
};

// The fields of one element's attributes, stopping at 32.
std::vector<MetadataField> metadataFieldsFromAttributes(const std::vector<XMLAttribute>& attrs);

// The display name of an attribute ("audios__artist" -> "Artist", "bits_per_sample" ->
// "Bits Per Sample"), or empty when the attribute is not shown.
std::string metadataName(std::string_view attribute);

// The cleaned display value of `raw` for field `name` ("245" -> "4:05" for "Duration"),
// or empty.
std::string normalizeMetadataValue(std::string_view name, std::string_view raw);

// `bytes` as a one-line description when they are 1 to 2048 bytes of printable text, else
// empty.
std::string safePlainMetadata(ByteView bytes);

// `text` cut to at most `limit` bytes at a character boundary and trimmed.
std::string truncateUTF8(std::string_view text, std::size_t limit);

}  // namespace marlix::search
