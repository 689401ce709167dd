/*
 * Matches incoming queries against a fixed list of names, encodes the answer byte by byte and
 * hands it to the caller's reply function; a separate path gives each readable HTTP request the
 * same short response. A query passes from HandleQuery to matches, then to buildHit, and the
 * outcome ends up in the event log, which is how a test sees what happened. The names, ID and
 * endpoint are set in the constructor and only read afterwards, so these paths need no lock of
 * their own.
 */
#include "node/stub_sharing.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "gnutella/ggep.h"
#include "gnutella/qrp_update.h"
#include "gnutella/query.h"
#include "gnutella/query_routing.h"

namespace marlix::testnode {
namespace {

// A hit names at most this many files, as the client's own answers do.
constexpr std::size_t kMaxHitResults = 10;
// The speed field of the client's own hits.
constexpr std::uint32_t kHitSpeed = 10000;

// Low byte first, whatever the host's byte order: port 6346 (0x18CA) becomes CA 18.
void appendLE16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Shifts of 0, 8, 16 and 24 give four bytes, lowest first: 10000 (0x2710) becomes 10 27 00 00.
void appendLE32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Writes the bare characters with no length or terminator; callers add the zero byte where the
// format wants one.
void appendText(Bytes& out, std::string_view s) {
  // resize and copy: GCC 12 misreads an insert into an empty vector as an overflow.
  std::size_t at = out.size();
  out.resize(at + s.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!s.empty()) std::memcpy(out.data() + at, s.data(), s.size());
}

// The result is a fixed moment on the steady clock, so a change of the system time does not move
// it.
net::Deadline deadlineIn(Duration d) { return std::chrono::steady_clock::now() + d; }

}  // namespace

StubSharing::StubSharing(std::vector<std::string> names, std::string_view node_id,
                         net::Endpoint advertised, EventLog& events, bool query_events)
    : names_(std::move(names)),
      advertised_(advertised),
      events_(events),
      query_events_(query_events) {
  // 32 digits decode to the 16 bytes of the ID. Text that does not decode, or has another length,
  // raises no error and leaves the ID at its initial zeros.
  if (auto id = DecodeHex(node_id); id && id->size() == servent_id_.size()) {
    std::copy(id->begin(), id->end(), servent_id_.begin());
  }
}

// Hashing the name means no file has to exist, and equal names give equal hashes on every node.
// The 20-byte digest becomes 32 Base32 characters.
std::string StubSharing::sha1Of(std::string_view name) { return EncodeBase32(Sha1(AsBytes(name))); }

Result<std::vector<gnutella::Message>> StubSharing::LeafQRP() const {
  return gnutella::BuildLeafQRP(names_);
}

Result<Bytes> StubSharing::InterUPPresence(int slots) const {
  // Checked before the cast to unsigned, where -1 would turn into 4294967295 slots.
  if (slots <= 0) return Fail(fmt::format("invalid local QRP size {}", slots));
  return gnutella::PresenceBitmapForTokens(names_, static_cast<std::uint32_t>(slots));
}

std::vector<std::string> StubSharing::matches(ByteView query_payload) const {
  std::vector<std::string> out;
  auto routing = gnutella::ParseQueryRouting(query_payload);
  // The empty check matters: all_of is true for an empty range, so a query without words would
  // match every name.
  if (!routing || routing->Words.empty()) return out;
  for (const std::string& name : names_) {
    const std::vector<std::string> words = gnutella::qrpWordsCanonical(name).words;
    // Word order does not count, and the name may hold more words than the query.
    bool all = std::all_of(routing->Words.begin(), routing->Words.end(), [&](const auto& w) {
      return std::find(words.begin(), words.end(), w) != words.end();
    });
    if (all) out.push_back(name);
    // Stopping at the limit keeps the list acceptable to buildHit, which refuses more than 10
    // names.
    if (out.size() == kMaxHitResults) break;
  }
  return out;
}

Result<gnutella::Message> StubSharing::buildHit(const gnutella::Message& query,
                                                const std::vector<std::string>& names) const {
  if (query.Header.Type != gnutella::kTypeQuery) return Fail("response target is not a QUERY");
  if (names.empty() || names.size() > kMaxHitResults) return Fail("query hit needs 1 to 10 files");
  // The address field written below is four bytes wide; a longer address would shift every field
  // after it.
  if (!advertised_.ip.Is4()) return Fail("no public sharing endpoint is available");
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(names.size()));
  appendLE16(out, advertised_.port);
  // Kept in a named variable because a view into the temporary that Unmap returns would dangle.
  const net::IpAddr v4 = advertised_.ip.Unmap();
  const auto ip = v4.Bytes();  // a view into v4
  out.insert(out.end(), ip.begin(), ip.end());
  appendLE32(out, kHitSpeed);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The index counts from 1 within this hit, so it is not the name's position in the shared
    // list.
    appendLE32(out, static_cast<std::uint32_t>(i + 1));
    appendLE32(out, kStubFileSize);
    appendText(out, names[i]);
    // One zero ends the name and a second, after the hash, ends the record.
    out.push_back(0);
    appendText(out, gnutella::kSHA1URNPrefix);
    appendText(out, sha1Of(names[i]));
    out.push_back(0);
  }
  // Descriptor: vendor, open-data size 4, two flag bytes, XML size 0, then the GGEP block
  // with the node ID (version 1, the 16 ID bytes, an empty nickname).
  Bytes mxid = {1};
  // The block comes to 18 bytes: version, 16 ID bytes and one zero. The same ID is written again
  // at the end of the payload.
  mxid.insert(mxid.end(), servent_id_.begin(), servent_id_.end());
  mxid.push_back(0);
  const gnutella::GGEPExtension ext[] = {{"MXID", std::move(mxid)}};
  auto ggep = gnutella::EncodeGGEP(ext);
  if (!ggep) return Fail("encode query hit GGEP", ggep.error());
  appendText(out, "MRLX");
  for (std::uint8_t b : {4, 0, 0, 0, 0, 0}) out.push_back(b);
  out.insert(out.end(), ggep->begin(), ggep->end());
  out.insert(out.end(), servent_id_.begin(), servent_id_.end());
  // Hops 0 and a TTL that carries it back the whole way the query came.
  return gnutella::MakeMessage(query.Header.ID, gnutella::kTypeQueryHit,
                               gnutella::QueryHitTTL(query.Header.Hops), 0, std::move(out));
}

void StubSharing::HandleQuery(std::string_view label, const gnutella::Message& m,
                              const ReplyFunc& reply) {
  if (m.Header.Type != gnutella::kTypeQuery) return;
  // Emitted before matching, so queries that find nothing are logged too; one that does not parse
  // is logged with an empty text.
  if (query_events_) {
    auto payload = gnutella::ParseQueryPayload(m.Payload);
    events_.Emit("query", [&](JsonWriter& w) {
      w.Key("from").String(label);
      w.Key("text").String(payload ? payload->Criteria : "");
      w.Key("ttl").Int(m.Header.TTL);
      w.Key("hops").Int(m.Header.Hops);
    });
  }
  const std::vector<std::string> names = matches(m.Payload);
  // No match leaves no outcome event. An empty reply function is caught here because calling it
  // would throw.
  if (names.empty() || !reply) return;
  // Joins building and sending into one result, so a failure in either gives a single "hit_failed"
  // event with its error.
  Result<> sent = [&]() -> Result<> {
    auto hit = buildHit(m, names);
    if (!hit) return Fail(hit.error());
    return reply(*hit);
  }();
  events_.Emit(sent ? "hit_sent" : "hit_failed", [&](JsonWriter& w) {
    w.Key("to").String(label);
    // Computed again from the query's hops, since after a failed build there is no hit to read it
    // from.
    w.Key("ttl").Int(gnutella::QueryHitTTL(m.Header.Hops));
    w.Key("files").BeginArray();
    for (const auto& n : names) w.String(n);
    w.EndArray();
    if (!sent) w.Key("error").String(sent.error().message());
  });
}

void StubSharing::ServeHTTP(std::unique_ptr<net::Conn> conn,
                            std::unique_ptr<net::BufferedReader> reader) {
  (void)conn->SetReadDeadline(deadlineIn(kStubHTTPTimeout));
  auto request = reader->ReadLine(kStubHTTPLineMax);
  std::string line = request ? std::string(TrimSpace(*request)) : std::string();
  // Header contents are dropped. A blank line, a failed read or the line limit ends the loop, and
  // the answer is sent in each case.
  for (int i = 0; request && i < kStubHTTPHeaderLinesMax; ++i) {
    auto header = reader->ReadLine(kStubHTTPLineMax);
    if (!header || TrimSpace(*header).empty()) break;
  }
  if (request) {
    // Content-Length counts the body "ok" plus its newline, so the two must change together.
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
        "Connection: close\r\n\r\nok\n";
    (void)conn->SetWriteDeadline(deadlineIn(kStubHTTPTimeout));
    (void)conn->Write(AsBytes(kAnswer));
  }
  // Emitted while the connection is still open, as it asks for the remote endpoint. It reports
  // whether the request line was read, not whether the answer was written.
  events_.Emit("http", [&](JsonWriter& w) {
    w.Key("line").String(line);
    w.Key("remote").String(conn->RemoteEndpoint().String());
    if (!request) w.Key("error").String(request.error().message());
  });
  (void)conn->Close();
}

}  // namespace marlix::testnode
