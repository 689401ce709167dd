// The grouped results of a search as the service's callers show them, and the one merge of two
// sightings of them: a search's results with the results known before it (the seed of a search
// for a SHA-1), or any two lists of results of the same files. The group table merges the hits
// of one search into groups (service_report.h); this merges what was already grouped, by the
// same identity of a source.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace marlix::search {

// At most this many endpoints and client names, source details, and metadata pairs of a
// source are kept when results are merged or built.
inline constexpr std::size_t kMaxResultEndpoints = 8;
inline constexpr std::size_t kMaxResultClients = 8;
inline constexpr std::size_t kMaxResultSourceDetails = 64;
inline constexpr std::size_t kMaxSourceMetadata = 32;

struct ResultMetadata {
  std::string name{};
  std::string value{};

  friend bool operator==(const ResultMetadata&, const ResultMetadata&) = default;
};

struct ResultSource {
  std::string endpoint{};
  std::uint32_t index = 0;
  std::string id{};        // servent ID, upper-case hexadecimal; empty when unknown
  std::string client{};    // client name
  std::string nickname{};  // empty when none was given
  std::vector<ResultMetadata> metadata{};

  friend bool operator==(const ResultSource&, const ResultSource&) = default;
};

// One file: the results that share a key (see ResultKey).
struct ResultRecord {
  std::int64_t rank = 0;
  std::string content_id{};  // "SHA1:SIZE", or empty
  std::string name{};
  std::int64_t size = 0;
  std::string sha1{};
  std::int64_t sources = 0;  // all sources, not only those listed
  std::vector<std::string> endpoints{};
  std::vector<std::string> clients{};
  std::vector<ResultSource> source_details{};
  bool owned = false;
  bool downloadable = false;

  friend bool operator==(const ResultRecord&, const ResultRecord&) = default;
};

// The key under which results are told apart: the content ID when there is one, else the
// upper-cased SHA-1, ":", the size and ":" and the lower-cased name.
std::string ResultKey(const ResultRecord& r);

// Whether two results show the same thing: every field but the rank, lists compared entry
// by entry, texts byte for byte.
bool SameResultContent(const ResultRecord& a, const ResultRecord& b);

// The entries of `existing` then `incoming`, trimmed, blank ones and those equal ignoring
// case to one already taken skipped, until `limit` are taken (0 or less: no limit).
std::vector<std::string> MergeStrings(std::span<const std::string> existing,
                                      std::span<const std::string> incoming, std::ptrdiff_t limit);

// Metadata pairs of `existing` then `incoming`, each side trimmed; a pair with a blank side,
// or whose name (ignoring case) is already taken, is skipped; at most `limit`.
std::vector<ResultMetadata> MergeResultMetadata(std::span<const ResultMetadata> existing,
                                                std::span<const ResultMetadata> incoming,
                                                std::ptrdiff_t limit);

// Sources of `existing` then `incoming`, normalised (texts trimmed, the ID upper-cased) and
// merged by endpoint and index, as the group table tells its sources apart; a source with a
// blank endpoint by index, ID and client ignoring case. A later source fills the blank texts
// of the one kept and merges its metadata. The walk stops once `limit` sources are taken:
// later ones are not looked at.
std::vector<ResultSource> MergeResultSources(std::span<const ResultSource> existing,
                                             std::span<const ResultSource> incoming,
                                             std::ptrdiff_t limit);

// Merges `later`, a sighting of the same file (same ResultKey), into `kept`: the name, SHA-1
// and size are the later sighting's where it gives them (the network's name over the one the
// catalog kept); ownership is the later sighting's, and the file is downloadable when either
// sighting was and the later one is not owned; endpoints, clients and sources are the
// union in order; the count is the largest given, and never below the lists' lengths.
void MergeResultInto(ResultRecord& kept, const ResultRecord& later);

// The results of `earlier`, then those of `later`, merged by ResultKey in the order keys
// first appear.
std::vector<ResultRecord> MergeResults(std::span<const ResultRecord> earlier,
                                       std::span<const ResultRecord> later);

}  // namespace marlix::search
