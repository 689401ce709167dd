// Reading a test node's events and log records (tests/node) from its captured output, for
// the lab tests.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "lab/process.h"

namespace marlix::testnode {

using Event = nlohmann::json;
using EventPredicate = std::function<bool(const Event&)>;

// The events a node printed so far (its log lines are skipped).
inline std::vector<Event> Events(const lab::Process& p) {
  std::vector<Event> out;
  const std::string text = p.Output();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (!line.starts_with("{\"event\":")) continue;
    Event j = Event::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

inline std::vector<Event> EventsNamed(const lab::Process& p, std::string_view name) {
  std::vector<Event> out;
  for (Event& e : Events(p)) {
    if (e.value("event", "") == name) out.push_back(std::move(e));
  }
  return out;
}

// The first event for which `pred` holds, waiting up to `timeout`.
inline std::optional<Event> WaitForEvent(const lab::Process& p, const EventPredicate& pred,
                                         Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const Event& e : Events(p)) {
      if (pred(e)) return e;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Events named `name` for which `more` (when given) holds too.
inline EventPredicate Is(std::string_view name, EventPredicate more = nullptr) {
  return [name = std::string(name), more](const Event& e) {
    return e.value("event", "") == name && (!more || more(e));
  };
}

inline bool StartsWith(const Event& value, std::string_view prefix) {
  return value.is_string() && value.get<std::string>().starts_with(prefix);
}

// The log records named `msg` a node wrote so far (standard error, beside its events).
inline std::vector<Event> LogRecords(const lab::Process& p, std::string_view msg) {
  std::vector<Event> out;
  std::istringstream lines(p.Output());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("{\"event\":")) continue;
    Event j = Event::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.value("msg", "") == msg)
      out.push_back(std::move(j));
  }
  return out;
}

}  // namespace marlix::testnode
