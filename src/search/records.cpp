/*
 * Combines search results that describe the same file into one record each, in memory and without
 * shared state. MergeResults finds duplicates by ResultKey and hands them to MergeResultInto,
 * which folds the endpoint, client and source lists together through the other merge functions.
 * Scalar fields mostly follow the later record, while list entries keep their first-seen order and
 * spelling.
 */
#include "search/records.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"

namespace marlix::search {
namespace {

// A limit of zero or less means no limit.
bool full(std::size_t taken, std::ptrdiff_t limit) {
  return limit > 0 && taken >= static_cast<std::size_t>(limit);
}

void normalizeSource(ResultSource& s) {
  s.endpoint = std::string(TrimSpace(s.endpoint));
  s.id = ToUpper(TrimSpace(s.id));
  s.client = std::string(TrimSpace(s.client));
  s.nickname = std::string(TrimSpace(s.nickname));
}

// A source with an endpoint is the file at that index of that host, whatever ID or client it
// gave, as the group table has it. Without one, only its index, ID and client tell it apart.
std::string sourceKey(const ResultSource& s) {
  if (!s.endpoint.empty()) {
    std::string key = s.endpoint;
    key += '\n';
    key += std::to_string(s.index);
    return key;
  }
  // The leading newline keeps these keys apart from endpoint keys, since a trimmed endpoint cannot
  // start with one.
  std::string key = "\n";
  key += std::to_string(s.index);
  key += '|';
  key += ToLower(s.id);
  key += '|';
  // The client counts only when the ID is blank, so one ID at one index stays a single source even
  // if its client text changes.
  if (s.id.empty()) key += ToLower(s.client);
  return key;
}

void fillBlank(std::string& kept, const std::string& later) {
  if (kept.empty()) kept = later;
}

}  // namespace

// Without a content ID, SHA-1 "abc", size 10 and name "A.txt" give "ABC:10:a.txt", so letter case
// does not split a file.
std::string ResultKey(const ResultRecord& r) {
  if (!r.content_id.empty()) return r.content_id;
  std::string key = ToUpper(r.sha1);
  key += ':';
  key += std::to_string(r.size);
  key += ':';
  key += ToLower(r.name);
  return key;
}

// Compares text exactly, so two records with equal ResultKey values can still differ here, for
// instance in the case of the name.
bool SameResultContent(const ResultRecord& a, const ResultRecord& b) {
  return a.content_id == b.content_id && a.name == b.name && a.size == b.size && a.sha1 == b.sha1 &&
         a.sources == b.sources && a.owned == b.owned && a.downloadable == b.downloadable &&
         a.endpoints == b.endpoints && a.clients == b.clients &&
         a.source_details == b.source_details;
}

// Existing entries go first and win both the spelling and the places under the limit: {"A "} with
// {"a", "b"} gives {"A", "b"}.
std::vector<std::string> MergeStrings(std::span<const std::string> existing,
                                      std::span<const std::string> incoming, std::ptrdiff_t limit) {
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  for (auto list : {existing, incoming}) {
    for (const auto& entry : list) {
      if (full(out.size(), limit)) return out;
      std::string_view text = TrimSpace(entry);
      if (text.empty() || !taken.insert(ToLower(text)).second) continue;
      out.emplace_back(text);
    }
  }
  return out;
}

std::vector<ResultMetadata> MergeResultMetadata(std::span<const ResultMetadata> existing,
                                                std::span<const ResultMetadata> incoming,
                                                std::ptrdiff_t limit) {
  std::vector<ResultMetadata> out;
  std::unordered_set<std::string> taken;
  for (auto list : {existing, incoming}) {
    for (const auto& pair : list) {
      if (full(out.size(), limit)) return out;
      std::string_view name = TrimSpace(pair.name);
      std::string_view value = TrimSpace(pair.value);
      // The value is tested before the name is recorded, so a pair with a blank value does not
      // block a later usable one.
      if (name.empty() || value.empty() || !taken.insert(ToLower(name)).second) continue;
      out.push_back({std::string(name), std::string(value)});
    }
  }
  return out;
}

std::vector<ResultSource> MergeResultSources(std::span<const ResultSource> existing,
                                             std::span<const ResultSource> incoming,
                                             std::ptrdiff_t limit) {
  std::vector<ResultSource> out;
  std::unordered_map<std::string, std::size_t> at;
  for (auto list : {existing, incoming}) {
    for (const auto& given : list) {
      ResultSource s = given;
      normalizeSource(s);
      // Stores a position rather than a pointer, because growing the vector may move its elements.
      auto [it, fresh] = at.try_emplace(sourceKey(s), out.size());
      if (!fresh) {
        ResultSource& kept = out[it->second];
        fillBlank(kept.id, s.id);
        fillBlank(kept.client, s.client);
        fillBlank(kept.nickname, s.nickname);
        kept.metadata = MergeResultMetadata(kept.metadata, s.metadata, kMaxSourceMetadata);
        continue;
      }
      s.metadata = MergeResultMetadata({}, s.metadata, kMaxSourceMetadata);
      out.push_back(std::move(s));
      // Stops at once when full, so later duplicates no longer fill blanks in the sources already
      // kept.
      if (full(out.size(), limit)) return out;
    }
  }
  return out;
}

void MergeResultInto(ResultRecord& kept, const ResultRecord& later) {
  // Reads the old downloadable flag before replacing it; a later owned record always clears it.
  kept.downloadable = !later.owned && (kept.downloadable || later.downloadable);
  kept.owned = later.owned;
  if (!later.name.empty()) kept.name = later.name;
  if (!later.sha1.empty()) kept.sha1 = later.sha1;
  if (later.size > 0) kept.size = later.size;
  kept.endpoints = MergeStrings(kept.endpoints, later.endpoints, kMaxResultEndpoints);
  kept.clients = MergeStrings(kept.clients, later.clients, kMaxResultClients);
  kept.source_details =
      MergeResultSources(kept.source_details, later.source_details, kMaxResultSourceDetails);
  // Must follow the list merges, whose sizes it reads. The maximum avoids counting repeated
  // reports twice: counts 3 and 2 with four merged endpoints and no more source details give 4.
  kept.sources = std::max({kept.sources, static_cast<std::int64_t>(kept.endpoints.size()),
                           static_cast<std::int64_t>(kept.source_details.size()), later.sources});
}

std::vector<ResultRecord> MergeResults(std::span<const ResultRecord> earlier,
                                       std::span<const ResultRecord> later) {
  std::vector<ResultRecord> out;
  out.reserve(earlier.size() + later.size());
  std::unordered_map<std::string, std::size_t> at;
  for (auto list : {earlier, later}) {
    for (const auto& r : list) {
      auto [it, fresh] = at.try_emplace(ResultKey(r), out.size());
      if (fresh) {
        // A record without duplicates is copied unchanged, so its lists are neither trimmed nor
        // capped here.
        out.push_back(r);
      } else {
        MergeResultInto(out[it->second], r);
      }
    }
  }
  return out;
}

}  // namespace marlix::search
