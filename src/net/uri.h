// The small part of RFC 3986 that download input and request paths need: splitting a URI
// into its generic parts, decoding a form-encoded query or a path segment and
// percent-encoding one path segment. Written for outside input: every function reads only its
// argument and reports the first fault it finds.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace marlix::net {

struct URIParts {
  std::string scheme;  // as written
  bool has_authority = false;
  std::string authority;  // raw, between "//" and the path
  std::string opaque;     // what follows "scheme:" when it does not begin with "/"
  std::string path;       // decoded
  std::string raw_query;  // after the first "?", undecoded
  std::string fragment;   // decoded
};

// Splits a URI reference. Fails on control characters, a colon in first place, bad percent
// escapes in the path, the authority or the fragment, and a port that is not decimal.
Result<URIParts> ParseURI(std::string_view text);

// Decodes a percent-escaped text, "+" read as a blank. Fails with `invalid URL escape "%xx"`.
Result<std::string> QueryUnescape(std::string_view text);
// As QueryUnescape with "+" kept as it is (a path segment).
Result<std::string> PathUnescape(std::string_view text);

// Decodes "k=v&k2=v2" pairs in order (repeated keys kept; empty segments skipped). A ";"
// in a segment or a bad escape fails (the first fault is reported); more than `max_pairs`
// pairs fail with "too many query parameters".
Result<std::vector<std::pair<std::string, std::string>>> ParseFormQuery(std::string_view raw,
                                                                        std::size_t max_pairs);

// Percent-encodes `text` as one path segment: letters, digits and - _ . ~ $ & + : = @ stay,
// every other byte becomes "%XX" (upper-case hex).
std::string EscapePathSegment(std::string_view text);

}  // namespace marlix::net
