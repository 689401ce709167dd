// A minimal writer of the pprof profile format (profile.proto: a protocol buffer, gzip
// compressed), enough for the diagnostics captures: sample types, samples whose stack is a
// list of named frames, the time of the capture and comments.
//
// Thread-safety: none; a builder belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"

namespace marlix::core::detail {

class PprofBuilder {
 public:
  PprofBuilder();

  // Appends a sample type ("inuse_space", "bytes"); samples carry one value per type, in
  // the order the types were added.
  void AddSampleType(std::string_view type, std::string_view unit);
  // The period type and the sampling period (1: every event, nothing sampled away).
  void SetPeriod(std::string_view type, std::string_view unit, std::int64_t period);
  void SetTime(Time t) { time_ns_ = t.time_since_epoch().count(); }
  void AddComment(std::string_view text);
  // A sample whose stack is `frames`, innermost first, each a function name.
  void AddSample(const std::vector<std::string>& frames, const std::vector<std::int64_t>& values);

  // The encoded message, not compressed.
  Bytes Encode() const;
  // The encoded message, gzip compressed, as pprof files hold it.
  Result<Bytes> EncodeGzip() const;

 private:
  std::int64_t str(std::string_view s);
  std::uint64_t location(const std::string& function);

  std::vector<std::string> strings_;
  std::unordered_map<std::string, std::int64_t> string_index_;
  std::vector<std::pair<std::int64_t, std::int64_t>> sample_types_;
  std::pair<std::int64_t, std::int64_t> period_type_{0, 0};
  std::int64_t period_ = 0;
  std::int64_t time_ns_ = 0;
  std::vector<std::int64_t> comments_;
  struct Sample {
    std::vector<std::uint64_t> locations;
    std::vector<std::int64_t> values;
  };
  std::vector<Sample> samples_;
  // One function and one location per distinct function name; ids from 1.
  std::unordered_map<std::string, std::uint64_t> locations_;
  std::vector<std::int64_t> function_names_;  // string index of function id i+1
};

}  // namespace marlix::core::detail
