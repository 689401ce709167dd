// The range client of the download manager: one chunk of a file from one source over
// HTTP/1.1, through the manager's client, limiter and live state.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "base/timefmt.h"
#include "downloads/detail/peer_http.h"
#include "downloads/detail/range_fetch.h"
#include "downloads/detail/sources.h"
#include "downloads/detail/transfer_headers.h"
#include "downloads/manager.h"

namespace marlix::downloads {
namespace {

using detail::FetchOutcome;

// Gives a failure with only the error set, for checks that refuse a chunk before anything is sent.
// Status keeps its default, which fetchChunk does not take for an unknown URN.
FetchOutcome failed(std::string message) {
  FetchOutcome out;
  out.error = Error(std::move(message));
  return out;
}

// Builds the one-line form of X-Alt. The comma goes in front of an item once the output holds
// something, so two items give "a,b" with none trailing and an empty list gives an empty string.
std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// Reads the real steady clock and not clock_, which a test may replace with a fake one. The
// deadlines made here bound waits on real sockets, so they must move with real time. The cast
// brings Duration to the tick of steady_clock.
SteadyTime realNowPlus(Duration d) {
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<SteadyTime::duration>(d);
}

// A GET of bytes start..end of the file sha1 at path; the alternate locations and the
// deadline are the caller's to add.
detail::HttpRequest rangeRequest(const std::string& endpoint, std::string_view path,
                                 std::int64_t start, std::int64_t end, const std::string& sha1) {
  detail::HttpRequest req;
  req.endpoint = endpoint;
  req.path = std::string(path);
  // Both ends of Range are inclusive: 100 and 299 give "bytes=100-299", which is 200 bytes.
  // Connection asks the source to keep the link open for the chunk's next request.
  req.headers = {
      {"User-Agent", std::string(detail::kDownloadUserAgent)},
      {"Range", fmt::format("bytes={}-{}", start, end)},
      {"Connection", "Keep-Alive"},
      {"Accept", "*/*"},
      {"X-Queue", "1.0"},  // we understand remote queueing
      {"X-Gnutella-Content-URN", "urn:sha1:" + sha1},
  };
  return req;
}

// The alternate locations an answer offers: X-Alt first, the older header's filling what
// room is left.
std::vector<std::string> answeredAltLocations(const net::HttpHeaders& headers, bool allow_private) {
  std::vector<std::string> alts = detail::parseAlternateLocations(
      net::HttpHeaderValues(headers, "X-Alt"), allow_private, detail::kAltLocationLimit);
  // The older header is parsed only when X-Alt left room. With a limit of 10 and four locations
  // from X-Alt, room is 6. The merge gets the full limit because it counts both lists together.
  if (static_cast<int>(alts.size()) < detail::kAltLocationLimit) {
    const int room = detail::kAltLocationLimit - static_cast<int>(alts.size());
    alts = detail::mergeEndpointStrings(
        alts,
        detail::parseAlternateLocations(
            net::HttpHeaderValues(headers, "X-Gnutella-Alternate-Location"), allow_private, room),
        detail::kAltLocationLimit);
  }
  return alts;
}

// The number of body bytes a success answer to a GET of start..end must carry, once its
// status, Content-Range, Content-Length and content URN agree with the request.
Result<std::int64_t> rangeLength(const detail::HttpResponse& resp, std::int64_t start,
                                 std::int64_t end, const Job& job) {
  const net::HttpHeaders& headers = resp.headers;
  std::int64_t expected = 0;
  // A source may answer with less than was asked. For a request of 100-299, an answer that ends at
  // 199 gives 199 - 100 + 1 = 100 expected bytes, and fetchPathSequence asks for the rest.
  if (resp.status_code == 206) {
    auto last = detail::validateContentRangeSubset(net::HttpHeaderValue(headers, "Content-Range"),
                                                   start, end, job.Size);
    if (!last) return Fail(last.error());
    expected = *last - start + 1;
  } else if (resp.status_code == 200 && start == 0 && end == job.Size - 1) {
    // A 200 carries the whole file and no range, so it fits only a request that runs from byte 0
    // to the last byte. For any other range its body would start or end at the wrong place.
    expected = end - start + 1;
  } else {
    return Fail(Error(
        fmt::format("expected HTTP 206 for range or HTTP 200 for a whole-file request, received {}",
                    resp.status)));
  }
  // A negative length means the reply stated none, as with a chunked body or one that ends when
  // the connection closes. The body reader then finds the real length by counting.
  if (resp.content_length >= 0 && resp.content_length != expected) {
    return Fail(Error(fmt::format("content length {} does not match response range {}",
                                  resp.content_length, expected)));
  }
  // A reply without the URN header is accepted. One that has it must name this job's SHA-1
  // somewhere in the value, or the bytes belong to another file.
  const std::string_view urn = TrimSpace(net::HttpHeaderValue(headers, "X-Gnutella-Content-URN"));
  if (!urn.empty() && !detail::headerContainsSHA1(urn, job.SHA1)) {
    return Fail(Error("source returned conflicting X-Gnutella-Content-URN " +
                      Quote(net::HttpHeaderValue(headers, "X-Gnutella-Content-URN"))));
  }
  return expected;
}

}  // namespace

// Tries the source by URN first and falls back to its index and file name only when the answer
// says the URN is unknown. Both attempts cover the whole range start..end, inclusive, and add to
// the same arrived counter. Failures are returned in the outcome's error, together with what the
// reply said about the source.
FetchOutcome Manager::fetchChunk(const Context& ctx, std::int64_t start, std::int64_t end,
                                 const Job& job, const Source& source,
                                 std::atomic<std::int64_t>* arrived, bool with_sha256) {
  // These checks come before any request. Later code relies on them: end - start + 1 is at least
  // 1, and the range lies inside the file.
  if (start < 0 || end < start || end >= job.Size)
    return failed(fmt::format("invalid chunk range {}-{} for size {}", start, end, job.Size));
  if (!cfg_.allow_private && !detail::isPublicEndpoint(source.Endpoint))
    return failed(fmt::format("source endpoint is not a public IP: {}", Quote(source.Endpoint)));

  FetchOutcome urn = fetchPathSequence(ctx, detail::urnPath(job.SHA1), start, end, job, source,
                                       arrived, with_sha256);
  if (urn.ok()) return urn;
  // Only these statuses lead to the fallback. A busy source, a server error or a broken body would
  // not be helped by another path. An index of 0 counts as having no legacy path.
  const bool unknown = urn.status == 400 || urn.status == 404 || urn.status == 410;
  if (!unknown || source.Index == 0) return urn;

  // The source does not know the URN: ask for the file by its index and name instead.
  FetchOutcome legacy = fetchPathSequence(ctx, detail::legacyPath(source.Index, job.Name), start,
                                          end, job, source, arrived, with_sha256);
  // Set before the result is looked at, so a failed fallback is also marked as one.
  legacy.result.used_legacy = true;
  if (legacy.ok()) return legacy;
  // The message tells of both attempts, while the cause is the legacy error, so callers that test
  // the kind of error see that of the last attempt.
  legacy.error = Error::WithCause(fmt::format("URN request failed ({}); legacy fallback failed: {}",
                                              urn.error->message(), legacy.error->message()),
                                  *legacy.error);
  return legacy;
}

// Repeats fetchPath on the same path until start..end is covered, moving cursor past what each
// reply delivered. With replies of 100 bytes, 0-299 is asked as 0-299, 100-299 and 200-299.
// Alternate locations gather over the replies; available ranges are those of the latest reply that
// had them.
FetchOutcome Manager::fetchPathSequence(const Context& ctx, std::string_view path,
                                        std::int64_t start, std::int64_t end, const Job& job,
                                        const Source& source, std::atomic<std::int64_t>* arrived,
                                        bool with_sha256) {
  std::int64_t cursor = start;
  // The replies' bodies come in the order of their bytes in the chunk, so one hasher fed by
  // each in turn takes the chunk's SHA-256; a failed reply fails the chunk, hash and all.
  std::optional<Sha256Hasher> sha256;
  if (with_sha256) sha256.emplace();
  std::vector<std::string> alts;
  std::vector<ByteRange> ranges;
  bool partial = false;
  int replies = 0;
  int status = 0;
  FillBytes data;
  // Ends the sequence with an error of its own, used when the replies are valid one by one but do
  // not add up to the chunk. It moves data out, so the loop must not go on after it.
  auto stop = [&](std::string message) {
    FetchOutcome out;
    out.status = status;
    out.result.data = std::move(data);
    out.result.range_requests = replies;
    out.error = Error(std::move(message));
    return out;
  };

  while (cursor <= end) {
    // Tested before a request is sent, so a chunk finished by exactly the last permitted reply
    // still succeeds: the loop condition ends it first.
    if (replies >= detail::kMaxPartialResponses)
      return stop(
          fmt::format("source split requested range {}-{} into more than {} partial responses",
                      start, end, detail::kMaxPartialResponses));
    FetchOutcome one =
        fetchPath(ctx, path, cursor, end, job, source, arrived, sha256 ? &*sha256 : nullptr);
    status = one.status;
    alts = detail::mergeEndpointStrings(alts, one.result.alt_endpoints, detail::kAltLocationLimit);
    // Copied before the error check, because a failed reply may be the one that tells which ranges
    // the source holds.
    if (one.result.partial_source) {
      ranges = one.result.available_ranges;
      partial = true;
    }
    if (!one.ok()) {
      // What earlier replies delivered is dropped: the chunk is fetched whole or not at all.
      one.result.range_requests += replies;
      // A failure hands back the locations from every reply so far, not only from the one that
      // failed.
      one.result.alt_endpoints = alts;
      if (partial) {
        one.result.partial_source = true;
        one.result.available_ranges = ranges;
      }
      return one;
    }
    const auto got = static_cast<std::int64_t>(one.result.data.size());
    // Without progress cursor would stay where it is and the same request would be sent again.
    if (got == 0)
      return stop(fmt::format("source returned an empty partial response for {}-{}", cursor, end));
    if (cursor + got > end + 1)
      return stop(fmt::format("source returned invalid partial progress for {}-{}", cursor, end));
    // The usual case: the first reply holds the whole chunk. Its buffer and details are returned
    // as they are, without a copy into data. The hash is finished here because this return skips
    // the end of the function.
    if (replies == 0 && got == end - start + 1) {
      if (sha256) one.result.sha256 = sha256->Final();
      return one;
    }
    // Space for the whole chunk is reserved once, when the first short reply shows that pieces
    // must be joined.
    if (data.empty()) data.reserve(static_cast<std::size_t>(end - start + 1));
    data.insert(data.end(), one.result.data.begin(), one.result.data.end());
    cursor += got;
    replies += one.result.range_requests;
  }

  FetchOutcome out;
  out.status = status;
  out.result.data = std::move(data);
  out.result.range_requests = replies;
  out.result.alt_endpoints = std::move(alts);
  out.result.available_ranges = std::move(ranges);
  out.result.partial_source = partial;
  if (sha256) out.result.sha256 = sha256->Final();
  return out;
}

// Sends one request and turns the reply into an outcome: first the alternate locations and ranges,
// then the temporary refusals, then the header checks, and the body last. On success the data is
// exactly as long as the reply's range, which may be shorter than the one asked for.
FetchOutcome Manager::fetchPath(const Context& ctx, std::string_view path, std::int64_t start,
                                std::int64_t end, const Job& job, const Source& source,
                                std::atomic<std::int64_t>* arrived, Sha256Hasher* sha256) {
  // Decided once: a limit set while the body is read applies from the next request.
  const bool limited = limiter_ && limiter_->KiB() > 0;
  FetchOutcome out;
  if (auto r = detail::checkRequestURL(source.Endpoint, path); !r) {
    out.error = Error::Wrap("build GET", r.error());
    return out;
  }
  const ContentID id = ContentIDOf(job);

  detail::HttpRequest req = rangeRequest(source.Endpoint, path, start, end, job.SHA1);
  std::vector<std::string> offered;
  if (cfg_.AltLocations)
    offered = detail::mergeEndpointStrings(
        {}, cfg_.AltLocations(id, source.Endpoint, detail::kAltLocationLimit),
        detail::kAltLocationLimit);
  if (cfg_.SelfAltLocation && hasShareablePartial(id)) {
    // We already hold chunks we can serve: offer ourselves first.
    const std::string self(TrimSpace(cfg_.SelfAltLocation(id, source.Endpoint)));
    // Passing our own location as the first list keeps it at the front, so when the merged list
    // reaches the limit it is one from the callback that drops out.
    if (!self.empty())
      offered = detail::mergeEndpointStrings({self}, offered, detail::kAltLocationLimit);
  }
  if (!offered.empty()) req.headers.emplace_back("X-Alt", joinComma(offered));
  // Covers the wait for the reply's head. The body gets a new deadline before each read in
  // readRangePayload.
  req.header_deadline = realNowPlus(cfg_.RequestTimeout);

  auto resp = client_->Do(ctx, req);
  if (!resp) {
    // Only our own deadline is worded as a lack of progress. If the context has ended too, its
    // error goes back unchanged, so a cancelled download is not reported as a slow source.
    if (resp.error().Is(ErrDeadlineExceeded()) && !ctx.Done()) {
      out.error =
          Error::WithCause(fmt::format("HTTP response made no progress for {}: {}",
                                       FormatDuration(cfg_.RequestTimeout), resp.error().message()),
                           resp.error());
    } else {
      out.error = resp.error();
    }
    return out;
  }
  const net::HttpHeaders& headers = resp->headers;
  out.status = resp->status_code;

  // Taken before the status is judged, so that refused and failed replies still contribute their
  // alternate locations.
  std::vector<std::string> alts = answeredAltLocations(headers, cfg_.allow_private);
  out.result.alt_endpoints = alts;
  const std::vector<std::string> range_values =
      net::HttpHeaderValues(headers, "X-Available-Ranges");
  const bool partial = !range_values.empty();
  std::vector<ByteRange> ranges = detail::parseAvailableRanges(range_values, job.Size);
  const std::string_view queued = net::HttpHeaderValue(headers, "X-Queued");

  const int code = resp->status_code;
  // A 503 that lists available ranges and has no queue position means the source lacks this range
  // for now. It must be tested before the general 503 case below, which would report it as queued.
  // With X-Queued present, the source is queueing us and that case applies.
  if (code == 503 && partial && TrimSpace(queued).empty()) {
    out.result.temporary = true;
    out.result.partial_source = true;
    out.result.range_unavailable = true;
    out.result.available_ranges = std::move(ranges);
    out.error = Error("PFSP source does not currently have requested range");
    return out;
  }
  if (code == 409 || code == 429 || code == 503) {
    const detail::QueueHint hint =
        detail::remoteQueueDelay(queued, net::HttpHeaderValue(headers, "Retry-After"));
    out.result.temporary = true;
    out.result.retry_after = hint.delay;
    out.result.queue_position = hint.position;
    out.result.available_ranges = std::move(ranges);
    out.result.partial_source = partial;
    out.error =
        Error(fmt::format("remote source {} with HTTP {}",
                          code == 409 ? "busy/conflict" : "queued/unavailable", resp->status));
    return out;
  }

  // The headers are checked before the body is touched, so a reply for another range or file costs
  // no body transfer.
  auto length = rangeLength(*resp, start, end, job);
  if (!length) {
    out.error = length.error();
    return out;
  }
  const std::int64_t expected = *length;

  auto data = limited
                  ? readRangePayloadLimited(ctx, *resp->body, id, expected, source, arrived, sha256)
                  : readRangePayloadWithIdleTimeout(ctx, *resp->body, id, expected, source, arrived,
                                                    sha256);
  if (!data) {
    out.error = Error::Wrap("read HTTP range", data.error());
    return out;
  }
  out.result.data = std::move(*data);
  out.result.range_requests = 1;
  out.result.available_ranges = std::move(ranges);
  out.result.partial_source = partial;
  return out;
}

Result<FillBytes> Manager::readRangePayloadWithIdleTimeout(
    const Context& ctx, detail::HttpBody& body, const ContentID& id, std::int64_t n,
    const Source& source, std::atomic<std::int64_t>* arrived, Sha256Hasher* sha256) {
  return readRangePayload(ctx, body, id, n, source, false, arrived, sha256);
}

Result<FillBytes> Manager::readRangePayloadLimited(const Context& ctx, detail::HttpBody& body,
                                                   const ContentID& id, std::int64_t n,
                                                   const Source& source,
                                                   std::atomic<std::int64_t>* arrived,
                                                   Sha256Hasher* sha256) {
  return readRangePayload(ctx, body, id, n, source, true, arrived, sha256);
}

// Reads exactly n bytes or fails. The loop goes on for one read after the n-th byte: a proper body
// ends there, and a longer one fills beyond and fails the length check. Every read is counted,
// hashed, paced and added to the speed window in that order.
Result<FillBytes> Manager::readRangePayload(const Context& ctx, detail::HttpBody& body,
                                            const ContentID& id, std::int64_t n,
                                            const Source& source, bool limited,
                                            std::atomic<std::int64_t>* arrived,
                                            Sha256Hasher* sha256) {
  if (n < 0) return Fail("negative HTTP range payload size");
  // limiter_ may be null, so the flag holds only together with it, and the uses of limiter_ below
  // depend on that.
  limited = limited && limiter_;
  std::size_t block = detail::kBodyBlock;
  if (limited) {
    // A quarter second of budget at most, so the limiter paces the network reads.
    const std::int64_t suggested = limiter_->SuggestedChunk(static_cast<std::int64_t>(block));
    // A suggestion below 1 would make an empty read that never advances, so a small fixed block is
    // used.
    block = suggested < 1 ? 4096 : static_cast<std::size_t>(suggested);
  }
  const std::string key = detail::sourceIdentity(source);
  const std::string limiter_key = id.String();
  const auto want = static_cast<std::size_t>(n);

  FillBytes out(want);      // every byte is read into before it is handed out
  std::uint8_t beyond = 0;  // the byte past n, which only proves the body too long
  std::size_t got = 0;
  SteadyTime window_start = clock_.SteadyNow();
  std::int64_t window_bytes = 0;
  auto flushWindow = [&] {
    const SteadyTime now = clock_.SteadyNow();
    updateSourceSpeed(id, key, window_bytes, now - window_start);
    window_start = now;
    window_bytes = 0;
  };

  // With want = 100, got = 100 still enters the loop and reads into beyond. End of stream then
  // leaves got at 100; one more byte makes it 101 and ends the loop.
  while (got <= want) {
    std::span<std::uint8_t> into = got < want
                                       ? std::span(out).subspan(got, std::min(block, want - got))
                                       : std::span(&beyond, 1);
    // The idle time-out: every read gets RequestTimeout from now, after the block before
    // it and its limiter wait.
    if (auto r = body.SetReadDeadline(realNowPlus(cfg_.RequestTimeout)); !r) {
      // When the context has ended, its error is reported in place of whatever the body gave as a
      // result of that.
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(r.error());
    }
    auto read = body.Read(into);
    if (!read) {
      // The end of the stream is not yet success: the length check after the loop decides. A body
      // cut short of its stated length gives another error and leaves through the last return of
      // this block.
      if (read.error().Is(ErrorCode::kEndOfStream)) break;
      if (auto err = ctx.Err()) return Fail(*err);
      if (read.error().Is(ErrorCode::kTimeout))
        return Fail(fmt::format("HTTP range body made no progress for {}",
                                FormatDuration(cfg_.RequestTimeout)));
      return Fail(read.error());
    }
    got += *read;
    // Counts traffic and not usable data, so bytes of a chunk that later fails, and the one past
    // the range, are included.
    recordDownloadedBytes(static_cast<std::int64_t>(*read));
    // The byte past the range is not the chunk's.
    if (got <= want) {
      if (arrived) arrived->fetch_add(static_cast<std::int64_t>(*read), std::memory_order_relaxed);
      if (sha256) sha256->Update(ByteView(into.data(), *read));
    }
    if (limited) {
      // The wait follows the read, so the first block goes at once and each later one pays for the
      // block before it. Waits are keyed by the content, not the source, and weighted by the
      // download's priority.
      auto granted = limiter_->WaitNWeighted(ctx, limiter_key, static_cast<std::int64_t>(*read),
                                             downloadPriority(id));
      if (!granted) return Fail(granted.error());
    }
    // Added after the limiter's wait, so the measured speed of the source includes the time spent
    // waiting.
    window_bytes += static_cast<std::int64_t>(*read);
    if (clock_.SteadyNow() - window_start >= detail::kSpeedWindow) flushWindow();
  }
  // Reports the last, incomplete window; a short body would otherwise leave no speed at all.
  if (window_bytes > 0) flushWindow();
  if (got != want) return Fail(fmt::format("range payload length {}, want {}", got, want));
  return out;
}

}  // namespace marlix::downloads
