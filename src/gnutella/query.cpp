/*
 * Builds the payloads of outgoing query messages and reads the flags word and criteria back out of
 * received ones. The three public builders check their own inputs and then meet in
 * newQueryMessage, which encodes the extensions, has buildQueryPayload lay out the bytes and adds
 * the header. The text decides the layout: one that exactSHA1URN recognises is sent as a hash
 * query, anything else as plain criteria. Parsing goes the other way, with ParseQueryPayload
 * relying on the checks of ParseQueryCriteria. No state is kept between calls.
 */
#include "gnutella/query.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace marlix::gnutella {
namespace {

constexpr std::uint8_t kCriteriaEnd = 0x00;

// High byte first: 0xE000 is written as E0 00.
void appendFlags(Bytes& out, std::uint16_t flags) {
  out.push_back(static_cast<std::uint8_t>(flags >> 8));
  out.push_back(static_cast<std::uint8_t>(flags));
}

bool isBase32(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

void appendText(Bytes& out, std::string_view text) {
  ByteView b = AsBytes(text);
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

Result<std::string_view> validateQuery(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail("query is empty");
  if (!IsValidUTF8(trimmed)) return Fail("query is not valid UTF-8");
  if (trimmed.size() > kMaxQueryBytes) return Fail("query exceeds 200 bytes");
  // The explicit length 2 is needed because the set starts with a NUL, which would otherwise end
  // the literal. A 0x00 in the text would end the criteria early on the wire.
  if (trimmed.find_first_of(std::string_view("\x00\x1C", 2)) != std::string_view::npos)
    return Fail("query contains a reserved separator");
  return trimmed;
}

Result<> validateQueryTTL(int ttl) {
  if (ttl < 1 || ttl > kMaxQueryTTL) return Fail("query TTL must be between 1 and 7");
  return {};
}

Result<ExactSHA1> exactSHA1URN(std::string_view text) {
  ExactSHA1 out;
  // Text without the prefix is not an error: the result keeps IsHashQuery false and the caller
  // sends it as text.
  if (text.size() < kSHA1URNPrefix.size() ||
      AsciiToLower(text.substr(0, kSHA1URNPrefix.size())) != kSHA1URNPrefix)
    return out;
  out.IsHashQuery = true;
  // Upper-casing has to come before the alphabet check, since isBase32 accepts only capitals and 2
  // to 7.
  out.Hash = ToUpper(TrimSpace(text.substr(kSHA1URNPrefix.size())));
  if (out.Hash.size() != kSHA1Base32Length)
    return Fail("urn:sha1 query must contain a 32-character Base32 SHA-1");
  if (!std::all_of(out.Hash.begin(), out.Hash.end(), isBase32))
    return Fail("urn:sha1 query contains an invalid Base32 SHA-1");
  return out;
}

Result<Bytes> buildQueryPayload(std::string_view criteria, ByteView block, std::uint16_t flags) {
  auto sha1 = exactSHA1URN(criteria);
  if (!sha1) return Fail(sha1.error());
  Bytes out;
  if (!sha1->IsHashQuery) {
    out.reserve(2 + criteria.size() + 1 + block.size());
    appendFlags(out, flags);
    appendText(out, criteria);
    out.push_back(kCriteriaEnd);
    out.insert(out.end(), block.begin(), block.end());
    return out;
  }
  // The 4 covers two flag bytes, the backslash and the NUL; the later 1 is the separator. Without
  // a block, 4 + 9 + 32 = 45 bytes are written.
  out.reserve(4 + kSHA1URNPrefix.size() + sha1->Hash.size() + 1 + block.size());
  appendFlags(out, flags);
  out.push_back(kHashQueryCriteria);
  out.push_back(kCriteriaEnd);
  appendText(out, kSHA1URNPrefix);
  appendText(out, sha1->Hash);
  if (!block.empty()) {
    out.push_back(kQueryExtensionSeparator);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

Result<Message> newQueryMessage(std::string_view criteria, int ttl,
                                std::span<const GGEPExtension> extensions, const MessageID& id,
                                std::uint16_t flags) {
  auto block = EncodeGGEP(extensions);
  if (!block) return Fail(block.error());
  auto payload = buildQueryPayload(criteria, *block, flags);
  if (!payload) return Fail(payload.error());
  // The cast keeps only the low eight bits and no range is checked here, so callers must pass a
  // TTL that fits.
  return MakeMessage(id, kTypeQuery, static_cast<std::uint8_t>(ttl), 0, std::move(*payload));
}

Result<Message> NewQueryMessage(std::string_view text, int ttl, std::uint16_t flags) {
  auto query = validateQuery(text);
  if (!query) return Fail(query.error());
  if (auto ok = validateQueryTTL(ttl); !ok) return Fail(ok.error());
  // A malformed hash is reported only after this, when the payload is built.
  auto id = NewMessageID();
  if (!id) return Fail(id.error());
  return newQueryMessage(*query, ttl, {}, *id, flags);
}

Result<Message> NewGuessQueryMessage(std::string_view text, ByteView query_key, std::uint8_t scp,
                                     const MessageID& id, std::uint16_t flags) {
  auto query = validateQuery(text);
  if (!query) return Fail(query.error());
  if (id == MessageID{}) return Fail("GUESS query message ID is zero");
  if (query_key.empty() || query_key.size() > kMaxGuessQueryKeyBytes)
    return Fail("GUESS query key length must be between 1 and 255 bytes");
  const std::array<GGEPExtension, 2> extensions{
      GGEPExtension{"QK", Bytes(query_key.begin(), query_key.end())},
      GGEPExtension{"SCP", Bytes{scp}},
  };
  return newQueryMessage(*query, kGuessQueryTTL, extensions, id, flags);
}

Result<Message> NewWhatsNewQueryMessage(std::uint16_t flags) {
  auto id = NewMessageID();
  if (!id) return Fail(id.error());
  const std::array<GGEPExtension, 1> extensions{GGEPExtension{"WH", Bytes{0x01}}};
  return newQueryMessage(kWhatsNewCriteria, kWhatsNewQueryTTL, extensions, *id, flags);
}

Result<QueryPayload> ParseQueryPayload(ByteView payload) {
  auto criteria = ParseQueryCriteria(payload);
  if (!criteria) return Fail(criteria.error());
  // Indexing bytes 0 and 1 relies on ParseQueryCriteria having rejected payloads under 3 bytes.
  return QueryPayload{std::string(*criteria),
                      static_cast<std::uint16_t>(payload[0] << 8 | payload[1])};
}

Result<std::string_view> ParseQueryCriteria(ByteView payload) {
  if (payload.size() < 3) return Fail("query payload is too short");
  // The search skips the flags word, whose own bytes may be zero, as in E0 00.
  auto end = std::find(payload.begin() + 2, payload.end(), kCriteriaEnd);
  if (end == payload.end()) return Fail("query criteria is not NUL terminated");
  std::string_view raw = AsText(ByteView(payload.begin() + 2, end));
  if (!IsValidUTF8(raw)) return Fail("query criteria is not valid UTF-8");
  std::string_view criteria = TrimSpace(raw);
  if (criteria.empty()) return Fail("query criteria is empty");
  return criteria;
}

}  // namespace marlix::gnutella
