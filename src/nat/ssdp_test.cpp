/*
 * Tests gateway discovery from the inside out: the search text, the LOCATION parser, the filter
 * for answers, and then the whole discover loop. The first three are pure functions fed with
 * literal datagrams. The loop runs over real sockets against an SSDPResponder on loopback that
 * plays back scripted answers, with LoopbackUPnPMapper pointed at its endpoint.
 */
#include "nat/ssdp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/scope_exit.h"
#include "nat/upnp_testing.h"

namespace marlix::nat {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackUPnPMapper;
using testing::SSDPAnswer;
using testing::SSDPReply;
using testing::SSDPResponder;

TEST(SSDPSearchRequest, IsTheExactDatagram) {
  // Written out in full, so a change to one of the header constants fails here too. The empty line
  // at the end closes the header block.
  EXPECT_EQ(ssdpSearchRequest(kIGDv2),
            "M-SEARCH * HTTP/1.1\r\n"
            "HOST: 239.255.255.250:1900\r\n"
            "MAN: \"ssdp:discover\"\r\n"
            "MX: 2\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n"
            "\r\n");
}

TEST(ParseSSDPLocation, FindsTheHeaderInAnyCase) {
  struct Case {
    std::string_view name;
    std::string_view datagram;
    std::string_view want;
  };
  const Case cases[] = {
      {"crlf", "HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1:5000/d.xml\r\n\r\n",
       "http://192.168.1.1:5000/d.xml"},
      {"lf only and lower case", "HTTP/1.1 200 OK\nlocation:http://x/\n", "http://x/"},
      {"blanks around name and value", "HTTP/1.1 200 OK\r\n  Location  :   http://x/a  \r\n",
       "http://x/a"},
      {"first of two", "Location: http://a/\r\nLocation: http://b/\r\n", "http://a/"},
      {"value keeps its colons", "LOCATION: http://[fe80::1]:80/x\r\n", "http://[fe80::1]:80/x"},
      {"no final line break", "HTTP/1.1 200 OK\r\nLOCATION: http://x/", "http://x/"},
      {"similar names do not count", "X-Location: http://a/\r\nLocations: http://b/\r\n", ""},
      {"none", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSSDPLocation(c.datagram), c.want) << c.name;
}

TEST(AcceptSSDPAnswer, AppliesTheGatewayChecks) {
  struct Case {
    std::string_view name;
    std::string datagram;
    std::string_view sender;
    bool accepted;
  };
  // In the public address row the sender and the URL agree and the answer is still refused, so a
  // match alone is not enough. In the row before the host name one, the address is local but the
  // sender is a different machine.
  const Case cases[] = {
      {"gateway names itself", SSDPAnswer("http://192.168.1.1:5000/rootDesc.xml"), "192.168.1.1",
       true},
      {"any port and path", SSDPAnswer("http://192.168.1.1:1/a/b/c?x=1"), "192.168.1.1", true},
      {"any status line", "NOTIFY * HTTP/1.1\r\nLOCATION: http://192.168.1.1/d\r\n\r\n",
       "192.168.1.1", true},
      {"sent by another host", SSDPAnswer("http://192.168.1.1:5000/rootDesc.xml"), "192.168.1.2",
       false},
      {"host name", SSDPAnswer("http://router.lan:5000/rootDesc.xml"), "192.168.1.1", false},
      {"public address", SSDPAnswer("http://8.8.8.8:5000/rootDesc.xml"), "8.8.8.8", false},
      {"https", SSDPAnswer("https://192.168.1.1:5000/rootDesc.xml"), "192.168.1.1", false},
      {"no location", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", "192.168.1.1", false},
      {"not a URL", SSDPAnswer("192.168.1.1:5000"), "192.168.1.1", false},
  };
  for (const Case& c : cases) {
    // No rule is passed, so the default IsLocalGatewayAddress applies, unlike in the discovery
    // tests, which accept loopback.
    auto got = acceptSSDPAnswer(c.datagram, *net::IpAddr::Parse(c.sender));
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    if (got) {
      EXPECT_EQ(*got, parseSSDPLocation(c.datagram)) << c.name;
    }
  }
}

TEST(Discover, SendsBothSearchesAndTakesTheFirstAcceptableAnswer) {
  // Five unusable answers come before the good one, so discovery has to read past each of them
  // without giving up.
  SSDPResponder responder({
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n"},        // no location
      {SSDPAnswer("http://localhost:5000/d.xml")},               // a name
      {SSDPAnswer("http://127.0.0.2:5000/d.xml")},               // not the sender
      {SSDPAnswer("http://127.0.0.2:5000/d.xml"), "127.0.0.2"},  // sender not allowed
      {SSDPAnswer("https://127.0.0.1:5000/d.xml")},
      {SSDPAnswer("http://127.0.0.1:5000/igd/desc.xml")},
  });
  LoopbackUPnPMapper mapper(responder.Endpoint(), 5s);
  auto got = mapper.discover(Context());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->location, "http://127.0.0.1:5000/igd/desc.xml");
  // This address is the datagram's sender as the socket reported it, not one parsed from the URL.
  EXPECT_EQ(got->ip, net::IpAddr::V4Loopback());

  // The first search may already bring the accepted answer, so discover can return before the
  // responder has read the second; hence the wait for both.
  auto searches = responder.WaitForSearches(2);
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0], ssdpSearchRequest(kIGDv2));
  EXPECT_EQ(searches[1], ssdpSearchRequest(kIGDv1));
}

TEST(Discover, EndsAtTheDeadlineWhenNoAnswerIsAcceptable) {
  SSDPResponder responder({
      {SSDPAnswer("http://localhost:5000/d.xml")},
      {SSDPAnswer("http://127.0.0.2:5000/d.xml"), "127.0.0.2"},
      {SSDPAnswer("https://127.0.0.1:5000/d.xml")},
      {SSDPAnswer("http://8.8.8.8/d.xml")},
  });
  // Kept short because the test sits out the whole time. The deadline is set once for all reads,
  // so refused answers do not extend it.
  LoopbackUPnPMapper mapper(responder.Endpoint(), 300ms);
  auto got = mapper.discover(Context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no UPnP Internet Gateway Device discovered");
  EXPECT_EQ(responder.WaitForSearches(2).size(), 2u);
}

TEST(Discover, ReturnsTheContextErrorWhenCancelled) {
  SSDPResponder responder({});  // never answers usefully
  // Far beyond the wait below: only the cancellation can end the discovery in time.
  LoopbackUPnPMapper mapper(responder.Endpoint(), std::chrono::hours(1));

  auto [done_ctx, cancel_now] = WithCancel(Context());
  // Ended before discover is called, so the result must be the context's error although no read
  // has timed out.
  cancel_now();
  auto early = mapper.discover(done_ctx);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrCanceled()));

  auto [ctx, cancel] = WithCancel(Context());
  // The lambda holds its own copy of the context, as it runs on another thread.
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return mapper.discover(ctx); });
  // The future from std::async waits for its task when destroyed. Declared after it, this guard
  // runs first and cancels, so a failed ASSERT below does not wait out the hour.
  ScopeExit cancel_on_every_path([cancel = cancel] { cancel(); });
  // A search seen here means that discover has already registered its wake-up on the context,
  // since it does so before sending. The cancel then hits a discovery under way, not one yet to
  // start.
  ASSERT_FALSE(responder.WaitForSearches(1).empty()) << "the discovery never searched";
  cancel();
  auto got = marlix::testing::GetWithinGuard(pending, "the discovery after its cancel");
  ASSERT_FALSE(got);
  // The wake-up closes the socket and makes the read fail; discover must report the cancellation,
  // not that read error.
  EXPECT_TRUE(got.error().Is(ErrCanceled())) << got.error().message();
}

TEST(LoopbackUPnPMapper, RefusesASearchTargetOffLoopback) {
  // Refused in the constructor, so a test cannot send searches to the real network by mistake.
  EXPECT_THROW(LoopbackUPnPMapper(kSSDPMulticastEndpoint, 1s), std::invalid_argument);
}

}  // namespace
}  // namespace marlix::nat
