// The host cache's file, peers.json, loaded as at start-up, then used: candidates picked,
// a failure recorded. What the store writes back must load again to the same file.
#include "base/clock.h"
#include "fuzz_support.h"
#include "netmode/mode.h"
#include "peers/host_store.h"

using namespace marlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir dir;
  static const FakeClock clock;
  dir.Fresh();
  const auto path = dir.Write("peers.json", {data, size});
  peers::StoreOptions options;
  options.clock = &clock;

  auto store = peers::OpenStore(path, {}, options);
  if (!store) return 0;
  const std::string written = fuzz::ScratchDir::ReadBack(path);
  {
    auto again = peers::OpenStore(path, {}, options);
    MARLIX_FUZZ_CHECK(again.has_value());
    MARLIX_FUZZ_CHECK((*again)->Count() == (*store)->Count());
    MARLIX_FUZZ_CHECK(fuzz::ScratchDir::ReadBack(path) == written);
  }

  const Time now = clock.Now();
  const auto dual = netmode::Normalize("dual");
  MARLIX_FUZZ_CHECK(dual.has_value());
  auto picked = (*store)->CandidatesNetwork(8, nullptr, now, *dual);
  (void)(*store)->CandidatesBalancedNetwork(8, nullptr, now, "MRLX", 2, *dual);
  (void)(*store)->GuessCandidates(8, nullptr);
  (void)(*store)->Stats();
  for (const peers::Record& r : picked) {
    (void)(*store)->MarkFailure(r.Address, std::chrono::seconds(30), std::chrono::hours(1), 3);
    (void)(*store)->MarkSuccessIdentity(r.Address, r.UserAgent, r.Role);
  }
  return 0;
}
