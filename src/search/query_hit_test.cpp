/*
 * Builds query hit packets by hand, runs them through ParseQueryHit and compares either the exact
 * error text or the decoded records. A test usually fills a TestHit with records, turns a
 * TestTrailer into bytes with BuildTrailer, stores them as the hit's trailer and has HitMessage
 * wrap the result; damage that no field can express is done on the payload bytes from
 * BuildPayload. Several inner steps, such as those for SHA-1, vendor, nickname and XML bounds, are
 * also called directly, which tells a fault in a step from one in the parse around it. The tests
 * share only constants and small builders, so their order does not matter.
 */
#include "search/query_hit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/compress.h"
#include "base/text.h"
#include "net/ip.h"
#include "search/query_hit_testing.h"

namespace marlix::search {
namespace {

using testutil::BuildPayload;
using testutil::BuildTrailer;
using testutil::GGEPBlock;
using testutil::HitMessage;
using testutil::NicknameData;
using testutil::TestHit;
using testutil::TestRecord;
using testutil::TestTrailer;

// Exactly 32 characters, all of them upper-case letters or digits 2 to 7, so it is its own
// normalized form. Tests derive bad input from it: substr(1) leaves 31 characters, an appended
// letter makes 33.
constexpr std::string_view kSHA1 = "QLFYWY2RI5WZCTEP6MJKR5CAFGP7FQ5X";
// Follows the SHA-1 after a dot in the "urn:bitprint:" cases and stands alone in the
// "urn:tree:tiger/:" case, from which no SHA-1 may be read.
constexpr std::string_view kTiger = "2YQXV7KJ6LBZCKPDSDC5S3IN6HT5WKQYYS7B5NA";

// Gives the sixteen raw bytes of an address, the form in which the IPv6 extensions carry it.
// `text` must be a valid address literal, because the parsed value is used right after the check.
Bytes ipv6Bytes(std::string_view text) {
  auto ip = net::IpAddr::Parse(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return Bytes(ip->Bytes16().begin(), ip->Bytes16().end());
}

TestHit oneResult(std::string name = "song.mp3", std::string ext = {}) {
  TestHit hit;
  hit.records.push_back({.index = 7, .size = 1234, .name = std::move(name), .ext = std::move(ext)});
  return hit;
}

Bytes vendorTrailer(std::string vendor) {
  TestTrailer t;
  t.vendor = std::move(vendor);
  return BuildTrailer(t);
}

// Turns success into a text that matches no expected message, so a packet accepted by mistake
// shows up as a plain mismatch and error() is not called on a result that has none.
std::string errorOf(const Result<std::vector<ParsedHit>>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// Each case fails at a different point of the parser's order: type, length, count, port, records,
// and last the endpoint, which can only be judged after the trailer is read. Reordering the checks
// in ParseQueryHit can change which message a doubly broken packet gives.
TEST(ParseQueryHitTest, FixedPartAndRecordErrors) {
  struct Case {
    std::string what;
    gnutella::Message message;
    std::string want;
  };
  std::vector<Case> cases;

  // The payload itself is sound, so only the message type can cause the refusal.
  cases.push_back({"not a query hit", HitMessage(BuildPayload(oneResult()), gnutella::kTypeQuery),
                   "message is not a QUERY HIT"});
  // One byte below the minimum of 27, which is the 11-byte fixed part plus the 16-byte servent ID.
  cases.push_back({"26 bytes", HitMessage(Bytes(26, 0x01)), "query hit payload too short: 26"});
  {
    TestHit hit = oneResult();
    hit.count_override = 0;
    hit.port = 0;  // the count is checked first
    cases.push_back({"zero results", HitMessage(hit), "query hit declares zero results"});
  }
  {
    TestHit hit = oneResult();
    hit.port = 0;
    cases.push_back({"port zero", HitMessage(hit), "query hit source port is zero"});
  }
  {
    Bytes p = BuildPayload(oneResult());
    // Keeps the fixed part, whose count still promises one result. The total of 27 passes the
    // length check, but the record area runs from offset 11 to 27 - 16 = 11, so 0 bytes are left
    // where a record needs at least 10.
    p.resize(11);
    p.insert(p.end(), 16, 0x20);  // servent ID only: 27 bytes, no room for a record
    cases.push_back({"27 bytes", HitMessage(p), "query hit result 0 truncated"});
  }
  {
    TestHit hit = oneResult();
    // The first record is read in full; the loop then finds fewer than 10 bytes before the servent
    // ID and names result 1, as results are counted from 0.
    hit.count_override = 2;
    cases.push_back({"second record missing", HitMessage(hit), "query hit result 1 truncated"});
  }
  {
    // Index, size and a name whose zero byte would lie in the servent ID.
    TestHit hit = oneResult();
    // Zeros here would end the name if the search ran on into the servent ID. The error proves
    // that the search stops where the servent ID begins.
    hit.servent_id.fill(0);
    Bytes p = BuildPayload(hit);
    // What stays of the record is 8 bytes of index and size and the 8 bytes of "song.mp3". These
    // 16 bytes pass the minimum of 10, so the parser gets as far as looking for the name's end.
    p.erase(p.end() - 16 - 2, p.end() - 16);  // the name's and the block's zero bytes
    cases.push_back(
        {"name unterminated", HitMessage(p), "query hit result 0 filename is not terminated"});
  }
  // One byte above kMaxQueryHitNameBytes; the FileNames test shows that 4096 is still accepted.
  cases.push_back({"name 4097 bytes", HitMessage(oneResult(std::string(4097, 'n'))),
                   "query hit result 0 filename exceeds limit"});
  // With an empty name and block the record is 8 + 1 + 1 = 10 bytes, exactly the minimum, so it
  // passes the truncation check and fails on the name itself.
  cases.push_back(
      {"name empty", HitMessage(oneResult("")), "query hit result 0 filename is empty"});
  {
    // The first result is complete and has a valid SHA-1, yet the error replaces the whole list:
    // one bad record discards the good ones before it.
    TestHit hit = oneResult("a.mp3", std::string("urn:sha1:") + std::string(kSHA1));
    hit.records.push_back({.index = 8, .size = 99, .name = "b.mp3", .ext = "urn:sha1:ABC"});
    Bytes p = BuildPayload(hit);
    p.erase(p.end() - 16 - 1);  // the second block's zero byte: it runs into the servent ID
    cases.push_back({"second block cut", HitMessage(p),
                     "query hit result 1 extension block is not terminated"});
  }
  {
    TestHit hit = oneResult();
    hit.ip = {0, 0, 0, 0};
    cases.push_back({"no endpoint", HitMessage(hit),
                     "query hit source has neither usable IPv4 nor IPv6 endpoint"});
  }
  {
    TestHit hit = oneResult();
    hit.ip = {224, 0, 0, 1};
    cases.push_back({"multicast IPv4", HitMessage(hit),
                     "query hit source has neither usable IPv4 nor IPv6 endpoint"});
  }
  {
    // A broken record fails the packet even though the trailer would give an endpoint.
    TestHit hit = oneResult("");
    // Both the name and the endpoint are unusable. The records are read before the endpoint is
    // decided, so the name's error is the one reported.
    hit.ip = {0, 0, 0, 0};
    cases.push_back(
        {"record error first", HitMessage(hit), "query hit result 0 filename is empty"});
  }

  for (const Case& c : cases) {
    auto got = ParseQueryHit("peer", c.message);
    EXPECT_EQ(errorOf(got), c.want) << c.what;
  }
}

TEST(ParseQueryHitTest, WholeHitWithTrailer) {
  TestHit hit;
  hit.ip = {203, 0, 113, 9};
  hit.port = 6347;
  hit.speed = 350;
  // The block holds two parts split by the separator 0x1C: the first yields the SHA-1, the plain
  // text after it becomes the "Details" field.
  hit.records.push_back({.index = 3,
                         .size = 4000000,
                         .name = "Blue Sky.mp3",
                         .ext = "urn:sha1:" + std::string(kSHA1) + "\x1C" + "Live at the Club"});
  hit.records.push_back({.index = 4, .size = 12, .name = "notes.txt", .ext = ""});
  TestTrailer t;
  t.vendor = "MRLX";
  // The nickname data must repeat the servent ID that closes this payload, otherwise it is
  // ignored. The blanks around the name test that it is trimmed.
  t.ggep = GGEPBlock({{"MXID", NicknameData(hit.servent_id, "  Ada  ")}});
  t.xml = Bytes();
  testutil::appendText(t.xml, R"(<?xml version="1.0"?><audios><audio index="0" title="Blue Sky" )"
                              R"(artist="Sky Band"/><audio index="1" title="Notes"/></audios>)");
  hit.trailer = BuildTrailer(t);

  auto got = ParseQueryHit("1.2.3.4:6346", HitMessage(hit));
  ASSERT_TRUE(got) << got.error().message();
  // Metadata order matters in the comparison: "Details" comes from the result's own block and
  // precedes the fields merged in from the trailer's element with index 0.
  ParsedHit first{
      .Name = "Blue Sky.mp3",
      .Size = 4000000,
      .SHA1 = std::string(kSHA1),
      .Index = 3,
      .Endpoint = "203.0.113.9:6347",
      .ServentID = hit.servent_id,
      .RoutePeer = "1.2.3.4:6346",
      .SpeedKbps = 350,
      .Vendor = "MRLX",
      .Nickname = "Ada",
      .Metadata = {{"Details", "Live at the Club"}, {"Title", "Blue Sky"}, {"Artist", "Sky Band"}}};
  // Copying the first record keeps what belongs to the responder, such as endpoint, servent ID,
  // vendor and nickname, and the lines below replace what belongs to the result. With an empty
  // block, the second result takes over the trailer's fields for index 1 as they are.
  ParsedHit second = first;
  second.Name = "notes.txt";
  second.Size = 12;
  second.SHA1 = "";
  second.Index = 4;
  second.Metadata = {{"Title", "Notes"}};
  EXPECT_EQ(*got, (std::vector<ParsedHit>{first, second}));
}

TEST(ParseQueryHitTest, Endpoints) {
  struct Case {
    std::string what;
    std::array<std::uint8_t, 4> ip;
    std::vector<gnutella::GGEPExtension> ggep;
    std::string want;  // endpoint, or "" for the no-endpoint failure
  };
  const Bytes global = ipv6Bytes("2a00:1450:4001:81c::200e");
  Bytes longer = global;
  // Makes 18 bytes, of which the parser must use the first 16 and ignore the rest.
  longer.push_back(0xAA);
  longer.push_back(0xBB);
  // A usable IPv6 address replaces even a usable IPv4 one, while an unusable one (zero, multicast
  // or short) is passed over and leaves the IPv4 endpoint alone. The extension supplies just the
  // address; the port comes from the fixed part, hence 6346 throughout.
  const std::vector<Case> cases = {
      {"private IPv4 kept", {192, 168, 1, 5}, {}, "192.168.1.5:6346"},
      {"loopback IPv4 kept", {127, 0, 0, 1}, {}, "127.0.0.1:6346"},
      {"multicast IPv4", {224, 0, 0, 1}, {}, ""},
      {"unspecified IPv4", {0, 0, 0, 0}, {}, ""},
      {"GGEP 6 rescues 0.0.0.0", {0, 0, 0, 0}, {{"6", global}}, "[2a00:1450:4001:81c::200e]:6346"},
      {"IPv6 preferred over IPv4",
       {1, 2, 3, 4},
       {{"GTKG.IPV6", global}},
       "[2a00:1450:4001:81c::200e]:6346"},
      {"ID case ignored", {1, 2, 3, 4}, {{"gtkg.ipv6", global}}, "[2a00:1450:4001:81c::200e]:6346"},
      {"first 16 bytes of longer data",
       {0, 0, 0, 0},
       {{"6", longer}},
       "[2a00:1450:4001:81c::200e]:6346"},
      {"all-zero address", {0, 0, 0, 0}, {{"6", Bytes(16, 0)}}, ""},
      {"multicast address", {0, 0, 0, 0}, {{"6", ipv6Bytes("ff02::1")}}, ""},
      {"short data", {0, 0, 0, 0}, {{"6", Bytes(global.begin(), global.end() - 1)}}, ""},
      {"other ID", {0, 0, 0, 0}, {{"66", global}}, ""},
      {"unsuitable skipped",
       {1, 2, 3, 4},
       {{"6", ipv6Bytes("ff02::1")}, {"GTKG.IPV6", global}},
       "[2a00:1450:4001:81c::200e]:6346"},
      {"unsuitable IPv6 keeps IPv4", {1, 2, 3, 4}, {{"6", Bytes(16, 0)}}, "1.2.3.4:6346"},
      {"mapped IPv4 printed as IPv6",
       {0, 0, 0, 0},
       {{"6", ipv6Bytes("::ffff:1.2.3.4")}},
       "[::ffff:1.2.3.4]:6346"},
  };
  for (const Case& c : cases) {
    TestHit hit = oneResult();
    hit.ip = c.ip;
    TestTrailer t;
    if (!c.ggep.empty()) t.ggep = GGEPBlock(c.ggep);
    hit.trailer = BuildTrailer(t);
    auto got = ParseQueryHit("peer", HitMessage(hit));
    if (c.want.empty()) {
      EXPECT_EQ(errorOf(got), "query hit source has neither usable IPv4 nor IPv6 endpoint")
          << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->at(0).Endpoint, c.want) << c.what;
  }
}

// The IPv6 address is found only after all records have been read, so the endpoint has to be
// filled in afterwards for the early results as well as the last. The unusable IPv4 address rules
// out any other source.
TEST(ParseQueryHitTest, EveryResultSharesTheIPv6Endpoint) {
  TestHit hit = oneResult();
  hit.ip = {0, 0, 0, 0};
  hit.records.push_back({.index = 8, .size = 1, .name = "b", .ext = ""});
  hit.records.push_back({.index = 9, .size = 2, .name = "c", .ext = ""});
  TestTrailer t;
  t.ggep = GGEPBlock({{"6", ipv6Bytes("2001:4860::8888")}});
  hit.trailer = BuildTrailer(t);
  auto got = ParseQueryHit("peer", HitMessage(hit));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  for (const ParsedHit& h : *got) EXPECT_EQ(h.Endpoint, "[2001:4860::8888]:6346");
}

TEST(ParseQueryHitTest, FileNames) {
  struct Case {
    std::string name;
    std::string want;  // "" when the parse must fail
  };
  // The limit counts the bytes in the packet, before repair. A whole run of invalid bytes becomes
  // a single U+FFFD: FF FE FD between "run" and "of" gives one, as does the character cut off
  // after E2 82.
  const std::vector<Case> cases = {
      {std::string(4096, 'n'), std::string(4096, 'n')},
      {std::string(4097, 'n'), ""},
      {"bad\xFFname.mp3", "bad\uFFFDname.mp3"},
      {"run\xFF\xFE\xFDof", "run\uFFFDof"},
      {"cut\xE2\x82", "cut\uFFFD"},
      {"caf\xC3\xA9.ogg", "caf\xC3\xA9.ogg"},
  };
  for (const Case& c : cases) {
    auto got = ParseQueryHit("peer", HitMessage(oneResult(c.name)));
    // An empty text can mark failure because an accepted name is never empty.
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name.size();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->at(0).Name, c.want);
  }
}

TEST(ParseQueryHitTest, SHA1FromExtensionBlock) {
  std::string lower(kSHA1);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char may hold.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    std::string block;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"urn:sha1:" + std::string(kSHA1), std::string(kSHA1)},
      {"urn:sha1:" + lower, std::string(kSHA1)},
      {"URN:SHA1:" + std::string(kSHA1), std::string(kSHA1)},
      {"  urn:sha1:" + std::string(kSHA1) + "  ", std::string(kSHA1)},
      {"urn:bitprint:" + std::string(kSHA1) + "." + std::string(kTiger), std::string(kSHA1)},
      {"urn:bitprint:" + lower + "." + std::string(kTiger), std::string(kSHA1)},
      {"urn:sha1:" + std::string(kSHA1.substr(1)), ""},            // 31 characters
      {"urn:sha1:" + std::string(kSHA1) + "A", ""},                // 33 characters
      {"urn:sha1:" + std::string(kSHA1.substr(1)) + "1", ""},      // '1' is not Base32
      {"urn:bitprint:" + std::string(kSHA1), std::string(kSHA1)},  // no Tiger part
      // Letters beyond ASCII are upper-cased too: LATIN SMALL LETTER LONG S (two bytes) is
      // 'S', so 33 bytes make 32 characters; one without an ASCII upper case spoils it.
      {"urn:sha1:\u017F" + std::string(kSHA1.substr(1)), "S" + std::string(kSHA1.substr(1))},
      {"urn:sha1:\u00E9" + std::string(kSHA1.substr(2)), ""},
      {"urn:tree:tiger/:" + std::string(kTiger), ""},
      // The first usable part wins; broken ones before it are passed over.
      {"urn:sha1:SHORT\x1C\x1C"
       "Details\x1Curn:sha1:" +
           std::string(kSHA1),
       std::string(kSHA1)},
      {std::string(kSHA1), ""},
      {"", ""},
  };
  // Runs each block through the single step and through a whole packet. The packet must be
  // accepted in every case: an unusable SHA-1 leaves the field empty but does not fail the hit.
  for (const Case& c : cases) {
    EXPECT_EQ(extractSHA1(AsBytes(c.block)), c.want) << c.block;
    auto got = ParseQueryHit("peer", HitMessage(oneResult("f", c.block)));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->at(0).SHA1, c.want) << c.block;
  }
}

// Every byte value at the first and last place of each group of eight characters, in a
// SHA-1 of mixed case: letters of either case come out upper-cased and digits 2 to 7 as
// they are; any other byte spoils the whole SHA-1.
TEST(ParseQueryHitTest, SHA1AcceptsExactlyTheBase32Bytes) {
  // The same characters as kSHA1 in mixed case, so the expected result is kSHA1 with the one
  // tested place replaced.
  const std::string mixed = "qLfYwY2rI5wZcTeP6mJkR5cAfGp7Fq5X";
  for (std::size_t at : {0, 7, 8, 15, 16, 23, 24, 31}) {
    for (int b = 0; b < 256; ++b) {
      std::string text = mixed;
      text[at] = static_cast<char>(b);
      const bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
      std::string want;
      // For 'q' the expected character is 'q' - 'a' + 'A' = 'Q', and '2' stays '2'. For '1' the
      // result is empty. A blank at place 0 or 31 is trimmed away rather than rejected, but leaves
      // 31 characters, so it gives an empty result too.
      if (letter || (b >= '2' && b <= '7')) {
        want = std::string(kSHA1);
        want[at] = static_cast<char>(b >= 'a' && b <= 'z' ? b - 'a' + 'A' : b);
      }
      EXPECT_EQ(normalizeBase32SHA1(text), want) << "byte " << b << " at " << at;
    }
  }
}

TEST(ParseQueryHitTest, Nickname) {
  // Every default TestHit has the same servent ID, so data made for this one belongs to the hits
  // that oneResult builds below.
  const std::array<std::uint8_t, 16> sid = TestHit().servent_id;
  std::array<std::uint8_t, 16> other = sid;
  // Differs in the last byte alone, so a comparison that stops short of all 16 bytes would wrongly
  // accept "Eve".
  other[15] ^= 0xFF;
  Bytes short_data = NicknameData(sid, "Ada", 5);  // claims 5 bytes, holds 3
  struct Case {
    std::string what;
    std::vector<gnutella::GGEPExtension> ggep;
    std::string want;
  };
  // A name over 48 bytes is dropped, not cut. The length byte decides how much is read: 2 with
  // "Ada" behind it gives "Ad", while 5 with three bytes gives nothing. Unlike the IPv6 extension
  // IDs, "MXID" must match in case.
  const std::vector<Case> cases = {
      {"plain", {{"MXID", NicknameData(sid, "Ada")}}, "Ada"},
      {"trimmed", {{"MXID", NicknameData(sid, " \tAda Lovelace  ")}}, "Ada Lovelace"},
      {"48 bytes", {{"MXID", NicknameData(sid, std::string(48, 'x'))}}, std::string(48, 'x')},
      {"49 bytes", {{"MXID", NicknameData(sid, std::string(49, 'x'))}}, ""},
      {"length 0", {{"MXID", NicknameData(sid, "")}}, ""},
      {"blanks only", {{"MXID", NicknameData(sid, "    ")}}, ""},
      {"other servent", {{"MXID", NicknameData(other, "Eve")}}, ""},
      {"version 2", {{"MXID", NicknameData(sid, "Ada", -1, 2)}}, ""},
      {"data shorter than length", {{"MXID", short_data}}, ""},
      {"trailing bytes ignored", {{"MXID", NicknameData(sid, "Ada", 2)}}, "Ad"},
      {"invalid UTF-8",
       {{"MXID", NicknameData(sid,
                              "A\xFF\xFE"
                              "da")}},
       "A\uFFFDda"},
      {"ID is exact", {{"mxid", NicknameData(sid, "Ada")}}, ""},
      {"failed extension skipped",
       {{"MXID", NicknameData(other, "Eve")}, {"MXID", NicknameData(sid, "Ada")}},
       "Ada"},
  };
  for (const Case& c : cases) {
    TestHit hit = oneResult();
    TestTrailer t;
    t.ggep = GGEPBlock(c.ggep);
    hit.trailer = BuildTrailer(t);
    auto got = ParseQueryHit("peer", HitMessage(hit));
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->at(0).Nickname, c.want) << c.what;
    // Here the servent ID is passed in, whereas the parse above takes it from the end of the
    // payload; both must lead to the same nickname.
    EXPECT_EQ(extractQHDMarlixNickname(hit.trailer, sid), c.want) << c.what;
  }
}

TEST(ParseQueryHitTest, VendorCode) {
  struct Case {
    Bytes trailer;
    std::string want;
  };
  // Four letters or digits are enough without any open data behind them, as "BEAR" shows. Three
  // bytes, or a blank or hyphen among the four, give an empty vendor but leave the hit accepted.
  const std::vector<Case> cases = {
      {vendorTrailer("LIME"), "LIME"},     {vendorTrailer("lime"), "LIME"},
      {vendorTrailer("Gtk9"), "GTK9"},     {vendorTrailer("LI E"), ""},
      {vendorTrailer("LI-E"), ""},         {Bytes{'L', 'I', 'M'}, ""},
      {Bytes{'B', 'E', 'A', 'R'}, "BEAR"}, {Bytes{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractQHDVendor(c.trailer), c.want);
    TestHit hit = oneResult();
    hit.records.push_back({.index = 1, .size = 2, .name = "x", .ext = ""});
    hit.trailer = c.trailer;
    auto got = ParseQueryHit("peer", HitMessage(hit));
    ASSERT_TRUE(got) << got.error().message();
    for (const ParsedHit& h : *got) EXPECT_EQ(h.Vendor, c.want);
  }
}

TEST(QHDXMLBoundsTest, Table) {
  Bytes xml;
  testutil::appendText(xml, "<a/>");
  struct Case {
    std::string what;
    Bytes trailer;
    bool ok;
  };
  // Applies `edit` before the bytes are built, so a case departs from the valid trailer in just
  // the field it names.
  auto with = [&](auto edit) {
    TestTrailer t;
    t.xml = xml;
    edit(t);
    return BuildTrailer(t);
  };
  Bytes overlap = with([](TestTrailer&) {});
  // Byte 7 is the low byte of the XML size, and the block is measured back from the trailer's end.
  // A size of length minus 8 therefore starts it at offset 8, which is the last of the four open
  // data bytes at offsets 5 to 8.
  overlap[7] = static_cast<std::uint8_t>(overlap.size() - 8);  // reaches into the open data
  // The size counts the final zero byte and may run from 2 to 32768. Only position and size are
  // judged, not the text: with size 2 the bounds take in just the last ">" of "<a/>". In the
  // 8-byte case the trailer ends before the second byte of the size.
  const std::vector<Case> cases = {
      {"valid", with([](TestTrailer&) {}), true},
      {"longer open data", with([](TestTrailer& t) { t.open_size = 9; }), true},
      {"size 2 (empty XML)", with([](TestTrailer& t) { t.xml_size_override = 2; }), true},
      {"size 1", with([](TestTrailer& t) { t.xml_size_override = 1; }), false},
      {"size 32769", with([](TestTrailer& t) { t.xml_size_override = 32769; }), false},
      {"not zero-terminated", with([](TestTrailer& t) { t.xml_terminated = false; }), false},
      {"open data below 4", with([](TestTrailer& t) { t.open_size = 3; }), false},
      {"vendor with a blank", with([](TestTrailer& t) { t.vendor = "LI E"; }), false},
      {"size beyond trailer", with([](TestTrailer& t) { t.xml_size_override = 200; }), false},
      {"overlaps open data", overlap, false},
      {"8 bytes", Bytes{'L', 'I', 'M', 'E', 4, 0, 0, 2}, false},
      {"open data beyond trailer", Bytes{'L', 'I', 'M', 'E', 40, 0, 0, 2, 0, 0}, false},
  };
  for (const Case& c : cases) {
    QHDXMLBounds b = qhdXMLBounds(c.trailer);
    EXPECT_EQ(b.Ok, c.ok) << c.what;
    // Other accepted cases override sizes, so their offsets differ. Here the text is 4 bytes and
    // the zero one more: Start is the trailer's length minus 5 and End the length minus 1.
    if (b.Ok && c.what == "valid") {
      EXPECT_EQ(b.Start, c.trailer.size() - xml.size() - 1);
      EXPECT_EQ(b.End, c.trailer.size() - 1);
    }
  }
}

TEST(ParseQueryHitTest, BrokenXMLBlockKeepsGGEP) {
  const std::array<std::uint8_t, 16> sid = TestHit().servent_id;
  Bytes xml;
  testutil::appendText(xml, R"(<audios><audio index="0" title="A"/></audios>)");
  struct Case {
    std::string what;
    int xml_size_override;
    bool terminated;
    bool want_title;
  };
  // An override of -1 leaves the true XML size in place.
  const std::vector<Case> cases = {
      {"sound", -1, true, true},
      {"XML size 1", 1, true, false},
      {"XML size 32769", 32769, true, false},
      {"not zero-terminated", -1, false, false},
  };
  for (const Case& c : cases) {
    TestHit hit = oneResult();
    TestTrailer t;
    t.ggep = GGEPBlock({{"MXID", NicknameData(sid, "Ada")}});
    t.xml = xml;
    t.xml_size_override = c.xml_size_override;
    t.xml_terminated = c.terminated;
    hit.trailer = BuildTrailer(t);
    auto got = ParseQueryHit("peer", HitMessage(hit));
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->at(0).Nickname, "Ada") << c.what;
    // The result has no extension block of its own, so any metadata can only have come from the
    // trailer's XML; an empty list means the XML block was not used.
    EXPECT_EQ(got->at(0).Metadata.empty(), !c.want_title) << c.what;
  }
}

TEST(ParseQueryHitTest, GGEPStopsAtXMLBlock) {
  // The XML block follows the GGEP block; a broken GGEP block costs the IPv6 address and the
  // nickname but never the hit.
  TestHit hit = oneResult();
  // Without a usable IPv4 address the hit is accepted only if the GGEP block was read correctly
  // with an XML block right behind it.
  hit.ip = {0, 0, 0, 0};
  TestTrailer t;
  t.ggep = GGEPBlock({{"6", ipv6Bytes("2001:4860::8888")}});
  testutil::appendText(t.xml, R"(<audios><audio index="0" title="A"/></audios>)");
  hit.trailer = BuildTrailer(t);
  auto got = ParseQueryHit("peer", HitMessage(hit));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->at(0).Endpoint, "[2001:4860::8888]:6346");
  EXPECT_EQ(got->at(0).Metadata, (std::vector<MetadataField>{{"Title", "A"}}));

  TestHit broken = oneResult();
  TestTrailer bt;
  bt.ggep = Bytes{0xC3, 0x01};  // an extension header cut short
  // The default IPv4 address stays in place, so the hit survives although the broken block yields
  // neither address nor nickname.
  broken.trailer = BuildTrailer(bt);
  got = ParseQueryHit("peer", HitMessage(broken));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->at(0).Endpoint, "192.168.1.5:6346");
  EXPECT_EQ(got->at(0).Nickname, "");
}

TEST(ParseQueryHitTest, ResultFieldsWinOverTrailerFields) {
  // The result's own block gives Title and Genre. The trailer offers Title "Y", which loses the
  // clash, and Year, which is new and goes to the end; the second result has no fields of its own
  // and takes "Z".
  TestHit hit = oneResult("x.mp3", R"(<audio title="X" genre="Jazz"/>)");
  hit.records.push_back({.index = 1, .size = 2, .name = "y.mp3", .ext = ""});
  TestTrailer t;
  Bytes xml;
  testutil::appendText(xml, R"(<audios><audio index="0" title="Y" year="1999"/>)"
                            R"(<audio index="1" title="Z"/></audios>)");
  auto deflated = Deflate(xml);
  ASSERT_TRUE(deflated);
  // The marker in front tells the reader that the bytes after it are compressed and must be
  // expanded before they are read as XML.
  testutil::appendText(t.xml, "{deflate}");
  t.xml.insert(t.xml.end(), deflated->begin(), deflated->end());
  hit.trailer = BuildTrailer(t);
  auto got = ParseQueryHit("peer", HitMessage(hit));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->at(0).Metadata,
            (std::vector<MetadataField>{{"Title", "X"}, {"Genre", "Jazz"}, {"Year", "1999"}}));
  EXPECT_EQ(got->at(1).Metadata, (std::vector<MetadataField>{{"Title", "Z"}}));
}

}  // namespace
}  // namespace marlix::search

namespace marlix::search {
namespace {

// Damaged copies of a hit that uses every trailer feature: whatever the damage, the parser
// either refuses the packet or returns results that keep the record's promises.
TEST(ParseQueryHitTest, DamagedHitsKeepInvariants) {
  TestHit hit = oneResult("song.mp3", "urn:sha1:" + std::string(kSHA1) + "\x1C<a title=\"T\"/>");
  hit.records.push_back({.index = 2, .size = 5, .name = "b\xFF", .ext = "plain words"});
  TestTrailer t;
  t.ggep = GGEPBlock(
      {{"6", ipv6Bytes("2001:4860::8888")}, {"MXID", NicknameData(hit.servent_id, "Ada")}});
  std::string xml = R"(<audios><audio index="0" title="A" seconds="61"/>)"
                    R"(<audio index="1" artist="B" sampleRate="22050"/></audios>)";
  testutil::appendText(t.xml, "{deflate}");
  Bytes body = Deflate(AsBytes(xml)).value();
  t.xml.insert(t.xml.end(), body.begin(), body.end());
  hit.trailer = BuildTrailer(t);
  const Bytes original = BuildPayload(hit);
  // The undamaged packet has to parse, or the rounds below would say nothing about damage.
  ASSERT_TRUE(ParseQueryHit("peer", HitMessage(original)));

  // The fixed seed makes every run apply the same damage, so a failing round can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    // Unsigned arithmetic wraps by definition, which this generator relies on. The shift drops the
    // low bits, which repeat after short periods in a generator of this kind.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes p = original;
    // One to four edits, each overwriting, removing or inserting one byte. Removal and insertion
    // shift all later bytes, the servent ID and the trailer's sizes included.
    int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = next() % p.size();
      switch (next() % 3) {
        case 0:
          p[at] = static_cast<std::uint8_t>(next());
          break;
        case 1:
          p.erase(p.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        default:
          p.insert(p.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(next()));
      }
      // Keeps at least one byte in the payload, since the next edit takes its position modulo the
      // size.
      if (p.empty()) p.push_back(0);
    }
    auto got = ParseQueryHit("peer", HitMessage(p));
    // A refusal is a proper outcome for a damaged packet; the checks below apply to accepted ones.
    if (!got) continue;
    ++accepted;
    for (const ParsedHit& h : *got) {
      EXPECT_TRUE(IsValidUTF8(h.Name));
      EXPECT_FALSE(h.Name.empty());
      EXPECT_TRUE(h.SHA1.empty() || h.SHA1.size() == 32);
      EXPECT_FALSE(h.Endpoint.empty());
      EXPECT_LE(h.Metadata.size(), kMaxMetadataFields);
      for (std::size_t i = 0; i < h.Metadata.size(); ++i) {
        EXPECT_FALSE(h.Metadata[i].Name.empty());
        EXPECT_FALSE(h.Metadata[i].Value.empty());
        EXPECT_TRUE(IsValidUTF8(h.Metadata[i].Value));
        // Compares each name with those before it, ignoring case, so every pair is checked once;
        // with at most 32 fields that is no more than 496 comparisons per result.
        for (std::size_t k = 0; k < i; ++k) {
          EXPECT_FALSE(EqualFold(h.Metadata[i].Name, h.Metadata[k].Name));
        }
      }
    }
  }
  // The damage must leave a good share of packets parseable, or the trailer paths were
  // never reached.
  EXPECT_GT(accepted, 300);
}

}  // namespace
}  // namespace marlix::search
