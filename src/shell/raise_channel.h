// What a second start on a data folder asks of the program that already runs there: a unix
// socket in the data folder, owned by the running program, on which it takes one fixed word
// ("raise") and answers with what it did: its window came forward, or, without a window, the
// address of its page.
//
//   auto listener = RaiseListener::Listen(data_dir / kRaiseChannelFileName, on_raise, log);
//   ...
//   auto answer = AskRunningToRaise(data_dir / kRaiseChannelFileName);  // the second start
//
// Only the same user reaches it: the socket file is 0600, and both ends check the other's
// user through SO_PEERCRED. Nothing the client sends is acted on beyond telling the one word
// apart from anything else; reads and writes are bounded in size and time, one client at a
// time, so a client that stalls holds the channel for at most kRaiseChannelDeadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace marlix::shell {

// The socket's name in the data folder, beside the instance lock.
inline constexpr std::string_view kRaiseChannelFileName = "marlix-raise.sock";

// How long either end waits for the other's word before giving up on it. Generous: the
// running program answers at once, even under the sanitizers on a loaded machine.
inline constexpr std::chrono::milliseconds kRaiseChannelDeadline{10000};

// What the running program did about a "raise".
struct RaiseAnswer {
  enum class Kind {
    kRaised,    // its window was brought forward
    kAddress,   // it has no window; `address` is its page's launch address
    kStopping,  // its window has closed and it is on its way out
  };
  Kind kind = Kind::kRaised;
  std::string address;  // holds the page's secret: print it for the user, never log it

  static RaiseAnswer Raised() { return {Kind::kRaised, {}}; }
  static RaiseAnswer Stopping() { return {Kind::kStopping, {}}; }
  static RaiseAnswer Address(std::string address) { return {Kind::kAddress, std::move(address)}; }
};

// Fails with this when nothing listens at the path (no program runs there, or one without the
// channel, such as marlix-node).
const Error& ErrNoRaiseChannel();

// Thread-safety: created and destroyed on one thread; `on_raise` runs on the listener's own
// thread, one call at a time, and must not block for long.
class RaiseListener {
 public:
  // Listens at `path`. The caller holds the data folder's instance lock, so a socket left
  // there by an earlier run that crashed is stale and replaced; anything at the path that is
  // not a socket is left alone and the listen fails.
  static Result<std::unique_ptr<RaiseListener>> Listen(const std::filesystem::path& path,
                                                       std::function<RaiseAnswer()> on_raise,
                                                       const Logger& logger);
  // Stops the thread (a client in the middle of its exchange is cut off) and removes the
  // socket file.
  ~RaiseListener();
  RaiseListener(const RaiseListener&) = delete;
  RaiseListener& operator=(const RaiseListener&) = delete;

  struct Impl;

 private:
  explicit RaiseListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Asks the program listening at `path` to raise its window, waiting at most `deadline` for
// each step. Fails with ErrNoRaiseChannel when nothing listens, and with an error when the
// listener is another user's or its answer is not one of the known ones.
Result<RaiseAnswer> AskRunningToRaise(const std::filesystem::path& path,
                                      std::chrono::milliseconds deadline = kRaiseChannelDeadline);

}  // namespace marlix::shell
