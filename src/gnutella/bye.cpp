/*
 * Builds, sends and reads the goodbye message a peer gets before its connection closes. On the way
 * out, a code and reason become a payload, then a message, which is encoded, compressed if agreed,
 * and written once. On the way in, the payload is parsed leniently into a bounded, printable
 * reason and turned into the error that ends the session.
 */
#include "gnutella/bye.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/compress.h"
#include "base/text.h"

namespace marlix::gnutella {
namespace {

constexpr std::size_t kByeCodeSize = 2;

// `text` (valid UTF-8) cut to at most `max` bytes without splitting a character.
std::string_view cutAtCharacter(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte dropped; while it is a continuation byte, the cut lies inside a
  // character. With max 200 and a three-byte character at 199 to 201, end moves back to 199.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

const Error& ErrPeerSaidBye() {
  static const Error e("peer said goodbye");
  return e;
}

bool PeerAcceptsBye(const HandshakeHeaders& headers) {
  // Only presence counts; the announced version is not compared.
  return !TrimSpace(headers.Get("bye-packet")).empty();
}

Result<Bye> ParseBye(ByteView payload) {
  if (payload.size() < kByeCodeSize) return Fail("BYE payload is too short");
  Bye bye;
  // The low byte comes first: 0x96 0x01 gives 0x0196, which is 406.
  bye.Code = static_cast<std::uint16_t>(payload[0] | payload[1] << 8);
  std::string_view rest = AsText(payload.subspan(kByeCodeSize));
  // The explicit length 3 is needed because the set starts with a NUL, which would otherwise end
  // it at once. Without a terminator the whole rest is kept.
  rest = rest.substr(0, rest.find_first_of(std::string_view("\0\r\n", 3)));
  // Each invalid byte may grow into a three-byte mark: cut before and after.
  const std::string valid = ToValidUTF8(rest.substr(0, kMaxByeReasonBytes));
  bye.Reason = std::string(TrimSpace(cutAtCharacter(valid, kMaxByeReasonBytes)));
  return bye;
}

Result<Message> NewByeMessage(std::uint16_t code, std::string_view reason) {
  auto id = NewMessageID();
  if (!id) return Fail(id.error());
  Bytes payload;
  payload.reserve(kByeCodeSize + reason.size() + 1);
  payload.push_back(static_cast<std::uint8_t>(code));
  payload.push_back(static_cast<std::uint8_t>(code >> 8));
  ByteView text = AsBytes(reason);
  payload.insert(payload.end(), text.begin(), text.end());
  payload.push_back(0);
  return MakeMessage(*id, kTypeBye, 1, 0, std::move(payload));
}

Result<> SayGoodbyeAfterHandshake(net::Conn& conn, const HandshakeHeaders& peer_headers,
                                  bool deflate, std::uint16_t code, std::string_view reason) {
  // A peer that did not announce BYE gets nothing, which counts as success.
  if (!PeerAcceptsBye(peer_headers)) return {};
  auto bye = NewByeMessage(code, reason);
  if (!bye) return Fail(bye.error());
  Bytes wire = EncodeMessage(*bye);
  if (deflate) {
    // The compressed stream starts here: a fresh one, flushed so the peer can read it all.
    MemoryWriter out;
    auto z = ZlibWriter::New(out);
    if (!z) return Fail(z.error());
    if (auto w = (*z)->Write(wire); !w) return w;
    if (auto f = (*z)->Flush(); !f) return f;
    wire = out.bytes();
  }
  const ByteView part(wire);
  auto n = conn.TryWritev(std::span(&part, 1));
  if (!n) return Fail(n.error());
  return {};
}

Error ByeError(ByteView payload) {
  auto bye = ParseBye(payload);
  // An unreadable goodbye still ends the session as a goodbye.
  if (!bye) return ErrPeerSaidBye();
  std::string text = fmt::format("{}: {}", ErrPeerSaidBye().message(), bye->Code);
  if (!bye->Reason.empty()) text += " " + bye->Reason;
  return Error::WithCause(std::move(text), ErrPeerSaidBye());
}

}  // namespace marlix::gnutella
