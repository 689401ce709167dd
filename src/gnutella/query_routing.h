// The routing keys of a query: the words and URNs that a route table is looked up with.
//
// The node that builds a table from its file names and the node that looks a query up must
// split text into the same words, or a file name word and an equal query word would land in
// different slots. Every table builder and matcher therefore goes through the functions here:
// one canonical form for a token, one word splitter (with a fast path for the common query
// of a few plain lower-case words that must give exactly the general splitter's words) and
// one URN extraction.
//
// Thread-safety: every function is safe from any thread. The only package state is the
// start-up probe result, written once during static initialisation and read-only after.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "gnutella/qrp_hash.h"
#include "gnutella/query.h"

namespace marlix::gnutella {

// Words shorter than this many UTF-8 bytes are dropped: they would set slots for nearly
// every table and make routing useless.
inline constexpr std::size_t kMinQRPWordBytes = 3;

// A URN in a query's extension area is at most this many bytes, "urn:" included; a longer
// run is cut here.
inline constexpr std::size_t kMaxQueryURNBytes = 192;

// The routing keys of a query payload (flags word, criteria, 0x00, extension area): the
// words of the trimmed criteria and the URNs of the bytes after its terminator; WhatsNew
// when the criteria equals kWhatsNewCriteria ignoring case. Fails with the errors of
// ParseQueryPayload, returned as they are.
Result<QueryRouting> ParseQueryRouting(ByteView payload);

// The routing keys of a bare criteria text (no URNs). The words come from the text as
// given, so the fast path applies only to text without surrounding blanks.
QueryRouting QueryRoutingFromCriteria(std::string_view text);

// A received query's routing keys, parsed on first use: the consumers of one message (the
// library's answer, the routing to leaves and ultrapeers) share a single ParseQueryRouting,
// its result and its error alike. Views the payload, so it lives no longer than the message.
// The keys are made from the fields Fields read (read then if not yet), into storage the
// thread's last parse left: a reader handles one query after another.
// Thread-safety: none; it belongs to the thread handling the message.
class LazyQueryRouting {
 public:
  explicit LazyQueryRouting(ByteView payload) : payload_(payload) {}
  LazyQueryRouting(const LazyQueryRouting&) = delete;
  LazyQueryRouting& operator=(const LazyQueryRouting&) = delete;
  ~LazyQueryRouting();

  // ParseQueryRouting of the payload; the same object on every call.
  const Result<QueryRouting>& Get() const {
    if (!parsed_) parse();
    return *parsed_;
  }

  // ParseQueryPayloadView of the payload, the same object on every call: for the consumers
  // that read only the flags word and the criteria (a payload that was not a query's gives
  // the same failures as to any other reader).
  const Result<QueryPayloadView>& Fields() const {
    if (!fields_) fields_.emplace(ParseQueryPayloadView(payload_));
    return *fields_;
  }

 private:
  void parse() const;

  ByteView payload_;
  mutable std::optional<Result<QueryRouting>> parsed_;
  mutable std::optional<Result<QueryPayloadView>> fields_;
};

// --- Exposed for tests and sibling code (route tables, the sharing engine's tokens). ---

// The words of a text and whether its canonical form had a character above U+007F.
struct QRPWords {
  std::vector<std::string> words;
  bool has_unicode = false;

  friend bool operator==(const QRPWords&, const QRPWords&) = default;
};

// The fast path when it applies, else the general splitter. On the fast path has_unicode is
// the start-up probe's result (false).
QRPWords qrpWordsCanonical(std::string_view text);

// The words of a text that is 3 to 256 bytes of 1 to 8 words of 3 to 32 letters a-z
// separated by single blanks (0x20), nothing else; nullopt for any other text.
std::optional<std::vector<std::string>> qrpWordsCanonicalASCIIFast(std::string_view text);

// The general splitter: over the canonical form, letters and numbers extend a word, a
// combining mark extends a word that has begun (else separates), anything else separates;
// words of fewer than 3 UTF-8 bytes are dropped. Invalid UTF-8 counts as U+FFFD.
QRPWords qrpWordsCanonicalLegacy(std::string_view text);

// Trimmed of white space, lower-cased rune by rune (simple mapping; invalid UTF-8 becomes
// U+FFFD), then in Normalization Form C.
std::string canonicalQRPToken(std::string_view text);

// The distinct valid routing URNs in `bytes` (a query's extension area), canonical, in
// order of first occurrence.
std::vector<std::string> extractQueryURNs(ByteView bytes);

// True when `canonical` starts with "urn:", is at least 9 bytes long and has at least two
// ':' characters.
bool validRoutingURN(std::string_view canonical);

}  // namespace marlix::gnutella
