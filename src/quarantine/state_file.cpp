#include "quarantine/state_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/timefmt.h"
#include "quarantine/address.h"

namespace marlix::quarantine {
namespace {

using nlohmann::json;

constexpr int kIndent = 2;

void writeRecord(JsonWriter& w, const Record& r) {
  w.BeginObject();
  w.Key("ip").String(r.IP);
  w.Key("strike").Int(r.Strike);
  w.Key("ban_until").Time(r.BanUntil);
  w.Key("last_strike_at").Time(r.LastStrikeAt);
  w.Key("reason").String(r.Reason);
  w.Key("observed_minutes").Double(r.ObservedMinutes);
  w.Key("queries").Int(r.Queries);
  w.Key("filtered").Int(r.Filtered);
  w.Key("abusive").Int(r.Abusive);
  w.Key("spam").Int(r.Spam);
  w.Key("queries_per_min").Double(r.QueriesPerMin);
  w.Key("filtered_percent").Double(r.FilteredPercent);
  if (!r.TriggerEndpoint.empty()) w.Key("trigger_endpoint").String(r.TriggerEndpoint);
  w.Key("enforcement_source").String(r.EnforcementSource);
  if (r.ClosedStreams != 0) w.Key("closed_streams").Int(r.ClosedStreams);
  w.EndObject();
}

// A field reader beside the shared ones (base/json_fields.h), with the same rule: a missing
// key or null leaves the field as it is; a value of another type fails the whole document.
Result<> readFloat(const json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number()) return Fail(fmt::format("{}: want a number", key));
  out = it->get<double>();
  // A hand-written -0.0 would be written back as "-0", which the JSON reader takes for the
  // integer 0: read it as 0 at once, so a rewrite of what was read is the same file.
  if (out == 0) out = 0;
  return {};
}

Result<Record> readRecord(const json& obj) {
  Record r;
  if (obj.is_null()) return r;
  if (!obj.is_object()) return Fail("record: want an object");
  for (auto res :
       {ReadJsonText(obj, "ip", r.IP), ReadJsonInt(obj, "strike", r.Strike),
        ReadJsonTime(obj, "ban_until", r.BanUntil),
        ReadJsonTime(obj, "last_strike_at", r.LastStrikeAt), ReadJsonText(obj, "reason", r.Reason),
        readFloat(obj, "observed_minutes", r.ObservedMinutes),
        ReadJsonInt(obj, "queries", r.Queries), ReadJsonInt(obj, "filtered", r.Filtered),
        ReadJsonInt(obj, "abusive", r.Abusive), ReadJsonInt(obj, "spam", r.Spam),
        readFloat(obj, "queries_per_min", r.QueriesPerMin),
        readFloat(obj, "filtered_percent", r.FilteredPercent),
        ReadJsonText(obj, "trigger_endpoint", r.TriggerEndpoint),
        ReadJsonText(obj, "enforcement_source", r.EnforcementSource),
        ReadJsonInt(obj, "closed_streams", r.ClosedStreams)}) {
    if (!res) return Fail("record", res.error());
  }
  return r;
}

std::unexpected<Error> decodeError(const Error& cause) {
  return Fail("decode quarantine state", cause);
}

}  // namespace

Result<std::string> encodeState(std::vector<Record> records) {
  // Stable: records of one IP (only a hand-edited file has them) keep their order, so
  // writing what was read gives the same file every time.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.IP < b.IP; });
  JsonWriter w(JsonWriterOptions{.indent = kIndent, .escape_html = true});
  w.BeginObject();
  w.Key("version").Int(kStateVersion);
  w.Key("records").BeginArray();
  for (const Record& r : records) writeRecord(w, r);
  w.EndArray();
  w.EndObject();
  if (w.error()) return Fail("encode quarantine state", *w.error());
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

Result<std::vector<Record>> decodeState(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return decodeError(Error(e.what()));
  }
  if (!doc.is_object()) return decodeError(Error("document: want an object"));

  std::int64_t version = 0;
  if (auto r = ReadJsonInt(doc, "version", version); !r) return decodeError(r.error());

  std::vector<Record> records;
  if (auto it = doc.find("records"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return decodeError(Error("records: want an array"));
    records.reserve(it->size());
    for (const json& item : *it) {
      auto record = readRecord(item);
      if (!record) return decodeError(record.error());
      records.push_back(std::move(*record));
    }
  }
  // The whole document is read first, so a damaged record is reported as damage even in a
  // file of another version.
  if (version != kStateVersion)
    return Fail(fmt::format("unsupported quarantine state version {}", version));

  std::vector<Record> kept;
  kept.reserve(records.size());
  for (Record& r : records) {
    auto ip = normalizeIP(r.IP);
    if (!ip || r.Strike <= 0) continue;
    r.IP = std::move(*ip);
    kept.push_back(std::move(r));
  }
  return kept;
}

}  // namespace marlix::quarantine
