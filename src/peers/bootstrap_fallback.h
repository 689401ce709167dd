// The chain of host-cache sources: the web caches first, the UDP caches when the web
// caches fail or hand back the very same address set as last time (a stale cache would
// otherwise keep the pool dialling the same dead hosts).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "peers/bootstrap.h"

namespace marlix::peers {

// The PrimaryError of a UDP result forced by a repeated web answer.
inline constexpr std::string_view kRepeatedPrimaryReason =
    "HTTP bootstrap repeated the same candidate set; UDP fallback forced";

// Exposed for the pool, which builds the chain when both sources are enabled.
// Thread-safety: Fetch is safe from any thread; mu_ guards last_primary_fingerprint_ only
// and is never held while a source runs.
class fallbackBootstrapper final : public bootstrapper {
 public:
  // REQUIRES: both sources non-null.
  fallbackBootstrapper(std::unique_ptr<bootstrapper> primary,
                       std::unique_ptr<bootstrapper> fallback)
      : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

  // The primary's result, or the fallback's with PrimaryError saying why it was asked:
  // - primary fails: once `ctx` is done, that failure as it is; else the fallback's result
  //   with PrimaryError = the primary's message, or, when the fallback fails too, both
  //   failures joined as "HTTP bootstrap: ..." and "UDP bootstrap: ..." on two lines;
  // - primary succeeds with the same non-empty address set (in any order) as its previous
  //   success and `ctx` lives: the fallback's result with kRepeatedPrimaryReason, or the
  //   primary's result unchanged when the fallback fails.
  Result<BootstrapResult> Fetch(const Context& ctx) override;

 private:
  const std::unique_ptr<bootstrapper> primary_;
  const std::unique_ptr<bootstrapper> fallback_;
  Mutex mu_;
  std::string last_primary_fingerprint_ GUARDED_BY(mu_);
};

// The sorted addresses of `result` (byte order) joined by line feeds; "" when none. Two
// results with the same address set in any order have the same fingerprint.
std::string bootstrapResultFingerprint(const BootstrapResult& result);

}  // namespace marlix::peers
