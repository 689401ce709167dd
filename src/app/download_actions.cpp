/*
 * Writes the answers and the detail of downloads as JSON for the page, and builds a download job
 * from a search result the page sends back. For such a result the JSON is decoded first, then the
 * content ID is parsed and the shown SHA-1 and size are checked against it. Sources are gathered
 * last, from the detailed entries and then from the plain endpoints. The job takes its hash and
 * size from the parsed ID, not from the fields beside it.
 */
#include "app/download_actions.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/search_report.h"
#include "base/encoding.h"
#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "downloads/content_id.h"
#include "downloads/download_detail.h"

namespace marlix::app {
namespace {

// A missing or null list counts as empty, while another type, or an entry that is neither an
// object nor null, fails the whole read rather than being skipped.
Result<std::vector<ShownSource>> readShownSources(const nlohmann::json& obj) {
  std::vector<ShownSource> out;
  auto it = obj.find("source_details");
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(JsonWantError("source_details", "an array"));
  for (const auto& item : *it) {
    if (item.is_null()) {
      // A null entry becomes a blank source; its empty endpoint makes SourcesOfShownDetails drop
      // it later.
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return Fail(JsonWantError("source_details", "objects"));
    ShownSource s;
    if (auto r = ReadJsonText(item, "endpoint", s.endpoint); !r) return Fail(r.error());
    if (auto r = ReadJsonInt(item, "index", s.index); !r) return Fail(r.error());
    if (auto r = ReadJsonText(item, "nickname", s.nickname); !r) return Fail(r.error());
    if (auto r = ReadJsonText(item, "id", s.id); !r) return Fail(r.error());
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

void WriteJSON(JsonWriter& w, const QueueAction& a) {
  w.BeginObject().Key("position").Int(a.position);
  if (a.finding_sources) w.Key("finding_sources").Bool(true);
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const WantedAction& a) {
  w.BeginObject().Key("sha1").String(a.sha1);
  if (!a.name.empty()) w.Key("name").String(a.name);
  if (a.size != 0) w.Key("size").Int(a.size);
  w.Key("created").Bool(a.created);
  w.Key("queued").Bool(a.queued);
  w.Key("position").Int(a.position);
  w.Key("retry_seconds").Int(a.retry_seconds);
  w.EndObject();
}

// Optional keys are left out at their empty, zero or false value, so a reader must take a missing
// key as that value. The sources and pieces arrays are opened unconditionally and come out as []
// when there is nothing to list.
void WriteGUIDownloadDetail(JsonWriter& w, const downloads::Detail& d) {
  w.BeginObject();
  w.Key("content_id").String(d.ContentID);
  w.Key("name").String(d.Name);
  w.Key("size").Int(d.Size);
  w.Key("chunk_size").Int(d.ChunkSize);
  w.Key("completed").Int(d.Completed);
  w.Key("total_speed_bps").Double(d.TotalSpeedBps);
  w.Key("active_sources").Int(d.ActiveSources);
  w.Key("known_sources").Int(d.KnownSources);
  w.Key("sources").BeginArray();
  for (const auto& s : d.Sources) {
    w.BeginObject();
    w.Key("key").String(s.Key);
    w.Key("endpoint").String(s.Endpoint);
    if (!s.Status.empty()) w.Key("status").String(s.Status);
    w.Key("index").Uint(s.Index);
    w.Key("id").String(s.ServentID);
    w.Key("client").String(VendorName(s.Vendor));
    if (!s.Nickname.empty()) w.Key("nickname").String(s.Nickname);
    if (s.LiveBps != 0) w.Key("live_bps").Double(s.LiveBps);
    if (s.Active) w.Key("active").Bool(true);
    if (s.MeshGood) w.Key("mesh_good").Bool(true);
    if (s.Partial) w.Key("partial").Bool(true);
    w.EndObject();
  }
  w.EndArray();
  w.Key("pieces").BeginArray();
  for (const auto& p : d.Pieces) {
    w.BeginObject();
    w.Key("index").Int(p.Index);
    w.Key("start").Int(p.Start);
    w.Key("end").Int(p.End);
    w.Key("status").String(p.Status);
    if (!p.SourceKey.empty()) w.Key("source_key").String(p.SourceKey);
    w.EndObject();
  }
  w.EndArray();
  // Unlike sources and pieces, this list is left out altogether when empty.
  if (!d.Dropped.empty()) {
    // Sources caught serving data that failed verification, with why.
    w.Key("dropped_sources").BeginArray();
    for (const auto& x : d.Dropped) {
      w.BeginObject();
      w.Key("key").String(x.Key);
      w.Key("endpoint").String(x.Endpoint);
      w.Key("reason").String(x.Reason);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

std::vector<downloads::Source> SourcesOfShownDetails(const std::vector<ShownSource>& details) {
  std::vector<downloads::Source> out;
  for (const auto& d : details) {
    std::string_view endpoint = TrimSpace(d.endpoint);
    if (endpoint.empty()) continue;
    downloads::Source s;
    s.Endpoint = endpoint;
    s.Index = d.index;
    s.Nickname = TrimSpace(d.nickname);
    // The size is compared before the copy because ServentID has a fixed length: 32 hexadecimal
    // digits decode to the 16 bytes it holds, and a longer text would write past its end. An ID
    // that does not fit leaves the default in place, and the source is still kept, since its
    // endpoint is what it cannot do without.
    if (auto id = DecodeHex(TrimSpace(d.id)); id && id->size() == s.ServentID.size())
      std::copy(id->begin(), id->end(), s.ServentID.begin());
    out.push_back(std::move(s));
  }
  return out;
}

// Adds to what `out` already holds and does not look for duplicates, so an endpoint listed both in
// the details and here gives two sources.
void AppendEndpointSources(std::vector<downloads::Source>& out,
                           const std::vector<std::string>& endpoints) {
  for (const auto& e : endpoints) {
    std::string_view endpoint = TrimSpace(e);
    if (endpoint.empty()) continue;
    downloads::Source s;
    s.Endpoint = endpoint;
    out.push_back(std::move(s));
  }
}

Result<IdentifiedJob> VisibleResultJob(std::string_view json) {
  std::string content_id, name, sha1;
  std::int64_t size = 0;
  std::vector<std::string> endpoints;
  std::vector<ShownSource> details;
  // Decoding runs in a lambda called on the spot, so that each of its early returns gets the same
  // "decode visible search result" prefix in one place below. Errors about the identity come after
  // it and go out without that prefix.
  auto decoded = [&]() -> Result<> {
    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // line turns into an error.
    nlohmann::json obj = nlohmann::json::parse(json, nullptr, false);
    if (obj.is_discarded()) return Fail("invalid JSON");
    // A JSON null counts as an object without fields: decoding succeeds, and the empty content ID
    // then goes to ParseContentID.
    if (obj.is_null()) return {};
    if (!obj.is_object()) return Fail("want an object");
    if (auto r = ReadJsonText(obj, "content_id", content_id); !r) return r;
    if (auto r = ReadJsonText(obj, "name", name); !r) return r;
    if (auto r = ReadJsonInt(obj, "size", size); !r) return r;
    if (auto r = ReadJsonText(obj, "sha1", sha1); !r) return r;
    if (auto r = ReadJsonTextList(obj, "endpoints", endpoints); !r) return r;
    auto shown = readShownSources(obj);
    if (!shown) return Fail(shown.error());
    details = std::move(*shown);
    return {};
  }();
  if (!decoded) return Fail("decode visible search result", decoded.error());

  auto id = downloads::ParseContentID(TrimSpace(content_id));
  if (!id) return Fail(id.error());
  IdentifiedJob out;
  out.content_id = id->String();
  // The SHA-1 is optional: blank text skips the check, and letter case does not matter when it is
  // compared.
  if (std::string_view shown = TrimSpace(sha1); !shown.empty() && !EqualFold(shown, id->SHA1))
    return Fail(
        fmt::format("visible result SHA-1 does not match content identity {}", out.content_id));
  // A zero or negative size means that none was given, so only a positive one can contradict the
  // ID.
  if (size > 0 && size != id->Size)
    return Fail(
        fmt::format("visible result size does not match content identity {}", out.content_id));
  // Detailed sources go in first, ahead of the plain endpoints, which carry no index, nickname or
  // servent ID.
  out.job.Sources = SourcesOfShownDetails(details);
  AppendEndpointSources(out.job.Sources, endpoints);
  std::string_view shown_name = TrimSpace(name);
  out.job.Name = shown_name.empty() ? id->SHA1 : std::string(shown_name);
  out.job.Size = id->Size;
  out.job.SHA1 = id->SHA1;
  return out;
}

}  // namespace marlix::app
