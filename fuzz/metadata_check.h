// The promises every metadata field list of a query hit keeps, checked by the query-hit
// and metadata targets.
#pragma once

#include <vector>

#include "base/text.h"
#include "fuzz_support.h"
#include "search/hit_metadata.h"

namespace marlix::fuzz {

// At most 32 fields; names and values trimmed, not empty and valid UTF-8 (they reach the
// page as JSON text); no two names equal ignoring case.
inline void CheckMetadataFields(const std::vector<search::MetadataField>& fields) {
  MARLIX_FUZZ_CHECK(fields.size() <= search::kMaxMetadataFields);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const search::MetadataField& f = fields[i];
    MARLIX_FUZZ_CHECK(!f.Name.empty() && TrimSpace(f.Name) == f.Name && IsValidUTF8(f.Name));
    MARLIX_FUZZ_CHECK(!f.Value.empty() && TrimSpace(f.Value) == f.Value && IsValidUTF8(f.Value));
    for (std::size_t j = 0; j < i; ++j) MARLIX_FUZZ_CHECK(!EqualFold(fields[j].Name, f.Name));
  }
}

}  // namespace marlix::fuzz
