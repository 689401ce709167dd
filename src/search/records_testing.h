// Builders of result records for tests of the search records and of the code that reports them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "search/records.h"

namespace marlix::search::testing {

inline ResultSource MakeSource(std::string endpoint, std::uint32_t index, std::string id,
                               std::string client = "", std::string nickname = "") {
  return {.endpoint = std::move(endpoint),
          .index = index,
          .id = std::move(id),
          .client = std::move(client),
          .nickname = std::move(nickname),
          .metadata = {}};
}

inline ResultRecord MakeResult(std::string content_id, std::string name, std::int64_t rank) {
  ResultRecord r;
  r.rank = rank;
  r.content_id = std::move(content_id);
  r.name = std::move(name);
  return r;
}

}  // namespace marlix::search::testing
