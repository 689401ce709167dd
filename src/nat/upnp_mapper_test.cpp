/*
 * Runs the mapper against scripted gateways on loopback and checks both its results and the SOAP
 * requests that arrived. A test typically starts a FakeGateway, aims a LoopbackUPnPMapper at its
 * SSDP endpoint, makes one call and reads the recorded requests back with Calls(). Expected bodies
 * are built with soapEnvelope, so the tests pin the action, service type and arguments without
 * spelling out the envelope. Failures are checked by their exact message, which shows where a
 * prefix is added and where an error passes through.
 */
#include "nat/upnp_mapper.h"

#include <gtest/gtest.h>

#include "nat/soap.h"
#include "nat/upnp_testing.h"

namespace marlix::nat {
namespace {

using namespace std::chrono_literals;
using net::testing::HttpTestResponse;
using testing::FakeGateway;
using testing::kIP1;
using testing::LoopbackUPnPMapper;
using testing::SimpleGatewayDescription;
using testing::SOAPCall;

// Keeps the order of arrival, so a single comparison checks which actions were sent, how many and
// in what sequence.
std::vector<std::string> actions(const std::vector<SOAPCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.action);
  return out;
}

// The arguments expected for port 6346 with the client on loopback. Their order here does not
// matter, because SOAPArgs is a map sorted by name.
SOAPArgs addArgs(std::string_view description) {
  return {{"NewRemoteHost", ""},
          {"NewExternalPort", "6346"},
          {"NewProtocol", "TCP"},
          {"NewInternalPort", "6346"},
          {"NewInternalClient", "127.0.0.1"},
          {"NewEnabled", "1"},
          {"NewPortMappingDescription", std::string(description)},
          {"NewLeaseDuration", "0"}};
}

TEST(MapTCP, MapsThePortAndAsksForTheExternalAddress) {
  FakeGateway gw(SimpleGatewayDescription());
  LoopbackUPnPMapper mapper(gw.SSDPEndpoint(), 5s);
  auto m = mapper.MapTCP(Context(), 6346, "Marlix Ultrapeer");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(
      *m, (Mapping{gw.URL("/igd/ctl"), std::string(kIP1), 6346, 6346, "127.0.0.1", "203.0.113.7"}));

  auto calls = gw.Calls();
  // Must be an ASSERT: the lines below index calls[0] and calls[1], which would be out of bounds
  // if a request were missing.
  ASSERT_EQ(actions(calls), (std::vector<std::string>{"AddPortMapping", "GetExternalIPAddress"}));
  EXPECT_EQ(calls[0].request.target, "/igd/ctl");
  EXPECT_EQ(calls[0].request.body,
            soapEnvelope(kIP1, "AddPortMapping", addArgs("Marlix Ultrapeer")));
  EXPECT_EQ(calls[1].request.body, soapEnvelope(kIP1, "GetExternalIPAddress", {}));
}

TEST(MapTCP, DescriptionIsKeptUnlessBlank) {
  struct Case {
    std::string_view given, sent;
  };
  // A fresh gateway for each case keeps the recordings apart, so calls[0] is always this case's
  // AddPortMapping.
  for (Case c : {Case{"", "Marlix"}, Case{" \t\n", "Marlix"}, Case{" my node ", " my node "}}) {
    FakeGateway gw(SimpleGatewayDescription());
    LoopbackUPnPMapper mapper(gw.SSDPEndpoint(), 5s);
    auto m = mapper.MapTCP(Context(), 6346, c.given);
    ASSERT_TRUE(m) << m.error().message();
    auto calls = gw.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].request.body, soapEnvelope(kIP1, "AddPortMapping", addArgs(c.sent)))
        << "given " << c.given;
  }
}

TEST(MapTCP, RefusesAPortOutOfRangeBeforeSearching) {
  FakeGateway gw(SimpleGatewayDescription());
  LoopbackUPnPMapper mapper(gw.SSDPEndpoint(), 5s);
  for (int port : {0, -1, 65536}) {
    auto m = mapper.MapTCP(Context(), port, "");
    ASSERT_FALSE(m) << port;
    EXPECT_EQ(m.error().message(), "port must be between 1 and 65535");
  }
  EXPECT_TRUE(mapper.MapTCP(Context(), 65535, "")) << "upper bound is valid";
  // One discovery sends two searches, so 2 means exactly one call got that far; a refused port
  // that still searched would raise the count. The wait is needed because the responder records on
  // its own thread and may lag behind MapTCP.
  EXPECT_EQ(gw.ssdp().WaitForSearches(2).size(), 2u);  // only the valid call searched
}

TEST(MapTCP, ExternalAddressIsOptional) {
  struct Case {
    std::string name;
    std::function<std::string(const SOAPCall&)> external;
  };
  // Three ways to get no address: the call fails, the answer lacks the element, or its text is
  // only spaces and trims to nothing.
  const Case cases[] = {
      {"fault", [](const SOAPCall&) { return testing::SOAPFault(501, "ActionFailed"); }},
      {"no value", [](const SOAPCall& c) { return testing::SOAPResponse(c.action, kIP1, {}); }},
      {"blank value",
       [](const SOAPCall& c) {
         return testing::SOAPResponse(c.action, kIP1, {{"NewExternalIPAddress", "  "}});
       }},
  };
  for (const Case& c : cases) {
    // Only the address query is overridden. AddPortMapping still gets the default success, without
    // which MapTCP would fail before asking for the address.
    FakeGateway gw(SimpleGatewayDescription(), [&](const SOAPCall& call) {
      if (call.action == "GetExternalIPAddress") return c.external(call);
      return FakeGateway::defaultSOAP(call);
    });
    LoopbackUPnPMapper mapper(gw.SSDPEndpoint(), 5s);
    auto m = mapper.MapTCP(Context(), 6346, "");
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->external_ip, "") << c.name;
    EXPECT_EQ(m->external_port, 6346) << c.name;
  }
}

TEST(MapTCP, AddPortMappingFaultIsTheError) {
  // The handler faults every action, so the single recorded call below shows that MapTCP stops
  // after the refused AddPortMapping and never asks for the address.
  FakeGateway gw(SimpleGatewayDescription(),
                 [](const SOAPCall&) { return testing::SOAPFault(718, "ConflictInMappingEntry"); });
  LoopbackUPnPMapper mapper(gw.SSDPEndpoint(), 5s);
  auto m = mapper.MapTCP(Context(), 6346, "");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "UPnP AddPortMapping: SOAP AddPortMapping HTTP 500: s:Client UPnPError 718 "
            "ConflictInMappingEntry");
  EXPECT_EQ(actions(gw.Calls()), std::vector<std::string>{"AddPortMapping"});
}

TEST(MapTCP, EarlierFailuresPassUnchanged) {
  // No acceptable gateway: the responder's answer names the gateway by host name.
  testing::SSDPResponder responder({{testing::SSDPAnswer("http://localhost:1/d.xml")}});
  // No answer will be acceptable, so the short time-out keeps the search from holding up the test.
  LoopbackUPnPMapper mapper(responder.Endpoint(), 200ms);
  auto m = mapper.MapTCP(Context(), 6346, "");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "no UPnP Internet Gateway Device discovered");

  // The search succeeds here, but the description holds no device, so the failure comes from the
  // next step, fetchControl.
  FakeGateway empty(testing::DescriptionXML(""));
  LoopbackUPnPMapper mapper2(empty.SSDPEndpoint(), 5s);
  auto m2 = mapper2.MapTCP(Context(), 6346, "");
  ASSERT_FALSE(m2);
  EXPECT_EQ(m2.error().message(), "UPnP gateway has no supported WAN connection service");
  // Calls() records only POSTs; the GET that fetched the description does not show up in it.
  EXPECT_TRUE(empty.Calls().empty());
}

TEST(UnmapTCP, DeletesTheMappingsExternalPort) {
  FakeGateway gw(SimpleGatewayDescription());
  LoopbackUPnPMapper mapper(gw.SSDPEndpoint(), 5s);
  // The two ports differ on purpose: with equal ones, as MapTCP produces, sending the internal
  // 6346 by mistake would go unnoticed.
  const Mapping m{gw.URL("/igd/ctl"), std::string(kIP1), 40000, 6346, "127.0.0.1", ""};
  auto r = mapper.UnmapTCP(Context(), m);
  ASSERT_TRUE(r) << r.error().message();
  auto calls = gw.Calls();
  ASSERT_EQ(actions(calls), std::vector<std::string>{"DeletePortMapping"});
  EXPECT_EQ(calls[0].request.Header("SOAPAction"),
            "\"" + std::string(kIP1) + "#DeletePortMapping\"");
  EXPECT_EQ(
      calls[0].request.body,
      soapEnvelope(kIP1, "DeletePortMapping",
                   {{"NewRemoteHost", ""}, {"NewProtocol", "TCP"}, {"NewExternalPort", "40000"}}));

  FakeGateway failing(SimpleGatewayDescription(), [](const SOAPCall&) {
    return testing::SOAPFault(714, "NoSuchEntryInArray");
  });
  // The mapper built for the first gateway serves here too, since the request goes to the
  // mapping's control URL and not to the mapper's search target.
  auto f =
      mapper.UnmapTCP(Context(), Mapping{failing.URL("/igd/ctl"), std::string(kIP1), 1, 1, "", ""});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(),
            "SOAP DeletePortMapping HTTP 500: s:Client UPnPError 714 NoSuchEntryInArray");
}

TEST(UnmapTCP, AControlURLThatDoesNotParseSendsNothing) {
  // The endpoint only has to pass the loopback check in the constructor; UnmapTCP does not search,
  // so nothing needs to listen there.
  LoopbackUPnPMapper mapper(net::Endpoint{net::IpAddr::V4Loopback(), 9}, 1s);
  auto r = mapper.UnmapTCP(Context(), Mapping{"not a url", std::string(kIP1), 1, 1, "", ""});
  ASSERT_FALSE(r);
  // Taking the text from ParseURL itself pins that the error passes unchanged, whatever its
  // wording.
  EXPECT_EQ(r.error().message(), net::ParseURL("not a url").error().message());
}

TEST(NewUPnPMapper, UsesTheDefaultTimeouts) {
  auto m = NewUPnPMapper();
  EXPECT_EQ(m->discovery_timeout(), 3s);
  EXPECT_EQ(m->http_timeout(), 4s);
  // These use the production constructor, but only getters are called, so nothing goes to the
  // multicast group.
  EXPECT_EQ(UPnPMapper(0s, -1s).httpTimeout(), 4s);
  EXPECT_EQ(UPnPMapper(0s, 2s).httpTimeout(), 2s);
}

}  // namespace
}  // namespace marlix::nat
