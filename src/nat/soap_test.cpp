/*
 * Checks SOAP calls at two levels: argument order and envelope as pure functions against exact
 * text, and UPnPMapper::soap against a local HTTP server in the gateway's place. The mapper is
 * handed the server's control URL directly, so no discovery takes place. Handlers record the
 * request or script the reply, and the server's request count shows whether a call was sent at all
 * and whether a redirect was followed.
 */
#include "nat/soap.h"

#include <gtest/gtest.h>

#include "nat/upnp_testing.h"

namespace marlix::nat {
namespace {

using namespace std::chrono_literals;
using net::testing::HttpTestRequest;
using net::testing::HttpTestResponse;
using net::testing::HttpTestServer;
using testing::kIP1;
using testing::LoopbackUPnPMapper;

// The endpoint is a search target that soap itself does not use. It has to be on loopback, because
// the constructor throws for a multicast target.
LoopbackUPnPMapper soapOnlyMapper() {
  return LoopbackUPnPMapper(net::Endpoint{net::IpAddr::V4Loopback(), 9}, 1s, 5s);
}

TEST(SOAPArgumentOrder, FollowsTheServiceDefinition) {
  auto names = [](std::string_view action) {
    auto s = soapArgumentOrder(action);
    // Copied into a vector because std::span has no equality operator.
    return std::vector<std::string_view>(s.begin(), s.end());
  };
  EXPECT_EQ(names("AddPortMapping"),
            (std::vector<std::string_view>{"NewRemoteHost", "NewExternalPort", "NewProtocol",
                                           "NewInternalPort", "NewInternalClient", "NewEnabled",
                                           "NewPortMappingDescription", "NewLeaseDuration"}));
  EXPECT_EQ(names("DeletePortMapping"),
            (std::vector<std::string_view>{"NewRemoteHost", "NewExternalPort", "NewProtocol"}));
  EXPECT_TRUE(names("GetExternalIPAddress").empty());
  // The lower-case spelling finds no table, which shows that the match is by exact case.
  EXPECT_TRUE(names("addportmapping").empty());
}

TEST(SOAPEnvelope, IsOneLineWithArgumentsInOrder) {
  struct Case {
    std::string name;
    std::string_view service_type;
    std::string_view action;
    SOAPArgs args;
    std::string want;
  };
  const std::string head =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  // The first row omits NewEnabled and adds Extra: the one appears as an empty element in its
  // place, the other vanishes. The second row has a quote in the service type, which lands in an
  // attribute value that a raw quote would end.
  const Case cases[] = {
      {"add, escaped, missing argument empty, unknown argument dropped",
       kIP1,
       "AddPortMapping",
       {{"NewRemoteHost", ""},
        {"NewExternalPort", "6346"},
        {"NewProtocol", "TCP"},
        {"NewInternalPort", "6346"},
        {"NewInternalClient", "192.168.1.20"},
        {"NewPortMappingDescription", "Tom & \"Jerry\" <1>"},
        {"NewLeaseDuration", "0"},
        {"Extra", "x"}},
       head + "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
              "<NewRemoteHost></NewRemoteHost><NewExternalPort>6346</NewExternalPort>"
              "<NewProtocol>TCP</NewProtocol><NewInternalPort>6346</NewInternalPort>"
              "<NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled></NewEnabled>"
              "<NewPortMappingDescription>Tom &amp; &#34;Jerry&#34; &lt;1&gt;"
              "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>"
              "</u:AddPortMapping></s:Body></s:Envelope>"},
      {"no arguments",
       "urn:schemas-upnp-org:service:WANPPPConnection:1\"x",
       "GetExternalIPAddress",
       {{"NewRemoteHost", "ignored"}},
       head + "<u:GetExternalIPAddress "
              "xmlns:u=\"urn:schemas-upnp-org:service:WANPPPConnection:1&#34;x\">"
              "</u:GetExternalIPAddress></s:Body></s:Envelope>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(soapEnvelope(c.service_type, c.action, c.args), c.want) << c.name;
}

TEST(SOAP, PostsTheEnvelopeAndReadsValues) {
  // Declared before the server, so it outlives the handler that writes to it.
  std::vector<HttpTestRequest> seen;
  HttpTestServer server([&](const HttpTestRequest& r) {
    seen.push_back(r);
    // The reply names a different action from the DeletePortMapping request below, and its value
    // is padded with blanks. The call still succeeds with the value trimmed, so the action name in
    // a reply is not compared with the request.
    return testing::SOAPResponse("GetExternalIPAddress", kIP1,
                                 {{"NewExternalIPAddress", " 203.0.113.7 "}});
  });
  const SOAPArgs args = {{"NewRemoteHost", ""}, {"NewExternalPort", "1"}, {"NewProtocol", "TCP"}};
  auto got = soapOnlyMapper().soap(Context(), server.URL("/igd/ctl"), kIP1, "DeletePortMapping",
                                   args, true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (SOAPValues{{"NewExternalIPAddress", "203.0.113.7"}}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/igd/ctl");
  EXPECT_EQ(seen[0].Header("Content-Type"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(seen[0].Header("SOAPAction"),
            "\"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"");
  // The literal form of the envelope is pinned by the test above; here it only has to arrive
  // unchanged.
  EXPECT_EQ(seen[0].body, soapEnvelope(kIP1, "DeletePortMapping", args));

  auto without = soapOnlyMapper().soap(Context(), server.URL("/igd/ctl"), kIP1,
                                       "GetExternalIPAddress", {}, false);
  ASSERT_TRUE(without) << without.error().message();
  // The server sent the same address as before, but with want_values false it is not read.
  EXPECT_TRUE(without->empty());
}

TEST(SOAP, FailuresAndTheirTexts) {
  // Fills the body limit exactly, so that one blank more in the last row crosses it.
  std::string exact(kMaxUPnPBody, ' ');
  struct Case {
    std::string name;
    // Takes the server as an argument because the redirect row needs its URL, which is not known
    // until the server exists.
    std::function<std::string(const HttpTestServer&)> answer;
    std::string want_error;  // empty: success
  };
  // Faults are reduced to their text, and a body without XML leaves nothing after the colon. In
  // the long row the lead "s:Client UPnPError 501 " takes 23 bytes, so a limit of 240 keeps 217 of
  // the 300 letters.
  const Case cases[] = {
      {"fault text",
       [](const HttpTestServer&) { return testing::SOAPFault(718, "ConflictInMappingEntry"); },
       "SOAP AddPortMapping HTTP 500: s:Client UPnPError 718 ConflictInMappingEntry"},
      {"fault without XML",
       [](const HttpTestServer&) { return HttpTestResponse(401, "Unauthorized", "denied"); },
       "SOAP AddPortMapping HTTP 401: "},
      {"long fault cut to 240 bytes",
       [](const HttpTestServer&) { return testing::SOAPFault(501, std::string(300, 'z')); },
       "SOAP AddPortMapping HTTP 500: " +
           ("s:Client UPnPError 501 " + std::string(300, 'z')).substr(0, kFaultTextLimit)},
      {"redirect refused",
       [](const HttpTestServer& s) {
         // A followed 307 would repeat the POST at this same server and raise its request count to
         // 2.
         return HttpTestResponse(307, "Temporary Redirect", "", {{"Location", s.URL("/other")}});
       },
       "UPnP SOAP redirect refused"},
      {"exactly 1 MiB is read",
       [&](const HttpTestServer&) { return HttpTestResponse(200, "OK", exact); }, ""},
      {"one byte more is too large",
       [&](const HttpTestServer&) { return HttpTestResponse(200, "OK", exact + " "); },
       "UPnP SOAP response too large"},
  };
  for (const Case& c : cases) {
    // The handler has to be given to the server's constructor, before there is an address to take.
    // The pointer is set before the first request goes out, so the handler does not see it null.
    HttpTestServer* self = nullptr;
    HttpTestServer server([&](const HttpTestRequest&) { return c.answer(*self); });
    self = &server;
    auto got =
        soapOnlyMapper().soap(Context(), server.URL("/igd/ctl"), kIP1, "AddPortMapping", {}, false);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want_error) << c.name;
    }
    EXPECT_EQ(server.Requests(), 1) << c.name;  // a redirect is never followed
  }
}

TEST(SOAP, OnlyWANServicesAreCalled) {
  HttpTestServer server([](const HttpTestRequest&) { return HttpTestResponse(200, "OK", ""); });
  // The first type belongs to a service outside the WAN group. The second names a WAN service but
  // has its prefix in capitals, and the prefix is compared with case.
  for (std::string_view type : {"urn:schemas-upnp-org:service:Layer3Forwarding:1",
                                "URN:SCHEMAS-UPNP-ORG:SERVICE:WANIPConnection:1", ""}) {
    auto got =
        soapOnlyMapper().soap(Context(), server.URL("/igd/ctl"), type, "AddPortMapping", {}, false);
    ASSERT_FALSE(got) << type;
    EXPECT_EQ(got.error().message(), "unsupported UPnP service type");
  }
  // Zero requests shows that the refusal comes before anything is sent.
  EXPECT_EQ(server.Requests(), 0);
}

}  // namespace
}  // namespace marlix::nat
