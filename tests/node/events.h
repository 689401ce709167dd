// What a test node tells the test that drives it: one JSON object a line on standard
// output, {"event":"<name>", ...}. The node's log records go to standard error, so the
// two never share a line.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/json_writer.h"

namespace marlix::testnode {

// Thread-safety: Emit is safe from any thread; each event is written and flushed whole.
class EventLog {
 public:
  // Writes to `out`, which must outlive the log.
  explicit EventLog(std::FILE* out) : out_(out) {}
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Writes {"event":`name`} with the members `fields` adds (keys and values, inside the
  // open object).
  void Emit(std::string_view name, const std::function<void(JsonWriter&)>& fields = {});

 private:
  std::FILE* const out_;
  std::mutex mu_;  // one event at a time on out_
};

}  // namespace marlix::testnode
