// What every host-cache source gives the pool when the host store runs short of ultrapeer
// addresses: the result record and the one-operation interface that the HTTP client, the
// UDP client and the chain falling back from the first to the second all implement.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace marlix::peers {

// One successful answer of a host-cache source.
struct BootstrapResult {
  // Where the addresses came from: for HTTP the final URL after redirects; for UDP
  // "udp://" and the cache entry as configured. The pool picks the store's source label
  // by its scheme.
  std::string URL;
  // Endpoint texts in canonical form, numeric and public, without repeats, in the order
  // found.
  std::vector<std::string> Addresses;
  // HTTP: body lines scanned; UDP: datagrams received.
  int RawLines = 0;
  // Empty, except when the chain returns the UDP result in place of the HTTP one: then why.
  std::string PrimaryError;

  friend bool operator==(const BootstrapResult&, const BootstrapResult&) = default;
};

// A host-cache source. Exposed for the pool, which owns one source (or the chain) and
// calls Fetch on its bootstrap task, one call at a time.
// Thread-safety: implementations are safe from any thread.
class bootstrapper {
 public:
  virtual ~bootstrapper() = default;
  // Asks the source for addresses; a success always carries at least one. Once `ctx` is
  // done the exchange under way ends soon and no further one starts.
  virtual Result<BootstrapResult> Fetch(const Context& ctx) = 0;
};

}  // namespace marlix::peers
