/*
 * Supplies the one static string that empty SharedText values read as, and streams a text.
 */
#include "base/shared_text.h"

#include <ostream>

namespace marlix {

const std::string& SharedText::emptyString() {
  static const std::string empty;
  return empty;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.str(); }

}  // namespace marlix
