/*
 * Builds one SOAP call to a gateway's WAN service, posts it and turns the reply into values or an
 * error text. UPnPMapper::soap checks the service type, gets the body from soapEnvelope, then
 * judges the reply by transport, size, status and content in that order. soapEnvelope takes its
 * elements from soapArgumentOrder, so an action without a table there is sent without arguments.
 */
#include "nat/soap.h"

#include <fmt/format.h>

#include <array>

#include "base/xml_text.h"
#include "nat/xml_text.h"
#include "net/http_client.h"

namespace marlix::nat {
namespace {

constexpr std::array<std::string_view, 8> kAddPortMappingArgs = {"NewRemoteHost",
                                                                 "NewExternalPort",
                                                                 "NewProtocol",
                                                                 "NewInternalPort",
                                                                 "NewInternalClient",
                                                                 "NewEnabled",
                                                                 "NewPortMappingDescription",
                                                                 "NewLeaseDuration"};
constexpr std::array<std::string_view, 3> kDeletePortMappingArgs = {
    "NewRemoteHost", "NewExternalPort", "NewProtocol"};

}  // namespace

// The spans point at constants with static storage and stay valid after the return. Action names
// are compared with case.
std::span<const std::string_view> soapArgumentOrder(std::string_view action) {
  if (action == "AddPortMapping") return kAddPortMappingArgs;
  if (action == "DeletePortMapping") return kDeletePortMappingArgs;
  return {};
}

std::string soapEnvelope(std::string_view service_type, std::string_view action,
                         const SOAPArgs& args) {
  std::string out =
      "<?xml version=\"1.0\"?>"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  out += fmt::format("<u:{} xmlns:u=\"{}\">", action, EscapeXMLText(service_type));
  // Walking the table instead of `args` fixes the order and drops a name the action does not list.
  for (std::string_view name : soapArgumentOrder(action)) {
    auto it = args.find(name);
    const std::string value = it == args.end() ? "" : EscapeXMLText(it->second);
    out += fmt::format("<{0}>{1}</{0}>", name, value);
  }
  out += fmt::format("</u:{}></s:Body></s:Envelope>", action);
  return out;
}

Result<SOAPValues> UPnPMapper::soap(const Context& ctx, std::string_view control_url,
                                    std::string_view service_type, std::string_view action,
                                    const SOAPArgs& args, bool want_values) const {
  // Tested first, so a refused type causes no request.
  if (!service_type.starts_with(kWANServicePrefix)) return Fail("unsupported UPnP service type");
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::string(control_url);
  req.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                 {"SOAPAction", fmt::format("\"{}#{}\"", service_type, action)}};
  req.body = soapEnvelope(service_type, action, args);
  req.timeout = httpTimeout();
  req.max_body = kMaxUPnPBody;
  req.family = net::HttpFamily::kIPv4;
  // The control URL was checked against the gateway; a redirect could lead anywhere.
  req.redirect_policy = [](std::string_view, int) -> Result<> {
    return Fail("UPnP SOAP redirect refused");
  };
  auto resp = net::HttpDo(ctx, req);
  if (!resp) return Fail(resp.error());
  // Comes before the status check: an oversized fault is reported as too large, without its
  // status.
  if (resp->truncated) return Fail("UPnP SOAP response too large");
  const std::string_view body = AsText(resp->body);
  if (resp->status < 200 || resp->status > 299)
    return Fail(fmt::format("SOAP {} HTTP {}: {}", action, resp->status, compactXMLText(body)));
  // Without wanted values the body is not parsed, so a 2xx reply with unreadable content still
  // succeeds.
  if (!want_values) return SOAPValues{};
  return parseSOAPValues(body);
}

}  // namespace marlix::nat
