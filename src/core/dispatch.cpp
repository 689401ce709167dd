/*
 * Passes an incoming message to its consumers behind a MessageTargets, and prepares this node's
 * own endpoint and its partial files for sharing. A backbone message goes to the abuse and traffic
 * counters, then to the census, the query answer, routing and search; a leaf message stops after
 * the answer. Nothing is kept between calls.
 */
#include "core/detail/dispatch.h"

#include <unordered_set>

#include "downloads/content_id.h"
#include "gnutella/message.h"
#include "net/endpoint.h"
#include "netmode/mode.h"

namespace marlix::core::detail {

void DispatchBackboneMessage(MessageTargets& t, std::string_view peer, const gnutella::Message& m) {
  // One object serves the whole dispatch, so the consumers given it work from the same keys. It is
  // a local over m.Payload: a consumer must not keep its address after this call.
  const gnutella::LazyQueryRouting query(m.Payload);
  t.RecordAbuse(peer, m, query);
  t.RecordTraffic(peer, m, query);
  const std::optional<bool> ultrapeer = t.PoolIsUltrapeer();
  // Census messages are believed only from sessions of this client; which kind counts
  // follows the role now: ultrapeers exchange observations, leaves take estimates.
  if (ultrapeer && m.Header.Type == gnutella::kTypeVendor && t.IsMarlixPeer(peer)) {
    if (*ultrapeer) {
      t.ObserveCensusExchange(peer, m);
    } else {
      t.ObserveCensusEstimates(peer, m);
    }
  }
  // Whether the query was answered changes nothing here: it is still routed and delivered to
  // search.
  if (m.Header.Type == gnutella::kTypeQuery) (void)t.AnswerBackboneQuery(peer, m, query);
  t.RouteBackboneMessage(peer, m, query);
  t.DeliverToSearch(peer, m);
}

void DispatchLeafMessage(MessageTargets& t, std::string_view leaf, const gnutella::Message& m,
                         const gnutella::LazyQueryRouting& query) {
  t.RecordAbuse(leaf, m, query);
  t.RecordTraffic(leaf, m, query);
  if (m.Header.Type == gnutella::kTypeQuery) (void)t.AnswerLeafQuery(leaf, m, query);
}

std::string OwnAlternateLocation(const PublicEndpointFunc& public_endpoint,
                                 std::string_view requester) {
  if (!public_endpoint) return "";
  std::optional<net::Endpoint> ep = public_endpoint(netmode::FamilyOfEndpoint(requester));
  if (!ep) ep = public_endpoint(net::kFamilyIPv4);
  // Port 0 or an unspecified address is nowhere to connect to, so it counts as no endpoint.
  if (!ep || ep->port == 0 || ep->ip.IsUnspecified()) return "";
  return net::FormatEndpoint(ep->ip, ep->port);
}

sharing::PartialFile ToSharingPartialFile(const downloads::PartialFileInfo& info) {
  sharing::PartialFile out;
  out.Path = info.Path;
  out.Name = info.Name;
  out.SHA1 = info.SHA1;
  out.Size = info.Size;
  out.ChunkSize = info.ChunkSize;
  out.Chunks.reserve(info.Chunks.size());
  for (const downloads::PartialChunk& c : info.Chunks) {
    out.Chunks.push_back({.Index = c.Index, .Start = c.Start, .End = c.End, .SHA256 = c.SHA256});
  }
  return out;
}

std::vector<sharing::PartialFile> PartialFileList(const std::vector<downloads::QueueItem>& queue,
                                                  const PartialFileFunc& partial) {
  std::vector<sharing::PartialFile> out;
  if (!partial) return out;
  std::unordered_set<std::string> taken;
  for (const downloads::QueueItem& row : queue) {
    auto id = downloads::ParseContentID(row.ContentID);
    if (!id || taken.contains(id->SHA1)) continue;
    std::optional<downloads::PartialFileInfo> info = partial(id->SHA1);
    if (!info || info->Chunks.empty()) continue;
    // Marked only once the file is listed: a hash with no verified chunk is asked for again at its
    // next row, while a listed one is skipped even under another size.
    taken.insert(id->SHA1);
    out.push_back(ToSharingPartialFile(*info));
  }
  return out;
}

}  // namespace marlix::core::detail
