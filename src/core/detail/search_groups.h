// What every search of the node does with the files it found, interactive or unattended:
// the sources go to the downloads that already want the file, and the files to the content
// catalog, so that a result can later be queued by its content ID alone.
//
// Thread-safety: safe from any thread; the download manager and the catalog lock themselves.
#pragma once

#include <vector>

#include "base/error.h"
#include "core/search_jobs.h"
#include "downloads/job.h"

namespace marlix::core::detail {

struct AppParts;

// Hands each job's sources to the download of its content ID; only downloads the manager
// already holds gain them, and its answer is not wanted.
void mergeSearchJobsIntoActiveDownloads(AppParts& p, const std::vector<downloads::Job>& jobs);

// The groups' jobs merged into the downloads, then into the catalog, which writes its file;
// the catalog's number of changes or its write error.
Result<int> rememberSearchJobs(AppParts& p, const std::vector<downloads::Job>& jobs);
// The same, in the catalog's memory only: its next write carries the change.
void rememberSearchJobsTransient(AppParts& p, const std::vector<downloads::Job>& jobs);

template <class Groups>
Result<int> rememberSearchGroups(AppParts& p, const Groups& groups) {
  return rememberSearchJobs(p, searchGroupsToJobs(groups));
}

// The jobs of the groups of `current` that `previous` does not hold. A search's reports
// share their groups and never change one (a group that changes is a new object), so a
// group found at the same address in the previous report is one already taken; `previous`
// must still be held for its addresses to say so.
std::vector<downloads::Job> searchGroupsToJobsSince(const search::GroupList& previous,
                                                    const search::GroupList& current);

}  // namespace marlix::core::detail
