// The process-wide locks of the status stores, one per file.
#pragma once

#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/mutex.h"

namespace marlix::storage::detail {

// The key of `path`: made absolute (left as it is when that fails), cleaned and
// lower-cased.
std::string statusLockKey(const std::filesystem::path& path);

// What every store of one file in this process shares.
struct StatusFileLock {
  SharedMutex mu;
  // Whether this process has already removed what interrupted writes of earlier runs left
  // behind.
  bool swept GUARDED_BY(mu) = false;
};

// The lock of the key of `path`: made on first use, the same one for every later path of
// that key, never removed.
std::shared_ptr<StatusFileLock> statusLockFor(const std::filesystem::path& path);

}  // namespace marlix::storage::detail
