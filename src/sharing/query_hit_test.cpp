/*
 * Checks the hit builder both byte by byte and through a parser. One test spells out a complete
 * payload by hand and compares it whole; the others vary one aspect at a time, such as the file
 * filter, refusals, XML flag and size limit, address choice or nickname length, and look at the
 * parsed fields. The last tests call the metadata and XML helpers directly. Fixed hashes, a fixed
 * query ID and endpoint stubs make every result repeatable.
 */
#include "sharing/query_hit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "gnutella/query.h"
#include "sharing/detail/query_hit.h"
#include "sharing/query_hit_testing.h"

namespace marlix::sharing {
namespace {

using testing::Ep;
using testing::FindExtension;
using testing::FixedEndpoints;
using testing::ParseHit;

// A SHA-1 in Base32 takes 32 characters of 5 bits each, 160 bits in all, and both letters belong
// to that alphabet.
const std::string kSHA1A(32, 'A');
const std::string kSHA1B(32, 'B');
// All 16 bytes differ, so a shifted or partly copied ID in the answer would show.
const gnutella::MessageID kQueryID = {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 10, 11, 12, 13, 14, 15, 0};

Identity TestIdentity(std::string nickname = "Golden") {
  return Identity{1, "00112233445566778899AABBCCDDEEFF", std::move(nickname)};
}

// Builds a query whose payload is the two flag bytes, the criteria "mp3" and a closing zero. The
// flags are passed as separate bytes because the tests depend on their order.
gnutella::Message Query(std::uint8_t flags_hi, std::uint8_t flags_lo, std::uint8_t hops = 0) {
  Bytes payload = {flags_hi, flags_lo, 'm', 'p', '3', 0};
  return gnutella::MakeMessage(kQueryID, gnutella::kTypeQuery, 3, hops, std::move(payload));
}

File MakeFile(std::uint32_t index, std::string name, std::int64_t size, std::string sha1,
              std::vector<MetadataField> metadata = {}) {
  File f;
  f.Index = index;
  f.Name = std::move(name);
  f.Size = size;
  f.SHA1 = std::move(sha1);
  f.Metadata = std::move(metadata);
  return f;
}

// A provider that knows an IPv4 endpoint and no IPv6 one.
FixedEndpoints V4Only(std::string_view v4 = "11.0.0.3:6346") {
  FixedEndpoints p;
  p.v4 = Ep(v4);
  return p;
}

void Append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Pins the whole wire layout. A change to the order, width or byte order of a field fails here
// even if builder and parser were changed alike.
TEST(QueryHit, GoldenTwoFileHit) {
  const std::vector<File> files = {
      MakeFile(1, "a.mp3", 1000, kSHA1A,
               {{"Artist", "Ann & Bo"}, {"Duration", "3:05"}, {"Bitrate", "320 kbps"}}),
      MakeFile(2, "b.txt", 70000, kSHA1B),
  };
  const FixedEndpoints endpoints = V4Only();
  auto hit = BuildQueryHit(files, TestIdentity(), Query(0xE0, 0x00, 2), &endpoints, "ipv4");
  ASSERT_TRUE(hit) << hit.error().message();

  // Only the first file has metadata, so index 0 is the only element. The ampersand is escaped and
  // 3:05 becomes 3 * 60 + 5 = 185 seconds.
  const std::string xml =
      "{}<?xml version=\"1.0\"?><audios><audio index=\"0\" artist=\"Ann &amp; Bo\" "
      "seconds=\"185\" bitrate=\"320\"/></audios>";
  const Bytes id = *DecodeHex("00112233445566778899AABBCCDDEEFF");
  Bytes want = {2, 0xCA, 0x18, 11, 0, 0, 3, 0x10, 0x27, 0, 0};
  // Records: index, size, name, NUL, URN, NUL.
  want.insert(want.end(), {1, 0, 0, 0, 0xE8, 0x03, 0, 0});
  Append(want, "a.mp3");
  want.push_back(0);
  Append(want, "urn:sha1:" + kSHA1A);
  want.push_back(0);
  // Index 2, then size 70000 = 0x11170, which needs a third byte and so tests more of the width.
  want.insert(want.end(), {2, 0, 0, 0, 0x70, 0x11, 0x01, 0});
  Append(want, "b.txt");
  want.push_back(0);
  Append(want, "urn:sha1:" + kSHA1B);
  want.push_back(0);
  // Descriptor: vendor, open-data size, flags, XML size, 0x00.
  Append(want, "MRLX");
  // One more than the text, for the closing zero appended after it.
  const auto xml_field = static_cast<std::uint16_t>(xml.size() + 1);
  want.insert(want.end(), {4, 0, 0, static_cast<std::uint8_t>(xml_field),
                           static_cast<std::uint8_t>(xml_field >> 8), 0});
  // GGEP: magic, last-flag + ID length 4, "MXID", one-byte length 24, version, ID,
  // nickname length, nickname.
  want.insert(want.end(), {0xC3, 0x84});
  Append(want, "MXID");
  // The extension's 24 bytes are version 1, ID 16, nickname length 1 and "Golden" 6. 0x40 marks
  // this as the last length byte.
  want.insert(want.end(), {0x40 + 24, 1});
  want.insert(want.end(), id.begin(), id.end());
  want.push_back(6);
  Append(want, "Golden");
  Append(want, xml);
  want.push_back(0);
  // The node ID a second time, now as the servent ID that ends the payload.
  want.insert(want.end(), id.begin(), id.end());

  // Compared as hex text so that a failure prints both payloads in readable form.
  EXPECT_EQ(EncodeHex(hit->Payload), EncodeHex(want));
  EXPECT_EQ(hit->Header.ID, kQueryID);
  EXPECT_EQ(hit->Header.Type, gnutella::kTypeQueryHit);
  EXPECT_EQ(hit->Header.Hops, 0);
  EXPECT_EQ(hit->Header.TTL, 3) << "the query's hops + 1: back the whole way it came";
  EXPECT_EQ(hit->Header.Length, want.size());
}

// The TTL is the query's hops plus one and stops at 15: 14 hops give 15, and so do 15 and 200. The
// last case would show a missing cap on a large hop count.
TEST(QueryHit, TTLCoversTheWayBack) {
  const std::vector<File> files = {MakeFile(1, "a", 1, kSHA1A)};
  const FixedEndpoints endpoints = V4Only();
  for (auto [hops, ttl] : {std::pair{0, 1}, {1, 2}, {6, 7}, {14, 15}, {15, 15}, {200, 15}}) {
    auto hit = BuildQueryHit(files, TestIdentity(), Query(0, 0, static_cast<std::uint8_t>(hops)),
                             &endpoints, "ipv4");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->Header.TTL, ttl) << "hops " << hops;
    EXPECT_EQ(hit->Header.Hops, 0);
  }
}

TEST(QueryHit, TakesTheFirstTenUsableFiles) {
  // Six files that must be skipped, each for a different reason. They stand first, so counting
  // them toward the limit of ten would leave too few records.
  std::vector<File> files = {
      MakeFile(1, "zero", 0, kSHA1A),                      // empty
      MakeFile(2, "huge", 4294967296, kSHA1A),             // past 32 bits
      MakeFile(0, "no index", 10, kSHA1A),                 // index 0
      MakeFile(3, "short sha", 10, std::string(31, 'A')),  // 31 characters
      MakeFile(4, "bad sha", 10, std::string(31, 'A') + "1"),
      MakeFile(5, std::string("nul\0name", 8), 10, kSHA1A),
  };
  // Twelve usable files, two more than fit. Their size is the largest that 32 bits hold, and the
  // blanks around the hash must be accepted and then trimmed.
  for (std::uint32_t i = 0; i < 12; ++i) {
    files.push_back(MakeFile(100 + i, "f" + std::to_string(i), 4294967295, " " + kSHA1B + " "));
  }
  // Usable but beyond the tenth place, so it must not appear in the first hit.
  files.push_back(MakeFile(kPartialFileIndex, "partial", 10, kSHA1A));
  const FixedEndpoints endpoints = V4Only();
  auto hit = BuildQueryHit(files, TestIdentity(), Query(0, 0), &endpoints, "ipv4");
  ASSERT_TRUE(hit) << hit.error().message();
  const auto parsed = ParseHit(hit->Payload);
  ASSERT_EQ(parsed.count, 10);
  ASSERT_EQ(parsed.records.size(), 10u);
  // Indexes 100 to 109 show both that the input order is kept and that the skipped files left no
  // gap.
  for (std::uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(parsed.records[i].index, 100 + i);
    EXPECT_EQ(parsed.records[i].name, "f" + std::to_string(i));
    EXPECT_EQ(parsed.records[i].size, 4294967295u);
    EXPECT_EQ(parsed.records[i].urn, "urn:sha1:" + kSHA1B) << "trimmed";
  }
  EXPECT_EQ(parsed.speed, kQueryHitSpeed);
  EXPECT_EQ(parsed.vendor, "MRLX");

  // A file still downloading is a record like any other, its index all ones.
  const std::vector<File> partial = {MakeFile(kPartialFileIndex, "partial", 10, kSHA1A)};
  hit = BuildQueryHit(partial, TestIdentity(), Query(0, 0), &endpoints, "ipv4");
  ASSERT_TRUE(hit);
  EXPECT_EQ(ParseHit(hit->Payload).records.at(0).index, 0xFFFFFFFFu);
  // The first record starts at offset 11, after count 1, port 2, address 4 and speed 4; this is
  // the low byte of its index.
  EXPECT_EQ(hit->Payload[11], 0xFF);
}

// Each row spoils one input and leaves the rest good, so the expected message can come only from
// the check it is meant for.
TEST(QueryHit, Refusals) {
  const FixedEndpoints endpoints = V4Only();
  // The address is good and only the port is 0, which must count as no endpoint at all.
  const FixedEndpoints port_zero = V4Only("11.0.0.3:0");
  const FixedEndpoints none;
  const std::vector<File> files = {MakeFile(1, "a", 1, kSHA1A)};
  const std::vector<File> invalid = {MakeFile(0, "a", 1, kSHA1A)};
  gnutella::Message ping = Query(0, 0);
  ping.Header.Type = gnutella::kTypePing;
  struct Case {
    std::vector<File> files;
    gnutella::Message query;
    const EndpointProvider* endpoint;
    Identity identity;
    std::string want;
  } cases[] = {
      {files, ping, &endpoints, TestIdentity(), "response target is not a QUERY"},
      {{}, Query(0, 0), &endpoints, TestIdentity(), "query hit contains no files"},
      {invalid, Query(0, 0), &endpoints, TestIdentity(), "query hit contains no valid files"},
      {files, Query(0, 0), &endpoints, Identity{1, std::string(32, '0'), "x"}, "node id is zero"},
      {files, Query(0, 0), nullptr, TestIdentity(), "no public sharing endpoint is available"},
      {files, Query(0, 0), &none, TestIdentity(), "no public sharing endpoint is available"},
      {files, Query(0, 0), &port_zero, TestIdentity(), "no public sharing endpoint is available"},
  };
  for (const Case& c : cases) {
    auto hit = BuildQueryHit(c.files, c.identity, c.query, c.endpoint, "ipv4");
    ASSERT_FALSE(hit) << c.want;
    EXPECT_EQ(hit.error().message(), c.want);
  }
}

TEST(QueryHit, XMLOnlyWhenTheQueryAsksForIt) {
  const std::vector<File> files = {MakeFile(1, "a", 1, kSHA1A)};
  const FixedEndpoints endpoints = V4Only();
  // The XML flag is bit 0x20 of the first flag byte. 0xE0 contains it and 0xC0 does not; the row
  // with 0x20 in the second byte fails if the bytes are read in the wrong order.
  struct Case {
    std::uint8_t hi, lo;
    bool xml;
  } cases[] = {{0x20, 0x00, true}, {0x00, 0x20, false}, {0xE0, 0x00, true}, {0xC0, 0x00, false}};
  for (const Case& c : cases) {
    auto hit = BuildQueryHit(files, TestIdentity(), Query(c.hi, c.lo), &endpoints, "ipv4");
    ASSERT_TRUE(hit);
    const auto parsed = ParseHit(hit->Payload);
    // Without metadata the block is just its frame.
    EXPECT_EQ(parsed.xml, c.xml ? "{}<?xml version=\"1.0\"?><audios></audios>" : "")
        << int(c.hi) << " " << int(c.lo);
  }
  // A payload that does not parse counts as not wanting XML, whatever its flags word says.
  const std::vector<Bytes> broken_payloads = {
      {0x20, 0x00, 0x00},              // empty criteria
      {0x20, 0x00, ' ', '\t', 0x00},   // blank criteria
      {0x20, 0x00, 'a', 'b', 'c'},     // no terminator
      {0x20, 0x00, 0xC3, 0x28, 0x00},  // invalid UTF-8
      {0x20, 0x00},                    // too short
  };
  for (const Bytes& payload : broken_payloads) {
    gnutella::Message broken = Query(0x20, 0);
    broken.Payload = payload;
    // Kept in step with the replaced payload, so that the payload's content is the only thing
    // wrong with the message.
    broken.Header.Length = static_cast<std::uint32_t>(payload.size());
    auto hit = BuildQueryHit(files, TestIdentity(), broken, &endpoints, "ipv4");
    // A query that cannot be parsed still gets its hit; it only loses the XML.
    ASSERT_TRUE(hit);
    EXPECT_EQ(ParseHit(hit->Payload).xml_field, 0) << payload.size();
  }
}

TEST(QueryHit, XMLBlockMustStayUnder32767Bytes) {
  const FixedEndpoints endpoints = V4Only();
  // The frame around one title is 67 bytes.
  for (auto [title, field] : {std::pair{32699u, 32767}, {32700u, 0}, {40000u, 0}}) {
    // A title of 32699 makes 32699 + 67 = 32766 bytes of text, and the closing zero brings the
    // field to 32767. One more letter makes the text itself 32767 bytes, and the block is dropped.
    const std::vector<File> files = {
        MakeFile(1, "a", 1, kSHA1A, {{"Title", std::string(title, 't')}})};
    auto hit = BuildQueryHit(files, TestIdentity(), Query(0x20, 0), &endpoints, "ipv4");
    ASSERT_TRUE(hit);
    const auto parsed = ParseHit(hit->Payload);
    EXPECT_EQ(parsed.xml_field, field) << title;
    // The parsed text excludes the closing zero, hence one less than the field.
    EXPECT_EQ(parsed.xml.size(), field == 0 ? 0u : 32766u);
  }
}

TEST(QueryHit, IPv6RouteCarriesTheIPv6Address) {
  const std::vector<File> files = {MakeFile(1, "a", 1, kSHA1A)};
  const Bytes v6 = *DecodeHex("2a0b01a6000000000000000000000003");
  // `v4` and `v6` are what the provider knows; `port`, `ipv4` and `six` are what the hit must say.
  // On an IPv6 route the IPv4 address appears only if its port is the same, and with no IPv6
  // endpoint known the hit falls back to the IPv4 one, port 6347 included.
  struct Case {
    std::string name;
    std::string family;
    std::optional<std::string> v4, v6;
    std::uint16_t port;
    std::string ipv4;
    bool six;
  } cases[] = {
      {"same port", "ipv6", "11.0.0.3:6346", "[2a0b:1a6::3]:6346", 6346, "11.0.0.3", true},
      {"other port", "ipv6", "11.0.0.3:6347", "[2a0b:1a6::3]:6346", 6346, "0.0.0.0", true},
      {"no ipv4", "ipv6", std::nullopt, "[2a0b:1a6::3]:6346", 6346, "0.0.0.0", true},
      {"ipv6 unknown", "ipv6", "11.0.0.3:6347", std::nullopt, 6347, "11.0.0.3", false},
      {"ipv4 route", "ipv4", "11.0.0.3:6346", "[2a0b:1a6::3]:6346", 6346, "11.0.0.3", false},
      {"dns route", "dns", "11.0.0.3:6346", "[2a0b:1a6::3]:6346", 6346, "11.0.0.3", false},
      {"mapped", "ipv4", "[::ffff:11.0.0.3]:6346", std::nullopt, 6346, "11.0.0.3", false},
  };
  for (const Case& c : cases) {
    FixedEndpoints endpoints;
    if (c.v4) endpoints.v4 = Ep(*c.v4);
    if (c.v6) endpoints.v6 = Ep(*c.v6);
    auto hit = BuildQueryHit(files, TestIdentity(), Query(0, 0), &endpoints, c.family);
    ASSERT_TRUE(hit) << c.name << ": " << hit.error().message();
    const auto parsed = ParseHit(hit->Payload);
    EXPECT_EQ(parsed.port, c.port) << c.name;
    EXPECT_EQ(parsed.ipv4, c.ipv4) << c.name;
    const auto* six = FindExtension(parsed, "6");
    // `six` tells whether the extension must be there, so its presence on an IPv4 or "dns" route
    // fails just as its absence on an IPv6 route does.
    ASSERT_EQ(six != nullptr, c.six) << c.name;
    if (six) {
      EXPECT_EQ(six->Data, v6) << c.name;
    }
    ASSERT_NE(FindExtension(parsed, "MXID"), nullptr);
    EXPECT_EQ(parsed.ggep.front().ID, "MXID") << "the node ID first";
  }
}

TEST(QueryHit, LongestNicknameTakesATwoByteGGEPLength) {
  const std::vector<File> files = {MakeFile(1, "a", 1, kSHA1A)};
  const FixedEndpoints endpoints = V4Only();
  // 48 letters make the extension 1 + 16 + 1 + 48 = 66 bytes, past the 63 that one 6-bit length
  // byte can express.
  auto hit =
      BuildQueryHit(files, TestIdentity(std::string(48, 'n')), Query(0, 0), &endpoints, "ipv4");
  ASSERT_TRUE(hit);
  const auto parsed = ParseHit(hit->Payload);
  const auto* mxid = FindExtension(parsed, "MXID");
  ASSERT_NE(mxid, nullptr);
  ASSERT_EQ(mxid->Data.size(), 66u);
  // Offset 17 is the nickname's length byte, after the version at 0 and the ID at 1 to 16.
  EXPECT_EQ(mxid->Data[17], 48);
  EXPECT_EQ(parsed.servent_id, *DecodeHex("00112233445566778899AABBCCDDEEFF"));
  // 66 needs two length bytes: 0x80 | 1, 0x40 | 2.
  const Bytes want_length = {0x81, 0x42};
  const Bytes mxid_name = {'M', 'X', 'I', 'D'};
  // The raw bytes are searched because the parsed form no longer shows how the length was written.
  // Nothing before the extension contains "MXID", so the first match is its name.
  auto at =
      std::search(hit->Payload.begin(), hit->Payload.end(), mxid_name.begin(), mxid_name.end());
  ASSERT_NE(at, hit->Payload.end());
  // The length bytes come right after the 4-letter name.
  EXPECT_EQ(Bytes(at + 4, at + 6), want_length);
}

TEST(QueryHit, MetadataAttributes) {
  using detail::metadataAttributes;
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  // Names match in any case and with outer blanks, and the output keeps the input order. The
  // unknown "Comment" and the blank second title leave no attribute.
  EXPECT_EQ(metadataAttributes({{" ARTIST ", " Ann "},
                                {"Album", "Al"},
                                {"Title", "T"},
                                {"Genre", "G"},
                                {"Year", "1999"},
                                {"Bitrate", "320 KBPS"},
                                {"Duration", "1:00:00"},
                                {"Sample rate", "44.1 kHz"},
                                {"Comment", "skipped"},
                                {"Title", "  "}}),
            (Attrs{{"artist", "Ann"},
                   {"album", "Al"},
                   {"title", "T"},
                   {"genre", "G"},
                   {"year", "1999"},
                   {"bitrate", "320"},
                   {"seconds", "3600"},
                   {"samplerate", "44100"}}));
  // A value that converts to nothing is left out.
  EXPECT_EQ(metadataAttributes({{"Duration", "185"}, {"Bitrate", "kbps"}}), Attrs{});

  struct Case {
    std::string in, want;
  };
  // Two or three parts are accepted, with blanks around each. One or four parts, a negative, empty
  // or non-numeric part, and a total past 64 bits give an empty string.
  for (const Case& c : std::initializer_list<Case>{{"3:05", "185"},
                                                   {"1:00:00", "3600"},
                                                   {" 0 : 07 ", "7"},
                                                   {"185", ""},
                                                   {"1:2:3:4", ""},
                                                   {"1:-2", ""},
                                                   {"a:05", ""},
                                                   {"1::05", ""},
                                                   {"9223372036854775807:59", ""}}) {
    EXPECT_EQ(detail::durationSeconds(c.in), c.want) << c.in;
  }
  // Fractions are taken with kHz, in any letter case and with or without a blank; a bare number
  // counts as hertz. Zero, negative, non-numeric and not-a-number input gives an empty string, as
  // does 1e30 kHz, which is too large for a 64-bit integer.
  for (const Case& c : std::initializer_list<Case>{{"44.1 kHz", "44100"},
                                                   {"48 KHZ", "48000"},
                                                   {"11.025khz", "11025"},
                                                   {"48000 Hz", "48000"},
                                                   {"48000", "48000"},
                                                   {"0 Hz", ""},
                                                   {"-5 kHz", ""},
                                                   {"fast", ""},
                                                   {"nan kHz", ""},
                                                   {"1e30 kHz", ""}}) {
    EXPECT_EQ(detail::sampleRateNumber(c.in), c.want) << c.in;
  }
}

TEST(QueryHit, XMLIndexCountsEveryFileAndEscapesValues) {
  const std::vector<File> files = {
      MakeFile(1, "a", 1, kSHA1A),
      MakeFile(2, "b", 1, kSHA1B, {{"Title", "say \"hi\" <now>\t'x'"}}),
  };
  // The first file has no metadata and so no element, yet the second is still numbered 1. The tab
  // is written as a character reference, because an XML parser would turn a raw tab in an
  // attribute into a space.
  EXPECT_EQ(detail::limeXML(files),
            "{}<?xml version=\"1.0\"?><audios><audio index=\"1\" title=\"say &#34;hi&#34; "
            "&lt;now&gt;&#x9;&#39;x&#39;\"/></audios>");
}

}  // namespace
}  // namespace marlix::sharing
