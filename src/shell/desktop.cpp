/*
 * Holds the two shared window errors and what a desktop without a display answers: each service
 * defined here fails at once, with ErrNoWindow as the cause under a message of its own.
 */
#include "shell/desktop.h"

#include "shell/detail/window.h"

namespace marlix::shell {

// Built on the first call, which C++ guards against concurrent callers; later calls return the
// same object.
const Error& ErrNoWindow() {
  static const Error kErr("no window");
  return kErr;
}

const Error& ErrWindowClosed() {
  static const Error kErr("window closed");
  return kErr;
}

namespace detail {

Result<std::string> HeadlessDesktop::ClipboardText() {
  return Fail("clipboard is unavailable", ErrNoWindow());
}

Result<> HeadlessDesktop::SetClipboardText(std::string_view) {
  return Fail("clipboard is unavailable", ErrNoWindow());
}

Result<std::string> HeadlessDesktop::AskQuestion(const Question&) {
  return Fail("question dialog is unavailable", ErrNoWindow());
}

Result<std::string> HeadlessDesktop::ChooseFolder(std::string_view) {
  return Fail("folder picker is unavailable", ErrNoWindow());
}

}  // namespace detail
}  // namespace marlix::shell
