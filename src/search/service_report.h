// The results of one search as the service hands them to its caller (Report, Group,
// Source), and the group table that merges decoded hits into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "gnutella/message.h"
#include "search/query_hit.h"

namespace marlix::search {

// One host offering a group's file.
struct Source {
  std::string Endpoint;  // endpoint text of the host
  std::uint32_t Index = 0;
  gnutella::MessageID ServentID{};
  std::string RoutePeer;  // the connection or UDP sender the hit came by
  std::uint32_t SpeedKbps = 0;
  std::string Vendor;
  std::string Nickname;
  std::vector<MetadataField> Metadata;

  friend bool operator==(const Source&, const Source&) = default;
};

// One file: results that share a key (see groupKey).
struct Group {
  std::string Key;
  std::string Name;  // the first result's name, as received
  std::uint32_t Size = 0;
  std::string SHA1;             // the first result's SHA-1, empty when it had none
  std::vector<Source> Sources;  // in order of first arrival

  friend bool operator==(const Group&, const Group&) = default;
};

// Progress or end of one search. Every report handed out is the receiver's own copy.
struct Report {
  std::string Query;  // trimmed; "WhatIsNewXOXO" for What's New
  gnutella::MessageID QueryID{};
  Time StartedAt{};    // when the search was registered
  Time CompletedAt{};  // zero in progressive reports
  int SentPeers = 0;   // peers or GUESS hosts the query reached
  int QueryHitPackets = 0;
  int RawResults = 0;  // results in those packets, before grouping
  int MalformedHits = 0;
  std::uint64_t DroppedInbound = 0;  // hits that found the inbox full
  std::vector<Group> Groups;         // in display order

  friend bool operator==(const Report&, const Report&) = default;
};

// ---- Internal steps, exposed for tests, the benchmark and the service's own files ----

// "sha1:<SHA1>:<size>" for a result with a SHA-1, else "legacy:<size>:<name trimmed and
// lower-cased>": the same SHA-1 with two sizes makes two groups, and results without one
// group by size and name ignoring case.
std::string groupKey(const ParsedHit& hit);

// The groups of one search.
// Thread-safety: none; a table belongs to the thread running its search.
class GroupTable {
 public:
  // REQUIRES: maximum_groups >= 1.
  explicit GroupTable(int maximum_groups);

  // Adds one result: to the group of its key, or to a new group while fewer than the
  // maximum exist (else it is dropped). A source with the same endpoint and index as an
  // existing one only fills that source's empty fields and merges its metadata.
  void mergeHit(const ParsedHit& hit);

  // A copy of every group in display order: more sources first, then names ignoring case,
  // then keys. (Names that differ only in case have no prescribed order; ordering them by
  // key keeps the comparison a strict weak order, which std::sort needs.)
  std::vector<Group> sortedGroups() const;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Group group;
    std::string lower_name;  // sort key, computed once: a group's name never changes
    // "<endpoint>\n<index>" -> position in group.Sources.
    std::unordered_map<std::string, std::size_t> source_at;
  };

  const std::size_t maximum_groups_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> entry_at_;  // key -> position in entries_
};

}  // namespace marlix::search
