/*
 * Decides when two source entries describe one peer, folds such entries into one, and turns a
 * requested job into its checked form. Addresses are first cleaned into a candidate list;
 * candidates and servent IDs are then compared to find an earlier entry of the same peer, and the
 * merged entry takes that entry's place in the list being built. Dropped sources are filtered out
 * with the same kind of comparison. Addresses compare without regard to ASCII case, and a
 * candidate list keeps the first spelling it met.
 */
#include "downloads/detail/sources.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/encoding.h"
#include "base/text.h"
#include "downloads/detail/sha1_text.h"
#include "net/endpoint.h"

namespace marlix::downloads::detail {
namespace {

// An ID made up of zero bytes counts as unknown, so the peer is then told apart by its address.
bool allZero(const ServentIDBytes& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// Collects texts in order, dropping blanks and repeats ignoring ASCII case.
class EndpointList {
 public:
  bool Add(std::string_view text) {
    text = TrimSpace(text);
    if (text.empty()) return false;
    // The set holds lower-cased keys while the list keeps the text as given: "Host:1" followed by
    // "host:1" leaves just "Host:1".
    if (!seen_.insert(AsciiToLower(text)).second) return false;
    list_.emplace_back(text);
    return true;
  }
  bool Has(std::string_view text) const { return seen_.contains(AsciiToLower(TrimSpace(text))); }
  // Moves the list out but leaves the seen keys behind, so call it once, when nothing more will be
  // added.
  std::vector<std::string> Take() { return std::move(list_); }
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::vector<std::string> list_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

const Error& errNoUsableSources() {
  static const Error e("download has no usable direct public sources");
  return e;
}

std::string sourceIdentity(const Source& source) {
  if (!allZero(source.ServentID)) return "servent:" + EncodeHex(source.ServentID);
  return fmt::format("endpoint:{}|{}", AsciiToLower(TrimSpace(source.Endpoint)), source.Index);
}

std::vector<std::string> sourceEndpointCandidates(const Source& source) {
  EndpointList list;
  list.Add(source.Endpoint);
  for (const std::string& e : source.Endpoints) list.Add(e);
  return list.Take();
}

bool sourceHasEndpoint(std::string_view endpoint, const Source& source) {
  endpoint = TrimSpace(endpoint);
  // A blank address matches no source; without this, a dropped record with no address would still
  // be compared with each candidate.
  if (endpoint.empty()) return false;
  const std::string want = AsciiToLower(endpoint);
  for (const std::string& c : sourceEndpointCandidates(source)) {
    if (AsciiToLower(c) == want) return true;
  }
  return false;
}

int matchingSourceIndex(const std::vector<Source>& list, const Source& candidate) {
  const bool has_id = !allZero(candidate.ServentID);
  const std::vector<std::string> mine = sourceEndpointCandidates(candidate);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Source& entry = list[i];
    // Testing the candidate's ID is enough, since an entry equal to a non-zero ID is non-zero too.
    // Without the test, all peers of unknown ID would count as one.
    if (has_id && entry.ServentID == candidate.ServentID) return static_cast<int>(i);
    for (const std::string& e : mine) {
      if (sourceHasEndpoint(e, entry)) return static_cast<int>(i);
    }
  }
  return -1;
}

std::vector<std::string> normalizeSourceEndpoints(std::string_view primary,
                                                  const std::vector<std::string>& further,
                                                  bool allow_private) {
  EndpointList list;
  auto consider = [&](std::string_view text) {
    text = TrimSpace(text);
    if (text.empty()) return;
    if (!allow_private && !isPublicEndpoint(text)) return;
    list.Add(text);
  };
  consider(primary);
  for (const std::string& e : further) consider(e);
  return list.Take();
}

Source mergeSourceKnowledge(const Source& existing, const Source& incoming) {
  Source out = existing;
  EndpointList list;
  for (const std::string& e : sourceEndpointCandidates(existing)) list.Add(e);
  for (const std::string& e : sourceEndpointCandidates(incoming)) list.Add(e);
  std::vector<std::string> endpoints = list.Take();
  if (TrimSpace(existing.Endpoint).empty() && !endpoints.empty()) out.Endpoint = endpoints.front();
  // The address that actually delivered data wins.
  if (incoming.MeshGood && !TrimSpace(incoming.Endpoint).empty())
    out.Endpoint = std::string(TrimSpace(incoming.Endpoint));
  // The union already holds both primaries, so a primary replaced above stays reachable as a
  // further endpoint. The primary need not be the first element here.
  out.Endpoints = std::move(endpoints);
  // Zero and blank mean the incoming entry does not know the value, so they must not wipe out what
  // is already known.
  if (incoming.Index != 0) out.Index = incoming.Index;
  if (!allZero(incoming.ServentID)) out.ServentID = incoming.ServentID;
  if (incoming.SpeedKbps != 0) out.SpeedKbps = incoming.SpeedKbps;
  if (!TrimSpace(incoming.Vendor).empty()) out.Vendor = AsciiToUpper(TrimSpace(incoming.Vendor));
  if (!TrimSpace(incoming.Nickname).empty())
    out.Nickname = std::string(TrimSpace(incoming.Nickname));
  out.MeshGood = existing.MeshGood || incoming.MeshGood;
  return out;
}

std::vector<Source> mergeSources(const std::vector<Source>& existing,
                                 const std::vector<Source>& incoming) {
  std::vector<Source> out;
  out.reserve(std::min(existing.size() + incoming.size(), kMaxJobSources));
  auto walk = [&](const std::vector<Source>& list) {
    for (const Source& s : list) {
      // Looks in the result rather than in the input, so repeats within one list merge as well,
      // and an endpoint gained by a merge can match a later entry.
      if (const int i = matchingSourceIndex(out, s); i >= 0) {
        out[static_cast<std::size_t>(i)] =
            mergeSourceKnowledge(out[static_cast<std::size_t>(i)], s);
        continue;
      }
      if (out.size() >= kMaxJobSources) return false;
      out.push_back(s);
      if (out.size() >= kMaxJobSources) return false;
    }
    return true;
  };
  // A full result ends the whole merge: incoming entries are then not looked at, not even to add
  // knowledge about peers already listed.
  if (walk(existing)) walk(incoming);
  return out;
}

std::vector<Source> normalizeSources(const std::vector<Source>& sources, bool allow_private) {
  std::vector<Source> out;
  for (const Source& given : sources) {
    Source s = given;
    s.Vendor = AsciiToUpper(TrimSpace(s.Vendor));
    s.Nickname = std::string(TrimSpace(s.Nickname));
    std::vector<std::string> endpoints =
        normalizeSourceEndpoints(s.Endpoint, s.Endpoints, allow_private);
    if (endpoints.empty()) continue;
    // The first address that passed becomes the primary, so a source with a refused primary
    // survives through a usable further endpoint. Matching below sees the cleaned addresses alone,
    // so a refused address cannot join two peers.
    s.Endpoint = endpoints.front();
    s.Endpoints = std::move(endpoints);
    if (const int i = matchingSourceIndex(out, s); i >= 0) {
      auto& entry = out[static_cast<std::size_t>(i)];
      entry = mergeSourceKnowledge(entry, s);
      continue;
    }
    out.push_back(std::move(s));
    if (out.size() >= kMaxJobSources) break;
  }
  return out;
}

Result<Job> normalizeJob(const Job& job, std::int64_t max_size, bool allow_private) {
  Job out;
  out.Name = std::string(TrimSpace(job.Name));
  // Upper-casing comes before the check, which is why the check below can refuse lower-case
  // letters.
  out.SHA1 = upperSHA1(job.SHA1);
  out.Size = job.Size;
  if (out.Name.empty()) return Fail("download name is empty");
  if (out.Name.size() > kMaxJobNameBytes)
    return Fail(fmt::format("download name exceeds {} bytes", kMaxJobNameBytes));
  if (!isBase32SHA1(out.SHA1, /*fold=*/false))
    return Fail("download requires a valid 32-character Base32 SHA-1");
  if (out.Size < 1 || out.Size > max_size)
    return Fail(fmt::format("download size {} is outside the configured limit", out.Size));

  out.Sources = normalizeSources(job.Sources, allow_private);
  if (out.Sources.empty()) return Fail(errNoUsableSources());
  // The order is settled by the fields, not by arrival: speeds 50, 0 and 100 become 100, 50, 0,
  // and equal speeds fall back to endpoint and index.
  std::stable_sort(out.Sources.begin(), out.Sources.end(), [](const Source& a, const Source& b) {
    if (a.SpeedKbps != b.SpeedKbps) return a.SpeedKbps > b.SpeedKbps;
    if (a.Endpoint == b.Endpoint) return a.Index < b.Index;
    return a.Endpoint < b.Endpoint;
  });
  return out;
}

bool isDroppedSource(const std::vector<DroppedSource>& dropped, const Source& source) {
  if (dropped.empty()) return false;
  const std::string key = sourceIdentity(source);
  for (const DroppedSource& d : dropped) {
    // The two tests complement each other: the key finds the same servent ID at a new address, the
    // endpoint finds the same address under a new ID.
    if (d.Key == key || sourceHasEndpoint(d.Endpoint, source)) return true;
  }
  return false;
}

std::vector<Source> withoutDropped(const std::vector<DroppedSource>& dropped,
                                   const std::vector<Source>& sources) {
  std::vector<Source> out;
  out.reserve(sources.size());
  for (const Source& s : sources) {
    if (!isDroppedSource(dropped, s)) out.push_back(s);
  }
  return out;
}

}  // namespace marlix::downloads::detail
