/*
 * Checks the request parsing and answer text of the upload code with fixed inputs and exact
 * expected outputs. The range and location tests run tables of cases through one loop each, while
 * the others call the functions directly. Alternate locations are parsed by the net library and
 * are tested here with the settings the upload server depends on. The tests use no sockets or
 * files, so a failure points to the text handling itself.
 */
#include "sharing/detail/upload_http.h"

#include <gtest/gtest.h>

#include <vector>

#include "net/alt_locations.h"

namespace marlix::sharing::detail {
namespace {

TEST(ParseRangeTest, Table) {
  // For rejected rows start, end and partial are placeholders that the loop does not compare.
  struct Case {
    std::string header;
    std::int64_t size;
    std::int64_t start, end;
    bool partial;
    std::string error;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"", 1000, 0, 999, false, ""},
      {"  ", 1000, 0, 999, false, ""},
      {"bytes=0-", 1000, 0, 999, true, ""},  // the whole file, still a partial answer
      {"BYTES=0-499", 1000, 0, 499, true, ""},
      {"bytes= 500 - 999 ", 1000, 500, 999, true, ""},
      {"bytes=900-5000", 1000, 900, 999, true, ""},  // end capped at the last byte
      {"bytes=-100", 1000, 900, 999, true, ""},
      {"bytes=-5000", 1000, 0, 999, true, ""},  // suffix larger than the file
      {"bytes=0-0", 1, 0, 0, true, ""},
      {"bytes=-0", 1000, 0, 0, false, "invalid suffix range"},
      {"bytes=5-2", 1000, 0, 0, false, "invalid range end"},
      {"bytes=1000-", 1000, 0, 0, false, "invalid range start"},
      {"bytes=-1-5", 1000, 0, 0, false, "invalid suffix range"},
      {"bytes=x-5", 1000, 0, 0, false, "invalid range start"},
      {"bytes=0-99,200-299", 1000, 0, 0, false, "multiple ranges are unsupported"},
      {"items=0-99", 1000, 0, 0, false, "unsupported range"},
      {"bytes=100", 1000, 0, 0, false, "invalid range"},
      {"bytes=0-", 0, 0, 0, false, "empty file"},
      {"", -1, 0, 0, false, "empty file"},
  };
  for (const Case& c : cases) {
    auto got = parseRange(c.header, c.size);
    if (!c.error.empty()) {
      // ASSERT is used because the lines after it read the error or the value, which exists only
      // if the outcome was the expected one. The header printed with it tells which row failed.
      ASSERT_FALSE(got) << c.header;
      // The message is compared exactly, so rewording an error in parseRange means changing this
      // table too.
      EXPECT_EQ(got.error().message(), c.error) << c.header;
      continue;
    }
    ASSERT_TRUE(got) << c.header << ": " << got.error().message();
    EXPECT_EQ(got->start, c.start) << c.header;
    EXPECT_EQ(got->end, c.end) << c.header;
    EXPECT_EQ(got->partial, c.partial) << c.header;
  }
}

// The locations a requester announces, as the upload server reads them: canonical text,
// default port, no host names, no repeats, at most the maximum, public addresses only.
TEST(UploadAlternateLocationsTest, Table) {
  using Strings = std::vector<std::string>;
  struct Case {
    Strings values;
    int max;
    Strings want;
  };
  // A bare address gets port 6346. In the third row the host name and the ports 0 and 65536 are
  // dropped, leaving 65535, the highest valid port. The two spellings of one IPv6 address count as
  // a repeat because they are compared in canonical form, and an IPv4 address mapped into IPv6 is
  // refused.
  const std::vector<Case> cases = {
      {{"8.8.8.8"}, 10, {"8.8.8.8:6346"}},
      {{"[2a00:1450::1]:7000"}, 10, {"[2a00:1450::1]:7000"}},
      {{"example.com:6346, 8.8.4.4:0, 8.8.4.4:65536, 8.8.4.4:65535"}, 10, {"8.8.4.4:65535"}},
      {{"http://9.9.9.9:8080/uri-res/N2R", "HTTPS://[2a00:1450::2]:443/x"},
       10,
       {"9.9.9.9:8080", "[2a00:1450::2]:443"}},
      {{"[2A00:1450::1]:7000", "[2a00:1450::1]:7000"}, 10, {"[2a00:1450::1]:7000"}},
      {{"192.168.1.2:6346, 127.0.0.1:6346, 10.0.0.1, 1.1.1.1:1"}, 10, {"1.1.1.1:1"}},
      {{"[::ffff:8.8.8.8]:6346"}, 10, {}},
      {{"1.0.0.1:1,1.0.0.2:1,1.0.0.3:1"}, 2, {"1.0.0.1:1", "1.0.0.2:1"}},
      {{"1.0.0.1:1"}, 0, {}},
  };
  for (const Case& c : cases) {
    // The failure message reads the first value, so each row needs at least one, even when it
    // expects no result.
    EXPECT_EQ(net::ParseAlternateLocations(c.values, false, c.max), c.want) << c.values[0];
  }
  Strings many;
  // Fifteen different addresses, so it is the limit of 10 and not the removal of repeats that
  // shortens the result.
  for (int i = 1; i <= 15; ++i) many.push_back("1.0.0." + std::to_string(i) + ":6346");
  EXPECT_EQ(net::ParseAlternateLocations(many, false, 10).size(), 10u);
}

TEST(UploadRangesTest, MergeAndAvailable) {
  using R = std::vector<UploadRange>;
  // Ends are inclusive, so 100 directly follows 99 and the two join. In the next case byte 100 is
  // missing and the ranges stay apart.
  EXPECT_EQ(mergeUploadRange(R{{0, 99}}, {100, 199}), (R{{0, 199}}));
  EXPECT_EQ(mergeUploadRange(R{{0, 99}}, {101, 199}), (R{{0, 99}, {101, 199}}));
  EXPECT_EQ(mergeUploadRange(R{{0, 99}}, {50, 40}), (R{{0, 99}}));
  // The input is unsorted and the new range bridges the gap between both entries, which checks the
  // sorting as well as the joining.
  EXPECT_EQ(mergeUploadRange(R{{200, 299}, {0, 99}}, {50, 250}), (R{{0, 299}}));

  // Chunk 1 has a blank hash, chunk 3 a negative start and chunk 4 a reversed range, so all three
  // drop out. Chunk 5 starts at 1572864, one past the end of chunk 2, and the two join into
  // 1048576-1600000.
  const std::vector<PartialChunk> chunks = {
      {0, 0, 524287, "ab"}, {1, 524288, 1048575, " "}, {2, 1048576, 1572863, "cd"},
      {3, -1, 10, "ef"},    {4, 20, 10, "ef"},         {5, 1572864, 1600000, "01"},
  };
  EXPECT_EQ(partialAvailableRanges(chunks), (R{{0, 524287}, {1048576, 1600000}}));
  EXPECT_EQ(formatAvailableRanges(partialAvailableRanges(chunks)),
            "bytes 0-524287,1048576-1600000");
  EXPECT_EQ(formatAvailableRanges({}), "");
}

TEST(UploadTextTest, ClientVendorAndBaseName) {
  EXPECT_EQ(uploadClientVendor(""), "Unknown");
  EXPECT_EQ(uploadClientVendor(" \t "), "Unknown");
  EXPECT_EQ(uploadClientVendor("Marlix/1.0.2"), "Marlix");
  EXPECT_EQ(uploadClientVendor("  Shareaza 2.7"), "Shareaza");
  EXPECT_EQ(uploadClientVendor("Foo/1.2 (Linux; x64)"), "Foo");
  EXPECT_EQ(uploadClientVendor("/weird/name"), "/weird/name");  // a leading slash: whole word

  EXPECT_EQ(filepathBase(""), ".");
  EXPECT_EQ(filepathBase("///"), "/");
  EXPECT_EQ(filepathBase("a/b/c.mp3/"), "c.mp3");
  EXPECT_EQ(filepathBase("dir\\song.ogg"), "song.ogg");
  EXPECT_EQ(filepathBase("plain"), "plain");

  // Empty parts and "." vanish, and ".." takes back the "x" before it. The trailing slash goes as
  // well.
  EXPECT_EQ(cleanPath("/get//5/./x/../name.mp3/"), "/get/5/name.mp3");
  EXPECT_EQ(cleanPath("/../../get/1/a"), "/get/1/a");
  EXPECT_EQ(cleanPath("/get/"), "/get");
  EXPECT_EQ(cleanPath("get/1/a"), "get/1/a");
}

TEST(UploadTextTest, RequestSHA1) {
  // 32 characters from the Base32 alphabet, the length of a SHA-1 hash in that form.
  const std::string sha1 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto req = [](std::string path, std::string query, std::string urn = "") {
    UploadRequest r;
    r.path = std::move(path);
    r.raw_query = std::move(query);
    // The header name is stored in lower case while requestSHA1 asks for it in mixed case, so
    // these cases also need the lookup to ignore case.
    if (!urn.empty()) r.headers.emplace_back("x-gnutella-content-urn", std::move(urn));
    return r;
  };
  EXPECT_EQ(requestSHA1(req("/uri-res/N2R", "urn:sha1:" + sha1)), sha1);
  EXPECT_EQ(requestSHA1(req("/URI-RES/n2r", "URN:SHA1:abcdefghijklmnopqrstuvwxyz234567")), sha1);
  // The escaped colons show that the query is unescaped before its prefix is tested.
  EXPECT_EQ(requestSHA1(req("/uri-res/N2R", "urn%3Asha1%3A" + sha1)), sha1);
  EXPECT_EQ(requestSHA1(req("/uri-res/N2R", "", " urn:sha1:" + sha1)), sha1);
  // The query names a SHA-1 form: the header is not consulted.
  EXPECT_EQ(requestSHA1(req("/uri-res/N2R", "urn:sha1:", "urn:sha1:" + sha1)), "");
  // A query that is not a SHA-1 URN falls back to the header; the next case has another path,
  // where the header does not count.
  EXPECT_EQ(requestSHA1(req("/uri-res/N2R", "other", "urn:sha1:" + sha1)), sha1);
  EXPECT_EQ(requestSHA1(req("/get/1/a", "", "urn:sha1:" + sha1)), "");
  EXPECT_EQ(requestSHA1(req("/uri-res/N2R", "")), "");
}

TEST(UploadAnswersTest, ByteForByte) {
  EXPECT_EQ(errorAnswer(404, "Not Found"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 10\r\nConnection: close\r\n\r\nNot Found\n");
  // The agent text is spelled out here, so changing kUploadServerAgent means changing this
  // expectation.
  EXPECT_EQ(busyAnswer(),
            "HTTP/1.1 503 Service Unavailable\r\nServer: Marlix/1.0.2\r\nRetry-After: 15\r\n"
            "X-Queued: position=1; pollMin=15; pollMax=45\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(connectionHeaders(true, 3),
            "Connection: keep-alive\r\nKeep-Alive: timeout=30, max=3\r\n");
  EXPECT_EQ(connectionHeaders(true, -2),
            "Connection: keep-alive\r\nKeep-Alive: timeout=30, max=0\r\n");
  EXPECT_EQ(connectionHeaders(false, 3), "Connection: close\r\n");
}

}  // namespace
}  // namespace marlix::sharing::detail
