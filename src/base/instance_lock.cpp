/*
 * Ties an exclusive kernel lock to the lifetime of one file descriptor. Acquire opens and locks
 * the file, then records its process ID, which InstanceLockHolder reads back without testing the
 * lock.
 */
#include "base/instance_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/text.h"

namespace marlix {

const Error& ErrInstanceLockHeld() {
  static const Error e("held by another process");
  return e;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<InstanceLock> InstanceLock::Acquire(const std::filesystem::path& path) {
  const std::string what = "lock " + path.string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::FromErrno(what, errno));
  // Owns the descriptor from here on, so each failing return below closes it.
  InstanceLock lock(fd);
  struct flock fl {};
  // The zeroed l_start and l_len cover the whole file at any length, and open-file-description
  // locks require l_pid to be 0.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return Fail(Error::Wrap(what, ErrInstanceLockHeld()));
    return Fail(Error::FromErrno(what, errno));
  }
  // Written only once the lock is held, so a refused caller leaves the holder's ID intact.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0)
    return Fail(Error::FromErrno(what, errno));
  return lock;
}

std::int64_t InstanceLockHolder(const std::filesystem::path& path) {
  // At most 20 reads with 19 pauses of 5 ms between them.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto text = ReadFileText(path, 64);
    if (!text) continue;
    if (auto pid = ParseInt64(TrimSpace(*text)); pid && *pid > 0) return *pid;
  }
  return 0;
}

}  // namespace marlix
