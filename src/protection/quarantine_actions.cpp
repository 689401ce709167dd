#include "protection/quarantine_actions.h"

namespace marlix::protection {
namespace {

// Goes through the process-wide functions on every call, so the shared quarantine is made
// (and its file found) only when an enforcement first needs it.
class processQuarantine final : public QuarantineActions {
 public:
  bool HasConnectedIP(std::string_view ip) override { return quarantine::HasConnectedIP(ip); }
  Result<quarantine::Record> Apply(const quarantine::Evidence& evidence) override {
    return quarantine::Apply(evidence);
  }
  int DisconnectIP(std::string_view ip) override { return quarantine::DisconnectIP(ip); }
  Result<quarantine::Record> AddClosedStreams(std::string_view ip, std::int64_t count) override {
    return quarantine::AddClosedStreams(ip, count);
  }
};

}  // namespace

QuarantineActions& ProcessQuarantine() {
  static processQuarantine instance;
  return instance;
}

}  // namespace marlix::protection
