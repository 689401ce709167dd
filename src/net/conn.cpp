#include "net/conn.h"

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

}  // namespace marlix::net
