// Turns SIGINT, SIGTERM and the end of a context into one readable file descriptor, which
// both the headless wait and the window's main loop can watch.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace marlix::shell::detail {

// Thread-safety: Trigger and the waits are safe from any thread. One instance per process
// at a time: the signal handlers are process-wide.
class StopSignal {
 public:
  // Installs the handlers (the old ones come back with destruction) and watches `ctx`.
  static Result<std::unique_ptr<StopSignal>> Install(const Context& ctx);
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Readable once a stop was asked for; stays readable.
  int fd() const { return read_fd_; }
  void Trigger();
  // Blocks until a stop was asked for.
  void Wait() const;
  // The signal that asked (SIGINT or SIGTERM), or 0 when none did.
  static int Received();

 private:
  StopSignal(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}

  int read_fd_;
  int write_fd_;
  ContextCallback on_done_;
  bool restore_ = false;
};

}  // namespace marlix::shell::detail
