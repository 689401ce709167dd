// The quarantine's file, peer-quarantine.json, loaded as at start-up, then used: the bans
// listed, a further strike and closed connections recorded on a loaded address. The
// document form must be a fixed point: what is written reads back to the same text.
#include "base/clock.h"
#include "fuzz_support.h"
#include "quarantine/quarantine.h"
#include "quarantine/state_file.h"

using namespace marlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir dir;
  static const FakeClock clock;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto records = quarantine::decodeState(text);
  if (records) {
    if (auto doc = quarantine::encodeState(*records)) {
      auto back = quarantine::decodeState(*doc);
      MARLIX_FUZZ_CHECK(back.has_value());
      auto doc_again = quarantine::encodeState(*back);
      MARLIX_FUZZ_CHECK(doc_again.has_value() && *doc_again == *doc);
    }
  }

  dir.Fresh();
  const auto path = dir.Write("peer-quarantine.json", {data, size});
  quarantine::Quarantine q({path, &clock});
  auto active = q.Active();
  MARLIX_FUZZ_CHECK(active.has_value() == records.has_value());
  if (!records || records->empty()) return 0;
  const std::string& ip = records->front().IP;
  (void)q.IsAddressBanned(ip);
  quarantine::Evidence evidence;
  evidence.IP = ip;
  evidence.TriggerReason = "fuzz";
  (void)q.Apply(evidence);
  (void)q.AddClosedStreams(ip, 1);
  (void)q.Active();
  return 0;
}
