// The completed-downloads history, _completed-history.json in the state folder, loaded as
// at start. What loads is a list of checked items that writes back to a file loading as the
// same list; a file that does not load is set aside, and the history then starts empty and
// records again. The history loaded also takes a new item and a removal as the node makes
// them, and the file it writes loads as what it holds.
#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "base/clock.h"
#include "base/project_root.h"
#include "base/text.h"
#include "downloads/content_id.h"
#include "downloads/detail/history.h"
#include "fuzz_support.h"

using namespace marlix;
using namespace marlix::downloads;
using namespace marlix::downloads::detail;

namespace {

Job recordedJob() {
  Source s;
  s.Endpoint = "8.8.8.8:6346";
  return Job{"new.bin", 12, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", {s}};
}

// Every item keeps what the history promises of it.
void checkItems(const std::vector<CompletedItem>& items) {
  MARLIX_FUZZ_CHECK(items.size() <= kCompletedHistoryLimit);
  std::unordered_set<std::string> ids;
  for (const CompletedItem& item : items) {
    MARLIX_FUZZ_CHECK(!item.ID.empty() && item.ID == TrimSpace(item.ID));
    MARLIX_FUZZ_CHECK(ids.insert(item.ID).second);
    MARLIX_FUZZ_CHECK(!item.Name.empty() && item.Name == TrimSpace(item.Name));
    MARLIX_FUZZ_CHECK(item.Path != "." && item.Path == TrimmedCleanPath(item.Path));
    MARLIX_FUZZ_CHECK(item.Size > 0 && !IsZero(item.CompletedAt));
    auto id = ParseContentID(item.ContentID);
    MARLIX_FUZZ_CHECK(id.has_value() && id->Size == item.Size && EqualFold(id->SHA1, item.SHA1));
  }
}

// The list written and loaded again is the same list, and writes the same bytes.
void checkWritesBack(const std::filesystem::path& state_dir,
                     const std::vector<CompletedItem>& items, const Clock& clock) {
  MARLIX_FUZZ_CHECK(persistCompletedHistory(state_dir, items, false).has_value());
  const std::string text = fuzz::ScratchDir::ReadBack(state_dir / kHistoryFileName);
  MARLIX_FUZZ_CHECK(text == encodeCompletedHistory(items, false));
  auto again = loadCompletedHistory(state_dir, clock);
  MARLIX_FUZZ_CHECK(again.has_value());
  MARLIX_FUZZ_CHECK(*again == items);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir dir;
  static const FakeClock clock;
  const auto& state_dir = dir.Fresh();
  const auto path = dir.Write(kHistoryFileName, {data, size});

  auto loaded = loadCompletedHistory(state_dir, clock);
  std::vector<CompletedItem> items;
  if (loaded) {
    items = std::move(*loaded);
    checkItems(items);
  } else {
    MARLIX_FUZZ_CHECK(loaded.error().Is(errHistoryQuarantined()));
    MARLIX_FUZZ_CHECK(!std::filesystem::exists(path));
  }
  checkWritesBack(state_dir, items, clock);

  // The manager's part on the loaded list: a new item goes first, the oldest beyond the
  // limit goes, and a removal takes exactly the item named. (The clock stands still, so a
  // file may already hold the new item's ID, which a running node's clock never repeats.)
  auto next = makeCompletedItem(recordedJob(), "/downloads/new.bin", clock.Now());
  MARLIX_FUZZ_CHECK(next.has_value());
  if (std::any_of(items.begin(), items.end(),
                  [&](const CompletedItem& i) { return i.ID == next->ID; }))
    return 0;
  History history(state_dir, clock);
  history.Load(items);
  MARLIX_FUZZ_CHECK(history.Record(recordedJob(), "/downloads/new.bin").has_value());
  Snapshot snap;
  history.Fill(snap);
  MARLIX_FUZZ_CHECK(!snap.CompletedFiles.empty());
  MARLIX_FUZZ_CHECK(snap.CompletedFiles.front().Name == "new.bin");
  MARLIX_FUZZ_CHECK(snap.CompletedFiles.size() ==
                    std::min(items.size() + 1, kCompletedHistoryLimit));
  checkItems(snap.CompletedFiles);
  auto reloaded = loadCompletedHistory(state_dir, clock);
  MARLIX_FUZZ_CHECK(reloaded.has_value() && *reloaded == snap.CompletedFiles);

  if (!items.empty()) {
    auto removed = history.Remove(items.front().ID);
    MARLIX_FUZZ_CHECK(removed.has_value() && *removed);
    history.Fill(snap);
    MARLIX_FUZZ_CHECK(
        std::none_of(snap.CompletedFiles.begin(), snap.CompletedFiles.end(),
                     [&](const CompletedItem& i) { return i.ID == items.front().ID; }));
    auto after = loadCompletedHistory(state_dir, clock);
    MARLIX_FUZZ_CHECK(after.has_value() && *after == snap.CompletedFiles);
  }
  return 0;
}
