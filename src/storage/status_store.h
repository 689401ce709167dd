// The store of runtime-status.json: replaces the file atomically and reads it back.
#pragma once

#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "storage/runtime_status.h"

namespace marlix::storage {

namespace detail {
struct StatusFileLock;
}

inline constexpr std::string_view kStatusFileName = "runtime-status.json";

// A move over the old file that fails is tried again with pauses of 2, 4, 8, 16, then 25 ms
// until this much time has passed; another process that briefly holds the target cannot
// fail a write.
inline constexpr Duration kReplaceLimit = std::chrono::seconds(1);

// Thread-safety: every method is safe from any thread. Every store of the same file in this
// process shares one reader/writer lock (the key is the absolute, cleaned, lower-cased path,
// so spellings that differ in case or in being relative share it too): writers serialise on
// it for the whole write, retries included, and readers never see a half-finished replace
// from this process. Other processes see the old or the new file, as the move is one step.
class StatusStore {
 public:
  // The store of `folder`/runtime-status.json. Touches no file; `clock` times updated_at
  // and the retries of a move (their pauses and their limit), and must outlive the store.
  explicit StatusStore(const std::filesystem::path& folder, const Clock& clock = SystemClock());

  // The cleaned path of the file.
  const std::filesystem::path& Path() const { return path_; }

  // WriteContext with a context that never ends.
  Result<> Write(RuntimeStatus status) const;

  // Replaces the file with `status`, its UpdatedAt set to now. The first write of a file in
  // this process also removes the temporary files that interrupted writes left beside it.
  // A done context returns its error before anything else, again once the lock is held,
  // and while waiting between move attempts. Errors: "encode runtime status: <cause>",
  // "create status directory: <cause>", "create temporary status file: <cause>" (the same
  // with write, sync and close), "replace runtime status after 1s: <last move error>". A
  // failed write leaves the previous file in place and no temporary file behind.
  Result<> WriteContext(const Context& ctx, RuntimeStatus status) const;

  // The file's record. Errors, with an empty record: "read runtime status: <cause>" (a
  // missing file has the kind kNotExist), "decode runtime status: <cause>".
  Result<RuntimeStatus> Read() const;

 private:
  std::filesystem::path path_;
  std::shared_ptr<detail::StatusFileLock> lock_;
  const Clock* clock_;
};

}  // namespace marlix::storage
