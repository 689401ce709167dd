// The crawler's pong reader and the collector of one sample.
#include "peers/crawler_pong.h"

#include <gtest/gtest.h>

#include "gnutella/ggep.h"
#include "net/address_table_test.h"
#include "net/endpoint.h"
#include "net/ip.h"

namespace marlix::peers {
namespace {

// A pong body: port, IPv4 address, files, kibibytes, then the GGEP extensions.
Bytes pongPayload(std::uint16_t port, std::string_view ipv4, std::uint32_t files, std::uint32_t kib,
                  std::vector<gnutella::GGEPExtension> extensions = {}) {
  // The fixed part is 14 bytes: 2 of port, 4 of address and 4 for each count. The port goes out
  // low byte first, so 6346 (0x18CA) becomes CA 18.
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  const net::IpAddr addr = net::IpAddr::Parse(ipv4).value();
  auto ip = addr.Bytes();
  out.insert(out.end(), ip.begin(), ip.end());
  // Both counts go out low byte first, files before kibibytes: 0x01020304 is written as 04 03 02
  // 01.
  for (std::uint32_t v : {files, kib})
    for (int shift = 0; shift < 32; shift += 8)
      out.push_back(static_cast<std::uint8_t>(v >> shift));
  // With no extensions nothing is appended, so the body stays at exactly 14 bytes and the cases
  // without GGEP really carry none.
  if (!extensions.empty()) {
    Bytes block = gnutella::EncodeGGEP(extensions).value();
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

gnutella::GGEPExtension ipv6Extension(std::string_view ip) {
  const auto b = net::IpAddr::Parse(ip).value().Bytes16();
  return {"6", Bytes(b.begin(), b.end())};
}

TEST(ParseCrawlerPongTest, Table) {
  struct Case {
    std::string name;
    Bytes payload;
    std::optional<CrawlerPongReport> want;
  };
  // Port and address are good here, so the missing fourteenth byte is the one reason left for a
  // refusal.
  Bytes short_payload = pongPayload(6346, "8.8.8.8", 1, 2);
  short_payload.pop_back();
  // The IPv4 field holds a loopback address, so a report could come only from the extension, and
  // the broken block must not supply one.
  Bytes bad_ggep = pongPayload(6346, "127.0.0.0", 1, 2);
  bad_ggep.insert(bad_ggep.end(), {0xC3, 0x81, 0x36});  // "6" announcing more than there is
  const std::vector<Case> cases = {
      {"public IPv4", pongPayload(6346, "8.8.8.8", 12, 3400),
       CrawlerPongReport{"8.8.8.8:6346", 12, 3400}},
      {"counts are unsigned little-endian", pongPayload(1, "1.2.3.4", 0xFFFFFFFF, 0x01020304),
       CrawlerPongReport{"1.2.3.4:1", 0xFFFFFFFF, 0x01020304}},
      {"IPv6-only host", pongPayload(6346, "127.0.0.0", 5, 6, {ipv6Extension("2a00:1450::1")}),
       CrawlerPongReport{"[2a00:1450::1]:6346", 5, 6}},
      {"public IPv4 wins over its \"6\"",
       pongPayload(6346, "8.8.4.4", 5, 6, {ipv6Extension("2a00:1450::1")}),
       CrawlerPongReport{"8.8.4.4:6346", 5, 6}},
      {"private IPv4 with a \"6\"",
       pongPayload(6346, "10.1.2.3", 5, 6, {ipv6Extension("2a00:1450::7")}),
       CrawlerPongReport{"[2a00:1450::7]:6346", 5, 6}},
      {"a \"6\" of the wrong size is skipped, the next taken",
       pongPayload(6346, "0.0.0.0", 1, 1,
                   {{"6", Bytes(4, 1)}, {"DU", Bytes{1}}, ipv6Extension("2a00:1450::2")}),
       CrawlerPongReport{"[2a00:1450::2]:6346", 1, 1}},
      {"IPv4-mapped \"6\" reads as IPv4",
       pongPayload(6346, "127.0.0.0", 1, 1, {ipv6Extension("::ffff:9.9.9.9")}),
       CrawlerPongReport{"9.9.9.9:6346", 1, 1}},
      {"link-local and documentation hosts are reported", pongPayload(6346, "169.254.0.1", 1, 1),
       CrawlerPongReport{"169.254.0.1:6346", 1, 1}},
      {"private IPv4 without GGEP", pongPayload(6346, "192.168.1.2", 1, 1), std::nullopt},
      {"loopback IPv4", pongPayload(6346, "127.0.0.1", 1, 1), std::nullopt},
      {"172.16/12", pongPayload(6346, "172.31.255.255", 1, 1), std::nullopt},
      {"port 0", pongPayload(0, "8.8.8.8", 1, 1), std::nullopt},
      {"13 bytes", short_payload, std::nullopt},
      {"empty", Bytes{}, std::nullopt},
      {"IPv6 loopback", pongPayload(6346, "127.0.0.0", 1, 1, {ipv6Extension("::1")}), std::nullopt},
      {"IPv6 unique local", pongPayload(6346, "127.0.0.0", 1, 1, {ipv6Extension("fd00::1")}),
       std::nullopt},
      {"IPv6 unspecified", pongPayload(6346, "127.0.0.0", 1, 1, {ipv6Extension("::")}),
       std::nullopt},
      {"malformed GGEP means no extension", bad_ggep, std::nullopt},
  };
  // EXPECT_EQ does not stop the loop, so the case name is what tells one failing row from another.
  for (const Case& c : cases) EXPECT_EQ(parseCrawlerPong(c.payload), c.want) << c.name;
}

// The crawler's narrow sense of public on the shared table: only unspecified, loopback and
// private hosts are left out, whether the pong's IPv4 field or its "6" names them.
TEST(ParseCrawlerPongTest, ReportableOverTheAddressTable) {
  using namespace net::testdata;
  // Each row is tried in the IPv4 field, in the "6" extension, or in both, with one expectation
  // for either way in.
  for (const AddressRow& row : kAddressTable) {
    const net::IpAddr addr = net::IpAddr::Parse(row.text).value();
    // Only these three traits refuse a host. A row with other traits, such as link-local, still
    // expects a report.
    const bool want = (row.traits & (kUnspecified | kLoopback | kPrivate)) == 0;
    const std::optional<CrawlerPongReport> expected =
        want ? std::optional(CrawlerPongReport{net::FormatEndpoint(addr, 6346), 1, 2})
             : std::nullopt;
    // The two conditions are independent, so a row that meets both is checked through both fields.
    if (row.traits & kIs4) {
      EXPECT_EQ(parseCrawlerPong(pongPayload(6346, std::string(row.canonical), 1, 2)), expected)
          << row.text;
    }
    // The IPv4 field is loopback and can't be reported itself, so a result here must have come
    // from the "6".
    if (addr.IsV6Form()) {
      EXPECT_EQ(parseCrawlerPong(pongPayload(6346, "127.0.0.1", 1, 2, {ipv6Extension(row.text)})),
                expected)
          << row.text;
    }
  }
}

TEST(CrawlerPingCaptureTest, OneReportPerEndpointSortedWithSums) {
  crawlerPingCapture capture;
  // An empty capture still gives a full result: the argument comes back as the first field, with
  // no reports and zero sums.
  EXPECT_EQ(capture.snapshot(3), (CrawlerPingResult{3, {}, 0, 0, 0, 0}));
  capture.add("[2a00:1450::1]:6346", 1, 10);
  capture.add("9.9.9.9:6346", 2, 20);
  capture.add("10.0.0.1:6346", 3, 30);
  capture.add("9.9.9.9:6346", 4, 40);  // the later pong of the same host wins
  capture.add(" \t", 100, 100);        // blank: ignored
  // The order is that of the text, not of the numbers: "1" sorts before "9", and "[" after both.
  // The replaced pong leaves the sums, so files are 3 + 4 + 1 = 8 and kibibytes 30 + 40 + 10 = 80.
  const CrawlerPingResult want{
      2, {{"10.0.0.1:6346", 3, 30}, {"9.9.9.9:6346", 4, 40}, {"[2a00:1450::1]:6346", 1, 10}},
      8, 80,
      2, 1};
  EXPECT_EQ(capture.snapshot(2), want);
}

TEST(CrawlerPingCaptureTest, SumsDoNotWrap) {
  crawlerPingCapture capture;
  // The two endpoints differ on purpose: a second pong from the same one would replace the first
  // and nothing would be added up.
  capture.add("1.1.1.1:1", 0xFFFFFFFF, 0xFFFFFFFF);
  capture.add("1.1.1.2:1", 0xFFFFFFFF, 0xFFFFFFFF);
  const CrawlerPingResult got = capture.snapshot(1);
  // The sum is 8589934590. Added in 32 bits it would wrap to 4294967294, hence the ull factor on
  // the expected side too.
  EXPECT_EQ(got.Files, 2ull * 0xFFFFFFFF);
  EXPECT_EQ(got.SharedKiB, 2ull * 0xFFFFFFFF);
}

}  // namespace
}  // namespace marlix::peers
