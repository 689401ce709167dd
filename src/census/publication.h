// How an ultrapeer shares its census: after each usable crawl it logs the crawl's
// diagnostics, closes its exchange round with its own observation (sending every
// observation on to its same-client ultrapeers and keeping their consensus as its
// estimate), and sends its node-count and topology estimates to its same-client leaves.
// A same-client leaf that connects later gets the current estimates at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "census/exchange.h"
#include "census/state.h"
#include "gnutella/message.h"

namespace marlix::census {

// The outcome of a send to several sessions: how many got it, and the failures joined.
struct CensusSendOutcome {
  int Sent = 0;
  std::optional<Error> Err;
};

// What the publication needs of the node's links; the core binds the peer pool and the
// ultrapeer server to it. Sends go through the sessions' own serialised writers.
class CensusLinks {
 public:
  // The peer pool's role now.
  virtual bool IsUltrapeer() = 0;
  // To every connected leaf that runs this client.
  virtual CensusSendOutcome BroadcastToMarlixLeaves(const gnutella::Message& m) = 0;
  // To every proven backbone session whose peer runs this client.
  virtual CensusSendOutcome BroadcastToMarlixProven(const gnutella::Message& m) = 0;
  virtual Result<> SendToLeaf(std::string_view leaf, const gnutella::Message& m) = 0;

 protected:
  ~CensusLinks() = default;
};

// Offers this node's observation of a finished crawl to the round: refused for a heavily
// throttled crawl, else as CensusExchangeRound::Observe of {origin, nodes, ultrapeers,
// leaves, completion time}.
bool ObserveLocalCensusExchange(CensusExchangeRound& round, Time now,
                                const NetworkCensusSnapshot& s, const CensusOrigin& origin);

// Thread-safety: every method is safe from any thread (the automatic census worker and the
// ultrapeer server's thread of a new leaf call it at once). It holds no lock of its own;
// the census state and the round take theirs, never together.
class CensusPublisher {
 public:
  // `node_id` is this node's ID, from which its exchange origin is made.
  CensusPublisher(NetworkCensusState& census, CensusExchangeRound& round, CensusLinks& links,
                  std::string_view node_id, Logger log, const Clock& clock = SystemClock());

  // Publishes one finished crawl ("complete" or "partial" with nodes; anything else is
  // ignored): the diagnostics, the exchange round, then the estimate and, when every leaf
  // got that, the topology to the same-client leaves.
  void PublishNetworkCensusEstimate(const NetworkCensusSnapshot& s);
  // Adds the own observation, closes the round, keeps its consensus and sends every
  // observation to the same-client ultrapeers. Only while the pool is an ultrapeer and for a
  // fresh crawl whose counts add up.
  void PublishCensusExchangeRound(const NetworkCensusSnapshot& s);
  // Sends the current estimates to one newly connected same-client leaf, when there are any.
  void PublishNetworkCensusEstimateToLeaf(std::string_view leaf);

 private:
  NetworkCensusState& census_;
  CensusExchangeRound& round_;
  CensusLinks& links_;
  const CensusOrigin origin_;
  const Logger log_;
  const Clock& clock_;
};

}  // namespace marlix::census
