// The promises every metadata field list keeps, whether read from a query hit or from a
// shared audio file, checked by the query-hit, hit-metadata and audio-metadata targets.
#pragma once

#include <vector>

#include "base/text.h"
#include "fuzz_support.h"

namespace marlix::fuzz {

// At most `max_fields` fields; names and values trimmed, not empty and valid UTF-8 (they
// reach the page as JSON text); no two names equal ignoring case. `Field` has Name and Value.
template <class Field>
void CheckMetadataFields(const std::vector<Field>& fields, std::size_t max_fields) {
  MARLIX_FUZZ_CHECK(fields.size() <= max_fields);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    MARLIX_FUZZ_CHECK(!f.Name.empty() && TrimSpace(f.Name) == f.Name && IsValidUTF8(f.Name));
    MARLIX_FUZZ_CHECK(!f.Value.empty() && TrimSpace(f.Value) == f.Value && IsValidUTF8(f.Value));
    for (std::size_t j = 0; j < i; ++j) MARLIX_FUZZ_CHECK(!EqualFold(fields[j].Name, f.Name));
  }
}

}  // namespace marlix::fuzz
