/*
 * Asks the release endpoint for one JSON object and turns it into a checked release plus a verdict
 * on whether it is newer. Check drives the rest: it judges its own inputs, sends the request, then
 * passes the body through decodeRelease, validateRelease and IsNewer, stopping at the first error.
 * Decoding settles the shape of the answer, while validation settles what its fields may contain.
 * Versions become arrays of four numbers, so comparing them is a plain array comparison.
 */
#include "updatecheck/updatecheck.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/io.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "net/http_client.h"

namespace marlix::updatecheck {
namespace {

constexpr std::size_t kSHA256HexLength = 64;
constexpr std::int64_t kMaxVersionPart = 65535;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The order of the checks decides the message: "01" is reported as a leading zero before it is
// parsed, while a lone "0" passes. "-1" and "65536" parse as numbers and then fail the range.
Result<std::int64_t> versionPart(std::string_view part) {
  if (part.empty()) return Fail("empty version part");
  if (part.size() > 1 && part[0] == '0') return Fail("version part has leading zero");
  auto n = ParseInt64(part);
  if (!n || *n < 0 || *n > kMaxVersionPart) return Fail("invalid version part");
  return *n;
}

// One field of the release: a string, or null for none.
Result<> readField(const nlohmann::json& value, std::string_view key, std::string& out) {
  // Null leaves `out` as it was, which is empty for a fresh Release.
  if (value.is_null()) return {};
  if (!value.is_string())
    return Fail(fmt::format("field {} must be a string, not {}", Quote(key), value.type_name()));
  out = value.get<std::string>();
  return {};
}

// Maps each key to the member it fills, with a null pointer standing for an unknown key. A missing
// key is no error here: its field stays empty, and validateRelease refuses, for example, an empty
// sha256 because its length is not 64.
Result<Release> releaseFrom(const nlohmann::json& doc) {
  if (!doc.is_object()) return Fail(fmt::format("want an object, not {}", doc.type_name()));
  Release r;
  for (const auto& [key, value] : doc.items()) {
    std::string* field = key == "version"        ? &r.version
                         : key == "sha256"       ? &r.sha256
                         : key == "download_url" ? &r.download_url
                         : key == "published_at" ? &r.published_at
                                                 : nullptr;
    if (field == nullptr) return Fail(fmt::format("unknown field {}", Quote(key)));
    if (auto read = readField(value, key, *field); !read) return Fail(read.error());
  }
  return r;
}

}  // namespace

Result<Version> parseVersion(std::string_view text) {
  const auto parts = Split(TrimSpace(text), '.');
  if (parts.size() != 3 && parts.size() != 4)
    return Fail("version must have three or four numeric parts");
  Version v{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = versionPart(parts[i]);
    if (!n) return Fail(n.error());
    v[i] = *n;
  }
  return v;
}

Result<bool> IsNewer(std::string_view current, std::string_view candidate) {
  auto cur = parseVersion(current);
  if (!cur) return Fail(cur.error());
  auto cand = parseVersion(candidate);
  if (!cand) return Fail(cand.error());
  // Arrays compare part by part as numbers: {1,0,10,0} is later than {1,0,2,0}, although "1.0.10"
  // sorts before "1.0.2" as text.
  return *cand > *cur;
}

Result<Release> decodeRelease(std::string_view body) {
  // Reading from a stream takes one JSON value and leaves the rest unread, which lets the code
  // below tell the kinds of trailing content apart.
  std::istringstream in{std::string(body)};
  nlohmann::json doc;
  try {
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    return Fail("decode update response", Error(std::string(WithoutJsonTag(e.what()))));
  }
  // The first value is judged before what follows it, so "[1] x" is reported as an array, not as
  // trailing data.
  auto release = releaseFrom(doc);
  if (!release) return Fail("decode update response", release.error());
  in >> std::ws;
  if (in.peek() == std::char_traits<char>::eof()) return release;
  try {
    // The answer is already refused here; the second parse just picks the message. Another
    // complete value falls through to "multiple JSON values", and a stray "]" throws and becomes
    // "trailing data".
    nlohmann::json second;
    in >> second;
  } catch (const nlohmann::json::exception& e) {
    return Fail("decode update response: trailing data",
                Error(std::string(WithoutJsonTag(e.what()))));
  }
  return Fail("decode update response: multiple JSON values");
}

Result<> validateRelease(const Release& release, std::string_view website_url) {
  if (auto v = parseVersion(release.version); !v) return Fail("release version", v.error());
  // Trimming serves the check alone; the release keeps its sha256 as received.
  const std::string_view sha = TrimSpace(release.sha256);
  if (sha.size() != kSHA256HexLength || !std::all_of(sha.begin(), sha.end(), isHex))
    return Fail("invalid release SHA-256");
  if (release.download_url != website_url) return Fail("unexpected release website URL");
  if (!ParseRFC3339(release.published_at)) return Fail("invalid release publication date");
  return {};
}

Result<CheckResult> Checker::Check(const Context& ctx, std::string_view current) const {
  // Parsed before anything is sent, so a bad current version costs no request.
  if (auto v = parseVersion(current); !v) return Fail("current version", v.error());
  auto url = net::ParseURL(options_.endpoint_url);
  if (!url || url->scheme != "https" || url->host.empty()) return Fail("invalid update endpoint");

  net::HttpRequest req;
  req.url = options_.endpoint_url;
  req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
  req.timeout = options_.timeout;
  req.max_body = kMaxResponseBytes;
  req.ca_file = options_.ca_file;
  // Failing at the first redirect makes the request itself return this error, so a 302 does not
  // reach the status check below.
  req.redirect_policy = [](std::string_view, int) -> Result<> {
    return Fail("update redirects refused");
  };
  auto res = net::HttpDo(ctx, req);
  if (!res) return Fail(res.error());
  if (res->status != 200) return Fail(fmt::format("update endpoint returned HTTP {}", res->status));
  // Must come before decoding: an object followed by too many blanks would still decode after
  // being cut at the limit.
  if (res->truncated) return Fail("update response too large");

  auto release = decodeRelease(AsText(res->body));
  if (!release) return Fail(release.error());
  if (auto valid = validateRelease(*release, options_.website_url); !valid)
    return Fail(valid.error());
  // Both versions have already parsed by now, `current` at the top and the release's in
  // validateRelease. The comparison also has to read the version before the release is moved into
  // the result.
  auto newer = IsNewer(current, release->version);
  if (!newer) return Fail(newer.error());
  return CheckResult{std::move(*release), *newer};
}

}  // namespace marlix::updatecheck
