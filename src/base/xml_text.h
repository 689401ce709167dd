// Escaping text for XML documents the node writes (SOAP requests, query-hit metadata).
//
// Thread-safety: no state; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace marlix {

// `text` as XML character data, safe inside an element or a quoted attribute: & < > as
// entities, the double quote as "&#34;", the apostrophe as "&#39;", tab, line feed and
// carriage return as "&#x9;", "&#xA;" and "&#xD;"; each byte of invalid UTF-8 and each
// rune that XML does not allow as U+FFFD.
std::string EscapeXMLText(std::string_view text);

}  // namespace marlix
