/*
 * Keeps the page's view name and one flag behind a reader-writer lock, with names normalized and
 * checked before they are stored.
 */
#include "app/detail/page_state.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"

namespace marlix::app::detail {

Result<> PageState::SetView(std::string_view view) {
  std::string cleaned = AsciiToLower(TrimSpace(view));
  if (!KnownGUIView(cleaned)) return Fail(fmt::format("unknown GUI view {}", Quote(cleaned)));
  // Locked only after the check, so a refused name leaves view_ as it was and building the error
  // holds up no reader.
  WriterMutexLock lock(mu_);
  view_ = std::move(cleaned);
  return {};
}

std::string PageState::View() const {
  ReaderMutexLock lock(mu_);
  return view_;
}

void PageState::LeaveDiagnostics() {
  WriterMutexLock lock(mu_);
  // Test and store share one writer lock, so a view set meanwhile by another thread is not
  // overwritten.
  if (view_ == kViewNetworkDiagnostics) view_ = kViewNetwork;
}

bool PageState::ShortcutPromptPending() const {
  ReaderMutexLock lock(mu_);
  return shortcut_prompt_pending_;
}

void PageState::SetShortcutPromptPending(bool pending) {
  WriterMutexLock lock(mu_);
  shortcut_prompt_pending_ = pending;
}

}  // namespace marlix::app::detail
