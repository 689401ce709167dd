/*
 * Stores the page's search tabs as one JSON file and keeps an optional decoded copy of them in
 * memory. A whole save checks only size and JSON syntax, writes the text and drops that copy. A
 * change list is decoded and checked before the lock is taken, then applied to the copy, which is
 * read from the file when there is none, given a complete tab order and streamed back out. Loading
 * runs the same decoder as the change lists, so both agree on which files are usable. Tabs are
 * handled as raw slices of JSON, and only their identity is parsed.
 */
#include "app/search_workspace.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "app/detail/raw_json.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/text.h"

namespace marlix::app {
namespace fs = std::filesystem;
using detail::RawMember;

namespace {

// A file holds at most the largest text a whole save takes and the line feed after it.
constexpr std::size_t kMaxWorkspaceFileBytes = kMaxWorkspaceBytes + 1;

// The 36 bytes every change-list write starts with.
constexpr std::string_view kCompactHead = R"({"version":1,"active_id":"","tabs":[)";

// Used by both kinds of save, so a failing step reads the same from either: a rename that fails
// gives "publish search workspace: ...".
AtomicWriteOptions workspaceWriteOptions() {
  AtomicWriteOptions options;
  options.temp_prefix = ".gui-search-workspace-";
  options.step_names = {.create = "create temporary search workspace",
                        .write = "write search workspace",
                        .sync = "sync search workspace",
                        .close = "close search workspace",
                        .replace = "publish search workspace"};
  return options;
}

// A bare file name has no parent path, so the current folder stands in for it.
Result<> ensureFolder(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto made = EnsureDir(dir); !made)
    return Fail("create search workspace directory", made.error());
  return {};
}

// Has to come before the helpers below: they call nlohmann's parse without catching, and it throws
// on malformed text.
bool validJson(std::string_view text) { return nlohmann::json::accept(text); }

// The last member of `members` named `key` (a repeated key: the last one counts).
const RawMember* findMember(const std::vector<RawMember>& members, std::string_view key) {
  const RawMember* found = nullptr;
  for (const auto& m : members)
    if (m.key == key) found = &m;
  return found;
}

// The comparison is exact, so `raw` must have no white space around it; objectMembers trims for
// that reason.
bool isNull(std::string_view raw) { return raw == "null"; }

// An integer member (absent or null: 0).
Result<std::int64_t> intMember(const std::vector<RawMember>& members, std::string_view key) {
  const RawMember* m = findMember(members, key);
  if (m == nullptr || isNull(m->value)) return 0;
  auto v = nlohmann::json::parse(m->value);
  // 1.0 and "1" are both refused here, and so is an integer too big for 64 bits, which the parser
  // turns into a floating-point number.
  if (!v.is_number_integer()) return Fail(fmt::format("{}: want an integer", key));
  // The parser holds non-negative integers as unsigned. Without this test 9223372036854775808, one
  // past INT64_MAX, would come out negative.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)
    return Fail(fmt::format("{}: number out of range", key));
  return v.get<std::int64_t>();
}

// A list member whose elements stay raw (absent or null: empty).
Result<std::vector<std::string_view>> rawListMember(const std::vector<RawMember>& members,
                                                    std::string_view key) {
  // The views own nothing, so the text behind `members` must outlive the result.
  std::vector<std::string_view> out;
  const RawMember* m = findMember(members, key);
  if (m == nullptr || isNull(m->value)) return out;
  if (!detail::RawArrayElements(m->value, out)) return Fail(fmt::format("{}: want an array", key));
  return out;
}

// A list of texts (absent or null: empty; a null element: "").
Result<std::vector<std::string>> textListMember(const std::vector<RawMember>& members,
                                                std::string_view key) {
  auto raw = rawListMember(members, key);
  if (!raw) return Fail(raw.error());
  std::vector<std::string> out;
  for (std::string_view element : *raw) {
    // The empty text has no effect later, since removals drop it and normalizedOrder skips it; it
    // still counts toward the limit on list entries.
    if (isNull(element)) {
      out.emplace_back();
      continue;
    }
    auto v = nlohmann::json::parse(element);
    if (!v.is_string()) return Fail(fmt::format("{}: want an array of strings", key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The members of an object; null is an object without members, anything else an error.
Result<std::vector<RawMember>> objectMembers(std::string_view json) {
  std::vector<RawMember> members;
  // So a change list of null fails as version 0, while a file holding null decodes as a workspace
  // without tabs.
  if (isNull(TrimSpace(json))) return members;
  if (!detail::RawObjectMembers(json, members)) return Fail("want an object");
  return members;
}

// Callers pass the trimmed ID, so white space around it does not count: 512 bytes pass, 513 do
// not.
bool tooLong(std::string_view id) { return id.size() > kMaxWorkspaceTabIDBytes; }

// Merges the three lists by priority, keeping the first mention of each ID that is a key of
// `tabs`. With tabs a, b and c, requested {c, nosuch}, current {a} and upserted {b, c}, the result
// is c, a, b.
Result<std::vector<std::string>> normalizedOrder(
    const std::vector<std::string>& requested, const std::vector<std::string>& current,
    const std::map<std::string, std::string, std::less<>>& tabs,
    const std::vector<std::string>& upserted) {
  if (tabs.size() > kMaxWorkspaceTabs) return Fail("search workspace contains too many tabs");
  std::vector<std::string> order;
  std::set<std::string, std::less<>> taken;
  for (const auto* list : {&requested, &current, &upserted}) {
    for (const auto& entry : *list) {
      std::string_view id = TrimSpace(entry);
      if (id.empty()) continue;
      if (tooLong(id)) return Fail("search workspace tab id is unexpectedly long");
      // `current` and `upserted` may still name tabs the same change list removed; they drop out
      // here along with unknown and repeated IDs.
      if (tabs.find(id) == tabs.end() || taken.contains(id)) continue;
      taken.emplace(id);
      order.emplace_back(id);
    }
  }
  // `order` holds only distinct keys of `tabs`, so equal sizes prove that every tab has a place.
  // They differ when a tab is in none of the lists, as can happen after SaveDelta has cleared the
  // order.
  if (order.size() != tabs.size())
    return Fail("search workspace tab order could not be normalized");
  return order;
}

}  // namespace

Result<std::string> SearchWorkspaceTabID(std::string_view raw_tab) {
  if (TrimSpace(raw_tab).empty()) return Fail("search workspace tab is not valid JSON");
  auto members = objectMembers(raw_tab);
  if (!members) return Fail("decode search workspace tab identity", members.error());
  std::string id;
  // A missing or null "id" leaves `id` empty and ends in the "is empty" error below, as does a tab
  // that is itself null.
  if (const RawMember* m = findMember(*members, "id"); m != nullptr && !isNull(m->value)) {
    auto v = nlohmann::json::parse(m->value);
    if (!v.is_string())
      return Fail("decode search workspace tab identity", Error("id: want a string"));
    id = v.get<std::string>();
  }
  std::string_view trimmed = TrimSpace(id);
  if (trimmed.empty()) return Fail("search workspace tab id is empty");
  if (tooLong(trimmed)) return Fail("search workspace tab id is unexpectedly long");
  return std::string(trimmed);
}

SearchWorkspace::SearchWorkspace(fs::path path, const Clock& clock)
    : path_(std::move(path)), clock_(&clock) {}

void SearchWorkspace::SetLogger(Logger logger) {
  MutexLock lock(mu_);
  logger_ = std::move(logger);
}

Result<std::string> SearchWorkspace::Load() const {
  // Held so that a file set aside below is the one that was read, not a newer one a save
  // has put in its place meanwhile.
  MutexLock lock(mu_);
  auto text = ReadFileText(path_, kMaxWorkspaceFileBytes);
  if (!text) {
    // No file yet is the normal first start, not a failure.
    if (text.error().Is(ErrorCode::kNotExist)) return std::string(kEmptyWorkspace);
    // Other read errors say nothing about the content, so the file stays where it is. Only a file
    // that is too large goes on to be set aside.
    if (!text.error().Is(ErrFileTooLarge())) return Fail("read search workspace", text.error());
  }
  // What the change lists cannot take would make every later one fail: the tabs it held are
  // lost to the page either way, and the file is kept for whoever wants them back.
  auto decoded = text ? decodeFile(*text) : Fail(text.error());
  // A file that is too large arrives here as well, through `decoded`. The outcome of the move is
  // ignored, so the page gets the empty workspace even if the move failed.
  if (!decoded) {
    (void)SetAsideUnreadableFile(logger_, path_, decoded.error(),
                                 {.what = "search workspace",
                                  .outcome = "opening no saved search tabs",
                                  .lost = "the saved search tabs and their results"},
                                 clock_->Now());
    return std::string(kEmptyWorkspace);
  }
  std::vector<RawMember> members;
  if (!detail::RawObjectMembers(*text, members)) return std::move(*text);
  // The members in key order, a repeated key's last value winning, "active_id" emptied.
  std::map<std::string, std::string_view> sorted;
  for (const auto& m : members) sorted[m.key] = m.value;
  // Comes after the loop so that it overrides the stored value, and adds the member when the file
  // has none: {"x":"a b"} becomes {"active_id":"","x":"a b"}.
  sorted["active_id"] = R"("")";
  std::string out = "{";
  for (const auto& [key, value] : sorted) {
    // A length above 1 means a member already follows the opening brace.
    if (out.size() > 1) out += ',';
    out += nlohmann::json(key).dump();
    out += ':';
    out += detail::CompactJson(value);
  }
  out += '}';
  return out;
}

Result<> SearchWorkspace::Save(std::string_view text) {
  MutexLock lock(mu_);
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) trimmed = kEmptyWorkspace;
  // Measured without the line feed; the read limit is one byte higher, so the largest accepted
  // text can be read back.
  if (trimmed.size() > kMaxWorkspaceBytes) return Fail("search workspace exceeds 32 MiB");
  // Only the syntax is checked: 42 is saved, and the next Load sets it aside.
  if (!validJson(trimmed)) return Fail("search workspace is not valid JSON");
  std::string content(trimmed);
  content += '\n';
  if (auto made = ensureFolder(path_); !made) return made;
  if (auto written = WriteFileAtomic(path_, AsBytes(content), workspaceWriteOptions()); !written)
    return written;
  // The copy no longer matches the file, so the next change list must read it again. A failed
  // write returns earlier and keeps the copy.
  cache_.reset();
  return {};
}

Result<> SearchWorkspace::SaveDelta(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail("search workspace delta is empty");
  if (trimmed.size() > kMaxWorkspaceDeltaBytes)
    return Fail("search workspace delta exceeds 16 MiB");
  if (!validJson(trimmed)) return Fail("search workspace delta is not valid JSON");
  auto members = objectMembers(trimmed);
  if (!members) return Fail("decode search workspace delta", members.error());
  auto version = intMember(*members, "version");
  if (!version) return Fail("decode search workspace delta", version.error());
  auto upserts = rawListMember(*members, "upserts");
  if (!upserts) return Fail("decode search workspace delta", upserts.error());
  auto removals = textListMember(*members, "remove_ids");
  if (!removals) return Fail("decode search workspace delta", removals.error());
  auto requested = textListMember(*members, "tab_order");
  if (!requested) return Fail("decode search workspace delta", requested.error());
  // Tested after all members are decoded, so a member of the wrong type is reported ahead of a
  // wrong version.
  if (*version != 1)
    return Fail(fmt::format("unsupported search workspace delta version {}", *version));
  if (upserts->size() > kMaxWorkspaceTabs || removals->size() > kMaxWorkspaceTabs ||
      requested->size() > kMaxWorkspaceTabs)
    return Fail("search workspace delta contains too many tabs");
  // Runs parallel to `upserts`: entry i is the ID of raw tab i, which the loop under the lock
  // relies on.
  std::vector<std::string> upserted;
  for (std::string_view raw : *upserts) {
    auto id = SearchWorkspaceTabID(raw);
    if (!id) return Fail(id.error());
    upserted.push_back(std::move(*id));
  }
  std::vector<std::string> removed;
  for (const auto& entry : *removals) {
    std::string_view id = TrimSpace(entry);
    if (tooLong(id)) return Fail("search workspace remove id is unexpectedly long");
    if (!id.empty()) removed.emplace_back(id);
  }

  MutexLock lock(mu_);
  auto cache = cacheLocked();
  if (!cache) return Fail(cache.error());
  Cache& c = **cache;
  // The raw tabs are views of the caller's text, hence the copies. Of two upserts with one ID the
  // later overwrites the earlier.
  for (std::size_t i = 0; i < upserts->size(); ++i)
    c.tabs[upserted[i]] = std::string((*upserts)[i]);
  // Follows the upserts, so an ID in both lists ends up removed. It also precedes the tab limit,
  // so a full workspace can swap one tab for another.
  for (const auto& id : removed) c.tabs.erase(id);
  auto order = normalizedOrder(*requested, c.order, c.tabs, upserted);
  if (!order) {
    // `tabs` has already changed, so the old order may not cover it. After a 33rd tab is refused,
    // removing just that one still fails, because no list names the other 32.
    c.order.clear();
    return Fail(order.error());
  }
  c.order = std::move(*order);
  return writeCacheLocked(c);
}

// The pointer is into cache_ and holds until that is reset or replaced, so use it only under the
// lock. A failure leaves cache_ empty, and the next call reads the file again.
Result<SearchWorkspace::Cache*> SearchWorkspace::cacheLocked() {
  if (cache_) return &*cache_;
  auto text = ReadFileText(path_, kMaxWorkspaceFileBytes);
  if (!text) {
    if (text.error().Is(ErrorCode::kNotExist)) return &cache_.emplace();
    if (text.error().Is(ErrFileTooLarge())) return Fail("search workspace is unexpectedly large");
    return Fail("read search workspace for delta", text.error());
  }
  auto loaded = decodeFile(*text);
  if (!loaded) return Fail(loaded.error());
  return &cache_.emplace(std::move(*loaded));
}

Result<SearchWorkspace::Cache> SearchWorkspace::decodeFile(std::string_view text) {
  if (!validJson(text)) return Fail("search workspace is not valid JSON");
  auto members = objectMembers(text);
  if (!members) return Fail("decode search workspace for delta", members.error());
  auto version = intMember(*members, "version");
  if (!version) return Fail("decode search workspace for delta", version.error());
  // The first character settles the type, since only a JSON string starts with a quote. The value
  // itself is not used.
  if (const RawMember* active = findMember(*members, "active_id");
      active != nullptr && !isNull(active->value) && active->value.front() != '"')
    return Fail("decode search workspace for delta", Error("active_id: want a string"));
  auto tabs = rawListMember(*members, "tabs");
  if (!tabs) return Fail("decode search workspace for delta", tabs.error());
  // 0 is also what a file without a "version" gives.
  if (*version != 0 && *version != 1)
    return Fail(fmt::format("unsupported search workspace version {}", *version));
  if (tabs->size() > kMaxWorkspaceTabs) return Fail("search workspace contains too many tabs");
  Cache loaded;
  for (std::string_view raw : *tabs) {
    auto id = SearchWorkspaceTabID(raw);
    if (!id) return Fail(id.error());
    // IDs are compared after trimming, so "o" and " o" clash.
    if (loaded.tabs.contains(*id))
      return Fail(fmt::format("duplicate search workspace tab id {}", Quote(*id)));
    // Copies the ID, and must stay ahead of the line below, which moves it away.
    loaded.tabs.emplace(*id, std::string(raw));
    loaded.order.push_back(std::move(*id));
  }
  return loaded;
}

Result<> SearchWorkspace::writeCacheLocked(const Cache& cache) {
  // Checked before anything is written, because the writer below dereferences find() without a
  // test.
  for (const auto& id : cache.order)
    if (!cache.tabs.contains(id))
      return Fail(fmt::format("search workspace cache lost tab {}", Quote(id)));
  if (auto made = ensureFolder(path_); !made) return made;
  // Writes piece by piece, so the tabs are not first joined into one large text.
  return WriteFileAtomicStream(
      path_,
      [&](Writer& w) -> Result<> {
        if (auto r = w.Write(AsBytes(kCompactHead)); !r)
          return Fail("write search workspace header", r.error());
        bool first = true;
        for (const auto& id : cache.order) {
          if (!first) {
            if (auto r = w.Write(AsBytes(std::string_view(","))); !r)
              return Fail("write search workspace separator", r.error());
          }
          first = false;
          if (auto r = w.Write(AsBytes(cache.tabs.find(id)->second)); !r)
            return Fail("write search workspace tab", r.error());
        }
        // Closes the array and object opened by kCompactHead and ends with a line feed, as a whole
        // save does.
        if (auto r = w.Write(AsBytes(std::string_view("]}\n"))); !r)
          return Fail("write search workspace footer", r.error());
        return {};
      },
      workspaceWriteOptions());
}

}  // namespace marlix::app
