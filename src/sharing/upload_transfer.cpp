// Answers to GET and HEAD requests of shared files and of verified chunks of files still
// downloading, and the accounting of every payload request in its upload session.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "net/alt_locations.h"
#include "net/conn.h"
#include "sharing/detail/upload_http.h"
#include "sharing/detail/upload_session.h"
#include "sharing/upload_server.h"

namespace marlix::sharing {
namespace {

// Unlimited uploads move this much per block; limited ones the limiter's suggestion for
// kLimitedBlockWant, so that a low limit still moves small blocks often.
constexpr std::int64_t kUnlimitedBlock = 262144;
constexpr std::int64_t kLimitedBlockWant = 65536;

// A file opened for an answer, closed on every way out.
struct OpenFile {
  // Below zero means nothing is open, and the destructor then closes nothing.
  int fd = -1;
  OpenFile() = default;
  // A copy would own the same descriptor and close it a second time, by when the number may belong
  // to another file.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `path` and checks it is a regular file of `size` bytes. On failure the caller
// answers 410.
Result<> openChecked(OpenFile& file, const std::string& path, std::int64_t size,
                     std::string_view changed) {
  // The descriptor goes into the caller's object at once, so it is closed there even when a later
  // check fails. `changed` is the error text for a file of the wrong kind or size; failed system
  // calls report their own cause.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  // Asks about the open descriptor, not the path, so the check and the later reads concern the
  // same file even if the path is replaced in between.
  if (::fstat(file.fd, &st) != 0)
    return Fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode) || st.st_size != size) return Fail(std::string(changed));
  return {};
}

Result<> writeAll(net::Conn& conn, std::string_view text) { return conn.Write(AsBytes(text)); }

std::string upper(std::string_view sha1) { return ToUpper(TrimSpace(sha1)); }

// Re-reads one chunk with positioned reads and compares its SHA-256.
bool verifyPartialChunk(int fd, std::int64_t start, std::int64_t end, std::string_view expected) {
  expected = TrimSpace(expected);
  // A chunk without a digest counts as unverified, so it is not sent.
  if (start < 0 || end < start || expected.empty()) return false;
  Sha256Hasher hash;
  std::vector<std::uint8_t> buf(256 * 1024);
  std::int64_t pos = start;
  while (pos <= end) {
    // `end` is inclusive, hence the + 1. A chunk 0-299999 takes a read of 262144 and one of 37856
    // when both are full; then `pos` is 300000 and the loop ends. A shorter read just moves `pos`
    // by less.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), end - pos + 1));
    const ssize_t n = ::pread(fd, buf.data(), want, pos);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ends before the chunk does, which counts as a mismatch like a read
    // error.
    if (n <= 0) return false;
    hash.Update(ByteView(buf.data(), static_cast<std::size_t>(n)));
    pos += n;
  }
  const auto digest = hash.Final();
  return AsciiToLower(EncodeHex(ByteView(digest.data(), digest.size()))) == AsciiToLower(expected);
}

}  // namespace

// Passes the requester's announced endpoints to the sink, then asks the provider for endpoints to
// offer and joins them with commas. The result is empty without a provider or an offer, and the
// callers then leave out the X-Alt header.
std::string UploadServer::exchangeLocations(const net::Conn& conn, const detail::UploadRequest& req,
                                            const File& file) const {
  // Works on a copy, so that no lock is held while a hook runs and a hook replaced meanwhile stays
  // callable here.
  const Hooks h = hooks();
  if (h.alt_put) {
    std::vector<std::string> values = req.Headers("X-Alt");
    for (std::string& v : req.Headers("X-Gnutella-Alternate-Location"))
      values.push_back(std::move(v));
    // Only public addresses reach the catalog and the downloads.
    auto announced =
        net::ParseAlternateLocations(values, /*allow_private=*/false, kMaxUploadAlternateLocations);
    if (!announced.empty()) h.alt_put(file, announced);
  }
  if (!h.alt_get) return "";
  std::vector<std::string> offered =
      h.alt_get(file, detail::remoteAddress(conn), kMaxUploadAlternateLocations);
  // The provider was told the maximum, but its answer is cut as well, which bounds the header
  // whatever it returns.
  if (offered.size() > static_cast<std::size_t>(kMaxUploadAlternateLocations))
    offered.resize(kMaxUploadAlternateLocations);
  std::string joined;
  for (const std::string& e : offered) {
    if (!joined.empty()) joined += ',';
    joined += e;
  }
  return joined;
}

// Opens and checks the file before a byte of the answer goes out, because a 410 or 416 is possible
// only until the head is written. On those two paths the client has its answer already, and the
// returned error tells the caller why; the result of writing the answer is dropped in favour of
// that cause.
Result<> UploadServer::serveFile(net::Conn& conn, const detail::UploadRequest& req, bool keep_alive,
                                 int requests_left, const File& file) {
  OpenFile f;
  if (auto r = openChecked(f, file.Path, file.Size, "shared file changed since scan"); !r) {
    (void)writeAll(conn, detail::errorAnswer(410, "Gone"));
    return r;
  }
  // Done before the range is parsed, so a HEAD request or one with a bad range still has its
  // locations taken in.
  const std::string alts = exchangeLocations(conn, req, file);
  auto range = detail::parseRange(req.Header("Range"), file.Size);
  if (!range) {
    (void)writeAll(conn, fmt::format("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes "
                                     "*/{}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
                                     file.Size));
    return Fail(range.error());
  }
  const std::string sha1 = upper(file.SHA1);
  std::string head =
      range->partial ? "HTTP/1.1 206 Partial Content\r\n" : std::string("HTTP/1.1 200 OK\r\n");
  head +=
      fmt::format("Server: {}\r\nContent-Type: application/octet-stream\r\n", kUploadServerAgent);
  // Both ends are inclusive: the range 0-99 has a length of 100.
  head +=
      fmt::format("Content-Length: {}\r\nAccept-Ranges: bytes\r\n", range->end - range->start + 1);
  if (!alts.empty()) head += fmt::format("X-Alt: {}\r\n", alts);
  head += fmt::format("X-Gnutella-Content-URN: urn:sha1:{}\r\n", sha1);
  head += fmt::format("X-Gnutella-Content-URI: /uri-res/N2R?urn:sha1:{}\r\n", sha1);
  if (range->partial)
    head += fmt::format("Content-Range: bytes {}-{}/{}\r\n", range->start, range->end, file.Size);
  head += detail::connectionHeaders(keep_alive, requests_left);
  head += "\r\n";
  if (auto r = writeAll(conn, head); !r) return r;
  // HEAD gets the same head, with the length a GET would have, and opens no upload session, since
  // that happens in sendBody.
  if (req.method == "HEAD") return {};
  return sendBody(conn, req, file, f.fd, range->start, range->end, false,
                  "upload wrote {} bytes, want {}");
}

// Sends at most one verified chunk, or the part of it that was asked for, per request. A HEAD, a
// request without a range and a range that meets no chunk get a 503 that lists the available
// ranges, from which the client can choose its next request. That answer counts as success if it
// could be written.
Result<> UploadServer::servePartialFile(net::Conn& conn, const detail::UploadRequest& req,
                                        bool keep_alive, int requests_left, const PartialFile& pf) {
  const std::vector<UploadRange> available = detail::partialAvailableRanges(pf.Chunks);
  const std::string sha1 = upper(pf.SHA1);
  // `keep` and `left` are parameters because a failed verification closes the connection, while
  // the ordinary refusals keep it as the request allows.
  auto unavailable = [&](bool keep, int left) {
    std::string a = fmt::format("HTTP/1.1 503 Requested Range Not Available\r\nServer: {}\r\n",
                                kUploadServerAgent);
    a += fmt::format("X-Available-Ranges: {}\r\n", detail::formatAvailableRanges(available));
    a += fmt::format("X-Gnutella-Content-URN: urn:sha1:{}\r\nContent-Length: 0\r\n", sha1);
    a += detail::connectionHeaders(keep, left);
    a += "\r\n";
    return writeAll(conn, a);
  };
  if (available.empty()) {
    (void)writeAll(conn, detail::errorAnswer(404, "Not Found"));
    return Fail("partial file has no uploadable ranges");
  }
  const std::string_view range_header = TrimSpace(req.Header("Range"));
  if (req.method == "HEAD" || range_header.empty()) return unavailable(keep_alive, requests_left);
  auto range = detail::parseRange(range_header, pf.Size);
  if (!range) {
    (void)writeAll(conn, fmt::format("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes "
                                     "*/{}\r\nX-Available-Ranges: {}\r\nConnection: "
                                     "close\r\nContent-Length: 0\r\n\r\n",
                                     pf.Size, detail::formatAvailableRanges(available)));
    return Fail(range.error());
  }
  const PartialChunk* chunk = nullptr;
  // Takes the first chunk in list order that overlaps the range, skipping one whose end lies
  // before its start. With chunks 0-99 and 100-199, a request for 50-150 is answered with 50-99,
  // and Content-Range tells the client what it got.
  for (const PartialChunk& c : pf.Chunks) {
    if (c.Start <= c.End && c.End >= range->start && c.Start <= range->end) {
      chunk = &c;
      break;
    }
  }
  if (chunk == nullptr) return unavailable(keep_alive, requests_left);
  const std::int64_t start = std::max(chunk->Start, range->start);
  const std::int64_t end = std::min(chunk->End, range->end);

  OpenFile f;
  // The size compared is that of the complete file, so the part file must already have its full
  // length on disk, however much of it has been downloaded.
  if (auto r = openChecked(f, pf.Path, pf.Size, "partial file changed"); !r) {
    (void)writeAll(conn, detail::errorAnswer(410, "Gone"));
    return r;
  }
  // Only bytes whose digest still holds on disk go out.
  if (!verifyPartialChunk(f.fd, chunk->Start, chunk->End, chunk->SHA256)) {
    (void)unavailable(false, 0);
    return Fail("partial chunk SHA-256 verification failed");
  }
  // The shared helpers take a File, so one is filled in from the partial file. The fields not set
  // here keep their defaults.
  File file;
  file.Name = pf.Name;
  file.Path = pf.Path;
  file.Size = pf.Size;
  file.SHA1 = sha1;
  // Unlike in serveFile, locations are exchanged only after the range, the file and the chunk have
  // passed their checks.
  const std::string alts = exchangeLocations(conn, req, file);
  std::string head =
      fmt::format("HTTP/1.1 206 Partial Content\r\nServer: {}\r\n", kUploadServerAgent);
  head += fmt::format("Content-Type: application/octet-stream\r\nContent-Length: {}\r\n",
                      end - start + 1);
  head +=
      fmt::format("Content-Range: bytes {}-{}/{}\r\nAccept-Ranges: bytes\r\n", start, end, pf.Size);
  head += fmt::format("X-Available-Ranges: {}\r\n", detail::formatAvailableRanges(available));
  if (!alts.empty()) head += fmt::format("X-Alt: {}\r\n", alts);
  head += fmt::format("X-Gnutella-Content-URN: urn:sha1:{}\r\n", sha1);
  head += detail::connectionHeaders(keep_alive, requests_left);
  head += "\r\n";
  // From here on a failure can no longer be answered with a status, only returned.
  if (auto r = writeAll(conn, head); !r) return r;
  return sendBody(conn, req, file, f.fd, start, end, true,
                  "partial upload wrote {} bytes, want {}");
}

// Brackets the copying with beginTransfer and finishTransfer. Each way out after the first must
// call the second exactly once: otherwise the request would stay listed as in flight, and a
// session with something in flight is not dropped as stale.
Result<> UploadServer::sendBody(net::Conn& conn, const detail::UploadRequest& req, const File& file,
                                int fd, std::int64_t start, std::int64_t end, bool partial,
                                std::string_view short_format) {
  const detail::TransferHandle h = beginTransfer(conn, req, start, end, partial, file);
  const std::int64_t want = end - start + 1;
  auto sent = copyUploadPayload(conn, fd, start, want, h);
  if (!sent) {
    // The bytes that went out before the failure were accounted block by block.
    finishTransfer(h, 0, false);
    return Fail(sent.error());
  }
  if (*sent < want) {
    finishTransfer(h, *sent, false);
    return Fail(fmt::format(fmt::runtime(short_format), *sent, want));
  }
  // Only this call, with `ok` true, adds the range to the session's coverage; a broken transfer
  // adds none, even though its bytes were counted.
  finishTransfer(h, *sent, true);
  return {};
}

// Finds or creates the session for this file, host and client and enters the request as in flight.
// The returned handle carries the keys, not a pointer, so later steps look the session up again
// and cope with its being gone.
detail::TransferHandle UploadServer::beginTransfer(const net::Conn& conn,
                                                   const detail::UploadRequest& req,
                                                   std::int64_t start, std::int64_t end,
                                                   bool partial, const File& file) {
  const Time now = clock_->Now();
  const std::string host = detail::remoteHost(conn);
  std::string client(TrimSpace(req.Header("User-Agent")));
  // Requests without an agent text from one host thus share a session per file.
  if (client.empty()) client = "Unknown";
  detail::TransferHandle h;
  h.file_key = sharedFileKey(file);
  h.session_key = fmt::format("{}|{}|{}", h.file_key, ToLower(host), ToLower(client));
  // fetch_add returns the old value, so the numbers start at 1.
  h.request_id = next_request_id_.fetch_add(1) + 1;
  h.start = start;
  h.end = end;

  MutexLock lock(mu_);
  // Runs before the look-up, so a stale session with this key is dropped and the request starts a
  // new one. It also has to come before the reference into the map is taken, which removing that
  // entry would invalidate.
  pruneStaleLocked(now);
  // A new key gets a null pointer, which is filled below under the same lock, so no other thread
  // that takes the lock finds it null.
  auto& slot = active_[h.session_key];
  if (!slot) {
    slot = std::make_unique<detail::uploadSessionState>();
    UploadSession& s = slot->session;
    // Starts at 1, because 0 is ignored as an ID when history entries are removed.
    s.ID = next_session_id_.fetch_add(1) + 1;
    s.FileIndex = file.Index;
    s.Name = file.Name;
    s.SHA1 = upper(file.SHA1);
    s.Size = file.Size;
    s.Peer = host;
    s.Client = client;
    s.Status = "active";
    // A priority stored for the file applies to new sessions too; without one it is normal.
    auto it = priorities_.find(h.file_key);
    s.Priority = bandwidth::PriorityString(it == priorities_.end() ? bandwidth::Priority::kNormal
                                                                   : it->second);
    s.StartedAt = now;
    slot->key = h.session_key;
    slot->file = file;
  }
  if (partial) {
    // finishTransfer reads this flag to refresh the history entry instead of completing the
    // session.
    slot->partial = true;
    slot->session.Partial = true;
    slot->session.Status = "partial";
  }
  slot->session.Requests += 1;
  slot->session.UpdatedAt = now;
  // Keyed by request number, so parallel requests for the same range stay apart.
  slot->in_flight[h.request_id] = UploadRange{start, end};
  return h;
}

// Sends the range block by block, waiting for the limiter before a block when a limit is set.
// Without a limit, 600000 bytes go as 262144, 262144 and 75712. The limit is read again after each
// block, so a change takes hold within a running transfer; the priority is read once and holds for
// the whole request.
Result<std::int64_t> UploadServer::copyUploadPayload(net::Conn& conn, int fd, std::int64_t offset,
                                                     std::int64_t length,
                                                     const detail::TransferHandle& h) {
  if (length <= 0) return std::int64_t{0};
  std::int64_t sent = 0;
  bool limited = limiter_->KiB() > 0;
  const bandwidth::Priority priority = uploadPriority(h.file_key);
  while (sent < length) {
    const std::int64_t block =
        limited ? limiter_->SuggestedChunk(kLimitedBlockWant) : kUnlimitedBlock;
    // Taken before the limiter wait, so the recorded speed includes the waiting and shows the rate
    // the client really gets.
    const SteadyTime began = clock_->SteadyNow();
    const std::int64_t n = std::min(block, length - sent);
    if (limited) {
      // The wait ends early with an error when Stop cancels the context, so a throttled transfer
      // does not hold up shut-down.
      if (auto r = limiter_->WaitNWeighted(stop_.first, h.file_key, n, priority); !r)
        return Fail(r.error());
    }
    (void)conn.SetWriteDeadline(clock_->SteadyNow() + options_.write_timeout);
    // The write deadline is renewed for each block, after the limiter wait, so time spent waiting
    // for the limiter does not use up the time for the send.
    auto wrote = conn.SendFile(fd, offset + sent, static_cast<std::size_t>(n));
    // A failed send may still have moved bytes; the kernel does not say how many, so
    // only whole calls are accounted.
    if (!wrote) return Fail(wrote.error());
    const auto got = static_cast<std::int64_t>(*wrote);
    if (got > 0) {
      recordUploadProgress(h.session_key, h.request_id, got, clock_->SteadyNow() - began);
      sent += got;
    }
    // A short send ends the transfer, but its bytes have been recorded above.
    if (got < n) return Fail(ErrUnexpectedEnd());
    limited = limiter_->KiB() > 0;
  }
  return sent;
}

void UploadServer::recordUploadProgress(const std::string& session_key, std::uint64_t request_id,
                                        std::int64_t n, Duration elapsed) {
  if (session_key.empty() || n <= 0) return;
  // Counted before the session is looked up, so the total includes bytes whose session has gone.
  bytes_.fetch_add(static_cast<std::uint64_t>(n));
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // With no measurable time the speed is 0, which avoids a division by zero.
  const double speed = seconds > 0 ? static_cast<double>(n) / seconds : 0;
  const Time now = clock_->Now();
  MutexLock lock(mu_);
  auto it = active_.find(session_key);
  if (it == active_.end()) return;
  detail::uploadSessionState& s = *it->second;
  s.session.SentBytes += n;
  s.session.UpdatedAt = now;
  detail::uploadSpeedSample& sample = s.speeds[request_id];
  // Smooths the speed per request: 100000 followed by 200000 gives 55000 + 90000 = 145000. If
  // either value is 0, the new one is taken as it is.
  sample.Bps = sample.Bps > 0 && speed > 0 ? 0.55 * sample.Bps + 0.45 * speed : speed;
  sample.UpdatedAt = now;
}

// Updates the session under mu_ and carries the outcome out in local flags. The counters and the
// save come after the lock is released, because saving takes history_write_mu_, which must be
// taken before mu_.
void UploadServer::finishTransfer(const detail::TransferHandle& h, std::int64_t sent, bool ok) {
  if (h.session_key.empty()) return;
  const Time now = clock_->Now();
  bool history_changed = false;
  bool completed = false;
  bool write_now = false;
  File file;
  {
    MutexLock lock(mu_);
    auto it = active_.find(h.session_key);
    // A parallel request of the same session may have completed the file and removed the session;
    // there is then nothing left to update.
    if (it == active_.end()) return;
    detail::uploadSessionState& s = *it->second;
    s.in_flight.erase(h.request_id);
    if (auto sp = s.speeds.find(h.request_id); sp != s.speeds.end()) {
      // Keeps the last smoothed speed in the session, since the request's own sample is erased
      // next.
      if (sp->second.Bps > 0) {
        s.last_speed_bps = sp->second.Bps;
        s.last_speed_at = sp->second.UpdatedAt;
      }
      s.speeds.erase(sp);
    }
    s.session.UpdatedAt = now;
    if (ok && sent > 0) {
      // The last byte is inclusive: 50 bytes sent from offset 100 cover 100-149.
      s.session.Ranges = detail::mergeUploadRange(s.session.Ranges,
                                                  {h.start, std::min(h.end, h.start + sent - 1)});
      // Coverage is summed over the merged ranges, so bytes sent twice count once. After 0-99 and
      // 50-149 it is 150, while SentBytes has grown by 200.
      std::int64_t covered = 0;
      for (const UploadRange& r : s.session.Ranges) covered += r.End - r.Start + 1;
      s.session.CompletedBytes = covered;
      if (s.partial) {
        // The completion time is set on the copy for the history; the live session goes on without
        // one.
        UploadSession copy = detail::cloneUploadSessionLocked(s);
        copy.CompletedAt = now;
        copy.UpdatedAt = now;
        upsertCompletedHistoryLocked(copy);
        history_changed = true;
      } else if (s.session.CompletedBytes >= s.session.Size) {
        s.session.CompletedBytes = s.session.Size;
        s.session.Status = "completed";
        s.session.CompletedAt = now;
        upsertCompletedHistoryLocked(detail::cloneUploadSessionLocked(s));
        history_changed = true;
        completed = true;
        // Copied out before the erase, which destroys the session that `s` refers to; the counters
        // below still need the file.
        file = s.file;
        active_.erase(it);
      }
    }
    // A completion is written at once, unless another completion was within the interval:
    // a crowd finishing small uploads would otherwise rewrite the whole file for each.
    if (completed && (IsZero(completion_written_at_) ||
                      now - completion_written_at_ >= options_.history_write_interval)) {
      // Set under mu_ when the write is decided, not when it is done, so a second completion
      // arriving meanwhile does not force another.
      completion_written_at_ = now;
      write_now = true;
    }
  }
  if (completed) {
    completed_.fetch_add(1);
    // The per-file counters are optional and may be null.
    if (stats_ != nullptr) (void)stats_->RecordUpload(file, now);
  }
  if (history_changed) {
    // A chunk of a file still downloading, or a completion soon after another, waits for
    // the interval (the status cycle writes it when due), so a part file served in many
    // small ranges does not rewrite the file each time.
    if (auto r = persistCompletedHistory(/*force=*/write_now); !r) {
      // The logger is copied under the lock and used after it is released. A failed save is only
      // logged: the upload itself has succeeded and its entry stays in the history in memory.
      Logger logger;
      {
        MutexLock lock(mu_);
        logger = history_logger_;
      }
      logger.Warn("completed upload history persistence failed", {{"error", r.error().message()}});
    }
  }
}

}  // namespace marlix::sharing
