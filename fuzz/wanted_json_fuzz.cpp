// The wanted store's file, wanted-downloads.json, opened as at start-up, changed and
// written; a store opened on what was written must hold the same and write the same.
#include <filesystem>

#include "base/clock.h"
#include "downloads/wanted_store.h"
#include "fuzz_support.h"

using namespace marlix;
using namespace marlix::downloads;

namespace {

const std::string kMarked(32, 'Q');
// A SHA-1 has 160 bits, which is 32 base32 characters of 5 bits each, hence the 32 letters in both
// constants. This one has the urn:sha1: prefix and lower case, so AddAutomatic is given a
// different spelling from the one Cancel gets.
const std::string kAdded = "urn:sha1:" + std::string(32, 'r');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir dir;
  static const FakeClock clock;
  dir.Fresh();
  const auto path = dir.Write("wanted-downloads.json", {data, size});
  WantedStoreOptions options;
  options.clock = &clock;

  auto first = OpenWantedStore(path.string(), options);
  MARLIX_FUZZ_CHECK(first.has_value());
  auto& store = **first;
  for (const WantedSHA& w : store.Snapshot()) {
    MARLIX_FUZZ_CHECK(!store.IsCanceled(w.SHA1) && store.Lookup(w.SHA1) == w);
    MARLIX_FUZZ_CHECK(w.Size >= 0 && !IsZero(w.AddedAt));
  }
  (void)store.Due(kZeroTime);
  // Leaves a cancelled entry in the store whatever the input held, so the two cancelled snapshots
  // have something to compare even for an empty file, and Reactivate below has an entry to lift.
  MARLIX_FUZZ_CHECK(store.Cancel(kMarked).has_value());
  MARLIX_FUZZ_CHECK(store.IsCanceled(kMarked) && !store.Contains(kMarked));
  (void)store.AddAutomatic(kAdded, kZeroTime);
  const std::string file = fuzz::ScratchDir::ReadBack(path);

  const auto copy = dir.Write("copy.json", AsBytes(file));
  auto second = OpenWantedStore(copy.string(), options);
  MARLIX_FUZZ_CHECK(second.has_value());
  MARLIX_FUZZ_CHECK((*second)->Snapshot() == store.Snapshot());
  MARLIX_FUZZ_CHECK((*second)->CanceledSnapshot() == store.CanceledSnapshot());

  // The copy began as the first file's very bytes, so comparing the two files before a change
  // would show nothing. Both stores take the same change first.
  MARLIX_FUZZ_CHECK(store.Reactivate(kMarked).has_value());
  MARLIX_FUZZ_CHECK((*second)->Reactivate(kMarked).has_value());
  MARLIX_FUZZ_CHECK(fuzz::ScratchDir::ReadBack(path) == fuzz::ScratchDir::ReadBack(copy));
  return 0;
}
