// What the Stats view and the network diagnostics tab fetch apart from the status poll: the
// traffic counters, the GUESS client's statistics, the census and (for experts who switched
// it on, in the diagnostics tab only) the search monitor.
//
// Thread-safety: plain values; the functions keep no state.
#pragma once

#include <vector>

#include "census/records.h"
#include "guess/records.h"
#include "observability/records.h"

namespace marlix {
class JsonWriter;
}

namespace marlix::app {

struct GUINetworkActivity {
  observability::Stats stats;
  guess::Stats guess;
  // "unavailable" and zeros when the core has no census state.
  census::NetworkCensusSnapshot census;
  std::vector<observability::SearchEvent> searches;  // newest first; empty unless shown
};

// The census of a core without census state.
census::NetworkCensusSnapshot UnavailableNetworkCensus();

// {"stats", "guess", "census", "searches"}: times as Unix seconds, the census without its
// probe-failure and 593 counters and cooldown, and without "limit_reason" and "last_error"
// when they are empty.
void WriteGUINetworkActivity(JsonWriter& w, const GUINetworkActivity& a);

}  // namespace marlix::app
