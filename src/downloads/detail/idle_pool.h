// The rule of the idle keep-alive connections the download client keeps: at most a few per
// host and a bound in all, each dropped after an idle time-out.
//
// Thread-safety: none; the owner serialises every call. Conns leave the pool as the
// returned unique_ptrs, so the owner can close them after releasing its lock.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace marlix::downloads::detail {

template <class Conn>
class IdlePool {
 public:
  IdlePool(std::size_t max_total, std::size_t max_per_key, Duration idle_timeout)
      : max_total_(max_total), max_per_key_(max_per_key), idle_timeout_(idle_timeout) {}

  // The connection of `key` that became idle last, if one has not timed out.
  std::unique_ptr<Conn> Take(const std::string& key, SteadyTime now) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->key != key || expired(*it, now)) continue;
      std::unique_ptr<Conn> conn = std::move(it->conn);
      entries_.erase(std::next(it).base());
      return conn;
    }
    return nullptr;
  }

  // Keeps `conn` idle under `key` from `now`. Returns what must be closed: `conn` itself
  // when its key already holds max_per_key idle connections, else the connection idle the
  // longest when the pool already holds max_total.
  std::vector<std::unique_ptr<Conn>> Put(const std::string& key, std::unique_ptr<Conn> conn,
                                         SteadyTime now) {
    std::vector<std::unique_ptr<Conn>> out;
    std::size_t same = 0;
    for (const Entry& e : entries_) same += e.key == key ? 1 : 0;
    if (same >= max_per_key_ || max_total_ == 0) {
      out.push_back(std::move(conn));
      return out;
    }
    while (entries_.size() >= max_total_) {
      out.push_back(std::move(entries_.front().conn));
      entries_.pop_front();
    }
    entries_.push_back(Entry{key, std::move(conn), now});
    return out;
  }

  // Removes and returns the connections idle for idle_timeout or longer.
  std::vector<std::unique_ptr<Conn>> Expire(SteadyTime now) {
    std::vector<std::unique_ptr<Conn>> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (expired(*it, now)) {
        out.push_back(std::move(it->conn));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  // Removes and returns every connection.
  std::vector<std::unique_ptr<Conn>> Clear() {
    std::vector<std::unique_ptr<Conn>> out;
    for (Entry& e : entries_) out.push_back(std::move(e.conn));
    entries_.clear();
    return out;
  }

  // When the connection idle the longest times out; nothing when the pool is empty.
  std::optional<SteadyTime> NextExpiry() const {
    if (entries_.empty()) return std::nullopt;
    return entries_.front().since + idle_timeout_;
  }

  std::size_t Size() const { return entries_.size(); }

 private:
  // Oldest first: entries are appended as they become idle.
  struct Entry {
    std::string key;
    std::unique_ptr<Conn> conn;
    SteadyTime since;
  };
  bool expired(const Entry& e, SteadyTime now) const { return now - e.since >= idle_timeout_; }

  const std::size_t max_total_;
  const std::size_t max_per_key_;
  const Duration idle_timeout_;
  std::list<Entry> entries_;
};

}  // namespace marlix::downloads::detail
