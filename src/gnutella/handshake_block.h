// The text of Gnutella 0.6 handshakes: header maps, reading a status line and its header
// block with bounds, and the small parsers every handshake shares (status line, encoding
// lists, the addresses a refusing peer offers).
//
// A handshake is lines ending in CR LF (received lines may end in LF alone): a status line,
// header lines "Name: value", then an empty line.
//
// Thread-safety: the free functions are safe from any thread; a HandshakeHeaders value is
// not synchronised (one thread at a time, or const use only).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "net/buffered_reader.h"

namespace marlix::gnutella {

// The user agent this node announces in every handshake it writes.
inline constexpr std::string_view kHandshakeUserAgent = "Marlix/1.0.2";

// A whole header block, line ends included, may not pass this many bytes: a peer cannot make
// us buffer more than this for one block.
inline constexpr std::size_t kHandshakeMaxBytes = 65536;
// Header lines accepted in one block.
inline constexpr std::size_t kHandshakeMaxHeaders = 256;
// Buffer of the reader a handshake creates over its connection; the message session keeps
// reading through it.
inline constexpr std::size_t kHandshakeReaderSize = 32 * 1024;

// The headers of one handshake block, keyed by trimmed, lower-cased name.
// A name that occurs again has its value appended after a "," (an empty stored value is
// simply replaced), so repeated headers such as two "X-Try" lines read as one list.
// Thread-safety: none (a plain value).
class HandshakeHeaders {
 public:
  using Map = std::unordered_map<std::string, std::string>;

  // Stores `value` (trimmed) under `name` (trimmed and lower-cased) by the rule above.
  void Add(std::string_view name, std::string_view value);
  // Appends `more` (trimmed; nothing when that leaves it empty) to the stored value of
  // `name`, after one blank when that value is not empty: a continuation line of the
  // header last added. Nothing when `name` is absent.
  void Continue(std::string_view name, std::string_view more);

  // The value of `name` (trimmed and lower-cased for the lookup), "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

  friend bool operator==(const HandshakeHeaders&, const HandshakeHeaders&) = default;

 private:
  Map map_;
};

// A status line and the headers that followed it.
struct HandshakeBlock {
  std::string Status;
  HandshakeHeaders Headers;
};

// One line of a block without its line end, and the block's byte count so far.
struct HandshakeLine {
  std::string Line;
  std::size_t Total = 0;
};

// A parsed status line: "GNUTELLA/0.6 503 Busy" gives 503 and "Busy".
struct HandshakeStatus {
  int Code = 0;
  std::string Text;
};

// The outcome of a handshake. Unlike a Result, a failed handshake may still carry a filled
// result (the addresses a refusing peer offered, the reader of a declined connection), as
// each handshake states; otherwise `result` is empty on failure.
template <class T>
struct HandshakeOutcome {
  T result;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// The block passed kHandshakeMaxBytes: "handshake exceeds size limit".
const Error& ErrHandshakeTooLarge();

// Exposed for tests and the sibling handshake files.

// Reads one line through its LF, having `total` bytes of the block read before it, and
// returns it without its trailing CR and LF characters together with the new total (the
// line end counted). A line that would take the block past kHandshakeMaxBytes fails with
// ErrHandshakeTooLarge as soon as one byte past the limit is seen, so no more is stored;
// that test comes before a read error of the same line, which is returned unwrapped.
Result<HandshakeLine> readHandshakeLine(net::BufferedReader& r, std::size_t total);

// Reads a status line and its header lines up to the empty line. Errors, in the order they
// are checked: ErrHandshakeTooLarge, "read handshake status: <cause>", "empty handshake
// status line", then per header line "too many handshake headers", "malformed handshake
// header \"...\"", "empty handshake header name in \"...\"", "read handshake header: <cause>".
Result<HandshakeBlock> readHandshakeBlock(net::BufferedReader& r);

// Splits a status line at runs of white space: "GNUTELLA/0.6" (any case), a decimal code and
// the rest joined by single blanks. Errors: "invalid handshake status line \"...\"" (the
// line), "invalid handshake status code \"...\"" (the field).
Result<HandshakeStatus> parseHandshakeStatus(std::string_view line);

// Whether an encoding list such as "gzip;q=0.5, deflate" offers `name`; parameters after
// ";" are ignored and names compare ignoring case.
bool encodingOffered(std::string_view list, std::string_view name);

// The addresses a peer offers in "X-Try-Ultrapeers" and then "X-Try", split at blanks, tabs,
// "," and ";", without empty items or repeats, in order of first appearance. Not validated.
std::vector<std::string> suggestedPeers(const HandshakeHeaders& headers);

// `lines` joined by CR LF and ended by the empty line: one block ready for a single write.
std::string joinHandshakeLines(std::span<const std::string> lines);

// "X-Degree" as this node announces it: the degree, or 32 when it is below 30.
int announcedDegree(int degree);

}  // namespace marlix::gnutella
