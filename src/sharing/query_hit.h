// The QUERY HIT with which the node answers a query from its shared files: result records,
// the vendor descriptor ("MRLX"), a GGEP block with the node ID and nickname ("MXID") and,
// for an IPv6 route, the node's IPv6 address ("6"), an optional block of audio metadata as
// XML, and the 16-byte servent ID. Peers running this client and the node's own search
// service read exactly this layout.
//
// Thread-safety: no state; BuildQueryHit may run on any thread at once. It does no file
// access and takes no lock of its own (the endpoint provider takes its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "gnutella/message.h"
#include "net/endpoint.h"
#include "sharing/identity.h"
#include "sharing/library.h"

namespace marlix::sharing {

// A hit carries at most this many result records.
inline constexpr std::size_t kMaxQueryHitResults = 10;
// The record index of a file still downloading: all 32 bits set.
inline constexpr std::uint32_t kPartialFileIndex = 0xFFFFFFFF;
// The speed field of every hit.
inline constexpr std::uint32_t kQueryHitSpeed = 10000;
// The XML size field counts the XML text and its closing 0x00; a longer block is dropped.
inline constexpr std::size_t kMaxQueryHitXMLField = 32767;

// The node's endpoint, as the hits name it: the best address the node knows of itself (the
// one its pongs and handshakes announce), not only a confirmed one. The core binds the peer
// pool to it. Implementations are called from the reader threads of every Gnutella
// connection at once.
class EndpointProvider {
 public:
  virtual ~EndpointProvider() = default;
  // The node's IPv4 endpoint; nothing while none is known.
  virtual std::optional<net::Endpoint> PublicEndpoint() const = 0;
  // The node's endpoint of `family` ("ipv4" or "ipv6"); nothing while none is known.
  virtual std::optional<net::Endpoint> PublicEndpointForFamily(std::string_view family) const = 0;
};

// The error of a hit that names no endpoint: the node does not know its address.
const Error& ErrNoSharingEndpoint();  // "no public sharing endpoint is available"

// The QUERY HIT answering `query` with `files`, for a peer of address family
// `route_family` ("ipv4", "ipv6" or "dns"). Takes, in order, the first 10 files of 1 byte
// to 4 GiB - 1 with an index other than 0, a valid SHA-1 and a name without a NUL byte.
// The header carries the query's ID, hops 0 and a TTL of the query's hops + 1 (at most
// 15), so that the hit can travel back the whole way the query came. Errors: "response
// target is not a QUERY", "query hit contains no files", "query hit contains no valid
// files", the node ID's error, ErrNoSharingEndpoint (no provider, no endpoint, or port 0), a
// GGEP encoding error.
Result<gnutella::Message> BuildQueryHit(std::span<const File> files, const Identity& identity,
                                        const gnutella::Message& query,
                                        const EndpointProvider* endpoint,
                                        std::string_view route_family);

}  // namespace marlix::sharing
