// The server's inbound-diagnostics part: the last kInboundDiagnosticsLimit events of the
// connections that reached the port, oldest first.
//
// Thread-safety: every method is safe from any thread. mu_ guards the events and is a leaf
// lock: nothing is held when it is taken, and nothing is taken under it.
#pragma once

#include <deque>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "ultrapeer/snapshot.h"

namespace marlix::ultrapeer::detail {

class InboundLog {
 public:
  // Server::recordInboundDiagnostic, at `at`.
  void Record(Time at, std::string_view address, std::string_view role, std::string_view user_agent,
              std::string_view outcome, std::string_view reason) EXCLUDES(mu_);
  // A copy of the events, oldest first.
  std::vector<InboundDiagnosticEvent> Events() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::deque<InboundDiagnosticEvent> events_ GUARDED_BY(mu_);
};

}  // namespace marlix::ultrapeer::detail
