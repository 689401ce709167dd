// The order in which a received Gnutella message reaches the node's components, and the
// small pure rules the component callbacks follow. The core's parts implement
// MessageTargets with direct calls; tests implement it with a recorder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/manager.h"
#include "gnutella/message.h"
#include "gnutella/query_routing.h"
#include "net/endpoint.h"
#include "sharing/upload_server.h"

namespace marlix::core::detail {

// The consumers of a received message.
// Thread-safety: called on the reader thread of each connection, many at once.
class MessageTargets {
 public:
  // `query` is the message's payload read as a query's (whatever its type), shared with the
  // consumers below, so that its fields are parsed once.
  virtual void RecordAbuse(std::string_view peer, const gnutella::Message& m,
                           const gnutella::LazyQueryRouting& query) = 0;
  virtual void RecordTraffic(std::string_view peer, const gnutella::Message& m,
                             const gnutella::LazyQueryRouting& query) = 0;
  // The pool's role now; nothing while there is no pool.
  virtual std::optional<bool> PoolIsUltrapeer() = 0;
  // The session at `peer` runs this client.
  virtual bool IsMarlixPeer(std::string_view peer) = 0;
  // As an ultrapeer: a census exchange from a same-client ultrapeer.
  virtual void ObserveCensusExchange(std::string_view peer, const gnutella::Message& m) = 0;
  // As a leaf: the census estimate and topology of a same-client ultrapeer.
  virtual void ObserveCensusEstimates(std::string_view peer, const gnutella::Message& m) = 0;
  // The sharing engine answers a query; its hits go back to `peer` over the pool's session
  // (backbone) or to the hosted leaf `peer` (leaf). False when the link's owner (the pool or
  // the ultrapeer server) does not exist. `query` is the query's routing keys, shared by
  // every consumer of the message.
  virtual bool AnswerBackboneQuery(std::string_view peer, const gnutella::Message& m,
                                   const gnutella::LazyQueryRouting& query) = 0;
  virtual bool AnswerLeafQuery(std::string_view leaf, const gnutella::Message& m,
                               const gnutella::LazyQueryRouting& query) = 0;
  // The ultrapeer server's routing (which ignores everything while the role is off); `query`
  // as above, asked for only of a query.
  virtual void RouteBackboneMessage(std::string_view peer, const gnutella::Message& m,
                                    const gnutella::LazyQueryRouting& query) = 0;
  // The search service's intake (hits of the node's own searches).
  virtual void DeliverToSearch(std::string_view peer, const gnutella::Message& m) = 0;

 protected:
  ~MessageTargets() = default;
};

// A message received on a backbone link: abuse detector, traffic counters, census (a vendor
// message of a same-client peer: exchange as ultrapeer, estimates as leaf), the sharing
// engine for a query, the ultrapeer server, the search service. A query's fields and routing
// keys are parsed once for the counters, the engine and the server.
void DispatchBackboneMessage(MessageTargets& t, std::string_view peer, const gnutella::Message& m);
// A message received from a hosted leaf: abuse detector, traffic counters, and the sharing
// engine for a query, all with the routing keys the server routes it by afterwards.
void DispatchLeafMessage(MessageTargets& t, std::string_view leaf, const gnutella::Message& m,
                         const gnutella::LazyQueryRouting& query);

// The node's own alternate location for a downloader at `requester`: its public endpoint of
// the requester's address family, else its IPv4 one, as "ip:port" ("[ip]:port" for IPv6);
// empty when none is known or its port is 0.
using PublicEndpointFunc = std::function<std::optional<net::Endpoint>(std::string_view family)>;
std::string OwnAlternateLocation(const PublicEndpointFunc& public_endpoint,
                                 std::string_view requester);

// The sharing side's record of a download's verified chunks.
sharing::PartialFile ToSharingPartialFile(const downloads::PartialFileInfo& info);

// Every file still downloading with at least one verified chunk, in queue order, one per
// SHA-1: rows whose content identity does not parse, and repeats of a SHA-1, are skipped.
using PartialFileFunc =
    std::function<std::optional<downloads::PartialFileInfo>(std::string_view sha1)>;
std::vector<sharing::PartialFile> PartialFileList(const std::vector<downloads::QueueItem>& queue,
                                                  const PartialFileFunc& partial);

}  // namespace marlix::core::detail
