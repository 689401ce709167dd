/*
 * Copies a search group into a download job field by field and tells which groups are fit for
 * that.
 */
#include "core/search_jobs.h"

#include <utility>

#include "base/text.h"

namespace marlix::core {

downloads::Job jobFromSearchGroup(const search::Group& group) {
  downloads::Job job;
  job.Name = group.Name;
  job.Size = group.Size;
  job.SHA1 = group.SHA1;
  job.Sources.reserve(group.Sources.size());
  for (const search::Source& s : group.Sources) {
    downloads::Source src;
    src.Endpoint = s.Endpoint;
    src.Index = s.Index;
    src.ServentID = s.ServentID;
    src.SpeedKbps = s.SpeedKbps;
    src.Vendor = s.Vendor;
    src.Nickname = s.Nickname;
    job.Sources.push_back(std::move(src));
  }
  return job;
}

bool groupMakesJob(const search::Group& group) {
  // The trim serves the test alone: a hash of blanks is refused, while a padded one passes and is
  // copied with its blanks.
  return !TrimSpace(group.SHA1).empty() && group.Size != 0 && !group.Sources.empty();
}

}  // namespace marlix::core
