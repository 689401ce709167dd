// The thin adapters through which the download manager serves the sharing engine (its
// files still downloading, for answers, route tables and uploads), as the core binds them:
// neither component includes the other.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/content_id.h"
#include "downloads/manager.h"
#include "sharing/upload_server.h"

namespace marlix::testnode {

// The manager's view of a file still downloading, field by field as the sharing side
// reads it.
inline sharing::PartialFile ToSharingPartialFile(const downloads::PartialFileInfo& info) {
  sharing::PartialFile pf{info.Path, info.Name, info.SHA1, info.Size, info.ChunkSize, {}};
  pf.Chunks.reserve(info.Chunks.size());
  for (const downloads::PartialChunk& c : info.Chunks) {
    pf.Chunks.push_back({c.Index, c.Start, c.End, c.SHA256});
  }
  return pf;
}

// The file of that SHA-1 still downloading, with its verified chunks.
inline std::optional<sharing::PartialFile> PartialFileOf(const downloads::Manager& manager,
                                                         std::string_view sha1) {
  auto info = manager.PartialFile(sha1);
  if (!info) return std::nullopt;
  return ToSharingPartialFile(*info);
}

// Every download of the queue (active, queued and paused, in the manager's order) that
// holds a verified chunk, one per SHA-1.
inline std::vector<sharing::PartialFile> PartialFilesOf(downloads::Manager& manager) {
  std::vector<sharing::PartialFile> out;
  std::set<std::string> taken;
  for (const downloads::QueueItem& row : manager.TakeSnapshot().Queue) {
    auto id = downloads::ParseContentID(row.ContentID);
    if (!id || taken.count(id->SHA1)) continue;
    auto info = manager.PartialFile(id->SHA1);
    if (!info || info->Chunks.empty()) continue;
    taken.insert(id->SHA1);
    out.push_back(ToSharingPartialFile(*info));
  }
  return out;
}

}  // namespace marlix::testnode
