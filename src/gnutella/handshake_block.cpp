/*
 * Reads and builds handshake blocks as text within fixed bounds. readHandshakeBlock takes its
 * lines from readHandshakeLine and hands the running byte total from one call to the next, so the
 * size limit covers the whole block and not a single line. It keeps the status line unparsed;
 * parseHandshakeStatus splits it as a separate step. Header names pass through headerKey when
 * stored and when looked up, so both sides must keep using it.
 */
#include "gnutella/handshake_block.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace marlix::gnutella {
namespace {

constexpr std::string_view kStatusProtocol = "GNUTELLA/0.6";
// "X-Degree" below this is announced as kDefaultAnnouncedDegree.
constexpr int kMinAnnouncedDegree = 30;
constexpr int kDefaultAnnouncedDegree = 32;

std::string headerKey(std::string_view name) { return ToLower(TrimSpace(name)); }

// A decimal integer with an optional sign, as a status code is written.
bool parseDecimal(std::string_view s, int& out) {
  // std::from_chars accepts a minus but no plus, so the plus is dropped first. The check after it
  // keeps "+-5" from being read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both tests are needed: "20x" parses as 20 but stops before the end, and a number too large for
  // int sets ec.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

const Error& ErrHandshakeTooLarge() {
  static const Error e("handshake exceeds size limit");
  return e;
}

void HandshakeHeaders::Add(std::string_view name, std::string_view value) {
  std::string key = headerKey(name);
  value = TrimSpace(value);
  // When the name is already there, try_emplace changes nothing and `it` points at the old value,
  // which is extended below.
  auto [it, inserted] = map_.try_emplace(std::move(key), value);
  if (inserted) return;
  if (it->second.empty()) {
    it->second.assign(value);
  } else {
    // An empty new value still adds its comma: "a" and then " " give "a,".
    it->second.push_back(',');
    it->second.append(value);
  }
}

void HandshakeHeaders::Continue(std::string_view name, std::string_view more) {
  more = TrimSpace(more);
  if (more.empty()) return;
  auto it = map_.find(headerKey(name));
  if (it == map_.end()) return;
  if (!it->second.empty()) it->second.push_back(' ');
  it->second.append(more);
}

std::string_view HandshakeHeaders::Get(std::string_view name) const {
  auto it = map_.find(headerKey(name));
  // The view points into the map, so it must not be used after that value changes or the map is
  // gone.
  return it == map_.end() ? std::string_view() : std::string_view(it->second);
}

bool HandshakeHeaders::Has(std::string_view name) const { return map_.contains(headerKey(name)); }

Result<HandshakeLine> readHandshakeLine(net::BufferedReader& r, std::size_t total) {
  // Allow one byte past the limit, so that a line that ends exactly at the limit is still
  // read whole and a read error on it is reported as such; anything longer is refused as
  // soon as that many bytes are seen, before it is stored.
  std::size_t room = total >= kHandshakeMaxBytes ? 0 : kHandshakeMaxBytes - total;
  auto line = r.ReadLine(room + 1);
  if (!line) {
    if (line.error().Is(net::ErrLineTooLong())) return Fail(ErrHandshakeTooLarge());
    return Fail(line.error());
  }
  total += line->size();
  // A line may fit into room + 1 bytes and still be one byte too long, so the new total is tested
  // again.
  if (total > kHandshakeMaxBytes) return Fail(ErrHandshakeTooLarge());
  // Strips a whole run of line-end characters: "S\r\r\n" gives "S". A line of nothing else gives
  // npos and becomes empty, which ends a block.
  std::size_t end = line->find_last_not_of("\r\n");
  line->resize(end == std::string::npos ? 0 : end + 1);
  return HandshakeLine{std::move(*line), total};
}

Result<HandshakeBlock> readHandshakeBlock(net::BufferedReader& r) {
  HandshakeBlock block;
  auto status = readHandshakeLine(r, 0);
  if (!status) {
    // Passed on without a prefix, so the limit reads the same whichever line crossed it.
    if (status.error().Is(ErrHandshakeTooLarge())) return Fail(status.error());
    return Fail("read handshake status", status.error());
  }
  if (status->Line.empty()) return Fail("empty handshake status line");
  block.Status = std::move(status->Line);
  std::size_t total = status->Total;
  std::size_t headers = 0;
  for (;;) {
    auto next = readHandshakeLine(r, total);
    if (!next) {
      if (next.error().Is(ErrHandshakeTooLarge())) return Fail(next.error());
      return Fail("read handshake header", next.error());
    }
    total = next->Total;
    const std::string& line = next->Line;
    if (line.empty()) return block;
    // Tested before the line is parsed, so a malformed 257th header is reported as one too many.
    // The closing empty line was handled above and does not count.
    if (headers == kHandshakeMaxHeaders) return Fail("too many handshake headers");
    ++headers;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos)
      return Fail(fmt::format("malformed handshake header {}", Quote(line)));
    std::string_view name = TrimSpace(std::string_view(line).substr(0, colon));
    if (name.empty()) return Fail(fmt::format("empty handshake header name in {}", Quote(line)));
    block.Headers.Add(name, std::string_view(line).substr(colon + 1));
  }
}

Result<HandshakeStatus> parseHandshakeStatus(std::string_view line) {
  std::vector<std::string_view> fields = SplitFields(line);
  if (fields.size() < 2 || !EqualFold(fields[0], kStatusProtocol)) {
    return Fail(fmt::format("invalid handshake status line {}", Quote(line)));
  }
  HandshakeStatus status;
  if (!parseDecimal(fields[1], status.Code)) {
    return Fail(fmt::format("invalid handshake status code {}", Quote(fields[1])));
  }
  for (std::size_t i = 2; i < fields.size(); ++i) {
    if (i > 2) status.Text.push_back(' ');
    status.Text.append(fields[i]);
  }
  return status;
}

bool encodingOffered(std::string_view list, std::string_view name) {
  std::string wanted = ToLower(TrimSpace(name));
  std::size_t pos = 0;
  for (;;) {
    std::size_t comma = list.find(',', pos);
    // For the last item comma is npos, and npos - pos is still at least what remains, so substr
    // takes the rest.
    std::string_view item = TrimSpace(list.substr(pos, comma - pos));
    item = TrimSpace(item.substr(0, item.find(';')));
    if (EqualFold(item, wanted)) return true;
    if (comma == std::string_view::npos) return false;
    pos = comma + 1;
  }
}

std::vector<std::string> suggestedPeers(const HandshakeHeaders& headers) {
  std::vector<std::string> peers;
  for (std::string_view name : {"x-try-ultrapeers", "x-try"}) {
    std::string_view value = headers.Get(name);
    std::size_t pos = 0;
    // After a trailing separator pos equals the size; substr then gives an empty item, which is
    // skipped, and the loop ends.
    while (pos <= value.size()) {
      std::size_t sep = value.find_first_of(" ,;\t", pos);
      std::string_view item = TrimSpace(value.substr(pos, sep - pos));
      if (!item.empty() && std::find(peers.begin(), peers.end(), item) == peers.end()) {
        peers.emplace_back(item);
      }
      if (sep == std::string_view::npos) break;
      pos = sep + 1;
    }
  }
  return peers;
}

std::string joinHandshakeLines(std::span<const std::string> lines) {
  std::string out;
  // Starts with the closing CR LF. Lines of 19 and 4 characters give 2 + 21 + 6 = 29 bytes, so the
  // appends need no further allocation.
  std::size_t size = 2;
  for (const std::string& line : lines) size += line.size() + 2;
  out.reserve(size);
  for (const std::string& line : lines) {
    out.append(line);
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

int announcedDegree(int degree) {
  // 29 becomes 32, while 30 and 31 stay as they are.
  return degree < kMinAnnouncedDegree ? kDefaultAnnouncedDegree : degree;
}

}  // namespace marlix::gnutella
