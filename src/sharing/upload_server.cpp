/*
 * Keeps the books for serving shared files to peers: which connections hold a place, how many
 * transfers run, and what each upload session has done. A serving thread takes a ticket from
 * admitConnection, brackets each wait for a request with beginRequestWait and endRequestWait, and
 * gives the place back with releaseConnection. Connection places are guarded by conn_mu_ and
 * sessions with their priorities by mu_, while transfer slots and totals are atomics that need
 * neither lock. Snapshots copy session state under mu_, then sort it and add the totals after the
 * lock is released, and the JSON writers turn those copies into output.
 */
#include "sharing/upload_server.h"

#include <algorithm>

#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/text.h"
#include "net/conn.h"
#include "sharing/detail/upload_http.h"
#include "sharing/detail/upload_session.h"

namespace marlix::sharing {

namespace detail {

// Adds up the fresh speeds of the requests in flight. With requests 1 and 2 in flight at 1000 and
// 500, and a leftover entry for request 3, the result is 1500 and entry 3 is erased. So this
// changes the session, and the lock must be held even just to read a speed.
double uploadSessionSpeedLocked(uploadSessionState& s, Time now) {
  if (s.in_flight.empty()) {
    // Between two requests of one session nothing is in flight. The last measured speed stands in
    // until it ages past the window, so the figure does not drop to zero in every gap.
    if (s.last_speed_bps > 0 && !IsZero(s.last_speed_at) &&
        now - s.last_speed_at <= kUploadSpeedWindow)
      return s.last_speed_bps;
    return 0;
  }
  double sum = 0;
  for (auto it = s.speeds.begin(); it != s.speeds.end();) {
    if (!s.in_flight.contains(it->first)) {
      it = s.speeds.erase(it);
      continue;
    }
    // A stalled request keeps its entry but adds nothing once its last update is older than the
    // window.
    if (it->second.Bps > 0 && now - it->second.UpdatedAt <= kUploadSpeedWindow)
      sum += it->second.Bps;
    ++it;
  }
  return sum;
}

// Returns a copy that stays valid after the lock is released. Current ranges are rebuilt from
// in_flight rather than taken from the stored session, then ordered by start: requests at 800 and
// 0 come out as 0, 800.
UploadSession cloneUploadSessionLocked(const uploadSessionState& s) {
  UploadSession out = s.session;
  out.CurrentRanges.clear();
  for (const auto& [id, r] : s.in_flight) out.CurrentRanges.push_back(r);
  std::stable_sort(out.CurrentRanges.begin(), out.CurrentRanges.end(),
                   [](const UploadRange& a, const UploadRange& b) { return a.Start < b.Start; });
  return out;
}

// Reduces a session to what the history keeps: peer, priority, speed and ranges are dropped, and
// the client string is replaced by the result of uploadClientVendor.
UploadSession completedUploadHistorySession(const UploadSession& s) {
  UploadSession out = s;
  out.Peer.clear();
  out.Client = uploadClientVendor(s.Client);
  out.Status = "completed";
  out.Priority.clear();
  out.SpeedBps = 0;
  out.Ranges.clear();
  out.CurrentRanges.clear();
  // Snapshots sort by UpdatedAt, so this places a finished upload by its completion time. Without
  // a completion time the last update stands.
  if (!IsZero(out.CompletedAt)) out.UpdatedAt = out.CompletedAt;
  return out;
}

}  // namespace detail

namespace {

// An empty list writes no key at all, so a reader must take a missing key as no ranges.
void writeRanges(JsonWriter& w, std::string_view key, const std::vector<UploadRange>& ranges) {
  if (ranges.empty()) return;
  w.Key(key).BeginArray();
  for (const UploadRange& r : ranges) {
    w.BeginObject().Key("start").Int(r.Start).Key("end").Int(r.End).EndObject();
  }
  w.EndArray();
}

}  // namespace

// Peer, priority, speed, ranges and the partial flag appear only when set. The other fields are
// written even when zero or empty, completed_at of an unfinished upload included.
void WriteUploadSessionJson(JsonWriter& w, const UploadSession& s) {
  w.BeginObject();
  w.Key("id").Uint(s.ID);
  w.Key("file_index").Uint(s.FileIndex);
  w.Key("name").String(s.Name);
  w.Key("sha1").String(s.SHA1);
  w.Key("size").Int(s.Size);
  if (!s.Peer.empty()) w.Key("peer").String(s.Peer);
  w.Key("client").String(s.Client);
  w.Key("status").String(s.Status);
  if (!s.Priority.empty()) w.Key("priority").String(s.Priority);
  w.Key("started_at").Time(s.StartedAt);
  w.Key("updated_at").Time(s.UpdatedAt);
  w.Key("completed_at").Time(s.CompletedAt);
  w.Key("requests").Uint(s.Requests);
  w.Key("sent_bytes").Int(s.SentBytes);
  if (s.SpeedBps != 0) w.Key("speed_bps").Double(s.SpeedBps);
  w.Key("completed_bytes").Int(s.CompletedBytes);
  writeRanges(w, "ranges", s.Ranges);
  writeRanges(w, "current_ranges", s.CurrentRanges);
  if (s.Partial) w.Key("partial").Bool(true);
  w.EndObject();
}

void WriteUploadStatsJson(JsonWriter& w, const UploadStats& s) {
  w.BeginObject();
  w.Key("active").Int(s.Active);
  w.Key("active_requests").Int(s.ActiveRequests);
  w.Key("completed").Uint(s.Completed);
  w.Key("failed").Uint(s.Failed);
  w.Key("uploaded_bytes").Uint(s.UploadedBytes);
  if (s.TotalSpeedBps != 0) w.Key("total_speed_bps").Double(s.TotalSpeedBps);
  w.Key("requests").Uint(s.Requests);
  // A summary carries no sessions, so its output has no such key, just like a full snapshot that
  // found none.
  if (!s.Sessions.empty()) {
    w.Key("sessions").BeginArray();
    for (const UploadSession& session : s.Sessions) WriteUploadSessionJson(w, session);
    w.EndArray();
  }
  w.EndObject();
}

Result<std::unique_ptr<UploadServer>> UploadServer::New(const Library* library, StatsStore* stats,
                                                        Options options) {
  if (library == nullptr) return Fail("shared library is unavailable");
  // The limiter gets the same clock that the constructor stores, so bandwidth pacing and session
  // ages follow one time source. A clock passed in the options is not owned and must outlive the
  // server.
  const Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  auto limiter = bandwidth::Limiter::New(0, clock);
  if (!limiter) return Fail(limiter.error());
  return std::unique_ptr<UploadServer>(
      new UploadServer(library, stats, options, std::move(*limiter)));
}

UploadServer::UploadServer(const Library* library, StatsStore* stats, Options options,
                           std::unique_ptr<bandwidth::Limiter> limiter)
    : library_(library),
      stats_(stats),
      options_(options),
      clock_(options.clock != nullptr ? options.clock : &SystemClock()),
      limiter_(std::move(limiter)),
      stop_(WithCancel(Context::Background())) {}

UploadServer::~UploadServer() = default;

Result<> UploadServer::SetUploadSpeedLimitKiB(int kib) { return limiter_->SetKiB(kib); }

int UploadServer::UploadSpeedLimitKiB() const { return limiter_->KiB(); }

// Lowering the limit cuts off no running transfer. With 5 running and a new limit of 3,
// tryAcquireTransfer refuses until the count has dropped to 2.
Result<> UploadServer::SetMaxConcurrent(int slots) {
  if (slots < 0 || slots > kMaxUploadSlots)
    return Fail("maximum concurrent uploads must be between 0 (unlimited) and 256");
  max_concurrent_.store(slots);
  return {};
}

void UploadServer::SetAlternateLocations(AlternateLocationProvider provider,
                                         AlternateLocationSink sink) {
  // Both hooks change under one lock, so hooks() cannot return the provider of one call paired
  // with the sink of another.
  WriterMutexLock lock(hooks_mu_);
  hooks_.alt_get = std::move(provider);
  hooks_.alt_put = std::move(sink);
}

void UploadServer::SetPartialFileProvider(PartialFileProvider provider) {
  WriterMutexLock lock(hooks_mu_);
  hooks_.partial_get = std::move(provider);
}

// Returns a copy, so callbacks can run without hooks_mu_ held and a slow one does not block a
// setter.
UploadServer::Hooks UploadServer::hooks() const {
  ReaderMutexLock lock(hooks_mu_);
  return hooks_;
}

// Takes a slot without a lock. Each true result must be matched by one releaseTransfer, and a
// false result by none.
bool UploadServer::tryAcquireTransfer() {
  for (;;) {
    std::int64_t active = active_transfers_.load();
    const std::int64_t limit = max_concurrent_.load();
    if (limit > 0 && active >= limit) return false;
    // Succeeds only if the count is still the one just checked. Two threads that both see 2 of 3
    // slots used cannot both take the last: the loser loops, reads 3 and is refused. The weak form
    // may also fail without cause, which costs one more round.
    if (active_transfers_.compare_exchange_weak(active, active + 1)) return true;
  }
}

void UploadServer::releaseTransfer() { active_transfers_.fetch_sub(1); }

// Gives a new connection a place, displacing another one when the table is full. The ticket in the
// result is the handle for all later calls, and a refused connection gets none and has nothing to
// release.
UploadServer::ConnPlace UploadServer::admitConnection(const std::string& host, net::Conn* conn) {
  MutexLock lock(conn_mu_);
  if (stopped_) return {Admission::kStopped};
  // Checked before any displacement, so an address already at its own bound cannot push out
  // somebody else.
  auto held = conns_by_host_.find(host);
  if (held != conns_by_host_.end() && held->second >= options_.max_connections_per_address)
    return {Admission::kOverBound};
  if (static_cast<int>(conns_.size()) >= options_.max_connections) {
    // A place held by a request still on its way (a slow client, or a slow-request flood)
    // goes to the newcomer: among the waiting, one of the address that holds the most
    // places gives way, the one that has waited longest. A flood's addresses hold several
    // places each, so a lone client slow to send on a busy machine is not the one to go.
    // Places whose request is being answered are kept.
    auto victim = conns_.end();
    int victim_held = 0;
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (!it->second.waiting) continue;
      const auto n = conns_by_host_.find(it->second.host);
      const int held_by_host = n == conns_by_host_.end() ? 0 : n->second;
      // Suppose address A holds three places, waiting with orders 7 and 4, and B holds one with
      // order 2. B may be picked first, but A's count of 3 beats 1, and among A's places order 4
      // beats 7, so that one goes.
      if (victim == conns_.end() || held_by_host > victim_held ||
          (held_by_host == victim_held && it->second.wait_order < victim->second.wait_order)) {
        victim = it;
        victim_held = held_by_host;
      }
    }
    if (victim == conns_.end()) {
      // Every place is being answered. An address holding none still gets one, from the
      // address holding the most (two or more), its oldest connection: a flood of slow
      // readers from many addresses cannot shut a lone client out of every place.
      const auto own = conns_by_host_.find(host);
      if (own == conns_by_host_.end() || own->second == 0) {
        for (auto it = conns_.begin(); it != conns_.end(); ++it) {
          const auto n = conns_by_host_.find(it->second.host);
          const int held_by_host = n == conns_by_host_.end() ? 0 : n->second;
          // Requiring two or more leaves the losing address at least one place. The strict
          // comparison keeps the earliest connection when counts tie.
          if (held_by_host >= 2 && held_by_host > victim_held) {
            victim = it;  // the map is in ticket order: the first seen is the oldest
            victim_held = held_by_host;
          }
        }
      }
      if (victim == conns_.end()) return {Admission::kOverBound};
    }
    // Only wakes the serving thread, which still owns the connection; off the list, it
    // ends quietly.
    (void)victim->second.conn->Close();
    // The count is lowered here, before the erase, because the host name is read from the entry.
    // The displaced thread's later releaseConnection finds no ticket and so does not lower it
    // twice.
    auto n = conns_by_host_.find(victim->second.host);
    if (n != conns_by_host_.end() && --n->second <= 0) conns_by_host_.erase(n);
    conns_.erase(victim);
    displaced_connections_.fetch_add(1);
  }
  // Tickets only grow, so the order of the map is the order of arrival, which the search for the
  // oldest connection relies on.
  const std::uint64_t ticket = next_conn_ticket_++;
  // Not displaced before its serving thread has started to wait for its request: under a
  // burst, places go to connections that have been read, not to each newcomer in turn.
  conns_.emplace(ticket, servedConn{host, conn});
  ++conns_by_host_[host];
  return {Admission::kAdmitted, ticket};
}

// False means the connection was displaced and its thread should finish. Each wait draws a new
// order number, so a reused connection is ranked by its current wait, not by its age.
bool UploadServer::beginRequestWait(std::uint64_t ticket) {
  MutexLock lock(conn_mu_);
  auto it = conns_.find(ticket);
  if (it == conns_.end()) return false;
  it->second.waiting = true;
  it->second.wait_order = next_wait_order_++;
  return true;
}

// From here on the place is no longer among the first to be displaced. False means it was taken
// during the wait, so the request must not be answered.
bool UploadServer::endRequestWait(std::uint64_t ticket) {
  MutexLock lock(conn_mu_);
  auto it = conns_.find(ticket);
  if (it == conns_.end()) return false;
  it->second.waiting = false;
  return true;
}

int UploadServer::OpenConnections() const {
  MutexLock lock(conn_mu_);
  return static_cast<int>(conns_.size());
}

int UploadServer::WaitingConnections() const {
  MutexLock lock(conn_mu_);
  return static_cast<int>(
      std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return c.second.waiting; }));
}

// An unknown ticket is ignored, which lets a serving thread call this on every exit, displaced or
// not. Host entries are erased at zero, so the map does not grow with every address ever seen.
void UploadServer::releaseConnection(std::uint64_t ticket) {
  MutexLock lock(conn_mu_);
  auto it = conns_.find(ticket);
  if (it == conns_.end()) return;
  auto n = conns_by_host_.find(it->second.host);
  if (n != conns_by_host_.end() && --n->second <= 0) conns_by_host_.erase(n);
  conns_.erase(it);
}

void UploadServer::Stop() {
  // First, so a serving thread woken by the closes below already sees the stop.
  stop_.second();
  // Closing only wakes the serving thread (which still owns the connection): it is safe
  // under the lock, and the lock keeps every listed connection alive meanwhile.
  MutexLock lock(conn_mu_);
  if (stopped_) return;
  // Set under the lock that admitConnection takes, so a connection is either listed in time to be
  // closed below or refused. Entries stay listed until their own threads release them.
  stopped_ = true;
  for (const auto& [ticket, c] : conns_) (void)c.conn->Close();
}

bandwidth::Priority UploadServer::uploadPriority(const std::string& file_key) const {
  if (file_key.empty()) return bandwidth::Priority::kNormal;
  MutexLock lock(mu_);
  auto it = priorities_.find(file_key);
  return it == priorities_.end() ? bandwidth::Priority::kNormal : it->second;
}

// Changes the priority in memory first, then saves it, and puts the old value back if the save
// fails. On success it returns the name that PriorityString gives for the parsed value, not the
// caller's text.
Result<std::string> UploadServer::SetUploadPriority(std::string_view sha1, std::int64_t size,
                                                    std::string_view text) {
  File id;
  id.SHA1 = std::string(sha1);
  id.Size = size;
  const std::string key = sharedFileKey(id);
  if (key.empty()) return Fail("upload file identity is invalid");
  auto priority = bandwidth::ParsePriority(text);
  if (!priority) return Fail(priority.error());
  const std::string name(bandwidth::PriorityString(*priority));

  auto apply = [&](bandwidth::Priority p) REQUIRES(mu_) {
    // With mu_ held: the stored value and every live session of the file.
    if (p == bandwidth::Priority::kNormal) {
      // Normal is stored as absence, matching uploadPriority, which reads a missing key as normal.
      priorities_.erase(key);
    } else {
      priorities_[key] = p;
    }
    for (auto& [session_key, s] : active_) {
      if (sharedFileKey(s->file) == key) s->session.Priority = bandwidth::PriorityString(p);
    }
  };

  // Taken before mu_ and held through save and rollback, so a second change cannot slip in between
  // and be undone by this one's rollback. mu_ itself is let go before the save.
  MutexLock write_lock(priority_write_mu_);
  bandwidth::Priority before = bandwidth::Priority::kNormal;
  {
    MutexLock lock(mu_);
    if (auto it = priorities_.find(key); it != priorities_.end()) before = it->second;
    const bool live = std::any_of(active_.begin(), active_.end(), [&](const auto& entry) {
      return sharedFileKey(entry.second->file) == key;
    });
    // Only a file with a session in active_ can be changed. One that has moved to recent_ or the
    // history is refused before anything is stored.
    if (!live) return Fail("upload is no longer active");
    apply(*priority);
  }
  if (auto saved = persistPriorities(); !saved) {
    MutexLock lock(mu_);
    // If the file had no entry before, this erases the new one, and its live sessions show normal
    // again.
    apply(before);
    return Fail(saved.error());
  }
  return name;
}

// Moves idle sessions that have gone quiet from active_ to recent_. A session with a request in
// flight stays, however old its last update.
void UploadServer::pruneStaleLocked(Time now) {
  for (auto it = active_.begin(); it != active_.end();) {
    detail::uploadSessionState& s = *it->second;
    if (s.in_flight.empty() && s.session.UpdatedAt <= now - kUploadSessionStaleAfter) {
      s.session.Status = "interrupted";
      // Copied before the erase, which may destroy the state behind s. Inserting at the front
      // means the resize below drops those retired longest ago.
      recent_.insert(recent_.begin(), detail::cloneUploadSessionLocked(s));
      it = active_.erase(it);
    } else {
      ++it;
    }
  }
  if (recent_.size() > kMaxRecentUploadSessions) recent_.resize(kMaxRecentUploadSessions);
}

// Both public forms come through here, so even a summary retires stale sessions.
UploadStats UploadServer::snapshot(bool with_sessions) {
  const Time now = clock_->Now();
  UploadStats out;
  {
    MutexLock lock(mu_);
    pruneStaleLocked(now);
    const Time cutoff = now - kUploadSessionListWindow;
    for (auto& [key, s] : active_) {
      const bool busy = !s->in_flight.empty();
      if (busy) ++out.Active;
      // An idle session past the list window is left out of both the list and the total speed,
      // though it stays in active_ until it is stale.
      if (!busy && s->session.UpdatedAt < cutoff) continue;
      const double speed = detail::uploadSessionSpeedLocked(*s, now);
      // An idle session can still add its last speed, so the total may be above zero while Active
      // is 0.
      out.TotalSpeedBps += speed;
      if (with_sessions) {
        UploadSession copy = detail::cloneUploadSessionLocked(*s);
        copy.SpeedBps = speed;
        out.Sessions.push_back(std::move(copy));
      }
    }
    if (with_sessions) {
      // Sessions dropped for staleness stay visible as "interrupted".
      out.Sessions.insert(out.Sessions.end(), recent_.begin(), recent_.end());
      out.Sessions.insert(out.Sessions.end(), history_.begin(), history_.end());
    }
  }
  // Newest first. At equal times the stable sort keeps live sessions ahead of recent ones, and
  // those ahead of the history.
  std::stable_sort(
      out.Sessions.begin(), out.Sessions.end(),
      [](const UploadSession& a, const UploadSession& b) { return a.UpdatedAt > b.UpdatedAt; });
  // These counters are read after mu_ is released, so they may be slightly ahead of the sessions
  // listed. ActiveRequests counts requests, while Active counts sessions with at least one in
  // flight.
  out.ActiveRequests = active_requests_.load();
  out.Completed = completed_.load();
  out.Failed = failed_.load();
  out.UploadedBytes = bytes_.load();
  out.Requests = requests_.load();
  return out;
}

UploadStats UploadServer::Snapshot() { return snapshot(true); }

UploadStats UploadServer::Summary() { return snapshot(false); }

}  // namespace marlix::sharing
