// A neighbour's route table fed a sequence of RESET and PATCH messages, then asked whether a
// query may pass. Input: TTL (1 byte), the query payload, then one route-table update
// payload after another, each field with a 16-bit little-endian length in front.
#include <algorithm>

#include "fuzz_support.h"
#include "gnutella/qrp_table.h"
#include "gnutella/qrp_update.h"
#include "gnutella/query_routing.h"

using namespace marlix::gnutella;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  marlix::fuzz::Cursor in({data, size});
  const std::uint8_t ttl = in.U8();
  const marlix::ByteView query = in.Record();

  QRPTable table;
  while (!in.Empty()) {
    const marlix::ByteView payload = in.Record();
    const bool was_ready = table.Ready();
    const double fill = table.FillPercent();
    const Message m =
        MakeMessage({}, kTypeRouteTableUpdate, 1, 0, marlix::Bytes(payload.begin(), payload.end()));
    if (!table.Apply(m)) {
      // A refused update leaves a complete table as it was.
      MARLIX_FUZZ_CHECK(table.Ready() == was_ready);
      MARLIX_FUZZ_CHECK(table.FillPercent() == fill);
    }
  }

  const double fill = table.FillPercent();
  MARLIX_FUZZ_CHECK(fill >= 0 && fill <= 100);
  const int pass = table.DensePassPercent();
  MARLIX_FUZZ_CHECK(pass >= 0 && pass <= 100);

  auto keys = ParseQueryRouting(query);
  const QueryRouting routing = keys ? *keys : QueryRoutingFromCriteria(marlix::AsText(query));
  const bool match = table.MatchRouting(routing, ttl);
  if (!table.Ready() || ttl == 0) MARLIX_FUZZ_CHECK(match);

  for (std::size_t bitmap_size : {std::size_t{8}, std::size_t{1024}, std::size_t{65536}}) {
    auto bitmap = table.PresenceBitmap(bitmap_size);
    MARLIX_FUZZ_CHECK(bitmap.has_value() == table.Ready());
    if (!bitmap) continue;
    MARLIX_FUZZ_CHECK(bitmap->size() == bitmap_size / 8);
    // Resampling keeps every present slot and invents none.
    const bool any = std::any_of(bitmap->begin(), bitmap->end(), [](auto b) { return b != 0; });
    MARLIX_FUZZ_CHECK(any == (fill > 0));
  }
  table.Release();
  MARLIX_FUZZ_CHECK(!table.Ready() && table.Size() == 0);
  return 0;
}
