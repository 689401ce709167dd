// What an enforcement needs of the process-wide quarantine, as one small interface, so
// the detector's decisions can be tested against a fake while production binds the real
// quarantine.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "quarantine/quarantine.h"
#include "quarantine/record.h"

namespace marlix::protection {

// The calling sequence of an enforcement: HasConnectedIP, Apply, DisconnectIP, then
// AddClosedStreams when at least one connection was closed.
// Thread-safety: implementations are called from enforcement tasks, several at once.
class QuarantineActions {
 public:
  virtual ~QuarantineActions() = default;
  // True when a live tracked connection comes from `ip`.
  virtual bool HasConnectedIP(std::string_view ip) = 0;
  virtual Result<quarantine::Record> Apply(const quarantine::Evidence& evidence) = 0;
  // Closes every tracked connection from `ip`; returns how many it closed.
  virtual int DisconnectIP(std::string_view ip) = 0;
  virtual Result<quarantine::Record> AddClosedStreams(std::string_view ip, std::int64_t count) = 0;
};

// The actions of one quarantine instance (tests build their own on a temporary file).
// Thread-safety: as the quarantine, safe from any thread.
class QuarantineBinding final : public QuarantineActions {
 public:
  // `q` must outlive the binding.
  explicit QuarantineBinding(quarantine::Quarantine& q) : q_(q) {}
  bool HasConnectedIP(std::string_view ip) override { return q_.HasConnectedIP(ip); }
  Result<quarantine::Record> Apply(const quarantine::Evidence& evidence) override {
    return q_.Apply(evidence);
  }
  int DisconnectIP(std::string_view ip) override { return q_.DisconnectIP(ip); }
  Result<quarantine::Record> AddClosedStreams(std::string_view ip, std::int64_t count) override {
    return q_.AddClosedStreams(ip, count);
  }

 private:
  quarantine::Quarantine& q_;
};

// The process-wide quarantine (quarantine::Default(), made at its first use, not here).
// Lives for the whole process.
QuarantineActions& ProcessQuarantine();

}  // namespace marlix::protection
