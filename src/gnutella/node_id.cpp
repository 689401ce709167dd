/*
 * Reduces node IDs and user agents to canonical strings that can be compared directly; both paths
 * trim first, hold no state and report input that does not qualify as an empty string, not as an
 * error.
 */
#include "gnutella/node_id.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "base/encoding.h"
#include "base/text.h"

namespace marlix::gnutella {
namespace {

// One row of the user-agent table: the lower-cased agent begins with one of `prefixes` or
// equals `exact`.
struct VendorRule {
  // Both slots must be filled: an empty one would count as a prefix of every agent and make its
  // row match them all.
  std::array<std::string_view, 2> prefixes;
  std::string_view exact;
  std::string_view code;
};

// The first matching row wins.
constexpr std::array<VendorRule, 5> kVendorRules = {{
    {{"marlix-go/", "marlix/"}, "marlix-go", kMarlixVendorCode},
    {{"gtk-gnutella/", "gtk-gnutella "}, "gtk-gnutella", "GTKG"},
    {{"shareaza/", "shareaza "}, "shareaza", "RAZA"},
    {{"phex/", "phex "}, "phex", "PHEX"},
    {{"limewire/", "limewire "}, "limewire", "LIME"},
}};

bool isNodeIDByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x21 && b <= 0x7E && c != ',';
}

}  // namespace

std::string NormalizeMarlixNodeID(std::string_view id) {
  std::string_view trimmed = TrimSpace(id);
  if (trimmed.size() < kMinNodeIDBytes || trimmed.size() > kMaxNodeIDBytes ||
      !std::ranges::all_of(trimmed, isNodeIDByte))
    return "";
  std::string compact;
  compact.reserve(trimmed.size());
  std::ranges::copy_if(trimmed, std::back_inserter(compact), [](char c) { return c != '-'; });
  // A UUID of 36 characters with four dashes compacts to 32 digits, so it equals its undashed
  // form; an ID that fails either test keeps its dashes and case.
  if (compact.size() == 32 && DecodeHex(compact)) return ToUpper(compact);
  return std::string(trimmed);
}

std::string VendorCodeForUserAgent(std::string_view user_agent) {
  std::string agent = ToLower(TrimSpace(user_agent));
  for (const VendorRule& rule : kVendorRules) {
    bool match = agent == rule.exact ||
                 std::ranges::any_of(rule.prefixes, [&](auto p) { return agent.starts_with(p); });
    if (match) return std::string(rule.code);
  }
  return "";
}

}  // namespace marlix::gnutella
