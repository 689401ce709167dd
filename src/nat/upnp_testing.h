// A gateway device on loopback for tests of the port mapping: an SSDP responder and an
// HTTP server that serves the device description and the SOAP control URL. Nothing here
// ever sends to the SSDP multicast group or to any address outside 127.0.0.0/8.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "nat/ssdp.h"
#include "nat/upnp_mapper.h"
#include "net/http_test_server.h"
#include "net/udp_socket.h"

namespace marlix::nat::testing {

// The service type of a version 1 WAN IP connection.
inline constexpr std::string_view kIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The production gateway rule plus the loopback address 127.0.0.1, where the fake gateway
// lives. Every other check (scheme, numeric host, equality with the answering address)
// stays as it is.
inline bool LocalOrLoopbackGateway(const net::IpAddr& ip) {
  return IsLocalGatewayAddress(ip) || ip == net::IpAddr::V4Loopback();
}

// A UPnPMapper that searches `ssdp_target` (a loopback endpoint, else construction
// throws) and accepts a gateway on 127.0.0.1.
class LoopbackUPnPMapper : public UPnPMapper {
 public:
  LoopbackUPnPMapper(net::Endpoint ssdp_target, Duration discovery_timeout,
                     Duration http_timeout = kDefaultHTTPTimeout)
      : UPnPMapper(discovery_timeout, http_timeout, checkLoopback(ssdp_target),
                   LocalOrLoopbackGateway) {}

 private:
  static net::Endpoint checkLoopback(net::Endpoint e) {
    if (!e.ip.IsLoopback()) throw std::invalid_argument("test SSDP target must be loopback");
    return e;
  }
};

// One answer datagram, sent from a socket bound to `from` (a loopback address).
struct SSDPReply {
  std::string text;
  std::string from = "127.0.0.1";
};

// Answers every search it receives with the scripted replies, in order.
class SSDPResponder {
 public:
  explicit SSDPResponder(std::vector<SSDPReply> replies) : replies_(std::move(replies)) {
    auto s = net::UdpSocket::Open("udp4", "127.0.0.1:0");
    if (!s) throw std::runtime_error(s.error().message());
    socket_ = std::move(*s);
    thread_ = std::thread([this] { serve(); });
  }
  ~SSDPResponder() {
    (void)socket_->Close();
    thread_.join();
  }
  SSDPResponder(const SSDPResponder&) = delete;
  SSDPResponder& operator=(const SSDPResponder&) = delete;

  net::Endpoint Endpoint() const { return socket_->LocalEndpoint(); }
  std::vector<std::string> Searches() const {
    MutexLock lock(mu_);
    return searches_;
  }
  // Waits (bounded against hangs) until `n` searches arrived; returns all seen.
  std::vector<std::string> WaitForSearches(std::size_t n) const {
    (void)marlix::testing::Eventually([&] { return Searches().size() >= n; });
    return Searches();
  }

 private:
  void serve() {
    std::vector<std::uint8_t> buf(kSSDPReadBuffer);
    // Ends when the socket is closed; answers only what it receives.
    for (;;) {
      auto d = socket_->ReadFrom(buf);
      if (!d) return;
      {
        MutexLock lock(mu_);
        searches_.emplace_back(reinterpret_cast<const char*>(buf.data()), d->size);
      }
      for (const SSDPReply& r : replies_) send(r, d->from);
    }
  }
  void send(const SSDPReply& r, const net::Endpoint& to) {
    if (r.from == "127.0.0.1") {
      (void)socket_->SendTo(to, AsBytes(r.text));
      return;
    }
    auto other = net::UdpSocket::Open("udp4", r.from + ":0");
    if (other) (void)(*other)->SendTo(to, AsBytes(r.text));
  }

  std::unique_ptr<net::UdpSocket> socket_;
  mutable Mutex mu_;
  const std::vector<SSDPReply> replies_;
  std::vector<std::string> searches_ GUARDED_BY(mu_);
  std::thread thread_;
};

// An SSDP answer pointing at `location`.
inline std::string SSDPAnswer(std::string_view location) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + std::string(kIGDv1) +
         "\r\nUSN: uuid:fake::" + std::string(kIGDv1) +
         "\r\nEXT:\r\nLOCATION: " + std::string(location) + "\r\n\r\n";
}

// A device description whose root holds `devices` (the XML of "device" elements).
inline std::string DescriptionXML(std::string_view devices) {
  return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
         "<specVersion><major>1</major><minor>0</minor></specVersion>\n" +
         std::string(devices) + "\n</root>\n";
}

// A "device" element with the given services ({type, control URL}) and nested devices.
inline std::string DeviceXML(std::string_view type,
                             const std::vector<std::pair<std::string, std::string>>& services,
                             std::string_view nested = "") {
  std::string out = "<device><deviceType>" + std::string(type) + "</deviceType><serviceList>";
  for (const auto& [st, ctl] : services)
    out += "<service><serviceType>" + st + "</serviceType><controlURL>" + ctl +
           "</controlURL></service>";
  out += "</serviceList>";
  if (!nested.empty()) out += "<deviceList>" + std::string(nested) + "</deviceList>";
  out += "</device>";
  return out;
}

// A successful SOAP answer carrying `values` in the action's response element.
inline std::string SOAPResponse(std::string_view action, std::string_view service_type,
                                const std::vector<std::pair<std::string, std::string>>& values) {
  std::string body =
      "<?xml version=\"1.0\"?>\r\n<s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
      std::string(action) + "Response xmlns:u=\"" + std::string(service_type) + "\">";
  for (const auto& [k, v] : values) body += "<" + k + ">" + v + "</" + k + ">";
  body += "</u:" + std::string(action) + "Response></s:Body></s:Envelope>\r\n";
  return net::testing::HttpTestResponse(200, "OK", body, {{"Content-Type", "text/xml"}});
}

// A SOAP fault answer with status 500 and a UPnP error.
inline std::string SOAPFault(int code, std::string_view description) {
  std::string body =
      "<?xml version=\"1.0\"?>\r\n<s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n"
      "<s:Fault>\r\n<faultcode>s:Client</faultcode>\r\n<faultstring>UPnPError</faultstring>\r\n"
      "<detail>\r\n<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">\r\n<errorCode>" +
      std::to_string(code) + "</errorCode>\r\n<errorDescription>" + std::string(description) +
      "</errorDescription>\r\n</UPnPError>\r\n</detail>\r\n</s:Fault>\r\n</s:Body>\r\n"
      "</s:Envelope>\r\n";
  return net::testing::HttpTestResponse(500, "Internal Server Error", body,
                                        {{"Content-Type", "text/xml"}});
}

// One SOAP request the fake gateway received.
struct SOAPCall {
  std::string action;  // from the SOAPAction header, after the '#'
  net::testing::HttpTestRequest request;
};

// A whole gateway on 127.0.0.1: SSDP answers point at /igd/desc.xml on its HTTP server,
// which serves `description`; POSTs go to `soap` (default: success for every action, with
// the external address 203.0.113.7 for GetExternalIPAddress).
class FakeGateway {
 public:
  using SOAPHandler = std::function<std::string(const SOAPCall&)>;

  explicit FakeGateway(std::string description, SOAPHandler soap = {})
      : description_(std::move(description)),
        soap_(soap ? std::move(soap) : SOAPHandler(defaultSOAP)),
        http_([this](const net::testing::HttpTestRequest& r) { return handle(r); }),
        ssdp_({SSDPReply{SSDPAnswer(http_.URL("/igd/desc.xml"))}}) {}

  net::Endpoint SSDPEndpoint() const { return ssdp_.Endpoint(); }
  std::string URL(std::string_view path) const { return http_.URL(path); }
  std::vector<SOAPCall> Calls() const {
    MutexLock lock(mu_);
    return calls_;
  }
  const SSDPResponder& ssdp() const { return ssdp_; }

  static std::string defaultSOAP(const SOAPCall& c) {
    const std::string st = c.request.Header("SOAPAction");
    const std::string type = st.size() > 2 ? st.substr(1, st.find('#') - 1) : "";
    if (c.action == "GetExternalIPAddress")
      return SOAPResponse(c.action, type, {{"NewExternalIPAddress", "203.0.113.7"}});
    return SOAPResponse(c.action, type, {});
  }

 private:
  std::string handle(const net::testing::HttpTestRequest& r) {
    if (r.method == "GET" && r.target == "/igd/desc.xml")
      return net::testing::HttpTestResponse(200, "OK", description_,
                                            {{"Content-Type", "text/xml"}});
    if (r.method != "POST") return net::testing::HttpTestResponse(404, "Not Found", "");
    SOAPCall call;
    std::string header = r.Header("SOAPAction");
    auto hash = header.find('#');
    if (hash != std::string::npos && header.size() > hash + 2)
      call.action = header.substr(hash + 1, header.size() - hash - 2);
    call.request = r;
    {
      MutexLock lock(mu_);
      calls_.push_back(call);
    }
    return soap_(call);
  }

  const std::string description_;
  const SOAPHandler soap_;
  mutable Mutex mu_;
  std::vector<SOAPCall> calls_ GUARDED_BY(mu_);
  net::testing::HttpTestServer http_;
  SSDPResponder ssdp_;
};

// A description with one WANIPConnection:1 service whose control URL is /igd/ctl.
inline std::string SimpleGatewayDescription() {
  return DescriptionXML(DeviceXML(
      kIGDv1, {},
      DeviceXML("urn:schemas-upnp-org:device:WANDevice:1", {},
                DeviceXML("urn:schemas-upnp-org:device:WANConnectionDevice:1",
                          {{"urn:schemas-upnp-org:service:WANIPConnection:1", "/igd/ctl"}}))));
}

}  // namespace marlix::nat::testing
