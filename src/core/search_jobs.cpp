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

std::vector<downloads::Job> searchGroupsToJobs(const std::vector<search::Group>& groups) {
  std::vector<downloads::Job> jobs;
  for (const search::Group& g : groups) {
    if (TrimSpace(g.SHA1).empty() || g.Size == 0 || g.Sources.empty()) continue;
    jobs.push_back(jobFromSearchGroup(g));
  }
  return jobs;
}

}  // namespace marlix::core
