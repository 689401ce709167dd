/*
 * Works through the text one decoded rune at a time, so a malformed byte costs only itself and
 * escaping resumes right after it.
 */
#include "base/xml_text.h"

#include "base/text.h"

namespace marlix {
namespace {

// Runes XML 1.0 allows in character data.
bool isXMLChar(char32_t r) {
  // The gaps between the ranges shut out the remaining control characters below U+0020, the
  // surrogates U+D800 to U+DFFF, and U+FFFE and U+FFFF.
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

std::string EscapeXMLText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    DecodedRune d = DecodeRune(text, i);
    const std::size_t start = i;
    i += d.size;
    switch (d.rune) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // An invalid byte decodes as U+FFFD of width 1; a real U+FFFD takes three bytes.
        if (!isXMLChar(d.rune) || (d.rune == kRuneError && d.size == 1)) {
          out += "\uFFFD";
        } else {
          // Copies the source bytes instead of encoding the rune again, so valid text comes out
          // byte for byte.
          out.append(text.substr(start, d.size));
        }
    }
  }
  return out;
}

}  // namespace marlix
