// Outgoing TCP connections.
#pragma once

#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "net/resolver.h"
#include "net/tcp_conn.h"

namespace marlix::net {

// Connects to `address` ("host:port", IPv6 literals in brackets) over `network`:
// "tcp4" (IPv4 only; IPv4-mapped literals count as IPv4), "tcp6" (IPv6 only) or "tcp"
// (either). A host name is resolved in the network's family with `resolver` (the system's
// when null) and its addresses are tried in order, each with an equal share of the time
// left but at least 2 s of it; the first error is reported when all fail.
//
// The whole dial, look-up included, ends by `timeout` (none when not positive) and when
// `ctx` is done: a passed time-out gives an error that Is() ErrTimeout, a done context
// its error. Errors read "dial tcp4 1.2.3.4:6346: <cause>", e.g. "connect: connection
// refused". The port must be a decimal number.
// Thread-safety: safe from any thread.
// An attempt gets its share of the time left, but not less than this (unless less is
// left): a fast failure of the first address must not starve the second.
inline constexpr std::chrono::seconds kMinAttemptTime{2};

Result<std::unique_ptr<TcpConn>> Dial(const Context& ctx, std::string_view network,
                                      std::string_view address, Duration timeout,
                                      Resolver* resolver = nullptr);

// ---- Internal step, exposed for tests ----

// The deadline of one connection attempt made at `now` with `addresses_left` addresses
// still to try (this one included, at least 1): an equal share of the time left to the
// dial's `deadline`, but at least kMinAttemptTime of it (all that is left when less is).
// No deadline gives none.
Deadline attemptDeadline(SteadyTime now, Deadline deadline, std::size_t addresses_left);

}  // namespace marlix::net
