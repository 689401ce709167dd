#include "gnutella/query_routing.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/text.h"

namespace marlix::gnutella {
namespace {

// Limits of the fast path: longer or more words go through the general splitter.
constexpr std::size_t kFastMinBytes = 3;
constexpr std::size_t kFastMaxBytes = 256;
constexpr std::size_t kFastMaxWords = 8;
constexpr std::size_t kFastMaxWordBytes = 32;

constexpr std::string_view kURNPrefix = "urn:";
constexpr std::size_t kMinRoutingURNBytes = 9;

constexpr bool isLowerASCIILetter(char c) { return c >= 'a' && c <= 'z'; }

// Letters and numbers make up words. In ASCII these are exactly A-Z, a-z and 0-9, which
// spares the category lookup for the common case.
bool isWordRune(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  }
  return IsLetter(r) || IsNumber(r);
}

constexpr bool isURNByte(std::uint8_t b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == ':' ||
         b == '.' || b == '-' || b == '_';
}

bool hasURNPrefixAt(ByteView bytes, std::size_t i) {
  for (std::size_t k = 0; k < kURNPrefix.size(); ++k) {
    auto b = bytes[i + k];
    if (b >= 'A' && b <= 'Z') b = static_cast<std::uint8_t>(b + ('a' - 'A'));
    if (b != static_cast<std::uint8_t>(kURNPrefix[k])) return false;
  }
  return true;
}

// The has-unicode answer of the general splitter for a plain ASCII word, computed once at
// start-up. The fast path reports it so that both paths give the same has-unicode for the
// texts the fast path accepts. A function-local static keeps it right even for a caller
// that runs during another file's static initialisation.
bool probeHasUnicode() {
  static const bool has_unicode = qrpWordsCanonicalLegacy("velanto").has_unicode;
  return has_unicode;
}
[[maybe_unused]] const bool kProbedAtStartup = probeHasUnicode();

}  // namespace

std::string canonicalQRPToken(std::string_view text) {
  return NormalizeNFC(ToLower(TrimSpace(text)));
}

QRPWords qrpWordsCanonicalLegacy(std::string_view text) {
  // Lower-casing turned every invalid byte into U+FFFD, so the canonical text is valid
  // UTF-8 and every rune below takes at least one byte.
  const std::string canon = canonicalQRPToken(text);
  QRPWords out;
  std::string word;
  auto endWord = [&] {
    if (word.size() >= kMinQRPWordBytes) out.words.push_back(std::move(word));
    word.clear();  // also makes a moved-from word empty again
  };
  for (std::size_t pos = 0; pos < canon.size();) {
    const DecodedRune d = DecodeRune(canon, pos);
    const std::string_view bytes = std::string_view(canon).substr(pos, d.size);
    pos += d.size;
    if (d.rune > 0x7F) out.has_unicode = true;
    // A mark belongs to the letter before it; at the start of a word there is none.
    if (isWordRune(d.rune) || (!word.empty() && IsMark(d.rune))) {
      word.append(bytes);
    } else {
      endWord();
    }
  }
  endWord();
  return out;
}

namespace {

// The fast path into `out`, whatever it held, keeping its storage and its strings'; false,
// with `out` untouched, for a text the fast path does not take.
bool asciiFastWordsInto(std::string_view text, std::vector<std::string>& out) {
  if (text.size() < kFastMinBytes || text.size() > kFastMaxBytes) return false;
  // Check the whole shape before allocating anything: most texts that fail, fail early.
  std::size_t words = 0;
  for (std::size_t start = 0;;) {
    std::size_t end = start;
    while (end < text.size() && isLowerASCIILetter(text[end])) ++end;
    const std::size_t len = end - start;
    if (len < kMinQRPWordBytes || len > kFastMaxWordBytes || ++words > kFastMaxWords) {
      return false;
    }
    if (end == text.size()) break;
    if (text[end] != ' ') return false;
    start = end + 1;
  }
  out.resize(words);
  std::size_t k = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = std::min(text.find(' ', start), text.size());
    out[k++].assign(text.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// qrpWordsCanonical into `words`, whatever they held, keeping their storage where the fast
// path takes the text; answers has_unicode.
bool qrpWordsCanonicalInto(std::string_view text, std::vector<std::string>& words) {
  if (asciiFastWordsInto(text, words)) return probeHasUnicode();
  QRPWords split = qrpWordsCanonicalLegacy(text);
  words = std::move(split.words);
  return split.has_unicode;
}

// ParseQueryRouting of a payload whose flags and criteria were read already (`criteria` is
// ParseQueryPayloadView's), into `qr`, whatever it held, keeping its storage.
Result<> queryRoutingInto(ByteView payload, std::string_view criteria, QueryRouting& qr) {
  // The criteria's terminator is the first 0x00 from offset 2: the flags word may hold
  // zero bytes of its own.
  constexpr std::size_t kCriteriaOffset = 2;
  const auto rest = payload.subspan(std::min(kCriteriaOffset, payload.size()));
  const auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
  if (nul == rest.end()) return Fail("gnutella: query criteria terminator missing");

  qr.Criteria.assign(criteria);
  qr.HasUnicode = qrpWordsCanonicalInto(qr.Criteria, qr.Words);
  qr.URNs = extractQueryURNs(rest.subspan(static_cast<std::size_t>(nul - rest.begin()) + 1));
  qr.WhatsNew = EqualFold(qr.Criteria, kWhatsNewCriteria);
  return {};
}

// The keys' storage a thread's last parse left. Kept only while small: a rare long query
// does not hold its room for the thread's life.
constexpr std::size_t kKeptCriteriaBytes = 256;
constexpr std::size_t kKeptWords = 16;
struct spareRouting {
  QueryRouting keys;
  bool held = false;
};
thread_local spareRouting t_spare_routing;

QueryRouting takeSpareRouting() {
  spareRouting& spare = t_spare_routing;
  if (!spare.held) return {};
  spare.held = false;
  return std::move(spare.keys);
}

void giveBackRouting(QueryRouting& keys) {
  spareRouting& spare = t_spare_routing;
  if (spare.held || keys.Criteria.capacity() > kKeptCriteriaBytes ||
      keys.Words.capacity() > kKeptWords || !keys.URNs.empty())
    return;
  spare.keys = std::move(keys);
  spare.held = true;
}

}  // namespace

std::optional<std::vector<std::string>> qrpWordsCanonicalASCIIFast(std::string_view text) {
  std::vector<std::string> out;
  if (!asciiFastWordsInto(text, out)) return std::nullopt;
  return out;
}

QRPWords qrpWordsCanonical(std::string_view text) {
  QRPWords out;
  out.has_unicode = qrpWordsCanonicalInto(text, out.words);
  return out;
}

bool validRoutingURN(std::string_view canonical) {
  return canonical.starts_with(kURNPrefix) && canonical.size() >= kMinRoutingURNBytes &&
         std::count(canonical.begin(), canonical.end(), ':') >= 2;
}

std::vector<std::string> extractQueryURNs(ByteView bytes) {
  std::vector<std::string> out;
  // A set rather than a scan of `out`: a hostile extension area may hold thousands.
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i + kURNPrefix.size() <= bytes.size();) {
    if (!hasURNPrefixAt(bytes, i)) {
      ++i;
      continue;
    }
    std::size_t l = i + kURNPrefix.size();
    while (l < bytes.size() && l - i < kMaxQueryURNBytes && isURNByte(bytes[l])) ++l;
    if (l > i + kURNPrefix.size()) {
      std::string urn = canonicalQRPToken(AsText(bytes.subspan(i, l - i)));
      if (validRoutingURN(urn) && seen.insert(urn).second) {
        out.push_back(std::move(urn));
        i = l;
        continue;
      }
    }
    ++i;
  }
  return out;
}

Result<QueryRouting> ParseQueryRouting(ByteView payload) {
  auto fields = ParseQueryPayloadView(payload);
  if (!fields) return Fail(fields.error());
  QueryRouting qr;
  if (auto r = queryRoutingInto(payload, fields->Criteria, qr); !r) return Fail(r.error());
  return qr;
}

LazyQueryRouting::~LazyQueryRouting() {
  if (parsed_ && parsed_->has_value()) giveBackRouting(**parsed_);
}

void LazyQueryRouting::parse() const {
  const Result<QueryPayloadView>& fields = Fields();
  if (!fields) {
    parsed_.emplace(Fail(fields.error()));
    return;
  }
  QueryRouting keys = takeSpareRouting();
  if (auto r = queryRoutingInto(payload_, fields->Criteria, keys); !r) {
    parsed_.emplace(Fail(r.error()));
    return;
  }
  parsed_.emplace(std::move(keys));
}

QueryRouting QueryRoutingFromCriteria(std::string_view text) {
  QueryRouting qr;
  qr.Criteria = std::string(TrimSpace(text));
  QRPWords split = qrpWordsCanonical(text);
  qr.Words = std::move(split.words);
  qr.HasUnicode = split.has_unicode;
  qr.WhatsNew = EqualFold(qr.Criteria, kWhatsNewCriteria);
  return qr;
}

}  // namespace marlix::gnutella
