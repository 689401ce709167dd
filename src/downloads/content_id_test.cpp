/*
 * Checks the identity and download input parsers through their public functions, comparing parsed
 * values on success and whole error messages on failure. Most tests walk a table of inputs and
 * print the failing input, so a new case is usually one more row. Since the messages are compared
 * exactly, the refusal tables also fix the order in which the parsers run their checks. Rewording
 * an error or swapping two checks therefore breaks rows here.
 */
#include "downloads/content_id.h"

#include <gtest/gtest.h>

#include <string>

namespace marlix::downloads {
namespace {

// S in lower case and upper case, as a user or a peer may write it.
const std::string kLower = "abcdefghijklmnopqrstuvwxyz234567";
// All 32 characters of the Base32 alphabet appear once, so this one value also shows that each of
// them is accepted.
const std::string kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Success becomes "<ok>", which matches no error text, so an input that is wrongly accepted shows
// up as a plain string mismatch.
std::string errorOf(const auto& result) {
  return result ? std::string("<ok>") : result.error().message();
}

TEST(ContentIDTest, ParsesAndPrintsTheTextForm) {
  // The rows put blanks around both parts and a plus sign before the size; all must lead to the
  // same upper-case SHA-1 and the size 10.
  for (const std::string& text :
       {kLower + ":10", "  " + kLower + " : 10 ", "\t" + kUpper + ":+10\n"}) {
    auto id = ParseContentID(text);
    ASSERT_TRUE(id) << text << ": " << id.error().message();
    EXPECT_EQ(id->SHA1, kUpper);
    EXPECT_EQ(id->Size, 10);
    EXPECT_EQ(id->String(), kUpper + ":10");
  }
  // Built directly, this value skips the clean-up in NewContentID, so it shows that String trims
  // and upper-cases by itself.
  EXPECT_EQ((ContentID{" " + kLower + " ", 1048576}.String()), kUpper + ":1048576");
}

TEST(ContentIDTest, RefusesWithTheFirstFaultsMessage) {
  const std::string sha1_msg = "content identity requires a valid 32-character Base32 SHA-1";
  const std::string size_msg = "content identity size must be positive";
  const std::string form_msg = "content identity must be SHA1:SIZE";
  struct Case {
    std::string text;
    // The first rows keep 31 good characters and add 0, 1, 8 or 9, the digits outside the
    // alphabet, so only the last character is at fault. The next two have 31 and 33 characters,
    // one on each side of the required length.
    std::string want;
  } cases[] = {
      {kUpper.substr(0, 31) + "0:10", sha1_msg},
      {kUpper.substr(0, 31) + "1:10", sha1_msg},
      {kUpper.substr(0, 31) + "8:10", sha1_msg},
      {kUpper.substr(0, 31) + "9:10", sha1_msg},
      {kUpper.substr(0, 31) + ":10", sha1_msg},
      {kUpper + "A:10", sha1_msg},
      {"urn:sha1:" + kLower + ":10", sha1_msg},
      {"A:0", sha1_msg},  // the SHA-1 is checked before the size
      {kLower + ":0", size_msg},
      {kLower + ":-5", size_msg},
      {":10", form_msg},
      {kLower + ":", form_msg},
      {kLower, form_msg},
      {"", form_msg},
      {kLower + ":12a", "invalid content size: parsing \"12a\": invalid syntax"},
      {kLower + ":99999999999999999999",
       "invalid content size: parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(ParseContentID(c.text)), c.want) << c.text;
  // The text parser is bypassed here to show that NewContentID itself refuses a zero size.
  EXPECT_EQ(errorOf(NewContentID(kLower, 0)), size_msg);
  EXPECT_EQ(errorOf((ContentID{kLower, 1}.Validate())), "<ok>");
}

TEST(ContentIDTest, EqualIgnoresCaseButNotBlanks) {
  EXPECT_TRUE((ContentID{kLower, 5}.Equal(ContentID{kUpper, 5})));
  EXPECT_FALSE((ContentID{kLower, 5}.Equal(ContentID{kUpper, 6})));
  // The leading blank makes the strings differ although both sides would print as the same
  // identity.
  EXPECT_FALSE((ContentID{" " + kLower, 5}.Equal(ContentID{kUpper, 5})));
}

TEST(NormalizeSHA1Test, AcceptsEveryWrittenForm) {
  // The last row carries a size, which is cut off and leaves no trace in the result.
  for (const std::string& text : {kLower, kUpper, "urn:sha1:" + kLower, "URN:SHA1:" + kLower,
                                  " Urn:Sha1:" + kUpper + " ", kLower + ":12345"}) {
    auto sha1 = NormalizeSHA1(text);
    ASSERT_TRUE(sha1) << text;
    EXPECT_EQ(*sha1, kUpper);
  }
  // Lengths 0, 31 and 33 fail on the count, and the last row has 32 characters but ends in 1. The
  // tiger row keeps its unknown prefix and is cut at the first colon, which leaves "URN".
  for (const std::string& text :
       {std::string(), kUpper.substr(1), kUpper + "A", std::string("urn:sha1:"),
        "urn:tree:tiger:" + kUpper, kUpper.substr(1) + "1"}) {
    EXPECT_EQ(errorOf(NormalizeSHA1(text)), "SHA-1 must be a 32-character Base32 value") << text;
  }
}

TEST(DownloadInputTest, TakesTheMagnetOrTheSHA1Path) {
  EXPECT_EQ(errorOf(ParseDownloadInput(" \t\n ")), "download input is empty");
  auto bare = ParseDownloadInput("  " + kLower + " ");
  ASSERT_TRUE(bare);
  // A bare SHA-1 brings neither name nor size, so the size stays 0, meaning unknown.
  EXPECT_EQ(*bare, (DownloadInput{kUpper, "", 0}));
  EXPECT_EQ(errorOf(ParseDownloadInput("not a sha1")), "SHA-1 must be a 32-character Base32 value");
  // The prefix test ignores case, so this is read (and refused) as a magnet link.
  EXPECT_EQ(errorOf(ParseDownloadInput("MAGNET:?dn=x")),
            "Magnet URI requires xt=urn:sha1:<32-character Base32 SHA-1>");
  auto magnet = ParseDownloadInput("MAGNET:?xt=urn:sha1:" + kLower);
  ASSERT_TRUE(magnet);
  EXPECT_EQ(magnet->SHA1, kUpper);
}

TEST(MagnetTest, ReadsTopicNameAndSize) {
  const std::string xt = "xt=urn:sha1:" + kLower;
  struct Case {
    std::string link;
    // The first rows place an unusable topic, of another hash type or one character short, before
    // the good one, which must still be found. Later rows cover query decoding, where "+" and
    // "%20" become spaces and are then trimmed at the ends. The rest show that a fragment, an
    // empty authority after "//" and empty pairs between "&" signs do no harm.
    DownloadInput want;
  } cases[] = {
      {"magnet:?" + xt, {kUpper, "", 0}},
      {"magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&" + xt, {kUpper, "", 0}},
      {"magnet:?xt=urn:sha1:" + kUpper.substr(1) + "&" + xt, {kUpper, "", 0}},
      {"magnet:?xt=urn:sha1:%20" + kLower + "%20", {kUpper, "", 0}},
      {"magnet:?" + xt + "&dn=My+Song&dn=Other", {kUpper, "My Song", 0}},
      {"magnet:?dn=%20caf%C3%A9%20&" + xt, {kUpper, "caf\u00e9", 0}},
      {"magnet:?" + xt + "&xl=%2012345%20", {kUpper, "", 12345}},
      {"magnet:?" + xt + "&tr=udp%3A%2F%2Ftracker&kt=a+b", {kUpper, "", 0}},
      {"Magnet:?" + xt + "#fragment", {kUpper, "", 0}},
      {"magnet://?" + xt, {kUpper, "", 0}},
      {"  magnet:?&&" + xt + "&&  ", {kUpper, "", 0}},
  };
  for (const Case& c : cases) {
    auto got = ParseMagnet(c.link);
    ASSERT_TRUE(got) << c.link << ": " << got.error().message();
    // Comparing the whole struct also catches a name or size that was filled in when the link gave
    // none.
    EXPECT_EQ(*got, c.want) << c.link;
  }
}

TEST(MagnetTest, RefusesWithTheStepsMessage) {
  const std::string xt = "xt=urn:sha1:" + kLower;
  const std::string xt_msg = "Magnet URI requires xt=urn:sha1:<32-character Base32 SHA-1>";
  const std::string positive = "Magnet xl must be a positive decimal file size";
  struct Case {
    std::string link;
    // The rows stop at different stages: the URI syntax, the shape of the link, the query, the
    // topic and the size. A message with a second part after the colon carries the cause reported
    // by the URI or query parser.
    std::string want;
  } cases[] = {
      {"magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a", xt_msg},
      {"magnet:?xt=urn:sha1:" + kLower + "A", xt_msg},
      {"magnet:?xt=" + kLower, xt_msg},
      {"magnet:?xl=0", xt_msg},  // xt is checked before xl
      {"magnet:?" + xt + "&xl=0", positive},
      {"magnet:?" + xt + "&xl=", positive},
      {"magnet:?" + xt + "&xl=-3", positive},
      {"magnet:?" + xt + "&xl=1e6", positive},
      {"magnet:?" + xt + "&xl=5&xl=5", "Magnet xl must contain one exact file size"},
      {"magnet:opaque?" + xt, "invalid Magnet URI"},
      {"magnet:/path?" + xt, "invalid Magnet URI"},
      {"magnet://host?" + xt, "invalid Magnet URI"},
      {"http://example.com/?" + xt, "invalid Magnet URI"},
      {"?" + xt, "invalid Magnet URI"},
      {"magnet:?" + xt + ";dn=x", "invalid Magnet query: invalid semicolon separator in query"},
      {"magnet:?" + xt + "&dn=%zz", "invalid Magnet query: invalid URL escape \"%zz\""},
      {"magnet:?" + xt + "&dn=%4", "invalid Magnet query: invalid URL escape \"%4\""},
      {":?" + xt, "invalid Magnet URI: missing protocol scheme"},
      {"magnet:?" + xt + "&dn=a\x01", "invalid Magnet URI: invalid control character in URI"},
      {"magnet:?" + xt + "#%zz", "invalid Magnet URI: invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(ParseMagnet(c.link)), c.want) << c.link;
}

TEST(MagnetTest, BoundsLengthAndPairs) {
  const std::string xt = "magnet:?xt=urn:sha1:" + kLower;
  // The 4 stands for "&dn=". The prefix takes 20 + 32 = 52 bytes, so a name of 65480 bytes makes
  // the link exactly 65536 long, and one more byte must be refused.
  std::string name(kMaxDownloadInputBytes - xt.size() - 4, 'a');
  EXPECT_TRUE(ParseMagnet(xt + "&dn=" + name));
  EXPECT_EQ(errorOf(ParseMagnet(xt + "&dn=" + name + "a")),
            "invalid Magnet URI: magnet link exceeds 65536 bytes");
  std::string many = xt;
  // Counting starts at 1 because xt is already a pair: 1023 additions give 1024, the most allowed,
  // and the next one fails.
  for (std::size_t i = 1; i < kMaxMagnetPairs; ++i) many += "&k=v";
  EXPECT_TRUE(ParseMagnet(many));
  EXPECT_EQ(errorOf(ParseMagnet(many + "&k=v")), "invalid Magnet query: too many query parameters");
}

}  // namespace
}  // namespace marlix::downloads
