// The pieces of the library's installed state: the search index, the look-up maps, the
// folder summaries, path keys and the list order.
#include <algorithm>
#include <numeric>

#include "base/project_root.h"
#include "base/text.h"
#include "sharing/detail/library_state.h"

namespace marlix::sharing::detail {
namespace fs = std::filesystem;

namespace {

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Records where the entry starts, then ends it with a NUL so that neighbouring entries do not run
// together. The texts "a.mp3" and "b.ogg" start at 0 and 6.
void appendEntry(SearchIndex& index, std::string_view text) {
  index.starts.push_back(index.text.size());
  index.text.append(text);
  index.text.push_back('\0');
}

}  // namespace

// Metadata values are included but not their names. The space keeps the end of one value from
// forming a word with the start of the next: "Song.MP3" with the value "Foo" gives "song.mp3 foo".
std::string indexSearchText(const File& f) {
  std::string text = ToLower(f.Name);
  for (const MetadataField& m : f.Metadata) {
    text.push_back(' ');
    text += ToLower(m.Value);
  }
  return text;
}

SearchIndex buildSearchIndex(std::span<const File> files) {
  SearchIndex index;
  index.starts.reserve(files.size() + 1);
  for (const File& f : files) appendEntry(index, indexSearchText(f));
  // The closing offset marks where the last entry ends; for the two six-byte entries "a.mp3" and
  // "b.ogg", each with its NUL, it is 12.
  index.starts.push_back(index.text.size());
  return index;
}

// Expects `files` to be the list behind `old` with a single change: one record put in front, or
// the one at `position` replaced.
SearchIndex updateSearchIndexForKnownFile(std::span<const File> files, const SearchIndex& old,
                                          std::int64_t position, bool inserted) {
  if (files.empty()) return SearchIndex{{}, {0}};
  const std::size_t n = files.size();
  // Checks that position and sizes agree with such a change. If they do not, copied entries would
  // sit beside the wrong files, so everything is rebuilt.
  const bool fits = position >= 0 && static_cast<std::size_t>(position) < n &&
                    (inserted ? position == 0 && n == old.size() + 1 : n == old.size());
  if (!fits) return buildSearchIndex(files);

  const auto pos = static_cast<std::size_t>(position);
  SearchIndex index;
  index.starts.reserve(n + 1);
  index.text.reserve(old.text.size() + 256);
  // The entries before and after the changed one are copied as they are, without
  // lower-casing them again.
  const std::size_t copy_before = inserted ? 0 : pos;
  // Replacing position 2 of 5 copies 0 and 1, writes 2 afresh and resumes at 3. An insertion
  // writes the new entry first and then copies the old ones from 0.
  const std::size_t resume_at = inserted ? 0 : pos + 1;
  for (std::size_t i = 0; i < copy_before; ++i) appendEntry(index, old.entry(i));
  appendEntry(index, indexSearchText(files[pos]));
  for (std::size_t i = resume_at; i < old.size(); ++i) appendEntry(index, old.entry(i));
  index.starts.push_back(index.text.size());
  return index;
}

// Derives the maps and the byte total from state.files alone, clearing old values first. Positions
// are stored, so it must run again after any change to the list's order or length.
void buildLookups(LibraryState& state) {
  const auto n = static_cast<std::uint32_t>(state.files.size());
  state.first_by_sha1.clear();
  state.first_by_sha1.reserve(n);
  state.next_same_sha1.assign(n, kNoPosition);
  state.by_index.clear();
  state.by_index.reserve(n);
  state.bytes = 0;
  // Walked backwards so each chain ends up in list order, its head the first file.
  for (std::uint32_t i = n; i-- > 0;) {
    const File& f = state.files[i];
    // If files 0, 2 and 5 share a hash, 5 becomes the head, then 2 links to 5, then 0 links to 2,
    // leaving 0 as the head.
    auto [it, fresh] = state.first_by_sha1.try_emplace(f.SHA1, i);
    if (!fresh) {
      state.next_same_sha1[i] = it->second;
      it->second = i;
    }
    // Should two files carry the same index, the one earlier in the list wins, as it is written
    // last.
    state.by_index[f.Index] = i;
    state.bytes += f.Size;
  }
}

// Returns one row per folder in the given order, with zeros for a folder without files. Files
// whose root matches no folder are not counted.
std::vector<FolderSummary> summarizeFolders(std::span<const std::string> folders,
                                            std::span<const File> files) {
  std::vector<FolderSummary> out;
  std::unordered_map<std::string, std::size_t> slot;
  for (const std::string& folder : folders) {
    // If two folders share a key, the first row gets the counts and the later one stays at zero.
    slot.try_emplace(pathKey(CleanPath(folder).string()), out.size());
    out.push_back({folder, 0, 0});
  }
  std::string last_root, last_key;
  for (const File& f : files) {
    // Neighbouring files often share a root, so its key is reused. The test for an empty key makes
    // the first file compute one even when its root is empty.
    if (f.Root != last_root || last_key.empty()) {
      last_root = f.Root;
      last_key = pathKey(CleanPath(f.Root).string());
    }
    auto it = slot.find(last_key);
    if (it == slot.end()) continue;
    out[it->second].Files += 1;
    out[it->second].Bytes += f.Size;
  }
  return out;
}

// Lower-cases the valid stretches and copies undecodable bytes unchanged, so paths that differ in
// such a byte keep different keys. For "A", byte 0xFF, "B" the key is "a", 0xFF, "b".
std::string pathKey(std::string_view path) {
  if (isASCII(path)) return AsciiToLower(path);
  std::string out;
  out.reserve(path.size());
  std::size_t run = 0;  // start of the pending valid stretch
  std::size_t pos = 0;
  while (pos < path.size()) {
    const DecodedRune r = DecodeRune(path, pos);
    // Flushes the valid stretch before the bad byte, then starts the next one just after it.
    if (r.rune == kRuneError && r.size == 1) {  // an encoded U+FFFD takes 3 bytes
      out += ToLower(path.substr(run, pos - run));
      out.push_back(path[pos]);
      run = pos + 1;
    }
    pos += r.size;
  }
  out += ToLower(path.substr(run));
  return out;
}

bool isCleanAbsolutePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    // Without a further slash, find returns npos and the minimum makes the element run to the end.
    // In "/a//b" the second element is empty, so the path is refused.
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view element = path.substr(start, slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = slash + 1;
  }
  return true;
}

// A relative path is resolved against the working directory, so its result changes if the process
// changes directory. The path need not exist.
Result<std::string> absoluteCleanPath(std::string_view path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return Fail(Error::FromErrno("absolute path", ec.value()));
  return CleanPath(abs).string();
}

void sortFiles(std::vector<File>& files) {
  // Keys made once: lower-casing inside the comparison would cost it n log n times. Lower-
  // cased names are compared, then paths, which is a strict order even where case folding
  // and lower-casing disagree (final sigma, for one).
  std::vector<std::string> lower(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) lower[i] = ToLower(files[i].Name);
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const File& fa = files[a];
    const File& fb = files[b];
    // Newest first; equal times fall through to the name and then the path.
    if (fa.Modified != fb.Modified) return fa.Modified > fb.Modified;
    if (int c = lower[a].compare(lower[b]); c != 0) return c < 0;
    return fa.Path < fb.Path;
  });
  std::vector<File> sorted;
  sorted.reserve(files.size());
  // Moving is fine here because sorting has finished and `order` names each position exactly once.
  for (std::size_t i : order) sorted.push_back(std::move(files[i]));
  files = std::move(sorted);
}

}  // namespace marlix::sharing::detail
