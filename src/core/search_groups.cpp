/*
 * Feeds the jobs found by a search to the downloads manager and the catalog, and picks out which
 * groups of a grown result list are new.
 */
#include "core/detail/search_groups.h"

#include <unordered_set>

#include "core/detail/app_parts.h"

namespace marlix::core::detail {

void mergeSearchJobsIntoActiveDownloads(AppParts& p, const std::vector<downloads::Job>& jobs) {
  // A download the manager does not hold refuses the sources, which is what is wanted.
  for (const downloads::Job& job : jobs)
    (void)p.downloads->AddSources(downloads::ContentIDOf(job), job.Sources);
}

Result<int> rememberSearchJobs(AppParts& p, const std::vector<downloads::Job>& jobs) {
  // Runs first, so active downloads gain the sources even if the catalog then returns an error.
  mergeSearchJobsIntoActiveDownloads(p, jobs);
  return p.catalog->RememberMany(jobs);
}

void rememberSearchJobsTransient(AppParts& p, const std::vector<downloads::Job>& jobs) {
  mergeSearchJobsIntoActiveDownloads(p, jobs);
  (void)p.catalog->RememberManyTransient(jobs);
}

std::vector<downloads::Job> searchGroupsToJobsSince(const search::GroupList& previous,
                                                    const search::GroupList& current) {
  // Groups are compared by address, not content: an object present in both lists is skipped, while
  // a different object with equal fields counts as new.
  std::unordered_set<const search::Group*> taken;
  taken.reserve(previous.size());
  for (const search::Group& g : previous) taken.insert(&g);
  std::vector<downloads::Job> jobs;
  for (const search::Group& g : current) {
    if (!taken.contains(&g) && groupMakesJob(g)) jobs.push_back(jobFromSearchGroup(g));
  }
  return jobs;
}

}  // namespace marlix::core::detail
