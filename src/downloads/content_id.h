// Content identity: the SHA-1 of a whole file in Base32 together with its size. Every
// download, state file, history item and catalog entry is keyed by it, and its text form
// "SHA1:SIZE" is also the key of the upload counters and priorities.
//
// Also the parser of what a user pastes to start a download: a magnet link or a bare
// SHA-1 (optionally as a "urn:sha1:" URN or a "SHA1:SIZE" text).
//
// Thread-safety: plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marlix::downloads {

// Longest download input (magnet link or SHA-1 text) the parser reads. A magnet link with
// a few trackers and a long display name stays far below it.
inline constexpr std::size_t kMaxDownloadInputBytes = 65536;
// Most query pairs of a magnet link read before it is refused.
inline constexpr std::size_t kMaxMagnetPairs = 1024;

// A valid identity has a SHA-1 of exactly 32 characters of A-Z and 2-7 (after trimming and
// upper-casing) and a positive size. Two identities are equal when the SHA-1s match ignoring
// case and the sizes are equal.
struct ContentID {
  std::string SHA1;
  std::int64_t Size = 0;

  // Ok for a valid identity; else the SHA-1 message or the size message (SHA-1 first).
  Result<> Validate() const;
  // The SHA-1 trimmed and upper-cased, ":" and the size in decimal. Does not validate.
  std::string String() const;
  bool Equal(const ContentID& other) const;
};

// Trims and upper-cases the SHA-1, then validates; the zero identity on error.
Result<ContentID> NewContentID(std::string_view sha1, std::int64_t size);

// Parses "SHA1:SIZE" (white space around either part allowed; a "urn:sha1:" prefix is not).
Result<ContentID> ParseContentID(std::string_view text);

// The normal form (32 upper-case Base32 characters) of a SHA-1 given bare, as a
// "urn:sha1:" URN in any letter case, or as "SHA1:SIZE" (the size is dropped).
Result<std::string> NormalizeSHA1(std::string_view text);

// What a user asked to download.
struct DownloadInput {
  std::string SHA1;       // normal form
  std::string Name;       // display name of a magnet link, trimmed; empty when none
  std::int64_t Size = 0;  // exact size of a magnet link; 0 when unknown

  friend bool operator==(const DownloadInput&, const DownloadInput&) = default;
};

// A magnet link (text beginning "magnet:" in any letter case) or a SHA-1.
Result<DownloadInput> ParseDownloadInput(std::string_view text);

// A magnet link: the first "xt" value holding "urn:sha1:" and a valid SHA-1, the first
// "dn" value as the name and the one "xl" value as the size. Other keys are ignored.
Result<DownloadInput> ParseMagnet(std::string_view text);

}  // namespace marlix::downloads
