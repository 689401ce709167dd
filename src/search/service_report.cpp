#include "search/service_report.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/text.h"
#include "search/hit_metadata_detail.h"

namespace marlix::search {

namespace {

bool isZeroID(const gnutella::MessageID& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

void appendDecimal(std::string& out, std::uint32_t v) {
  char digits[10];
  out.append(digits, std::to_chars(std::begin(digits), std::end(digits), v).ptr);
}

void appendGroupKey(std::string& out, const ParsedHit& hit) {
  if (!hit.SHA1.empty()) {
    out += "sha1:";
    out += hit.SHA1;
    out += ':';
    appendDecimal(out, hit.Size);
  } else {
    out += "legacy:";
    appendDecimal(out, hit.Size);
    out += ':';
    out += ToLower(TrimSpace(hit.Name));
  }
}

void appendSourceKey(std::string& out, std::string_view endpoint, std::uint32_t index) {
  out += endpoint;
  out += '\n';
  appendDecimal(out, index);
}

// The long texts of a source's metadata copied into one block of the source's own: a kept
// source then holds its few texts, never the block of every text of the hit they came in.
void keepOwnTexts(std::vector<MetadataField>& metadata) {
  std::size_t bytes = 0;
  for (const MetadataField& f : metadata) {
    for (const ArenaText* text : {&f.Name, &f.Value}) {
      if (text->size() > ArenaText::kInlineBytes) bytes += text->size();
    }
  }
  if (bytes == 0) return;
  TextArena arena(bytes);
  for (MetadataField& f : metadata) {
    for (ArenaText* text : {&f.Name, &f.Value}) {
      if (text->size() > ArenaText::kInlineBytes) *text = arena.copy(*text);
    }
  }
}

Source newSource(const ParsedHit& hit) {
  Source s;
  s.Endpoint = hit.Endpoint;
  s.Index = hit.Index;
  s.ServentID = hit.ServentID;
  s.RoutePeer = hit.RoutePeer;
  s.SpeedKbps = hit.SpeedKbps;
  s.Vendor = hit.Vendor;
  s.Nickname = hit.Nickname;
  s.Metadata = hit.Metadata;
  keepOwnTexts(s.Metadata);
  return s;
}

// What a source's record keeps of it besides its key: a repeat from the same host and file
// changes the source only when it fills one of the fields marked empty here, when the
// source's metadata came unclean, or when it brings a metadata name the source lacks.
constexpr std::uint32_t kNoServentID = 1;
constexpr std::uint32_t kNoRoutePeer = 2;
constexpr std::uint32_t kNoVendor = 4;
constexpr std::uint32_t kNoNickname = 8;
constexpr std::uint32_t kNoSpeed = 16;
constexpr std::uint32_t kRawMetadata = 32;
// The record holds the names of the source's (clean) metadata.
constexpr std::uint32_t kNamesKept = 64;

// A record: this head, room for the names of the source's metadata (each a length byte and
// the name), then the source's key. Copied in and out with memcpy: records are 64-bit words.
struct sourceHead {
  std::uint32_t entry;
  std::uint32_t at;  // in the group's Sources
  std::uint32_t flags;
  std::uint32_t key_size;
  std::uint32_t names_room;  // a multiple of 8 bytes
  std::uint32_t names_size;
};
constexpr std::size_t kWord = sizeof(std::uint64_t);
constexpr std::size_t kHeadWords = sizeof(sourceHead) / kWord;
static_assert(sizeof(sourceHead) % kWord == 0);
// Room for names: enough for the usual few, more when a source comes with more, within a
// bound (a source whose names outgrow its room is checked against its metadata itself).
constexpr std::size_t kMinNamesRoom = 32;
constexpr std::size_t kMaxNamesRoom = 256;

std::size_t wordsFor(std::size_t bytes) { return (bytes + kWord - 1) / kWord; }

// The fields of a source or a hit that are empty, as kNo* flags.
template <class SourceOrHit>
std::uint32_t emptyFields(const SourceOrHit& s) {
  return (isZeroID(s.ServentID) ? kNoServentID : 0) | (s.RoutePeer.empty() ? kNoRoutePeer : 0) |
         (s.Vendor.empty() ? kNoVendor : 0) | (s.Nickname.empty() ? kNoNickname : 0) |
         (s.SpeedKbps == 0 ? kNoSpeed : 0);
}
constexpr std::uint32_t kAnyField =
    kNoServentID | kNoRoutePeer | kNoVendor | kNoNickname | kNoSpeed;

sourceHead headAt(const std::vector<std::uint64_t>& records, std::uint32_t record) {
  sourceHead head;
  std::memcpy(&head, &records[record], sizeof head);
  return head;
}

void setHead(std::vector<std::uint64_t>& records, std::uint32_t record, const sourceHead& head) {
  std::memcpy(&records[record], &head, sizeof head);
}

const char* namesAt(const std::vector<std::uint64_t>& records, std::uint32_t record) {
  return reinterpret_cast<const char*>(&records[record + kHeadWords]);
}

bool recordHasKey(const std::vector<std::uint64_t>& records, std::uint32_t record,
                  std::string_view key) {
  const sourceHead head = headAt(records, record);
  return head.key_size == key.size() &&
         std::memcmp(namesAt(records, record) + head.names_room, key.data(), key.size()) == 0;
}

// The bytes the names of `metadata` take in a record, or more than kMaxNamesRoom when they
// do not fit.
std::size_t namesBytes(const std::vector<MetadataField>& metadata) {
  std::size_t bytes = 0;
  for (const MetadataField& f : metadata) {
    if (f.Name.size() > 255) return kMaxNamesRoom + 1;
    bytes += 1 + f.Name.size();
  }
  return bytes;
}

// Writes the names of the source's `metadata` into its record when they fit; returns whether
// they did.
bool keepNames(std::vector<std::uint64_t>& records, std::uint32_t record, sourceHead& head,
               const std::vector<MetadataField>& metadata) {
  const std::size_t bytes = namesBytes(metadata);
  if (bytes > head.names_room) return false;
  auto* out = reinterpret_cast<char*>(&records[record + kHeadWords]);
  for (const MetadataField& f : metadata) {
    *out++ = static_cast<char>(f.Name.size());
    out = std::copy(f.Name.begin(), f.Name.end(), out);
  }
  head.names_size = static_cast<std::uint32_t>(bytes);
  return true;
}

// Whether every field of `metadata` is named, byte for byte, as a field the record's source
// has: then a merge adds none of them (it skips a name the source has ignoring case). A
// false answer proves nothing: names may match ignoring case.
bool namesCover(const std::vector<std::uint64_t>& records, std::uint32_t record,
                const sourceHead& head, const std::vector<MetadataField>& metadata) {
  const char* names = namesAt(records, record);
  for (const MetadataField& f : metadata) {
    bool found = false;
    for (std::size_t i = 0; i < head.names_size && !found;) {
      const auto n = static_cast<unsigned char>(names[i]);
      found = std::string_view(names + i + 1, n) == f.Name;
      i += 1 + n;
    }
    if (!found) return false;
  }
  return true;
}

// Appends the hit's source to `g`, the entry's group, and its record under `key`; returns
// the record's number.
std::uint32_t appendSource(std::vector<std::uint64_t>& records, Group& g, std::uint32_t entry,
                           const ParsedHit& hit, std::string_view key) {
  g.Sources.push_back(newSource(hit));
  const std::size_t room =
      std::min(kMaxNamesRoom, wordsFor(std::max(kMinNamesRoom, namesBytes(hit.Metadata))) * kWord);
  sourceHead head{.entry = entry,
                  .at = static_cast<std::uint32_t>(g.Sources.size() - 1),
                  .flags = emptyFields(g.Sources.back()),
                  .key_size = static_cast<std::uint32_t>(key.size()),
                  .names_room = static_cast<std::uint32_t>(room),
                  .names_size = 0};
  const std::size_t record = records.size();
  records.resize(record + kHeadWords + room / kWord + wordsFor(key.size()));
  const auto number = static_cast<std::uint32_t>(record);
  if (!isCleanMetadata(hit.Metadata)) {
    head.flags |= kRawMetadata;
  } else if (keepNames(records, number, head, hit.Metadata)) {
    head.flags |= kNamesKept;
  }
  setHead(records, number, head);
  std::memcpy(&records[record + kHeadWords + room / kWord], key.data(), key.size());
  return number;
}

std::uint32_t hashOf(std::string_view key, std::uint64_t seed) {
  return static_cast<std::uint32_t>(HashBytes(key, seed));
}

}  // namespace

std::string_view RouteName(Route route) {
  switch (route) {
    case Route::kLinks:
      return "links";
    case Route::kGUESS:
      return "guess";
    case Route::kNone:
      break;
  }
  return "";
}

std::string groupKey(const ParsedHit& hit) {
  std::string key;
  appendGroupKey(key, hit);
  return key;
}

GroupList::Keep::~Keep() {
  std::shared_ptr<Keep> next = std::move(newer);
  // Only this chain holds `next` when its count is 1: no one can take it up meanwhile.
  while (next && next.use_count() == 1) {
    std::shared_ptr<Keep> after = std::move(next->newer);
    next = std::move(after);
  }
}

GroupList::GroupList(std::vector<Group> groups) {
  auto items = std::make_shared<Items>();
  items->keep = std::make_shared<Keep>();
  items->nodes.reserve(groups.size());
  items->keep->nodes.reserve(groups.size());
  for (Group& g : groups) {
    auto node = std::make_unique<Node>();
    node->lower_name = ToLower(g.Name);
    node->group = std::move(g);
    items->nodes.push_back(node.get());
    items->keep->nodes.push_back(std::move(node));
  }
  items_ = std::move(items);
}

const GroupList::Nodes& GroupList::nodes() const {
  static const Nodes kNone;
  return items_ ? items_->nodes : kNone;
}

bool operator==(const GroupList& a, const GroupList& b) {
  if (a.items_ == b.items_) return true;
  if (a.size() != b.size()) return false;
  const GroupList::Nodes& x = a.nodes();
  const GroupList::Nodes& y = b.nodes();
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != y[i] && x[i]->group != y[i]->group) return false;
  }
  return true;
}

namespace {

// The display order: more sources first, then names ignoring case, then keys.
bool displayBefore(const GroupList::Node* a, const GroupList::Node* b) {
  const std::size_t na = a->group.Sources.size();
  const std::size_t nb = b->group.Sources.size();
  if (na != nb) return na > nb;
  if (a->lower_name != b->lower_name) return a->lower_name < b->lower_name;
  return a->group.Key < b->group.Key;
}

}  // namespace

GroupTable::GroupTable(int maximum_groups)
    : maximum_groups_(static_cast<std::size_t>(std::max(maximum_groups, 1))),
      seed_(RandomHashSeed()) {}

GroupTable::~GroupTable() {
  if (!keep_) return;
  for (Entry& e : entries_) keep_->nodes.push_back(std::move(e.node));
}

void GroupTable::markChanged(Entry& e) {
  if (!e.changed) {
    e.changed = true;
    changed_.push_back(&e);
  }
  changed_since_list_ = true;
}

Group& GroupTable::writable(Entry& e) {
  if (e.made_at_list != lists_made_) {
    // The last list holds this node (every node was in it): the node goes with that list,
    // and the entry changes a copy.
    auto copy = std::make_unique<Node>(*e.node);
    e.listed = e.node.get();
    keep_->nodes.push_back(std::move(e.node));
    e.node = std::move(copy);
    e.made_at_list = lists_made_;
  }
  markChanged(e);
  return e.node->group;
}

void GroupTable::addSource(std::uint32_t entry, std::uint32_t hash, const ParsedHit& hit) {
  // The source count is part of the display order: the next list moves the group.
  source_index_.Insert(
      hash, appendSource(source_records_, writable(entries_[entry]), entry, hit, key_scratch_));
}

void GroupTable::refreshSource(std::uint32_t record, const ParsedHit& hit) {
  sourceHead head = headAt(source_records_, record);
  const bool raw_metadata = (head.flags & kRawMetadata) != 0;
  if ((head.flags & (kAnyField & ~emptyFields(hit))) == 0 && !raw_metadata) {
    // The usual repeat: nothing to fill, and metadata the source has (by its record's names
    // where they match byte for byte, else by its metadata itself). Nothing is copied.
    if (hit.Metadata.empty()) return;
    if ((head.flags & kNamesKept) != 0 && namesCover(source_records_, record, head, hit.Metadata))
      return;
    if (!mergeAddsFields(entries_[head.entry].node->group.Sources[head.at].Metadata,
                          hit.Metadata))
      return;
  }
  Source& s = writable(entries_[head.entry]).Sources[head.at];
  if (isZeroID(s.ServentID)) s.ServentID = hit.ServentID;
  if (s.RoutePeer.empty()) s.RoutePeer = hit.RoutePeer;
  if (s.Vendor.empty()) s.Vendor = hit.Vendor;
  if (s.Nickname.empty()) s.Nickname = hit.Nickname;
  if (s.SpeedKbps == 0) s.SpeedKbps = hit.SpeedKbps;
  if (raw_metadata) {
    s.Metadata = mergeMetadataFields(s.Metadata, hit.Metadata);
  } else {
    // Merging into a clean list keeps it as it is and appends: no new list needed.
    mergeInto(s.Metadata, hit.Metadata);
  }
  keepOwnTexts(s.Metadata);
  head.flags = emptyFields(s);
  if (keepNames(source_records_, record, head, s.Metadata)) head.flags |= kNamesKept;
  setHead(source_records_, record, head);
}

void GroupTable::mergeHit(const ParsedHit& hit) {
  // The source key first: a known source needs nothing else.
  std::string& group_key = group_scratch_;
  group_key.clear();
  appendGroupKey(group_key, hit);
  key_scratch_.clear();
  appendDecimal(key_scratch_, static_cast<std::uint32_t>(group_key.size()));
  key_scratch_ += ':';
  key_scratch_ += group_key;
  appendSourceKey(key_scratch_, hit.Endpoint, hit.Index);
  const std::uint32_t source_hash = hashOf(key_scratch_, seed_);
  if (const std::size_t at = source_index_.Find(
          source_hash,
          [&](std::uint32_t r) { return recordHasKey(source_records_, r, key_scratch_); });
      at != FlatIndex::kNone) {
    refreshSource(source_index_.NumberAt(at), hit);
    return;
  }
  const std::uint32_t group_hash = hashOf(group_key, seed_);
  if (const std::size_t at = entry_index_.Find(
          group_hash, [&](std::uint32_t n) { return entries_[n].node->group.Key == group_key; });
      at != FlatIndex::kNone) {
    addSource(entry_index_.NumberAt(at), source_hash, hit);
    return;
  }
  // A full table drops results of new keys; they stay counted as raw results.
  if (entries_.size() >= maximum_groups_) return;
  const auto number = static_cast<std::uint32_t>(entries_.size());
  Entry& created = entries_.emplace_back();
  created.node = std::make_unique<Node>();
  Group& group = created.node->group;
  group.Key = group_key;
  group.Name = hit.Name;
  group.Size = hit.Size;
  group.SHA1 = hit.SHA1;
  created.node->lower_name = ToLower(hit.Name);
  created.made_at_list = lists_made_;
  entry_index_.Insert(group_hash, number);
  source_index_.Insert(source_hash, appendSource(source_records_, group, number, hit, key_scratch_));
  markChanged(created);
}

std::vector<Group> GroupTable::sortedGroups() const {
  std::vector<const Node*> order;
  order.reserve(entries_.size());
  for (const Entry& e : entries_) order.push_back(e.node.get());
  std::sort(order.begin(), order.end(), displayBefore);
  std::vector<Group> out;
  out.reserve(order.size());
  for (const Node* n : order) out.push_back(n->group);
  return out;
}

GroupList GroupTable::sharedGroups() {
  if (!changed_since_list_) return last_list_;
  // The last list without the nodes replaced since, with the entries' nodes that changed or
  // came since put in at their places: the rest of the list keeps its order.
  std::vector<const Node*> gone, added;
  for (Entry* e : changed_) {
    if (e->listed != nullptr) gone.push_back(e->listed);
    added.push_back(e->node.get());
    e->listed = nullptr;
    e->changed = false;
  }
  changed_.clear();
  std::sort(gone.begin(), gone.end(), displayBefore);
  std::sort(added.begin(), added.end(), displayBefore);
  const GroupList::Nodes& last = last_list_.nodes();
  auto placeIn = [&last](const Node* n) {
    return static_cast<std::size_t>(std::lower_bound(last.begin(), last.end(), n, displayBefore) -
                                    last.begin());
  };
  std::vector<std::size_t> gone_at;
  gone_at.reserve(gone.size());
  for (const Node* n : gone) gone_at.push_back(placeIn(n));

  auto items = std::make_shared<GroupList::Items>();
  GroupList::Nodes& out = items->nodes;
  out.swap(spare_);
  out.clear();
  out.reserve(last.size() - gone.size() + added.size());
  std::size_t from = 0;  // the next node of `last` to copy
  std::size_t skip = 0;  // the next of gone_at
  auto copyTo = [&](std::size_t end) {
    while (from < end) {
      const bool gone_here = skip < gone_at.size() && gone_at[skip] < end;
      const std::size_t stop = gone_here ? gone_at[skip] : end;
      out.insert(out.end(), last.begin() + static_cast<std::ptrdiff_t>(from),
                 last.begin() + static_cast<std::ptrdiff_t>(stop));
      from = stop;
      if (gone_here) {
        ++from;
        ++skip;
      }
    }
  };
  for (const Node* n : added) {
    copyTo(placeIn(n));
    out.push_back(n);
  }
  copyTo(last.size());

  auto keep = std::make_shared<GroupList::Keep>();
  if (keep_) keep_->newer = keep;
  keep_ = keep;
  items->keep = std::move(keep);
  GroupList previous = std::exchange(last_list_, GroupList(std::move(items)));
  // When no one else holds the previous list, its room makes the next one: a list of
  // thousands of groups is not asked of the allocator again on every message.
  if (previous.items_ && previous.items_.use_count() == 1) {
    // Pairs with the release of the last other holder's count: its reads came before.
    std::atomic_thread_fence(std::memory_order_acquire);
    spare_.swap(const_cast<GroupList::Items&>(*previous.items_).nodes);
  }
  ++lists_made_;
  changed_since_list_ = false;
  return last_list_;
}

}  // namespace marlix::search
