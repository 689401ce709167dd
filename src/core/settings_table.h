// Every user setting with a fixed range or a fixed set of words, declared once: its name in
// each file that stores it, what the page calls it, its unit, default, allowed values, when a
// change takes effect, and the one error text a user meets for a value outside them. The
// core's Config checks, marlix-node's configuration file and --help, the desktop's settings
// file and operations, and the page (through the desktop's SettingRules operation) all read
// this table, so a range or a text is changed here and nowhere else.
//
// Components may keep their own defensive checks (the bandwidth limiter, the peer pool); the
// roads a user's value takes reach this table's check first.
//
// Thread-safety: the table is immutable after its first use; every function is safe from any
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace marlix {
class JsonWriter;
}

namespace marlix::core {

// When a changed value takes effect.
enum class SettingApplies {
  kLive,     // at once, in the running node
  kRestart,  // when the node is next started
  kPage,     // read only by the page
};

std::string_view SettingAppliesName(SettingApplies a);  // "live", "restart", "page"

struct SettingRule {
  std::string_view key;         // key in gui-settings.json; empty for a node-only setting
  std::string_view config_key;  // Config field and node configuration key; empty when none
  std::string_view label;       // what the page calls it
  std::string_view unit;        // "KiB/s", "bytes", ...; empty for a plain count or a word
  SettingApplies applies = SettingApplies::kLive;
  // A number setting: min..max, and 0 too when zero_allowed (0 then means "unlimited").
  std::int64_t default_value = 0;
  std::int64_t min = 0;
  std::int64_t max = 0;
  bool zero_allowed = false;
  // A word setting: the words allowed (compared trimmed and lower-cased) and the default.
  std::span<const std::string_view> choices;
  std::string_view default_choice;
  std::string_view error;  // the one text for a value outside the rule

  bool IsChoice() const { return !choices.empty(); }
  bool Accepts(std::int64_t v) const;
  // `word` trimmed and lower-cased is one of the choices.
  bool Accepts(std::string_view word) const;
  // Fails with `error` when the value is not accepted.
  Result<> Check(std::int64_t v) const;
  Result<> Check(std::string_view word) const;
  // "1..8", "0 or 10..1048576", "auto, leaf or ultrapeer".
  std::string RangeText() const;
};

// Every rule, the desktop's settings first in the settings file's key order.
const std::vector<SettingRule>& SettingRules();

// The rule of a gui-settings.json key or of a Config field. Asking for a name the table does
// not hold is a programming error: the process aborts with the name on standard error.
const SettingRule& SettingFor(std::string_view key);
const SettingRule& ConfigSettingFor(std::string_view config_key);
// Null when the Config field has no rule here.
const SettingRule* FindConfigSetting(std::string_view config_key);

// The rules of the desktop's settings (those with a key), as the page reads them: an array of
// {"key", "label", "unit", "applies", "default", "min", "max", "zero_allowed", "choices",
// "error"}, in the table's order. A word setting has its default as text, min and max 0.
void WriteSettingRules(JsonWriter& w);

}  // namespace marlix::core
