// State files: atomic replacement, bounded reads, moving an undecodable file aside,
// removing what an interrupted replace left behind, and creating folders.
//
// Every state file of the system is replaced through WriteFileAtomic, so a crash at any
// moment leaves either the old or the new content on disk, never a mix and never
// nothing.
//
// Thread-safety: the functions keep no state and are safe from any thread; callers
// serialise writers of the same file themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"

namespace marlix {

class Logger;  // base/log.h

struct AtomicWriteOptions {
  // Attempts of the rename that publishes the new file (at least 1). After failed
  // attempt n the writer sleeps n * retry_pause before the next one, which rides out a
  // target briefly held open by another process (a virus scanner or indexer).
  int rename_tries = 1;
  Duration retry_pause = std::chrono::milliseconds(10);
  // Permissions the file gets before it replaces the target; unset keeps 0600.
  std::optional<std::filesystem::perms> mode;
  // When not empty, the temporary file is named "<temp_prefix><random digits>.tmp" instead
  // of "<base name>.<random digits>.tmp" (state files whose leftovers must be told apart).
  std::string temp_prefix;
  // Step descriptions put before the cause of a failure ("write temporary state: <cause>");
  // an empty one keeps the default text of that step.
  struct StepNames {
    std::string create;   // creating the temporary file
    std::string write;    // writing it (and setting its mode)
    std::string sync;     // flushing it to disk
    std::string close;    // closing it
    std::string replace;  // renaming it over the target, after the last attempt
  } step_names;
  // Stands in for rename(2) when set; lets tests make the replace fail or flake.
  std::function<Result<>(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename;
};

// Replaces `target` with `data`. A temporary file "<base name>.<random digits>.tmp" is
// created exclusively (mode 0600) in the target's folder, written, flushed to disk and
// closed, then renamed over the target, and the folder is flushed so the rename itself
// survives a crash (where the file system can flush folders). The old target is never
// removed before the rename: readers see the old or the new file at every moment. On any
// failure up to the rename the temporary file is removed and the target is left as it
// was; a failure of the folder flush after it is reported with the new content in place.
// The folder must exist (see EnsureDir).
Result<> WriteFileAtomic(const std::filesystem::path& target, ByteView data,
                         const AtomicWriteOptions& options = {});

// As WriteFileAtomic, with the content written by `fill` into the temporary file instead
// of given whole: for files too large to build in memory first. `fill` gets a Writer on
// the temporary file (unbuffered: each Write is one or more write(2) calls); an error it
// returns is returned unchanged, after the temporary file is removed.
Result<> WriteFileAtomicStream(const std::filesystem::path& target,
                               const std::function<Result<>(Writer&)>& fill,
                               const AtomicWriteOptions& options = {});

// The error (kind kOther) of a read whose file holds more than the caller's limit.
const Error& ErrFileTooLarge();  // "file exceeds size limit"

// Reads a whole file of at most `limit` bytes. A missing file fails with kind kNotExist,
// so callers can treat it as empty; a larger one with ErrFileTooLarge.
Result<Bytes> ReadFileBytes(const std::filesystem::path& path, std::size_t limit);
Result<std::string> ReadFileText(const std::filesystem::path& path, std::size_t limit);

// As ReadFileBytes, for a file another local process dropped in a folder the program
// watches: a link as the last element is not followed ("too many levels of symbolic
// links"), the open never waits (a FIFO with no writer), and anything but a regular file is
// refused ("<path>: not a regular file") before a byte is read, so neither a FIFO nor a
// device can stall or flood the reader.
Result<Bytes> ReadDroppedFile(const std::filesystem::path& path, std::size_t limit);

// Renames a file that could not be decoded to "<path>.corrupt-<Unix time in ns>", so
// a store can start empty while the bad content stays on disk for inspection. Returns
// the new path. An earlier copy is never replaced: when a regular file holds that name (two
// moves within one tick of the clock), the next free nanosecond is used; anything else in
// the way fails the move.
Result<std::filesystem::path> MoveAside(const std::filesystem::path& path, Time now);

// How the owner of a state file names it in the record it leaves when the file cannot be
// read, and what the user goes without. The three texts are fixed phrases of the owner
// (no file content): "content catalog", "starting empty", "every remembered source".
struct UnreadableFileNote {
  std::string_view what = {};     // the file, as the user knows it
  std::string_view outcome = {};  // how the owner goes on
  std::string_view lost = {};     // what the owner starts without
  // How the owner goes on when the file could not be moved; `outcome` when empty.
  std::string_view outcome_if_kept = {};
};

// Sets aside a state file that exists but cannot be read as what it should hold (not
// decodable, another shape or version, over its owner's size cap), so the owner can start
// without it and nothing of it is lost unseen. Moves it with MoveAside and logs WARN
// "unreadable <what> moved aside; <outcome>" with the attributes "path", "moved_to", "lost"
// and "error" (`cause`); returns the copy's path. When the move fails the file stays where
// it is: ERROR "unreadable <what> could not be moved aside; <outcome_if_kept>" with "path",
// "lost", "error" and "move_error", and the move's error is returned (an owner that would
// write over the file may refuse to).
//
// Every store of the program reports an unreadable file through this one call, so a user
// (or a test) finds each such event by the attribute "moved_to" or the message's form.
Result<std::filesystem::path> SetAsideUnreadableFile(const Logger& logger,
                                                     const std::filesystem::path& path,
                                                     const Error& cause,
                                                     const UnreadableFileNote& note, Time now);

// Removes the temporary files that interrupted replaces of `target` left in its folder
// (a crash or kill between creating and renaming them): regular files named exactly as
// WriteFileAtomic names them, "<base name>.<random digits>.tmp" (or, for a writer given a
// temp_prefix, "<temp_prefix><random digits>.tmp"). Anything else, other files'
// temporaries included, is left alone. Call it before this process first writes
// `target`, and only where no other process replaces the same file. Returns the files
// removed; the first failure to list the folder or remove a file ends the sweep with that
// error (a missing folder is no error).
Result<std::vector<std::filesystem::path>> RemoveStaleTempFiles(const std::filesystem::path& target,
                                                                std::string_view temp_prefix = {});

// Logs the outcome `swept` of RemoveStaleTempFiles for the files of `what` (say "peer
// store") at `where`: INFO "stale <what> temporary files removed" with their names, WARN
// "stale <what> temporary files could not be removed" with the error, nothing when there
// were none. A failed sweep costs only disk space: its owner logs it and goes on.
void LogStaleTempFileSweep(const Logger& logger, std::string_view what,
                           const std::filesystem::path& where,
                           const Result<std::vector<std::filesystem::path>>& swept);

// Creates `path` and every missing parent with `mode` (reduced by the umask). An
// existing folder is success; an existing file of another kind is an error.
Result<> EnsureDir(const std::filesystem::path& path,
                   std::filesystem::perms mode = static_cast<std::filesystem::perms>(0755));

}  // namespace marlix
