// The sharing engine's published records: a shared file, a folder's totals and one page of
// its files, an upload session and the upload totals, and the sharing view, with their
// JSON forms. Plain values (thread-safety: as any value), so a reader of the status need
// not include the engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "sharing/identity.h"
#include "sharing/metadata.h"

namespace marlix {
class JsonWriter;
}

namespace marlix::sharing {

// One shared file, a plain value: every operation hands out copies.
struct File {
  std::uint32_t Index = 0;  // 1-based; "/get/" paths and query hits; not stable across scans
  std::string Path;         // absolute, cleaned
  std::string Root;         // the shared folder it was found under
  std::string Name;         // the last path element
  std::int64_t Size = 0;
  std::string SHA1;  // 32 upper-case Base32 characters
  Time Modified{};   // UTC, nanoseconds
  std::vector<MetadataField> Metadata;
  std::uint64_t SearchHits = 0;  // 0 in the library; filled by views from the counters
  std::uint64_t Uploads = 0;

  friend bool operator==(const File&, const File&) = default;
};

// Writes `f` as the JSON object the views carry to the page: "index", "path", "root"
// (omitted when empty), "name", "size", "sha1", "modified" (RFC 3339 UTC with nanoseconds),
// "metadata" (omitted when empty), "search_hits" and "uploads" (omitted when 0).
void WriteFileJson(JsonWriter& w, const File& f);

// The files listed under one shared folder.
struct FolderSummary {
  std::string Path;  // the folder as it stands in the folder list
  std::int64_t Files = 0;
  std::int64_t Bytes = 0;

  friend bool operator==(const FolderSummary&, const FolderSummary&) = default;
};

struct UploadRange {
  std::int64_t Start = 0;  // inclusive
  std::int64_t End = 0;
  friend bool operator==(const UploadRange&, const UploadRange&) = default;
};

// One upload session as the views, the history file and the page see it.
struct UploadSession {
  std::uint64_t ID = 0;
  std::uint32_t FileIndex = 0;  // 0 for a file still downloading
  std::string Name;
  std::string SHA1;
  std::int64_t Size = 0;
  std::string Peer;      // host without port; cleared in the history
  std::string Client;    // User-Agent, or its product token in the history
  std::string Status;    // "active", "partial", "completed" or "interrupted"
  std::string Priority;  // "low", "normal" or "high"; cleared in the history
  Time StartedAt{};
  Time UpdatedAt{};
  Time CompletedAt{};
  std::uint64_t Requests = 0;
  std::int64_t SentBytes = 0;
  double SpeedBps = 0;  // views only
  std::int64_t CompletedBytes = 0;
  std::vector<UploadRange> Ranges;         // finished, merged; cleared in the history
  std::vector<UploadRange> CurrentRanges;  // in flight; views only
  bool Partial = false;
  friend bool operator==(const UploadSession&, const UploadSession&) = default;
};

// Keys in order: "id", "file_index", "name", "sha1", "size", "peer" (omitted when empty),
// "client", "status", "priority" (omitted when empty), "started_at", "updated_at",
// "completed_at", "requests", "sent_bytes", "speed_bps" (omitted when 0),
// "completed_bytes", "ranges" and "current_ranges" (omitted when empty), "partial"
// (omitted when false).
void WriteUploadSessionJson(JsonWriter& w, const UploadSession& s);

struct UploadStats {
  std::int64_t Active = 0;  // live sessions with a request in flight
  std::int64_t ActiveRequests = 0;
  std::uint64_t Completed = 0;
  std::uint64_t Failed = 0;
  std::uint64_t UploadedBytes = 0;
  double TotalSpeedBps = 0;
  std::uint64_t Requests = 0;
  std::vector<UploadSession> Sessions;  // full view only
};

// "active", "active_requests", "completed", "failed", "uploaded_bytes", "total_speed_bps"
// (omitted when 0), "requests", "sessions" (omitted when empty).
void WriteUploadStatsJson(JsonWriter& w, const UploadStats& s);

// The sharing view (JSON keys in the order of the fields).
struct Snapshot {
  bool Enabled = false;                        // "enabled": a shared folder is configured
  std::int64_t Files = 0;                      // "files": listed files
  std::int64_t Bytes = 0;                      // "bytes": their total size
  std::vector<std::string> Folders;            // "folders" (full view only)
  std::vector<FolderSummary> FolderSummaries;  // "folder_summaries" (full view only)
  sharing::Identity Identity;                  // "identity"
  std::vector<File> Items;                     // "items": with their counters (full view)
  UploadStats Uploads;                         // "uploads": sessions in the full view
  Time LastScan{};                             // "last_scan": zero before the first scan
  std::string Status;       // "status": "Ready", "No files", "Sharing", "Not answering searches"
  std::string Description;  // "description"
  // "answering": the node knows an address to put in its answers, so files that match a
  // search are answered (NotAnsweringDescription says why not and what to do otherwise).
  bool Answering = false;
};

inline constexpr std::string_view kStatusNotAnswering = "Not answering searches";
// The Shared view's description (and the log's reason) while files are shared but no
// answer can be sent.
inline constexpr std::string_view kNotAnsweringDescription =
    "Not answering searches: this node does not know its own address yet (no peer has "
    "reported it, and no network interface holds a public one), so an answer could not say "
    "where to download from. It learns the address from the first peer it connects to: open "
    "the Network view and add an ultrapeer if none connects.";
void WriteSnapshotJson(JsonWriter& w, const Snapshot& s);

// One page of the files under one shared folder.
struct FolderPage {
  std::string Folder;       // "folder": as the caller gave it
  int Offset = 0;           // "offset"
  int Limit = 0;            // "limit"
  int Total = 0;            // "total": current files under the folder
  std::int64_t Bytes = 0;   // "bytes"
  std::vector<File> Items;  // "items": with their counters
};
void WriteFolderPageJson(JsonWriter& w, const FolderPage& p);

}  // namespace marlix::sharing
