#include "search/service_report.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace marlix::search {

namespace {

bool isZeroID(const gnutella::MessageID& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

std::string sourceKey(std::string_view endpoint, std::uint32_t index) {
  return fmt::format("{}\n{}", endpoint, index);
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

// The same host and file seen again: fill what the earlier hits left empty.
void refreshSource(Source& s, const ParsedHit& hit) {
  if (isZeroID(s.ServentID)) s.ServentID = hit.ServentID;
  if (s.RoutePeer.empty()) s.RoutePeer = hit.RoutePeer;
  if (s.Vendor.empty()) s.Vendor = hit.Vendor;
  if (s.Nickname.empty()) s.Nickname = hit.Nickname;
  if (s.SpeedKbps == 0) s.SpeedKbps = hit.SpeedKbps;
  s.Metadata = mergeMetadataFields(s.Metadata, hit.Metadata);
}

}  // namespace

std::string groupKey(const ParsedHit& hit) {
  if (!hit.SHA1.empty()) return fmt::format("sha1:{}:{}", hit.SHA1, hit.Size);
  return fmt::format("legacy:{}:{}", hit.Size, ToLower(TrimSpace(hit.Name)));
}

GroupTable::GroupTable(int maximum_groups)
    : maximum_groups_(static_cast<std::size_t>(std::max(maximum_groups, 1))) {}

void GroupTable::mergeHit(const ParsedHit& hit) {
  std::string key = groupKey(hit);
  auto found = entry_at_.find(key);
  Entry* entry = nullptr;
  if (found != entry_at_.end()) {
    entry = &entries_[found->second];
  } else {
    // A full table drops results of new keys; they stay counted as raw results.
    if (entries_.size() >= maximum_groups_) return;
    entry_at_.emplace(key, entries_.size());
    Entry& created = entries_.emplace_back();
    created.group.Key = std::move(key);
    created.group.Name = hit.Name;
    created.group.Size = hit.Size;
    created.group.SHA1 = hit.SHA1;
    created.lower_name = ToLower(hit.Name);
    entry = &created;
  }

  auto [at, inserted] =
      entry->source_at.try_emplace(sourceKey(hit.Endpoint, hit.Index), entry->group.Sources.size());
  if (inserted) {
    entry->group.Sources.push_back(newSource(hit));
  } else {
    refreshSource(entry->group.Sources[at->second], hit);
  }
}

std::vector<Group> GroupTable::sortedGroups() const {
  // Order pointers first, then copy once: cheaper than sorting the copies themselves.
  std::vector<const Entry*> order;
  order.reserve(entries_.size());
  for (const Entry& e : entries_) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    const std::size_t na = a->group.Sources.size();
    const std::size_t nb = b->group.Sources.size();
    if (na != nb) return na > nb;
    if (a->lower_name != b->lower_name) return a->lower_name < b->lower_name;
    return a->group.Key < b->group.Key;
  });
  std::vector<Group> out;
  out.reserve(order.size());
  for (const Entry* e : order) out.push_back(e->group);
  return out;
}

}  // namespace marlix::search
