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

// The jobs of the groups that have a SHA-1 (trimmed), a size and at least one source, in
// order; the other groups are skipped.
std::vector<downloads::Job> searchGroupsToJobs(const std::vector<search::Group>& groups);

}  // namespace marlix::core
