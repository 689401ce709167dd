// A live upload session and a payload request's handle, internal to the upload server.
//
// Thread-safety: plain values, guarded by the server's session lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/clock.h"
#include "sharing/library.h"
#include "sharing/upload_server.h"

namespace marlix::sharing::detail {

struct uploadSpeedSample {
  double Bps = 0;
  Time UpdatedAt{};
};

struct uploadSessionState {
  UploadSession session;  // the fields the views show
  std::string key;
  File file;  // for a file still downloading only name, path, size and SHA-1
  std::map<std::uint64_t, UploadRange> in_flight;  // by request ID
  std::map<std::uint64_t, uploadSpeedSample> speeds;
  double last_speed_bps = 0;
  Time last_speed_at{};
  bool partial = false;
};

struct TransferHandle {
  std::string session_key;
  std::string file_key;
  std::uint64_t request_id = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// The session's current speed at `now`: the sum of the fresh samples of requests in
// flight, or the last finished request's speed for kUploadSpeedWindow after it. Drops the
// samples of requests no longer in flight.
double uploadSessionSpeedLocked(uploadSessionState& s, Time now);
// A detached copy; CurrentRanges holds the ranges in flight sorted by start.
UploadSession cloneUploadSessionLocked(const uploadSessionState& s);
// The history form: no peer, priority, speed or ranges; the client's product token; status
// "completed"; the update time is the completion time when there is one.
UploadSession completedUploadHistorySession(const UploadSession& s);

}  // namespace marlix::sharing::detail
