// What the ultrapeer server needs of the peer pool: the Backbone interface and the four
// operations a pool may offer besides, handed to the server one by one (BackboneExtras). The
// core binds the pool to them with a thin adapter, so the pool never includes ultrapeer/.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gnutella/message.h"
#include "gnutella/qrp_hash.h"
#include "net/buffered_reader.h"
#include "net/conn.h"
#include "net/endpoint.h"

namespace marlix::ultrapeer {

// The result of RouteQueryToProvenExcept: copies sent, peers skipped by their last-hop
// route table, and the error of the fan-out (ignored by the server).
struct RouteQueryResult {
  int sent = 0;
  int skipped = 0;
  std::optional<Error> error;
};

// What the server needs of the peer pool. The core binds the pool to it with a thin
// adapter. Five further operations are optional interfaces below, named in BackboneExtras.
// Thread-safety: called from many threads at once (leaf readers, dispatch threads, the
// publisher, dynamic queries), never while the server holds a lock.
class Backbone {
 public:
  // Up to `n` endpoint texts of proven ultrapeers, ascending.
  virtual std::vector<std::string> ProvenAddresses(int n) = 0;
  // The endpoint to announce in leaf handshakes ("Listen-IP") and in pongs to leaves, when
  // one is known (the pool's advertised endpoint, confirmed or not).
  virtual std::optional<net::Endpoint> PublicEndpoint() = 0;
  // Stores the inter-ultrapeer route table and sends it to the backbone; the messages sent.
  virtual Result<int> PublishInterUltrapeerQRP(std::vector<gnutella::Message> messages) = 0;
  // Up to `n` proven ultrapeers other than `except` whose last-hop table passes `routing`
  // at `ttl` (or that have none).
  virtual std::vector<std::string> QueryRoutingTargets(const gnutella::QueryRouting& routing,
                                                       std::uint8_t ttl, std::string_view except,
                                                       int n) = 0;
  // Sends `m` to every proven ultrapeer other than `except`, skipping last-hop peers whose
  // complete table does not pass `routing` when `m` is on its last hop.
  virtual RouteQueryResult RouteQueryToProvenExcept(const gnutella::Message& m,
                                                    const gnutella::QueryRouting& routing,
                                                    std::string_view except) = 0;
  virtual Result<> SendToProven(std::string_view address, const gnutella::Message& m) = 0;
  // The degree announced to a leaf.
  virtual int Target() = 0;

 protected:
  ~Backbone() = default;
};

// The outcome of a backbone hand-over: the remote user agent read so far ("" when none)
// and the error (none: the pool took the connection).
struct InboundUltrapeerResult {
  std::string UserAgent;
  std::optional<Error> error;
};

// Optional: takes remote ultrapeers onto the backbone. Without it they are refused "Busy".
class InboundUltrapeerAcceptor {
 public:
  // Takes over an incoming connection whose preview claimed the ultrapeer role, reading
  // through `reader` (whose source is the connection). Owns both from the call on: on
  // success the pool keeps them; on failure it has closed the connection (or closes it by
  // dropping it) before returning. Runs on the connection's own thread and may block for
  // the handshake.
  virtual InboundUltrapeerResult AcceptInboundUltrapeer(
      const Context& ctx, std::unique_ptr<net::Conn> conn,
      std::unique_ptr<net::BufferedReader> reader) = 0;

 protected:
  ~InboundUltrapeerAcceptor() = default;
};

// Optional: called once when an IPv6 listener opened; the answer is ignored.
class LocalIPv6Bootstrapper {
 public:
  virtual bool BootstrapLocalIPv6() = 0;

 protected:
  ~LocalIPv6Bootstrapper() = default;
};

// Optional: the endpoint to announce of one address family ("ipv4" or "ipv6"); without it
// Backbone::PublicEndpoint is used.
class FamilyEndpointSource {
 public:
  virtual std::optional<net::Endpoint> PublicEndpointForFamily(std::string_view family) = 0;

 protected:
  ~FamilyEndpointSource() = default;
};

// Optional: the try-list of refusals; without it Backbone::ProvenAddresses is used.
class RedirectSource {
 public:
  virtual std::vector<std::string> RedirectAddresses(int n) = 0;

 protected:
  ~RedirectSource() = default;
};

// Optional: a hosted leaf's report of this node's address (its handshake's "Remote-IP"),
// which counts toward the node's public address as a backbone peer's does. Without it
// the report is dropped.
class AddressReportSink {
 public:
  // `voter`: the leaf's IP; `reported`: the header's value as received.
  virtual void ObserveAddressReport(std::string_view voter, std::string_view reported) = 0;

 protected:
  ~AddressReportSink() = default;
};

// The optional operations the pool offers, as whoever binds it states them: each one set is
// used, each one empty has the fallback its interface names. Each must outlive the server.
struct BackboneExtras {
  InboundUltrapeerAcceptor* inbound_acceptor = nullptr;
  LocalIPv6Bootstrapper* local_ipv6_bootstrapper = nullptr;
  FamilyEndpointSource* family_endpoints = nullptr;
  RedirectSource* redirects = nullptr;
  AddressReportSink* address_reports = nullptr;
};

}  // namespace marlix::ultrapeer
