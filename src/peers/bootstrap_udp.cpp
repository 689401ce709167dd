/*
 * Finds peers by sending a Gnutella ping to UDP host caches and collecting the pongs that answer
 * it. Fetch takes the next batch of hosts from a rotating index and stops at the first one that
 * yields addresses. For each host, fetchHost resolves the name and tries its IPv4 addresses in
 * turn, and exchange runs one ping on a socket of its own, passing datagrams to
 * parseUDPHostCachePong. The contexts nest, so a host's time share cannot outlast the deadline of
 * the whole fetch. The index is locked only while a batch is copied out.
 */
#include "peers/bootstrap_udp.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/crypto.h"
#include "base/mutex.h"
#include "base/text.h"
#include "gnutella/ggep.h"
#include "gnutella/query.h"
#include "net/udp_socket.h"
#include "peers/address.h"
#include "peers/bootstrap_http.h"

namespace marlix::peers {
namespace {

// A pong payload: port (2), IPv4 address (4), file count (4), kilobytes shared (4), then
// optional GGEP.
constexpr std::size_t kPongMinPayload = 14;
constexpr std::size_t kPongGGEPOffset = gnutella::kHeaderSize + kPongMinPayload;
// Four address bytes and a two-byte port; the IPv6 entry below has 16 and two.
constexpr std::size_t kIPPEntrySize = 6;
constexpr std::size_t kIPP6EntrySize = 18;

// Low byte first: the bytes 0xCA 0x18 give 0x18CA, which is port 6346.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Appends `text` to `out` when it normalises as a learned address not yet listed.
void addLearned(std::vector<std::string>& out, const std::string& text) {
  auto address = normalizeAddress(text, /*learned=*/true);
  if (!address) return;
  // A linear search is enough, as the parser stops adding once the list reaches its allowance.
  if (std::find(out.begin(), out.end(), *address) != out.end()) return;
  out.push_back(std::move(*address));
}

// Cancelled by the caller (or an ancestor), as opposed to having reached its deadline.
bool cancelled(const Context& ctx) {
  auto err = ctx.Err();
  return err && !err->Is(ErrorCode::kDeadlineExceeded);
}

}  // namespace

bool isTimeout(const Error& err) {
  // Running out of time can show up under either code, so callers need not know whether the socket
  // or a context reported it.
  return err.Is(ErrorCode::kTimeout) || err.Is(ErrorCode::kDeadlineExceeded);
}

Bytes buildUDPHostCachePing(const gnutella::MessageID& id, std::uint8_t scp) {
  Bytes vc(kUDPPingVendorCode.begin(), kUDPPingVendorCode.end());
  vc.push_back(0x01);
  const gnutella::GGEPExtension extensions[] = {{"SCP", {scp}}, {"VC", std::move(vc)}};
  // Fixed, valid IDs and short data: encoding cannot fail.
  Bytes payload = *gnutella::EncodeGGEP(extensions);
  return gnutella::EncodeMessage(
      gnutella::MakeMessage(id, gnutella::kTypePing, 1, 0, std::move(payload)));
}

Duration udpCacheTimeout(Duration total, std::size_t entries) {
  // Ten seconds over four entries give 2.5 seconds each before clamping; the max avoids a division
  // by zero. Raising a share to the minimum can make the shares add up to more than the total, but
  // the context in Fetch still ends the batch on time.
  Duration per = total / static_cast<Duration::rep>(std::max<std::size_t>(entries, 1));
  return std::clamp<Duration>(per, kUDPMinCacheTimeout, kUDPMaxCacheTimeout);
}

Result<UDPPong> parseUDPHostCachePong(ByteView d, int allowance, const gnutella::MessageID& id) {
  if (allowance <= 0) return Fail("max hosts must be positive");
  if (d.size() < gnutella::kHeaderSize) return Fail("UDP packet is shorter than a Gnutella header");
  const gnutella::Header h = gnutella::DecodeHeader(d);
  UDPPong out;
  // Another message is no error: the result stays unmatched and the caller reads on.
  if (h.ID != id || h.Type != gnutella::kTypePong) return out;
  out.matched = true;
  // The header's length must equal the bytes that follow it. This also makes the 14 fixed bytes
  // readable below, and the subtraction cannot wrap because the size was checked above.
  if (h.Length < kPongMinPayload || h.Length != d.size() - gnutella::kHeaderSize)
    return Fail("invalid UDP pong payload length");

  const std::uint8_t* p = d.data() + gnutella::kHeaderSize;
  // A zero port drops only this address; the extensions are still read.
  if (const std::uint16_t port = le16(p); port != 0) {
    const net::IpAddr ip = net::IpAddr::V4(p[2], p[3], p[4], p[5]);
    addLearned(out.addresses, net::FormatEndpoint(ip, port));
  }
  const auto full = [&] { return std::ssize(out.addresses) >= allowance; };
  // A payload of exactly 14 bytes has no extension block. With an allowance of 1 already used, the
  // block is not parsed at all, so errors in it do not surface.
  if (d.size() == kPongGGEPOffset || full()) return out;

  auto extensions = gnutella::ParseGGEP(d.subspan(kPongGGEPOffset));
  if (!extensions) return Fail(extensions.error());
  for (const gnutella::GGEPExtension& ext : *extensions) {
    const std::size_t entry = ext.ID == "IPP"    ? kIPPEntrySize
                              : ext.ID == "IPP6" ? kIPP6EntrySize
                                                 : 0;
    // The zero test must come first, as it shields the modulo from dividing by zero. A block with
    // a partial entry, such as 13 bytes of IPP, is skipped whole.
    if (entry == 0 || ext.Data.size() % entry != 0) continue;
    for (std::size_t off = 0; off < ext.Data.size() && !full(); off += entry) {
      const std::uint8_t* e = ext.Data.data() + off;
      // The port fills the last two bytes of an entry: offset 4 for IPP, 16 for IPP6.
      const std::uint16_t port = le16(e + entry - 2);
      if (port == 0) continue;
      net::IpAddr ip;
      if (entry == kIPPEntrySize) {
        ip = net::IpAddr::V4(e[0], e[1], e[2], e[3]);
      } else {
        ip = net::IpAddr::FromV6Bytes(std::span<const std::uint8_t, 16>(e, 16));
        if (std::all_of(e, e + 16, [](std::uint8_t b) { return b == 0; })) continue;
      }
      addLearned(out.addresses, net::FormatEndpoint(ip, port));
    }
    if (full()) break;
  }
  return out;
}

Result<std::unique_ptr<UDPBootstrapper>> NewUDPBootstrapper(UDPBootstrapConfig cfg,
                                                            net::Resolver& resolver) {
  if (!cfg.Enabled) return std::unique_ptr<UDPBootstrapper>();
  if (cfg.Hosts.empty()) return Fail("UDP bootstrap host list is empty");
  if (cfg.Timeout <= Duration::zero()) return Fail("UDP bootstrap timeout must be positive");
  // Capping the attempts at the number of hosts keeps nextHosts from putting the same list
  // position into a batch twice.
  if (cfg.MaxAttempts < 1 || cfg.MaxAttempts > std::ssize(cfg.Hosts))
    return Fail(
        fmt::format("UDP bootstrap max attempts must be between 1 and {}", cfg.Hosts.size()));
  if (cfg.MaxHosts < 1 || cfg.MaxHosts > kBootstrapMaxHostsLimit)
    return Fail("UDP bootstrap max hosts must be between 1 and 2000");
  if (cfg.MaxDatagrams < 1 || cfg.MaxDatagrams > kUDPBootstrapMaxDatagramsLimit)
    return Fail("UDP bootstrap max datagrams must be between 1 and 512");
  if (cfg.MaxBytes < kBootstrapMinBytes || cfg.MaxBytes > kBootstrapMaxBytesLimit)
    return Fail("UDP bootstrap max bytes must be between 1024 and 4194304");
  auto mode = netmode::Normalize(cfg.NetworkMode.text());
  if (!mode) return Fail(mode.error());
  cfg.NetworkMode = *mode;
  for (const std::string& host : cfg.Hosts) {
    // Checks only the host:port form; names are resolved later, on each fetch.
    if (auto split = net::SplitHostPort(TrimSpace(host)); !split)
      return Fail(fmt::format("invalid UDP host cache {}", Quote(host)), split.error());
  }
  return std::unique_ptr<UDPBootstrapper>(new UDPBootstrapper(std::move(cfg), resolver));
}

std::uint8_t UDPBootstrapper::scpFlags() const {
  return gnutella::SCPFlags(cfg_.NetworkMode.AllowsIPv4(), cfg_.NetworkMode.AllowsIPv6());
}

std::vector<std::string> UDPBootstrapper::nextHosts() {
  const std::size_t n = cfg_.Hosts.size();
  const auto attempts = static_cast<std::size_t>(cfg_.MaxAttempts);
  MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(attempts);
  for (std::size_t i = 0; i < attempts; ++i) out.push_back(cfg_.Hosts[(next_ + i) % n]);
  // Moves on by the whole batch, even if its first host answers. With five hosts and two attempts
  // the batches are 0 and 1, 2 and 3, then 4 and 0.
  next_ = (next_ + attempts) % n;
  return out;
}

Result<BootstrapResult> UDPBootstrapper::Fetch(const Context& parent) {
  auto [ctx, cancel] = WithTimeout(parent, cfg_.Timeout);
  const std::vector<std::string> entries = nextHosts();
  const Duration per_cache = udpCacheTimeout(cfg_.Timeout, entries.size());
  std::vector<Error> failures;
  for (const std::string& entry : entries) {
    auto result = fetchHost(ctx, entry, per_cache);
    // Turning an empty success into an error makes the loop go on to the next host.
    if (result && result->Addresses.empty())
      result = Fail("response contained no valid public IP:port candidates");
    if (result) return result;
    failures.push_back(Error::Wrap(entry, result.error()));
    // This context carries the overall time limit too, so running out of time ends the batch just
    // as a cancellation does.
    if (ctx.Done()) break;
  }
  if (failures.empty()) return Fail("UDP bootstrap produced no result");
  return Fail(Error::Join(std::move(failures)));
}

Result<BootstrapResult> UDPBootstrapper::fetchHost(const Context& parent, const std::string& entry,
                                                   Duration timeout) {
  auto [ctx, cancel] = WithTimeout(parent, timeout);
  auto split = net::SplitHostPort(TrimSpace(entry));
  if (!split) return Fail(split.error());
  auto ips = resolver_.LookupIPv4(ctx, split->host);
  if (!ips) return Fail("resolve", ips.error());
  if (ips->empty()) return Fail("resolved no IPv4 addresses");
  auto port = resolver_.LookupUdpPort(split->port);
  if (!port) return Fail("parse port", port.error());

  std::vector<Error> failures;
  for (const net::IpAddr& ip : *ips) {
    // Looked at before each address, since the lookup or an earlier exchange may have used up the
    // time.
    if (ctx.Done()) break;
    const net::Endpoint to{ip, *port};
    auto result = exchange(ctx, entry, to);
    if (result && result->Addresses.empty()) result = Fail("response contained no candidates");
    if (result) return result;
    failures.push_back(Error::Wrap(to.String(), result.error()));
  }
  // The address list is not empty, so no failure recorded means the loop stopped before its first
  // exchange because the context had ended; its error is therefore set.
  if (failures.empty()) return Fail(*ctx.Err());
  return Fail(Error::Join(std::move(failures)));
}

Result<BootstrapResult> UDPBootstrapper::exchange(const Context& ctx, const std::string& entry,
                                                  const net::Endpoint& to) {
  auto opened = net::UdpSocket::Open("udp4", "");
  if (!opened) return Fail("open UDP socket", opened.error());
  net::UdpSocket& sock = **opened;

  // A fresh random ID for each exchange lets the parser tell answers to this ping from late
  // replies to an earlier one.
  gnutella::MessageID id{};
  if (auto ok = FillRandom(id); !ok) return Fail("create message ID", ok.error());
  const Bytes ping = buildUDPHostCachePing(id, scpFlags());

  if (auto deadline = ctx.Deadline()) {
    if (auto ok = sock.SetDeadline(*deadline); !ok) return Fail("set UDP deadline", ok.error());
  }
  // A cancelled context wakes the blocked read at once instead of at the deadline. Set
  // after the deadline above so that an already-ended context is not overridden.
  ContextCallback wake =
      ctx.OnDone([&sock] { (void)sock.SetReadDeadline(std::chrono::steady_clock::now()); });

  if (auto ok = sock.SendTo(to, ping); !ok) return Fail("send UDP host-cache ping", ok.error());

  Bytes buf(kUDPReceiveBufferSize);
  int datagrams = 0;
  std::int64_t bytes = 0;
  std::vector<std::string> addresses;
  std::unordered_set<std::string> seen;
  while (datagrams < cfg_.MaxDatagrams && bytes < cfg_.MaxBytes &&
         std::ssize(addresses) < cfg_.MaxHosts) {
    auto got = sock.ReadFrom(buf);
    if (!got) {
      const Error& err = got.error();
      // Reaching the deadline is the normal end of an exchange; only a cancellation
      // reports the context's error.
      if (isTimeout(err) && (!addresses.empty() || !cancelled(ctx))) break;
      // Addresses already gathered survive a cancellation; the context's error is returned only
      // when there are none.
      if (ctx.Done()) {
        if (!addresses.empty()) break;
        return Fail(*ctx.Err());
      }
      return Fail("receive UDP host-cache pong", err);
    }
    bytes += static_cast<std::int64_t>(got->size);
    // Going over the limit fails the exchange and drops what was gathered. With a limit of 1024, a
    // 100-byte datagram after 1000 bytes makes 1100 and fails, while a total of exactly 1024 is
    // still processed and then ends the loop.
    if (bytes > cfg_.MaxBytes)
      return Fail(fmt::format("UDP bootstrap exceeds {} bytes", cfg_.MaxBytes));
    // Counted before the sender is checked, so datagrams from strangers use up the limit as well.
    ++datagrams;
    // Only the cache may answer; its reply may come from another port.
    if (got->from.ip != to.ip) continue;
    // The loop condition keeps the list below MaxHosts, so the allowance is at least 1, as the
    // parser demands.
    const int allowance = cfg_.MaxHosts - static_cast<int>(addresses.size());
    auto pong = parseUDPHostCachePong({buf.data(), got->size}, allowance, id);
    // A malformed or unrelated datagram is skipped rather than ending the exchange, because a good
    // pong may still follow.
    if (!pong || !pong->matched) continue;
    for (std::string& address : pong->addresses) {
      if (std::ssize(addresses) >= cfg_.MaxHosts) break;
      // The parser removes repeats within one pong; this set does so across datagrams. It copies
      // the string before the move.
      if (seen.insert(address).second) addresses.push_back(std::move(address));
    }
  }
  if (addresses.empty()) return Fail("received no matching IPP pong");
  BootstrapResult out;
  out.URL = "udp://" + entry;
  out.Addresses = std::move(addresses);
  // For UDP this field holds the number of datagrams received, including the ones passed over.
  out.RawLines = datagrams;
  return out;
}

}  // namespace marlix::peers
