// The rules by which the ultrapeer routes other nodes' queries and their hits: the TTL and
// hops limits of forwarding, the copy a leaf receives, and the throttle for leaves whose
// route tables claim nearly everything (dense tables). The routing itself is a set of
// Server methods (routing.cpp): a query is remembered under its message ID, forwarded over
// the backbone while its TTL allows (or, from a leaf, sent by a dynamic query), and given
// to the hosted leaves whose tables match; a hit goes back along its query's route only.
//
// Thread-safety: the functions here are stateless, apart from the window that
// queryPressureStep advances, which its caller guards with the leaf's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "gnutella/message.h"

namespace marlix::ultrapeer {

// A query or hit that has made this many hops is not routed further.
inline constexpr std::uint8_t kMaxRoutedHops = 15;
// A backbone query or hit is passed on only while its TTL is at least this and its hops
// at most kMaxForwardHops, so the copy keeps a TTL of at least 1 and hops below 15.
inline constexpr std::uint8_t kMinForwardTTL = 2;
inline constexpr std::uint8_t kMaxForwardHops = 14;
// A routed query's payload beyond this is dropped and counted. The search text (a few
// dozen bytes, 200 at most from this node), its XML metadata and GGEP extensions fit well
// within it; anything larger only costs memory, once per neighbour it is sent to.
inline constexpr std::size_t kMaxRoutedQueryPayload = 4096;
// Queries one neighbour may send, sustained and at once, before the rest are dropped and
// counted. A leaf searches a few times a minute; a backbone link carries the queries of
// the ultrapeers behind it, some hundred a second on a busy network.
inline constexpr double kLeafQueryRate = 10;
inline constexpr double kLeafQueryBurst = 50;
inline constexpr double kBackboneQueryRate = 200;
inline constexpr double kBackboneQueryBurst = 1000;
// A leaf's dense-table throttle: matching queries are counted in windows of this length;
// the first kUnpressuredQueries of a window always pass.
inline constexpr std::chrono::seconds kQueryPressureWindow{1};
inline constexpr std::uint32_t kUnpressuredQueries = 2;
// Pass percentage at which the dense-table throttle is off.
inline constexpr int kFullPassPercent = 100;

// `m` with the given TTL and hops (same ID, type and payload).
gnutella::Message RoutedCopy(const gnutella::Message& m, std::uint8_t ttl, std::uint8_t hops);

// TTL of the copy a leaf receives of a query or hit that arrived with `ttl`: one less, but
// at least 1 (a leaf does not forward, and TTL 0 would read as expired).
constexpr std::uint8_t LeafCopyTTL(std::uint8_t ttl) {
  return ttl > 1 ? static_cast<std::uint8_t>(ttl - 1) : std::uint8_t{1};
}

// --- Exposed for tests and sibling code. ---

// 32-bit FNV-1a over the 16 bytes of the ID, then the bytes of the leaf's address, modulo
// 100. The same query and leaf always get the same score, so every decision about them
// agrees, and with evenly spread scores about p % of pressured queries pass.
std::uint32_t denseQueryScore(const gnutella::MessageID& id, std::string_view leaf_address);

// Counts one matching query at `now` in a leaf's pressure window (`window_start` empty: no
// window yet) and says whether the leaf is under pressure: a window starts with the first
// query and lasts kQueryPressureWindow; its first kUnpressuredQueries are not. The caller
// holds the leaf's pressure lock.
bool queryPressureStep(std::optional<SteadyTime>& window_start, std::uint32_t& count,
                       SteadyTime now);

}  // namespace marlix::ultrapeer
