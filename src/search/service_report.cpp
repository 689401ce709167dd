#include "search/service_report.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <iterator>
#include <span>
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

sourceHead headAt(const WordBlocks& records, std::uint32_t record) {
  sourceHead head;
  std::memcpy(&head, &records[record], sizeof head);
  return head;
}

void setHead(WordBlocks& records, std::uint32_t record, const sourceHead& head) {
  std::memcpy(&records[record], &head, sizeof head);
}

const char* namesAt(const WordBlocks& records, std::uint32_t record) {
  return reinterpret_cast<const char*>(&records[record + kHeadWords]);
}

bool recordHasKey(const WordBlocks& records, std::uint32_t record, std::string_view key) {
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
bool keepNames(WordBlocks& records, std::uint32_t record, sourceHead& head,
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
bool namesCover(const WordBlocks& records, std::uint32_t record, const sourceHead& head,
                const std::vector<MetadataField>& metadata) {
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
std::uint32_t appendSource(WordBlocks& records, Group& g, std::uint32_t entry, const ParsedHit& hit,
                           std::string_view key) {
  Source source = newSource(hit);
  const std::uint32_t empty = emptyFields(source);
  g.Sources.push_back(std::move(source));
  const std::size_t room =
      std::min(kMaxNamesRoom, wordsFor(std::max(kMinNamesRoom, namesBytes(hit.Metadata))) * kWord);
  sourceHead head{.entry = entry,
                  .at = static_cast<std::uint32_t>(g.Sources.size() - 1),
                  .flags = empty,
                  .key_size = static_cast<std::uint32_t>(key.size()),
                  .names_room = static_cast<std::uint32_t>(room),
                  .names_size = 0};
  const std::uint32_t number = records.add(kHeadWords + room / kWord + wordsFor(key.size()));
  if (!isCleanMetadata(hit.Metadata)) {
    head.flags |= kRawMetadata;
  } else if (keepNames(records, number, head, hit.Metadata)) {
    head.flags |= kNamesKept;
  }
  setHead(records, number, head);
  std::memcpy(&records[number + kHeadWords + room / kWord], key.data(), key.size());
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

std::uint32_t WordBlocks::add(std::size_t words) {
  if (used_ + words > kBlockWords) {
    // A run longer than a block gets blocks of its own, one allocation listed as several.
    const std::size_t blocks = std::max<std::size_t>(1, (words + kBlockWords - 1) / kBlockWords);
    owned_.push_back(std::make_unique_for_overwrite<std::uint64_t[]>(blocks * kBlockWords));
    for (std::size_t b = 0; b < blocks; ++b)
      blocks_.push_back(owned_.back().get() + b * kBlockWords);
    used_ = 0;
  }
  const std::uint64_t first = ((blocks_.size() - 1) << kShift) + used_;
  std::fill_n(&(*this)[static_cast<std::uint32_t>(first)], words, 0);
  used_ += words;
  // A long run leaves its last block taken: the next run starts a block.
  if (used_ > kBlockWords) used_ = kBlockWords;
  return static_cast<std::uint32_t>(first);
}

GroupList::Keep::~Keep() {
  std::shared_ptr<Keep> next = std::move(newer);
  // Only this chain holds `next` when its count is 1: no one can take it up meanwhile.
  while (next && next.use_count() == 1) {
    std::shared_ptr<Keep> after = std::move(next->newer);
    next = std::move(after);
  }
}

namespace {

// The display order: more sources first, then names ignoring case, then keys.
bool displayBefore(const GroupList::Node* a, const GroupList::Node* b) {
  const std::size_t na = a->group.Sources.size();
  const std::size_t nb = b->group.Sources.size();
  if (na != nb) return na > nb;
  if (a->lower_name != b->lower_name) return a->lower_name.str() < b->lower_name.str();
  return a->group.Key.str() < b->group.Key.str();
}

// The pointers in order of a version made from `base` (in display order) by `changes`, in
// the order they were made: `base` without the nodes the
// changes replaced, with the nodes they left put in at their places. The rest keeps its
// order, so this is a copy of `base` with a few look-ups per changed group.
GroupList::Nodes applyChanges(const GroupList::Nodes& base,
                              std::span<const GroupList::Change> changes) {
  // An entry's first change replaced its node in the base (none for a group new since);
  // its last change made its node in this version. Changes sorted by entry, then by when.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
  order.reserve(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i)
    order.emplace_back(changes[i].entry, static_cast<std::uint32_t>(i));
  std::sort(order.begin(), order.end());
  std::vector<const GroupList::Node*> gone, added;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const bool first = i == 0 || order[i - 1].first != order[i].first;
    const bool last = i + 1 == order.size() || order[i + 1].first != order[i].first;
    const GroupList::Change& c = changes[order[i].second];
    if (first && c.before != nullptr) gone.push_back(c.before);
    if (last) added.push_back(c.node);
  }
  std::sort(gone.begin(), gone.end(), displayBefore);
  std::sort(added.begin(), added.end(), displayBefore);
  auto placeIn = [&base](const GroupList::Node* n) {
    return static_cast<std::size_t>(std::lower_bound(base.begin(), base.end(), n, displayBefore) -
                                    base.begin());
  };
  std::vector<std::size_t> gone_at;
  gone_at.reserve(gone.size());
  for (const GroupList::Node* n : gone) gone_at.push_back(placeIn(n));

  GroupList::Nodes out;
  out.reserve(base.size() - gone.size() + added.size());
  std::size_t from = 0;  // the next node of `base` to copy
  std::size_t skip = 0;  // the next of gone_at
  auto copyTo = [&](std::size_t end) {
    while (from < end) {
      const bool gone_here = skip < gone_at.size() && gone_at[skip] < end;
      const std::size_t stop = gone_here ? gone_at[skip] : end;
      out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(from),
                 base.begin() + static_cast<std::ptrdiff_t>(stop));
      from = stop;
      if (gone_here) {
        ++from;
        ++skip;
      }
    }
  };
  for (const GroupList::Node* n : added) {
    copyTo(placeIn(n));
    out.push_back(n);
  }
  copyTo(base.size());
  return out;
}

// A version whose pointers are its epoch's base: read as it is.
std::shared_ptr<GroupList::Items> baseVersion(std::shared_ptr<GroupList::Epoch> epoch,
                                              std::size_t size) {
  auto items = std::make_shared<GroupList::Items>();
  items->flat = epoch->base;
  items->epoch = std::move(epoch);
  items->size = size;
  items->ready.store(true, std::memory_order_release);
  return items;
}

}  // namespace

GroupList::GroupList(std::vector<Group> groups) {
  auto epoch = std::make_shared<Epoch>();
  epoch->keep = std::make_shared<Keep>();
  auto base = std::make_shared<Nodes>();
  base->reserve(groups.size());
  epoch->keep->nodes.reserve(groups.size());
  for (Group& g : groups) {
    auto node = std::make_unique<Node>();
    node->lower_name = ToLower(g.Name);
    node->group = std::move(g);
    base->push_back(node.get());
    epoch->keep->nodes.push_back(std::move(node));
  }
  epoch->base = std::move(base);
  const std::size_t size = epoch->base->size();
  items_ = baseVersion(std::move(epoch), size);
}

const GroupList::Nodes& GroupList::nodes() const {
  static const Nodes kNone;
  if (!items_) return kNone;
  const Items& items = *items_;
  if (!items.ready.load(std::memory_order_acquire)) {
    std::call_once(items.once, [&items] {
      items.flat = std::make_shared<const Nodes>(
          applyChanges(*items.epoch->base, {items.epoch->log.get(), items.length}));
      items.ready.store(true, std::memory_order_release);
    });
  }
  return *items.flat;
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
    // and the entry changes a copy, which shares the group's texts and sources.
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
    const Group& group = entries_[head.entry].node->group;
    if (!mergeAddsFields(group.Sources[head.at].Metadata, hit.Metadata)) return;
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
          group_hash,
          [&](std::uint32_t n) {
            const Entry& e = entries_[n];
            return std::string_view(group_keys_).substr(e.key_at, e.key_size) == group_key;
          });
      at != FlatIndex::kNone) {
    addSource(entry_index_.NumberAt(at), source_hash, hit);
    return;
  }
  // A full table drops results of new keys; they stay counted as raw results.
  if (entries_.size() >= maximum_groups_) return;
  const auto number = static_cast<std::uint32_t>(entries_.size());
  Entry& created = entries_.emplace_back();
  created.number = number;
  created.key_at = static_cast<std::uint32_t>(group_keys_.size());
  created.key_size = static_cast<std::uint32_t>(group_key.size());
  group_keys_ += group_key;
  created.node = std::make_unique<Node>();
  // The group's texts in one block with one count: a copy of the group (each change after a
  // list took it) counts one reference up four times in one place.
  struct groupTexts {
    std::string key, name, sha1, lower_name;
  };
  auto block = std::make_shared<const groupTexts>(
      groupTexts{group_key, std::string(hit.Name), std::string(hit.SHA1), ToLower(hit.Name)});
  Group& group = created.node->group;
  group.Key = SharedText(block, block->key);
  group.Name = SharedText(block, block->name);
  group.Size = hit.Size;
  group.SHA1 = SharedText(block, block->sha1);
  created.node->lower_name = SharedText(block, block->lower_name);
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
  changes_.clear();
  for (Entry* e : changed_) {
    changes_.push_back({.node = e->node.get(), .before = e->listed, .entry = e->number});
    e->listed = nullptr;
    e->changed = false;
  }
  changed_.clear();

  // Nodes the table replaces from now on go with this list.
  std::shared_ptr<GroupList::Keep> previous_keep = keep_;
  keep_ = std::make_shared<GroupList::Keep>();
  if (previous_keep) previous_keep->newer = keep_;

  const GroupList::Items* last = last_list_.items_.get();
  // A log this long holds about as many look-ups as the base has pointers to copy: a
  // reader's first read would cost more than a fresh base does.
  const std::size_t capacity = std::max<std::size_t>(64, entries_.size() / 8);
  std::shared_ptr<GroupList::Items> items;
  if (last != nullptr && last->length > 0 && last->ready.load(std::memory_order_acquire) &&
      changes_.size() <= capacity) {
    // The last list was read: its pointers in order are the next base, and the changes
    // since are all a reader applies.
    epoch_ = std::make_shared<GroupList::Epoch>(
        GroupList::Epoch{.base = last->flat,
                         .log = std::make_unique_for_overwrite<GroupList::Change[]>(capacity),
                         .capacity = capacity,
                         .keep = std::move(previous_keep)});
    logged_ = 0;
  } else if (!epoch_ || logged_ + changes_.size() > epoch_->capacity) {
    // No list read since the base, and the changes piled up: the table makes a base of this
    // list itself.
    std::vector<GroupList::Change> all(epoch_ ? epoch_->log.get() : nullptr,
                                       epoch_ ? epoch_->log.get() + logged_ : nullptr);
    all.insert(all.end(), changes_.begin(), changes_.end());
    static const GroupList::Nodes kNone;
    auto base =
        std::make_shared<const GroupList::Nodes>(applyChanges(epoch_ ? *epoch_->base : kNone, all));
    epoch_ = std::make_shared<GroupList::Epoch>(
        GroupList::Epoch{.base = std::move(base),
                         .log = std::make_unique_for_overwrite<GroupList::Change[]>(capacity),
                         .capacity = capacity,
                         .keep = keep_});
    logged_ = 0;
    changes_.clear();
    items = baseVersion(epoch_, entries_.size());
  }
  if (!items) {
    std::copy(changes_.begin(), changes_.end(), epoch_->log.get() + logged_);
    logged_ += changes_.size();
    items = std::make_shared<GroupList::Items>();
    items->epoch = epoch_;
    items->length = logged_;
    items->size = entries_.size();
  }
  last_list_ = GroupList(std::move(items));
  ++lists_made_;
  changed_since_list_ = false;
  return last_list_;
}

}  // namespace marlix::search
