// The small XML text helpers of the gateway dialogue: reading the few things we want out
// of a gateway's answer (the values we put into a SOAP request are escaped with
// EscapeXMLText of base/xml_text.h).
//
// Answers are read leniently: a document that breaks off or turns malformed still yields
// what came before the fault, because gateways answer errors with sloppy XML and the text
// we can salvage is what explains the failure to the user.
//
// Thread-safety: free functions without shared state; safe from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace marlix::nat {

// A fault answer's text is cut to this many bytes for the error message.
inline constexpr std::size_t kFaultTextLimit = 240;

// Answer values by the local name of the element that held them.
using SOAPValues = std::map<std::string, std::string, std::less<>>;

// Exposed for tests and sibling code in nat/.

// An element name without its namespace prefix, as namespace-aware readers report it:
// "s:Body" is "Body"; a name with no colon, an empty side or more than one colon stays
// whole.
std::string_view xmlLocalName(std::string_view name);

// Every piece of character data in document order, trimmed, the empty ones dropped, joined
// by single spaces and cut to its first kFaultTextLimit bytes. Malformed XML ends the
// reading; what came before is kept.
std::string compactXMLText(std::string_view xml);

// For each non-blank piece of character data that directly follows an element's start
// tag (no element ended in between), the trimmed text under that element's local name; a
// later piece replaces an earlier one of the same name. Malformed XML ends the reading.
SOAPValues parseSOAPValues(std::string_view xml);

}  // namespace marlix::nat
