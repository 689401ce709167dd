#include "shell/open_external.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/text.h"

extern char** environ;

namespace marlix::shell {
namespace {

bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The program's path, from PATH unless it names one itself.
Result<std::string> findProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(program + ": executable file not found in $PATH", ErrorCode::kNotExist);
}

// Runs in the forked child of a threaded process: async-signal-safe calls only.
[[noreturn]] void execDetached(const char* path, char* const argv[], int report_fd) {
  // Let the grandchild run on its own: the child exits at once and is reaped by the caller,
  // the grandchild is adopted by init.
  pid_t grandchild = ::fork();
  if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
  ::setsid();
  // Move the report pipe above the standard streams first: it may sit on one of them when
  // the caller runs with a standard stream closed.
  int report = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  // Keep the report pipe as fd 3 and close everything else: the program (and whatever it
  // starts, a file manager that lives on) must not hold our listening socket or files.
  if (report >= 0 && report != 3) report = ::dup3(report, 3, O_CLOEXEC);
  ::close_range(4, ~0U, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, environ);
  int err = errno;
  if (report >= 0) (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Result<> CheckFolderTarget(std::string_view path) {
  if (hasControl(path)) return Fail("control character in folder path");
  if (path.empty() || path.front() != '/')
    return Fail("not an absolute folder path: " + Quote(path));
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::path(path), ec))
    return Fail("no such folder: " + Quote(path), ErrorCode::kNotExist);
  return {};
}

Result<> CheckFileTarget(std::string_view path) {
  if (hasControl(path)) return Fail("control character in file path");
  if (path.empty() || path.front() != '/') return Fail("not an absolute file path: " + Quote(path));
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0)
    return Fail("no such file: " + Quote(path), ErrorCode::kNotExist);
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file: " + Quote(path));
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
    return Fail("executable file, not opened: " + Quote(path));
  return {};
}

Result<> CheckURLTarget(std::string_view url) {
  if (hasControl(url)) return Fail("control character in web address");
  std::string_view rest;
  std::string lower = AsciiToLower(url.substr(0, 8));
  if (lower.starts_with("http://")) {
    rest = url.substr(7);
  } else if (lower.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return Fail("not an http or https address: " + Quote(url));
  }
  for (char c : url)
    if (c == ' ') return Fail("blank in web address");
  auto host_end = rest.find_first_of("/?#");
  if (rest.substr(0, host_end).empty()) return Fail("web address without a host: " + Quote(url));
  return {};
}

Result<> ExternalOpener::OpenFolder(std::string_view path) const {
  if (auto ok = CheckFolderTarget(path); !ok) return Fail("open folder", ok.error());
  if (auto ok = start(path); !ok) return Fail("open folder", ok.error());
  return {};
}

Result<> ExternalOpener::OpenFile(std::string_view path) const {
  if (auto ok = CheckFileTarget(path); !ok) return Fail("open file", ok.error());
  if (auto ok = start(path); !ok) return Fail("open file", ok.error());
  return {};
}

Result<> ExternalOpener::OpenURL(std::string_view url) const {
  if (auto ok = CheckURLTarget(url); !ok) return Fail("open web address", ok.error());
  if (auto ok = start(url); !ok) return Fail("open web address", ok.error());
  return {};
}

Result<> ExternalOpener::start(std::string_view target) const {
  auto path = findProgram(program_);
  if (!path) return Fail(path.error());
  std::string arg(target);
  std::vector<char*> argv = {const_cast<char*>(program_.c_str()), arg.data(), nullptr};

  // The grandchild reports a failed exec through the pipe; a successful one closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Fail(Error::FromErrno("fork", err));
  }
  if (child == 0) {
    ::close(report[0]);
    execDetached(path->c_str(), argv.data(), report[1]);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail("fork: cannot start process");
  if (n == static_cast<ssize_t>(sizeof exec_error))
    return Fail(Error::FromErrno("start " + *path, exec_error));
  return {};
}

}  // namespace marlix::shell
