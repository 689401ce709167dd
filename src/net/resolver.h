// Name look-ups: host names to addresses (optionally restricted to one family), UDP service
// names to ports, and addresses back to names.
//
// Code that looks names up takes a Resolver so that tests can substitute a fake and never
// touch a name server; production code passes SystemResolver().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/ip.h"

namespace marlix::net {

enum class LookupFamily { kAny, kIPv4, kIPv6 };

// The public operations handle IP literals and numbers themselves and ask the Resolve*
// hooks only for names, so a fake implements just the names it knows.
// Thread-safety: implementations must be safe from any thread; the public operations add
// no state.
class Resolver {
 public:
  virtual ~Resolver() = default;

  // The addresses of `host` in `family`, in the resolver's order, without repeats. An IP
  // literal gives itself (IPv4-mapped literals count as IPv4). Waits until the context is
  // done or `give_up` passes (ErrTimeout). Errors read "lookup <host>: <cause>"; nothing in
  // the family gives "no suitable address".
  Result<std::vector<IpAddr>> LookupHost(const Context& ctx, std::string_view host,
                                         LookupFamily family, Deadline give_up = kNoDeadline);
  // LookupHost restricted to IPv4.
  Result<std::vector<IpAddr>> LookupIPv4(const Context& ctx, std::string_view host,
                                         Deadline give_up = kNoDeadline) {
    return LookupHost(ctx, host, LookupFamily::kIPv4, give_up);
  }

  // The UDP port of `service`: a decimal number with an optional sign (empty text is 0;
  // outside 0 to 65535 "address <service>: invalid port") or a service name, looked up
  // lower-cased ("lookup udp/<name>: unknown port" when it is not known).
  Result<std::uint16_t> LookupUdpPort(std::string_view service);

  // The names of `ip` (reverse look-up), waiting at most `timeout` (and not past the
  // context). Names carry no trailing dot. Errors read "lookup <ip>: <cause>".
  Result<std::vector<std::string>> LookupAddr(const Context& ctx, const IpAddr& ip,
                                              Duration timeout);

 protected:
  // `name` is not an IP literal. Must return by `give_up` (when set) or when the context
  // is done. Results may contain addresses of any family and repeats; the caller filters.
  // Errors are the bare cause ("no such host").
  virtual Result<std::vector<IpAddr>> ResolveName(const Context& ctx, std::string_view name,
                                                  LookupFamily family, Deadline give_up) = 0;
  // `name` is not a number and is lower-cased. Bare cause on error ("unknown port").
  virtual Result<std::uint16_t> ResolveUdpService(std::string_view name) = 0;
  // Must return by `give_up` (or when the context is done). Bare cause on error.
  virtual Result<std::vector<std::string>> ResolveAddr(const Context& ctx, const IpAddr& ip,
                                                       SteadyTime give_up) = 0;
};

// The operating system's resolver (getaddrinfo, getservbyname, getnameinfo), each call on
// a helper thread so that a context or time-out can end the wait.
Resolver& SystemResolver();

}  // namespace marlix::net
