// Values the downloads tests share.
#pragma once

#include <string>

namespace marlix::downloads {

// Three distinct SHA-1s in Base32.
inline const std::string kSHA1 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
inline const std::string kSHA1b = "BBCDEFGHIJKLMNOPQRSTUVWXYZ234567";
inline const std::string kSHA1c = "CBCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace marlix::downloads
