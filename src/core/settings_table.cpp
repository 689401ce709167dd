/*
 * Keeps the rules for settings in one table: label, default, range or list of choices, and the
 * error text for a refused value. SettingRules() builds the table on first use from rows made by
 * number(), limit() and words(). Look-ups go either by key or by configuration key, and the rule
 * found then checks values through Accepts() and Check(). WriteSettingRules() puts the rows that
 * have a key out as JSON, so a reader of it gets the same bounds and texts that the checks use.
 */
#include "core/settings_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "bandwidth/limiter.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "peers/bootstrap_defaults.h"
#include "peers/manager.h"

namespace marlix::core {
namespace {

// 64-bit, because the largest bound built from these, 64 * kGiB = 68719476736, does not fit in 32
// bits.
constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;
constexpr std::int64_t kGiB = 1024 * kMiB;

// The words must be lower case, since Accepts() lowers its input before comparing. Their order is
// the one RangeText() and the JSON show.
constexpr std::array<std::string_view, 3> kPeerModes = {"auto", "leaf", "ultrapeer"};
constexpr std::array<std::string_view, 3> kNetworkModes = {"ipv4", "ipv6", "dual"};
constexpr std::array<std::string_view, 3> kThemes = {"system", "dark", "light"};

using enum SettingApplies;

// The pool and the limiters keep checks of their own; their bounds are these rows' bounds, and
// the rows' texts name them.
static_assert(peers::kLeafTargetMin == 1 && peers::kLeafTargetMax == 8);
static_assert(peers::kUltrapeerTargetMin == 32 && peers::kUltrapeerTargetMax == 40);
// The error texts in the table spell these numbers out. A changed constant therefore stops the
// build here until the text is changed with it.
static_assert(bandwidth::kMinLimitKiB == 10 && bandwidth::kMaxLimitKiB == 1048576);

// An empty `key` or `config_key` keeps the row out of look-ups by that name. The three numbers
// come as default, minimum, maximum; they share one type, so the compiler does not notice a swap.
SettingRule number(std::string_view key, std::string_view config_key, std::string_view label,
                   std::string_view unit, SettingApplies applies, std::int64_t def,
                   std::int64_t min, std::int64_t max, std::string_view error) {
  SettingRule r;
  r.key = key;
  r.config_key = config_key;
  r.label = label;
  r.unit = unit;
  r.applies = applies;
  r.default_value = def;
  r.min = min;
  r.max = max;
  r.error = error;
  return r;
}

// A limit whose 0 means "unlimited" besides min..max.
SettingRule limit(std::string_view key, std::string_view label, std::string_view unit,
                  std::int64_t min, std::int64_t max, std::string_view error) {
  // The default 0 lies below `min` and is valid only through zero_allowed. The configuration key
  // is empty, so FindConfigSetting() does not find these rows.
  SettingRule r = number(key, "", label, unit, kLive, 0, min, max, error);
  r.zero_allowed = true;
  return r;
}

// Leaves the numeric bounds unset, as a row of choices refuses numbers before it looks at them.
SettingRule words(std::string_view key, std::string_view config_key, std::string_view label,
                  SettingApplies applies, std::span<const std::string_view> choices,
                  std::string_view def, std::string_view error) {
  SettingRule r;
  r.key = key;
  r.config_key = config_key;
  r.label = label;
  r.applies = applies;
  r.choices = choices;
  r.default_choice = def;
  r.error = error;
  return r;
}

// Row order matters: it is the order of the JSON, and a look-up returns the first match, so a
// repeated key would hide the later row. The listening port has two rows with different ranges:
// port 80 is refused under the key "listen_port" (1024..65535) but accepted under the
// configuration key "ListenPort" (1..65535). Rows such as max_concurrent_downloads have 0 as their
// ordinary minimum and so need no zero_allowed.
std::vector<SettingRule> buildTable() {
  return {
      // The desktop's settings, in gui-settings.json's key order.
      number("peer_target", "PeerTarget", "Ultrapeer target", "", kLive, 3, peers::kLeafTargetMin,
             peers::kLeafTargetMax, "leaf ultrapeer target must be between 1 and 8"),
      number("ultrapeer_target", "AutoUltrapeerTarget", "Backbone Ultrapeer target", "", kLive, 32,
             peers::kUltrapeerTargetMin, peers::kUltrapeerTargetMax,
             "ultrapeer backbone target must be between 32 and 40"),
      number("search_batch_size", "", "Results per batch", "", kPage, 1000, 100, 5000,
             "search batch size must be between 100 and 5000"),
      words("peer_mode", "", "Peer mode", kLive, kPeerModes, "auto",
            "peer mode must be auto, leaf or ultrapeer"),
      number("listen_port", "", "Listening TCP port", "", kRestart, 6346, 1024, 65535,
             "listen port must be between 1024 and 65535"),
      words("network_mode", "NetworkMode", "IP connectivity", kRestart, kNetworkModes, "ipv4",
            "network mode must be ipv4, ipv6 or dual"),
      number("max_concurrent_downloads", "MaxConcurrentDownloads", "Maximum simultaneous downloads",
             "", kLive, 0, 0, 128,
             "maximum concurrent downloads must be between 0 (unlimited) and 128"),
      number("max_concurrent_uploads", "MaxConcurrentUploads", "Maximum simultaneous uploads", "",
             kLive, 0, 0, 256, "maximum concurrent uploads must be between 0 (unlimited) and 256"),
      limit("download_speed_limit_kib", "Download speed limit", "KiB/s", bandwidth::kMinLimitKiB,
            bandwidth::kMaxLimitKiB,
            "download speed limit must be 0 (unlimited) or between 10 and 1048576 KiB/s"),
      limit("upload_speed_limit_kib", "Upload speed limit", "KiB/s", bandwidth::kMinLimitKiB,
            bandwidth::kMaxLimitKiB,
            "upload speed limit must be 0 (unlimited) or between 10 and 1048576 KiB/s"),
      words("appearance_theme", "", "Appearance", kPage, kThemes, "dark",
            "appearance theme must be system, dark or light"),

      // The node's own settings, in the Config record's order.
      number("", "ListenPort", "Listening port", "", kRestart, 6346, 1, 65535,
             "listen port must be between 1 and 65535"),
      number("", "LeafSlots", "Leaf slots", "", kRestart, 100, 1, 100,
             "leaf slots must be between 1 and 100"),
      number("", "UnprovenFailureLimit", "Unproven peer failure limit", "", kRestart, 3, 1, 10,
             "unproven peer failure limit must be between 1 and 10"),
      number("", "MaxPayloadBytes", "Maximum payload", "bytes", kRestart, 2 * kMiB, 23, 16 * kMiB,
             "max payload bytes must be between 23 and 16777216"),
      number("", "SearchTTL", "Search TTL", "", kRestart, 2, 1, 7,
             "search TTL must be between 1 and 7"),
      number("", "SearchMaxGroups", "Search max groups", "", kRestart, 1000, 1, 5000,
             "search max groups must be between 1 and 5000"),
      number("", "DownloadChunkSize", "Download chunk size", "bytes", kRestart, 512 * kKiB,
             64 * kKiB, 8 * kMiB, "download chunk size must be between 64 KiB and 8 MiB"),
      number("", "DownloadParallel", "Parallel sources", "", kRestart, 0, 0, 64,
             "download parallel sources must be 0 (automatic swarm) or between 1 and 64"),
      number("", "DownloadSourceFailures", "Source failure limit", "", kRestart, 3, 1, 10,
             "download source failure limit must be between 1 and 10"),
      number("", "DownloadQueueCapacity", "Download queue capacity", "", kRestart, 32, 1, 128,
             "download queue capacity must be between 1 and 128"),
      number("", "DownloadMaxFileSize", "Largest download", "bytes", kRestart, 8 * kGiB, 1,
             64 * kGiB, "download maximum file size must be positive and at most 64 GiB"),
      number("", "UDPBootstrapMaxHosts", "UDP bootstrap max hosts", "", kRestart,
             peers::kDefaultUDPBootstrapMaxHosts, 1, 2000,
             "UDP bootstrap max hosts must be between 1 and 2000"),
      number("", "UDPBootstrapMaxDatagrams", "UDP bootstrap max datagrams", "", kRestart,
             peers::kDefaultUDPBootstrapMaxDatagrams, 1, 512,
             "UDP bootstrap max datagrams must be between 1 and 512"),
      number("", "UDPBootstrapMaxBytes", "UDP bootstrap max bytes", "bytes", kRestart,
             peers::kDefaultUDPBootstrapMaxBytes, kKiB, 4 * kMiB,
             "UDP bootstrap max bytes must be between 1024 and 4194304"),
      number("", "BootstrapMaxHosts", "Bootstrap max hosts", "", kRestart,
             peers::kDefaultHTTPBootstrapMaxHosts, 1, 2000,
             "bootstrap max hosts must be between 1 and 2000"),
      number("", "BootstrapMaxBytes", "Bootstrap max bytes", "bytes", kRestart,
             peers::kDefaultHTTPBootstrapMaxBytes, kKiB, 4 * kMiB,
             "bootstrap max bytes must be between 1024 and 4194304"),
  };
}

// Ends the process, which lets the look-ups that call it return a plain reference with no failure
// value. The texts are string views without a terminating zero, hence the explicit lengths.
[[noreturn]] void unknownSetting(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "no setting rule for %.*s \"%.*s\"\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace

std::string_view SettingAppliesName(SettingApplies a) {
  switch (a) {
    case kLive:
      return "live";
    case kRestart:
      return "restart";
    case kPage:
      return "page";
  }
  // Reached only by a value that matches none of the cases above.
  return "live";
}

bool SettingRule::Accepts(std::int64_t v) const {
  if (IsChoice()) return false;
  // Both ends are included. For a speed limit, 0 passes through zero_allowed, 1 to 9 are refused,
  // and 10 and 1048576 pass.
  return (zero_allowed && v == 0) || (v >= min && v <= max);
}

bool SettingRule::Accepts(std::string_view word) const {
  // Blanks around the word and its letter case do not count, so " Dark " is accepted as "dark".
  // Only a yes or no comes back: a caller that stores the word must normalize it itself.
  const std::string w = AsciiToLower(TrimSpace(word));
  return std::find(choices.begin(), choices.end(), w) != choices.end();
}

Result<> SettingRule::Check(std::int64_t v) const {
  if (Accepts(v)) return {};
  // The text is the row's fixed one and does not include the refused value.
  return Fail(std::string(error));
}

Result<> SettingRule::Check(std::string_view word) const {
  if (Accepts(word)) return {};
  return Fail(std::string(error));
}

std::string SettingRule::RangeText() const {
  if (IsChoice()) {
    std::string out;
    for (std::size_t i = 0; i < choices.size(); ++i) {
      // The last separator is " or ", the earlier ones are commas: three choices give "auto, leaf
      // or ultrapeer".
      if (i > 0) out += i + 1 == choices.size() ? " or " : ", ";
      out += choices[i];
    }
    return out;
  }
  std::string range = fmt::format("{}..{}", min, max);
  // Gives "0 or 10..1048576" for a speed limit and "1..8" for the peer target. Zero is named apart
  // only when the range does not already start at or below it.
  return zero_allowed && min > 0 ? "0 or " + range : range;
}

const std::vector<SettingRule>& SettingRules() {
  // Initialized once, on the first call, even when threads race for it. The table is not changed
  // afterwards, so references and pointers to its rows stay valid while the program runs.
  static const std::vector<SettingRule> table = buildTable();
  return table;
}

// For keys fixed in the code: an unknown or empty one aborts. Many rows have an empty key, and
// without the check on `key` an empty request would return the first of them.
const SettingRule& SettingFor(std::string_view key) {
  for (const SettingRule& r : SettingRules())
    if (!key.empty() && r.key == key) return r;
  unknownSetting("key", key);
}

// The look-up for names that may be unknown: the caller must handle nullptr, which an empty name
// gives too.
const SettingRule* FindConfigSetting(std::string_view config_key) {
  for (const SettingRule& r : SettingRules())
    if (!config_key.empty() && r.config_key == config_key) return &r;
  return nullptr;
}

// Same search, but a name without a row aborts instead of giving nullptr.
const SettingRule& ConfigSettingFor(std::string_view config_key) {
  if (const SettingRule* r = FindConfigSetting(config_key)) return *r;
  unknownSetting("configuration key", config_key);
}

void WriteSettingRules(JsonWriter& w) {
  w.BeginArray();
  for (const SettingRule& r : SettingRules()) {
    // Rows without a key are known by their configuration key alone and stay out of the JSON.
    if (r.key.empty()) continue;
    w.BeginObject();
    w.Key("key").String(r.key);
    w.Key("label").String(r.label);
    w.Key("unit").String(r.unit);
    w.Key("applies").String(SettingAppliesName(r.applies));
    // The type of "default" follows the row: a string for choices, a number otherwise.
    if (r.IsChoice()) {
      w.Key("default").String(r.default_choice);
    } else {
      w.Key("default").Int(r.default_value);
    }
    // The remaining members are written for both kinds of row, so each object has the same set of
    // keys. For a row of choices, min and max carry no meaning.
    w.Key("min").Int(r.min);
    w.Key("max").Int(r.max);
    w.Key("zero_allowed").Bool(r.zero_allowed);
    w.Key("choices").BeginArray();
    for (std::string_view c : r.choices) w.String(c);
    w.EndArray();
    w.Key("error").String(r.error);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace marlix::core
