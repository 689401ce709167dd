// The shared files' counters, shared-stats.json, as the store opens them at start. A file
// that does not load is set aside and the store starts empty; what loads is kept under
// keys already normalised (trimmed, upper case), and the file the store writes after the
// next count holds exactly that plus the count, loading again as what it holds.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "sharing/stats_store.h"

using namespace marlix;
using namespace marlix::sharing;
using nlohmann::json;

namespace {

File counted() {
  File f;
  f.SHA1 = "VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5";
  f.Size = 1234;
  return f;
}

// The document a store wrote: version 1 and one object of two unsigned counters per key,
// each key as the store keys its counters.
json checkWritten(const std::string& text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  MARLIX_FUZZ_CHECK(doc.is_object() && doc.size() == 2 && doc.contains("files"));
  MARLIX_FUZZ_CHECK(doc.value("version", 0) == kStatsVersion);
  const json& files = doc.at("files");
  MARLIX_FUZZ_CHECK(files.is_object());
  for (const auto& [key, value] : files.items()) {
    MARLIX_FUZZ_CHECK(!key.empty() && key == ToUpper(TrimSpace(key)));
    MARLIX_FUZZ_CHECK(value.is_object() && value.size() == 2);
    MARLIX_FUZZ_CHECK(value.contains("search_hits") &&
                      value.at("search_hits").is_number_unsigned());
    MARLIX_FUZZ_CHECK(value.contains("uploads") && value.at("uploads").is_number_unsigned());
  }
  return doc;
}

// A file record whose counters the store keeps under `key`, when there is one.
std::optional<File> fileOfKey(const std::string& key) {
  const std::size_t colon = key.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  File f;
  f.SHA1 = key.substr(0, colon);
  const std::string size = key.substr(colon + 1);
  if (size.empty() || size.size() > 18 || size.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  f.Size = std::stoll(size);
  if (sharedFileKey(f) != key) return std::nullopt;
  return f;
}

// Opens the store on `path` and counts one upload of counted(), which writes at once.
std::unique_ptr<StatsStore> openAndCount(const std::filesystem::path& path, const Clock& clock) {
  auto store = StatsStore::OpenStatsStore(path, {.clock = &clock});
  MARLIX_FUZZ_CHECK(store.has_value());
  MARLIX_FUZZ_CHECK((*store)->RecordUpload(counted()).has_value());
  return std::move(*store);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir dir;
  static const FakeClock clock;
  dir.Fresh();
  const auto path = dir.Write("shared-stats.json", {data, size});

  auto first = openAndCount(path, clock);
  const std::string text1 = fuzz::ScratchDir::ReadBack(path);
  json doc1 = checkWritten(text1);
  const std::string key = sharedFileKey(counted());
  MARLIX_FUZZ_CHECK(doc1["files"].contains(key));
  MARLIX_FUZZ_CHECK(first->ForFile(counted()).Uploads == doc1["files"][key]["uploads"]);

  // Opened again, the store holds every counter it wrote, and writes them back with only
  // the new count changed.
  auto second = openAndCount(path, clock);
  for (const auto& [k, value] : doc1["files"].items()) {
    const auto f = fileOfKey(k);
    if (!f) continue;
    FileStats want{value["search_hits"].get<std::uint64_t>(),
                   value["uploads"].get<std::uint64_t>()};
    if (k == key) ++want.Uploads;
    MARLIX_FUZZ_CHECK(second->ForFile(*f) == want);
  }
  const std::string text2 = fuzz::ScratchDir::ReadBack(path);
  json doc2 = checkWritten(text2);
  json& uploads = doc1["files"][key]["uploads"];
  uploads = uploads.get<std::uint64_t>() + 1;
  MARLIX_FUZZ_CHECK(doc2 == doc1);
  return 0;
}
