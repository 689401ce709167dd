// The production content policy of the direct-origin abuse detector.
//
// Kept deliberately small and neutral: a few unmistakable requests for stolen payment
// data and ready-made malware, which no ordinary user floods the network with. A query
// here counts as "abusive" only in the detector's tallies; a ban still needs ten minutes of
// sustained flooding from one directly connected address (see detector.h). Operators with
// their own policy pass it through DetectorConfig instead of editing this file.
//
// Every pattern is matched against the normalised query: lower case, separators such as
// "-", "_" and "." already turned into single spaces.
#include "protection/content_filter.h"

namespace marlix::protection {

const ContentPolicy& DefaultContentPolicy() {
  static const ContentPolicy policy{
      .conclusive = R"(\b(?:credit card dumps?|cvv dumps?|carding tutorials?)\b)",
      .qualifier_a = R"(\b(?:builder|panel)\b)",
      .whole_query = R"((?:fullz|cc dumps?))",
      .companion = R"(\b(?:ransomware|keylogger|infostealer)\b)",
      .qualifier_b = R"(\b(?:fud|undetectable)\b)",
      .qualifier_c = R"(\b(?:leaked|cracked) (?:source|src)\b)",
  };
  return policy;
}

}  // namespace marlix::protection
