/*
 * Refills an empty content catalog from "search result" records found in old log files. The import
 * checks the catalog and the folder, then walks the tree in a fixed order and reads each suitable
 * file line by line under size limits. Each decoded line is merged into a map keyed by content
 * identity, which is the only state the steps share. The catalog is written once, after the whole
 * walk has succeeded, so an error on the way leaves it untouched.
 */
#include "core/legacy_import.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_fields.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "core/detail/legacy_import.h"
#include "downloads/catalog.h"
#include "downloads/content_id.h"

namespace marlix::core {

namespace fs = std::filesystem;
using detail::LegacyEntries;

namespace detail {

// Parsing without exceptions turns malformed text into a discarded value, which is not an object
// and so is dropped by the same check as a bare number or list. A field its reader refuses drops
// the whole line.
std::optional<legacySearchResultLine> decodeLegacySearchResultLine(std::string_view line) {
  const nlohmann::json doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  legacySearchResultLine out;
  if (!ReadJsonText(doc, "msg", out.Message) || !ReadJsonText(doc, "name", out.Name) ||
      !ReadJsonInt(doc, "size", out.Size) || !ReadJsonText(doc, "sha1", out.SHA1) ||
      !ReadJsonText(doc, "content_id", out.ContentID) ||
      !ReadJsonTextList(doc, "endpoints", out.Endpoints)) {
    return std::nullopt;
  }
  return out;
}

// Returns whether the line was used. All checks come before the map is touched, so a rejected line
// leaves no half-filled entry.
bool mergeLegacySearchResultLine(std::string_view text, LegacyEntries& entries) {
  auto line = decodeLegacySearchResultLine(text);
  if (!line || line->Message != "search result" || line->Size <= 0 || line->Endpoints.empty())
    return false;
  auto id = downloads::NewContentID(line->SHA1, line->Size);
  if (!id) return false;
  // The record's own content ID may be blank, but if given it must agree with the hash and size: a
  // line with size 100 whose ID ends in ":200" is dropped.
  if (!TrimSpace(line->ContentID).empty()) {
    auto named = downloads::ParseContentID(line->ContentID);
    if (!named || !named->Equal(*id)) return false;
  }
  // An entry started by a line without a name keeps the sources it gathered: a later line
  // only adds to it.
  auto [it, fresh] = entries.try_emplace(id->String());
  downloads::Job& job = it->second;
  if (fresh) {
    job.Name = line->Name;
    // Size and hash come from the validated identity, not the raw line, so the job agrees with its
    // key.
    job.Size = id->Size;
    job.SHA1 = id->SHA1;
  }
  for (const std::string& raw : line->Endpoints) {
    // The limit counts sources gathered from earlier lines too, so many records of one content
    // cannot grow a job without bound.
    if (job.Sources.size() >= downloads::kMaxJobSources) break;
    const std::string_view endpoint = TrimSpace(raw);
    if (endpoint.empty()) continue;
    // Endpoints are compared trimmed and without regard to case, so " HOST:1 " adds nothing when
    // "host:1" is known.
    const bool known = std::any_of(
        job.Sources.begin(), job.Sources.end(),
        [&](const downloads::Source& s) { return EqualFold(TrimSpace(s.Endpoint), endpoint); });
    if (known) continue;
    downloads::Source source;
    source.Endpoint = std::string(endpoint);
    job.Sources.push_back(std::move(source));
  }
  // The latest non-blank name wins, which makes the result depend on the order in which files are
  // read.
  if (!TrimSpace(line->Name).empty()) job.Name = std::move(line->Name);
  return true;
}

Result<> collectLegacySearchResults(const fs::path& path, LegacyEntries& entries) {
  // Non-blocking, so that a FIFO or device put in place of the file cannot stall the open;
  // anything but a regular file is then passed over.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // A file that cannot be opened, including a link refused by O_NOFOLLOW, counts as skipped; only
  // a failing read further down is an error.
  if (fd < 0) return {};
  ScopeExit close_fd([fd] { ::close(fd); });
  struct stat st {};
  // Checks the opened descriptor instead of the path, so the file examined is the one read even if
  // the path was replaced after the walk looked at it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};

  std::array<char, kLegacyLogLineBufferBytes> buf;
  std::string line;
  bool overlong = false;  // the current line outgrew the buffer and is being skipped
  // The byte budget for this file, lowered by each read. It ends the loop at 64 MiB even if the
  // file keeps growing.
  std::int64_t left = kMaxLegacyLogFileBytes;
  auto finishLine = [&] {
    if (!overlong && !line.empty()) mergeLegacySearchResultLine(line, entries);
    line.clear();
    overlong = false;
  };
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      // An interrupted read delivered nothing, so it is repeated without touching the budget.
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(fmt::format("read {}", path.string()), errno));
    }
    if (n == 0) break;
    left -= n;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      // Without a newline `nl` is npos and the part is the whole rest of the chunk; it stays in
      // `line` until a later read completes it.
      const std::string_view part = chunk.substr(0, nl);
      if (!overlong) {
        // Tested before appending, so `line` never exceeds 65536 bytes. With 65000 held, a part of
        // 600 makes the line overlong: the text is dropped and further parts are ignored until the
        // next newline resets the flag.
        if (line.size() + part.size() > kLegacyLogLineBufferBytes) {
          overlong = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      finishLine();
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack a newline; it is merged here like the others.
  finishLine();
  return {};
}

}  // namespace detail

namespace {

bool logLikeName(std::string_view name) {
  // Folding first lets "Search.LOG" match; only the ending counts, so "app.log.1" does not.
  const std::string folded = AsciiToLower(name);
  for (std::string_view suffix : {".log", ".jsonl", ".txt"})
    if (folded.ends_with(suffix)) return true;
  return false;
}

// The names in a folder, in byte order; a folder that vanished reads as empty.
Result<std::vector<std::string>> folderNames(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return Fail(Error::FromErrno(fmt::format("open {}", dir.string()), errno));
  }
  ScopeExit close_dir([d] { ::closedir(d); });
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // errno must be cleared before each call to tell the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return Fail(Error::FromErrno(fmt::format("read {}", dir.string()), errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // readdir promises no order. Sorting makes the merge repeatable, since file order decides which
  // name wins and which sources fit under the limit.
  std::sort(names.begin(), names.end());
  return names;
}

// Visits the tree depth-first, each folder's entries in name order (a subfolder's tree
// before the entries after it), collecting every log-like regular file of an acceptable
// size. Links are not followed; the depth is bounded by the longest path the system opens.
Result<> walkLogFolder(const fs::path& root, LegacyEntries& entries) {
  // An explicit stack replaces recursion. Each level holds its names in memory and `next`, the
  // first one not yet visited, so no folder stays open while its subfolders are walked.
  struct Folder {
    fs::path path;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Folder> stack;
  auto enter = [&](const fs::path& dir) -> Result<> {
    auto names = folderNames(dir);
    if (!names) return Fail(names.error());
    stack.push_back(Folder{dir, std::move(*names)});
    return {};
  };
  if (auto entered = enter(root); !entered) return entered;
  while (!stack.empty()) {
    Folder& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    // `next` moves on before any descent, so the walk resumes after the subfolder instead of
    // entering it again.
    const std::string& name = top.names[top.next++];
    const fs::path path = top.path / name;
    struct stat st {};
    // lstat reports a link as a link, neither folder nor regular file, so the checks below pass it
    // over and link loops cannot arise.
    if (::lstat(path.c_str(), &st) != 0) continue;  // vanished or unreadable: passed over
    if (S_ISDIR(st.st_mode)) {
      // A subfolder that exists but cannot be listed ends the whole import, while one that
      // vanished has no names and is popped on the next round.
      if (auto entered = enter(path); !entered) return entered;  // invalidates `top`
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kMaxLegacyLogFileBytes ||
        !logLikeName(name))
      continue;
    if (auto collected = detail::collectLegacySearchResults(path, entries); !collected)
      return collected;
  }
  return {};
}

}  // namespace

Result<int> importLegacySearchLogs(downloads::Catalog* catalog, std::string_view log_dir) {
  // Checked before any disk access, so a node with a filled catalog never scans its logs.
  if (catalog == nullptr || catalog->Len() > 0) return 0;
  const std::string_view dir = TrimSpace(log_dir);
  if (dir.empty()) return 0;
  const fs::path root(dir);
  // The folder itself is followed when it is a link: it is the user's configured folder.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    // Only a missing path counts as nothing to import; other failures, such as denied access, are
    // reported.
    if (errno == ENOENT) return 0;
    return Fail(Error::FromErrno(fmt::format("stat {}", root.string()), errno));
  }
  LegacyEntries entries;
  if (S_ISDIR(st.st_mode)) {
    if (auto walked = walkLogFolder(root, entries); !walked) return Fail(walked.error());
  } else if (S_ISREG(st.st_mode) && st.st_size >= 1 && st.st_size <= kMaxLegacyLogFileBytes &&
             logLikeName(root.filename().string())) {
    // The setting may name a single file instead of a folder; the walk's limits on size and name
    // apply to it as well.
    if (auto collected = detail::collectLegacySearchResults(root, entries); !collected)
      return Fail(collected.error());
  }
  std::vector<downloads::Job> jobs;
  jobs.reserve(entries.size());
  // Moving the jobs out leaves the map's values hollow, which is fine because only the list is
  // used from here on.
  for (auto& [key, job] : entries) jobs.push_back(std::move(job));
  return catalog->RememberMany(jobs);
}

void importLegacySearchLogsAtStart(downloads::Catalog* catalog, std::string_view log_dir,
                                   const Logger& logger) {
  // A result of 0 matches neither branch below, so a start with nothing to import logs nothing.
  auto imported = importLegacySearchLogs(catalog, log_dir);
  if (!imported) {
    logger.Warn("historical search log import skipped", {{"error", imported.error()}});
  } else if (*imported > 0) {
    logger.Info("historical search results imported into durable content catalog",
                {{"entries", *imported}});
  }
}

}  // namespace marlix::core
