/*
 * Loads, creates and renames the node identity, which lives in one small JSON file. Opening
 * decodes that file; an absent, oversized or invalid one leads to a newly made identity, while
 * other read failures go back to the caller. Creating and renaming end in the same save step.
 * Decoding and renaming apply the same nickname and node ID checks, so a renamed identity can be
 * loaded again.
 */
#include "sharing/identity.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace marlix::sharing {
namespace fs = std::filesystem;
namespace {

// identity.json holds three short texts; anything this large is not one.
constexpr std::size_t kIdentityFileMaxBytes = 64 << 10;

// The default nickname's characters: no I, O, 0 or 1, which read alike.
constexpr std::string_view kNicknameAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::string_view kNicknamePrefix = "Marlix-";
// Each suffix character uses one ID byte, so bytes 0 to 7 are used and the two fixed bytes, 8 and
// 15, stay out of the nickname.
constexpr std::size_t kNicknameSuffixLength = 8;

// Takes a code point, not a byte: the euro sign is E2 82 AC in UTF-8, and its byte 0x82 would
// wrongly fall in the second control range.
bool reservedNicknameRune(char32_t r) {
  if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
  return r == U'<' || r == U'>' || r == U'"' || r == U'&' || r == U'\'';
}

// The alphabet has exactly 32 characters, so the low five bits of a byte are always a valid index.
// Byte 0x23 is 35, and 35 & 31 is 3, which gives D.
std::string defaultNickname(const std::array<std::uint8_t, 16>& id) {
  std::string out(kNicknamePrefix);
  for (std::size_t j = 0; j < kNicknameSuffixLength; ++j)
    out.push_back(kNicknameAlphabet[id[j] & 31]);
  return out;
}

// The stored identity when the file holds a valid one, else nothing.
Result<Identity> decodeIdentity(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("not JSON");
  if (!doc.is_object()) return Fail("not an object");
  // Read as 64 bits and compared before the narrower Version is set, so a huge number cannot be
  // cut down to look like a supported version.
  std::int64_t version = 0;
  Identity id;
  // Each read runs only if the one before succeeded, so the first error is the one reported.
  Result<> r = ReadJsonInt(doc, "version", version);
  if (r) r = ReadJsonText(doc, "node_id", id.NodeID);
  if (r) r = ReadJsonText(doc, "nickname", id.Nickname);
  if (!r) return Fail(r.error());
  if (version != kIdentityVersion) return Fail(fmt::format("unsupported version {}", version));
  // The ID is only checked here and keeps its stored text, whereas the nickname is replaced by its
  // trimmed form below.
  if (auto bytes = id.NodeIDBytes(); !bytes) return Fail(bytes.error());
  auto nickname = normalizeNickname(id.Nickname);
  if (!nickname) return Fail(nickname.error());
  id.Version = kIdentityVersion;
  id.Nickname = std::move(*nickname);
  return id;
}

Result<Identity> createIdentity(const fs::path& path) {
  std::array<std::uint8_t, 16> bytes{};
  if (auto r = FillRandom(bytes); !r) return Fail("create node id", r.error());
  // Set after the random fill, which would overwrite them. The 0xFF also means a new ID can never
  // be all zeros.
  bytes[8] = 0xFF;
  bytes[15] = 0x00;
  Identity id{kIdentityVersion, EncodeHexUpper(bytes), defaultNickname(bytes)};
  // If the save fails no identity is returned, so the caller never runs with an ID that would be
  // lost at the next start.
  if (auto r = saveIdentity(path, id); !r) return Fail(r.error());
  return id;
}

}  // namespace

Result<std::array<std::uint8_t, 16>> Identity::NodeIDBytes() const {
  // Text that is not hexadecimal and text of the wrong length share one message.
  auto decoded = DecodeHex(TrimSpace(NodeID));
  if (!decoded || decoded->size() != 16) return Fail("node id must contain 16 bytes");
  if (std::all_of(decoded->begin(), decoded->end(), [](std::uint8_t b) { return b == 0; }))
    return Fail("node id is zero");
  std::array<std::uint8_t, 16> out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

std::string Identity::ShortID() const {
  std::string id = ToUpper(TrimSpace(NodeID));
  // Only longer text is resized, since resizing a shorter one would pad it with NUL characters.
  if (id.size() > kShortIDLength) id.resize(kShortIDLength);
  return id;
}

Result<std::string> normalizeNickname(std::string_view nickname) {
  std::string_view trimmed = TrimSpace(nickname);
  if (trimmed.empty()) return Fail("nickname is empty");
  if (!IsValidUTF8(trimmed)) return Fail("nickname is not valid UTF-8");
  if (trimmed.size() > kMaxNicknameBytes)
    return Fail(fmt::format("nickname exceeds {} UTF-8 bytes", kMaxNicknameBytes));
  // The UTF-8 check above has to come first, as this loop moves on by the size of each decoded
  // rune.
  for (std::size_t pos = 0; pos < trimmed.size();) {
    DecodedRune r = DecodeRune(trimmed, pos);
    if (reservedNicknameRune(r.rune)) return Fail("nickname contains a reserved character");
    pos += r.size;
  }
  return std::string(trimmed);
}

Result<> saveIdentity(const fs::path& path, const Identity& identity) {
  JsonWriter w(JsonWriterOptions{.indent = 2});
  w.BeginObject();
  w.Key("version").Int(identity.Version);
  w.Key("node_id").String(identity.NodeID);
  w.Key("nickname").String(identity.Nickname);
  w.EndObject();
  if (w.error()) return Fail("encode identity", *w.error());
  std::string doc = w.Take();
  doc.push_back('\n');
  // A bare file name has no parent, so there is no folder to make.
  if (path.has_parent_path()) {
    if (auto r = EnsureDir(path.parent_path()); !r)
      return Fail("create identity directory", r.error());
  }
  if (auto r = WriteFileAtomic(path, AsBytes(doc)); !r) return Fail("publish identity", r.error());
  return {};
}

Result<Identity> OpenIdentity(const fs::path& path, const Logger& logger, const Clock& clock) {
  if (TrimSpace(path.native()).empty()) return Fail("identity path is empty");
  auto text = ReadFileText(path, kIdentityFileMaxBytes);
  if (text) {
    auto id = decodeIdentity(*text);
    if (id) return *id;
    // The decode error takes the place of the text, so invalid and oversized files share the path
    // below.
    text = Fail(id.error());
  } else if (!text.error().Is(ErrorCode::kNotExist) && !text.error().Is(ErrFileTooLarge())) {
    return Fail("read identity", text.error());
  }
  if (!text.error().Is(ErrorCode::kNotExist)) {
    // Set aside for inspection, beside any earlier copy. Failing to move it is no reason to
    // refuse a new identity, which replaces it anyway (and the record says so).
    (void)SetAsideUnreadableFile(logger, path, text.error(),
                                 {.what = "node identity",
                                  .outcome = "making a new one",
                                  .lost = "the node ID and nickname of this node"},
                                 clock.Now());
  }
  return createIdentity(path);
}

// Both checks come before the save, so a refusal leaves the file untouched. The node ID text is
// carried over exactly as given.
Result<Identity> SetNickname(const fs::path& path, const Identity& current,
                             std::string_view nickname) {
  auto normalized = normalizeNickname(nickname);
  if (!normalized) return Fail(normalized.error());
  if (auto bytes = current.NodeIDBytes(); !bytes) return Fail(bytes.error());
  Identity next{kIdentityVersion, current.NodeID, std::move(*normalized)};
  if (auto r = saveIdentity(path, next); !r) return Fail(r.error());
  return next;
}

}  // namespace marlix::sharing
