// The results of one search as the service hands them to its caller (Report, Group,
// Source), and the group table that merges decoded hits into them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/flat_index.h"
#include "base/shared_text.h"
#include "gnutella/message.h"
#include "search/query_hit.h"
#include "search/source_list.h"

namespace marlix::search {

// One file: results that share a key (see groupKey). Copies share its texts and sources
// (see SourceList): a group changed by a merge is a copy with one source more or one
// source changed, made in time proportional to that change.
struct Group {
  SharedText Key;
  SharedText Name;  // the first result's name, as received
  std::uint32_t Size = 0;
  SharedText SHA1;     // the first result's SHA-1, empty when it had none
  SourceList Sources;  // in order of first arrival

  friend bool operator==(const Group&, const Group&) = default;
};

// The groups of one report, in display order. Copies share the groups, which never change
// once a list holds them (the table copies a group before changing one it handed out), so
// copying a report of 5,000 groups copies one pointer. Reading it is reading a vector of
// groups; comparing two lists compares the groups.
//
// A list the table hands out is a version: the pointers of an earlier list in order (its
// base) and the groups changed since, as a log the versions of one base share. The list of
// pointers in order is made when the version is first read, once, so a search that
// publishes after every message pays for what changed, and the reader for what it reads.
// Thread-safety: immutable as seen from outside; safe to read and copy from any thread.
class GroupList {
 public:
  // A group as lists hold it, with its name lower-cased (the display order's key).
  struct Node {
    Group group;
    SharedText lower_name;
  };
  // The nodes a table replaced after it made a list: its later lists no longer hold them,
  // but that list (and older ones) may. Each list's Keep holds the next list's, so a list
  // keeps alive every node it holds however many lists later the table replaced it.
  struct Keep {
    Keep() = default;
    Keep(const Keep&) = delete;
    Keep& operator=(const Keep&) = delete;
    // Lets go of the newer ones one after another, not by recursion: a list kept while
    // thousands were made after it would otherwise end on a deep stack.
    ~Keep();

    std::vector<std::unique_ptr<const Node>> nodes;
    std::shared_ptr<Keep> newer;
  };
  using Nodes = std::vector<const Node*>;
  // A group changed between two versions: its node in the later one, its node in the
  // earlier one (null when it is new), and the table's number for it.
  struct Change {
    const Node* node;
    const Node* before;
    std::uint32_t entry;
  };
  // A base and the log of the versions made on it. The table appends to the log past the
  // end every version made so far reads, and never writes what a version reads.
  struct Epoch {
    std::shared_ptr<const Nodes> base;  // in display order
    std::unique_ptr<Change[]> log;
    std::size_t capacity = 0;  // of log
    // The Keep of the list the base was taken from: every node replaced since is in its
    // chain.
    std::shared_ptr<Keep> keep;
  };
  // One version: its epoch's base and the first `length` changes of its log, which the
  // table or `epoch->keep`'s chain owns.
  struct Items {
    std::shared_ptr<Epoch> epoch;
    std::size_t length = 0;
    std::size_t size = 0;  // groups
    // The pointers in order: made once, on the first read (the base itself for a version
    // with no changes). `ready` tells, with acquire, that `flat` is set.
    mutable std::once_flag once;
    mutable std::shared_ptr<const Nodes> flat;
    mutable std::atomic<bool> ready{false};
  };

  // A random-access iterator over the groups (read-only).
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Group;
    using difference_type = std::ptrdiff_t;
    using pointer = const Group*;
    using reference = const Group&;

    const_iterator() = default;
    explicit const_iterator(Nodes::const_iterator at) : at_(at) {}

    reference operator*() const { return (*at_)->group; }
    pointer operator->() const { return &(*at_)->group; }
    reference operator[](difference_type n) const { return at_[n]->group; }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() { return --at_, *this; }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) { return at_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return at_ -= n, *this; }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return a.at_ - b.at_;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;
    friend auto operator<=>(const const_iterator&, const const_iterator&) = default;

   private:
    Nodes::const_iterator at_{};
  };
  using iterator = const_iterator;
  using value_type = Group;
  using size_type = std::size_t;

  GroupList() = default;
  // Shares copies of `groups`.
  explicit GroupList(std::vector<Group> groups);

  std::size_t size() const { return items_ ? items_->size : 0; }
  bool empty() const { return size() == 0; }
  // REQUIRES: i < size().
  const Group& operator[](std::size_t i) const { return nodes()[i]->group; }
  const Group& front() const { return nodes().front()->group; }
  const Group& back() const { return nodes().back()->group; }
  const_iterator begin() const { return const_iterator(nodes().begin()); }
  const_iterator end() const { return const_iterator(nodes().end()); }

  friend bool operator==(const GroupList& a, const GroupList& b);

 private:
  friend class GroupTable;
  // REQUIRES: no node is null; the table or the epoch's keep owns every node.
  explicit GroupList(std::shared_ptr<const Items> items) : items_(std::move(items)) {}
  // The pointers in display order, made on the first call.
  const Nodes& nodes() const;

  std::shared_ptr<const Items> items_;  // null: no groups
};

// How a search's query went out.
enum class Route : std::uint8_t {
  kNone,   // not (yet): waiting for proven ultrapeers, or it reached nobody
  kLinks,  // over the node's Gnutella links: broadcast as a leaf, dynamic as an ultrapeer
  kGUESS,  // over UDP, to ultrapeers one by one
};

// "", "links" or "guess", as reports and records name a route.
std::string_view RouteName(Route route);

// Progress or end of one search. Every report handed out is the receiver's own copy; the
// groups in it are shared but never change.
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
  GroupList Groups;                  // in display order
  Route SentOver = Route::kNone;     // how the query went out
  // The wait for proven ultrapeers before a search over the links, at its last look: reported
  // while it lasts (WaitingForPeers) and when it gave up (not waiting, nothing sent); all zero
  // once the query went out and for a search that did not wait.
  bool WaitingForPeers = false;
  int ProvenPeers = 0;
  int RequiredPeers = 0;
  // A text kept off the links by the reissue window and sent over GUESS instead: when it may go
  // out over the links again. Zero otherwise.
  Time ClassicHeldUntil{};

  friend bool operator==(const Report&, const Report&) = default;
};

// ---- Internal steps, exposed for tests, the benchmark and the service's own files ----

// "sha1:<SHA1>:<size>" for a result with a SHA-1, else "legacy:<size>:<name trimmed and
// lower-cased>": the same SHA-1 with two sizes makes two groups, and results without one
// group by size and name ignoring case.
std::string groupKey(const ParsedHit& hit);

// Words handed out a run at a time, in blocks that never move: what the group table keeps
// per source. A table only grows; a vector of the words would copy them all, and touch
// fresh memory twice, each time it doubled.
class WordBlocks {
 public:
  static constexpr unsigned kShift = 13;
  static constexpr std::size_t kBlockWords = std::size_t{1} << kShift;  // 64 KiB

  // `words` zeroed words in one run; the number of the first.
  std::uint32_t add(std::size_t words);
  // REQUIRES: `word` lies in a run add() handed out.
  std::uint64_t& operator[](std::uint32_t word) {
    return blocks_[word >> kShift][word & (kBlockWords - 1)];
  }
  const std::uint64_t& operator[](std::uint32_t word) const {
    return blocks_[word >> kShift][word & (kBlockWords - 1)];
  }

 private:
  std::vector<std::unique_ptr<std::uint64_t[]>> owned_;
  std::vector<std::uint64_t*> blocks_;  // into owned_
  std::size_t used_ = kBlockWords;      // words of the last block handed out
};

// The groups of one search.
// Thread-safety: none; a table belongs to the thread running its search. The lists it hands
// out (sharedGroups) may be read on any thread.
class GroupTable {
 public:
  // REQUIRES: maximum_groups >= 1.
  explicit GroupTable(int maximum_groups);
  GroupTable(const GroupTable&) = delete;
  GroupTable& operator=(const GroupTable&) = delete;
  // Lists handed out keep their groups.
  ~GroupTable();

  // Adds one result: to the group of its key, or to a new group while fewer than the
  // maximum exist (else it is dropped). A source with the same endpoint and index as an
  // existing one only fills that source's empty fields and merges its metadata.
  void mergeHit(const ParsedHit& hit);

  // A copy of every group in display order: more sources first, then names ignoring case,
  // then keys. (Names that differ only in case have no prescribed order; ordering them by
  // key keeps the comparison a strict weak order.)
  std::vector<Group> sortedGroups() const;

  // The same groups in the same order, shared with the table: the groups are not copied,
  // and the list is the previous one again when nothing changed since. A group the table
  // changes later is copied first, so the list never changes. Costs what changed since the
  // last list (see GroupList): the order is made when the list is read, from the last list
  // read or from a base the table makes itself once the changes since it pile up.
  GroupList sharedGroups();

  std::size_t size() const { return entries_.size(); }

 private:
  using Node = GroupList::Node;
  struct Entry {
    std::unique_ptr<Node> node;
    // lists_made_ when `node` was made: an older value means a handed-out list shares it.
    std::uint64_t made_at_list = 0;
    // The node the last list holds for this entry, when a change since replaced it.
    const Node* listed = nullptr;
    bool changed = false;  // in changed_
    std::uint32_t number = 0;  // in entries_
    // The group's key in group_keys_: a look-up reads it there, not through the node.
    std::uint32_t key_at = 0;
    std::uint32_t key_size = 0;
  };

  // The entry's group, copied first when a handed-out list shares it (the copy shares the
  // group's texts and sources).
  Group& writable(Entry& e);
  void markChanged(Entry& e);
  // Appends the source and its record; key_scratch_ holds its source key, of hash `hash`.
  void addSource(std::uint32_t entry, std::uint32_t hash, const ParsedHit& hit);
  // `record` is the source's record in source_records_.
  void refreshSource(std::uint32_t record, const ParsedHit& hit);

  const std::size_t maximum_groups_;
  const std::uint64_t seed_;   // of the indexes' hashes: peers cannot choose keys that collide
  std::deque<Entry> entries_;  // stable addresses
  std::string group_keys_;     // the entries' keys, one after another
  // Entry numbers by group key (checked against the group's own).
  FlatIndex entry_index_;
  // A record per source, appended as sources come: its entry number, its position in the
  // group's Sources, what a repeat could fill in (the empty fields, whether the metadata
  // came as the hit had it and may hold fields a merge drops), the names of its metadata
  // when they fit, then its key (the group's key, its length first, then
  // "<endpoint>\n<index>"). The checks of the usual repeat read the record and nothing
  // beside it.
  WordBlocks source_records_;
  // Records (their first word in source_records_) by source key: a result from a known
  // source takes one look-up.
  FlatIndex source_index_;
  std::uint64_t lists_made_ = 0;
  GroupList last_list_;
  std::shared_ptr<GroupList::Keep> keep_;  // the last list's
  std::vector<Entry*> changed_;            // entries made or changed since the last list
  std::shared_ptr<GroupList::Epoch> epoch_;  // the last list's
  std::size_t logged_ = 0;                   // changes in epoch_'s log
  std::vector<GroupList::Change> changes_;   // room for one list's changes
  bool changed_since_list_ = false;
  std::string key_scratch_;    // look-up keys are built here, so a known hit allocates nothing
  std::string group_scratch_;  // the group key, built here for the same reason
};

}  // namespace marlix::search
