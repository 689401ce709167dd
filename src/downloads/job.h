// Jobs and sources: what a download is (name, size, SHA-1) and the peers that offer it.
//
// Jobs come from search results, the page, the catalog, the state files and alternate
// locations; every component runs them through one normaliser before use (see
// detail/sources.h) and combines source lists with one merger.
//
// Thread-safety: plain values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "downloads/content_id.h"

namespace marlix::downloads {

// Most sources a job keeps; further ones are neither added nor merged.
inline constexpr std::size_t kMaxJobSources = 256;
// Longest job name in bytes.
inline constexpr std::size_t kMaxJobNameBytes = 4096;

using ServentIDBytes = std::array<std::uint8_t, 16>;

// One peer offering the content. JSON keys in field order: "endpoint", "endpoints" (omitted
// when empty), "index", "servent_id" (always, an array of 16 integers), "speed_kbps",
// "vendor", "nickname" and "mesh_good" (each omitted when zero or empty).
struct Source {
  std::string Endpoint;                // primary address, "ip:port" or "[ipv6]:port"
  std::vector<std::string> Endpoints;  // every known address; the primary first once normalised
  std::uint32_t Index = 0;             // the file's index at that peer
  ServentIDBytes ServentID{};          // all zero when unknown
  std::uint32_t SpeedKbps = 0;
  std::string Vendor;     // four-letter vendor code, upper case once normalised
  std::string Nickname;   // trimmed once normalised
  bool MeshGood = false;  // the peer has already delivered a chunk of this content

  friend bool operator==(const Source&, const Source&) = default;
};

// A downloadable content and its sources. JSON keys "name", "size", "sha1", "sources".
struct Job {
  std::string Name;
  std::int64_t Size = 0;
  std::string SHA1;
  std::vector<Source> Sources;

  friend bool operator==(const Job&, const Job&) = default;
};

// The job's SHA-1 trimmed and upper-cased, and its size; not validated.
ContentID ContentIDOf(const Job& job);

// Writes the job (or one source) as one JSON value at the writer's position.
void WriteJob(JsonWriter& w, const Job& job);
void WriteSource(JsonWriter& w, const Source& source);

// Reads a job as the writer above writes it. Unknown keys are ignored and missing ones
// stay zero; a value of the wrong type (or a servent ID byte outside 0..255, an index or
// speed outside 32 bits) fails.
Result<Job> JobFromJson(const nlohmann::json& value);
Result<Source> SourceFromJson(const nlohmann::json& value);

}  // namespace marlix::downloads
