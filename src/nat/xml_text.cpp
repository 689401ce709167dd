#include "nat/xml_text.h"

#include <pugixml.hpp>

#include "base/text.h"

namespace marlix::nat {
namespace {

// Parses as much of `xml` as is well formed. pugixml keeps the part of the tree it built
// before a fault, which is exactly the salvage we want; the status is ignored.
void loadLenient(pugi::xml_document& doc, std::string_view xml) {
  (void)doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
}

bool isText(const pugi::xml_node& n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// Calls `fn` for every node in document order until it returns false. Iterative, so that
// deeply nested input cannot exhaust the stack.
template <class Fn>
void forEachNode(const pugi::xml_document& doc, Fn fn) {
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (!fn(n)) return;
    if (pugi::xml_node child = n.first_child()) {
      n = child;
      continue;
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (n == doc) return;
    }
    if (n) n = n.next_sibling();
  }
}

}  // namespace

std::string_view xmlLocalName(std::string_view name) {
  auto colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size() ||
      name.find(':', colon + 1) != std::string_view::npos)
    return name;
  return name.substr(colon + 1);
}

std::string compactXMLText(std::string_view xml) {
  pugi::xml_document doc;
  loadLenient(doc, xml);
  std::string out;
  forEachNode(doc, [&](const pugi::xml_node& n) {
    if (!isText(n)) return true;
    std::string_view piece = TrimSpace(n.value());
    if (piece.empty()) return true;
    if (!out.empty()) out += ' ';
    out.append(piece);
    return out.size() <= kFaultTextLimit;
  });
  if (out.size() > kFaultTextLimit) out.resize(kFaultTextLimit);
  return out;
}

SOAPValues parseSOAPValues(std::string_view xml) {
  pugi::xml_document doc;
  loadLenient(doc, xml);
  SOAPValues values;
  // Visiting each element before its descendants keeps document order: the text right
  // after its start tag precedes everything inside its children.
  forEachNode(doc, [&](const pugi::xml_node& e) {
    if (e.type() != pugi::node_element) return true;
    // Only the text before the first child element counts: once a child has ended, the
    // text no longer belongs to this element's name.
    for (pugi::xml_node c = e.first_child(); c && c.type() != pugi::node_element;
         c = c.next_sibling()) {
      if (!isText(c)) continue;
      std::string_view piece = TrimSpace(c.value());
      if (!piece.empty())
        values.insert_or_assign(std::string(xmlLocalName(e.name())), std::string(piece));
    }
    return true;
  });
  return values;
}

}  // namespace marlix::nat
