#include "app/detail/settings_store.h"

#include <utility>

namespace marlix::app::detail {

Result<GUISettings> SettingsStore::Load(const Logger& logger, const Clock& clock,
                                        bool fresh_install) {
  auto settings = LoadGUISettings(path_, logger, clock);
  if (!settings) return Fail(settings.error());
  if (fresh_install) {
    settings->peer_target = kFreshPeerTarget;
    settings->listen_port = kFreshListenPort;
    settings->network_mode = kFreshNetworkMode;
  }
  WriterMutexLock lock(mu_);
  settings_ = *settings;
  logger_ = logger;
  return settings;
}

GUISettings SettingsStore::Get() const {
  ReaderMutexLock lock(mu_);
  return settings_;
}

void SettingsStore::Read(const std::function<void(const GUISettings&)>& read) const {
  ReaderMutexLock lock(mu_);
  read(settings_);
}

Logger SettingsStore::logger() const {
  ReaderMutexLock lock(mu_);
  return logger_;
}

Result<> SettingsStore::save(const GUISettings& s) const { return SaveGUISettings(path_, s); }

Result<GUISettings> SettingsStore::Change(
    const std::function<Result<>(const GUISettings& old, GUISettings& next, const Save& save)>&
        change) {
  MutexLock setters(setters_mu_);
  const GUISettings old = Get();
  GUISettings next = old;
  if (auto changed = change(old, next, [this](const GUISettings& s) { return save(s); }); !changed)
    return Fail(changed.error());
  WriterMutexLock lock(mu_);
  settings_ = next;
  return next;
}

Result<GUISettings> SettingsStore::Update(Order order,
                                          const std::function<void(GUISettings&)>& edit,
                                          const std::function<Result<>(const GUISettings&)>& live) {
  return Change([&](const GUISettings& old, GUISettings& next, const Save& save) -> Result<> {
    edit(next);
    // The undo's error may come after the old values took effect again (a folder rescan
    // that cannot save its cache), so the log says only that it reported one.
    auto undo = [&] {
      if (auto undone = live(old); !undone)
        logger().Warn("undo of a live setting reported an error", {{"error", undone.error()}});
    };
    switch (order) {
      case Order::kFileOnly:
        return save(next);
      case Order::kSaveFirst:
        if (auto saved = save(next); !saved) return saved;
        if (live) return live(next);
        return {};
      case Order::kLiveFirst:
        if (auto applied = live(next); !applied) {
          // A change can fail after it took effect: the sharing engine shares new folders
          // even when their rescan cannot save its cache (a full disk). The old values go
          // back, so that the core never runs on a change the page is told failed.
          undo();
          return applied;
        }
        if (auto saved = save(next); !saved) {
          undo();
          return saved;
        }
        return {};
    }
    return {};
  });
}

}  // namespace marlix::app::detail
