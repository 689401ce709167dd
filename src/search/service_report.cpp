#include "search/service_report.h"

#include <algorithm>
#include <charconv>
#include <iterator>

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
  return s;
}

// Whether the same host and file seen again fills anything the earlier hits left empty.
// Most repeated hits change nothing, and then the group is neither copied nor marked changed.
bool refreshChanges(const Source& s, bool raw_metadata, const ParsedHit& hit) {
  if (isZeroID(s.ServentID) && !isZeroID(hit.ServentID)) return true;
  if (s.RoutePeer.empty() && !hit.RoutePeer.empty()) return true;
  if (s.Vendor.empty() && !hit.Vendor.empty()) return true;
  if (s.Nickname.empty() && !hit.Nickname.empty()) return true;
  if (s.SpeedKbps == 0 && hit.SpeedKbps != 0) return true;
  return raw_metadata || mergeAddsFields(s.Metadata, hit.Metadata);
}

}  // namespace

std::string groupKey(const ParsedHit& hit) {
  std::string key;
  appendGroupKey(key, hit);
  return key;
}

GroupList::GroupList(std::vector<Group> groups) {
  auto items = std::make_shared<Items>();
  items->reserve(groups.size());
  for (Group& g : groups) items->push_back(std::make_shared<const Group>(std::move(g)));
  items_ = std::move(items);
}

bool operator==(const GroupList& a, const GroupList& b) {
  if (a.items_ == b.items_) return true;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = (*a.items_)[i];
    const auto& y = (*b.items_)[i];
    if (x != y && *x != *y) return false;
  }
  return true;
}

bool GroupTable::DisplayOrder::operator()(const Entry* a, const Entry* b) const {
  const std::size_t na = a->group->Sources.size();
  const std::size_t nb = b->group->Sources.size();
  if (na != nb) return na > nb;
  if (a->lower_name != b->lower_name) return a->lower_name < b->lower_name;
  return a->group->Key < b->group->Key;
}

GroupTable::GroupTable(int maximum_groups)
    : maximum_groups_(static_cast<std::size_t>(std::max(maximum_groups, 1))) {}

Group& GroupTable::writable(Entry& e) {
  if (e.made_at_list != lists_made_) {
    e.group = std::make_shared<Group>(*e.group);
    e.made_at_list = lists_made_;
  }
  changed_since_list_ = true;
  return *e.group;
}

void GroupTable::addSource(std::uint32_t entry, const ParsedHit& hit) {
  Entry& e = entries_[entry];
  // The source count is part of the display order: the entry leaves the order while it
  // changes and goes back in at its new place.
  auto node = order_.extract(e.place);
  Group& g = writable(e);
  source_at_.emplace(key_scratch_, std::uint64_t{entry} << 32 | g.Sources.size() |
                                       (isCleanMetadata(hit.Metadata) ? 0 : kRawMetadata));
  g.Sources.push_back(newSource(hit));
  e.place = order_.insert(std::move(node)).position;
}

void GroupTable::refreshSource(std::uint64_t& place, const ParsedHit& hit) {
  Entry& e = entries_[place >> 32];
  const std::size_t at = place & (kRawMetadata - 1);
  const bool raw_metadata = (place & kRawMetadata) != 0;
  if (!refreshChanges(e.group->Sources[at], raw_metadata, hit)) return;
  Source& s = writable(e).Sources[at];
  if (isZeroID(s.ServentID)) s.ServentID = hit.ServentID;
  if (s.RoutePeer.empty()) s.RoutePeer = hit.RoutePeer;
  if (s.Vendor.empty()) s.Vendor = hit.Vendor;
  if (s.Nickname.empty()) s.Nickname = hit.Nickname;
  if (s.SpeedKbps == 0) s.SpeedKbps = hit.SpeedKbps;
  if (raw_metadata) {
    s.Metadata = mergeMetadataFields(s.Metadata, hit.Metadata);
    place &= ~kRawMetadata;
  } else {
    // Merging into a clean list keeps it as it is and appends: no new list needed.
    mergeInto(s.Metadata, hit.Metadata);
  }
}

void GroupTable::mergeHit(const ParsedHit& hit) {
  // The source key first: a known source needs nothing else.
  std::string group_key = std::move(group_scratch_);
  group_key.clear();
  appendGroupKey(group_key, hit);
  key_scratch_.clear();
  appendDecimal(key_scratch_, static_cast<std::uint32_t>(group_key.size()));
  key_scratch_ += ':';
  key_scratch_ += group_key;
  appendSourceKey(key_scratch_, hit.Endpoint, hit.Index);
  if (auto at = source_at_.find(key_scratch_); at != source_at_.end()) {
    refreshSource(at->second, hit);
    group_scratch_ = std::move(group_key);
    return;
  }
  if (auto found = entry_at_.find(group_key); found != entry_at_.end()) {
    addSource(found->second, hit);
    group_scratch_ = std::move(group_key);
    return;
  }
  // A full table drops results of new keys; they stay counted as raw results.
  if (entries_.size() >= maximum_groups_) {
    group_scratch_ = std::move(group_key);
    return;
  }
  const auto number = static_cast<std::uint32_t>(entries_.size());
  Entry& created = entries_.emplace_back();
  auto group = std::make_shared<Group>();
  group->Key = group_key;
  group->Name = hit.Name;
  group->Size = hit.Size;
  group->SHA1 = hit.SHA1;
  created.group = std::move(group);
  created.made_at_list = lists_made_;
  created.lower_name = ToLower(hit.Name);
  entry_at_.emplace(std::move(group_key), number);
  source_at_.emplace(key_scratch_, std::uint64_t{number} << 32 |
                                       (isCleanMetadata(hit.Metadata) ? 0 : kRawMetadata));
  created.group->Sources.push_back(newSource(hit));
  created.place = order_.insert(&created).first;
  changed_since_list_ = true;
}

std::vector<Group> GroupTable::sortedGroups() const {
  std::vector<Group> out;
  out.reserve(order_.size());
  for (const Entry* e : order_) out.push_back(*e->group);
  return out;
}

GroupList GroupTable::sharedGroups() {
  if (!changed_since_list_) return last_list_;
  auto items = std::make_shared<GroupList::Items>();
  items->reserve(order_.size());
  for (const Entry* e : order_) items->push_back(e->group);
  last_list_ = GroupList(std::move(items));
  ++lists_made_;
  changed_since_list_ = false;
  return last_list_;
}

}  // namespace marlix::search
