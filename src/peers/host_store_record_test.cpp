/*
 * Pins the exact text of peers.json and the rules for reading it, all on strings in memory. One
 * pair of records and one literal document serve two tests: the encoder must turn the records into
 * those bytes, and the decoder must turn those bytes back, so a change of layout shows from both
 * sides. The other tests use small documents to mark the empty list and what the decoder tolerates
 * or refuses.
 */
#include "peers/host_store_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/timefmt.h"
#include "peers/host_store_testing.h"

namespace marlix::peers {
namespace {

using testing::at;

// Two records that between them use every key, the omitted-when-empty rule both ways,
// zero and fractional times, and every escape the file format asks for.
std::vector<Record> goldenRecords() {
  // The vendor code, user agent, role, address family and success count stay unset, so their keys
  // must be absent. LastSuccess is unset too but is still written, as the year 1 time.
  Record plain;
  plain.Address = "8.8.8.8:6346";
  plain.Source = "pong-host-vector";
  plain.FirstSeen = at("2026-01-05T09:30:12.5071234Z");
  plain.LastSeen = at("2026-01-05T09:30:12Z");
  plain.FailureCount = 2;
  // Trailing zeros of a fraction are not written: .100 appears in the document as .1.
  plain.NextAttempt = at("2026-01-05T09:30:16.100Z");

  Record full;
  full.Address = "[2a0b:1a6::1]:6346";
  full.Source = "manual";
  full.FirstSeen = at("2025-12-31T23:59:59.000000001Z");
  full.LastSeen = at("2026-01-02T03:04:05.06Z");
  full.LastSuccess = at("2026-01-02T03:04:05.06Z");
  full.VendorCode = "MRLX";
  full.UserAgent = "Marlix/1.0.2 <beta> & \"q\" \xE2\x80\xA8\xE2\x80\xA9 \xFF\t\x01";
  full.Role = "Ultrapeer";
  full.AddressFamily = "ipv6";
  // The largest unsigned 64-bit value: a reader going through a signed integer or a double would
  // not return it.
  full.SuccessCount = 18446744073709551615u;
  return {plain, full};
}

constexpr std::string_view kGolden =
    R"({"version":1,"peers":[)"
    R"({"address":"8.8.8.8:6346","source":"pong-host-vector",)"
    R"("first_seen":"2026-01-05T09:30:12.5071234Z","last_seen":"2026-01-05T09:30:12Z",)"
    R"("last_success":"0001-01-01T00:00:00Z","failure_count":2,)"
    R"("next_attempt":"2026-01-05T09:30:16.1Z"},)"
    R"({"address":"[2a0b:1a6::1]:6346","source":"manual",)"
    R"("first_seen":"2025-12-31T23:59:59.000000001Z","last_seen":"2026-01-02T03:04:05.06Z",)"
    R"("last_success":"2026-01-02T03:04:05.06Z","failure_count":0,)"
    R"("next_attempt":"0001-01-01T00:00:00Z","vendor_code":"MRLX",)"
    R"("user_agent":"Marlix/1.0.2 \u003cbeta\u003e \u0026 \"q\" \u2028\u2029 \ufffd\t\u0001",)"
    R"("role":"Ultrapeer","address_family":"ipv6","success_count":18446744073709551615}]})"
    "\n";

TEST(PeerStoreFile, GoldenDocumentByteForByte) {
  std::string doc = "left over from an earlier document";
  // null_peers counts only for an empty list, so true must not change this document.
  encodePeerStore(doc, goldenRecords(), /*null_peers=*/true);
  EXPECT_EQ(doc, kGolden);

  // A single record, and the buffer reused for it.
  const std::vector<Record> golden = goldenRecords();
  encodePeerStore(doc, std::span(golden).first(1), false);
  // The match begins at the first record's closing brace; one more character keeps that brace, and
  // the list and the document are then closed by hand.
  EXPECT_EQ(doc, std::string(kGolden.substr(0, kGolden.find("},{") + 1)) + "]}\n");
}

TEST(PeerStoreFile, EmptyListIsNullOnlyWhenAsked) {
  std::string doc;
  encodePeerStore(doc, std::span<const Record>{}, true);
  EXPECT_EQ(doc, "{\"version\":1,\"peers\":null}\n");
  encodePeerStore(doc, std::span<const Record>{}, false);
  EXPECT_EQ(doc, "{\"version\":1,\"peers\":[]}\n");
}

TEST(PeerStoreFile, DecodeReadsBackWhatWasWritten) {
  auto records = decodePeerStore(kGolden);
  ASSERT_TRUE(records) << records.error().message();
  std::vector<Record> want = goldenRecords();
  // Invalid UTF-8 was written as U+FFFD and reads back as such.
  want[1].UserAgent = "Marlix/1.0.2 <beta> & \"q\" \xE2\x80\xA8\xE2\x80\xA9 \xEF\xBF\xBD\t\x01";
  EXPECT_EQ(*records, want);
}

TEST(PeerStoreFile, DecodeAcceptsMissingNullAndUnknown) {
  struct Case {
    std::string_view doc;
    std::size_t records;
  };
  // The null entry counts as one record: the decoder returns it as an empty Record and does not
  // drop it.
  const Case cases[] = {
      {R"({"version":1})", 0},
      {R"({"version":1,"peers":null})", 0},
      {R"({"version":1,"peers":[]})", 0},
      {R"({"peers":[],"version":1,"extra":{"a":[1,2]}})", 0},
      {R"( {"version":1,"peers":[null]} )", 1},
      {R"({"version":1,"peers":[{"address":"1.2.3.4:1","source":null,"future":true}]})", 1},
  };
  for (const Case& c : cases) {
    auto records = decodePeerStore(c.doc);
    ASSERT_TRUE(records) << c.doc << ": " << records.error().message();
    EXPECT_EQ(records->size(), c.records) << c.doc;
  }
  auto one = decodePeerStore(R"({"version":1,"peers":[{"address":"1.2.3.4:1","x":1}]})");
  ASSERT_TRUE(one);
  Record want;
  want.Address = "1.2.3.4:1";
  EXPECT_EQ(one->at(0), want);
}

TEST(PeerStoreFile, DecodeRefusals) {
  struct Case {
    std::string_view doc;
    std::string_view want_prefix;
  };
  // Some numbers sit just outside their field: 9223372036854775808 is one above what the signed
  // failure_count can hold, and -1 does not fit the unsigned success_count. 1.0 is refused
  // although it equals 1, because it is parsed as a floating-point number.
  const Case cases[] = {
      {"", "decode peer store: "},
      {"not json", "decode peer store: "},
      {R"({"version":1,"peers":[)", "decode peer store: "},
      {"[]", "decode peer store: "},
      {R"({"version":"1"})", "decode peer store: "},
      {R"({"version":1.0})", "decode peer store: "},
      {R"({"version":1,"peers":{}})", "decode peer store: "},
      {R"({"version":1,"peers":[7]})", "decode peer store: "},
      {R"({"version":1,"peers":[{"address":6346}]})", "decode peer store: "},
      {R"({"version":1,"peers":[{"failure_count":"1"}]})", "decode peer store: "},
      {R"({"version":1,"peers":[{"failure_count":9223372036854775808}]})", "decode peer store: "},
      {R"({"version":1,"peers":[{"success_count":-1}]})", "decode peer store: "},
      {R"({"version":1,"peers":[{"last_seen":"yesterday"}]})", "decode peer store: "},
      {R"({"version":1,"peers":[{"next_attempt":0}]})", "decode peer store: "},
      // A broken document is a decoding fault whatever its version says.
      {R"({"version":2,"peers":[{"failure_count":"1"}]})", "decode peer store: "},
      {R"({"version":2,"peers":null})", "unsupported peer store version 2"},
      {R"({"version":0})", "unsupported peer store version 0"},
      {R"({"version":-1})", "unsupported peer store version -1"},
      {R"({"peers":[]})", "unsupported peer store version 0"},
      {"null", "unsupported peer store version 0"},
  };
  for (const Case& c : cases) {
    auto records = decodePeerStore(c.doc);
    ASSERT_FALSE(records) << c.doc;
    EXPECT_TRUE(records.error().message().starts_with(c.want_prefix))
        << c.doc << ": " << records.error().message();
    // Version messages are fixed text and compared whole; the decode ones end in a reason, at
    // times worded by the JSON library, so only their start is checked.
    if (!c.want_prefix.starts_with("decode")) {
      EXPECT_EQ(records.error().message(), c.want_prefix);
    }
  }
}

}  // namespace
}  // namespace marlix::peers
