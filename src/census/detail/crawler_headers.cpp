/*
 * Runs one crawler handshake on an open connection and fills a ProbeResult from the answer. The
 * exchange sends a fixed request, reads a bounded header block through a buffered reader, parses
 * the status line and then judges the status and the headers, in that order. What was learned is
 * written into the result before the next check can fail, so a refused probe still carries its
 * user agent, status and entry counts if these were read. The only running value in the parsing is
 * the byte total handed from line to line.
 */
#include "census/detail/crawler_headers.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/text.h"

namespace marlix::census::detail {
namespace {

constexpr std::string_view kStatusProtocol = "GNUTELLA/0.6";

static_assert(kMaxCrawlerHeaderBytes == gnutella::kHandshakeMaxBytes,
              "the crawler reads its lines with the handshake's line reader and its bound");

// Takes the running byte total in and hands it back, so the size limit covers the whole block and
// not a single line. The size error gets the crawler's own wording; other errors pass through.
Result<std::string> readLine(net::BufferedReader* r, std::size_t& total) {
  auto line = gnutella::readHandshakeLine(*r, total);
  if (!line) {
    if (line.error().Is(gnutella::ErrHandshakeTooLarge())) {
      return Fail("crawler headers exceed size limit");
    }
    return Fail(line.error());
  }
  total = line->Total;
  return std::move(line->Line);
}

Error probeError(const ProbeResult& r, std::string_view step, const Error& cause) {
  return Error::Wrap(fmt::format("{}: {}", r.Endpoint, step), cause);
}

}  // namespace

std::string_view crawlerHandshakeRequest() {
  // Built on the first call and kept until the program ends, so the returned view stays valid.
  static const std::string request =
      fmt::format("GNUTELLA CONNECT/0.6\r\nUser-Agent: {}\r\nCrawler: 0.1\r\n\r\n",
                  gnutella::kHandshakeUserAgent);
  return request;
}

Result<gnutella::HandshakeBlock> readHeaderBlock(net::BufferedReader* r) {
  if (r == nullptr) return Fail("crawler reader is empty");
  std::size_t total = 0;
  auto status = readLine(r, total);
  if (!status) return Fail(status.error());
  if (TrimSpace(*status).empty()) return Fail("empty crawler status");

  gnutella::HandshakeBlock block;
  block.Status = std::move(*status);
  std::string last;  // the name of the previous header line, empty before the first
  for (std::size_t lines = 0;; ++lines) {
    auto line = readLine(r, total);
    if (!line) return Fail(line.error());
    if (line->empty()) return block;
    // The empty line is tested first, so 256 header lines followed by the end of the block pass,
    // while a 257th header line fails.
    if (lines == kMaxCrawlerHeaderLines) return Fail("too many crawler headers");
    // The line is not empty here, so front() is valid. Before the first header there is nothing to
    // continue, and an indented line is parsed as a header of its own.
    if (!last.empty() && (line->front() == ' ' || line->front() == '\t')) {
      block.Headers.Continue(last, *line);
      continue;
    }
    const std::size_t colon = line->find(':');
    if (colon == std::string::npos) {
      return Fail(fmt::format("malformed crawler header {}", Quote(*line)));
    }
    const std::string_view name = TrimSpace(std::string_view(*line).substr(0, colon));
    if (name.empty()) return Fail(fmt::format("empty crawler header in {}", Quote(*line)));
    block.Headers.Add(name, std::string_view(*line).substr(colon + 1));
    // Copied into a string, because the name points into this iteration's line.
    last = name;
  }
}

Result<std::int64_t> parseStatus(std::string_view line) {
  std::vector<std::string_view> fields = SplitFields(line);
  if (fields.size() < 2 || !EqualFold(fields[0], kStatusProtocol)) {
    return Fail(fmt::format("invalid crawler status line {}", Quote(line)));
  }
  auto code = ParseInt64(fields[1]);
  if (!code) return Fail(fmt::format("invalid crawler status code {}", Quote(fields[1])));
  return *code;
}

std::vector<std::string> parseEndpointList(std::string_view value) {
  std::vector<std::string> entries;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = value.find(',', pos);
    // Without a further comma, substr cuts the huge count to what remains. After a trailing comma
    // pos equals the length, which substr accepts, giving an empty part.
    std::string_view part = TrimSpace(value.substr(pos, comma - pos));
    if (!part.empty()) entries.emplace_back(part);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // unique drops only neighbouring repeats, so the sort must come first: "b, a,,b" gives b, a, b,
  // then a, b, b, then a, b.
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

std::pair<std::string, std::string> applyCrawlerHeaderDiagnostics(
    ProbeResult& result, const gnutella::HandshakeHeaders& headers) {
  result.PeersHeaderPresent = headers.Has("peers");
  result.LeavesHeaderPresent = headers.Has("leaves");
  std::string peers_value(headers.Get("peers"));
  std::string leaves_value(headers.Get("leaves"));
  result.HeaderPeerEntries = static_cast<std::int64_t>(parseEndpointList(peers_value).size());
  result.HeaderLeafEntries = static_cast<std::int64_t>(parseEndpointList(leaves_value).size());
  return {std::move(peers_value), std::move(leaves_value)};
}

void exchangeCrawlerHandshake(const Context& ctx, net::Conn& conn, Duration read_timeout,
                              ProbeResult& result) {
  auto fail = [&](std::string_view kind, Error err) {
    result.FailureKind = kind;
    result.Err = std::move(err);
  };
  // One point in time is fixed before the write and not renewed later, so request, answer and
  // final reply share a single time budget.
  SteadyTime deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<SteadyTime::duration>(read_timeout);
  if (auto ctx_deadline = ctx.Deadline(); ctx_deadline && *ctx_deadline < deadline) {
    deadline = *ctx_deadline;
  }
  if (auto set = conn.SetDeadline(deadline); !set) {
    return fail(kFailureIO, probeError(result, "crawler deadline", set.error()));
  }
  if (auto sent = conn.Write(AsBytes(crawlerHandshakeRequest())); !sent) {
    return fail(kFailureIO, probeError(result, "crawler request", sent.error()));
  }
  net::BufferedReader reader(&conn, kCrawlerReaderSize);
  auto block = readHeaderBlock(&reader);
  if (!block) return fail(kFailureIO, probeError(result, "crawler response", block.error()));

  result.UserAgent = block->Headers.Get("user-agent");
  auto code = parseStatus(block->Status);
  if (!code) return fail(kFailureProtocol, Error::Wrap(result.Endpoint, code.error()));
  result.StatusCode = *code;
  auto [peers, leaves] = applyCrawlerHeaderDiagnostics(result, block->Headers);

  // Status 593 takes neither branch: it goes on to the header check like 200, but gets no reply.
  if (*code == 200) {
    // The answer is a courtesy that ends the handshake cleanly; the counts are already in.
    (void)conn.Write(AsBytes(kCrawlerAccept));
  } else if (*code != 593) {
    return fail(kFailureNon200,
                Error(fmt::format("{}: crawler rejected with status {}", result.Endpoint, *code)));
  }
  // Only presence is tested, so a header that is there but lists no entries still passes.
  if (!result.PeersHeaderPresent && !result.LeavesHeaderPresent) {
    return fail(kFailureMissingHeaders,
                Error(fmt::format("{}: peer accepted connection but did not provide crawler "
                                  "headers",
                                  result.Endpoint)));
  }
  // Reached only after every check, so a failed probe leaves these three fields as the caller
  // passed them.
  result.Crawler = true;
  result.Peers = parseEndpointList(peers);
  result.Leaves = parseEndpointList(leaves);
}

}  // namespace marlix::census::detail
