// A lock file that one process at a time holds, so two programs never run on the same data
// folder: the kernel releases the lock when its holder ends, however it ends, so a crash
// leaves nothing stale behind, and taking it is one atomic step (no window between
// "nobody runs" and "I run").
//
// Thread-safety: an InstanceLock is owned by one thread at a time; the functions keep no
// state. Two locks on the same file conflict inside one process too (open-file-description
// locks), so tests can show the refusal without a second process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace marlix {

// The lock file's name in a data folder: every program of this project that runs on a data
// folder (the desktop program, marlix-node) takes the same one, so two never share it.
inline constexpr std::string_view kInstanceLockFileName = "marlix.lock";

// The error of a lock that another holder has: "held by another process".
const Error& ErrInstanceLockHeld();

class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Releases the lock. The file stays: removing it would let a newcomer lock a fresh file
  // while another still holds the old one.
  ~InstanceLock();

  // Takes the lock on `path` (created 0644 when missing; its folder must exist) without
  // waiting, and writes this process's ID and a line feed into it. Fails with
  // ErrInstanceLockHeld (wrapped as "lock <path>: <cause>") when another holds it, or with
  // the system's error.
  static Result<InstanceLock> Acquire(const std::filesystem::path& path);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The process ID a holder wrote into the lock file at `path`; 0 when the file holds none
// (yet). A holder writes it right after taking the lock, so a reader that lost the race
// retries for a moment before giving up.
std::int64_t InstanceLockHolder(const std::filesystem::path& path);

}  // namespace marlix
