// The page's records of its download actions, and the download jobs built from what the
// page shows: the answer of a queueing, the answer of a SHA-1 request, the detail of one
// download, and the job of a search result the page sends back whole.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "downloads/job.h"

namespace marlix {
class JsonWriter;
}

namespace marlix::downloads {
struct Detail;
}

namespace marlix::app {

// The prefix of a shown search result sent back whole to QueueDownload, before its JSON.
inline constexpr std::string_view kVisibleResultPrefix = "marlix-result:";

// Answer of QueueDownload and ResumeDownload. Keys "position", then "finding_sources" only
// when true.
struct QueueAction {
  int position = 0;  // the core's queue position; 0 when the file went to the wanted list
  bool finding_sources = false;  // put on the wanted list instead of the queue

  friend bool operator==(const QueueAction&, const QueueAction&) = default;
};
void WriteJSON(JsonWriter& w, const QueueAction& a);

// Answer of RequestSHA1Download. Keys "sha1", "name" (omitted when empty), "size" (omitted
// when 0), "created", "queued", "position", "retry_seconds".
struct WantedAction {
  std::string sha1;  // normal form
  std::string name;
  std::int64_t size = 0;
  bool created = false;  // a new wish was made
  bool queued = false;   // went straight into the download queue
  int position = 0;
  std::int64_t retry_seconds = 0;  // when the resolver looks for it next

  friend bool operator==(const WantedAction&, const WantedAction&) = default;
};
void WriteJSON(JsonWriter& w, const WantedAction& a);

// The detail of one download as the page reads it: "content_id", "name", "size",
// "chunk_size", "completed", "total_speed_bps", "active_sources", "known_sources", then
// "sources" and "pieces" (always lists). A source: "key", "endpoint", "status" (omitted when
// empty), "index", "id", "client" (the vendor's client name), "nickname", "live_bps",
// "active", "mesh_good", "partial" (each omitted when empty, zero or false). A piece:
// "index", "start", "end", "status", "source_key" (omitted when empty).
void WriteGUIDownloadDetail(JsonWriter& w, const downloads::Detail& d);

// A job and the canonical text of its content ID.
struct IdentifiedJob {
  downloads::Job job;
  std::string content_id;
};

// One source the page lists for a result.
struct ShownSource {
  std::string endpoint;
  std::uint32_t index = 0;
  std::string nickname;
  std::string id;  // servent ID in hexadecimal
};

// The job of a result the page shows: its "content_id" decides the identity, a "sha1" or
// positive "size" that disagrees with it is refused ("visible result SHA-1 does not match
// content identity <id>", "visible result size does not match content identity <id>"), the
// name falls back to the SHA-1, and the sources are those of "source_details", then one per
// plain entry of "endpoints" (blank ones skipped). A job without sources is returned too.
// JSON that does not decode: "decode visible search result: <cause>".
Result<IdentifiedJob> VisibleResultJob(std::string_view json);

// Download sources of shown source details, blank endpoints skipped; the servent ID is the
// hexadecimal `id` when it decodes to 16 bytes, else zero.
std::vector<downloads::Source> SourcesOfShownDetails(const std::vector<ShownSource>& details);
// Appends a source of each endpoint of a shown result's plain list, blank ones skipped.
void AppendEndpointSources(std::vector<downloads::Source>& out,
                           const std::vector<std::string>& endpoints);

}  // namespace marlix::app
