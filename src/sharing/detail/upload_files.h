// The codecs of the upload server's two state files, completed-uploads.json and
// upload-priorities.json, beside their loaders for the checks that feed them damaged files.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bandwidth/priority.h"
#include "base/error.h"
#include "sharing/records.h"

namespace marlix::sharing::detail {

// The history's items as stored, or the reason the file is not a history this program
// wrote.
Result<std::vector<UploadSession>> decodeHistory(std::string_view text);
// The history file's text: "version" and "items" (null when there are none).
std::string encodeHistory(const std::vector<UploadSession>& items);

// The stored priorities other than normal, by file key.
Result<std::map<std::string, bandwidth::Priority>> decodePriorities(std::string_view text);
// The priority file's text: "version" and "items", normal priorities left out.
Result<std::string> encodePriorities(const std::map<std::string, bandwidth::Priority>& items);

}  // namespace marlix::sharing::detail
