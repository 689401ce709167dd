/*
 * Parses the text lines held by a capture sink into JSON values; the overload taking a message
 * filters the other one's result.
 */
#include "base/log_records_testing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace marlix::testing {

std::vector<nlohmann::json> LogRecords(const CaptureLogSink& sink) {
  std::vector<nlohmann::json> out;
  for (const std::string& line : sink.Lines()) {
    // The false argument turns exceptions off: a bad line gives a discarded value, and the later
    // lines are still read.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      ADD_FAILURE() << "log record is not JSON: " << line;
      continue;
    }
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> LogRecords(const CaptureLogSink& sink, std::string_view msg) {
  std::vector<nlohmann::json> out;
  for (nlohmann::json& j : LogRecords(sink)) {
    // value() throws on anything but an object, so is_object must come first.
    if (j.is_object() && j.value("msg", "") == msg) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace marlix::testing
