// The upload server: serves shared files, and verified chunks of files still downloading,
// over HTTP on the Gnutella listening port, and keeps the bookkeeping around the transfers:
// upload slots, its own upload limiter, per-file upload priorities (upload-priorities.json),
// the live upload sessions, the history of completed uploads (completed-uploads.json) and
// the counters the views show.
//
// An upload session gathers every payload request for one file from one host and one
// client program, over any number of connections: its key is the file key, "|", the host
// in lower case, "|" and the User-Agent in lower case. A whole-file session completes when
// the union of its finished ranges covers the file; a session of a file still downloading
// never completes, its history entry is refreshed after each chunk (the file rewritten at
// most once per interval for such refreshes); a session that stays quiet for 30 minutes is
// dropped as "interrupted".
//
// Files: upload_server.cpp (settings, priorities, slots, sessions and views),
// upload_history.cpp (the two state files), upload_transfer.cpp (files, ranges, partial
// files and accounting), upload_requests.cpp (the request loop and look-ups).
//
// Thread-safety: every public method is safe from any thread. Lock order: history_write_mu_
// and priority_write_mu_ are each taken before mu_; hooks_mu_ is never held together with
// mu_; no lock is held during network or disk I/O (the two write locks excepted, which
// serialise the writes of their file), while waiting on the limiter or while a hook runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bandwidth/limiter.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "sharing/library.h"
#include "sharing/records.h"
#include "sharing/stats_store.h"

namespace marlix {
class JsonWriter;
namespace net {
class BufferedReader;
class Conn;
}  // namespace net
}  // namespace marlix

namespace marlix::sharing {

// The program's agent text, sent in "Server" on every answer with header lines.
inline constexpr std::string_view kUploadServerAgent = "Marlix/1.0.2";
// Upload slot limits SetMaxConcurrent accepts (0 = unlimited).
inline constexpr int kMaxUploadSlots = 256;
// Alternate locations taken from a request and offered in an answer.
inline constexpr int kMaxUploadAlternateLocations = 10;
// Sessions dropped for staleness kept for the view.
inline constexpr std::size_t kMaxRecentUploadSessions = 64;
// Completed-upload history entries kept (newest first); older ones are dropped.
inline constexpr std::size_t kMaxCompletedUploadHistory = 1000;
// The refreshed history entries of files still downloading, served chunk by chunk, share
// one rewrite of the history file within this time; completions and removals are written
// at once.
inline constexpr Duration kUploadHistoryWriteInterval = std::chrono::seconds(5);
// A live session with nothing in flight and no update for this long is dropped.
inline constexpr Duration kUploadSessionStaleAfter = std::chrono::minutes(30);
// A listed session's last update is at most this old (or it has a request in flight).
inline constexpr Duration kUploadSessionListWindow = std::chrono::seconds(30);
// A speed sample counts for this long after its block.
inline constexpr Duration kUploadSpeedWindow = std::chrono::seconds(3);
// Connections served at once, overall and from one address. Each holds a thread. Beyond
// the per-address bound a new connection is closed at once. At the overall bound it takes
// the place of a connection waiting for a request it has not finished sending (of the
// address holding the most places, the one that has waited longest), and is closed only
// when every connection is being answered.
inline constexpr int kMaxUploadConnections = 128;
inline constexpr int kMaxUploadConnectionsPerAddress = 4;

// A chunk of a file still downloading whose SHA-256 was verified.
struct PartialChunk {
  int Index = 0;
  std::int64_t Start = 0;  // inclusive byte offsets in the file
  std::int64_t End = 0;
  std::string SHA256;  // lower-case hexadecimal of the chunk's bytes
};

// A file still downloading as the sharing side sees it.
struct PartialFile {
  std::string Path;       // the part file on disk
  std::string Name;       // the name it will be published under
  std::string SHA1;       // Base32
  std::int64_t Size = 0;  // of the complete file
  std::int64_t ChunkSize = 0;
  std::vector<PartialChunk> Chunks;
};

// A file still downloading, by SHA-1 (upper case); nothing when there is none.
using PartialFileProvider = std::function<std::optional<PartialFile>(std::string_view sha1)>;
// Up to `max` endpoint texts to offer the requester (its "host:port", "" when unknown) of
// `file` in "X-Alt". Runs on the request's thread: it must answer quickly.
using AlternateLocationProvider =
    std::function<std::vector<std::string>(const File& file, std::string_view requester, int max)>;
// Public endpoint texts a requester of `file` announced (at most 10).
using AlternateLocationSink =
    std::function<void(const File& file, const std::vector<std::string>& endpoints)>;

struct UploadServerOptions {
  const Clock* clock = nullptr;  // SystemClock() when null; must outlive the server
  Duration first_read_timeout = std::chrono::seconds(30);
  Duration later_read_timeout = std::chrono::seconds(30);
  Duration write_timeout = std::chrono::seconds(30);
  int max_requests = 64;  // per connection
  int max_connections = kMaxUploadConnections;
  int max_connections_per_address = kMaxUploadConnectionsPerAddress;
  Duration history_write_interval = kUploadHistoryWriteInterval;
};

namespace detail {
struct UploadRequest;
struct TransferHandle;
struct uploadSessionState;
}  // namespace detail

class UploadServer {
 public:
  using Options = UploadServerOptions;

  // A server on `library` (required) and, when given, the per-file counters; both must
  // outlive it. No slot limit, an unlimited upload limiter, no hooks, no file paths.
  static Result<std::unique_ptr<UploadServer>> New(const Library* library, StatsStore* stats,
                                                   Options options = {});
  ~UploadServer();
  UploadServer(const UploadServer&) = delete;
  UploadServer& operator=(const UploadServer&) = delete;

  // Loads completed-uploads.json and switches saving it on. A file that is empty, cannot be
  // decoded, has another version or is over its size cap is moved aside
  // ("<path>.corrupt-<ns>") and the history starts empty, with a WARN record on `logger`
  // naming the copy. Of the completed entries, newest first, one whose ID is 0, above
  // 2^53 - 1 or a newer entry's is dropped. Errors: "completed upload history path is
  // empty", "read completed upload history: <cause>", "move aside completed upload history:
  // <cause>" (nothing changes).
  Result<> SetHistoryPath(const std::filesystem::path& path, Logger logger);
  // Loads upload-priorities.json (keys trimmed and upper-cased, as sharedFileKey makes
  // them) and switches saving it on. A file that is empty, cannot be
  // decoded, has another version or is over its size cap is moved aside
  // ("<path>.corrupt-<ns>") with a WARN record on `logger`, and no priority is loaded.
  // Errors: "upload priority path is empty", "read upload priorities: <cause>", "move aside
  // upload priorities: <cause>" (nothing changes; saving stays off).
  Result<> SetPriorityPath(const std::filesystem::path& path, const Logger& logger = {});

  // Removes history entries by session ID (0 ignored) and saves; the count removed. The
  // entries stay removed when the save fails.
  Result<std::size_t> RemoveCompletedHistory(std::span<const std::uint64_t> ids);
  Result<std::size_t> ClearCompletedHistory();
  // Writes the history file if it lacks a change and a write is due, or, with `force`, at
  // once (at shut-down). Errors: the write's.
  Result<> FlushHistoryIfDue(bool force);

  // The upload limiter's limit (0 = unlimited, else 10 to 1048576 KiB/s).
  Result<> SetUploadSpeedLimitKiB(int kib);
  int UploadSpeedLimitKiB() const;
  // Sets the priority of a file being uploaded now; returns "low", "normal" or "high".
  // Errors: "upload file identity is invalid", the priority's parse error, "upload is no
  // longer active", the save's error (the change is rolled back).
  Result<std::string> SetUploadPriority(std::string_view sha1, std::int64_t size,
                                        std::string_view priority);
  // 0 to 256 slots (0 = unlimited); else "maximum concurrent uploads must be between 0
  // (unlimited) and 256".
  Result<> SetMaxConcurrent(int slots);

  void SetAlternateLocations(AlternateLocationProvider provider, AlternateLocationSink sink);
  void SetPartialFileProvider(PartialFileProvider provider);

  // The full view (with sessions, newest update first) and the counters only.
  UploadStats Snapshot();
  UploadStats Summary();
  // Connections closed at once because of the connection bounds.
  std::uint64_t RefusedConnections() const { return refused_connections_.load(); }
  // Connections closed, before they had sent a whole request, to make room for a new one.
  std::uint64_t DisplacedConnections() const { return displaced_connections_.load(); }
  // Connections being served now, and those of them waiting for (the rest of) a request.
  int OpenConnections() const;
  int WaitingConnections() const;

  // Serves HTTP requests on `conn`, reading through `reader` (whose source is `conn`; it
  // may still hold the first bytes of the request). Owns both and closes the connection
  // when done. Runs on the caller's thread. After Stop it closes the connection at once.
  void ServeConn(std::unique_ptr<net::Conn> conn, std::unique_ptr<net::BufferedReader> reader);
  // For shut-down: closes every connection being served and wakes the transfers waiting
  // for the limiter, so each ServeConn returns promptly; connections handed over later
  // are closed at once. Calling it again does nothing.
  void Stop();

 private:
  struct Hooks {
    AlternateLocationProvider alt_get;
    AlternateLocationSink alt_put;
    PartialFileProvider partial_get;
  };

  UploadServer(const Library* library, StatsStore* stats, Options options,
               std::unique_ptr<bandwidth::Limiter> limiter);

  // upload_server.cpp
  bool tryAcquireTransfer();
  void releaseTransfer();
  bandwidth::Priority uploadPriority(const std::string& file_key) const;
  void pruneStaleLocked(Time now) REQUIRES(mu_);
  UploadStats snapshot(bool with_sessions);
  Hooks hooks() const;
  // A connection's place: admitted with a ticket, or not.
  enum class Admission { kAdmitted, kOverBound, kStopped };
  struct ConnPlace {
    Admission admission = Admission::kOverBound;
    std::uint64_t ticket = 0;
  };
  ConnPlace admitConnection(const std::string& host, net::Conn* conn);
  // The connection starts, and ends, waiting for a request (head): only while it waits may
  // a newcomer displace it, the longest waiting first. Both return false when it has been
  // displaced already (its connection is closed: it ends quietly).
  bool beginRequestWait(std::uint64_t ticket);
  bool endRequestWait(std::uint64_t ticket);
  // Gives the place back; a displaced one was given to the newcomer already.
  void releaseConnection(std::uint64_t ticket);

  // upload_history.cpp
  // Takes history_write_mu_ (without `force`, only if no write is under way), then mu_ only
  // to copy the history out.
  Result<> persistCompletedHistory(bool force);
  Result<> persistPriorities();
  void upsertCompletedHistoryLocked(const UploadSession& s) REQUIRES(mu_);

  // upload_requests.cpp
  void serveConnWithPolicy(net::Conn& conn, net::BufferedReader& reader, std::uint64_t ticket);
  bool serveUploadRequest(net::Conn& conn, const detail::UploadRequest& req, bool keep_alive,
                          int requests_left);
  std::optional<File> lookupRequest(const detail::UploadRequest& req) const;
  std::optional<PartialFile> lookupPartialRequest(const detail::UploadRequest& req) const;

  // upload_transfer.cpp
  Result<> serveFile(net::Conn& conn, const detail::UploadRequest& req, bool keep_alive,
                     int requests_left, const File& file);
  Result<> servePartialFile(net::Conn& conn, const detail::UploadRequest& req, bool keep_alive,
                            int requests_left, const PartialFile& pf);
  std::string exchangeLocations(const net::Conn& conn, const detail::UploadRequest& req,
                                const File& file) const;
  Result<> sendBody(net::Conn& conn, const detail::UploadRequest& req, const File& file, int fd,
                    std::int64_t start, std::int64_t end, bool partial,
                    std::string_view short_format);
  detail::TransferHandle beginTransfer(const net::Conn& conn, const detail::UploadRequest& req,
                                       std::int64_t start, std::int64_t end, bool partial,
                                       const File& file);
  Result<std::int64_t> copyUploadPayload(net::Conn& conn, int fd, std::int64_t offset,
                                         std::int64_t length, const detail::TransferHandle& h);
  void recordUploadProgress(const std::string& session_key, std::uint64_t request_id,
                            std::int64_t n, Duration elapsed);
  void finishTransfer(const detail::TransferHandle& h, std::int64_t sent, bool ok);

  const Library* const library_;
  StatsStore* const stats_;
  const Options options_;
  const Clock* const clock_;
  const std::unique_ptr<bandwidth::Limiter> limiter_;
  // Ended by Stop: the limiter waits of the transfers take it.
  const std::pair<Context, CancelFunc> stop_;

  mutable SharedMutex hooks_mu_;
  Hooks hooks_ GUARDED_BY(hooks_mu_);

  std::atomic<std::uint64_t> completed_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::int64_t> active_requests_{0};
  std::atomic<std::int64_t> active_transfers_{0};
  std::atomic<std::int64_t> max_concurrent_{0};
  std::atomic<std::uint64_t> next_session_id_{0};
  std::atomic<std::uint64_t> next_request_id_{0};
  std::atomic<std::uint64_t> refused_connections_{0};
  std::atomic<std::uint64_t> displaced_connections_{0};

  // A connection being served. The serving thread keeps `conn` alive while it is listed.
  struct servedConn {
    std::string host;
    net::Conn* conn = nullptr;
    // Waiting for a request it has not finished sending, since the wait numbered
    // `wait_order` began (the order counts across connections). Not before its serving
    // thread first reads.
    bool waiting = false;
    std::uint64_t wait_order = 0;
  };
  mutable Mutex conn_mu_;                                           // a leaf lock
  std::map<std::uint64_t, servedConn> conns_ GUARDED_BY(conn_mu_);  // by ticket
  std::unordered_map<std::string, int> conns_by_host_ GUARDED_BY(conn_mu_);
  std::uint64_t next_conn_ticket_ GUARDED_BY(conn_mu_) = 1;
  std::uint64_t next_wait_order_ GUARDED_BY(conn_mu_) = 1;
  bool stopped_ GUARDED_BY(conn_mu_) = false;

  Mutex history_write_mu_;   // taken before mu_
  Mutex priority_write_mu_;  // taken before mu_
  mutable Mutex mu_;
  // Guarded by mu_:
  std::map<std::string, std::unique_ptr<detail::uploadSessionState>> active_ GUARDED_BY(mu_);
  std::map<std::string, bandwidth::Priority> priorities_ GUARDED_BY(mu_);
  std::filesystem::path priority_path_ GUARDED_BY(mu_);
  std::vector<UploadSession> recent_ GUARDED_BY(mu_);
  std::vector<UploadSession> history_ GUARDED_BY(mu_);
  std::filesystem::path history_path_ GUARDED_BY(mu_);
  Logger history_logger_ GUARDED_BY(mu_);
  // Changes of history_ since the server was made, how many of them the file holds, and
  // when it was last written.
  std::uint64_t history_changes_ GUARDED_BY(mu_) = 0;
  std::uint64_t written_history_changes_ GUARDED_BY(mu_) = 0;
  Time history_written_at_ GUARDED_BY(mu_){};
  Time completion_written_at_ GUARDED_BY(mu_){};  // when a completion last forced a write
};

}  // namespace marlix::sharing
