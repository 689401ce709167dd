// The application's settings part: the GUI settings record as last loaded or stored, its
// file, and the order in which a change reaches the file and the core.
//
// Thread-safety: every method is safe from any thread. setters_mu_ is held by a change from
// its copy of the record to the store of the result, across the core's apply and the file
// write, so that changes run one at a time and one change's failed save never undoes
// another's. mu_ (taken after setters_mu_, and only to copy or store the record) guards the
// record: readers never wait for a change's apply or write. Read's callback runs under mu_
// and may take the locks of the parts after this one in the application's lock order
// (app/desktop_app.h); a change's callbacks run under setters_mu_ alone and must not call
// into this part.
#pragma once

#include <filesystem>
#include <functional>

#include "app/gui_settings.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"

namespace marlix::app::detail {

class SettingsStore {
 public:
  explicit SettingsStore(std::filesystem::path path) : path_(std::move(path)) {}

  // Reads the file (LoadGUISettings: a missing or corrupt one gives the defaults, a corrupt
  // one set aside with a record on `logger`) and keeps it as the record; `fresh_install`
  // (there was no file) puts in the fresh-install peer target, port and network mode. The
  // logger also takes the warnings of failed undos.
  Result<GUISettings> Load(const Logger& logger, const Clock& clock, bool fresh_install)
      EXCLUDES(mu_);

  GUISettings Get() const EXCLUDES(mu_);
  // Runs `read` on the record under mu_ (as a reader), for an answer that must see it at the
  // same moment as a later part's state.
  void Read(const std::function<void(const GUISettings&)>& read) const EXCLUDES(mu_);

  // The writer of the file handed to a change.
  using Save = std::function<Result<>(const GUISettings&)>;
  // One change, under setters_mu_: `change` gets the record as stored and a copy of it to
  // edit, and saves and applies the copy in the order its setting needs (an error: nothing
  // is stored, and whatever the change did before it is its own to undo). The copy becomes
  // the record when it succeeds, and is the answer.
  Result<GUISettings> Change(const std::function<Result<>(const GUISettings& old, GUISettings& next,
                                                          const Save& save)>& change)
      EXCLUDES(setters_mu_, mu_);

  // The usual orders of a change: the file only; the file first, then the core (`live`); or
  // the core first, undone with the old record when it or the save fails.
  enum class Order { kFileOnly, kSaveFirst, kLiveFirst };
  Result<GUISettings> Update(Order order, const std::function<void(GUISettings&)>& edit,
                             const std::function<Result<>(const GUISettings&)>& live = {})
      EXCLUDES(setters_mu_, mu_);

 private:
  Result<> save(const GUISettings& s) const;
  Logger logger() const EXCLUDES(mu_);

  const std::filesystem::path path_;
  Mutex setters_mu_;
  mutable SharedMutex mu_ ACQUIRED_AFTER(setters_mu_);
  GUISettings settings_ GUARDED_BY(mu_);
  Logger logger_ GUARDED_BY(mu_);
};

}  // namespace marlix::app::detail
