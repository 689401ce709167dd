/*
 * Checks that a second lock is refused within one process and from a forked child, that the lock
 * file names its holder, and that closing the descriptor frees the lock.
 */
#include "base/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/temp_dir_testing.h"

namespace marlix {
namespace {

TEST(InstanceLockTest, OneHolderAtATime) {
  testing::TempDir tmp;
  const auto path = tmp / "marlix.lock";
  EXPECT_EQ(InstanceLockHolder(path), 0);  // no file

  auto first = InstanceLock::Acquire(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(InstanceLockHolder(path), ::getpid());
  EXPECT_EQ(testing::ReadWholeFile(path), std::to_string(::getpid()) + "\n");

  auto second = InstanceLock::Acquire(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrInstanceLockHeld()));
  EXPECT_EQ(second.error().message(), "lock " + path.string() + ": held by another process");

  // Another process is refused too, and learns who holds it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child answers through its exit status, as a failed expectation there would not reach the
  // parent's test result.
  if (child == 0) {
    auto theirs = InstanceLock::Acquire(path);
    ::_exit(!theirs && theirs.error().Is(ErrInstanceLockHeld()) &&
                    InstanceLockHolder(path) == ::getppid()
                ? 0
                : 1);
  }
  int status = 0;
  // The wait also matters for the release below: fork duplicated the first lock's descriptor, and
  // the kernel keeps the lock until the last duplicate is closed.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Released with its holder; the file stays and the next holder writes its own ID.
  { InstanceLock moved = std::move(*first); }
  auto third = InstanceLock::Acquire(path);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(InstanceLockHolder(path), ::getpid());
}

TEST(InstanceLockTest, MissingFolderFails) {
  testing::TempDir tmp;
  // O_CREAT makes the file but not its folder, so open fails before any locking.
  auto lock = InstanceLock::Acquire(tmp / "no" / "marlix.lock");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().Is(ErrInstanceLockHeld()));
}

}  // namespace
}  // namespace marlix
