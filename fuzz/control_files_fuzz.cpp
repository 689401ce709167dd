// The files other local processes drop for the core: a runtime-control command and a
// diagnostics request. Input: one selector byte (even: command, odd: request), then the
// file. Whatever is accepted is within the 4096-byte cap and already normalised: a command's
// session ID is 32 lower-case hex digits, its action "queue" or "cancel" and its content
// identity canonical; a request's token 32 lower-case hex digits and its action "", "start"
// or "stop".
#include <cstdint>

#include "core/detail/memory_diagnostics.h"
#include "core/detail/runtime_control.h"
#include "downloads/content_id.h"
#include "fuzz_support.h"

using namespace marlix;
using namespace marlix::core::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in({data, size});
  const bool request = (in.U8() & 1) != 0;
  const ByteView file = in.Rest();
  if (!request) {
    auto cmd = DecodeRuntimeControlCommand(file);
    if (!cmd) return 0;
    MARLIX_FUZZ_CHECK(file.size() <= kRuntimeControlMaxBytes);
    MARLIX_FUZZ_CHECK(cmd->Version == kRuntimeControlVersion);
    MARLIX_FUZZ_CHECK(ValidRuntimeControlSessionID(cmd->SessionID));
    MARLIX_FUZZ_CHECK(cmd->SessionID.find_first_not_of("0123456789abcdef") == std::string::npos);
    MARLIX_FUZZ_CHECK(cmd->Action == "queue" || cmd->Action == "cancel");
    auto again = downloads::ParseContentID(cmd->ContentID.String());
    MARLIX_FUZZ_CHECK(again.has_value() && again->String() == cmd->ContentID.String());
    return 0;
  }
  auto req = DecodeRuntimeMemoryProfileRequest(file);
  if (!req) return 0;
  MARLIX_FUZZ_CHECK(!file.empty() && file.size() <= kMemoryProfileRequestMaxBytes);
  MARLIX_FUZZ_CHECK(req->Version == 1 && ValidRuntimeMemoryProfileToken(req->Token));
  MARLIX_FUZZ_CHECK(req->Action.empty() || req->Action == "start" || req->Action == "stop");
  return 0;
}
