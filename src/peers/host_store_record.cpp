#include "peers/host_store_record.h"

#include <fmt/format.h>

#include <charconv>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json_writer.h"
#include "base/timefmt.h"

namespace marlix::peers {
namespace {

using nlohmann::json;

void appendKey(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  AppendJsonString(out, value, /*escape_html=*/true);
  out.push_back(',');
}

void appendTime(std::string& out, std::string_view key, Time t) {
  appendKey(out, key);
  out.push_back('"');
  out.append(FormatRFC3339(t));  // digits, "-", ":", "." and "Z": nothing to escape
  out.append("\",");
}

template <class Int>
void appendNumber(std::string& out, std::string_view key, Int value) {
  appendKey(out, key);
  char digits[24];  // 20 digits and a sign at most
  auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), value);
  (void)ec;  // cannot fail: the buffer holds any 64-bit integer
  out.append(digits, end);
  out.push_back(',');
}

void appendRecord(std::string& out, const Record& r) {
  out.push_back('{');
  appendText(out, "address", r.Address);
  appendText(out, "source", r.Source);
  appendTime(out, "first_seen", r.FirstSeen);
  appendTime(out, "last_seen", r.LastSeen);
  appendTime(out, "last_success", r.LastSuccess);
  appendNumber(out, "failure_count", r.FailureCount);
  appendTime(out, "next_attempt", r.NextAttempt);
  if (!r.VendorCode.empty()) appendText(out, "vendor_code", r.VendorCode);
  if (!r.UserAgent.empty()) appendText(out, "user_agent", r.UserAgent);
  if (!r.Role.empty()) appendText(out, "role", r.Role);
  if (!r.AddressFamily.empty()) appendText(out, "address_family", r.AddressFamily);
  if (r.SuccessCount != 0) appendNumber(out, "success_count", r.SuccessCount);
  out.back() = '}';  // in place of the last member's comma
}

// Readers of one field. Each leaves the target alone for null (as for a missing key) and
// gives the reason a value of the wrong kind is refused.
using FieldError = std::optional<std::string>;

FieldError readText(const json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return fmt::format("\"{}\" is not a string", key);
  out = v.get_ref<const std::string&>();
  return std::nullopt;
}

FieldError readTime(const json& v, std::string_view key, Time& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return fmt::format("\"{}\" is not a time text", key);
  auto t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) return fmt::format("\"{}\": {}", key, t.error().message());
  out = *t;
  return std::nullopt;
}

FieldError readInt(const json& v, std::string_view key, std::int64_t& out) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int64_t>::max()})
      return fmt::format("\"{}\" is out of range", key);
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
  }
  if (!v.is_number_integer()) return fmt::format("\"{}\" is not an integer", key);
  out = v.get<std::int64_t>();
  return std::nullopt;
}

FieldError readUint(const json& v, std::string_view key, std::uint64_t& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number_unsigned()) return fmt::format("\"{}\" is not an unsigned integer", key);
  out = v.get<std::uint64_t>();
  return std::nullopt;
}

FieldError readRecord(const json& v, Record& r) {
  if (v.is_null()) return std::nullopt;  // a null entry is an empty record, dropped later
  if (!v.is_object()) return "a peer is not an object";
  for (const auto& [key, value] : v.items()) {
    FieldError err;
    if (key == "address")
      err = readText(value, key, r.Address);
    else if (key == "source")
      err = readText(value, key, r.Source);
    else if (key == "first_seen")
      err = readTime(value, key, r.FirstSeen);
    else if (key == "last_seen")
      err = readTime(value, key, r.LastSeen);
    else if (key == "last_success")
      err = readTime(value, key, r.LastSuccess);
    else if (key == "failure_count")
      err = readInt(value, key, r.FailureCount);
    else if (key == "next_attempt")
      err = readTime(value, key, r.NextAttempt);
    else if (key == "vendor_code")
      err = readText(value, key, r.VendorCode);
    else if (key == "user_agent")
      err = readText(value, key, r.UserAgent);
    else if (key == "role")
      err = readText(value, key, r.Role);
    else if (key == "address_family")
      err = readText(value, key, r.AddressFamily);
    else if (key == "success_count")
      err = readUint(value, key, r.SuccessCount);
    if (err) return err;
  }
  return std::nullopt;
}

std::unexpected<Error> decodeError(std::string_view why) {
  return Fail(fmt::format("decode peer store: {}", why));
}

}  // namespace

void encodePeerStore(std::string& out, std::span<const Record* const> records, bool null_peers) {
  out.clear();
  out.append(fmt::format("{{\"version\":{},\"peers\":", kPeerStoreVersion));
  if (records.empty() && null_peers) {
    out.append("null");
  } else {
    out.push_back('[');
    for (const Record* r : records) {
      appendRecord(out, *r);
      out.push_back(',');
    }
    if (records.empty()) {
      out.push_back(']');
    } else {
      out.back() = ']';
    }
  }
  out.append("}\n");
}

void encodePeerStore(std::string& out, std::span<const Record> records, bool null_peers) {
  std::vector<const Record*> pointers;
  pointers.reserve(records.size());
  for (const Record& r : records) pointers.push_back(&r);
  encodePeerStore(out, std::span<const Record* const>(pointers), null_peers);
}

Result<std::vector<Record>> decodePeerStore(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ...": the tag says nothing to a user.
    std::string_view why = e.what();
    if (why.starts_with("[json.exception.")) {
      if (std::size_t end = why.find("] "); end != std::string_view::npos)
        why.remove_prefix(end + 2);
    }
    return decodeError(why);
  }
  // A bare null holds no version, like an object without one.
  if (!doc.is_null() && !doc.is_object()) return decodeError("the document is not an object");

  std::int64_t version = 0;
  json peers;
  if (doc.is_object()) {
    if (auto it = doc.find("version"); it != doc.end()) {
      if (auto err = readInt(*it, "version", version)) return decodeError(*err);
    }
    if (auto it = doc.find("peers"); it != doc.end()) peers = *it;
  }
  if (!peers.is_null() && !peers.is_array()) return decodeError("\"peers\" is not a list");

  std::vector<Record> records;
  if (peers.is_array()) {
    records.reserve(peers.size());
    for (const json& entry : peers) {
      Record r;
      if (auto err = readRecord(entry, r)) return decodeError(*err);
      records.push_back(std::move(r));
    }
  }
  // The whole document is checked before the version, as one decoding step.
  if (version != kPeerStoreVersion) {
    std::string message = fmt::format("unsupported peer store version {}", version);
    if (version > kPeerStoreVersion) return Fail(Error::WithCause(message, ErrNewerPeerStore()));
    return Fail(message);
  }
  return records;
}

const Error& ErrNewerPeerStore() {
  static const Error e("peer store of a newer version");
  return e;
}

}  // namespace marlix::peers
