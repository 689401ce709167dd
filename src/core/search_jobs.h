// Download jobs made from the groups of a search.
//
// Thread-safety: pure functions.
#pragma once

#include <vector>

#include "downloads/job.h"
#include "search/service_report.h"

namespace marlix::core {

// The group as a download job: name, size and SHA-1 as received, one source per search
// source in order with its endpoint, file index, servent ID, speed, vendor and nickname
// (no further endpoints, no mesh flag; the route peer and metadata are dropped).
downloads::Job jobFromSearchGroup(const search::Group& group);

// Whether the group makes a job: it has a SHA-1 (trimmed), a size and at least one source.
bool groupMakesJob(const search::Group& group);

// The jobs of the groups that make one, in order; the other groups are skipped. `Groups`
// is any range of search::Group (a vector, or a report's GroupList).
template <class Groups>
std::vector<downloads::Job> searchGroupsToJobs(const Groups& groups) {
  std::vector<downloads::Job> jobs;
  for (const search::Group& g : groups) {
    if (groupMakesJob(g)) jobs.push_back(jobFromSearchGroup(g));
  }
  return jobs;
}

}  // namespace marlix::core
