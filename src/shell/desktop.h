// What the desktop offers the bound object besides the page: a question dialog, a folder
// picker, the clipboard, and opening folders, files and web addresses with the user's own
// programs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace marlix::shell {

// The error behind every service that needs the native window when the program runs
// without one (no display): "no window". The page then falls back on its own means.
const Error& ErrNoWindow();
// The error of a service called after the window closed: "window closed".
const Error& ErrWindowClosed();

struct Question {
  std::string title;
  std::string message;
  // The button the dialog starts on: "Yes" or "No".
  std::string default_button = "No";
};

// Thread-safety: every method is safe from any thread, the window's own included. The
// dialogs block the caller until the user answers or the window closes.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // The clipboard's text; "" when it holds none.
  virtual Result<std::string> ClipboardText() = 0;
  virtual Result<> SetClipboardText(std::string_view text) = 0;
  // A modal yes/no question; the answer is the label of the button pressed, "Yes" or "No"
  // (closing the dialog answers "No").
  virtual Result<std::string> AskQuestion(const Question& question) = 0;
  // The folder the user picked, as an absolute path; "" when the picker was cancelled.
  virtual Result<std::string> ChooseFolder(std::string_view title) = 0;
  // Opens an existing folder, given as an absolute path, in the file manager, without
  // waiting for it. Anything else is refused.
  virtual Result<> OpenFolder(std::string_view path) = 0;
  // Opens an existing plain file, given as an absolute path, with the user's program for its
  // type, without waiting for it. Anything else, an executable file among them, is refused.
  virtual Result<> OpenFile(std::string_view path) = 0;
  // Opens an http or https address in the web browser, without waiting for it. Anything
  // else is refused.
  virtual Result<> OpenURL(std::string_view url) = 0;
};

}  // namespace marlix::shell
