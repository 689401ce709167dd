// The read side of the library: query matching over the search index, look-ups by SHA-1
// and index, route-table tokens and the views.
#include <string.h>

#include <algorithm>

#include "base/mutex.h"
#include "base/project_root.h"
#include "base/text.h"
#include "gnutella/query_routing.h"
#include "sharing/detail/library_state.h"

namespace marlix::sharing {
using detail::LibraryState;
using detail::SearchIndex;

namespace {

// Each word lower-cased, as the search index holds the texts.
std::vector<std::string> normalizedSearchWords(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const std::string& w : words) out.push_back(ToLower(w));
  return out;
}

constexpr std::string_view kSHA1URNPrefix = "URN:SHA1:";

// The positions of the files whose SHA-1 URN is among `urns` (trimmed, any case), in list
// order.
std::vector<std::uint32_t> urnPositions(const LibraryState& st,
                                        const std::vector<std::string>& urns) {
  std::vector<std::uint32_t> out;
  for (const std::string& urn : urns) {
    // Upper-casing the lower-cased text also brings letters that fold to ASCII (the Kelvin
    // sign, the long s) to the form the list holds.
    const std::string canon = ToUpper(ToLower(TrimSpace(urn)));
    if (canon.size() != kSHA1URNPrefix.size() + 32 || !canon.starts_with(kSHA1URNPrefix)) continue;
    auto it = st.first_by_sha1.find(canon.substr(kSHA1URNPrefix.size()));
    if (it == st.first_by_sha1.end()) continue;
    for (std::uint32_t p = it->second; p != detail::kNoPosition; p = st.next_same_sha1[p])
      out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Finds, from byte `from` of the index text on, the first entry holding every word. The
// longest word is searched through the whole text at once; the others are checked only
// in the entries it occurs in. Returns the entry's number, or the number of entries.
std::size_t nextWordMatch(const SearchIndex& index, const std::vector<std::string>& words,
                          std::size_t anchor, std::size_t& from) {
  const std::size_t n = index.size();
  const std::string& needle = words[anchor];
  while (from < index.text.size()) {
    std::size_t e;
    if (needle.empty()) {
      e = static_cast<std::size_t>(
              std::upper_bound(index.starts.begin(), index.starts.end(), from) -
              index.starts.begin()) -
          1;
    } else {
      const void* hit = ::memmem(index.text.data() + from, index.text.size() - from, needle.data(),
                                 needle.size());
      if (hit == nullptr) return n;
      const std::size_t at =
          static_cast<std::size_t>(static_cast<const char*>(hit) - index.text.data());
      e = static_cast<std::size_t>(std::upper_bound(index.starts.begin(), index.starts.end(), at) -
                                   index.starts.begin()) -
          1;
      if (at + needle.size() > index.starts[e + 1] - 1) {  // runs into the next entry
        from = index.starts[e + 1];
        continue;
      }
    }
    from = index.starts[e + 1];
    const std::string_view text = index.entry(e);
    bool all = true;
    for (std::size_t w = 0; w < words.size() && all; ++w)
      if (w != anchor) all = text.find(words[w]) != std::string_view::npos;
    if (all) return e;
  }
  return n;
}

}  // namespace

std::vector<File> Library::MatchRouting(const gnutella::QueryRouting& keys, int limit) const {
  std::vector<File> out;
  if (limit <= 0) return out;
  const auto st = state();
  const auto want = static_cast<std::size_t>(limit);
  std::size_t passed_over = 0;
  auto take = [&](std::size_t position) {
    const File& f = st->files[position];
    if (!fileStillCurrent(f)) return ++passed_over >= kMaxMatchChecks;
    out.push_back(f);
    return out.size() >= want;
  };

  if (keys.WhatsNew) {
    // The list is newest first.
    for (std::size_t i = 0; i < st->files.size(); ++i)
      if (take(i)) break;
    return out;
  }

  const std::vector<std::uint32_t> by_urn = urnPositions(*st, keys.URNs);
  std::size_t next_urn = 0;
  if (!keys.Words.empty() && !st->files.empty()) {
    const std::vector<std::string> words = normalizedSearchWords(keys.Words);
    const std::size_t anchor =
        static_cast<std::size_t>(std::max_element(words.begin(), words.end(),
                                                  [](const std::string& a, const std::string& b) {
                                                    return a.size() < b.size();
                                                  }) -
                                 words.begin());
    std::size_t from = 0;
    for (;;) {
      const std::size_t e = nextWordMatch(st->index, words, anchor, from);
      // URN matches before this one come first, in list order.
      for (; next_urn < by_urn.size() && by_urn[next_urn] < e; ++next_urn)
        if (take(by_urn[next_urn])) return out;
      if (e == st->index.size()) break;
      if (next_urn < by_urn.size() && by_urn[next_urn] == e) ++next_urn;
      if (take(e)) return out;
    }
  }
  for (; next_urn < by_urn.size(); ++next_urn)
    if (take(by_urn[next_urn])) break;
  return out;
}

std::vector<File> Library::Match(const gnutella::Message& message, int limit) const {
  if (message.Header.Type != gnutella::kTypeQuery || limit <= 0) return {};
  auto keys = gnutella::ParseQueryRouting(message.Payload);
  if (!keys) return {};
  return MatchRouting(*keys, limit);
}

std::optional<File> Library::LookupSHA1(std::string_view sha1) const {
  const auto st = state();
  auto it = st->first_by_sha1.find(ToUpper(TrimSpace(sha1)));
  if (it == st->first_by_sha1.end()) return std::nullopt;
  // The newest copy first; an older identical copy serves when the newer one changed.
  for (std::uint32_t p = it->second; p != detail::kNoPosition; p = st->next_same_sha1[p])
    if (fileStillCurrent(st->files[p])) return st->files[p];
  return std::nullopt;
}

bool Library::HasCurrentCopy(std::string_view sha1, std::int64_t size) const {
  const auto st = state();
  auto it = st->first_by_sha1.find(ToUpper(TrimSpace(sha1)));
  if (it == st->first_by_sha1.end()) return false;
  for (std::uint32_t p = it->second; p != detail::kNoPosition; p = st->next_same_sha1[p])
    if (st->files[p].Size == size && fileStillCurrent(st->files[p])) return true;
  return false;
}

std::optional<File> Library::LookupIndex(std::uint32_t index) const {
  const auto st = state();
  auto it = st->by_index.find(index);
  if (it == st->by_index.end()) return std::nullopt;
  const File& f = st->files[it->second];
  if (!fileStillCurrent(f)) return std::nullopt;
  return f;
}

std::vector<std::string> Library::QRPTokens() const {
  const auto st = state();
  std::vector<std::string> tokens;
  tokens.reserve(st->files.size() * 2);
  for (const File& f : st->files) {
    tokens.push_back(f.Name);
    tokens.push_back("urn:sha1:" + AsciiToLower(f.SHA1));
    for (const MetadataField& m : f.Metadata)
      if (EqualFold(m.Name, "Artist") || EqualFold(m.Name, "Album") || EqualFold(m.Name, "Title"))
        tokens.push_back(m.Value);
  }
  return tokens;
}

LibrarySnapshot Library::SnapshotLimit(int count) const {
  const auto st = state();
  std::size_t n = st->files.size();
  if (count >= 0) n = std::min(n, static_cast<std::size_t>(count));
  return LibrarySnapshot{
      std::vector<File>(st->files.begin(), st->files.begin() + static_cast<std::ptrdiff_t>(n)),
      st->bytes, st->rescanned};
}

LibrarySummary Library::Summary() const {
  const auto st = state();
  return LibrarySummary{st->files.size(), st->bytes, st->rescanned, st->folder_stats};
}

LibraryTotals Library::Totals() const {
  ReaderMutexLock lock(mu_);
  return LibraryTotals{state_->files.size(), state_->bytes, state_->rescanned, folders_.size()};
}

FolderPageResult Library::FolderPage(std::string_view folder, int offset, int limit) const {
  const std::string key = detail::pathKey(CleanPath(std::string(TrimSpace(folder))).string());
  if (limit <= 0) limit = kDefaultFolderPageLimit;
  if (limit > kMaxFolderPageLimit) limit = kMaxFolderPageLimit;
  if (offset < 0) offset = 0;
  FolderPageResult page;
  // The list is read from the installed state without the lock; the re-checks (one file
  // query per file of the folder) then never hold up a scan's install.
  const auto st = state();
  std::string last_root, last_key;
  for (const File& f : st->files) {
    if (f.Root != last_root || last_key.empty()) {
      last_root = f.Root;
      last_key = detail::pathKey(CleanPath(f.Root).string());
    }
    if (last_key != key || !fileStillCurrent(f)) continue;
    if (page.total >= offset && page.files.size() < static_cast<std::size_t>(limit))
      page.files.push_back(f);
    page.total += 1;
    page.bytes += f.Size;
  }
  return page;
}

}  // namespace marlix::sharing
