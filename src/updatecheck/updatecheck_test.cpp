/*
 * Tests the release checker from its pure functions up to full requests over TLS. Version
 * comparison, decoding and validation are driven by tables of inputs and expected messages,
 * without a network. The remaining tests run a Checker against a local HTTPS server, whose answer
 * is set before each call that should reach it. They cover accepted answers, refused ones, inputs
 * refused before any request, and a server certificate that the given authority did not sign.
 */
#include "updatecheck/updatecheck.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp_dir_testing.h"
#include "updatecheck/release_server_testing.h"

namespace marlix::updatecheck {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Used both as the default `download_url` of releaseJSON and as the expected site, so a release
// passes the site check unless a row overrides it.
constexpr std::string_view kSite = "https://marlix.test/";
// Sixty-four times "a" is enough for the digest check, which looks at length and hexadecimal
// digits.
const std::string kSHA(64, 'a');

// Doubled braces are how fmt writes a literal brace; the single pairs take the version, the digest
// and the URL.
std::string releaseJSON(std::string_view version, std::string_view url = kSite) {
  return fmt::format(
      R"({{"version":"{}","sha256":"{}","download_url":"{}","published_at":"2026-03-01T10:00:00Z"}})",
      version, kSHA, url);
}

TEST(UpdateCheckVersion, NewerAndRefusedVersions) {
  struct Case {
    std::string_view candidate;
    bool newer;
    std::string_view error;  // empty: no error
  };
  // The expected results are relative to kCurrentVersion, "1.0.2", and need another look when it
  // changes: with "1.0.3" the row " 1.0.3 " would no longer be newer. "1.0.10" would fail under a
  // comparison as text, and "1.0.65536" is one past the largest part.
  const Case cases[] = {
      {"1.0.10", true, ""},
      {"1.0.2.0", false, ""},
      {"1.0.2.1", true, ""},
      {"1.0.2", false, ""},
      {"1.0.1.9", false, ""},
      {"2.0.0", true, ""},
      {" 1.0.3 ", true, ""},
      {"+1.0.3", true, ""},
      {"01.0.3", false, "version part has leading zero"},
      {"1.0", false, "version must have three or four numeric parts"},
      {"1.0.2.3.4", false, "version must have three or four numeric parts"},
      {"1..2", false, "empty version part"},
      {"1.0.65536", false, "invalid version part"},
      {"1.0.-1", false, "invalid version part"},
      {"1.0.x", false, "invalid version part"},
  };
  for (const auto& c : cases) {
    auto newer = IsNewer(kCurrentVersion, c.candidate);
    if (c.error.empty()) {
      // An assertion rather than an expectation, because the next line dereferences the result.
      ASSERT_TRUE(newer) << c.candidate << ": " << newer.error().message();
      EXPECT_EQ(*newer, c.newer) << c.candidate;
    } else {
      ASSERT_FALSE(newer) << c.candidate;
      EXPECT_EQ(newer.error().message(), c.error) << c.candidate;
    }
  }
  // The current version's error comes first.
  EXPECT_EQ(IsNewer("1.0", "x").error().message(), "version must have three or four numeric parts");
}

// Each body goes through decoding and then validation, as it does in Checker::Check, so one table
// covers the errors of both steps.
TEST(UpdateCheckDecode, DecodeAndValidateTable) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: accepted
  };
  const std::string good = releaseJSON("1.0.3");
  const Case cases[] = {
      {"one object", good, ""},
      {"blank space after", good + " \n\t", ""},
      {"extra key",
       R"({"version":"1.0.3","sha256":")" + kSHA +
           R"(","download_url":"https://marlix.test/","published_at":"2026-03-01T10:00:00Z","run":"x"})",
       "decode update response: unknown field \"run\""},
      {"two objects", good + good, "decode update response: multiple JSON values"},
      {"trailing junk", good + " ]", "decode update response: trailing data: "},
      {"not json", "<html>", "decode update response: "},
      {"not an object", "[1]", "decode update response: want an object, not array"},
      {"number field", R"({"version":3})",
       "decode update response: field \"version\" must be a string"},
      {"bad version", releaseJSON("1.0"), "release version: version must have three or four"},
      {"short sha",
       R"({"version":"1.0.3","sha256":"abc","download_url":"https://marlix.test/","published_at":"2026-03-01T10:00:00Z"})",
       "invalid release SHA-256"},
      {"site without final slash", releaseJSON("1.0.3", "https://marlix.test"),
       "unexpected release website URL"},
      {"other site", releaseJSON("1.0.3", "https://marlix.test.evil/"),
       "unexpected release website URL"},
      {"bad date",
       R"({"version":"1.0.3","sha256":")" + kSHA +
           R"(","download_url":"https://marlix.test/","published_at":"March 1st"})",
       "invalid release publication date"},
  };
  for (const auto& c : cases) {
    auto release = decodeRelease(c.body);
    // Validation runs when decoding succeeded; otherwise the decoding error is carried over into
    // the same result type, so the checks below need not know which step refused.
    Result<> valid = release ? validateRelease(*release, kSite) : Result<>(Fail(release.error()));
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << c.name << ": " << valid.error().message();
    } else {
      ASSERT_FALSE(valid) << c.name;
      // Compares the beginning alone, since some messages end in the JSON library's own wording.
      EXPECT_THAT(valid.error().message(), StartsWith(c.error)) << c.name;
    }
  }
  auto decoded = decodeRelease(good);
  ASSERT_TRUE(decoded);
  // Compares the whole struct, which would catch a key stored in the wrong field.
  EXPECT_EQ(*decoded, (Release{"1.0.3", kSHA, std::string(kSite), "2026-03-01T10:00:00Z"}));
  // Upper-case hex digits with blanks around them pass.
  Release upper = *decoded;
  // The 66 characters pass because the blanks are trimmed before the length is compared with 64.
  upper.sha256 = " " + std::string(64, 'F') + " ";
  EXPECT_TRUE(validateRelease(upper, kSite));
}

// Gives each test its own folder and running server. The folder is declared before the server, so
// it exists when the certificates are written and is removed after the server has stopped.
class CheckerTest : public ::testing::Test {
 protected:
  CheckerOptions options() const {
    // The port is chosen at run time, so the URL has to come from the server. The timeout is left
    // at its default.
    return {.endpoint_url = server_.URL(),
            .website_url = std::string(kSite),
            .ca_file = server_.AuthorityFile()};
  }
  marlix::testing::TempDir tmp_;
  // Inside this namespace, plain `testing` means the project's nested namespace; GoogleTest's own
  // has to be written `::testing`.
  testing::ReleaseServer server_{tmp_ / "tls"};
};

// A full successful exchange: the client trusts the test authority through `ca_file`, the release
// decodes and validates, and the server confirms which headers were sent.
TEST_F(CheckerTest, AsksOverVerifiedHTTPS) {
  server_.Answer(200, releaseJSON("1.0.10"));
  auto got = Checker(options()).Check(Context(), kCurrentVersion);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->newer);
  EXPECT_EQ(got->release.version, "1.0.10");
  EXPECT_EQ(server_.LastUserAgent(), "Marlix-Update/1.0");
  EXPECT_EQ(server_.LastAccept(), "application/json");

  // An equal version is a successful check with `newer` false, not an error.
  server_.Answer(200, releaseJSON("1.0.2"));
  got = Checker(options()).Check(Context(), kCurrentVersion);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->newer);
}

// Apart from the redirect, the rows are built from a valid release, so the status, the size or the
// second value is what gets them refused. The oversized row is padded with blanks to 16385 bytes,
// which would otherwise be legal after the object.
TEST_F(CheckerTest, RefusedAnswers) {
  const std::string padded = releaseJSON("1.0.3");
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string location;
    std::string error;
  };
  const Case cases[] = {
      {"status", 503, padded, "", "update endpoint returned HTTP 503"},
      {"redirect", 302, "", "https://127.0.0.1:1/elsewhere", "update redirects refused"},
      {"one byte over the cap", 200,
       padded + std::string(kMaxResponseBytes + 1 - padded.size(), ' '), "",
       "update response too large"},
      {"two values", 200, padded + padded, "", "decode update response: multiple JSON values"},
  };
  for (const auto& c : cases) {
    // Answer replaces the location as well, so the redirect row does not affect those after it.
    server_.Answer(c.status, c.body, c.location);
    auto got = Checker(options()).Check(Context(), kCurrentVersion);
    ASSERT_FALSE(got) << c.name;
    // Compared in full: these messages come from the checker's own code and contain no library
    // text.
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  // Exactly at the cap (blank space after the object) is read whole.
  server_.Answer(200, padded + std::string(kMaxResponseBytes - padded.size(), ' '));
  // The body is 16384 bytes here, so together with the row of 16385 it fixes the limit as
  // inclusive.
  EXPECT_TRUE(Checker(options()).Check(Context(), kCurrentVersion));
}

TEST_F(CheckerTest, RefusesBeforeAsking) {
  CheckerOptions plain = options();
  // The URL is well formed apart from its scheme, so the missing https is what refuses it.
  plain.endpoint_url = "http://127.0.0.1:1/update.php";
  EXPECT_EQ(Checker(plain).Check(Context(), kCurrentVersion).error().message(),
            "invalid update endpoint");
  EXPECT_THAT(Checker(options()).Check(Context(), "1.0").error().message(),
              StartsWith("current version: "));
  // The second call used this server's URL, so a count of zero shows that the version was refused
  // before a request went out.
  EXPECT_EQ(server_.Requests(), 0);
}

// The release and the site are valid and the address matches the certificate, which leaves the
// signature as the reason to refuse. The client is given the authority's file, but the server's
// certificate signed itself.
TEST(UpdateCheckTLS, ServerOutsideTheTrustedAuthorityIsRefused) {
  marlix::testing::TempDir tmp;
  testing::ReleaseServer server(tmp / "tls", /*signed_by_authority=*/false);
  server.Answer(200, releaseJSON("1.0.3"));
  auto got = Checker({.endpoint_url = server.URL(),
                      .website_url = std::string(kSite),
                      .ca_file = server.AuthorityFile()})
                 .Check(Context(), kCurrentVersion);
  ASSERT_FALSE(got);
  // Looks for one word because the rest of the message comes from the TLS layer.
  EXPECT_THAT(got.error().message(), HasSubstr("certificate"));
}

}  // namespace
}  // namespace marlix::updatecheck
