// A streaming JSON writer whose output is byte for byte what the state files hold: compact
// ({"version":1,"peers":null}) or indented by a fixed number of spaces with each key on its
// own line, ": " after keys and {} / [] for empty containers.
//
// Text escaping: \" \\ \n \r \t \b \f; other bytes below 0x20 as \u00XX (lower-case hex);
// with escape_html also "<", ">" and "&" as \u003c, \u003e and \u0026; U+2028 and U+2029
// always as \u2028 and \u2029; each byte of invalid UTF-8 as \ufffd. Everything else,
// including 0x7F and non-ASCII text, is written as it is.
//
// Numbers: integers in plain decimal; doubles in their shortest text that reads back to the
// same value, without an exponent for 1e-6 <= |x| < 1e21 ("32", "12.5", "0.000001") and
// with one otherwise ("1e+21", "1e-7", "1.5e-300").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace marlix {

// Appends `s` as a JSON string (with quotes) in the escaping described above.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html);

// Appends `s` as a JSON string in the escaping of log records: no HTML escapes, and the
// control bytes other than \n \r \t (backspace and form feed included) as \u00XX.
void AppendLogJsonString(std::string& out, std::string_view s);

// Appends the number form of `v` described above. NaN and the infinities have no JSON form:
// nothing is appended and the result is false.
bool AppendJsonFloat(std::string& out, double v);

struct JsonWriterOptions {
  int indent = 0;           // spaces per level; 0 writes compactly with no spaces at all
  bool escape_html = true;  // write < > & as \u003c \u003e \u0026
};

// Builds one JSON document in memory. The calls must describe one well-formed value:
// inside an object each value follows a Key. A misuse (a value without a key, a key outside
// an object, an End that does not match, a second top-level value) or a NaN or infinite
// Double records an error, and every later call is ignored; the output so far stays.
// Check error() before using the document.
//
// Thread-safety: none; a writer belongs to one thread at a time.
class JsonWriter {
 public:
  explicit JsonWriter(JsonWriterOptions options = {});

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Uint(std::uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // FormatRFC3339 text (UTC, "0001-01-01T00:00:00Z" for kZeroTime).
  JsonWriter& Time(marlix::Time t);

  // The first misuse or unsupported value, if any.
  const std::optional<marlix::Error>& error() const { return error_; }
  // True once one whole top-level value has been written.
  bool complete() const { return done_; }

  // Makes room for a document of `bytes` bytes in all, so that one of a size known from the
  // last time is not reached by doubling; the document still grows past it.
  void Reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& str() const { return out_; }
  // Hands over the document and resets the writer for a new one (same options).
  std::string Take();

 private:
  struct Frame {
    bool object = false;
    std::size_t count = 0;     // members or elements written so far
    bool key_pending = false;  // object: a key waits for its value
  };

  bool beginValue();
  void endValue();
  void beginContainer(bool object);
  void endContainer(bool object);
  void newline(std::size_t depth);
  void fail(std::string message);

  JsonWriterOptions options_;
  std::string out_;
  std::vector<Frame> stack_;
  bool done_ = false;
  std::optional<marlix::Error> error_;
};

}  // namespace marlix
