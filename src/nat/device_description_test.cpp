#include "nat/device_description.h"

#include <gtest/gtest.h>

#include "nat/upnp_testing.h"

namespace marlix::nat {
namespace {

using namespace std::chrono_literals;
using net::testing::HttpTestRequest;
using net::testing::HttpTestResponse;
using net::testing::HttpTestServer;
using testing::DescriptionXML;
using testing::DeviceXML;
using testing::kIP1;
using testing::LoopbackUPnPMapper;

constexpr std::string_view kIP2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
constexpr std::string_view kPPP1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";
// A WAN service type that is absent from kPreferredServiceTypes, so a description offering only
// this one must end in the "no supported WAN connection service" error.
constexpr std::string_view kCommon = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";

// Reduces services to their control URLs in unchanged order, so a test can compare the traversal
// order with a plain list of labels.
std::vector<std::string> controlURLs(const std::vector<DescribedService>& services) {
  std::vector<std::string> out;
  for (const auto& s : services) out.push_back(s.control_url);
  return out;
}

// The tree is A(B(C), D) followed by E as a second device under the root. A's own services come
// first, then B and its child C before B's sibling D, and E only once A's subtree is finished. A
// breadth-first walk would give b1, d1, c1 and fail.
TEST(ParseDeviceDescription, CollectsServicesDepthFirstInDocumentOrder) {
  const std::string xml =
      DescriptionXML(DeviceXML("A", {{"t", "a1"}, {"t", "a2"}},
                               DeviceXML("B", {{"t", "b1"}}, DeviceXML("C", {{"t", "c1"}})) +
                                   DeviceXML("D", {{"t", "d1"}})) +
                     DeviceXML("E", {{"t", "e1"}}));
  auto got = parseDeviceDescription(xml);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(controlURLs(*got), (std::vector<std::string>{"a1", "a2", "b1", "c1", "d1", "e1"}));
}

// Each row isolates one reading rule, and `want` is the complete service list, so an extra stray
// service fails a row just as a missing one does.
TEST(ParseDeviceDescription, ReadsFieldsByLocalNameAndOwnText) {
  struct Case {
    std::string name;
    std::string xml;
    std::vector<DescribedService> want;
  };
  // In the second row the control URL is "/a", a nested element, then "/b": the nested text is
  // dropped and the two pieces join to "/a/b". The third row keeps its outer spaces because
  // trimming belongs to chooseControlPoint; its CDATA section lets the bare "&" be well-formed. A
  // service without a controlURL is still listed, with an empty string.
  const Case cases[] = {
      {"prefixed names",
       "<d:root xmlns:d=\"urn:x\"><d:device><d:serviceList><d:service>"
       "<d:serviceType>T</d:serviceType><d:controlURL>/c</d:controlURL>"
       "</d:service></d:serviceList></d:device></d:root>",
       {{"T", "/c"}}},
      {"later field wins, nested text is not the field's",
       "<root><device><serviceList><service><serviceType>old</serviceType>"
       "<serviceType>new</serviceType><controlURL>/a<x>ignored</x>/b</controlURL>"
       "</service></serviceList></device></root>",
       {{"new", "/a/b"}}},
      {"text kept as written",
       "<root><device><serviceList><service><serviceType> T </serviceType>"
       "<controlURL><![CDATA[ /c?x=1&y=2 ]]></controlURL></service></serviceList></device></root>",
       {{" T ", " /c?x=1&y=2 "}}},
      {"services only under serviceList, devices only under deviceList",
       "<root><device><service><serviceType>stray</serviceType></service>"
       "<device><serviceList><service><serviceType>stray2</serviceType></service>"
       "</serviceList></device><serviceList><service><serviceType>T</serviceType>"
       "</service></serviceList></device></root>",
       {{"T", ""}}},
      {"devices only directly under the root",
       "<root><other><device><serviceList><service><serviceType>x</serviceType>"
       "</service></serviceList></device></other></root>",
       {}},
      {"padding after the root is not read",
       "<root><device><serviceList><service><serviceType>T</serviceType></service>"
       "</serviceList></device></root>\n<",
       {{"T", ""}}},
  };
  for (const Case& c : cases) {
    auto got = parseDeviceDescription(c.xml);
    // ASSERT leaves the whole test at the first row that fails to parse, which also keeps the next
    // line from dereferencing an error result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The four inputs are no document at all, text without an element, an end tag that doesn't match
// the open one, and input ending with elements still open. The last two matter because a partial
// service list must not be returned as success.
TEST(ParseDeviceDescription, RefusesMalformedXML) {
  for (std::string_view xml : {"", "not xml", "<root><device></root>", "<root><device>"}) {
    auto got = parseDeviceDescription(xml);
    EXPECT_FALSE(got) << xml;
  }
}

// Nesting depth is chosen by whoever writes the description, so the walk must not use a call frame
// per level. 20000 rounds of two elements each put 40000 open elements between the root and the
// innermost device.
TEST(ParseDeviceDescription, DeepNestingNeedsNoDeepStack) {
  constexpr int kDepth = 20000;
  std::string xml = "<root>";
  for (int i = 0; i < kDepth; ++i) xml += "<device><deviceList>";
  // This service has no serviceType on purpose: the parser lists it anyway, since filtering by
  // type happens only in chooseControlPoint.
  xml +=
      "<device><serviceList><service><controlURL>deep</controlURL></service></serviceList>"
      "</device>";
  for (int i = 0; i < kDepth; ++i) xml += "</deviceList></device>";
  xml += "</root>";
  auto got = parseDeviceDescription(xml);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(controlURLs(*got), std::vector<std::string>{"deep"});
}

// The base URL has a port and a directory so that resolution is visible: "ctl/ip" becomes
// /igd/ctl/ip, while "/ip2" replaces the whole path and keeps port 5000. The default address rule
// applies here, hence a private gateway address rather than loopback.
TEST(ChooseControlPoint, PrefersTypeThenOrderAndSkipsUnsafeURLs) {
  const std::string base = "http://192.168.1.1:5000/igd/desc.xml";
  const auto gw = *net::IpAddr::Parse("192.168.1.1");
  struct Case {
    std::string name;
    std::vector<DescribedService> services;
    std::string want_url;  // empty: no service
    std::string_view want_type;
  };
  // In the unsafe row four WANIPConnection:1 entries fail in different ways: two addresses other
  // than the gateway's, a host name, and the https scheme. The search must then go on to the less
  // preferred PPP type instead of giving up. The blank control URL row trims to empty and so
  // yields the base itself.
  const Case cases[] = {
      {"type preference beats document order",
       {{std::string(kPPP1), "/ppp"}, {std::string(kIP1), "/ip1"}, {std::string(kIP2), "/ip2"}},
       "http://192.168.1.1:5000/ip2",
       kIP2},
      {"first of the same type",
       {{std::string(kIP1), "/first"}, {std::string(kIP1), "/second"}},
       "http://192.168.1.1:5000/first",
       kIP1},
      {"type trimmed and matched in any case; the preferred text is reported",
       {{" URN:SCHEMAS-UPNP-ORG:SERVICE:WANIPCONNECTION:1 ", "/ip"}},
       "http://192.168.1.1:5000/ip",
       kIP1},
      {"relative path resolves against the description URL",
       {{std::string(kIP1), " ctl/ip "}},
       "http://192.168.1.1:5000/igd/ctl/ip",
       kIP1},
      {"absolute URL on the gateway",
       {{std::string(kIP1), "http://192.168.1.1:6000/c"}},
       "http://192.168.1.1:6000/c",
       kIP1},
      {"empty control URL is the description URL", {{std::string(kIP1), "  "}}, base, kIP1},
      {"unsafe URLs are skipped",
       {{std::string(kIP1), "http://8.8.8.8/c"},
        {std::string(kIP1), "http://192.168.1.2/c"},
        {std::string(kIP1), "http://router.lan/c"},
        {std::string(kIP1), "https://192.168.1.1/c"},
        {std::string(kPPP1), "/ppp"}},
       "http://192.168.1.1:5000/ppp",
       kPPP1},
      {"a URL that does not parse is skipped",
       {{std::string(kIP1), "http://[bad/c"}, {std::string(kIP1), "/ok"}},
       "http://192.168.1.1:5000/ok",
       kIP1},
      {"no WAN connection service", {{std::string(kCommon), "/common"}}, "", ""},
      {"nothing", {}, "", ""},
  };
  for (const Case& c : cases) {
    auto got = chooseControlPoint(c.services, base, gw);
    if (c.want_url.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "UPnP gateway has no supported WAN connection service");
      // There is no value to inspect after an expected error, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->control_url, c.want_url) << c.name;
    // The type is compared with the constant, not with the input text, so the upper-case, padded
    // row must come back in the spelling of kPreferredServiceTypes.
    EXPECT_EQ(got->service_type, c.want_type) << c.name;
  }
}

// A mapper for fetchControl alone: no search is ever sent.
LoopbackUPnPMapper fetchOnlyMapper() {
  return LoopbackUPnPMapper(net::Endpoint{net::IpAddr::V4Loopback(), 9}, 1s, 5s);
}

// Document order lists /ppp on the outer device before /ip on the nested one, so taking the first
// usable service would pick PPP. Passing needs both the descent into deviceList and the preference
// by type.
TEST(FetchControl, NestedWANIPServiceBeatsEarlierPPPService) {
  const std::string xml =
      DescriptionXML(DeviceXML(kIGDv1, {{std::string(kPPP1), "/ppp"}},
                               DeviceXML("urn:schemas-upnp-org:device:WANConnectionDevice:1",
                                         {{std::string(kIP1), "/ip"}})));
  HttpTestServer server([&](const HttpTestRequest&) { return HttpTestResponse(200, "OK", xml); });
  auto got = fetchOnlyMapper().fetchControl(Context(), server.URL("/igd/desc.xml"),
                                            net::IpAddr::V4Loopback());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->control_url, server.URL("/ip"));
  EXPECT_EQ(got->service_type, kIP1);
}

// The description is served by a second server on another port, yet control URLs must resolve
// against the URL first asked for. With "ctl/ip" the result is /igd/ctl/ip on the first server,
// not /moved/ctl/ip on the second.
TEST(FetchControl, ResolvesAgainstTheDiscoveredURLAfterARedirect) {
  struct Case {
    std::string control;
    std::string want_path;  // on the first server
  };
  for (const Case& c : {Case{"ctl/ip", "/igd/ctl/ip"}, Case{"/ctl", "/ctl"}}) {
    const std::string xml = DescriptionXML(DeviceXML("d", {{std::string(kIP1), c.control}}));
    HttpTestServer moved([&](const HttpTestRequest& r) {
      if (r.target == "/moved/desc.xml") return HttpTestResponse(200, "OK", xml);
      return HttpTestResponse(404, "Not Found", "");
    });
    HttpTestServer first([&](const HttpTestRequest&) {
      return HttpTestResponse(302, "Found", "", {{"Location", moved.URL("/moved/desc.xml")}});
    });
    auto got = fetchOnlyMapper().fetchControl(Context(), first.URL("/igd/desc.xml"),
                                              net::IpAddr::V4Loopback());
    ASSERT_TRUE(got) << c.control << ": " << got.error().message();
    EXPECT_EQ(got->control_url, first.URL(c.want_path)) << c.control;
    // One request shows that the redirect was really followed, and that choosing a control URL
    // does not call it.
    EXPECT_EQ(moved.Requests(), 1) << c.control;
  }
}

TEST(FetchControl, FailuresAndTheirTexts) {
  const std::string good = testing::SimpleGatewayDescription();
  std::string exact = good;
  // Trailing spaces bring the body to the limit exactly without changing its meaning, since the
  // parser ignores what follows the root element. `over` then differs by a single byte, pinning
  // the limit as inclusive.
  exact.resize(kMaxUPnPBody, ' ');  // padding after the root element
  std::string over = exact + " ";

  struct Case {
    std::string name;
    // The server is passed to the callback because redirect targets need its port, which is known
    // only once it runs.
    std::function<std::string(const HttpTestServer&, const HttpTestRequest&)> answer;
    std::string want_error;  // prefix; empty: success
  };
  const Case cases[] = {
      {"exactly 1 MiB is read",
       [&](const HttpTestServer&, const HttpTestRequest&) {
         return HttpTestResponse(200, "OK", exact);
       },
       ""},
      {"one byte more is too large",
       [&](const HttpTestServer&, const HttpTestRequest&) {
         return HttpTestResponse(200, "OK", over);
       },
       "UPnP device description too large"},
      {"status outside 2xx",
       [](const HttpTestServer&, const HttpTestRequest&) {
         return HttpTestResponse(404, "Not Found", "");
       },
       "UPnP device description HTTP 404"},
      {"second redirect",
       [](const HttpTestServer& s, const HttpTestRequest& r) {
         return HttpTestResponse(302, "Found", "", {{"Location", s.URL(r.target + "x")}});
       },
       "fetch UPnP device description: too many UPnP redirects"},
      {"redirect to a name",
       [](const HttpTestServer& s, const HttpTestRequest&) {
         return HttpTestResponse(302, "Found", "",
                                 {{"Location", "http://localhost:" + std::to_string(s.Port())}});
       },
       "fetch UPnP device description: unsafe UPnP redirect"},
      {"redirect to another address",
       [](const HttpTestServer& s, const HttpTestRequest&) {
         return HttpTestResponse(302, "Found", "",
                                 {{"Location", "http://127.0.0.2:" + std::to_string(s.Port())}});
       },
       "fetch UPnP device description: unsafe UPnP redirect"},
      {"malformed XML",
       [](const HttpTestServer&, const HttpTestRequest&) {
         return HttpTestResponse(200, "OK", "<root><device></root>");
       },
       "decode UPnP device description: "},
      {"no usable service",
       [](const HttpTestServer&, const HttpTestRequest&) {
         return HttpTestResponse(200, "OK",
                                 DescriptionXML(DeviceXML("d", {{std::string(kCommon), "/c"}})));
       },
       "UPnP gateway has no supported WAN connection service"},
  };
  for (const Case& c : cases) {
    // The handler captures this pointer by reference because the server doesn't exist yet when the
    // handler is built. It must be set before fetchControl sends the first request, or the handler
    // would dereference null.
    HttpTestServer* self = nullptr;
    HttpTestServer server([&](const HttpTestRequest& r) { return c.answer(*self, r); });
    self = &server;
    auto got = fetchOnlyMapper().fetchControl(Context(), server.URL("/igd/desc.xml"),
                                              net::IpAddr::V4Loopback());
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->control_url, server.URL("/igd/ctl")) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    // Only the prefix is compared, as the XML row ends in the parser's own detail.
    EXPECT_TRUE(got.error().message().starts_with(c.want_error))
        << c.name << ": " << got.error().message();
  }
}

TEST(FetchControl, UnreachableGatewayIsAFetchError) {
  // A port nobody listens on: bind one, note it, close it.
  std::uint16_t port;
  {
    // The inner scope destroys the server before the fetch starts, and the port number is copied
    // out while the server still exists.
    HttpTestServer gone([](const HttpTestRequest&) { return std::string(); });
    port = gone.Port();
  }
  auto got = fetchOnlyMapper().fetchControl(
      Context(), "http://127.0.0.1:" + std::to_string(port) + "/d.xml", net::IpAddr::V4Loopback());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("fetch UPnP device description: "))
      << got.error().message();
}

}  // namespace
}  // namespace marlix::nat
