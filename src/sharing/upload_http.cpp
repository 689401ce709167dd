/*
 * Turns the head of an upload request into an UploadRequest and builds the text pieces that go
 * into answers. readUploadRequest reads from the connection's buffered reader; requestSHA1 and
 * parseRange then work out which file and which bytes are wanted. For partly available files,
 * partialAvailableRanges collects the usable chunks through mergeUploadRange, and
 * formatAvailableRanges turns the result into header text. The functions share no mutable state,
 * so they need no locking among themselves.
 */
#include "sharing/detail/upload_http.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "net/buffered_reader.h"
#include "net/conn.h"
#include "net/http1.h"
#include "net/uri.h"

namespace marlix::sharing::detail {
namespace {

// A decimal number with no sign.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  // Signs are refused before ParseInt64 sees them, so "bytes=--5" fails instead of giving a suffix
  // of -5.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  auto v = ParseInt64(text);
  if (!v) return std::nullopt;
  return *v;
}

// The text after "urn:sha1:", trimmed and upper-cased; "" when `text` does not begin with it.
std::string sha1After(std::string_view text) {
  if (!AsciiHasPrefixFold(text, "urn:sha1:")) return "";
  // 9 is the length of "urn:sha1:". The rest is not checked for length or alphabet, so callers may
  // get text that is no valid hash.
  return ToUpper(TrimSpace(text.substr(9)));
}

constexpr net::HttpHeaderLimits kUploadRequestLimits{.max_bytes = kMaxUploadRequestHead,
                                                     .max_lines = kMaxUploadRequestHeaderLines,
                                                     .max_first_line = kMaxUploadRequestLine};

}  // namespace

Result<UploadRequest> readUploadRequest(net::BufferedReader& reader) {
  auto head = net::ReadHttpRequest(reader, kUploadRequestLimits);
  if (!head) return Fail(head.error());
  UploadRequest req;
  // The target is decoded once here; "/get/" names are decoded a second time when looked up.
  auto uri = net::ParseURI(head->target);
  if (!uri) return Fail("malformed request target", uri.error());
  req.method = std::move(head->method);
  req.path = std::move(uri->path);
  req.raw_query = std::move(uri->raw_query);
  req.major = head->major;
  req.minor = head->minor;
  req.headers = std::move(head->headers);
  req.close = !head->keep_alive;
  req.content_length = head->content_length;
  req.transfer_codings = std::move(head->transfer_codings);
  return req;
}

std::string_view UploadRequest::Header(std::string_view name) const {
  return net::HttpHeaderValue(headers, name);
}

std::vector<std::string> UploadRequest::Headers(std::string_view name) const {
  return net::HttpHeaderValues(headers, name);
}

// Both ends of the result are inclusive: with no header, a size of 1000 gives 0 to 999 and partial
// false. An accepted header sets partial to true even when it covers the whole file.
Result<ByteSpan> parseRange(std::string_view header, std::int64_t size) {
  if (size <= 0) return Fail("empty file");
  header = TrimSpace(header);
  if (header.empty()) return ByteSpan{0, size - 1, false};
  if (!AsciiHasPrefixFold(header, "bytes=")) return Fail("unsupported range");
  const std::string_view spec = TrimSpace(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return Fail("multiple ranges are unsupported");
  // The first dash splits the spec, so "-1-5" has an empty start and the suffix "1-5", which fails
  // as a number.
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return Fail("invalid range");
  const std::string_view first = TrimSpace(spec.substr(0, dash));
  const std::string_view second = TrimSpace(spec.substr(dash + 1));
  if (!first.empty()) {
    auto start = ParseInt64(first);
    // The start must lie inside the file: 1000 is refused for a size of 1000, while an end past
    // the file is merely capped below.
    if (!start || *start < 0 || *start >= size) return Fail("invalid range start");
    std::int64_t end = size - 1;
    if (!second.empty()) {
      auto e = parseDecimal(second);
      if (!e || *e < *start) return Fail("invalid range end");
      end = std::min(*e, size - 1);
    }
    return ByteSpan{*start, end, true};
  }
  auto suffix = parseDecimal(second);
  if (!suffix || *suffix <= 0) return Fail("invalid suffix range");
  // The suffix counts bytes from the end: 100 of 1000 starts at 900. Capping it at size makes 5000
  // of 1000 start at 0 instead of below it.
  return ByteSpan{size - std::min(*suffix, size), size - 1, true};
}

std::string remoteHost(const net::Conn& conn) {
  const net::Endpoint remote = conn.RemoteEndpoint();
  // An unspecified IP with port 0 is taken as an unknown peer. remoteAddress makes the same test
  // but answers with empty text.
  if (remote.port == 0 && remote.ip.IsUnspecified()) return "Unknown";
  return remote.ip.String();
}

std::string remoteAddress(const net::Conn& conn) {
  const net::Endpoint remote = conn.RemoteEndpoint();
  if (remote.port == 0 && remote.ip.IsUnspecified()) return "";
  return remote.String();
}

std::vector<UploadRange> mergeUploadRange(const std::vector<UploadRange>& ranges, UploadRange r) {
  // A reversed range adds nothing, and the input then comes back as it was, neither sorted nor
  // joined.
  if (r.End < r.Start) return ranges;
  std::vector<UploadRange> all = ranges;
  all.push_back(r);
  // Once sorted by start, each range can only touch the last one in the output, so one pass is
  // enough. Adding 50-250 to 200-299 and 0-99 gives the order 0-99, 50-250, 200-299, which joins
  // into 0-299.
  std::sort(all.begin(), all.end(), [](const UploadRange& a, const UploadRange& b) {
    return a.Start != b.Start ? a.Start < b.Start : a.End < b.End;
  });
  std::vector<UploadRange> out;
  for (const UploadRange& x : all) {
    // Adjacent ranges join: x.Start == last.End + 1 extends the last one.
    if (out.empty() || x.Start > out.back().End + 1) {
      out.push_back(x);
    } else {
      // The larger end is kept because a range may lie inside the last one: 10-20 after 0-99 must
      // not shorten it.
      out.back().End = std::max(out.back().End, x.End);
    }
  }
  return out;
}

std::vector<UploadRange> partialAvailableRanges(const std::vector<PartialChunk>& chunks) {
  std::vector<UploadRange> out;
  for (const PartialChunk& c : chunks) {
    // A chunk with a blank SHA256 is left out along with those whose bounds are invalid, so its
    // bytes are not announced.
    if (c.Start < 0 || c.End < c.Start || TrimSpace(c.SHA256).empty()) continue;
    out = mergeUploadRange(out, {c.Start, c.End});
  }
  return out;
}

std::string formatAvailableRanges(const std::vector<UploadRange>& ranges) {
  if (ranges.empty()) return "";
  std::string out = "bytes ";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("{}-{}", ranges[i].Start, ranges[i].End);
  }
  return out;
}

std::string uploadClientVendor(std::string_view user_agent) {
  user_agent = TrimSpace(user_agent);
  if (user_agent.empty()) return "Unknown";
  std::size_t word_end = 0;
  while (word_end < user_agent.size()) {
    // Moves by whole decoded characters, so a space outside ASCII is tested as one character and
    // not byte by byte.
    const DecodedRune r = DecodeRune(user_agent, word_end);
    if (IsSpace(r.rune)) break;
    word_end += r.size;
  }
  std::string_view word = user_agent.substr(0, word_end);
  // A slash at position 0 does not cut the word, since that would leave an empty name:
  // "/weird/name" stays whole, while "Foo/1.2" becomes "Foo".
  if (auto slash = word.find('/'); slash != std::string_view::npos && slash > 0)
    word = word.substr(0, slash);
  word = TrimSpace(word);
  return word.empty() ? "Unknown" : std::string(word);
}

std::string filepathBase(std::string_view path) {
  std::string p(path);
  // Backslashes count as separators too, so "dir\song.ogg" gives "song.ogg".
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return "/";
  if (auto slash = p.rfind('/'); slash != std::string::npos) p.erase(0, slash + 1);
  return p;
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // After a trailing slash i equals path.size(), which gives one last empty part that is skipped;
  // i then passes the size and the loop ends.
  while (i <= path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(i, next - i);
    if (part.empty() || part == ".") {
      // skipped
    } else if (part == "..") {
      // With nothing left to remove, ".." is dropped, so "/../../get/1/a" becomes "/get/1/a" and
      // the result cannot climb above its start.
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = next + 1;
  }
  const bool rooted = path.starts_with('/');
  std::string out;
  for (std::string_view part : parts) {
    if (rooted || !out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return rooted ? "/" : ".";
  return out;
}

std::string requestSHA1(const UploadRequest& req) {
  if (AsciiToLower(req.path) != "/uri-res/n2r") return "";
  const std::string_view raw = TrimSpace(req.raw_query);
  auto decoded = net::QueryUnescape(raw);
  // A query that cannot be unescaped is used as it came, so a plain URN elsewhere malformed still
  // reaches the prefix test.
  const std::string query = decoded ? *decoded : std::string(raw);
  if (AsciiHasPrefixFold(query, "urn:sha1:")) return sha1After(query);
  return sha1After(TrimSpace(req.Header("X-Gnutella-Content-URN")));
}

std::string errorAnswer(int code, std::string_view reason) {
  const std::string body = std::string(reason) + "\n";
  // The length counts the added newline: "Not Found" has 9 characters and gives 10.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n{}",
      code, reason, body.size(), body);
}

std::string busyAnswer() {
  return fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nServer: {}\r\nRetry-After: 15\r\nX-Queued: "
      "position=1; pollMin=15; pollMax=45\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      kUploadServerAgent);
}

std::string connectionHeaders(bool keep_alive, int requests_left) {
  if (!keep_alive) return "Connection: close\r\n";
  // A count below zero is shown as max=0.
  return fmt::format("Connection: keep-alive\r\nKeep-Alive: timeout=30, max={}\r\n",
                     std::max(requests_left, 0));
}

}  // namespace marlix::sharing::detail
