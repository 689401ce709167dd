/*
 * Finds the source root by walking from a folder up through its parents until one holds a marker
 * file that declares the project. The start is cleaned as text first, so each step up removes a
 * real name and not a ".." or a trailing slash.
 */
#include "base/project_root.h"

#include <cerrno>
#include <system_error>

#include "base/files.h"
#include "base/text.h"

namespace marlix {
namespace fs = std::filesystem;
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool isBlankOrNewline(char c) { return isBlank(c) || c == '\n'; }

// Whether the `project` command starting `rest` (the text from the command name to the end
// of the file) names `name` first. The argument list may start on a later line.
bool commandNames(std::string_view rest, std::string_view name) {
  constexpr std::string_view kCommand = "project";
  if (!AsciiHasPrefixFold(rest, kCommand)) return false;
  std::size_t i = kCommand.size();
  while (i < rest.size() && isBlank(rest[i])) ++i;
  if (i == rest.size() || rest[i] != '(') return false;
  ++i;
  while (i < rest.size() && isBlankOrNewline(rest[i])) ++i;
  if (rest.substr(i, name.size()) != name) return false;
  i += name.size();
  // The name must end here: "marlixtools" fails on the "t", and text that stops right after the
  // name fails too.
  return i < rest.size() && (isBlankOrNewline(rest[i]) || rest[i] == ')');
}

}  // namespace

bool declaresProject(std::string_view text, std::string_view name) {
  std::size_t pos = 0;
  // After a final line feed pos equals the size, which substr still accepts, giving an empty last
  // line.
  while (pos <= text.size()) {
    std::size_t start = pos;
    while (start < text.size() && isBlank(text[start])) ++start;
    // Passes everything up to the end of the text, not just this line, because the arguments may
    // follow on later lines.
    if (commandNames(text.substr(start), name)) return true;
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

fs::path CleanPath(const fs::path& p) {
  // lexically_normal keeps a trailing slash; the size check saves "/" itself.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) return fs::path(".");
  return fs::path(s);
}

std::string TrimmedCleanPath(std::string_view path) {
  std::string out(path);
  // " ./ b" is trimmed to "./ b" and cleaned to " b", which has a blank again; the second round
  // gives "b".
  do {
    out = CleanPath(fs::path(TrimSpace(out))).string();
  } while (TrimSpace(out).size() != out.size());
  return out;
}

bool IsProjectRoot(const fs::path& dir) {
  auto text = ReadFileText(dir / kProjectMarkerFile, kProjectMarkerMaxBytes);
  return text && declaresProject(*text, kProjectName);
}

std::optional<fs::path> FindProjectRoot(const fs::path& start, int max_folders) {
  fs::path dir = CleanPath(start);
  for (int i = 0; i < max_folders; ++i) {
    if (IsProjectRoot(dir)) return dir;
    fs::path parent = dir.parent_path();
    // The parent of "/" is "/" itself, and that of a single relative name is empty.
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  return std::nullopt;
}

Result<fs::path> ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::FromErrno("find executable path", ec.value()));
  return exe.parent_path();
}

}  // namespace marlix
