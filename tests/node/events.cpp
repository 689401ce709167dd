/*
 * Builds each event line in full before taking the lock, so only the write and flush are
 * serialized; a writer error turns into a fixed bad_event line.
 */
#include "node/events.h"

#include <string>

namespace marlix::testnode {

void EventLog::Emit(std::string_view name, const std::function<void(JsonWriter&)>& fields) {
  JsonWriter w({.indent = 0, .escape_html = false});
  w.BeginObject().Key("event").String(name);
  if (fields) fields(w);
  w.EndObject();
  std::string line = w.error() ? "{\"event\":\"bad_event\"}" : w.Take();
  line.push_back('\n');
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace marlix::testnode
