/*
 * Turns a text file into a list of cleaned lines, or creates the file from a template when there
 * is none. ReadSeedFile collects each line in one buffer, since a line may span two reads;
 * finishLine then checks its length and hands it to takeLine, which stores or skips it. The first
 * error ends the read and discards the lines gathered so far.
 */
#include "peers/host_store_seed.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/io.h"
#include "base/text.h"

namespace marlix::peers {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

Error lineTooLong(std::size_t line_number) {
  return Error(fmt::format("read peer seed file: line {} is longer than {} bytes", line_number,
                           kMaxSeedLineBytes));
}

// Closes the descriptor on every way out of the read. Copying is off because two owners would
// close the same number twice, and by then it may belong to another file.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// One line without its terminator: the byte-order mark and blanks go; comments and empty
// lines give nothing.
void takeLine(std::string_view line, std::vector<std::string>& seeds) {
  // The mark goes before the blanks, so blanks after it are trimmed too; a mark that follows
  // blanks stays in the line.
  if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  line = TrimSpace(line);
  if (line.empty() || line.front() == '#') return;
  seeds.emplace_back(line);
}

Result<> createSeedFile(const fs::path& path) {
  if (const fs::path dir = path.parent_path(); !dir.empty()) {
    if (auto r = EnsureDir(dir); !r) return Fail("create peer seed directory", r.error());
  }
  AtomicWriteOptions options;
  options.mode = static_cast<fs::perms>(0644);
  if (auto r = WriteFileAtomic(path, AsBytes(kSeedFileTemplate), options); !r)
    return Fail("create peer seed file", r.error());
  return {};
}

}  // namespace

Result<std::vector<std::string>> ReadSeedFile(const fs::path& path) {
  if (TrimSpace(path.native()).empty()) return Fail("peer seed file path is empty");

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err != ENOENT) return Fail("open peer seed file", Error::FromErrno(err));
    if (auto r = createSeedFile(path); !r) return Fail(r.error());
    return std::vector<std::string>{};
  }
  FdCloser closer(fd);

  std::vector<std::string> seeds;
  std::string line;  // the line being read, without its line feed
  std::size_t line_number = 1;
  auto finishLine = [&]() -> Result<> {
    std::string_view text = line;
    // The carriage return goes before the length check, so a CR LF line may hold the full 65536
    // bytes.
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (text.size() > kMaxSeedLineBytes) return Fail(lineTooLong(line_number));
    takeLine(text, seeds);
    line.clear();
    ++line_number;
    return {};
  };

  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read peer seed file", Error::FromErrno(errno));
    }
    if (n == 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      const std::size_t lf = data.find('\n');
      // Without a line feed lf is npos and the rest of the chunk is taken; the line then goes on
      // with the next read.
      line.append(data.substr(0, lf));
      // Room for the line and a carriage return; anything more is already too long, and
      // holding it would let one endless line fill memory.
      if (line.size() > kMaxSeedLineBytes + 1) return Fail(lineTooLong(line_number));
      if (lf == std::string_view::npos) break;
      if (auto r = finishLine(); !r) return Fail(r.error());
      data.remove_prefix(lf + 1);
    }
  }
  // A last line without a line feed is still waiting here; after a final line feed the buffer is
  // empty.
  if (!line.empty()) {
    if (auto r = finishLine(); !r) return Fail(r.error());
  }
  return seeds;
}

}  // namespace marlix::peers
