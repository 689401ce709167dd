// A stand-in for the sharing engine, enough for a whole-node test: it offers a fixed list
// of file names, publishes their words as the leaf's route table, answers a query whose
// words all occur in a shared name with one fixed QUERY HIT, and answers every HTTP
// request on the listen port with a fixed 200.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "gnutella/message.h"
#include "net/buffered_reader.h"
#include "net/conn.h"
#include "net/endpoint.h"
#include "node/events.h"

namespace marlix::testnode {

// Every shared file claims this size; nothing is ever downloaded from a test node.
inline constexpr std::uint32_t kStubFileSize = 4'194'304;
// Bounds of the HTTP request the stub reads before it answers.
inline constexpr std::size_t kStubHTTPLineMax = 8192;
inline constexpr int kStubHTTPHeaderLinesMax = 64;
inline constexpr std::chrono::seconds kStubHTTPTimeout{30};

// Sends one message back over the link a query came by.
using ReplyFunc = std::function<Result<>(const gnutella::Message&)>;

// Thread-safety: immutable after construction; every method is safe from any thread
// (queries arrive on every session's reader thread at once).
class StubSharing {
 public:
  // `node_id`: 32 hexadecimal digits, the hits' servent ID. `advertised`: the endpoint the
  // hits name. `events` must outlive the stub. `query_events`: emit "query" for every query.
  StubSharing(std::vector<std::string> names, std::string_view node_id, net::Endpoint advertised,
              EventLog& events, bool query_events = true);

  // The leaf route table of the shared names (bound as the pool's LeafQRP).
  Result<std::vector<gnutella::Message>> LeafQRP() const;
  // The presence bitmap of the shared names (bound as the server's LocalQRPPresence).
  Result<Bytes> InterUPPresence(int slots) const;

  // Answers a query (other messages are ignored): emits "query" (when query events are
  // on); when a shared name matches, sends the hit through `reply` and emits "hit_sent"
  // (or "hit_failed").
  void HandleQuery(std::string_view label, const gnutella::Message& m, const ReplyFunc& reply);

  // Serves one HTTP connection (bound as the server's HTTPHandler): reads the request line
  // and headers, answers 200, emits "http" with the request line, closes.
  void ServeHTTP(std::unique_ptr<net::Conn> conn, std::unique_ptr<net::BufferedReader> reader);

  // ---- Exposed for tests ----
  // The shared names whose words include every word of `query_payload`'s criteria, at
  // most 10, in share order; none for a query without words or that does not parse.
  std::vector<std::string> matches(ByteView query_payload) const;
  // The QUERY HIT answering `query` with `names`, laid out as the client's own answers
  // are (records with SHA-1 URNs, vendor "MRLX", GGEP "MXID", servent ID last), with hops
  // 0 and TTL gnutella::QueryHitTTL of the query's hops.
  Result<gnutella::Message> buildHit(const gnutella::Message& query,
                                     const std::vector<std::string>& names) const;
  // The SHA-1 the stub claims for a shared name: the SHA-1 of the name, in Base32.
  static std::string sha1Of(std::string_view name);

 private:
  const std::vector<std::string> names_;
  std::array<std::uint8_t, 16> servent_id_{};
  const net::Endpoint advertised_;
  EventLog& events_;
  const bool query_events_;
};

}  // namespace marlix::testnode
