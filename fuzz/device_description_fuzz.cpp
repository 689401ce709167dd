// Device descriptions: the gateway that answered a search serves them, and picks the
// control URL our SOAP calls go to. Input: the gateway's address (see SenderAddress), the
// description URL (16-bit length in front), then the description.
#include <algorithm>

#include "base/text.h"
#include "nat/device_description.h"
#include "nat/gateway_address.h"
#include "nat_fuzz_support.h"

using namespace marlix::nat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  marlix::fuzz::Cursor in({data, size});
  const marlix::net::IpAddr device_ip = marlix::fuzz::SenderAddress(in);
  const std::string_view description_url = marlix::AsText(in.Record());
  const std::string_view xml = marlix::AsText(in.Rest());

  auto services = parseDeviceDescription(xml);
  if (!services) return 0;
  // Each service is an element of its own: "<service/>" at the least.
  MARLIX_FUZZ_CHECK(services->size() * 10 <= xml.size());
  for (const DescribedService& s : *services) {
    MARLIX_FUZZ_CHECK(s.service_type.size() < xml.size());
    MARLIX_FUZZ_CHECK(s.control_url.size() < xml.size());
  }

  auto control = chooseControlPoint(*services, description_url, device_ip);
  if (!control) return 0;
  // Whatever the description says, our calls go only to the local gateway that answered,
  // and only to a service that can map a port.
  MARLIX_FUZZ_CHECK(IsLocalGatewayAddress(device_ip));
  MARLIX_FUZZ_CHECK(safeUPnPLocation(control->control_url, device_ip));
  MARLIX_FUZZ_CHECK(std::ranges::find(kPreferredServiceTypes, control->service_type) !=
                    kPreferredServiceTypes.end());
  return 0;
}
