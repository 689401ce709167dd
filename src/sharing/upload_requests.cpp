// The request loop of one upload connection and the look-ups that resolve a request to a
// shared file or a file still downloading.
#include <fmt/format.h>

#include "base/text.h"
#include "net/buffered_reader.h"
#include "net/conn.h"
#include "net/http1.h"
#include "net/uri.h"
#include "sharing/detail/upload_http.h"
#include "sharing/upload_server.h"

namespace marlix::sharing {
namespace {

bool isUploadIdleOrClosed(const Error& err) {
  return err.Is(ErrorCode::kEndOfStream) || err.Is(ErrorCode::kTimeout);
}

}  // namespace

void UploadServer::ServeConn(std::unique_ptr<net::Conn> conn,
                             std::unique_ptr<net::BufferedReader> reader) {
  if (!conn) return;
  if (!reader) {
    (void)conn->Close();
    return;
  }
  const std::string host = detail::remoteHost(*conn);
  const ConnPlace place = admitConnection(host, conn.get());
  switch (place.admission) {
    case Admission::kAdmitted:
      break;
    case Admission::kOverBound:
      refused_connections_.fetch_add(1);
      [[fallthrough]];
    case Admission::kStopped:
      (void)conn->Close();
      return;
  }
  serveConnWithPolicy(*conn, *reader, place.ticket);
  releaseConnection(place.ticket);
  (void)conn->Close();
}

void UploadServer::serveConnWithPolicy(net::Conn& conn, net::BufferedReader& reader,
                                       std::uint64_t ticket) {
  const int max = options_.max_requests > 0 ? options_.max_requests : 64;
  for (int i = 1; i <= max; ++i) {
    // One deadline for the whole request head, however slowly its bytes come.
    const Duration timeout = i == 1 ? options_.first_read_timeout : options_.later_read_timeout;
    (void)conn.SetReadDeadline(clock_->SteadyNow() + timeout);
    if (!beginRequestWait(ticket)) return;
    auto req = detail::readUploadRequest(reader);
    // A request read in full is answered; its place can no longer be taken.
    if (!endRequestWait(ticket)) return;  // displaced: its connection is closed
    if (!req) {
      const Error& err = req.error();
      // A connection closed by Stop ends quietly, as an idle one does.
      if (isUploadIdleOrClosed(err) || stop_.first.Done()) return;
      failed_.fetch_add(1);
      // A request beyond the bounds is told why before the connection closes; anything
      // else that does not parse is closed without an answer.
      (void)conn.SetWriteDeadline(clock_->SteadyNow() + options_.write_timeout);
      if (err.Is(net::ErrRequestLineTooLong())) {
        (void)conn.Write(AsBytes(detail::errorAnswer(400, "Bad Request")));
      } else if (err.Is(net::ErrHeaderBlockTooLarge())) {
        (void)conn.Write(AsBytes(detail::errorAnswer(431, "Request Header Fields Too Large")));
      }
      return;
    }
    (void)conn.SetReadDeadline(net::kNoDeadline);
    requests_.fetch_add(1);
    active_requests_.fetch_add(1);
    (void)conn.SetWriteDeadline(clock_->SteadyNow() + options_.write_timeout);
    const bool keep_alive =
        !req->close && i < max && req->content_length <= 0 && req->transfer_codings.empty();
    const bool more = serveUploadRequest(conn, *req, keep_alive, max - i);
    (void)conn.SetWriteDeadline(net::kNoDeadline);
    active_requests_.fetch_sub(1);
    if (!more || !keep_alive) return;
  }
}

bool UploadServer::serveUploadRequest(net::Conn& conn, const detail::UploadRequest& req,
                                      bool keep_alive, int requests_left) {
  // HTTP/1.0 and 1.1 are spoken here. A later 1.x is read as 1.1, as HTTP/1.1 asks of a
  // recipient; another major version is one this server does not speak.
  if (req.major != 1) {
    (void)conn.Write(AsBytes(detail::errorAnswer(505, "HTTP Version Not Supported")));
    failed_.fetch_add(1);
    return false;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    (void)conn.Write(AsBytes(detail::errorAnswer(405, "Method Not Allowed")));
    failed_.fetch_add(1);
    return false;
  }
  const bool get = req.method == "GET";
  auto serve = [&](auto&& send) {
    if (get && !tryAcquireTransfer()) {
      (void)conn.Write(AsBytes(detail::busyAnswer()));
      return false;
    }
    Result<> r = send();
    if (get) releaseTransfer();
    if (!r) {
      failed_.fetch_add(1);
      return false;
    }
    return keep_alive;
  };
  if (auto file = lookupRequest(req)) {
    return serve([&] { return serveFile(conn, req, keep_alive, requests_left, *file); });
  }
  if (auto partial = lookupPartialRequest(req)) {
    return serve([&] { return servePartialFile(conn, req, keep_alive, requests_left, *partial); });
  }
  (void)conn.Write(AsBytes(detail::errorAnswer(404, "Not Found")));
  failed_.fetch_add(1);
  return false;
}

std::optional<File> UploadServer::lookupRequest(const detail::UploadRequest& req) const {
  if (AsciiToLower(req.path) == "/uri-res/n2r") {
    const std::string sha1 = detail::requestSHA1(req);
    if (sha1.empty()) return std::nullopt;
    return library_->LookupSHA1(sha1);
  }
  const std::string clean = detail::cleanPath(req.path);
  if (clean.size() < 5 || !clean.starts_with("/get/")) return std::nullopt;
  const std::string_view rest = std::string_view(clean).substr(5);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view index_text = rest.substr(0, slash);
  std::string_view name = rest.substr(slash + 1);
  name = name.substr(0, name.find('/'));
  if (index_text.empty() || index_text.front() == '+' || index_text.front() == '-')
    return std::nullopt;
  auto index = ParseInt64(index_text);
  if (!index || *index < 1 || *index > 4294967295) return std::nullopt;
  auto file = library_->LookupIndex(static_cast<std::uint32_t>(*index));
  if (!file) return std::nullopt;
  auto decoded = net::PathUnescape(name);
  if (!decoded || decoded->empty()) return file;
  if (!EqualFold(detail::filepathBase(*decoded), file->Name)) return std::nullopt;
  return file;
}

std::optional<PartialFile> UploadServer::lookupPartialRequest(
    const detail::UploadRequest& req) const {
  const std::string sha1 = detail::requestSHA1(req);
  if (sha1.empty()) return std::nullopt;
  const Hooks h = hooks();
  if (!h.partial_get) return std::nullopt;
  auto pf = h.partial_get(sha1);
  if (!pf || pf->Path.empty() || pf->Size <= 0 || !EqualFold(pf->SHA1, sha1) || pf->Chunks.empty())
    return std::nullopt;
  return pf;
}

}  // namespace marlix::sharing
