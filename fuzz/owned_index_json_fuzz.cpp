// The owned-file index's file, owned-downloads.json, opened as at start-up and written
// after a completed download is recorded; an index opened on what was written must write
// the same again.
#include <filesystem>

#include "downloads/owned_index.h"
#include "fuzz_support.h"

using namespace marlix;
using namespace marlix::downloads;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir dir;
  const auto& root = dir.Fresh();
  const auto path = dir.Write("owned-downloads.json", {data, size});
  const auto downloads = root / "downloads";
  std::filesystem::create_directories(downloads);
  const auto file = dir.Write("downloads/done.bin", AsBytes("x"));
  const ContentID id{std::string(32, 'D'), 1};

  auto first = OpenOwnedIndex(downloads.string(), path.string());
  MARLIX_FUZZ_CHECK(first.has_value());
  MARLIX_FUZZ_CHECK((*first)->Remember(file.string(), id).has_value());
  MARLIX_FUZZ_CHECK((*first)->Contains(id));
  const std::string written = fuzz::ScratchDir::ReadBack(path);

  const auto copy = dir.Write("copy.json", AsBytes(written));
  auto second = OpenOwnedIndex(downloads.string(), copy.string());
  MARLIX_FUZZ_CHECK(second.has_value());
  MARLIX_FUZZ_CHECK((*second)->Contains(id));
  MARLIX_FUZZ_CHECK((*second)->Remember(file.string(), id).has_value());
  MARLIX_FUZZ_CHECK(fuzz::ScratchDir::ReadBack(copy) == written);
  return 0;
}
