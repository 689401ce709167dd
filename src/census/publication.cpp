/*
 * Turns one finished crawl into messages: observations for ultrapeers, then a node count and a
 * topology for leaves. The exchange round runs first because its consensus, once stored in the
 * census state, is the estimate that is read back and sent to leaves next. The publisher itself
 * keeps no results: observations wait in the round, estimates live in the census state, and both
 * are asked anew at each call. Within a call a failed send to leaves ends the later steps, while
 * trouble in the exchange round does not hold back the leaves' messages.
 */
#include "census/publication.h"

#include "census/freshness.h"
#include "gnutella/census_messages.h"

namespace marlix::census {
namespace {

// A network without leaves can be told, one without ultrapeers cannot: 40 ultrapeers with 0 leaves
// passes, 0 with 960 does not.
bool topologyToSend(const NetworkTopologyEstimate& t) {
  return t.Available && t.Ultrapeers >= 1 && t.Leaves >= 0;
}

}  // namespace

// False has two causes, throttling or a refusal by the round, and the caller asks about throttling
// again to tell them apart. The observation carries the crawl's completion time, not `now`, so its
// age counts from when the figures were gathered.
bool ObserveLocalCensusExchange(CensusExchangeRound& round, Time now,
                                const NetworkCensusSnapshot& s, const CensusOrigin& origin) {
  if (NetworkCensusHeavilyThrottled(s)) return false;
  const gnutella::MarlixCensusObservation o{origin, static_cast<std::uint32_t>(s.NodesObserved),
                                            static_cast<std::uint32_t>(s.UltrapeersObserved),
                                            static_cast<std::uint32_t>(s.LeavesObserved),
                                            s.CompletedAt};
  return round.Observe(o, now);
}

// The origin is made once from the node ID, so each observation of this publisher carries the same
// one. The census, round, links and clock are held by reference and must outlive the publisher.
CensusPublisher::CensusPublisher(NetworkCensusState& census, CensusExchangeRound& round,
                                 CensusLinks& links, std::string_view node_id, Logger log,
                                 const Clock& clock)
    : census_(census),
      round_(round),
      links_(links),
      origin_(CensusExchangeOriginID(node_id)),
      log_(std::move(log)),
      clock_(clock) {}

// Sends go from most to least important: observations to ultrapeers, node count to leaves,
// topology to leaves.
void CensusPublisher::PublishNetworkCensusEstimate(const NetworkCensusSnapshot& s) {
  if (!FinishedWithNodes(s)) return;
  log_.Info("network census probe diagnostics",
            {{"status", s.Status},
             {"probes", s.ProbesAttempted},
             {"tcp_responded", s.HostsResponded},
             {"crawler_responses", s.CrawlerResponses},
             {"dial_failures", s.ProbeDialFailures},
             {"io_failures", s.ProbeIOFailures},
             {"protocol_failures", s.ProbeProtocolFailures},
             {"non_200_responses", s.ProbeNon200Responses},
             {"non_200_statuses", s.ProbeNon200StatusSummary},
             {"missing_crawler_headers", s.ProbeMissingCrawlerHeaders},
             {"status_593_responses", s.Probe593Responses},
             {"status_593_with_headers", s.Probe593WithHeaders},
             {"status_593_peers_headers", s.Probe593PeersHeaders},
             {"status_593_leaves_headers", s.Probe593LeavesHeaders},
             {"status_593_peer_entries", s.Probe593PeerEntries},
             {"status_593_leaf_entries", s.Probe593LeafEntries},
             {"nodes", s.NodesObserved}});
  // Must come before the estimate is read: a consensus stored here takes precedence over the
  // crawl's own count. With 900 and 1200 from others and 1000 of our own, leaves are told 1000
  // with three contributors.
  PublishCensusExchangeRound(s);

  // Preferring local figures means the exchange consensus first, then the best fresh crawl, and
  // only then what other peers reported.
  const NetworkEndpointEstimate estimate = census_.EndpointEstimate(clock_.Now(), true);
  if (!estimate.Available || estimate.Nodes < 1) return;
  // Only a local source can mean a held sample; a consensus may differ from our own count as a
  // matter of course. After crawls of 1000 and then 800 nodes, this logs raw 800 and stable 1000.
  if (estimate.Source == kSourceLocal && estimate.Nodes != s.NodesObserved) {
    // An earlier, larger crawl is still fresh and wins over this smaller sample.
    log_.Info("network census low sample held", {{"raw_nodes", s.NodesObserved},
                                                 {"stable_nodes", estimate.Nodes},
                                                 {"stable_observed_at", estimate.ObservedAt}});
  }
  auto message = gnutella::MarlixCensusEstimateMessage(estimate.Nodes, estimate.ObservedAt);
  if (!message) {
    log_.Debug("could not build Marlix network census estimate", {{"error", message.error()}});
    return;
  }
  const CensusSendOutcome sent = links_.BroadcastToMarlixLeaves(*message);
  // One failed leaf is enough to stop here, even when others took the estimate, so the topology is
  // not sent to any of them.
  if (sent.Err) {
    log_.Debug("Marlix network census estimate only partially published",
               {{"endpoints", estimate.Nodes},
                {"source", estimate.Source},
                {"contributors", estimate.Contributors},
                {"leaves", sent.Sent},
                {"error", *sent.Err}});
    return;
  }
  if (sent.Sent > 0) {
    log_.Info("Marlix network census estimate published", {{"endpoints", estimate.Nodes},
                                                           {"source", estimate.Source},
                                                           {"contributors", estimate.Contributors},
                                                           {"marlix_leaves", sent.Sent}});
  }

  // Asked under a fresh clock reading and a separate lock, so the answer may have another source
  // than the estimate above if the state changed in between.
  const NetworkTopologyEstimate topology = census_.TopologyEstimate(clock_.Now(), true);
  if (!topologyToSend(topology)) return;
  auto topology_message = gnutella::MarlixCensusTopologyMessage(
      topology.Ultrapeers, topology.Leaves, topology.ObservedAt);
  if (!topology_message) {
    log_.Debug("could not build Marlix network topology estimate",
               {{"error", topology_message.error()}});
    return;
  }
  const CensusSendOutcome topology_sent = links_.BroadcastToMarlixLeaves(*topology_message);
  if (topology_sent.Err) {
    log_.Debug("Marlix network topology estimate only partially published",
               {{"ultrapeers", topology.Ultrapeers},
                {"leaves", topology.Leaves},
                {"source", topology.Source},
                {"sent", topology_sent.Sent},
                {"error", *topology_sent.Err}});
  } else if (topology_sent.Sent > 0) {
    log_.Info("Marlix network topology estimate published",
              {{"ultrapeers", topology.Ultrapeers},
               {"leaves", topology.Leaves},
               {"source", topology.Source},
               {"marlix_leaves", topology_sent.Sent}});
  }
}

// One reading of the clock serves the whole round, so the freshness check, the observation, the
// closing and the consensus all judge age at the same instant.
void CensusPublisher::PublishCensusExchangeRound(const NetworkCensusSnapshot& s) {
  if (!links_.IsUltrapeer()) return;
  const Time now = clock_.Now();
  // Returning here leaves the round open, so what others sent waits for a later usable crawl. The
  // sum check lets 40 + 960 = 1000 through and stops 1 leaf beside 40 ultrapeers claimed as 1000
  // nodes.
  if (!FinishedWithNodes(s) || s.UltrapeersObserved <= 0 || s.LeavesObserved < 0 ||
      s.NodesObserved != s.UltrapeersObserved + s.LeavesObserved ||
      !IsCensusFresh(s.CompletedAt, now)) {
    return;
  }
  // A refused own observation does not end the round: what other ultrapeers sent is still combined
  // and passed on.
  if (!ObserveLocalCensusExchange(round_, now, s, origin_)) {
    if (NetworkCensusHeavilyThrottled(s)) {
      log_.Info("MRLX census exchange local observation skipped",
                {{"reason", "throttled"},
                 {"nodes", s.NodesObserved},
                 {"tcp_responded", s.HostsResponded},
                 {"non_200_responses", s.ProbeNon200Responses}});
    } else {
      log_.Debug("local MRLX census exchange observation rejected",
                 {{"nodes", s.NodesObserved}, {"observed_at", s.CompletedAt}});
    }
  }
  // Closing empties the round, so from here on the observations exist only in this vector. A
  // message that cannot be built or sent is not tried again in the next round.
  const std::vector<gnutella::MarlixCensusObservation> observations = round_.SnapshotAndReset(now);
  if (observations.empty()) return;
  // Without a consensus, or when the state refuses it, the older estimate stays and the
  // observations still go out below.
  if (auto consensus = CensusExchangeConsensus(observations);
      consensus && census_.SetExchangeConsensus(*consensus, now)) {
    log_.Info("MRLX census exchange consensus", {{"connections", consensus->Nodes},
                                                 {"contributors", consensus->Contributors},
                                                 {"ultrapeers", consensus->Ultrapeers},
                                                 {"leaves", consensus->Leaves}});
  }
  const auto count = static_cast<std::int64_t>(observations.size());
  // The single observations are sent, not the consensus, so each keeps its own origin and time.
  auto message = gnutella::MarlixCensusExchangeMessage(observations);
  if (!message) {
    log_.Debug("could not build MRLX census exchange packet",
               {{"observations", count}, {"error", message.error()}});
    return;
  }
  const CensusSendOutcome sent = links_.BroadcastToMarlixProven(*message);
  if (sent.Err) {
    log_.Info("MRLX census exchange partially published", {{"observations", count},
                                                           {"marlix_ultrapeers", sent.Sent},
                                                           {"own_nodes", s.NodesObserved},
                                                           {"error", *sent.Err}});
  } else {
    log_.Info("MRLX census exchange published", {{"observations", count},
                                                 {"marlix_ultrapeers", sent.Sent},
                                                 {"own_nodes", s.NodesObserved}});
  }
}

// Reads what the state holds now and does not wait for a crawl. The node's role is not asked, and
// nothing is sent when no estimate is available.
void CensusPublisher::PublishNetworkCensusEstimateToLeaf(std::string_view leaf) {
  const NetworkEndpointEstimate estimate = census_.EndpointEstimate(clock_.Now(), true);
  if (!estimate.Available || estimate.Nodes < 1) return;
  auto message = gnutella::MarlixCensusEstimateMessage(estimate.Nodes, estimate.ObservedAt);
  if (!message) {
    log_.Debug("could not build Marlix network census estimate for new leaf",
               {{"leaf", leaf}, {"error", message.error()}});
    return;
  }
  // The estimate goes first, and a leaf that cannot take it is not offered the topology.
  if (auto sent = links_.SendToLeaf(leaf, *message); !sent) {
    log_.Debug("could not send recent Marlix network census estimate to new leaf",
               {{"leaf", leaf}, {"error", sent.error()}});
    return;
  }
  const NetworkTopologyEstimate topology = census_.TopologyEstimate(clock_.Now(), true);
  // The topology is optional: whether it is absent, cannot be built or fails to send, the closing
  // log line still reports the estimate that did go out.
  if (topologyToSend(topology)) {
    auto topology_message = gnutella::MarlixCensusTopologyMessage(
        topology.Ultrapeers, topology.Leaves, topology.ObservedAt);
    if (topology_message) {
      if (auto sent = links_.SendToLeaf(leaf, *topology_message); !sent) {
        log_.Debug("could not send recent Marlix topology estimate to new leaf",
                   {{"leaf", leaf}, {"error", sent.error()}});
      }
    }
  }
  log_.Debug("recent Marlix network census estimate sent to new leaf",
             {{"leaf", leaf},
              {"connections", estimate.Nodes},
              {"source", estimate.Source},
              {"contributors", estimate.Contributors},
              {"observed_at", estimate.ObservedAt}});
}

}  // namespace marlix::census
