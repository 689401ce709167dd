#pragma once

#include <utility>

namespace marlix {

// Runs a function when the scope ends, however it ends: for clean-up that must follow
// every early return of a long session function.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace marlix
