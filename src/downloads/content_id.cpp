/*
 * Turns text into a file identity, a Base32 SHA-1 with a size, and reads what a user enters to
 * start a download. ParseDownloadInput sends text with a magnet prefix to ParseMagnet and the rest
 * to NormalizeSHA1, which ParseMagnet also uses for its topics. ParseContentID splits its text and
 * leaves the checks to NewContentID, which builds the value first and then validates it. No state
 * is kept between calls apart from the constant error objects.
 */
#include "downloads/content_id.h"

#include <fmt/format.h>

#include "base/text.h"
#include "downloads/detail/sha1_text.h"
#include "net/uri.h"

namespace marlix::downloads {
namespace {

constexpr std::string_view kURNPrefix = "urn:sha1:";

const Error& errSHA1Identity() {
  static const Error e("content identity requires a valid 32-character Base32 SHA-1");
  return e;
}
const Error& errSizePositive() {
  static const Error e("content identity size must be positive");
  return e;
}
const Error& errIdentityForm() {
  static const Error e("content identity must be SHA1:SIZE");
  return e;
}
const Error& errSHA1Value() {
  static const Error e("SHA-1 must be a 32-character Base32 value");
  return e;
}

// Repeated sizes are refused even when they agree, so xl=5&xl=5 fails on the count before either
// number is parsed.
Result<std::int64_t> parseMagnetSize(const std::vector<std::string>& values) {
  if (values.size() != 1) return Fail("Magnet xl must contain one exact file size");
  auto size = ParseInt64(TrimSpace(values.front()));
  if (!size || *size <= 0) return Fail("Magnet xl must be a positive decimal file size");
  return *size;
}

}  // namespace

Result<> ContentID::Validate() const {
  // The text is already upper-cased here, so the alphabet check need not fold case.
  if (!detail::isBase32SHA1(detail::upperSHA1(SHA1), /*fold=*/false))
    return Fail(errSHA1Identity());
  if (Size <= 0) return Fail(errSizePositive());
  return {};
}

std::string ContentID::String() const {
  return fmt::format("{}:{}", detail::upperSHA1(SHA1), Size);
}

bool ContentID::Equal(const ContentID& other) const {
  // Case is folded but blanks are not trimmed, so two values that print the same through String
  // can still compare unequal.
  return Size == other.Size && EqualFold(SHA1, other.SHA1);
}

Result<ContentID> NewContentID(std::string_view sha1, std::int64_t size) {
  ContentID id{detail::upperSHA1(sha1), size};
  if (auto r = id.Validate(); !r) return Fail(r.error());
  return id;
}

Result<ContentID> ParseContentID(std::string_view text) {
  text = TrimSpace(text);
  // Splitting at the last colon leaves any earlier one in the SHA-1 part, so "urn:sha1:X:10" gives
  // "urn:sha1:X" and 10, and validation then refuses the SHA-1.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
    return Fail(errIdentityForm());
  auto size = ParseInt64(TrimSpace(text.substr(colon + 1)));
  if (!size) return Fail("invalid content size", size.error());
  return NewContentID(text.substr(0, colon), *size);
}

Result<std::string> NormalizeSHA1(std::string_view text) {
  text = TrimSpace(text);
  if (AsciiHasPrefixFold(text, kURNPrefix)) text.remove_prefix(kURNPrefix.size());
  std::string upper = detail::upperSHA1(text);
  // The prefix must be gone before this cut, or "urn:sha1:X" would shrink to "URN". The dropped
  // tail is never parsed, so a bad size after the colon causes no error.
  if (auto colon = upper.find(':'); colon != std::string::npos) upper.resize(colon);
  if (!detail::isBase32SHA1(upper, /*fold=*/false)) return Fail(errSHA1Value());
  return upper;
}

Result<DownloadInput> ParseDownloadInput(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return Fail("download input is empty");
  if (AsciiHasPrefixFold(text, "magnet:")) return ParseMagnet(text);
  auto sha1 = NormalizeSHA1(text);
  if (!sha1) return Fail(sha1.error());
  return DownloadInput{std::move(*sha1), "", 0};
}

Result<DownloadInput> ParseMagnet(std::string_view text) {
  text = TrimSpace(text);
  if (text.size() > kMaxDownloadInputBytes) {
    return Fail("invalid Magnet URI",
                Error(fmt::format("magnet link exceeds {} bytes", kMaxDownloadInputBytes)));
  }
  auto uri = net::ParseURI(text);
  if (!uri) return Fail("invalid Magnet URI", uri.error());
  if (AsciiToLower(uri->scheme) != "magnet" || !uri->authority.empty() || !uri->path.empty() ||
      !uri->opaque.empty())
    return Fail("invalid Magnet URI");
  auto pairs = net::ParseFormQuery(uri->raw_query, kMaxMagnetPairs);
  if (!pairs) return Fail("invalid Magnet query", pairs.error());

  DownloadInput input;
  bool have_name = false;
  std::vector<std::string> sizes;
  for (const auto& [key, value] : *pairs) {
    // The first valid topic wins; one that fails a check leaves SHA1 empty, so a later xt still
    // gets its turn.
    if (key == "xt" && input.SHA1.empty()) {
      std::string_view topic = TrimSpace(value);
      if (!AsciiHasPrefixFold(topic, kURNPrefix)) continue;
      topic = TrimSpace(topic.substr(kURNPrefix.size()));
      // NormalizeSHA1 would cut a ":SIZE" tail, so the length is tested first to keep "X:10" from
      // passing as a topic.
      if (topic.size() != 32) continue;
      if (auto sha1 = NormalizeSHA1(topic)) input.SHA1 = std::move(*sha1);
    } else if (key == "dn" && !have_name) {
      input.Name = std::string(TrimSpace(value));
      // A separate flag lets a blank first dn count as the name, so a later dn cannot replace it.
      have_name = true;
    } else if (key == "xl") {
      // Sizes are only collected here and judged after the loop, so a missing xt is reported
      // before a bad xl.
      sizes.push_back(value);
    }
  }
  if (input.SHA1.empty())
    return Fail("Magnet URI requires xt=urn:sha1:<32-character Base32 SHA-1>");
  if (!sizes.empty()) {
    auto size = parseMagnetSize(sizes);
    if (!size) return Fail(size.error());
    input.Size = *size;
  }
  return input;
}

}  // namespace marlix::downloads
