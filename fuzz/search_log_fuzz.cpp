// A log file read back by the start-up import of earlier search results: any bytes, split
// into lines and merged per content identity. Every entry must be a valid identity under
// its own key, every source a trimmed endpoint held once
// (ignoring case) and no more sources than a job keeps.
#include <cstdint>

#include "base/text.h"
#include "core/detail/legacy_import.h"
#include "downloads/content_id.h"
#include "fuzz_support.h"

using namespace marlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir dir;
  dir.Fresh();
  const auto path = dir.Write("marlix.log", {data, size});

  core::detail::LegacyEntries entries;
  auto collected = core::detail::collectLegacySearchResults(path, entries);
  MARLIX_FUZZ_CHECK(collected.has_value());
  for (const auto& [key, job] : entries) {
    const downloads::ContentID id{job.SHA1, job.Size};
    MARLIX_FUZZ_CHECK(id.Validate().has_value());
    MARLIX_FUZZ_CHECK(id.String() == key && job.SHA1 == AsciiToUpper(job.SHA1));
    MARLIX_FUZZ_CHECK(job.Sources.size() <= downloads::kMaxJobSources);
    for (std::size_t i = 0; i < job.Sources.size(); ++i) {
      const std::string& endpoint = job.Sources[i].Endpoint;
      MARLIX_FUZZ_CHECK(!endpoint.empty() && TrimSpace(endpoint) == endpoint);
      for (std::size_t k = 0; k < i; ++k)
        MARLIX_FUZZ_CHECK(!EqualFold(job.Sources[k].Endpoint, endpoint));
    }
  }
  return 0;
}
