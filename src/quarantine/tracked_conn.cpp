/*
 * Keeps the live connections listed by IP and closes them for their owner or for a whole address.
 * Both paths meet in State::Close, where closed_ lets one caller do the real close. That call
 * takes mu_ while holding close_mu_, so code holding mu_ must never call Close.
 */
#include "quarantine/tracked_conn.h"

#include <algorithm>

#include "base/mutex.h"

namespace marlix::quarantine {

std::pair<bool, Result<>> trackedConn::State::Close() {
  MutexLock lock(close_mu_);
  if (closed_) return {false, close_result_};
  closed_ = true;
  // Unregistered first: once the connection is closed nobody may find it as live.
  if (auto registry = registry_.lock()) registry->remove(this);
  close_result_ = conn_->Close();
  return {true, close_result_};
}

std::unique_ptr<trackedConn> connRegistry::Register(std::unique_ptr<net::Conn> conn,
                                                    std::string ip) {
  // The registry owns the states, so they point back weakly to avoid a cycle. `ip` is copied
  // because it is still needed as the key below.
  auto state = std::make_shared<trackedConn::State>(std::move(conn), ip, weak_from_this());
  {
    MutexLock lock(mu_);
    by_ip_[ip].push_back(state);
  }
  return std::make_unique<trackedConn>(std::move(state));
}

void connRegistry::remove(const trackedConn::State* state) {
  MutexLock lock(mu_);
  auto it = by_ip_.find(state->ip());
  if (it == by_ip_.end()) return;
  auto& list = it->second;
  std::erase_if(list, [state](const auto& s) { return s.get() == state; });
  // HasIP only looks for the key, so an empty list must not stay behind.
  if (list.empty()) by_ip_.erase(it);
}

bool connRegistry::HasIP(const std::string& ip) const {
  MutexLock lock(mu_);
  return by_ip_.contains(ip);
}

int connRegistry::CloseIP(const std::string& ip) {
  // Shared copies keep each state alive even if its owner drops the wrapper during the loop.
  // Connections registered after the copy are not closed by this call.
  std::vector<std::shared_ptr<trackedConn::State>> matching;
  {
    MutexLock lock(mu_);
    if (auto it = by_ip_.find(ip); it != by_ip_.end()) matching = it->second;
  }
  // Closed outside mu_: each close takes it again to unregister.
  int closed = 0;
  for (const auto& state : matching)
    if (state->Close().first) ++closed;
  return closed;
}

std::size_t connRegistry::Size() const {
  MutexLock lock(mu_);
  std::size_t n = 0;
  for (const auto& [ip, list] : by_ip_) n += list.size();
  return n;
}

void connRegistry::CountRefused(const std::string& ip) {
  MutexLock lock(mu_);
  ++refused_[ip];
}

std::int64_t connRegistry::Refused(const std::string& ip) const {
  MutexLock lock(mu_);
  auto it = refused_.find(ip);
  return it == refused_.end() ? 0 : it->second;
}

void connRegistry::ResetRefused(const std::string& ip) {
  MutexLock lock(mu_);
  refused_.erase(ip);
}

}  // namespace marlix::quarantine
