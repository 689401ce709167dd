/*
 * Describes one Row by a field list that uses each FieldForm, then checks the three things driven
 * by that list: the JSON written, the comparison for a resend, and the count of text bytes.
 * Expected values are spelled out as literals, so a change to the list's order, keys or forms has
 * to be matched in the tests below. Hidden is set in several rows though no list names it, which
 * shows that unlisted members have no effect.
 */
#include "base/record_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_writer.h"

namespace marlix {
namespace {

struct Range {
  std::int64_t Start = 0;
  std::int64_t End = 0;
};

struct Inner {
  std::string Label;
  std::uint32_t Count = 0;
  std::string Hidden;  // not listed: neither written, compared nor counted
};

struct Row {
  Inner inner;
  std::string name;
  std::int64_t age = 0;
  // Negative by default, so a fresh row writes null; 0 counts as a value and is written as 0.
  std::int64_t left = -1;
  bool flag = false;
  double rate = 0;
  Time at{};
  std::vector<std::string> tags;
  std::vector<Range> ranges;
  std::string note;
};

constexpr auto kRangeFields = std::tuple{Field("start", &Range::Start), Field("end", &Range::End)};
// The order matters to kRowFields, which picks "count" out of this list by its index, 1.
constexpr auto kInnerFields =
    std::tuple{Field("label", &Inner::Label), Field("count", &Inner::Count)};

// The held record is reached twice: "label" by a path through `inner`, and "count" by an inline
// slice. The slice [1, 2) leaves "label" out, so it is neither written nor counted a second time.
// The inline field's own key is never written, hence the empty one.
constexpr auto kRowFields =
    std::tuple{Field("label", &Row::inner, &Inner::Label),
               Field("name", &Row::name),
               Field("age", &Row::age, FieldForm::kPageAged),
               Field("left", &Row::left, FieldForm::kNullNegative),
               Field("flag", &Row::flag, FieldForm::kOmitEmpty),
               Field("rate", &Row::rate),
               Field("at", &Row::at),
               Field("tags", &Row::tags, FieldForm::kNullEmpty),
               Field("ranges", &Row::ranges, kRangeFields),
               Field("", &Row::inner, FieldSlice<1, 2>(kInnerFields), FieldForm::kInline),
               Field("note", &Row::note, FieldForm::kOmitEmpty)};

std::string written(const Row& r) {
  JsonWriter w;
  WriteRecord(w, r, kRowFields);
  // Asks the writer itself for errors, apart from the text compared by the caller.
  EXPECT_FALSE(w.error());
  return w.str();
}

TEST(RecordFieldsTest, WritesEachFormInListOrder) {
  Row r;
  r.inner = {"in", 4, "secret"};
  r.name = "a";
  // On a nearly empty row the forms differ: `flag` and `note` vanish, `tags` becomes null, and
  // `ranges`, which has the default form, stays as [].
  EXPECT_EQ(written(r),
            R"({"label":"in","name":"a","age":0,"left":null,"rate":0,"at":0,"tags":null,)"
            R"("ranges":[],"count":4})");

  r.age = 7;
  r.left = 0;
  r.flag = true;
  r.rate = 1.5;
  // The extra 900 ms must be cut off: the JSON below has 1800000000, where rounding would give
  // 1800000001.
  r.at = FromUnixSeconds(1800000000) + std::chrono::milliseconds(900);
  r.tags = {"x"};
  r.ranges = {{0, 9}, {10, 19}};
  r.note = "n";
  EXPECT_EQ(written(r), R"({"label":"in","name":"a","age":7,"left":0,"flag":true,"rate":1.5,)"
                        R"("at":1800000000,"tags":["x"],"ranges":[{"start":0,"end":9},)"
                        R"({"start":10,"end":19}],"count":4,"note":"n"})");

  JsonWriter w;
  WriteRecords(w, std::vector<Range>{{1, 2}}, kRangeFields);
  EXPECT_EQ(w.str(), R"([{"start":1,"end":2}])");

  JsonWriter v;
  // Index 7 is "tags", counting from 0 in kRowFields; a field inserted before it shifts the index.
  // The value comes out without its key.
  WriteFieldValue(v, r, std::get<7>(kRowFields));
  EXPECT_EQ(v.str(), R"(["x"])");
}

// A change to a row, and whether the row must be resent for it.
struct ChangeCase {
  const char* what;
  std::function<void(Row&)> change;
  // The result expected from both SameFields and SameRecords.
  bool same;
};

TEST(RecordFieldsTest, SameFieldsComparesListedFieldsButPageAges) {
  const ChangeCase kCases[] = {
      {"nothing", [](Row&) {}, true},
      {"age the page advances", [](Row& r) { r.age += 5; }, true},
      {"field not listed", [](Row& r) { r.inner.Hidden = "other"; }, true},
      {"text", [](Row& r) { r.name = "b"; }, false},
      {"field of the held record", [](Row& r) { r.inner.Label = "out"; }, false},
      {"inline field", [](Row& r) { r.inner.Count++; }, false},
      {"time", [](Row& r) { r.at += std::chrono::seconds(1); }, false},
      {"list of texts", [](Row& r) { r.tags.push_back("y"); }, false},
      {"element of a list of records", [](Row& r) { r.ranges[0].End = 8; }, false},
      {"list of records grows", [](Row& r) { r.ranges.push_back({}); }, false},
      {"omitted when empty", [](Row& r) { r.note = "n"; }, false},
  };
  Row before;
  before.inner = {"in", 1, "h"};
  // One range is needed because a case below writes to ranges[0], changing its end from 9 to 8.
  before.ranges = {{0, 9}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy, so changes do not add up.
    Row after = before;
    c.change(after);
    EXPECT_EQ(SameFields(before, after, kRowFields), c.same);
    EXPECT_EQ(SameRecords(std::vector{before}, std::vector{after}, kRowFields), c.same);
  }
  // Sizes 1 and 0 differ, which decides the result before an element is compared.
  EXPECT_FALSE(SameRecords(std::vector{before}, {}, kRowFields));
}

TEST(RecordFieldsTest, TextBytesCountsOwnAndInlineTextsOnly) {
  Row r;
  r.inner = {"abc", 0, "not listed"};  // "label" is the held record's, so counted
  r.name = "12345";
  r.note = "xy";
  r.tags = {"long tag"};  // lists are the caller's to count
  // "abc", "12345" and "xy" give 10; the inline slice holds only a number and adds 0.
  EXPECT_EQ(TextBytes(r, kRowFields), 3 + 5 + 2);

  // An inline record's texts count; a record written under its own key does not.
  struct Outer {
    Inner in;
    Inner nested;
  };
  constexpr auto kOuterFields = std::tuple{Field("", &Outer::in, kInnerFields, FieldForm::kInline),
                                           Field("nested", &Outer::nested, kInnerFields)};
  const Outer o{{"four", 0, ""}, {"seven..", 0, ""}};
  // Only "four" counts. "seven.." sits in a record with the default form, for which TextBytes
  // returns 0.
  EXPECT_EQ(TextBytes(o, kOuterFields), 4);
  JsonWriter w;
  WriteRecord(w, o, kOuterFields);
  EXPECT_EQ(w.str(), R"({"label":"four","count":0,"nested":{"label":"seven..","count":0}})");
}

}  // namespace
}  // namespace marlix
