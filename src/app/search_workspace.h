// The page's open search tabs, with their results, across restarts: gui-search-workspace.json
// in the data folder. Every tab is an opaque JSON object of the page's; only its "id" is read
// here. A whole save replaces the file with the page's text; a change list (tabs added or
// replaced, removed, the tab order) is applied to an in-memory copy of the tabs, which is then
// written whole, each tab verbatim, so a search producing results sends only the tabs that
// changed.
//
// Thread-safety: every method is safe from any thread. The two saves and Load serialise on one
// lock, held across the file's read or write.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"

namespace marlix::app {

inline constexpr std::string_view kWorkspaceFileName = "gui-search-workspace.json";
inline constexpr std::string_view kEmptyWorkspace = R"({"version":1,"active_id":"","tabs":[]})";
inline constexpr std::size_t kMaxWorkspaceBytes = 32 << 20;
inline constexpr std::size_t kMaxWorkspaceDeltaBytes = 16 << 20;
inline constexpr std::size_t kMaxWorkspaceTabs = 32;
inline constexpr std::size_t kMaxWorkspaceTabIDBytes = 512;

// The trimmed "id" of one tab's JSON text (valid JSON). Errors: "search workspace tab is not
// valid JSON" (empty text), "decode search workspace tab identity: <cause>" (no object, or an
// "id" that is no text), "search workspace tab id is empty", "search workspace tab id is
// unexpectedly long" (over 512 bytes).
Result<std::string> SearchWorkspaceTabID(std::string_view raw_tab);

class SearchWorkspace {
 public:
  // The workspace file at `path`; `clock` names moved-aside files and must outlive this.
  explicit SearchWorkspace(std::filesystem::path path, const Clock& clock = SystemClock());

  // Where a file set aside is reported; none until set.
  void SetLogger(Logger logger);

  // The stored workspace: the empty workspace when there is no file; the file's object with
  // "active_id" emptied, compact and its members in key order. A file that a change list
  // could not take (not JSON, not a workspace object, another version, too many or
  // unidentified tabs, over 32 MiB) is moved to "<path>.corrupt-<Unix ns>" with a WARN
  // record naming the copy, and the empty workspace answered. Errors: "read search
  // workspace: <cause>".
  Result<std::string> Load() const;

  // Replaces the file with `text` trimmed (the empty workspace for an empty text) and a line
  // feed, and forgets the tabs in memory. Errors: "search workspace exceeds 32 MiB", "search
  // workspace is not valid JSON", and those of the write.
  Result<> Save(std::string_view text);

  // Applies a change list {"version":1, "upserts":[tabs], "remove_ids":[ids],
  // "tab_order":[ids]} to the tabs (loaded from the file on first use) and rewrites the file
  // compactly with "active_id" empty. The page's order wins; tabs it did not name keep their
  // relative order after it; new tabs it did not name come last. Fails with nothing changed
  // on a bad change list; a 33rd tab fails "search workspace contains too many tabs" and
  // leaves the tabs in memory unordered until a change list names them all, or a whole save.
  Result<> SaveDelta(std::string_view text);

 private:
  struct Cache {
    std::map<std::string, std::string, std::less<>> tabs;  // tab ID -> raw tab
    std::vector<std::string> order;  // every key of tabs once, while consistent
  };

  // The file's tabs, as a change list takes them; the first fault otherwise.
  static Result<Cache> decodeFile(std::string_view text);
  Result<Cache*> cacheLocked() REQUIRES(mu_);
  Result<> writeCacheLocked(const Cache& cache) REQUIRES(mu_);

  const std::filesystem::path path_;
  const Clock* clock_;
  mutable Mutex mu_;
  Logger logger_ GUARDED_BY(mu_);
  std::optional<Cache> cache_ GUARDED_BY(mu_);
};

}  // namespace marlix::app
