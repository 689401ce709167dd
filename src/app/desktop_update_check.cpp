// The application object's daily update check: a thread that waits out the schedule kept in
// update-check-state.json, asks the release endpoint, logs what it learnt and tells the user
// once about each newer version.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "app/data_root.h"
#include "app/desktop_app.h"
#include "app/update_check.h"
#include "base/files.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace marlix::app {
namespace fs = std::filesystem;
namespace {

// Appends one line to the update-check log; a failure only loses the line.
void appendUpdateLog(const fs::path& path, std::string_view line) {
  if (!EnsureDir(path.parent_path())) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

void DesktopApp::runUpdateCheckLoop(const Context& ctx) {
  const fs::path state_path = data_dir_ / kUpdateCheckStateFile;
  if (!SleepFor(ctx, *clock_, kUpdateCheckFirstWait)) return;
  for (;;) {
    auto state = loadUpdateCheckState(state_path, logger_, *clock_);
    if (!state) {
      logger_.Warn("update check stopped", {{"error", state.error()}});
      return;
    }
    const UpdateCheckDelay next = nextUpdateCheckDelay(state->last_attempt_at, clock_->Now());
    if (!next.due) {
      if (!SleepFor(ctx, *clock_, next.delay)) return;
      continue;
    }
    // The attempt is stored before the endpoint is asked: a failing endpoint is asked again
    // only a day later, and a restart within the day does not ask again.
    if (auto saved = saveUpdateCheckLastAttempt(state_path, clock_->Now(), logger_, *clock_);
        !saved) {
      logger_.Warn("update check stopped", {{"error", saved.error()}});
      return;
    }
    if (auto checked = performUpdateCheck(ctx); checked && checked->newer)
      maybeNotifyUpdate(checked->release, checked->newer);
    if (ctx.Done()) return;
  }
}

std::optional<updatecheck::CheckResult> DesktopApp::performUpdateCheck(const Context& ctx) {
  // Every failure is silent: the next check comes a day after this attempt.
  auto checked =
      updatecheck::Checker(*options_.update_check).Check(ctx, updatecheck::kCurrentVersion);
  if (!checked) return std::nullopt;
  // The logged values are the validated ones: the version and digest trimmed as they were
  // checked, so the line holds nothing the endpoint chose beyond them.
  const updatecheck::Release& r = checked->release;
  appendUpdateLog(
      options_.root / kLogsFolder / kUpdateCheckLogFile,
      fmt::format("{} current={} available={} newer={} sha256={} published_at={}\n",
                  FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock_->Now())),
                  updatecheck::kCurrentVersion, TrimSpace(r.version), checked->newer,
                  TrimSpace(r.sha256), r.published_at));
  return std::move(*checked);
}

void DesktopApp::maybeNotifyUpdate(const updatecheck::Release& release, bool newer) {
  const fs::path state_path = data_dir_ / kUpdateCheckStateFile;
  auto state = loadUpdateCheckState(state_path, logger_, *clock_);
  if (!state) return;
  if (!shouldNotifyUpdate(newer, release.version, state->last_notified_version)) return;
  const std::optional<shell::ShellContext> shell = lifecycle_.Shell();
  // Without a window nothing is stored, so a later check may still announce the version.
  if (!shell) return;
  const std::string version(TrimSpace(release.version));
  state->last_notified_version = version;
  if (!saveUpdateCheckState(state_path, *state)) return;
  shell::Question question;
  question.title = "Marlix update available";
  question.message = updateNoticeMessage(updatecheck::kCurrentVersion, version);
  question.default_button = "No";
  auto answer = shell->desktop->AskQuestion(question);
  if (answer && EqualFold(TrimSpace(*answer), "Yes"))
    (void)shell->desktop->OpenURL(options_.update_check->website_url);
}

}  // namespace marlix::app
