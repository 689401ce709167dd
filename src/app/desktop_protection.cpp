// The page's protection lists and the bridge's hand-applied ban.
#include <fmt/format.h>

#include "app/desktop_app.h"
#include "app/detail/page_operations.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "protection/records.h"
#include "quarantine/quarantine.h"

namespace marlix::app {

// Checks the request step by step and changes nothing until Apply, so a refused request leaves no
// ban and closes no connection. The page's operations do not offer this method.
Result<quarantine::Record> DesktopApp::ApplyDirectOriginQuarantine(
    const DirectOriginQuarantineRequest& request) {
  if (request.hops != 0)
    return Fail("refusing quarantine: only direct Hops=0 evidence may trigger enforcement");
  auto ip = normalizeQuarantineIP(request.ip);
  if (!ip) return Fail("invalid direct origin IP", ip.error());
  // The endpoint is optional and a blank one is skipped. One that is given must carry the same
  // address, so a record cannot pair one peer's IP with another's endpoint.
  if (!TrimSpace(request.endpoint).empty()) {
    auto endpoint_ip = quarantineEndpointIP(request.endpoint);
    if (!endpoint_ip) return Fail("invalid direct origin endpoint", endpoint_ip.error());
    if (*endpoint_ip != *ip)
      return Fail("refusing quarantine: endpoint IP does not match direct origin IP");
  }
  quarantine::Quarantine* register_ = core_->QuarantineRegister();
  if (register_ == nullptr || !register_->HasConnectedIP(*ip))
    return Fail("refusing quarantine: exact IP is not a currently tracked direct TCP neighbor");
  // Has to precede the divisions below: it turns away too short a watch or too few queries, such
  // as 9.99 minutes or 299 queries in the tests, so neither divisor is zero.
  auto reason = directOriginEvidenceReason(request);
  if (!reason) return Fail(reason.error());

  quarantine::Evidence evidence;
  evidence.IP = *ip;
  evidence.Endpoint = std::string(TrimSpace(request.endpoint));
  evidence.Hops = 0;
  evidence.TriggerReason = *reason;
  evidence.ObservedMinutes = request.observed_minutes;
  evidence.Queries = request.queries;
  evidence.Filtered = request.filtered;
  evidence.Abusive = request.abusive;
  evidence.Spam = request.spam;
  evidence.QueriesPerMin = static_cast<double>(request.queries) / request.observed_minutes;
  // The cast comes before the multiplication so that the fraction survives: 80 of 300 gives 26.67,
  // where integer division would give 26.
  evidence.FilteredPercent =
      static_cast<double>(request.filtered) * 100 / static_cast<double>(request.queries);
  auto record = register_->Apply(evidence);
  if (!record) return Fail(record.error());
  // Connections are closed only once the ban is recorded, so a failed Apply leaves them open. The
  // record returned then is the one with the new count, since the one from Apply predates the
  // closing. An error from AddClosedStreams concerns the count alone: by then the ban has been
  // applied and the connections closed.
  if (const int closed = register_->DisconnectIP(*ip); closed > 0) {
    auto counted = register_->AddClosedStreams(*ip, closed);
    if (!counted) return Fail("persist quarantine enforcement count", counted.error());
    return *counted;
  }
  return *record;
}

Result<std::vector<quarantine::Record>> DesktopApp::ListActiveDirectOriginQuarantines() {
  // Under other views the answer is an empty list and not an error, and the register is not read
  // at all.
  if (const std::string view = page_.View(); view != "stats" && view != "network-diagnostics")
    return std::vector<quarantine::Record>{};
  quarantine::Quarantine* register_ = core_->QuarantineRegister();
  if (register_ == nullptr) return std::vector<quarantine::Record>{};
  auto active = register_->Active();
  if (!active) return Fail(active.error());
  // Keeps the front of the list in the order Active returned it.
  if (active->size() > kDirectOriginListCap) active->resize(kDirectOriginListCap);
  return active;
}

std::vector<protection::ObservedOriginDiagnostic> DesktopApp::ListObservedDirectOriginIPs() {
  return core_->ObservedDirectOriginIPs(protection::kDisplayMinRiskPercent, kDirectOriginListCap);
}

// The lists only: the hand-applied ban is not offered (see ApplyDirectOriginQuarantine).
void DesktopApp::appendProtectionOperations(std::vector<shell::Operation>& ops) {
  using namespace detail;
  ops.push_back({"ListActiveDirectOriginQuarantines", 0, [this](const Args&) -> Result<JsonText> {
                   auto active = ListActiveDirectOriginQuarantines();
                   if (!active) return Fail(active.error());
                   JsonWriter w;
                   w.BeginArray();
                   for (const auto& r : *active) WriteDirectOriginQuarantineRecord(w, r);
                   w.EndArray();
                   return JsonText::From(w);
                 }});
  ops.push_back({"ListObservedDirectOriginIPs", 0, [this](const Args&) -> Result<JsonText> {
                   JsonWriter w;
                   w.BeginArray();
                   for (const auto& o : ListObservedDirectOriginIPs())
                     protection::WriteObservedOrigin(w, o);
                   w.EndArray();
                   return JsonText::From(w);
                 }});
}

}  // namespace marlix::app
