// SSDP answers: any host on the LAN can answer a gateway search. Input: the sender's
// address (see SenderAddress), then the datagram.
#include "base/text.h"
#include "nat/gateway_address.h"
#include "nat/ssdp.h"
#include "nat_fuzz_support.h"
#include "net/http_client.h"

using namespace marlix::nat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  marlix::fuzz::Cursor in({data, size});
  const marlix::net::IpAddr sender = marlix::fuzz::SenderAddress(in);
  const std::string_view datagram = marlix::AsText(in.Rest());

  const std::string location = parseSSDPLocation(datagram);
  MARLIX_FUZZ_CHECK(marlix::TrimSpace(location) == location);
  MARLIX_FUZZ_CHECK(location.find('\n') == std::string::npos);

  auto accepted = acceptSSDPAnswer(datagram, sender);
  if (!accepted) return 0;
  // Only a local gateway, named by the very address that answered, is ever fetched from.
  MARLIX_FUZZ_CHECK(*accepted == location);
  MARLIX_FUZZ_CHECK(IsLocalGatewayAddress(sender));
  auto url = marlix::net::ParseURL(*accepted);
  MARLIX_FUZZ_CHECK(url.has_value() && url->scheme == "http");
  auto host = marlix::net::IpAddr::Parse(url->host);
  MARLIX_FUZZ_CHECK(host.has_value() && *host == sender);
  return 0;
}
