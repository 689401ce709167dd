#include "gnutella/qrp_pools.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/queue.h"

namespace marlix::gnutella {
namespace {

// Idle table buffers keyed by capacity; the last one pooled is handed out first, as its
// memory is the most likely to be still in cache.
class TableBufferPool {
 public:
  Bytes Acquire(std::size_t n) {
    {
      MutexLock lock(mu_);
      auto it = idle_.find(n);
      if (it != idle_.end() && !it->second.empty()) {
        Bytes buffer = std::move(it->second.back());
        it->second.pop_back();
        total_ -= n;
        buffer.resize(n);  // within its capacity: no allocation, old contents kept
        return buffer;
      }
    }
    return Bytes(n);
  }

  void Release(Bytes buffer) {
    const std::size_t capacity = buffer.capacity();
    if (capacity == 0 || capacity > kQRPTableBufferMaxBytes) return;
    MutexLock lock(mu_);
    if (total_ + capacity > kQRPTableBufferPoolMaxBytes) return;  // freed on return
    idle_[capacity].push_back(std::move(buffer));
    total_ += capacity;
  }

  std::size_t PooledBytes() {
    MutexLock lock(mu_);
    return total_;
  }

  void Clear() {
    std::unordered_map<std::size_t, std::vector<Bytes>> dropped;
    {
      MutexLock lock(mu_);
      dropped.swap(idle_);
      total_ = 0;
    }
  }

 private:
  Mutex mu_;
  std::unordered_map<std::size_t, std::vector<Bytes>> idle_ GUARDED_BY(mu_);
  std::size_t total_ GUARDED_BY(mu_) = 0;
};

// The pools are statics destroyed at exit, after main. Every route table lives in a
// session, server or pool whose threads have been joined by then (an entry point that
// leaves a shut-down worker running ends with _exit, which destroys nothing), and no static
// holds a table, so no buffer comes back once the pools are gone.
TableBufferPool& tablePool() {
  static TableBufferPool pool;
  return pool;
}

BoundedQueue<Bytes>& decodePool() {
  static BoundedQueue<Bytes> pool(kQRPDecodeBufferPoolCapacity);
  return pool;
}

}  // namespace

Bytes acquireQRPTableBuffer(std::size_t n) { return tablePool().Acquire(n); }

void releaseQRPTableBuffer(Bytes buffer) { tablePool().Release(std::move(buffer)); }

Bytes acquireQRPDecodeBuffer(std::size_t n) {
  std::optional<Bytes> pooled = decodePool().TryPop();
  if (!pooled || pooled->capacity() < n) return Bytes(n);  // a too-small one is freed
  pooled->resize(n);
  return std::move(*pooled);
}

void releaseQRPDecodeBuffer(Bytes buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > kQRPDecodeBufferMaxBytes) return;
  (void)decodePool().TryPush(std::move(buffer));  // dropped when full
}

std::size_t qrpTableBufferPoolBytes() { return tablePool().PooledBytes(); }

std::size_t qrpDecodeBufferPoolSize() { return decodePool().size(); }

void clearQRPPoolsForTest() {
  tablePool().Clear();
  while (decodePool().TryPop()) {
  }
}

}  // namespace marlix::gnutella
