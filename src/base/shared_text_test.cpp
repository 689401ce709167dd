#include "base/shared_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

namespace marlix {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

TEST(SharedText, ReadsAndComparesAsItsBytes) {
  struct Case {
    SharedText text;
    std::string want;
  };
  const Case kCases[] = {
      {{}, ""},
      {"", ""},
      {"203.0.113.9:6346", "203.0.113.9:6346"},
      {"a\0b"sv, "a\0b"s},  // a zero byte is kept, not an end
      {std::string(600, 'x'), std::string(600, 'x')},
  };
  for (const Case& c : kCases) {
    const std::string& as_string = c.text;
    const std::string_view as_view = c.text;
    EXPECT_EQ(as_string, c.want);
    EXPECT_EQ(as_view, c.want);
    EXPECT_EQ(c.text.size(), c.want.size());
    EXPECT_EQ(c.text.empty(), c.want.empty());
    EXPECT_TRUE(c.text == c.want && c.want == c.text);
    EXPECT_TRUE(c.text == std::string_view(c.want) && c.text == SharedText(c.want));
    EXPECT_FALSE(c.text == c.want + "!" || c.text == SharedText(c.want + "!"));
    std::ostringstream out;
    out << c.text;
    EXPECT_EQ(out.str(), c.want);
  }
  EXPECT_TRUE(SharedText("LIME") == "LIME");
  EXPECT_FALSE(SharedText("LIME") == "LIMEX");
  EXPECT_FALSE(SharedText("a\0b"sv) == SharedText("a\0c"sv));
}

TEST(SharedText, CopiesShareOneText) {
  std::string source = "leaf:[2001:db8::1]:6346";
  const SharedText text(std::move(source));
  const SharedText copy = text;
  EXPECT_EQ(copy.data(), text.data());
  EXPECT_EQ(copy, text);
  SharedText assigned;
  assigned = copy;
  EXPECT_EQ(assigned.c_str(), text.c_str());
}

}  // namespace
}  // namespace marlix
