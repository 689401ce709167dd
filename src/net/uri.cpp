/*
 * Splits URI references, decodes percent escapes and form queries, and encodes path segments.
 * ParseURI cuts the text at its delimiters first and decodes the pieces afterwards, so an escaped
 * delimiter never acts as a real one. The query is left raw for the same reason: ParseFormQuery
 * splits it on "&" and "=" before it decodes keys and values. Both decoders share one routine and
 * differ only in how they read "+".
 */
#include "net/uri.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"

namespace marlix::net {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked c with isHex; any other character would fall through to the last
// line and give a meaningless number.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Works in a single pass and never rescans its output, so "%2541" becomes "%41" and not "A".
Result<std::string> unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // The length test must come first, as it guards both reads. For "%4" at the end of the text,
      // i + 2 equals the size and the escape fails; substr clamps, so the message shows just "%4".
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
        std::string_view bad = text.substr(i, 3);
        return Fail(fmt::format("invalid URL escape {}", Quote(bad)));
      }
      // "%2F" gives 2 * 16 + 15 = 47, which is "/".
      out.push_back(
          static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
      // Skips the two digits; the loop's own increment moves past the percent sign.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view text) { return unescape(text, true); }

Result<std::string> PathUnescape(std::string_view text) { return unescape(text, false); }

Result<URIParts> ParseURI(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be taken for
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Fail("invalid control character in URI");
  }
  URIParts parts;
  std::string_view rest = text;
  // The fragment goes first, because any ":", "?" or "/" after the "#" belongs to it and must not
  // be seen by the later steps.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = unescape(rest.substr(hash + 1), false);
    if (!fragment) return Fail(fragment.error());
    parts.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }
  // A scheme is letters first, then letters, digits, "+", "-" and "."; anything else
  // before the first colon makes the text a relative reference without a scheme.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      parts.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
      break;
    }
    // "a/b:c" stops at the slash and has no scheme, so its colon stays in the path.
    if (!isSchemeChar(c, i == 0)) break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    parts.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // For "mailto:a@b" the opaque part is "a@b". It is returned as written, without decoding, and
  // path stays empty.
  if (!parts.scheme.empty() && !rest.starts_with('/')) {
    parts.opaque = std::string(rest);
    return parts;
  }
  if (parts.scheme.empty()) {
    // Without a scheme a colon in the first segment would read as one.
    std::string_view first = rest.substr(0, rest.find('/'));
    // Reached by texts such as "1a:b", where the leading digit ended the scheme scan. A text that
    // starts with "/" has an empty first segment and passes.
    if (first.find(':') != std::string_view::npos)
      return Fail("first path segment in URI cannot contain colon");
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // "//h:80/p" leaves "h:80" as authority and "/p" as the rest; without a slash the authority
    // takes everything and the path is empty.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    parts.has_authority = true;
    parts.authority = std::string(authority);
    // parts.authority was stored above and keeps the user information; only the local view is
    // narrowed to host and port. The last "@" is the divider, so earlier ones count as user
    // information.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority = authority.substr(at + 1);
    std::string_view port;
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return Fail("missing ']' in host");
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && !after.starts_with(':'))
        return Fail(fmt::format("invalid port {} after host", Quote(after)));
      port = after.empty() ? after : after.substr(1);
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
      // Decoded only to find bad escapes; the result is dropped and the authority stays raw.
      if (auto host = unescape(authority, false); !host) return Fail(host.error());
      for (char c : port) {
        if (c < '0' || c > '9')
          return Fail(fmt::format("invalid port {} after host", Quote(std::string(":") += port)));
      }
    } else if (auto host = unescape(authority, false); !host) {
      return Fail(host.error());
    }
  }
  // Decoding comes after all splitting, so "%3F" in a path becomes a literal "?" and does not
  // start a query.
  auto path = unescape(rest, false);
  if (!path) return Fail(path.error());
  parts.path = std::move(*path);
  return parts;
}

Result<std::vector<std::pair<std::string, std::string>>> ParseFormQuery(std::string_view raw,
                                                                        std::size_t max_pairs) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::optional<Error> first_error;
  // A bad segment is remembered and skipped while the scan goes on, so exceeding the pair limit
  // later is reported in place of that earlier fault. No pairs are returned in either case.
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    std::string_view segment = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (segment.find(';') != std::string_view::npos) {
      if (!first_error) first_error = Error("invalid semicolon separator in query");
      continue;
    }
    if (segment.empty()) continue;
    // Only stored pairs count, not empty or faulty segments. With a limit of 2, "a=1&&b=2" passes
    // and a further "&c=3" fails.
    if (pairs.size() == max_pairs) return Fail("too many query parameters");
    // Only the first "=" divides: "a=b=c" gives "a" and "b=c". Without one, npos makes the whole
    // segment the key and the value is empty.
    const std::size_t eq = segment.find('=');
    auto key = QueryUnescape(segment.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : segment.substr(eq + 1));
    if (!key || !value) {
      if (!first_error) first_error = key ? value.error() : key.error();
      continue;
    }
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  if (first_error) return Fail(*first_error);
  return pairs;
}

// "%" is itself escaped, to "%25", and "+" is kept, so PathUnescape restores the exact input. "/"
// becomes "%2F" and cannot split the segment.
std::string EscapePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos;
    if (keep) {
      out.push_back(c);
    } else {
      // The unsigned value keeps both table indexes within 0 to 15: byte 0xC3 gives 12 and 3,
      // hence "%C3". A negative char would index outside kHex.
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    }
  }
  return out;
}

}  // namespace marlix::net
