#include "downloads/detail/part_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"

namespace marlix::downloads::detail {
namespace fs = std::filesystem;
namespace {

// Stems cut to this many characters minus the extension's, never below the floor.
constexpr std::size_t kStemBudget = 220;
constexpr std::size_t kMinStemRunes = 16;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The last element of `path` read as a Windows path.
std::string_view lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  // Drive letter, or the "\\server\share" prefix of a network path.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    path.remove_prefix(2);
  } else if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    std::size_t i = 2;
    for (int part = 0; part < 2 && i <= path.size(); ++part) {
      while (i < path.size() && !isSeparator(path[i])) ++i;
      if (part == 0) ++i;
    }
    path.remove_prefix(std::min(i, path.size()));
  }
  const std::size_t sep = path.find_last_of("/\\");
  if (sep != std::string_view::npos) path.remove_prefix(sep + 1);
  if (path.empty()) return "\\";
  return path;
}

std::vector<std::string_view> runes(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    const std::size_t n = r.size == 0 ? 1 : r.size;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) out += parts[i];
  return out;
}

bool isReservedDevice(std::string_view stem) {
  const std::string upper = ToUpper(stem);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")))
    return upper[3] >= '1' && upper[3] <= '9';
  return false;
}

std::size_t extensionStart(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name.size() : dot;
}

bool pathTaken(const fs::path& path) {
  struct stat st {};
  // Only "does not exist" counts as free; an access error counts as taken.
  return !(::lstat(path.c_str(), &st) != 0 && errno == ENOENT);
}

std::int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Renames without replacing; EEXIST when the target exists.
int renameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails on an existing target just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

Result<FileHash> hashFileBase32(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", path.string()), errno));
  Sha1Hasher hasher;
  std::vector<std::uint8_t> buf(1 << 20);
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(fmt::format("read {}", path.string()), err));
    }
    if (n == 0) break;
    hasher.Update({buf.data(), static_cast<std::size_t>(n)});
    total += n;
  }
  ::close(fd);
  const Sha1Digest digest = hasher.Final();
  return FileHash{EncodeBase32(digest), total};
}

std::string safeFinalName(std::string_view name) {
  std::string_view last = lastElement(TrimSpace(name));
  if (last.empty() || last == ".") last = "download";

  std::string clean;
  for (std::size_t i = 0; i < last.size();) {
    const DecodedRune r = DecodeRune(last, i);
    const std::size_t n = r.size == 0 ? 1 : r.size;
    const char32_t c = r.rune;
    const bool unsafe = c < 0x20 || (c >= 0x7f && c <= 0x9f) ||
                        std::u32string_view(U"<>:/\\|?*\"").find(c) != std::u32string_view::npos;
    if (unsafe) {
      clean.push_back('_');
    } else if (IsFormat(c)) {
      // Invisible, and a right-to-left override makes the name read as another one
      // ("gnp.exe" shown as "exe.png"): dropped.
    } else {
      AppendRune(clean, c);  // an invalid byte decodes as U+FFFD
    }
    i += n;
  }
  std::string_view trimmed = TrimSpace(clean);
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' '))
    trimmed.remove_suffix(1);
  // A leading dot would hide the file; blanks after it would lead the name.
  while (!trimmed.empty() && (trimmed.front() == '.' || trimmed.front() == ' '))
    trimmed.remove_prefix(1);
  std::string result(trimmed.empty() ? std::string_view("download") : trimmed);

  const std::size_t dot = extensionStart(result);
  std::string stem = result.substr(0, dot);
  std::string ext = result.substr(dot);
  if (isReservedDevice(stem)) stem = "_" + stem;

  const auto ext_runes = runes(ext);
  const std::size_t budget =
      std::max(kMinStemRunes, ext_runes.size() >= kStemBudget ? 0 : kStemBudget - ext_runes.size());
  auto stem_runes = runes(stem);
  if (stem_runes.size() > budget) {
    stem = join(stem_runes, budget);
    stem_runes = runes(stem);
  }
  // Linux counts bytes: cut the stem rune by rune, keeping one, then the extension.
  std::size_t keep = stem_runes.size();
  while (keep > 1 && join(stem_runes, keep).size() + ext.size() > kMaxFinalNameBytes) --keep;
  stem = join(stem_runes, keep);
  if (stem.size() + ext.size() > kMaxFinalNameBytes) {
    std::size_t keep_ext = ext_runes.size();
    while (keep_ext > 1 && stem.size() + join(ext_runes, keep_ext).size() > kMaxFinalNameBytes)
      --keep_ext;
    ext = join(ext_runes, keep_ext);
  }
  return stem + ext;
}

std::string numberedName(std::string_view name, std::int64_t n) {
  const std::size_t dot = extensionStart(name);
  const std::string suffix = fmt::format(" ({})", n);
  const std::string_view ext = name.substr(dot);
  auto stem_runes = runes(name.substr(0, dot));
  // The number must not push a name already at the byte cap past it.
  std::size_t keep = stem_runes.size();
  while (keep > 1 &&
         join(stem_runes, keep).size() + suffix.size() + ext.size() > kMaxFinalNameBytes)
    --keep;
  return join(stem_runes, keep) + suffix + std::string(ext);
}

fs::path chooseFinalPath(const fs::path& folder, std::string_view name) {
  fs::path plain = folder / std::string(name);
  if (!pathTaken(plain)) return plain;
  for (int n = 2; n <= kMaxNameNumber; ++n) {
    fs::path candidate = folder / numberedName(name, n);
    if (!pathTaken(candidate)) return candidate;
  }
  return folder / numberedName(name, unixNanos());
}

Result<fs::path> publishFinal(const fs::path& part, const fs::path& folder, std::string_view name) {
  auto attempt = [&](const fs::path& target) -> std::optional<Result<fs::path>> {
    const int err = renameNoReplace(part, target);
    if (err == 0) return Result<fs::path>(target);
    if (err == EEXIST) return std::nullopt;
    return Result<fs::path>(
        Fail(Error::FromErrno(fmt::format("publish {}", target.string()), err)));
  };
  if (auto r = attempt(folder / std::string(name))) return *r;
  for (int n = 2; n <= kMaxNameNumber; ++n) {
    if (auto r = attempt(folder / numberedName(name, n))) return *r;
  }
  if (auto r = attempt(folder / numberedName(name, unixNanos()))) return *r;
  return Fail(fmt::format("publish {}: every name is taken", name), ErrorCode::kExist);
}

std::optional<mode_t> finishedFileMode() {
  // Read, not set: umask() can only be read by setting it, which would change the mode of
  // files other threads create meanwhile.
  auto status = ReadFileText("/proc/self/status", 64 * 1024);
  if (!status) return std::nullopt;
  std::string_view text = *status;
  constexpr std::string_view kKey = "\nUmask:";
  const auto at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value =
      TrimSpace(text.substr(at + kKey.size(), text.find('\n', at + 1) - at - kKey.size()));
  if (value.empty() || value.size() > 4) return std::nullopt;
  mode_t mask = 0;
  for (char c : value) {
    if (c < '0' || c > '7') return std::nullopt;
    mask = (mask << 3) | static_cast<mode_t>(c - '0');
  }
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace marlix::downloads::detail
