// The bandwidth step of App's transfer control, over the two sides it sets, so that the
// roll-back of a refused upload side can be shown with a side that refuses.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"

namespace marlix::core::detail {

struct BandwidthSides {
  std::function<int()> download_limit;  // KiB/s now, 0 unlimited
  std::function<Result<>(int)> set_download;
  std::function<Result<>(int)> set_upload;
};

// Checks both values first (0, or 10 to 1048576 KiB/s: "download speed limit: <range
// error>", then "upload speed limit: <range error>"), sets the download side, then the
// upload side; when the upload side refuses, the download side gets its old limit back and
// the upload side's error is returned unchanged.
Result<> applyBandwidthLimits(const BandwidthSides& sides, std::int64_t download_kib,
                              std::int64_t upload_kib);

}  // namespace marlix::core::detail
