// Finding the project's source root, so a program run from a build folder keeps its data
// beside the sources instead of scattering it over build folders.
//
// The root is the folder whose top-level CMakeLists.txt declares `project(marlix ...)`.
// Only the declaration counts, not the file alone: every module folder below the root has
// a CMakeLists.txt of its own, and none of them may pass for the root.
//
// Thread-safety: every function is safe from any thread (no shared state).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace marlix {

// The marker file and the project name its `project(` declaration must give.
inline constexpr std::string_view kProjectMarkerFile = "CMakeLists.txt";
inline constexpr std::string_view kProjectName = "marlix";

// The marker file is a build script of a few kilobytes; a larger one is not ours and is
// not read further.
inline constexpr std::size_t kProjectMarkerMaxBytes = 1 << 20;

// True when `dir` holds the marker file and one of its lines declares the project: the
// command `project` (any letter case, as CMake allows, at the start of a line after blanks),
// optional blanks, "(", optional blank space, then exactly "marlix" followed by blank space or
// ")". A missing, unreadable or oversized file, or any other project name, gives false.
bool IsProjectRoot(const std::filesystem::path& dir);

// The first of `start` (cleaned lexically) and its ancestors, at most `max_folders` folders in
// all, for which IsProjectRoot holds. The walk stops early at a folder without a parent (the
// file-system root, or the top of a relative path). Nothing when none qualifies.
std::optional<std::filesystem::path> FindProjectRoot(const std::filesystem::path& start,
                                                     int max_folders);

// The folder holding the running executable, from /proc/self/exe (symbolic links resolved
// by the kernel). Fails when the link cannot be read.
Result<std::filesystem::path> ExecutableDir();

// `p` cleaned lexically: redundant separators, "." and ".." resolved, no trailing
// separator, "." for an empty path. Paths taken from the environment go through it, so
// "a//b/../c/" and "a/c" name the same file.
std::filesystem::path CleanPath(const std::filesystem::path& p);

// `path` trimmed of blanks and cleaned, again until neither step changes it: cleaning can
// leave blanks at an end ("/a /" is "/a "), and trimming can uncover a last "..". A stored
// path made so reads back as itself.
std::string TrimmedCleanPath(std::string_view path);

// Exposed for tests: whether `text` (a marker file's content) declares the project `name`,
// by the rule of IsProjectRoot.
bool declaresProject(std::string_view text, std::string_view name);

}  // namespace marlix
