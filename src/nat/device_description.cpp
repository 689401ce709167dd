#include "nat/device_description.h"

#include <fmt/format.h>

#include <pugixml.hpp>
#include <utility>

#include "base/text.h"
#include "nat/xml_text.h"
#include "net/http_client.h"

namespace marlix::nat {
namespace {

bool named(const pugi::xml_node& n, std::string_view local) {
  return n.type() == pugi::node_element && xmlLocalName(n.name()) == local;
}

// The element's own character data, without that of nested elements.
std::string ownText(const pugi::xml_node& e) {
  std::string out;
  for (pugi::xml_node c : e.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

DescribedService readService(const pugi::xml_node& s) {
  DescribedService out;
  for (pugi::xml_node f : s.children()) {
    if (named(f, "serviceType")) out.service_type = ownText(f);
    if (named(f, "controlURL")) out.control_url = ownText(f);
  }
  return out;
}

}  // namespace

Result<std::vector<DescribedService>> parseDeviceDescription(std::string_view xml) {
  pugi::xml_document doc;
  auto load = [&](std::string_view text) {
    return doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  };
  const pugi::xml_parse_result parsed = load(xml);
  // What follows the root element is never read for the description (some gateways pad
  // their answer): a fault there is ignored when everything before it is a whole document.
  if (!parsed &&
      !(parsed.offset > 0 && load(xml.substr(0, static_cast<std::size_t>(parsed.offset)))))
    return Fail(fmt::format("{} at offset {}", LowerFirst(parsed.description()), parsed.offset));
  pugi::xml_node root = doc.document_element();

  std::vector<DescribedService> out;
  // Depth-first with an explicit stack: a description may nest devices deeply, and the
  // walk must not be bounded by the thread's stack. Siblings go on in reverse so that
  // the first one comes off first.
  std::vector<pugi::xml_node> pending;
  auto schedule = [&](const std::vector<pugi::xml_node>& devices) {
    pending.insert(pending.end(), devices.rbegin(), devices.rend());
  };
  std::vector<pugi::xml_node> top;
  for (pugi::xml_node d : root.children())
    if (named(d, "device")) top.push_back(d);
  schedule(top);
  while (!pending.empty()) {
    pugi::xml_node device = pending.back();
    pending.pop_back();
    std::vector<pugi::xml_node> nested;
    for (pugi::xml_node list : device.children()) {
      if (named(list, "serviceList")) {
        for (pugi::xml_node s : list.children())
          if (named(s, "service")) out.push_back(readService(s));
      } else if (named(list, "deviceList")) {
        for (pugi::xml_node d : list.children())
          if (named(d, "device")) nested.push_back(d);
      }
    }
    schedule(nested);
  }
  return out;
}

Result<ControlPoint> chooseControlPoint(const std::vector<DescribedService>& services,
                                        std::string_view description_url,
                                        const net::IpAddr& device_ip, GatewayAddressRule rule) {
  for (std::string_view preferred : kPreferredServiceTypes) {
    for (const DescribedService& s : services) {
      if (!EqualFold(TrimSpace(s.service_type), preferred)) continue;
      std::string_view ref = TrimSpace(s.control_url);
      // Resolved against the URL discovery found, never a redirect target: the control
      // URL must point at the gateway that answered the search.
      auto resolved = net::ResolveURL(description_url, ref);
      if (!resolved || !safeUPnPLocation(*resolved, device_ip, rule)) continue;
      return ControlPoint{std::move(*resolved), std::string(preferred)};
    }
  }
  return Fail("UPnP gateway has no supported WAN connection service");
}

Result<ControlPoint> UPnPMapper::fetchControl(const Context& ctx, std::string_view description_url,
                                              const net::IpAddr& device_ip) const {
  net::HttpRequest req;
  req.url = std::string(description_url);
  req.timeout = httpTimeout();
  req.max_body = kMaxUPnPBody;
  req.family = net::HttpFamily::kIPv4;
  // One redirect is tolerated (some gateways move their description), and only to the
  // same local gateway.
  const GatewayAddressRule rule = rule_;
  req.redirect_policy = [&device_ip, rule](std::string_view next, int followed) -> Result<> {
    if (followed >= 1) return Fail("too many UPnP redirects");
    if (!safeUPnPLocation(next, device_ip, rule)) return Fail("unsafe UPnP redirect");
    return {};
  };
  auto resp = net::HttpDo(ctx, req);
  if (!resp) return Fail("fetch UPnP device description", resp.error());
  if (resp->status < 200 || resp->status > 299)
    return Fail(fmt::format("UPnP device description HTTP {}", resp->status));
  if (resp->truncated) return Fail("UPnP device description too large");

  auto services = parseDeviceDescription(AsText(resp->body));
  if (!services) return Fail("decode UPnP device description", services.error());
  return chooseControlPoint(*services, description_url, device_ip, rule_);
}

}  // namespace marlix::nat
