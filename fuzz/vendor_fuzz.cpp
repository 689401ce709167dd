// Vendor messages: the envelope, Hops Flow and the three census messages of this client.
// Input: the payload of a vendor message. Whatever a census reader accepts must rebuild
// into exactly the payload it came from.
#include <algorithm>

#include "fuzz_support.h"
#include "gnutella/census_messages.h"
#include "gnutella/vendor.h"

using namespace marlix::gnutella;

namespace {

bool samePayload(const marlix::Result<Message>& rebuilt, const Message& m) {
  return rebuilt.has_value() && rebuilt->Payload == m.Payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Message m = MakeMessage({}, kTypeVendor, 1, 0, marlix::Bytes(data, data + size));

  auto v = ParseVendorMessage(m);
  MARLIX_FUZZ_CHECK(v.has_value() == (size >= kVendorEnvelopeSize));
  if (v) {
    MARLIX_FUZZ_CHECK(v->Data.size() == size - kVendorEnvelopeSize);
    MARLIX_FUZZ_CHECK(
        samePayload(buildVendorMessage(v->Vendor, v->Selector, v->Version, v->Data), m));
  }

  if (auto hops = ParseHopsFlow(m)) {
    MARLIX_FUZZ_CHECK(v && v->Vendor == kVendorBear && v->Selector == kHopsFlowSelector);
    MARLIX_FUZZ_CHECK(*hops == v->Data.at(0));
  }

  int census = 0;
  if (auto e = ParseMarlixCensusEstimate(m)) {
    ++census;
    MARLIX_FUZZ_CHECK(samePayload(MarlixCensusEstimateMessage(e->Nodes, e->ObservedAt), m));
  }
  if (auto t = ParseMarlixCensusTopology(m)) {
    ++census;
    MARLIX_FUZZ_CHECK(
        samePayload(MarlixCensusTopologyMessage(t->Ultrapeers, t->Leaves, t->ObservedAt), m));
  }
  if (auto x = ParseMarlixCensusExchange(m)) {
    ++census;
    MARLIX_FUZZ_CHECK(!x->empty() && x->size() <= kMaxCensusExchangeObservations);
    MARLIX_FUZZ_CHECK(std::all_of(x->begin(), x->end(), validMarlixCensusObservation));
    MARLIX_FUZZ_CHECK(samePayload(MarlixCensusExchangeMessage(*x), m));
  }
  MARLIX_FUZZ_CHECK(census <= 1);
  return 0;
}
