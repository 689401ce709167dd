// What the search service needs from the peer pool and from the GUESS client. The
// service declares these small interfaces; the core binds the providers to them with thin
// adapters, so neither provider includes anything from search/.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gnutella/message.h"

namespace marlix::search {

// The outcome of one broadcast: how many sends succeeded, and an error for the sends that
// failed (none when every send succeeded).
struct BroadcastResult {
  int sent = 0;
  std::optional<Error> error;
};

class DynamicSender;
class LastHopTargeter;

// Sends a search's query to the proven ultrapeers, and states which of the further ways of
// sending below it offers.
// Thread-safety: implementations are called by many searches at once, each on its own
// thread, and must be safe for that.
class Sender {
 public:
  // Sends `m` to every proven ultrapeer.
  virtual BroadcastResult BroadcastToProven(const gnutella::Message& m) = 0;
  // The number of proven ultrapeers now.
  virtual int ProvenPeers() = 0;
  // The staged sending this sender offers; empty for none (every query is then broadcast).
  virtual DynamicSender* Dynamic() = 0;
  // The route-table targeting this sender offers; empty for none (the staged sending then
  // picks among all proven ultrapeers).
  virtual LastHopTargeter* LastHop() = 0;

 protected:
  ~Sender() = default;
};

// Staged sending to chosen ultrapeers, used while DynamicQueryEnabled says so.
// Thread-safety: as Sender.
class DynamicSender {
 public:
  // True while the node is an ultrapeer.
  virtual bool DynamicQueryEnabled() = 0;
  // Up to `n` endpoint texts of proven ultrapeers.
  virtual std::vector<std::string> ProvenAddresses(int n) = 0;
  // Sends `m` to the proven ultrapeer at `address`.
  virtual Result<> SendToProven(std::string_view address, const gnutella::Message& m) = 0;

 protected:
  ~DynamicSender() = default;
};

// Chooses the ultrapeers whose route tables pass a query.
// Thread-safety: as Sender.
class LastHopTargeter {
 public:
  // Up to `n` endpoint texts of proven ultrapeers, other than `excluded`, whose route tables
  // pass `query` sent with `ttl`.
  virtual std::vector<std::string> QueryTargets(std::string_view query, std::uint8_t ttl,
                                                std::string_view excluded, int n) = 0;

 protected:
  ~LastHopTargeter() = default;
};

// The counts of one GUESS search that the service logs and reports.
struct GUESSStats {
  int HostsAttempted = 0;      // hosts taken into waves
  int QueriesSent = 0;         // hosts that were sent the keyed query
  int QueryKeysRequested = 0;  // hosts for which a query key was requested
  int QueryKeyCacheHits = 0;   // hosts served from the key cache
  int Acknowledgements = 0;    // pongs received for the search
  int DiscoveredHosts = 0;     // endpoints carried by those pongs

  friend bool operator==(const GUESSStats&, const GUESSStats&) = default;
};

// The end of one GUESS search: its counts, and the error that ended it (normally the
// context's). Counts are filled also when an error is present.
struct GUESSSearchResult {
  GUESSStats stats;
  std::optional<Error> error;
};

// Receives the QUERY HITs of a running GUESS search: the sender's label and the message.
// Called on the client's socket reader threads; must not block.
using GUESSHitCallback = std::function<void(std::string_view peer, const gnutella::Message& m)>;

// Searches over UDP.
// Thread-safety: Search is called by several searches at once, each on its own thread.
class GUESSClient {
 public:
  // Runs one GUESS search for `query` under the message ID `id`, its queries carrying the
  // flags word `query_flags`, handing each QUERY HIT for it to `on_hit`. Returns only once
  // `ctx` has ended (then with the context's error), or earlier when it fails before its
  // first wave.
  virtual GUESSSearchResult Search(const Context& ctx, std::string_view query,
                                   const gnutella::MessageID& id, std::uint16_t query_flags,
                                   GUESSHitCallback on_hit) = 0;

 protected:
  ~GUESSClient() = default;
};

}  // namespace marlix::search
