// SOAP answers: a gateway's reply to our port-mapping calls, read for its values or, on an
// HTTP error, for the text that explains the fault. Input: an action selector (1 byte),
// the service type and one value per argument of that action (each with a 16-bit length
// in front), then a reply body.
//
// Besides reading the body, the request we would send with those values must read back,
// through the same reader, to the values themselves: escaping keeps any text inside its
// element.
#include <array>

#include "base/text.h"
#include "base/xml_text.h"
#include "fuzz_support.h"
#include "nat/soap.h"
#include "nat/xml_text.h"

using namespace marlix::nat;

namespace {

constexpr std::array<std::string_view, 3> kActions = {"AddPortMapping", "DeletePortMapping",
                                                      "GetExternalIPAddress"};

// Text that EscapeXMLText passes through unchanged apart from its entities: valid UTF-8 of
// runes XML allows.
bool xmlSafe(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const marlix::DecodedRune d = marlix::DecodeRune(text, i);
    if (d.rune == marlix::kRuneError && d.size == 1) return false;
    const char32_t r = d.rune;
    const bool allowed = r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
                         (r >= 0xE000 && r <= 0xFFFD) || r >= 0x10000;
    if (!allowed) return false;
    i += d.size;
  }
  return true;
}

void checkValues(const SOAPValues& values) {
  for (const auto& [name, value] : values) {
    MARLIX_FUZZ_CHECK(!name.empty());
    MARLIX_FUZZ_CHECK(!value.empty() && marlix::TrimSpace(value) == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  marlix::fuzz::Cursor in({data, size});
  const std::string_view action = kActions[in.U8() % kActions.size()];
  const std::string service_type(marlix::AsText(in.Record()));
  SOAPArgs args;
  for (std::string_view name : soapArgumentOrder(action))
    args.emplace(name, marlix::AsText(in.Record()));
  const std::string_view body = marlix::AsText(in.Rest());

  MARLIX_FUZZ_CHECK(compactXMLText(body).size() <= kFaultTextLimit);
  checkValues(parseSOAPValues(body));

  const std::string request = soapEnvelope(service_type, action, args);
  const SOAPValues sent = parseSOAPValues(request);
  checkValues(sent);
  for (const auto& [name, value] : args) {
    if (!xmlSafe(value)) continue;
    const std::string_view want = marlix::TrimSpace(value);
    auto it = sent.find(name);
    if (want.empty()) {
      MARLIX_FUZZ_CHECK(it == sent.end());
    } else {
      MARLIX_FUZZ_CHECK(it != sent.end() && it->second == want);
    }
  }
  return 0;
}
