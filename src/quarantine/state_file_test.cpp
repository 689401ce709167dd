/*
 * Pins the JSON form of the quarantine state through encodeState and decodeState: the exact text
 * written, what survives a round trip, and which input is refused with what message. Most tests
 * start from Sample(), a record with its fields filled in, and change only what they are about.
 * The stability tests encode, decode and encode again, then compare the two texts, so loading and
 * saving must not alter a document.
 */
#include "quarantine/state_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/timefmt.h"

namespace marlix::quarantine {
namespace {

Time At(std::string_view rfc3339) { return ParseRFC3339(rfc3339).value(); }

Record Sample() {
  Record r;
  r.IP = "198.51.100.7";
  r.Strike = 2;
  // Seven fractional digits: the golden text expects exactly these back, neither cut to
  // microseconds nor padded to nanoseconds.
  r.BanUntil = At("2026-01-05T11:30:12.5071234Z");
  r.LastStrikeAt = At("2026-01-05T09:30:12.5071234Z");
  r.Reason = "HIGH RATE + SUSTAINED BAD <&>";
  // The figures agree with each other: 400 queries in 12.5 minutes are 32 a minute, 50 abusive and
  // 200 spam make 250 filtered, and 250 of 400 is 62.5 percent.
  r.ObservedMinutes = 12.5;
  r.Queries = 400;
  r.Filtered = 250;
  r.Abusive = 50;
  r.Spam = 200;
  r.QueriesPerMin = 32;
  r.FilteredPercent = 62.5;
  r.TriggerEndpoint = "198.51.100.7:6346";
  r.EnforcementSource = std::string(kEnforcementSource);
  r.ClosedStreams = 3;
  r.BlockedAttempts = 9;  // never written
  return r;
}

TEST(StateFileTest, GoldenDocument) {
  Record second;
  second.IP = "10.0.0.1";
  second.Strike = 1;
  second.BanUntil = At("2026-01-01T00:30:00Z");
  second.Reason = "SUSTAINED BAD";
  // This value and the rate below pin the number format: 0.000001 is expected in plain decimals,
  // 1e21 in exponent form as 1e+21.
  second.ObservedMinutes = 0.000001;
  second.QueriesPerMin = 1e21;
  second.EnforcementSource = std::string(kEnforcementSource);

  // Passed in the opposite of the expected order, so an encoder that kept its input order would
  // fail here.
  auto doc = encodeState({Sample(), second});
  ASSERT_TRUE(doc) << doc.error().message();
  // Sorted by IP in byte order ("1" before "9"); the zero time written, not left out;
  // the empty trigger endpoint and the zero closed-stream count left out.
  EXPECT_EQ(*doc, R"({
  "version": 1,
  "records": [
    {
      "ip": "10.0.0.1",
      "strike": 1,
      "ban_until": "2026-01-01T00:30:00Z",
      "last_strike_at": "0001-01-01T00:00:00Z",
      "reason": "SUSTAINED BAD",
      "observed_minutes": 0.000001,
      "queries": 0,
      "filtered": 0,
      "abusive": 0,
      "spam": 0,
      "queries_per_min": 1e+21,
      "filtered_percent": 0,
      "enforcement_source": "local-direct-hops0-r3-socket-registry"
    },
    {
      "ip": "198.51.100.7",
      "strike": 2,
      "ban_until": "2026-01-05T11:30:12.5071234Z",
      "last_strike_at": "2026-01-05T09:30:12.5071234Z",
      "reason": "HIGH RATE + SUSTAINED BAD \u003c\u0026\u003e",
      "observed_minutes": 12.5,
      "queries": 400,
      "filtered": 250,
      "abusive": 50,
      "spam": 200,
      "queries_per_min": 32,
      "filtered_percent": 62.5,
      "trigger_endpoint": "198.51.100.7:6346",
      "enforcement_source": "local-direct-hops0-r3-socket-registry",
      "closed_streams": 3
    }
  ]
}
)");
}

TEST(StateFileTest, RoundTripKeepsEverythingButBlockedAttempts) {
  auto doc = encodeState({Sample()});
  ASSERT_TRUE(doc);
  auto records = decodeState(*doc);
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 1u);
  Record want = Sample();
  // Sample() sets 9, but the field is not in the document and so comes back as 0. The other fields
  // must compare equal as they are.
  want.BlockedAttempts = 0;
  EXPECT_EQ((*records)[0], want);
}

TEST(StateFileTest, RecordsOfOneIPKeepTheirOrderThroughRewrites) {
  std::vector<Record> records;
  // A short list could come out right by luck, as common std::sort implementations use a stable
  // insertion sort on small ranges. Queries numbers the records so that their order can be checked
  // after sorting.
  for (int i = 0; i < 40; ++i) {
    Record r = Sample();
    r.IP = i % 2 ? "198.51.100.7" : "2001:db8::1";
    r.Queries = i;
    records.push_back(r);
  }
  auto doc = encodeState(records);
  ASSERT_TRUE(doc);
  auto back = decodeState(*doc);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), records.size());
  // "198..." sorts before "2001...", so the odd-numbered records fill the first half and the even
  // ones the second. For i = 3, entry 3 holds 7 and entry 23 holds 6.
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ((*back)[i].Queries, static_cast<std::int64_t>(2 * i + 1));
    EXPECT_EQ((*back)[20 + i].Queries, static_cast<std::int64_t>(2 * i));
  }
  auto again = encodeState(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *doc);
}

TEST(StateFileTest, NegativeZeroReadsAsZeroSoARewriteIsStable) {
  // Three spellings of negative zero: with a fraction, as a bare integer and with an exponent.
  auto records = decodeState(
      R"({"version": 1, "records": [{"ip": "198.51.100.7", "strike": 1, "observed_minutes": -0.0,
          "queries_per_min": -0, "filtered_percent": -0e5}]})");
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 1u);
  // The sign bit is tested because -0.0 == 0.0 is true, so an equality check would pass either
  // way.
  for (double v :
       {(*records)[0].ObservedMinutes, (*records)[0].QueriesPerMin, (*records)[0].FilteredPercent})
    EXPECT_FALSE(std::signbit(v));
  auto doc = encodeState(*records);
  ASSERT_TRUE(doc);
  // The blank before the 0 and the comma after it rule out both "-0" and "0.0".
  EXPECT_NE(doc->find("\"observed_minutes\": 0,"), std::string::npos) << *doc;
  auto again = encodeState(decodeState(*doc).value());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *doc);
}

TEST(StateFileTest, NonFiniteFloatFailsToEncode) {
  Record r = Sample();
  // JSON has no notation for NaN, so the whole encode must fail rather than write a document that
  // cannot be read back.
  r.QueriesPerMin = std::numeric_limits<double>::quiet_NaN();
  auto doc = encodeState({r});
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().message().starts_with("encode quarantine state: "))
      << doc.error().message();
}

TEST(StateFileTest, ReadingDropsBadRecordsAndCanonicalisesIPs) {
  // A record with an unusable value is dropped alone, and so is a null entry; a field of the wrong
  // type fails the whole document, as ReadErrors shows. Of the eight entries here, the first, the
  // seventh and the last remain. Unknown keys are ignored both in the document and in a record.
  auto records = decodeState(R"({
    "version": 1,
    "unknown": {"ignored": true},
    "records": [
      {"ip": "[::ffff:198.51.100.7]", "strike": 1, "extra": [1, 2]},
      {"ip": "203.0.113.9", "strike": 0},
      {"ip": "203.0.113.10", "strike": -4},
      {"ip": "example.org", "strike": 3},
      {"ip": "0.0.0.0", "strike": 3},
      null,
      {"ip": "2001:DB8::1", "strike": 2, "ban_until": null},
      {"ip": "198.51.100.7", "strike": 5, "reason": "later duplicate"}
    ]
  })");
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].IP, "198.51.100.7");
  // Strike 1 tells this entry from the later duplicate of the same address, which has strike 5.
  EXPECT_EQ((*records)[0].Strike, 1);
  EXPECT_EQ((*records)[1].IP, "2001:db8::1");
  EXPECT_TRUE(IsZero((*records)[1].BanUntil));
  // Duplicates stay in file order; the table keeps the later one.
  EXPECT_EQ((*records)[2].Reason, "later duplicate");
}

TEST(StateFileTest, ReadErrors) {
  struct Case {
    std::string_view text;
    std::string_view want_prefix;
  };
  // A missing version reads as 0 and is refused as such. 1.5 is not rounded to an integer, and
  // 18446744073709551615, which is 2^64 - 1, must be reported as out of range instead of wrapping
  // to another strike.
  const Case kCases[] = {
      {R"({"version": 2, "records": []})", "unsupported quarantine state version 2"},
      {R"({"records": []})", "unsupported quarantine state version 0"},
      {"not json", "decode quarantine state: "},
      {"", "decode quarantine state: "},
      {R"({"version": 1} trailing)", "decode quarantine state: "},
      {"[]", "decode quarantine state: document: want an object"},
      {R"({"version": "1"})", "decode quarantine state: version: want an integer"},
      {R"({"version": 1.5})", "decode quarantine state: version: want an integer"},
      {R"({"version": 1, "records": {}})", "decode quarantine state: records: want an array"},
      {R"({"version": 1, "records": [{"strike": "2"}]})",
       "decode quarantine state: record: strike: want an integer"},
      {R"({"version": 1, "records": [{"strike": 18446744073709551615}]})",
       "decode quarantine state: record: strike: number out of range"},
      {R"({"version": 1, "records": [{"ban_until": "yesterday"}]})",
       "decode quarantine state: record: ban_until: parsing time"},
      {R"({"version": 1, "records": [{"queries_per_min": "fast"}]})",
       "decode quarantine state: record: queries_per_min: want a number"},
      // Damage inside the records is reported before the version is looked at.
      {R"({"version": 2, "records": [7]})", "decode quarantine state: record: want an object"},
  };
  for (const Case& c : kCases) {
    auto got = decodeState(c.text);
    // Stops at the first text that is wrongly accepted, since there is then no error to inspect; a
    // wrong message lets the remaining cases run.
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().message().starts_with(c.want_prefix))
        << c.text << " gave " << got.error().message();
  }
}

}  // namespace
}  // namespace marlix::quarantine
