#include "base/timefmt.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <limits>

namespace marlix {
namespace {

using std::chrono::days;
using std::chrono::seconds;

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Writes the fraction of v / 10^prec (".25") just before `w` in buf, trailing zeros and
// an empty fraction dropped; returns the new start and v / 10^prec.
std::size_t putFraction(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t putInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  for (; v > 0; v /= 10) buf[--w] = static_cast<char>('0' + v % 10);
  return w;
}

struct Civil {
  int year, month, day, hour, minute, second;
  std::int64_t nanos;  // 0..999999999
};

// The civil fields of `secs` seconds after the Unix epoch in a zone `offset` seconds east.
Civil civilOf(std::int64_t secs, std::int64_t nanos, std::int64_t offset) {
  const std::chrono::sys_seconds local{seconds{secs + offset}};
  const auto day = std::chrono::floor<days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{local - day};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(unsigned(ymd.month())),
          static_cast<int>(unsigned(ymd.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count()),
          nanos};
}

// Whole seconds (rounded down) and the nanoseconds past them, in integers: going through
// chrono seconds would overflow near the ends of the range.
void splitTime(Time t, std::int64_t& secs, std::int64_t& nanos) {
  const std::int64_t ns = t.time_since_epoch().count();
  secs = ns / kNanosPerSecond;
  nanos = ns % kNanosPerSecond;
  if (nanos < 0) {
    --secs;
    nanos += kNanosPerSecond;
  }
}

// Appends "YYYY-MM-DDThh:mm:ss" and the fraction without trailing zeros, digit by digit: a
// writer of many times pays no formatting call and no allocation per time.
void appendCivil(std::string& out, const Civil& c) {
  // A Time spans the years 1677 to 2262: always four digits.
  char buf[32];
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  two(buf, c.year / 100);
  two(buf + 2, c.year % 100);
  buf[4] = '-';
  two(buf + 5, c.month);
  buf[7] = '-';
  two(buf + 8, c.day);
  buf[10] = 'T';
  two(buf + 11, c.hour);
  buf[13] = ':';
  two(buf + 14, c.minute);
  buf[16] = ':';
  two(buf + 17, c.second);
  std::size_t n = 19;
  if (c.nanos != 0) {
    buf[n++] = '.';
    std::int64_t nanos = c.nanos, div = 100'000'000;
    while (nanos != 0) {
      buf[n++] = static_cast<char>('0' + nanos / div);
      nanos %= div;
      div /= 10;
    }
  }
  out.append(buf, n);
}

// ---- parsing ----------------------------------------------------------------------------

// Quotes a value in a parse error: printable ASCII kept (with \" and \\), every other byte
// of a rune outside it as \xhh.
std::string quoteForTime(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

bool isDigitAt(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Reads one or two digits (exactly two when `fixed`) from the front of s.
bool getNum(std::string_view& s, bool fixed, int& out) {
  if (!isDigitAt(s, 0)) return false;
  if (!isDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

class TimeParser {
 public:
  explicit TimeParser(std::string_view text) : text_(text), rest_(text) {}

  Result<Time> Parse() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t nanos = 0, offset = 0;

    std::string_view hold = rest_;
    if (rest_.size() < 4 || !isDigitAt(rest_, 0)) return cannotParse(hold, "2006");
    for (std::size_t i = 0; i < 4; ++i) {
      if (!isDigitAt(rest_, i)) return cannotParse(hold, "2006");
      year = year * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(4);

    if (!literal('-')) return cannotParse(rest_, "-");
    hold = rest_;
    if (!getNum(rest_, true, month)) return cannotParse(hold, "01");
    if (month < 1 || month > 12) return outOfRange("month");

    if (!literal('-')) return cannotParse(rest_, "-");
    hold = rest_;
    if (!getNum(rest_, true, day)) return cannotParse(hold, "02");

    if (!literal('T')) return cannotParse(rest_, "T");
    hold = rest_;
    if (!getNum(rest_, false, hour)) return cannotParse(hold, "15");
    if (hour > 23) return outOfRange("hour");

    if (!literal(':')) return cannotParse(rest_, ":");
    hold = rest_;
    if (!getNum(rest_, true, minute)) return cannotParse(hold, "04");
    if (minute > 59) return outOfRange("minute");

    if (!literal(':')) return cannotParse(rest_, ":");
    hold = rest_;
    if (!getNum(rest_, true, second)) return cannotParse(hold, "05");
    if (second > 59) return outOfRange("second");
    if (rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && isDigitAt(rest_, 1)) {
      std::size_t n = 1;
      for (; isDigitAt(rest_, n); ++n) {
        if (n <= 9) nanos = nanos * 10 + (rest_[n] - '0');
      }
      for (std::size_t scale = n - 1; scale < 9; ++scale) nanos *= 10;
      rest_.remove_prefix(n);
    }

    hold = rest_;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      if (rest_.size() < 6 || rest_[3] != ':') return cannotParse(hold, "Z07:00");
      std::string_view hh = rest_.substr(1, 2), mm = rest_.substr(4, 2);
      int off_h = 0, off_m = 0;
      bool ok = getNum(hh, true, off_h) && getNum(mm, true, off_m);
      // Offsets of 24 hours or 60 minutes occur in the wild and are accepted. A range
      // error is reported before a malformed field or sign.
      if (off_h > 24) return outOfRange("time zone offset hour");
      if (off_m > 60) return outOfRange("time zone offset minute");
      if (!ok || (rest_[0] != '+' && rest_[0] != '-')) return cannotParse(hold, "Z07:00");
      offset = (off_h * 60 + off_m) * 60;
      if (rest_[0] == '-') offset = -offset;
      rest_.remove_prefix(6);
    }
    if (!rest_.empty()) {
      return Fail(
          fmt::format("parsing time {}: extra text: {}", quoteForTime(text_), quoteForTime(rest_)));
    }

    const std::chrono::year_month_day ymd{std::chrono::year{year},
                                          std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    if (day < 1 || !ymd.ok()) return outOfRange("day");

    const std::int64_t secs = std::chrono::sys_days{ymd}.time_since_epoch().count() * 86400 +
                              hour * 3600 + minute * 60 + second - offset;
    // Year 1, January 1, 00:00:00 UTC: the "no time" of stored files.
    constexpr std::int64_t kYearOneSeconds = -62135596800;
    if (secs == kYearOneSeconds && nanos == 0) return kZeroTime;

    // Before the epoch, borrow a second so that the product stays in range at the minimum.
    std::int64_t whole = secs, part = nanos;
    if (whole < 0 && part > 0) {
      ++whole;
      part -= kNanosPerSecond;
    }
    std::int64_t ns = 0;
    if (__builtin_mul_overflow(whole, kNanosPerSecond, &ns) ||
        __builtin_add_overflow(ns, part, &ns)) {
      return Fail(fmt::format("parsing time {}: instant out of range", quoteForTime(text_)));
    }
    return Time{Duration{ns}};
  }

 private:
  bool literal(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  std::unexpected<Error> cannotParse(std::string_view value_elem, std::string_view layout_elem) {
    return Fail(fmt::format("parsing time {} as {}: cannot parse {} as {}", quoteForTime(text_),
                            quoteForTime(kRFC3339Layout), quoteForTime(value_elem),
                            quoteForTime(layout_elem)));
  }

  std::unexpected<Error> outOfRange(std::string_view what) {
    return Fail(fmt::format("parsing time {}: {} out of range", quoteForTime(text_), what));
  }

  std::string_view text_;
  std::string_view rest_;
};

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s" (25 bytes).
  std::array<char, 32> buf{};
  std::size_t w = buf.size();
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Negating through unsigned arithmetic keeps the minimum int64 exact.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);

  if (u < static_cast<std::uint64_t>(kNanosPerSecond)) {
    buf[--w] = 's';
    int prec = 0;
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN, two bytes
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = putFraction(buf.data(), w, u, prec);
    w = putInt(buf.data(), w, u);
  } else {
    buf[--w] = 's';
    w = putFraction(buf.data(), w, u, 9);
    w = putInt(buf.data(), w, u % 60);  // u is whole seconds now
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf.data(), w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf.data(), w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

void AppendRFC3339(std::string& out, Time t) {
  if (IsZero(t)) {
    out.append(kZeroTimeText);
    return;
  }
  std::int64_t secs = 0, nanos = 0;
  splitTime(t, secs, nanos);
  appendCivil(out, civilOf(secs, nanos, 0));
  out.push_back('Z');
}

std::string FormatRFC3339(Time t) {
  std::string out;
  AppendRFC3339(out, t);
  return out;
}

std::string FormatRFC3339Local(Time t) {
  if (IsZero(t)) return std::string(kZeroTimeText);
  std::int64_t secs = 0, nanos = 0;
  splitTime(t, secs, nanos);
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  std::int64_t offset = 0;
  if (localtime_r(&tt, &tm) != nullptr) offset = tm.tm_gmtoff;
  std::string out;
  appendCivil(out, civilOf(secs, nanos, offset));
  if (offset == 0) {
    out.push_back('Z');
    return out;
  }
  std::int64_t zone = offset / 60;  // minutes; seconds of the offset are not written
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  out.append(fmt::format("{:02d}:{:02d}", zone / 60, zone % 60));
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) { return TimeParser(text).Parse(); }

}  // namespace marlix

namespace marlix {

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  auto invalid = [&] { return Fail(fmt::format("invalid duration \"{}\"", original)); };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration::zero();
  if (text.empty()) return invalid();
  struct Unit {
    std::string_view name;
    std::int64_t nanos;
  };
  // The longest name that matches wins, so "ms" is not read as "m".
  static constexpr Unit kUnits[] = {{"ns", 1},
                                    {"us", 1'000},
                                    {"\xC2\xB5s", 1'000},
                                    {"ms", 1'000'000},
                                    {"s", 1'000'000'000},
                                    {"m", 60'000'000'000},
                                    {"h", 3'600'000'000'000}};
  // Whole nanoseconds in 128 bits, so overflow is found rather than wrapped.
  __int128 total = 0;
  constexpr __int128 kLimit = static_cast<__int128>(INT64_MAX) + 1;
  while (!text.empty()) {
    std::size_t i = 0;
    __int128 whole = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      whole = whole * 10 + (text[i] - '0');
      if (whole >= kLimit) return invalid();
      digits = true;
      ++i;
    }
    __int128 frac = 0, scale = 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (scale < 1'000'000'000'000'000'000) {
          frac = frac * 10 + (text[i] - '0');
          scale *= 10;
        }
        digits = true;
        ++i;
      }
    }
    if (!digits) return invalid();
    text.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (text.starts_with(u.name) && (unit == nullptr || u.name.size() > unit->name.size())) {
        unit = &u;
      }
    }
    if (unit == nullptr) return invalid();
    text.remove_prefix(unit->name.size());
    total += whole * unit->nanos + frac * unit->nanos / scale;
    if (total > kLimit) return invalid();
  }
  if (!negative && total == kLimit) return invalid();
  const std::int64_t n = static_cast<std::int64_t>(negative ? -total : total);
  return Duration(n);
}

}  // namespace marlix
