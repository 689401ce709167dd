// A port mapping on the local Internet gateway, and the interface that makes and removes
// one.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"

namespace marlix::nat {

// One active port mapping. A plain value.
struct Mapping {
  std::string control_url;   // absolute control URL of the gateway service used
  std::string service_type;  // the service type the calls went to
  int external_port = 0;
  int internal_port = 0;
  std::string internal_client;  // this host's LAN IPv4 address
  std::string external_ip;      // the gateway's external address; may be empty

  friend bool operator==(const Mapping&, const Mapping&) = default;
};

// Writes the mapping as a JSON object with the keys control_url, service_type,
// external_port, internal_port, internal_client and external_ip.
void WriteJSON(JsonWriter& w, const Mapping& m);

// Makes and removes TCP port mappings; the mapping manager's view of a gateway.
// Thread-safety: implementations must be safe from any thread.
class Mapper {
 public:
  virtual ~Mapper() = default;
  // Forwards `port` on the gateway (same external and internal port) to this host.
  virtual Result<Mapping> MapTCP(const Context& ctx, int port, std::string_view description) = 0;
  // Removes a mapping that MapTCP made.
  virtual Result<> UnmapTCP(const Context& ctx, const Mapping& mapping) = 0;
};

}  // namespace marlix::nat
