#include "peers/host_store_record.h"

#include <fmt/format.h>

#include <charconv>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/timefmt.h"

namespace marlix::peers {
namespace {

using nlohmann::json;

// Keys come written as they stand in the file, quotes and colon included: one append each.
void appendKey(std::string& out, std::string_view quoted_key) { out.append(quoted_key); }

void appendText(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  AppendJsonString(out, value, /*escape_html=*/true);
  out.push_back(',');
}

void appendTime(std::string& out, std::string_view key, Time t) {
  appendKey(out, key);
  out.push_back('"');
  AppendRFC3339(out, t);  // digits, "-", ":", "." and "Z": nothing to escape
  out.append("\",");
}

template <class Int>
void appendDigits(std::string& out, Int value) {
  char digits[24];  // 20 digits and a sign at most
  auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), value);
  (void)ec;  // cannot fail: the buffer holds any 64-bit integer
  out.append(digits, static_cast<std::size_t>(end - digits));
}

template <class Int>
void appendNumber(std::string& out, std::string_view key, Int value) {
  appendKey(out, key);
  appendDigits(out, value);
  out.push_back(',');
}

void appendRecord(std::string& out, const Record& r) {
  out.push_back('{');
  appendText(out, R"("address":)", r.Address);
  appendText(out, R"("source":)", r.Source);
  appendTime(out, R"("first_seen":)", r.FirstSeen);
  appendTime(out, R"("last_seen":)", r.LastSeen);
  appendTime(out, R"("last_success":)", r.LastSuccess);
  appendNumber(out, R"("failure_count":)", r.FailureCount);
  appendTime(out, R"("next_attempt":)", r.NextAttempt);
  if (!r.VendorCode.empty()) appendText(out, R"("vendor_code":)", r.VendorCode);
  if (!r.UserAgent.empty()) appendText(out, R"("user_agent":)", r.UserAgent);
  if (!r.Role.empty()) appendText(out, R"("role":)", r.Role);
  if (!r.AddressFamily.empty()) appendText(out, R"("address_family":)", r.AddressFamily);
  if (r.SuccessCount != 0) appendNumber(out, R"("success_count":)", r.SuccessCount);
  out.back() = '}';  // in place of the last member's comma
}

// A peer's fields through the shared readers: null (like a missing key) leaves a field
// alone, a value of the wrong kind refuses the whole document.
Result<> readRecord(const json& v, Record& r) {
  if (v.is_null()) return {};  // a null entry is an empty record, dropped later
  if (!v.is_object()) return Fail(JsonWantError("peers", "objects"));
  for (Result<> read :
       {ReadJsonText(v, "address", r.Address), ReadJsonText(v, "source", r.Source),
        ReadJsonTime(v, "first_seen", r.FirstSeen), ReadJsonTime(v, "last_seen", r.LastSeen),
        ReadJsonTime(v, "last_success", r.LastSuccess),
        ReadJsonInt(v, "failure_count", r.FailureCount),
        ReadJsonTime(v, "next_attempt", r.NextAttempt),
        ReadJsonText(v, "vendor_code", r.VendorCode), ReadJsonText(v, "user_agent", r.UserAgent),
        ReadJsonText(v, "role", r.Role), ReadJsonText(v, "address_family", r.AddressFamily),
        ReadJsonInt(v, "success_count", r.SuccessCount)}) {
    if (!read) return read;
  }
  return {};
}

std::unexpected<Error> decodeError(std::string_view why) {
  return Fail(fmt::format("decode peer store: {}", why));
}

}  // namespace

void encodePeerStore(std::string& out, std::span<const Record* const> records, bool null_peers) {
  out.clear();
  out.append("{\"version\":");
  appendDigits(out, kPeerStoreVersion);
  out.append(",\"peers\":");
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
    return decodeError(WithoutJsonTag(e.what()));
  }
  // A bare null holds no version, like an object without one.
  if (!doc.is_null() && !doc.is_object()) return decodeError("the document is not an object");

  std::int64_t version = 0;
  json peers;
  if (doc.is_object()) {
    if (auto r = ReadJsonInt(doc, "version", version); !r) return decodeError(r.error().message());
    if (auto it = doc.find("peers"); it != doc.end()) peers = *it;
  }
  if (!peers.is_null() && !peers.is_array())
    return decodeError(JsonWantError("peers", "an array").message());

  std::vector<Record> records;
  if (peers.is_array()) {
    records.reserve(peers.size());
    for (const json& entry : peers) {
      Record r;
      if (auto read = readRecord(entry, r); !read) return decodeError(read.error().message());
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
