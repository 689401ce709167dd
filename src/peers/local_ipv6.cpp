#include "peers/local_ipv6.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <net/if.h>
#include <net/route.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"

namespace marlix::peers {
namespace {

// The thread's own view of the network: a thread that joined another network namespace
// sees that namespace's interfaces here, where /proc/net would show the process's.
constexpr std::string_view kThreadNetDir = "/proc/thread-self/net";
constexpr std::string_view kProcessNetDir = "/proc/net";  // kernels before 3.17

// Address flags that mean the address may not (yet, or any more) be used for new
// connections: duplicate detection still running (optimistic addresses are used before it
// ends, but may still turn out to be duplicates), failed, or the preferred lifetime over.
constexpr std::uint32_t kNotPreferredFlags =
    IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED | IFA_F_DEPRECATED;

constexpr std::size_t kIfInet6Fields = 6;
constexpr std::size_t kIPv6RouteFields = 10;

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

Result<std::uint32_t> hex32(std::string_view what, std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail(fmt::format("invalid {} {}", what, Quote(text)));
  }
  return v;
}

Result<net::IpAddr> hexAddress(std::string_view what, std::string_view text) {
  if (text.size() == 32) {
    if (auto bytes = DecodeHex(text)) {
      if (auto ip = net::IpAddr::FromBytes(*bytes)) return *ip;
    }
  }
  return Fail(fmt::format("invalid {} {}", what, Quote(text)));
}

// Calls fn(line_number, line) for each line; stops at the first error.
template <class Fn>
Result<> forEachLine(std::string_view text, Fn fn) {
  int number = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++number;
    if (auto r = fn(line); !r) return Fail(fmt::format("line {}", number), r.error());
  }
  return {};
}

// Appends the entry of one line to `out`; an empty line adds nothing.
Result<> parseIfInet6Line(std::string_view line, std::vector<IfInet6Entry>& out) {
  std::vector<std::string_view> f = fields(line);
  if (f.empty()) return {};
  if (f.size() != kIfInet6Fields) {
    return Fail(fmt::format("want {} fields, have {}", kIfInet6Fields, f.size()));
  }
  auto ip = hexAddress("address", f[0]);
  if (!ip) return Fail(ip.error());
  auto index = hex32("interface index", f[1]);
  if (!index) return Fail(index.error());
  auto prefix = hex32("prefix length", f[2]);
  if (!prefix) return Fail(prefix.error());
  auto scope = hex32("scope", f[3]);
  if (!scope) return Fail(scope.error());
  auto flags = hex32("flags", f[4]);
  if (!flags) return Fail(flags.error());
  IfInet6Entry& e = out.emplace_back();
  e.ip = *ip;
  e.interface_index = *index;
  e.prefix_length = *prefix;
  e.scope = *scope;
  e.flags = *flags;
  e.interface_name = std::string(f[5]);
  return {};
}

// The folder of the kernel's network files for the calling thread.
std::filesystem::path netDir() {
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::path(kThreadNetDir), ec)) {
    return std::filesystem::path(kThreadNetDir);
  }
  return std::filesystem::path(kProcessNetDir);
}

Result<DefaultRouteMetrics> readDefaultRouteMetrics(const std::filesystem::path& path) {
  // Read line by line: on a router with a full routing table this file runs to tens of
  // megabytes, of which only the default routes matter.
  std::ifstream in(path);
  if (!in) {
    const int err = errno;
    std::error_code ec;
    // IPv6 is on (the address list exists) but the route file is gone: no default routes.
    if (!std::filesystem::exists(path, ec)) return DefaultRouteMetrics();
    return Fail(Error::FromErrno(fmt::format("open {}", path.string()), err));
  }
  DefaultRouteMetrics metrics;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (auto r = addIPv6DefaultRoute(line, metrics); !r) {
      return Fail(fmt::format("{}: line {}", path.string(), number), r.error());
    }
  }
  if (in.bad()) return Fail(fmt::format("read {}: input/output error", path.string()));
  return metrics;
}

Result<std::unordered_set<std::string>> runningInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Error::FromErrno("list interfaces", errno));
  std::unordered_set<std::string> running;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // IFF_RUNNING is the kernel's "operationally up" (or unknown, as for tunnels that
    // carry traffic without reporting a state): the link can carry packets now.
    if ((a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0) {
      running.insert(a->ifa_name);
    }
  }
  ::freeifaddrs(list);
  return running;
}

}  // namespace

Result<std::vector<IfInet6Entry>> parseIfInet6(std::string_view text) {
  std::vector<IfInet6Entry> out;
  auto r = forEachLine(text, [&](std::string_view line) { return parseIfInet6Line(line, out); });
  if (!r) return Fail(r.error());
  return out;
}

Result<> addIPv6DefaultRoute(std::string_view line, DefaultRouteMetrics& metrics) {
  std::vector<std::string_view> f = fields(line);
  if (f.empty()) return {};
  if (f.size() != kIPv6RouteFields) {
    return Fail(fmt::format("want {} fields, have {}", kIPv6RouteFields, f.size()));
  }
  auto dest = hexAddress("destination", f[0]);
  if (!dest) return Fail(dest.error());
  auto dest_len = hex32("destination prefix length", f[1]);
  if (!dest_len) return Fail(dest_len.error());
  if (auto src = hexAddress("source", f[2]); !src) return Fail(src.error());
  if (auto src_len = hex32("source prefix length", f[3]); !src_len) return Fail(src_len.error());
  if (auto hop = hexAddress("next hop", f[4]); !hop) return Fail(hop.error());
  auto metric = hex32("metric", f[5]);
  if (!metric) return Fail(metric.error());
  for (std::size_t i : {6u, 7u}) {
    if (auto n = hex32("counter", f[i]); !n) return Fail(n.error());
  }
  auto flags = hex32("flags", f[8]);
  if (!flags) return Fail(flags.error());

  const bool is_default = *dest_len == 0 && dest->IsUnspecified();
  const bool usable = (*flags & RTF_UP) != 0 && (*flags & RTF_REJECT) == 0;
  if (!is_default || !usable) return {};
  auto [it, inserted] = metrics.try_emplace(std::string(f[9]), *metric);
  if (!inserted) it->second = std::min(it->second, *metric);
  return {};
}

Result<DefaultRouteMetrics> parseIPv6DefaultRouteMetrics(std::string_view text) {
  DefaultRouteMetrics metrics;
  auto r =
      forEachLine(text, [&](std::string_view line) { return addIPv6DefaultRoute(line, metrics); });
  if (!r) return Fail(r.error());
  return metrics;
}

std::vector<AdapterAddress> adapterAddressesOf(std::span<const IfInet6Entry> entries,
                                               const DefaultRouteMetrics& metrics,
                                               const std::unordered_set<std::string>& running) {
  std::vector<AdapterAddress> out;
  out.reserve(entries.size());
  for (const IfInet6Entry& e : entries) {
    AdapterAddress a;
    auto metric = metrics.find(e.interface_name);
    a.metric = metric == metrics.end() ? kNoDefaultRouteMetric : metric->second;
    a.interface_index = e.interface_index;
    a.ip = e.ip;
    a.up = running.contains(e.interface_name);
    a.preferred = (e.flags & kNotPreferredFlags) == 0;
    a.temporary = (e.flags & IFA_F_TEMPORARY) != 0;
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<AdapterAddress>> ListLocalIPv6Addresses() {
  const std::filesystem::path dir = netDir();
  const std::filesystem::path if_inet6 = dir / "if_inet6";
  auto text = ReadFileText(if_inet6, kMaxIfInet6Bytes);
  if (!text) {
    // The file exists exactly when the kernel runs IPv6.
    if (text.error().Is(ErrorCode::kNotExist)) return std::vector<AdapterAddress>();
    return Fail("read interface addresses", text.error());
  }
  auto entries = parseIfInet6(*text);
  if (!entries) {
    return Fail(fmt::format("read interface addresses: {}", if_inet6.string()), entries.error());
  }
  auto metrics = readDefaultRouteMetrics(dir / "ipv6_route");
  if (!metrics) return Fail("read IPv6 routes", metrics.error());
  auto running = runningInterfaces();
  if (!running) return Fail(running.error());
  return adapterAddressesOf(*entries, *metrics, *running);
}

std::optional<net::IpAddr> discoverLocalPublicIPv6() {
  auto addresses = ListLocalIPv6Addresses();
  if (!addresses) return std::nullopt;
  return selectStableLocalIPv6(*addresses);
}

}  // namespace marlix::peers
