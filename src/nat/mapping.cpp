/*
 * Writes a Mapping as JSON in a fixed key order that a test compares as exact text; empty or zero
 * fields are written too.
 */
#include "nat/mapping.h"

namespace marlix::nat {

void WriteJSON(JsonWriter& w, const Mapping& m) {
  w.BeginObject();
  w.Key("control_url").String(m.control_url);
  w.Key("service_type").String(m.service_type);
  w.Key("external_port").Int(m.external_port);
  w.Key("internal_port").Int(m.internal_port);
  w.Key("internal_client").String(m.internal_client);
  w.Key("external_ip").String(m.external_ip);
  w.EndObject();
}

}  // namespace marlix::nat
