/*
 * Turns each reported inbound connection into a trimmed event in a bounded queue, where the oldest
 * makes room for the newest, and hands readers a copy.
 */
#include "ultrapeer/detail/inbound_log.h"

#include <string>
#include <utility>

#include "base/text.h"
#include "netmode/mode.h"
#include "ultrapeer/server.h"

namespace marlix::ultrapeer::detail {

namespace {

// `s` trimmed and cut to its first `max` bytes.
std::string trimCutDiagnostic(std::string_view s, std::size_t max) {
  s = TrimSpace(s);
  // Cutting after the trim keeps leading blanks from using up the limit: with `max` 3, "  abcd"
  // gives "abc".
  if (s.size() > max) s = s.substr(0, max);
  return std::string(s);
}

}  // namespace

void InboundLog::Record(Time at, std::string_view address, std::string_view role,
                        std::string_view user_agent, std::string_view outcome,
                        std::string_view reason) {
  InboundDiagnosticEvent e;
  e.At = at;
  e.Address = std::string(TrimSpace(address));
  e.UserAgent = trimCutDiagnostic(user_agent, kDiagnosticUserAgentMaxBytes);
  e.Role = std::string(TrimSpace(role));
  e.Outcome = std::string(TrimSpace(outcome));
  e.Reason = trimCutDiagnostic(reason, kDiagnosticReasonMaxBytes);
  // An empty address leaves the family unset.
  if (!e.Address.empty()) e.AddressFamily = std::string(netmode::FamilyOfEndpoint(e.Address));
  // The event's strings are built before locking, so writers and readers wait only for the queue
  // work.
  MutexLock lock(mu_);
  while (events_.size() >= kInboundDiagnosticsLimit) events_.pop_front();
  events_.push_back(std::move(e));
}

std::vector<InboundDiagnosticEvent> InboundLog::Events() const {
  MutexLock lock(mu_);
  // The copy is complete before `lock` is released on return.
  return {events_.begin(), events_.end()};
}

}  // namespace marlix::ultrapeer::detail
