/*
 * Answers look-ups in two layers. The public operations settle literals and numbers themselves,
 * pass names to the virtual hooks, then filter or tidy what comes back and put the "lookup ..."
 * prefix before the hook's bare error. The system implementation fills the hooks with C library
 * calls; the host and address look-ups run under RunWithGiveUp, so that a context or time limit
 * can end the wait, while the service look-up runs directly in the caller's thread.
 */
#include "net/resolver.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "net/background_call.h"

namespace marlix::net {
namespace {

// Changes A to Z alone, whatever the locale; bytes of non-ASCII text pass through untouched.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool inFamily(const IpAddr& ip, LookupFamily family) {
  switch (family) {
    case LookupFamily::kAny:
      return true;
    case LookupFamily::kIPv4:
      return ip.Is4();
    case LookupFamily::kIPv6:
      return !ip.Is4();
  }
  return false;
}

// The number form of a service, as the protocol's other implementations read it: an
// optional sign and decimal digits; nothing when the text is a name.
std::optional<std::int64_t> serviceNumber(std::string_view s) {
  // Empty text is the number 0, not a name, so it never reaches the service hook.
  if (s.empty()) return 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::int64_t n = 0;
  for (char c : s) {
    // One non-digit makes the whole text a name: 12ab is looked up as a service, not read as 12.
    if (c < '0' || c > '9') return std::nullopt;
    // Later digits are still checked but no longer added. Twenty nines stop growing at 9999999999,
    // which the range check then refuses, and n stays below 2^36, far from overflow.
    if (n < (std::int64_t{1} << 32)) n = n * 10 + (c - '0');  // saturates well above 65535
  }
  return negative ? -n : n;
}

// saved_errno counts only for EAI_SYSTEM, so callers pass errno straight after the failed call,
// before anything can overwrite it.
Error gaiError(int code, int saved_errno) {
  switch (code) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return Error("no such host");
    case EAI_AGAIN:
      return Error("temporary failure in name resolution");
    case EAI_SYSTEM:
      return Error::FromErrno(saved_errno);
    default:
      return Error(LowerFirst(gai_strerror(code)));
  }
}

class SystemResolverImpl final : public Resolver {
 protected:
  Result<std::vector<IpAddr>> ResolveName(const Context& ctx, std::string_view name,
                                          LookupFamily family, Deadline give_up) override {
    // The name is copied into a string both to outlive the caller's view and to give getaddrinfo
    // the terminating NUL that a view does not promise.
    std::function<Result<std::vector<IpAddr>>()> fn = [name = std::string(name),
                                                       family]() -> Result<std::vector<IpAddr>> {
      addrinfo hints{};
      hints.ai_family = family == LookupFamily::kIPv4   ? AF_INET
                        : family == LookupFamily::kIPv6 ? AF_INET6
                                                        : AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per protocol
      addrinfo* res = nullptr;
      int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
      if (rc != 0) return Fail(gaiError(rc, errno));
      std::vector<IpAddr> out;
      for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        // Entries that do not convert are skipped; should none remain, LookupHost turns the empty
        // list into "no suitable address".
        if (auto ip = IpAddr::FromSockaddr(ai->ai_addr, ai->ai_addrlen)) out.push_back(*ip);
      }
      freeaddrinfo(res);
      return out;
    };
    return RunWithGiveUp<std::vector<IpAddr>>(ctx, give_up, std::move(fn));
  }

  Result<std::uint16_t> ResolveUdpService(std::string_view name) override {
    // Reads the local services file only; no need for a helper thread.
    std::string n(name);
    // The strings that entry refers to are stored in buf, so neither may be used after this call
    // returns.
    servent entry{};
    servent* found = nullptr;
    char buf[4096];
    int rc = getservbyname_r(n.c_str(), "udp", &entry, buf, sizeof buf, &found);
    // A service that is not found can come back with rc 0 and a null result, so both are tested.
    if (rc != 0 || found == nullptr) return Fail("unknown port");
    // s_port is an int holding a 16-bit value in network byte order; it is narrowed first, then
    // swapped.
    return ntohs(static_cast<std::uint16_t>(found->s_port));
  }

  Result<std::vector<std::string>> ResolveAddr(const Context& ctx, const IpAddr& ip,
                                               SteadyTime give_up) override {
    std::function<Result<std::vector<std::string>>()> fn =
        [ip]() -> Result<std::vector<std::string>> {
      sockaddr_storage ss;
      socklen_t len = ip.ToSockaddr(0, &ss);
      char host[NI_MAXHOST];
      // Without NI_NAMEREQD an address that has no name would succeed with its own digits as the
      // host text; with it the call fails and reads "no such host".
      int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                           NI_NAMEREQD);
      if (rc != 0) return Fail(gaiError(rc, errno));
      return std::vector<std::string>{host};
    };
    return RunWithGiveUp<std::vector<std::string>>(ctx, give_up, std::move(fn));
  }
};

}  // namespace

Result<std::vector<IpAddr>> Resolver::LookupHost(const Context& ctx, std::string_view host,
                                                 LookupFamily family, Deadline give_up) {
  auto fail = [&](const Error& cause) { return Fail(fmt::format("lookup {}", host), cause); };
  if (auto ip = IpAddr::Parse(host)) {
    if (!inFamily(*ip, family)) return fail(Error("no suitable address"));
    return std::vector<IpAddr>{*ip};
  }
  // Tested after the literal check, so that an empty host is never handed to the hook.
  if (host.empty()) return fail(Error("no such host"));
  auto found = ResolveName(ctx, host, family, give_up);
  if (!found) return fail(found.error());
  std::vector<IpAddr> out;
  for (const IpAddr& ip : *found) {
    if (inFamily(ip, family) && std::find(out.begin(), out.end(), ip) == out.end())
      out.push_back(ip);
  }
  if (out.empty()) return fail(Error("no suitable address"));
  return out;
}

Result<std::uint16_t> Resolver::LookupUdpPort(std::string_view service) {
  if (auto n = serviceNumber(service)) {
    // The bounds are checked before the narrowing cast, which would turn 65536 into 0.
    if (*n < 0 || *n > 65535) return Fail(fmt::format("address {}: invalid port", service));
    return static_cast<std::uint16_t>(*n);
  }
  std::string name = lowerAscii(service);
  auto port = ResolveUdpService(name);
  // Quotes the service as the caller spelled it, not the lower-cased name.
  if (!port) return Fail(fmt::format("lookup udp/{}", service), port.error());
  return port;
}

Result<std::vector<std::string>> Resolver::LookupAddr(const Context& ctx, const IpAddr& ip,
                                                      Duration timeout) {
  // Fixes the limit as a moment in time, so delays before the hook starts waiting count against
  // it.
  auto give_up =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<SteadyTime::duration>(timeout);
  auto names = ResolveAddr(ctx, ip, give_up);
  if (!names) return Fail(fmt::format("lookup {}", ip.String()), names.error());
  for (std::string& name : *names) {
    // Name servers may write a full name as "peer.example."; one final dot goes. back() is
    // undefined on an empty string, hence the first test.
    if (!name.empty() && name.back() == '.') name.pop_back();
  }
  return names;
}

// The resolver is built on the first call, and the language makes that happen once even when
// several threads call together.
Resolver& SystemResolver() {
  // Holds no state: an abandoned look-up's helper thread owns copies of what it uses and
  // never comes back to the resolver, so an ordinary static serves (destroyed at exit, when
  // no thread of ours looks names up any more).
  static SystemResolverImpl resolver;
  return resolver;
}

}  // namespace marlix::net
