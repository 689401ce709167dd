// The search workspace: a change list from the page applied to the tabs of a stored file,
// and the stored file read back. Input: one mode byte, then a record (16-bit length) for the
// stored file and the rest as the change list. Whatever succeeds leaves a file that is JSON
// with at most 32 tabs of distinct IDs, which the load answers as JSON and the next change
// list reads again.
#include <nlohmann/json.hpp>
#include <set>

#include "app/search_workspace.h"
#include "base/clock.h"
#include "fuzz_support.h"

using namespace marlix;
using namespace marlix::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir dir;
  static const FakeClock clock;
  fuzz::Cursor in({data, size});
  const bool stored = (in.U8() & 1) != 0;
  const ByteView file = in.Record();
  const std::string_view change = AsText(in.Rest());
  const auto path = dir.Fresh() / "gui-search-workspace.json";
  if (stored) dir.Write("gui-search-workspace.json", file);

  SearchWorkspace ws(path, clock);
  (void)ws.SaveDelta(change);
  auto loaded = ws.Load();
  if (loaded) MARLIX_FUZZ_CHECK(nlohmann::json::accept(*loaded));

  // A change list that went through leaves a file the change-list path reads again.
  if (ws.SaveDelta(R"({"version":1})")) {
    const auto doc = nlohmann::json::parse(fuzz::ScratchDir::ReadBack(path));
    MARLIX_FUZZ_CHECK(doc.is_object() && doc["tabs"].is_array());
    MARLIX_FUZZ_CHECK(doc["tabs"].size() <= kMaxWorkspaceTabs);
    std::set<std::string> ids;
    for (const auto& tab : doc["tabs"]) {
      auto id = SearchWorkspaceTabID(tab.dump());
      MARLIX_FUZZ_CHECK(id.has_value() && ids.insert(*id).second);
    }
    SearchWorkspace again(path, clock);
    MARLIX_FUZZ_CHECK(again.SaveDelta(R"({"version":1})").has_value());
  }
  return 0;
}
