/*
 * Fallbacks for connections without a cheaper way to send: both senders pass their bytes to the
 * virtual Write one piece after another, and count a piece only once its Write has succeeded.
 */
#include "net/conn.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "net/socket_core.h"

namespace marlix::net {

Result<std::size_t> Conn::TryWritev(std::span<const ByteView> parts) {
  std::size_t total = 0;
  for (ByteView part : parts) {
    if (part.empty()) continue;
    if (auto r = Write(part); !r) return Fail(r.error());
    total += part.size();
  }
  return total;
}

Result<> Conn::WaitWritable() { return {}; }

Result<std::size_t> Conn::SendFile(int in_fd, std::int64_t offset, std::size_t count) {
  std::array<std::uint8_t, 65536> buf;
  std::size_t sent = 0;
  while (sent < count) {
    // Only the last block is cut short: a count of 70000 asks for 65536 bytes, then for 4464 at
    // offset + 65536.
    const std::size_t want = std::min(buf.size(), count - sent);
    const ssize_t n =
        ::pread(in_fd, buf.data(), want, static_cast<off_t>(offset) + static_cast<off_t>(sent));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("pread", errno));
    }
    if (n == 0) break;
    if (auto r = Write(ByteView(buf.data(), static_cast<std::size_t>(n))); !r)
      return Fail(r.error());
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

}  // namespace marlix::net
