// The application's page part: the view the page shows, which decides the costly lists the
// status gathers, and whether the first-run shortcut offer is still open.
//
// Thread-safety: every method is safe from any thread. mu_ guards both and is held only to
// copy or store them; the part calls into nothing, so it is last in the application's lock
// order (app/desktop_app.h).
#pragma once

#include <string>
#include <string_view>

#include "app/status.h"
#include "base/error.h"
#include "base/mutex.h"

namespace marlix::app::detail {

class PageState {
 public:
  // The view (trimmed, any case); "unknown GUI view \"<view>\"" for another name, and the
  // view stays.
  Result<> SetView(std::string_view view) EXCLUDES(mu_);
  std::string View() const EXCLUDES(mu_);
  // The network diagnostics need expert mode: when it goes off, a page on them moves to the
  // network view.
  void LeaveDiagnostics() EXCLUDES(mu_);

  bool ShortcutPromptPending() const EXCLUDES(mu_);
  void SetShortcutPromptPending(bool pending) EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  std::string view_ GUARDED_BY(mu_){kViewSearch};
  bool shortcut_prompt_pending_ GUARDED_BY(mu_) = false;
};

}  // namespace marlix::app::detail
