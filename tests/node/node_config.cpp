/*
 * Turns the command line into a NodeConfig in one left-to-right pass, stopping at the first bad
 * argument. Each round splits off the flag name, checks it against the known names, finds its
 * value and stores the converted result. Flags may come in any order, and a repeated single-value
 * flag overwrites the earlier one. Required settings are checked only after the loop, so an error
 * in a given flag is reported before a missing one.
 */
#include "node/node_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "base/text.h"

namespace marlix::testnode {
namespace {

constexpr std::size_t kNodeIDDigits = 32;

// The whole text must be one number: from_chars stops at the first character it cannot use, so
// "12ms" leaves end short of the text and is refused, as are empty text and values too large for
// 64 bits.
std::optional<std::int64_t> parseNonNegative(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

Result<Duration> parseMillis(std::string_view flag, std::string_view value) {
  auto ms = parseNonNegative(value);
  // A day bounds every wait a test could mean and keeps the arithmetic far from overflow.
  if (!ms || *ms > 24 * 3600 * 1000) {
    return Fail(fmt::format("{} must be a non-negative number", flag));
  }
  return std::chrono::milliseconds(*ms);
}

}  // namespace

Result<NodeConfig> ParseNodeFlags(std::span<const std::string_view> args) {
  NodeConfig cfg;
  bool have_role = false, have_listen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "--share=a=b.mp3" keeps the value "a=b.mp3". "--share=" yields
    // an empty value, which still counts as given and does not consume the next argument.
    if (auto eq = flag.find('='); eq != std::string_view::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    // A name listed here without its own branch below falls into the final else and is parsed as
    // milliseconds.
    static constexpr std::string_view kFlags[] = {"--role",
                                                  "--listen",
                                                  "--root",
                                                  "--seed",
                                                  "--share",
                                                  "--node-id",
                                                  "--target",
                                                  "--proof-ms",
                                                  "--search-timeout-ms",
                                                  "--search-peer-wait-ms",
                                                  "--query-events",
                                                  "--query-rates"};
    if (std::find(std::begin(kFlags), std::end(kFlags), flag) == std::end(kFlags)) {
      return Fail(fmt::format("unknown flag {}", Quote(flag)));
    }
    if (!value) {
      if (i + 1 >= args.size()) return Fail(fmt::format("flag {} needs a value", flag));
      // The next argument is taken whatever it looks like: in "--role --listen", "--listen"
      // becomes the role's value and is refused there.
      value = args[++i];
    }
    const std::string_view v = *value;
    if (flag == "--role") {
      if (v != "leaf" && v != "ultrapeer") return Fail("--role must be leaf or ultrapeer");
      cfg.ultrapeer = v == "ultrapeer";
      have_role = true;
    } else if (flag == "--listen") {
      auto ep = net::Endpoint::Parse(v);
      if (!ep) return Fail("--listen", ep.error());
      if (ep->port == 0) return Fail("--listen port must not be 0");
      cfg.listen = *ep;
      have_listen = true;
    } else if (flag == "--root") {
      cfg.root = std::filesystem::path(v);
    } else if (flag == "--seed") {
      cfg.seeds.emplace_back(v);
    } else if (flag == "--share") {
      // Trimming serves only this check; the name is stored with its spaces.
      if (TrimSpace(v).empty()) return Fail("--share must not be blank");
      cfg.shares.emplace_back(v);
    } else if (flag == "--node-id") {
      if (v.size() != kNodeIDDigits || !std::all_of(v.begin(), v.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
          })) {
        return Fail("--node-id must be 32 hexadecimal digits");
      }
      cfg.node_id = ToUpper(v);
    } else if (flag == "--target") {
      auto n = parseNonNegative(v);
      // The range check comes before the cast, so narrowing to int cannot lose digits.
      if (!n || *n > 1000) return Fail("--target must be a non-negative number");
      cfg.peer_target = static_cast<int>(*n);
    } else if (flag == "--query-events") {
      if (v != "on" && v != "off") return Fail("--query-events must be on or off");
      cfg.query_events = v == "on";
    } else if (flag == "--query-rates") {
      if (v != "on" && v != "off") return Fail("--query-rates must be on or off");
      cfg.query_rates = v == "on";
    } else {
      auto d = parseMillis(flag, v);
      if (!d) return Fail(d.error());
      if (flag == "--proof-ms") cfg.proof = *d;
      if (flag == "--search-timeout-ms") cfg.search_timeout = *d;
      if (flag == "--search-peer-wait-ms") cfg.search_peer_wait = *d;
    }
  }
  // A leaf is also the default, so cfg.ultrapeer cannot show whether --role was given; hence the
  // separate marker.
  if (!have_role) return Fail("--role is required");
  if (!have_listen) return Fail("--listen is required");
  if (cfg.root.empty()) return Fail("--root is required");
  if (cfg.node_id.empty()) return Fail("--node-id is required");
  return cfg;
}

}  // namespace marlix::testnode
