/*
 * Writes JSON text straight into a string, with no tree in between. The free functions append
 * single strings and numbers; the writer adds commas, line breaks and nesting around them. Each
 * value passes through beginValue, which checks that a value may stand here and writes what must
 * precede it, and then endValue, which marks the document done once no container is open. The
 * stack of frames holds the open containers, and the first error makes later calls do nothing
 * until Take resets the writer.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/text.h"
#include "base/timefmt.h"

namespace marlix {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct EscapeStyle {
  bool html;
  bool short_bf;  // \b and \f instead of \u0008 and \u000c
};

void appendEscaped(std::string& out, std::string_view s, EscapeStyle style) {
  out.push_back('"');
  std::size_t start = 0;  // s[start, i) is pending plain text
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && style.html)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
        case '\f':
          if (style.short_bf) {
            out.append(b == '\b' ? "\\b" : "\\f");
            break;
          }
          [[fallthrough]];
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    // A valid sequence that starts at 0x80 or above has at least two bytes, so size 1 can only
    // mean a bad byte. Moving on by one byte gives every bad byte its own replacement.
    if (d.size == 1) {  // invalid UTF-8
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // Line and paragraph separators end a line in JavaScript source.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

template <class Int>
void appendInt(std::string& out, Int v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters. to_chars adds no
  // terminating zero, so the length comes from res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  appendEscaped(out, s, {.html = escape_html, .short_bf = true});
}

void AppendLogJsonString(std::string& out, std::string_view s) {
  appendEscaped(out, s, {.html = false, .short_bf = false});
}

bool AppendJsonFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // -0.0 compares equal to 0, hence signbit. Without this branch zero would fall under the 1e-6
  // limit below and come out as "0e+0".
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return true;
  }
  // The shortest digits that read back to v, from the scientific form "d.ddde±XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  // Without its point the text is a digit string, and exp says where the point belongs: 12.5 is
  // "1.25e+01", which gives digits "125" and exp 1.
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' is skipped along with the 'e'.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp);

  const double abs = std::fabs(v);
  if (abs < 1e-6 || abs >= 1e21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    // Positive exponents here have at least two digits; negative ones are not padded.
    out.append(exp < 0 ? "e-" : "e+");
    appendInt(out, exp < 0 ? -exp : exp);
    return true;
  }
  // The zero before the point stands for one place, so -exp - 1 more follow it: 0.000001234 has
  // exp -6 and digits "1234", which gives five zeros and then the digits.
  if (exp < 0) {  // 0.000ddd
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits);
    return true;
  }
  // For 12.5 this is 2, so "125" splits into "12" and "5". For 1e20 it is 21, so the single digit
  // gets 20 zeros. The limit above keeps it at 21 or less.
  const auto int_digits = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_digits) {
    out.append(digits);
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, int_digits);
    out.push_back('.');
    out.append(digits, int_digits);
  }
  return true;
}

JsonWriter::JsonWriter(JsonWriterOptions options) : options_(options) {}

// Keeps the first error, since later ones tend to be consequences of it.
void JsonWriter::fail(std::string message) {
  if (!error_) error_ = marlix::Error(std::move(message));
}

void JsonWriter::newline(std::size_t depth) {
  if (options_.indent <= 0) return;
  out_.push_back('\n');
  out_.append(depth * static_cast<std::size_t>(options_.indent), ' ');
}

// In an object the comma, the line break and the count were already dealt with by Key, so only the
// pending flag is cleared here; in an array this call does all three. On false the caller must
// write nothing.
bool JsonWriter::beginValue() {
  if (error_) return false;
  if (stack_.empty()) {
    if (done_) {
      fail("json writer: more than one top-level value");
      return false;
    }
    return true;
  }
  Frame& top = stack_.back();
  if (top.object) {
    if (!top.key_pending) {
      fail("json writer: value without a key");
      return false;
    }
    top.key_pending = false;
    return true;
  }
  if (top.count > 0) out_.push_back(',');
  // The stack includes the array itself, so elements of a top-level array are indented by one
  // level.
  newline(stack_.size());
  ++top.count;
  return true;
}

void JsonWriter::endValue() {
  if (stack_.empty()) done_ = true;
}

void JsonWriter::beginContainer(bool object) {
  if (!beginValue()) return;
  out_.push_back(object ? '{' : '[');
  // Pushed only after beginValue has counted the container as a value of its parent; from here on
  // the new frame is the one that later calls look at.
  stack_.push_back({.object = object});
}

void JsonWriter::endContainer(bool object) {
  if (error_) return;
  // The pending key is checked too, so an object cannot be closed as {"a":}.
  if (stack_.empty() || stack_.back().object != object || stack_.back().key_pending) {
    fail(object ? "json writer: EndObject does not close an object"
                : "json writer: EndArray does not close an array");
    return;
  }
  // Read before the pop discards the frame. An empty container gets no line break, so it stays {}
  // or [] in the indented layout.
  const bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (!empty) newline(stack_.size());
  out_.push_back(object ? '}' : ']');
  endValue();
}

JsonWriter& JsonWriter::BeginObject() {
  beginContainer(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  endContainer(true);
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beginContainer(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  endContainer(false);
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (error_) return *this;
  if (stack_.empty() || !stack_.back().object || stack_.back().key_pending) {
    fail("json writer: key outside an object or after another key");
    return *this;
  }
  Frame& top = stack_.back();
  if (top.count > 0) out_.push_back(',');
  newline(stack_.size());
  AppendJsonString(out_, key, options_.escape_html);
  out_.push_back(':');
  if (options_.indent > 0) out_.push_back(' ');
  top.key_pending = true;
  ++top.count;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  if (!beginValue()) return *this;
  AppendJsonString(out_, s, options_.escape_html);
  endValue();
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  if (!beginValue()) return *this;
  appendInt(out_, v);
  endValue();
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t v) {
  if (!beginValue()) return *this;
  appendInt(out_, v);
  endValue();
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  // Checked before beginValue so that a refused number leaves no comma, line break or count
  // behind.
  if (!std::isfinite(v)) {
    if (!error_) {
      fail(std::string("json: unsupported value: ") +
           (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    }
    return *this;
  }
  if (!beginValue()) return *this;
  AppendJsonFloat(out_, v);
  endValue();
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  if (!beginValue()) return *this;
  out_.append(v ? "true" : "false");
  endValue();
  return *this;
}

JsonWriter& JsonWriter::Null() {
  if (!beginValue()) return *this;
  out_.append("null");
  endValue();
  return *this;
}

JsonWriter& JsonWriter::Time(marlix::Time t) { return String(FormatRFC3339(t)); }

// Hands over whatever was written, even after an error, so error() has to be read first: this call
// clears it. A moved-from string has no specified content, hence the explicit clear.
std::string JsonWriter::Take() {
  std::string doc = std::move(out_);
  out_.clear();
  stack_.clear();
  done_ = false;
  error_.reset();
  return doc;
}

}  // namespace marlix
