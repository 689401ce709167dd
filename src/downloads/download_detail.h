// The two read-only views of one content: the detail of a download (its sources and
// pieces) and the report of a multi-source probe of a job's sources. The page's JSON of a
// detail is the desktop side's to write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace marlix::downloads {

struct SourceDetail {
  std::string Key;       // the source identity
  std::string Endpoint;  // in use when the run knows one, else the source's primary
  std::string Status;    // "downloading", "retrying" or "idle"
  std::uint32_t Index = 0;
  std::string ServentID;  // 32 upper-case hex digits; empty when all zero
  std::uint32_t SpeedKbps = 0;
  double LiveBps = 0;
  bool Active = false;
  std::string Vendor;
  std::string Nickname;
  bool MeshGood = false;
  bool Partial = false;
};

struct PieceDetail {
  int Index = 0;
  std::int64_t Start = 0;
  std::int64_t End = 0;  // inclusive
  std::string Status;    // "complete", "downloading" or "missing"
  std::string SourceKey;
};

// A source caught serving data that fails verification, no longer asked for this content.
struct DroppedSourceDetail {
  std::string Key;
  std::string Endpoint;
  std::string Reason;
};

// One download that has a resume state.
struct Detail {
  std::string ContentID;
  std::string Name;
  std::int64_t Size = 0;
  std::int64_t ChunkSize = 0;
  std::int64_t Completed = 0;
  double TotalSpeedBps = 0;
  int ActiveSources = 0;
  int KnownSources = 0;
  std::vector<SourceDetail> Sources;
  std::vector<PieceDetail> Pieces;
  std::vector<DroppedSourceDetail> Dropped;
};

struct ProbeSourceReport {
  std::string Endpoint;
  bool IdentityMatch = false;
  std::string SampleSHA256;  // lower-case hex; empty when the fetch failed
  std::string Error;         // empty on success
};

struct ProbeReport {
  std::string Name;
  std::string SHA1;
  std::int64_t Size = 0;
  int CandidateSources = 0;
  int MatchingSources = 0;
  int DistinctEndpoints = 0;
  int DistinctIPs = 0;
  int DistributedSources = 0;
  std::int64_t NetworkBytes = 0;
  std::vector<ProbeSourceReport> Sources;
};

}  // namespace marlix::downloads
