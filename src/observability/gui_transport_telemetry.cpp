/*
 * Counts calls, responses, errors and bytes for a fixed set of routes, using atomics and no lock.
 * Each Record method first asks route() for its counters and does nothing if it gets null, so the
 * on/off switch and the index check sit in one place. Start and Stop move the switch and return
 * what Snapshot reads, which WriteJSON turns into text.
 */
#include "observability/gui_transport_telemetry.h"

namespace marlix::observability {
namespace {

// Raises a largest-size counter to `value`; it never falls while recording runs.
void updateGUITransportMaximum(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  std::uint64_t seen = counter.load();
  // A failed exchange reloads `seen` with the current value, so the loop ends when the value is
  // stored or another thread has stored one at least as large.
  while (seen < value && !counter.compare_exchange_weak(seen, value)) {
  }
}

void addBytes(std::atomic<std::uint64_t>& total, std::atomic<std::uint64_t>& max,
              std::uint64_t bytes) {
  // Zero could change neither the total nor the maximum, so both atomic operations are skipped.
  if (bytes == 0) return;
  total.fetch_add(bytes);
  updateGUITransportMaximum(max, bytes);
}

}  // namespace

void WriteJSON(JsonWriter& w, const GUITransportTelemetrySnapshot& s) {
  w.BeginObject();
  w.Key("enabled").Bool(s.Enabled);
  w.Key("routes").BeginArray();
  for (const GUITransportRouteSnapshot& r : s.Routes) {
    w.BeginObject();
    w.Key("name").String(r.Name);
    w.Key("calls").Uint(r.Calls);
    w.Key("responses").Uint(r.Responses);
    w.Key("errors").Uint(r.Errors);
    w.Key("request_bytes").Uint(r.RequestBytes);
    w.Key("response_bytes").Uint(r.ResponseBytes);
    w.Key("max_request_bytes").Uint(r.MaxRequestBytes);
    w.Key("max_response_bytes").Uint(r.MaxResponseBytes);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

GUITransportTelemetrySnapshot GUITransportTelemetry::Start() {
  // Switched off before zeroing, so that a record arriving during the reset finds no route.
  enabled_.store(false);
  for (Route& r : routes_) {
    for (auto* c : {&r.calls, &r.responses, &r.errors, &r.request_bytes, &r.response_bytes,
                    &r.max_request, &r.max_response})
      c->store(0);
  }
  enabled_.store(true);
  return Snapshot();
}

GUITransportTelemetrySnapshot GUITransportTelemetry::Stop() {
  enabled_.store(false);
  return Snapshot();
}

GUITransportTelemetrySnapshot GUITransportTelemetry::Snapshot() const {
  GUITransportTelemetrySnapshot s;
  s.Routes.reserve(kGUITransportRouteCount);
  for (std::size_t i = 0; i < kGUITransportRouteCount; ++i) {
    const Route& r = routes_[i];
    s.Routes.push_back(GUITransportRouteSnapshot{
        .Name = std::string(kGUITransportRouteNames[i]),
        .Calls = r.calls.load(),
        .Responses = r.responses.load(),
        .Errors = r.errors.load(),
        .RequestBytes = r.request_bytes.load(),
        .ResponseBytes = r.response_bytes.load(),
        .MaxRequestBytes = r.max_request.load(),
        .MaxResponseBytes = r.max_response.load(),
    });
  }
  // Read after the counters, so it tells the state of the switch at the end of the copy.
  s.Enabled = enabled_.load();
  return s;
}

GUITransportTelemetry::Route* GUITransportTelemetry::route(std::uint8_t index) {
  // The range check must come before the array is indexed, as callers may pass any 8-bit value.
  if (!enabled_.load() || index >= kGUITransportRouteCount) return nullptr;
  return &routes_[index];
}

void GUITransportTelemetry::RecordCall(std::uint8_t index, std::uint64_t request_bytes) {
  Route* r = route(index);
  if (r == nullptr) return;
  r->calls.fetch_add(1);
  addBytes(r->request_bytes, r->max_request, request_bytes);
}

void GUITransportTelemetry::RecordResponse(std::uint8_t index, std::uint64_t response_bytes) {
  Route* r = route(index);
  if (r == nullptr) return;
  r->responses.fetch_add(1);
  addBytes(r->response_bytes, r->max_response, response_bytes);
}

void GUITransportTelemetry::RecordError(std::uint8_t index) {
  if (Route* r = route(index)) r->errors.fetch_add(1);
}

}  // namespace marlix::observability
