// The node's public IPv4 address as the peers confirmed it, kept in the data folder for the
// next run (public-address.json): a leaf then announces where it listens ("Listen-IP") from
// its first handshake on, before any peer of the new run has told it its address.
//
// The file: {"version": 1, "ipv4": "<dotted address>", "confirmed_at": "<RFC 3339 time>"}.
// A file that is missing, unreadable or not of this form is no address (the next
// confirmation replaces it); nothing else reads or writes it.
//
// Thread-safety: Remember is safe from any thread (writes are serialised); Load keeps no
// state.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"

namespace marlix::core {

inline constexpr std::string_view kPublicAddressFileName = "public-address.json";
// The file holds a few dozen bytes; anything far larger is not ours.
inline constexpr std::size_t kPublicAddressFileMaxBytes = 4096;

class RememberedAddress {
 public:
  explicit RememberedAddress(std::filesystem::path path) : path_(std::move(path)) {}

  // The remembered IPv4 address; "" when there is none. Fails for a file that exists but
  // cannot be read or decoded (the caller goes on without an address).
  Result<std::string> Load() const;
  // Keeps `ip` as confirmed at `at`, unless it is already the remembered one.
  Result<> Remember(std::string_view ip, Time at);

 private:
  const std::filesystem::path path_;
  Mutex mu_;
  std::string last_ GUARDED_BY(mu_);  // the address written (or found) last
};

}  // namespace marlix::core
