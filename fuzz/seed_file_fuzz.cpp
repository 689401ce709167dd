// The user's seed file, bootstrap-peers.txt, read as at start-up and handed to the host
// store, which checks every seed.
#include "base/clock.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "peers/host_store.h"
#include "peers/host_store_seed.h"

using namespace marlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir dir;
  static const FakeClock clock;
  dir.Fresh();
  const auto path = dir.Write("bootstrap-peers.txt", {data, size});

  auto seeds = peers::ReadSeedFile(path);
  if (!seeds) return 0;
  for (const std::string& seed : *seeds) {
    MARLIX_FUZZ_CHECK(!seed.empty() && TrimSpace(seed) == seed && seed.front() != '#');
    MARLIX_FUZZ_CHECK(seed.size() <= peers::kMaxSeedLineBytes);
  }
  peers::StoreOptions options;
  options.clock = &clock;
  auto store = peers::OpenStore(dir.Fresh() / "peers.json", *seeds, options);
  if (store) MARLIX_FUZZ_CHECK((*store)->Count() <= std::ssize(*seeds));
  return 0;
}
