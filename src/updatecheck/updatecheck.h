// The release checker: one HTTPS GET of the release endpoint, answered by one small JSON
// object that names the newest release, checked field by field before anyone sees it.
// Nothing it receives is ever downloaded further or run: the release only tells the user
// that a newer version exists and where the product's web site is.
//
// Thread-safety: the functions keep no state; a Checker is immutable and safe from any
// thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace marlix::updatecheck {

// The version of this build.
inline constexpr std::string_view kCurrentVersion = "1.0.2";
// Where releases are announced, and the product's site that every release must point to.
inline constexpr std::string_view kDefaultEndpointURL = "https://marlix.org/update.php";
inline constexpr std::string_view kDefaultProductWebsiteURL = "https://marlix.org/";
inline constexpr Duration kTimeout = std::chrono::seconds(8);
// An answer longer than this is refused unread.
inline constexpr std::size_t kMaxResponseBytes = 16384;
inline constexpr std::string_view kUserAgent = "Marlix-Update/1.0";

// The endpoint's answer; the JSON keys are the field names.
struct Release {
  std::string version;
  std::string sha256;
  std::string download_url;
  std::string published_at;

  friend bool operator==(const Release&, const Release&) = default;
};

// Three or four dot-separated decimal parts 0..65535 without leading zeros (a sign is
// accepted), trimmed; a missing fourth part is 0. Errors: "version must have three or four
// numeric parts", "empty version part", "version part has leading zero", "invalid version
// part".
using Version = std::array<std::int64_t, 4>;
Result<Version> parseVersion(std::string_view text);

// Whether `candidate` is a later version than `current` (equal is not). The first parse
// error, of `current` first, unchanged.
Result<bool> IsNewer(std::string_view current, std::string_view candidate);

// One JSON object with only the four keys (null leaves a field empty), then nothing but
// blank space. Errors: "decode update response: <cause>", "decode update response: multiple
// JSON values", "decode update response: trailing data: <cause>".
Result<Release> decodeRelease(std::string_view body);

// In this order: "release version: <cause>"; "invalid release SHA-256" unless the trimmed
// sha256 is 64 hexadecimal digits; "unexpected release website URL" unless download_url is
// `website_url` byte for byte; "invalid release publication date" unless published_at is an
// RFC 3339 time.
Result<> validateRelease(const Release& release, std::string_view website_url);

struct CheckerOptions {
  std::string endpoint_url{kDefaultEndpointURL};
  std::string website_url{kDefaultProductWebsiteURL};
  Duration timeout = kTimeout;
  // Tests only (set from C++ code, never from a setting): a PEM file of the certificate
  // authorities trusted in place of the system's. The server's certificate and name are
  // checked either way.
  std::string ca_file;
};

struct CheckResult {
  Release release;
  bool newer = false;
};

class Checker {
 public:
  explicit Checker(CheckerOptions options = {}) : options_(std::move(options)) {}

  // Asks the endpoint about the newest release and compares it with `current`. Errors, the
  // first that applies: "current version: <cause>"; "invalid update endpoint" unless the
  // endpoint is an https address; the request's own failure ("update redirects refused" for
  // any redirect); "update endpoint returned HTTP <status>"; "update response too large"
  // beyond kMaxResponseBytes; then those of decodeRelease, validateRelease and IsNewer.
  Result<CheckResult> Check(const Context& ctx, std::string_view current) const;

  const CheckerOptions& options() const { return options_; }

 private:
  CheckerOptions options_;
};

}  // namespace marlix::updatecheck
