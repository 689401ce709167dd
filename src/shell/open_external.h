// Opening folders and web addresses with the user's own programs (xdg-open).
//
// The target is handed to the program as one argument, never through a shell, and only three
// kinds pass: an existing folder or a plain file given as an absolute path, and an http or
// https address. So no text from the page or from the network can become an option of the
// program or a command of a shell.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace marlix::shell {

// Checks without opening. Errors name what is wrong: "not an absolute folder path",
// "no such folder", "not an http or https address", "control character in ...".
Result<> CheckFolderTarget(std::string_view path);
// A file must be a regular file without any execute permission: the user's program for its
// type opens it, and a file marked executable could be started instead of opened. Errors:
// "not an absolute file path", "no such file", "not a regular file", "executable file".
Result<> CheckFileTarget(std::string_view path);
Result<> CheckURLTarget(std::string_view url);

// Thread-safety: safe from any thread; keeps no state besides the program's name.
class ExternalOpener {
 public:
  // `program` is looked up in PATH unless it holds a "/".
  explicit ExternalOpener(std::string program = "xdg-open") : program_(std::move(program)) {}

  // Start the program on the target in a session of its own, its standard streams on
  // /dev/null, and return once it runs (it is not waited for and leaves no zombie behind).
  // A program that cannot be found or started is an error.
  Result<> OpenFolder(std::string_view path) const;
  Result<> OpenFile(std::string_view path) const;
  Result<> OpenURL(std::string_view url) const;

 private:
  Result<> start(std::string_view target) const;

  std::string program_;
};

}  // namespace marlix::shell
