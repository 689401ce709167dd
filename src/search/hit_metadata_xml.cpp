// Reading the XML of query-hit metadata with pugixml.
//
// Metadata XML from other clients is often sloppy: documents glued together, end tags
// forgotten, entities invented. Only start elements and their attributes matter here, so
// the tree's shape is irrelevant and reading goes on past the faults that do not hide an
// element's attributes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <pugixml.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"
#include "search/hit_metadata.h"
#include "search/hit_metadata_detail.h"

namespace marlix::search {
namespace {

constexpr std::string_view kXMLDeclaration = "<?xml";

// The local part of a qualified name ("ns:title" -> "title"), as XML namespaces read it.
std::string_view localName(std::string_view qualified) {
  // Names are short: a plain loop beats a library search.
  std::size_t colon = 0;
  while (colon < qualified.size() && qualified[colon] != ':') ++colon;
  if (colon == qualified.size()) colon = std::string_view::npos;
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == qualified.size()) {
    return qualified;
  }
  return qualified.substr(colon + 1);
}

// "xmlns" and "xmlns:prefix" declare namespaces; their values are schema addresses, not
// metadata, and the prefixed form would otherwise show up as a field named after the prefix.
bool isNamespaceDeclaration(std::string_view qualified) {
  return qualified == "xmlns" || qualified.starts_with("xmlns:");
}

// The next element after `node` in document order (pre-order), or a null node.
pugi::xml_node nextInDocumentOrder(pugi::xml_node node) {
  if (pugi::xml_node child = node.first_child()) return child;
  while (node) {
    if (pugi::xml_node sibling = node.next_sibling()) return sibling;
    node = node.parent();
  }
  return {};
}

}  // namespace

namespace {

// A document's text as the parser reads it in place: the bytes, the zero the parser would
// end its own copy with, and room after it. A scan may read 16 bytes at a time from any
// place of the text, its zero included.
class ParseBuffer {
 public:
  static constexpr std::size_t kReadAhead = 16;

  // A fresh copy of `text`, for the parser to write into.
  char* fill(std::string_view text) {
    const std::size_t need = text.size() + 1 + kReadAhead;
    if (need > capacity_) {
      bytes_ = std::make_unique_for_overwrite<char[]>(need);
      capacity_ = need;
    }
    std::memcpy(bytes_.get(), text.data(), text.size());
    std::memset(bytes_.get() + text.size(), 0, 1 + kReadAhead);
    size_ = text.size() + 1;
    return bytes_.get();
  }
  // The text's bytes and its zero.
  std::size_t size() const { return size_; }
  // Lets go of a copy larger than `bytes`.
  void keepAtMost(std::size_t bytes) {
    if (capacity_ <= bytes) return;
    bytes_.reset();
    capacity_ = 0;
    size_ = 0;
  }
  // Whether `p` lies within the text or on its zero, from where 16 bytes can be read.
  bool readsAhead(const char* p) const {
    return reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(bytes_.get()) <
           size_;
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// forEachXMLElement's reading, handing each element's node to `visit` with the buffer the
// parser read.
template <typename Visit>
void walkXMLElements(std::string_view doc, ParseBuffer& buffer, Visit&& visit) {
  pugi::xml_document tree;
  std::string_view rest = doc;
  for (int resumptions = 0; !rest.empty(); ++resumptions) {
    // Read in place from a copy that ends in a zero, as the parser reads its own copy.
    char* text = buffer.fill(rest);
    pugi::xml_parse_result parsed =
        tree.load_buffer_inplace(text, buffer.size(), pugi::parse_default, pugi::encoding_utf8);
    // An element whose start tag broke off has only some of its attributes, perhaps with a
    // value cut short: it was never read completely, so it is left out. It is the last one
    // the parser created, the last in document order.
    bool drop_last = parsed.status == pugi::status_bad_start_element ||
                     parsed.status == pugi::status_bad_attribute;
    pugi::xml_node pending;
    for (pugi::xml_node node = tree.first_child(); node; node = nextInDocumentOrder(node)) {
      if (node.type() != pugi::node_element) continue;
      if (pending) visit(pending, buffer);
      pending = node;
    }
    if (pending && !drop_last) visit(pending, buffer);

    // An end tag naming something other than the innermost open element stops the parser;
    // go on after it with the rest of the document. A mismatch found at the end of the
    // input (elements left open) is not at an end tag and ends the reading.
    if (parsed.status != pugi::status_end_element_mismatch) return;
    auto offset = static_cast<std::size_t>(parsed.offset);
    if (offset < 2 || offset > rest.size() || rest.substr(offset - 2, 2) != "</") return;
    std::size_t close = rest.find('>', offset);
    if (close == std::string_view::npos || resumptions >= kMaxXMLResumptions) return;
    rest = rest.substr(close + 1);
  }
}

}  // namespace

void forEachXMLElement(std::string_view doc,
                       const std::function<void(const std::vector<XMLAttribute>&)>& visit) {
  std::vector<XMLAttribute> attrs;
  ParseBuffer buffer;
  walkXMLElements(doc, buffer, [&](pugi::xml_node element, const ParseBuffer&) {
    attrs.clear();
    for (pugi::xml_attribute attr : element.attributes()) {
      attrs.push_back({attr.name(), attr.value()});
    }
    visit(attrs);
  });
}

namespace {

// text.find("<?xml", from), looking for the rare '?' rather than every '<'.
std::size_t findXMLDeclaration(std::string_view text, std::size_t from) {
  for (std::size_t q = from + 1; q < text.size(); ++q) {
    const void* found = std::memchr(text.data() + q, '?', text.size() - q);
    if (found == nullptr) break;
    q = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    if (text[q - 1] == '<' && text.substr(q - 1, kXMLDeclaration.size()) == kXMLDeclaration)
      return q - 1;
  }
  return std::string_view::npos;
}

// splitXMLDocuments as views into `text`, each handed to `visit`: the parser copies each
// document anyway.
template <typename Visit>
void forEachXMLDocument(std::string_view text, Visit&& visit) {
  text = TrimSpace(text);
  if (text.empty()) return;
  std::size_t start = findXMLDeclaration(text, 0);
  if (start == std::string_view::npos) {
    visit(text);
    return;
  }
  while (start != std::string_view::npos) {
    std::size_t next = findXMLDeclaration(text, start + kXMLDeclaration.size());
    std::string_view doc = TrimSpace(
        text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    if (!doc.empty()) visit(doc);
    start = next;
  }
}

}  // namespace

std::vector<std::string> splitXMLDocuments(std::string_view text) {
  std::vector<std::string> docs;
  forEachXMLDocument(text, [&](std::string_view doc) { docs.emplace_back(doc); });
  return docs;
}

namespace {

// What an attribute's qualified name stands for. Every element of a document names its
// attributes alike, so a name is resolved once and looked up by its position afterwards.
struct ResolvedName {
  std::string qualified;
  // `qualified` and zeros after it, when it is shorter than 16 bytes: compared with a name
  // whose 16 bytes can be read, in one step.
  alignas(16) char padded[16] = {};
  std::string display;  // empty: not shown (or a namespace declaration)
  ArenaText shown;      // `display` as the text every field of this name shares
  int row = -1;         // metadataNameOf's row
  MetadataValueKind kind = MetadataValueKind::kText;
  bool index = false;  // the local name is "index" ignoring case
  bool known = false;  // false until resolved
};

class AttributeNames {
 public:
  AttributeNames() = default;
  // Room for `expected` positions before the list grows.
  explicit AttributeNames(std::size_t expected) { slots_.reserve(expected); }

  // The name at `position` of an element's attributes; `qualified` as a view or as the
  // parser's zero-terminated text.
  const ResolvedName& resolve(std::size_t position, std::string_view qualified) {
    return resolveWith(position, qualified,
                       [&](const ResolvedName& have) { return have.qualified == qualified; });
  }
  const ResolvedName& resolve(std::size_t position, const char* qualified) {
    return resolveWith(position, qualified,
                       [&](const ResolvedName& have) { return sameText(have, qualified); });
  }
  // REQUIRES: 16 bytes can be read from `qualified`.
  const ResolvedName& resolveReadingAhead(std::size_t position, const char* qualified) {
    return resolveWith(position, qualified, [&](const ResolvedName& have) {
      return sameTextReadingAhead(have, qualified);
    });
  }
  // REQUIRES: `position` was resolved for the current element.
  const ResolvedName& operator[](std::size_t position) const {
    const Slot& slot = slots_[position];
    return slot.ways[slot.current];
  }

  // The positions resolved so far; resolving one more moves the names already resolved.
  std::size_t positions() const { return slots_.size(); }

  // Keeps at most `limit` positions: an element with thousands of attributes leaves no
  // large list behind.
  void keepAtMost(std::size_t limit) {
    if (slots_.size() <= limit) return;
    slots_.resize(limit);
    slots_.shrink_to_fit();
  }

 private:
  // A document's root usually names other attributes than the elements inside it, one
  // after the other in every hit: two names per position keep both resolved.
  struct Slot {
    std::array<ResolvedName, 2> ways;
    std::uint8_t current = 0;  // the way resolved for the current element
  };

  template <typename Text, typename Same>
  const ResolvedName& resolveWith(std::size_t position, Text qualified, Same&& same) {
    if (position >= slots_.size()) slots_.resize(position + 1);
    Slot& slot = slots_[position];
    if (ResolvedName& name = slot.ways[slot.current]; name.known && same(name)) return name;
    // The other way is the one used longer ago: found or not, it becomes the current one.
    slot.current ^= 1;
    ResolvedName& name = slot.ways[slot.current];
    if (name.known && same(name)) return name;
    return fill(name, qualified);
  }

  // Whether the zero-terminated `text` is `have`, without measuring it first.
  static bool sameText(const ResolvedName& have, const char* text) {
    for (char c : have.qualified) {
      if (*text++ != c) return false;
    }
    return *text == '\0';
  }

  // sameText of a `text` whose 16 bytes can be read.
  static bool sameTextReadingAhead(const ResolvedName& have, const char* text) {
#if defined(__SSE2__)
    const std::size_t size = have.qualified.size();
    if (size < sizeof have.padded) {
      // The name's bytes and the zero after them must match.
      const unsigned wanted = (2u << size) - 1;
      const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
      const __m128i want = _mm_load_si128(reinterpret_cast<const __m128i*>(have.padded));
      return (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(got, want))) & wanted) ==
             wanted;
    }
#endif
    return sameText(have, text);
  }

  static const ResolvedName& fill(ResolvedName& name, std::string_view qualified) {
    name.known = true;
    name.qualified.assign(qualified);
    std::memset(name.padded, 0, sizeof name.padded);
    if (qualified.size() < sizeof name.padded)
      std::memcpy(name.padded, qualified.data(), qualified.size());
    name.row = -1;
    name.display.clear();
    const std::string_view local = localName(qualified);
    name.index = isIndexName(local);
    if (!isNamespaceDeclaration(qualified)) {
      std::string made;
      name.display.assign(metadataNameView(local, made, name.row));
    }
    name.shown = ArenaText(name.display);
    name.kind = metadataValueKind(name.display);
    return name;
  }

  static bool isIndexName(std::string_view local) { return EqualFold(local, "index"); }

  std::vector<Slot> slots_;
};

// Whether a field of `fields` is named `name` ignoring letter case.
bool hasName(const std::vector<MetadataField>& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const MetadataField& f) { return EqualFold(f.Name, name); });
}

// metadataFieldsFromAttributes of an element with `count` attributes, whose names are
// resolved as `name_at(i)` and whose values `clean_at(i, kind, made)` gives cleaned,
// appended to the empty `fields`. `reads_ahead(value, made)`: 16 bytes can be read from
// the start of a cleaned value.
template <typename NameAt, typename CleanAt, typename ReadsAhead>
void appendFields(std::size_t count, NameAt&& name_at, CleanAt&& clean_at, ReadsAhead&& reads_ahead,
                  std::vector<MetadataField>& fields, TextArena* arena) {
  fields.reserve(std::min(count, kMaxMetadataFields));
  // Names from the name table are told apart by their row, which needs no comparison; only
  // when a name from outside the table is in the list can a name match one ignoring case.
  std::uint64_t rows_taken = 0;
  bool outside_names = false;
  MadeValue made_value;
  for (std::size_t i = 0; i < count; ++i) {
    // The list only grows, so once full nothing more can be kept.
    if (fields.size() >= kMaxMetadataFields) break;
    const ResolvedName& resolved = name_at(i);
    const std::string_view name = resolved.display;
    if (name.empty()) continue;
    const std::string_view value = clean_at(i, resolved.kind, made_value);
    if (value.empty()) continue;
    const int row = resolved.row;
    if (row < 0 || TrimSpace(value).size() != value.size()) {
      // The general rule (trim, then compare with every name) for everything else.
      outside_names = true;
      const MetadataField field = arena != nullptr
                                      ? MetadataField{arena->copy(name), arena->copy(value)}
                                      : MetadataField{ArenaText(name), ArenaText(value)};
      if (!appendFieldOf(fields, field)) break;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << row;
    if ((rows_taken & bit) != 0 || (outside_names && hasName(fields, name))) continue;
    rows_taken |= bit;
    if (arena != nullptr) {
      MetadataField& field = fields.emplace_back(resolved.shown, ArenaText());
      if (reads_ahead(value, made_value)) {
        arena->copyIntoReadingAhead(field.Value, value);
      } else {
        arena->copyInto(field.Value, value);
      }
    } else {
      fields.emplace_back(ArenaText(name), ArenaText(value));
    }
  }
}

void appendFieldsFromAttributes(const std::vector<XMLAttribute>& attrs, AttributeNames& names,
                                std::vector<MetadataField>& fields) {
  for (std::size_t i = 0; i < attrs.size(); ++i) names.resolve(i, attrs[i].Name);
  appendFields(
      attrs.size(), [&](std::size_t i) -> const ResolvedName& { return names[i]; },
      [&](std::size_t i, MetadataValueKind kind, MadeValue& made) {
        return cleanMetadataValue(kind, attrs[i].Value, made);
      },
      [](std::string_view, const MadeValue&) { return false; }, fields, nullptr);
}

}  // namespace

std::vector<MetadataField> metadataFieldsFromAttributes(const std::vector<XMLAttribute>& attrs) {
  std::vector<MetadataField> fields;
  AttributeNames names;
  appendFieldsFromAttributes(attrs, names, fields);
  return fields;
}

namespace {

// Reads the indexed elements of `xml` into the list `list_for(index)` of each, for indices
// below `count`. Works on the parser's nodes: attribute texts are measured only when used.
template <typename ListFor>
void readIndexedXML(std::string_view xml, std::size_t count, ListFor&& list_for, TextArena* arena) {
  std::vector<MetadataField> more;
  // Room for a usual element's attributes from the start: no growing them one by one.
  constexpr std::size_t kUsualAttributes = 16;
  // Each attribute's value with its resolved name, kept at hand for the second pass.
  struct Attribute {
    const char* value;
    const ResolvedName* name;
  };
  // Hit after hit, elements name their attributes alike: what one resolved serves the next
  // on the same thread, and so do the lists and the parser's copy.
  struct Reading {
    AttributeNames names{kUsualAttributes};
    std::vector<Attribute> values;
    ParseBuffer buffer;
  };
  thread_local Reading thread_reading;
  // One look-up of the thread's copy: each use of a thread_local with a constructor goes
  // through a call that checks it was made.
  Reading& reading = thread_reading;
  AttributeNames& names = reading.names;
  std::vector<Attribute>& values = reading.values;
  forEachXMLDocument(xml, [&](std::string_view doc) {
    walkXMLElements(doc, reading.buffer, [&](pugi::xml_node element, const ParseBuffer& buffer) {
      values.clear();
      const char* index_value = nullptr;
      const std::size_t positions = names.positions();
      for (pugi::xml_attribute attr = element.first_attribute(); attr;
           attr = attr.next_attribute()) {
        const char* qualified = attr.name();
        const ResolvedName& name = buffer.readsAhead(qualified)
                                       ? names.resolveReadingAhead(values.size(), qualified)
                                       : names.resolve(values.size(), qualified);
        values.push_back({attr.value(), &name});
        if (name.index && index_value == nullptr) index_value = values.back().value;
      }
      if (index_value == nullptr) return;
      // Resolving a position never seen before may have moved the names resolved earlier.
      if (names.positions() != positions) {
        for (std::size_t i = 0; i < values.size(); ++i) values[i].name = &names[i];
      }
      std::optional<std::int64_t> index = parseDecimal(TrimSpace(index_value));
      if (!index || *index < 0 || static_cast<std::uint64_t>(*index) >= count) return;
      auto name_at = [&](std::size_t i) -> const ResolvedName& { return *values[i].name; };
      auto clean_at = [&](std::size_t i, MetadataValueKind kind, MadeValue& made) {
        const char* value = values[i].value;
        return cleanMetadataValue(kind, value, made, buffer.readsAhead(value));
      };
      // A value is shown as it came, from the parser's copy, or formatted into the 64 bytes
      // of `made.formatted`.
      auto reads_ahead = [&](std::string_view value, const MadeValue& made) {
        return buffer.readsAhead(value.data()) || value.data() == made.formatted.view().data();
      };
      std::vector<MetadataField>& have = list_for(static_cast<std::size_t>(*index));
      if (have.empty()) {
        appendFields(values.size(), name_at, clean_at, reads_ahead, have, arena);
      } else {
        more.clear();
        appendFields(values.size(), name_at, clean_at, reads_ahead, more, arena);
        mergeInto(have, more);
      }
    });
  });
  // What one unusual document needed is not kept for the rest of the thread's life.
  constexpr std::size_t kKeptNames = 64;
  names.keepAtMost(kKeptNames);
  if (values.capacity() > kKeptNames) {
    values.clear();
    values.shrink_to_fit();
  }
  constexpr std::size_t kKeptBufferBytes = 64 * 1024;
  reading.buffer.keepAtMost(kKeptBufferBytes);
}

}  // namespace

std::unordered_map<std::size_t, std::vector<MetadataField>> parseIndexedXMLMetadata(
    std::string_view xml, std::size_t count) {
  std::unordered_map<std::size_t, std::vector<MetadataField>> by_index;
  readIndexedXML(
      xml, count, [&](std::size_t index) -> auto& { return by_index[index]; }, nullptr);
  std::erase_if(by_index, [](const auto& entry) { return entry.second.empty(); });
  return by_index;
}

void parseIndexedXMLMetadataInto(std::string_view xml,
                                 std::vector<std::vector<MetadataField>>& lists, TextArena& arena) {
  readIndexedXML(
      xml, lists.size(), [&](std::size_t index) -> auto& { return lists[index]; }, &arena);
}

std::vector<MetadataField> parseUnindexedXMLMetadata(std::string_view xml) {
  std::vector<MetadataField> fields;
  std::vector<MetadataField> element_fields;
  AttributeNames names;
  forEachXMLElement(xml, [&](const std::vector<XMLAttribute>& attrs) {
    if (fields.size() >= kMaxMetadataFields) return;
    element_fields.clear();
    appendFieldsFromAttributes(attrs, names, element_fields);
    mergeInto(fields, element_fields);
  });
  return fields;
}

}  // namespace marlix::search
