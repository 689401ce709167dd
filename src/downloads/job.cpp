/*
 * Turns jobs and their sources into JSON and back, and derives a job's content identity. Writing
 * streams fields straight into the writer, the job calling the source writer once per list entry;
 * reading walks a parsed tree the same way and hands the first error up. Both directions must
 * agree on key names and on what an omitted key means: the default of a fresh value.
 */
#include "downloads/job.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "downloads/detail/sha1_text.h"

namespace marlix::downloads {
namespace {

using nlohmann::json;

// A missing or null key succeeds and leaves `out` as the caller had it, which for a fresh source
// is all zero.
Result<> readServentID(const json& object, ServentIDBytes& out) {
  auto it = object.find("servent_id");
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(JsonWantError("servent_id", "an array"));
  // Cleared first so that a short array keeps no earlier bytes: [1, 2] gives 1, 2 and fourteen
  // zeros.
  out = {};
  // Like a fixed-size array anywhere else in the state files: elements past the 16th are
  // ignored and missing ones stay zero.
  for (std::size_t i = 0; i < it->size() && i < out.size(); ++i) {
    const json& b = (*it)[i];
    // The type test comes first because get() throws on a non-number. The range is checked before
    // narrowing, since 256 would otherwise be stored as 0.
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
      return Fail(JsonWantError("servent_id", "bytes"));
    out[i] = static_cast<std::uint8_t>(b.get<std::int64_t>());
  }
  return {};
}

}  // namespace

ContentID ContentIDOf(const Job& job) { return ContentID{detail::upperSHA1(job.SHA1), job.Size}; }

void WriteSource(JsonWriter& w, const Source& s) {
  w.BeginObject();
  w.Key("endpoint").String(s.Endpoint);
  if (!s.Endpoints.empty()) {
    w.Key("endpoints").BeginArray();
    for (const std::string& e : s.Endpoints) w.String(e);
    w.EndArray();
  }
  w.Key("index").Uint(s.Index);
  w.Key("servent_id").BeginArray();
  for (std::uint8_t b : s.ServentID) w.Uint(b);
  w.EndArray();
  if (s.SpeedKbps != 0) w.Key("speed_kbps").Uint(s.SpeedKbps);
  if (!s.Vendor.empty()) w.Key("vendor").String(s.Vendor);
  if (!s.Nickname.empty()) w.Key("nickname").String(s.Nickname);
  if (s.MeshGood) w.Key("mesh_good").Bool(true);
  w.EndObject();
}

void WriteJob(JsonWriter& w, const Job& job) {
  w.BeginObject();
  w.Key("name").String(job.Name);
  w.Key("size").Int(job.Size);
  w.Key("sha1").String(job.SHA1);
  // The key is written once here, so each branch below must supply exactly one value.
  w.Key("sources");
  if (job.Sources.empty()) {
    // An empty list reads back the same either way; null is what an absent list writes.
    w.Null();
  } else {
    w.BeginArray();
    for (const Source& s : job.Sources) WriteSource(w, s);
    w.EndArray();
  }
  w.EndObject();
}

Result<Source> SourceFromJson(const json& value) {
  Source s;
  // Null counts as a default source, so a null entry in a job's list becomes an empty source
  // instead of being dropped.
  if (value.is_null()) return s;
  if (!value.is_object()) return Fail(JsonWantError("source", "an object"));
  Result<> r;
  if (!(r = ReadJsonText(value, "endpoint", s.Endpoint))) return Fail(r.error());
  if (!(r = ReadJsonTextList(value, "endpoints", s.Endpoints))) return Fail(r.error());
  if (!(r = ReadJsonInt(value, "index", s.Index))) return Fail(r.error());
  if (!(r = readServentID(value, s.ServentID))) return Fail(r.error());
  if (!(r = ReadJsonInt(value, "speed_kbps", s.SpeedKbps))) return Fail(r.error());
  if (!(r = ReadJsonText(value, "vendor", s.Vendor))) return Fail(r.error());
  if (!(r = ReadJsonText(value, "nickname", s.Nickname))) return Fail(r.error());
  if (!(r = ReadJsonBool(value, "mesh_good", s.MeshGood))) return Fail(r.error());
  return s;
}

Result<Job> JobFromJson(const json& value) {
  Job job;
  if (value.is_null()) return job;
  if (!value.is_object()) return Fail(JsonWantError("job", "an object"));
  Result<> r;
  if (!(r = ReadJsonText(value, "name", job.Name))) return Fail(r.error());
  if (!(r = ReadJsonInt(value, "size", job.Size))) return Fail(r.error());
  if (!(r = ReadJsonText(value, "sha1", job.SHA1))) return Fail(r.error());
  // Absent and null both leave the list empty, matching the null written for a job without
  // sources.
  if (auto it = value.find("sources"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(JsonWantError("sources", "an array"));
    job.Sources.reserve(it->size());
    for (const json& s : *it) {
      auto source = SourceFromJson(s);
      // One bad entry fails the whole job; the sources read so far are discarded with it.
      if (!source) return Fail(source.error());
      job.Sources.push_back(std::move(*source));
    }
  }
  return job;
}

}  // namespace marlix::downloads
