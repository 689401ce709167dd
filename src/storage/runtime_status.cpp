/*
 * Turns a RuntimeStatus into the JSON text of the status file and back. The two directions are
 * free functions that share no state: encoding writes the fields by hand in a fixed order,
 * decoding parses the whole text first and then fetches each field by its key. Because a missing
 * key is not an error, a key renamed on one side only would read back as zero without a complaint,
 * so the two lists have to change together.
 */
#include "storage/runtime_status.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/timefmt.h"

namespace marlix::storage {

void RuntimeStatus::SetShutdownTimeout(Duration timeout) {
  ShutdownTimeout = FormatDuration(timeout);
  // The cast drops what is left below a millisecond, so 1500us gives the text "1.5ms" but the
  // number 1.
  ShutdownTimeoutMS = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
}

Result<std::string> EncodeRuntimeStatus(const RuntimeStatus& s) {
  JsonWriter w(JsonWriterOptions{.indent = 2});
  w.BeginObject();
  w.Key("state").String(s.State);
  w.Key("pid").Int(s.PID);
  w.Key("started_at").Time(s.StartedAt);
  w.Key("updated_at").Time(s.UpdatedAt);
  w.Key("active_workers").Int(s.ActiveWorkers);
  w.Key("shutdown_timeout").String(s.ShutdownTimeout);
  w.Key("shutdown_timeout_ms").Int(s.ShutdownTimeoutMS);
  w.Key("known_peers").Int(s.KnownPeers);
  w.Key("connecting_peers").Int(s.ConnectingPeers);
  w.Key("connected_peers").Int(s.ConnectedPeers);
  w.Key("connection_attempts").Uint(s.ConnectionAttempts);
  w.Key("successful_handshakes").Uint(s.SuccessfulHandshakes);
  w.Key("reconnects").Uint(s.Reconnects);
  w.Key("bootstrap_enabled").Bool(s.BootstrapEnabled);
  w.Key("bootstrap_in_flight").Bool(s.BootstrapInFlight);
  w.Key("bootstrap_attempts").Uint(s.BootstrapAttempts);
  w.Key("bootstrap_successes").Uint(s.BootstrapSuccesses);
  w.Key("bootstrap_candidates").Uint(s.BootstrapCandidates);
  w.Key("last_bootstrap_at").Time(s.LastBootstrapAt);
  // An absent error text decodes to an empty one, so leaving out these two keys loses nothing on
  // the way back.
  if (!s.LastBootstrapError.empty()) w.Key("last_bootstrap_error").String(s.LastBootstrapError);
  if (!s.LastError.empty()) w.Key("last_error").String(s.LastError);
  w.EndObject();
  // One check after the last field, before the text is taken, so a document with a failed value is
  // not handed out.
  if (w.error()) return Fail(*w.error());
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

Result<RuntimeStatus> DecodeRuntimeStatus(std::string_view text) {
  nlohmann::json doc;
  try {
    // The parser reports malformed text by throwing; it is caught here so that the caller gets an
    // ordinary error.
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  RuntimeStatus s;
  // A bare "null" is treated like an object with no keys and gives the default record.
  if (doc.is_null()) return s;
  if (!doc.is_object()) return Fail("document: want an object");
  // The braced list runs every read, in the order written, before the loop looks at the first
  // result. With several bad fields the error is therefore that of the earliest in the list: a bad
  // pid hides a bad last_error.
  for (auto r : {ReadJsonText(doc, "state", s.State),
                 ReadJsonInt(doc, "pid", s.PID),
                 ReadJsonTime(doc, "started_at", s.StartedAt),
                 ReadJsonTime(doc, "updated_at", s.UpdatedAt),
                 ReadJsonInt(doc, "active_workers", s.ActiveWorkers),
                 ReadJsonText(doc, "shutdown_timeout", s.ShutdownTimeout),
                 ReadJsonInt(doc, "shutdown_timeout_ms", s.ShutdownTimeoutMS),
                 ReadJsonInt(doc, "known_peers", s.KnownPeers),
                 ReadJsonInt(doc, "connecting_peers", s.ConnectingPeers),
                 ReadJsonInt(doc, "connected_peers", s.ConnectedPeers),
                 ReadJsonInt(doc, "connection_attempts", s.ConnectionAttempts),
                 ReadJsonInt(doc, "successful_handshakes", s.SuccessfulHandshakes),
                 ReadJsonInt(doc, "reconnects", s.Reconnects),
                 ReadJsonBool(doc, "bootstrap_enabled", s.BootstrapEnabled),
                 ReadJsonBool(doc, "bootstrap_in_flight", s.BootstrapInFlight),
                 ReadJsonInt(doc, "bootstrap_attempts", s.BootstrapAttempts),
                 ReadJsonInt(doc, "bootstrap_successes", s.BootstrapSuccesses),
                 ReadJsonInt(doc, "bootstrap_candidates", s.BootstrapCandidates),
                 ReadJsonTime(doc, "last_bootstrap_at", s.LastBootstrapAt),
                 ReadJsonText(doc, "last_bootstrap_error", s.LastBootstrapError),
                 ReadJsonText(doc, "last_error", s.LastError)}) {
    if (!r) return Fail(r.error());
  }
  return s;
}

}  // namespace marlix::storage
