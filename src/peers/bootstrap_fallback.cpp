/*
 * Asks the primary source first and turns to the fallback when the primary fails or repeats its
 * address set. A repeat is found by comparing the sorted, joined addresses with the text kept from
 * the last successful primary answer; a failure leaves that text alone.
 */
#include "peers/bootstrap_fallback.h"

#include <algorithm>
#include <vector>

#include "base/mutex.h"

namespace marlix::peers {

std::string bootstrapResultFingerprint(const BootstrapResult& result) {
  std::vector<std::string> sorted = result.Addresses;
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const std::string& address : sorted) {
    if (!out.empty()) out += '\n';
    out += address;
  }
  return out;
}

Result<BootstrapResult> fallbackBootstrapper::Fetch(const Context& ctx) {
  auto primary = primary_->Fetch(ctx);
  if (!primary) {
    if (ctx.Done()) return primary;
    auto fallback = fallback_->Fetch(ctx);
    if (!fallback) {
      return Fail(Error::Join({Error::Wrap("HTTP bootstrap", primary.error()),
                               Error::Wrap("UDP bootstrap", fallback.error())}));
    }
    fallback->PrimaryError = primary.error().message();
    return fallback;
  }

  std::string fingerprint = bootstrapResultFingerprint(*primary);
  bool repeated = false;
  {
    MutexLock lock(mu_);
    // The kept text starts empty, so without the emptiness test a first answer with no addresses
    // would count as a repeat.
    repeated = !fingerprint.empty() && fingerprint == last_primary_fingerprint_;
    last_primary_fingerprint_ = std::move(fingerprint);
  }
  if (!repeated || ctx.Done()) return primary;

  auto fallback = fallback_->Fetch(ctx);
  if (!fallback) return primary;
  fallback->PrimaryError = kRepeatedPrimaryReason;
  return fallback;
}

}  // namespace marlix::peers
