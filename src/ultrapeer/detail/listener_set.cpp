/*
 * Holds the server's listeners behind a reader-writer lock, with closing and dropping them as
 * separate steps.
 */
#include "ultrapeer/detail/listener_set.h"

#include <utility>

namespace marlix::ultrapeer::detail {

void ListenerSet::Set(std::vector<std::unique_ptr<net::TcpListener>> listeners) {
  WriterMutexLock lock(mu_);
  listeners_ = std::move(listeners);
}

void ListenerSet::Clear() {
  WriterMutexLock lock(mu_);
  listeners_.clear();
}

void ListenerSet::CloseAll() const {
  ReaderMutexLock lock(mu_);
  // The shared lock suffices because the vector itself does not change; a failed Close is ignored
  // so the remaining listeners still get closed.
  for (const auto& l : listeners_) (void)l->Close();
}

std::vector<net::Endpoint> ListenerSet::Endpoints() const {
  ReaderMutexLock lock(mu_);
  std::vector<net::Endpoint> out;
  for (const auto& l : listeners_) out.push_back(l->LocalEndpoint());
  return out;
}

ListenerSet::Status ListenerSet::Listening() const {
  ReaderMutexLock lock(mu_);
  Status s;
  // Tells whether listeners are held, so it stays true after CloseAll until Clear.
  s.listening = !listeners_.empty();
  for (const auto& l : listeners_) {
    if (l->Family() == net::kFamilyIPv4) s.ipv4 = true;
    if (l->Family() == net::kFamilyIPv6) s.ipv6 = true;
  }
  return s;
}

}  // namespace marlix::ultrapeer::detail
