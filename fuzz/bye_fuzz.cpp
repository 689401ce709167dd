// BYE messages: the code and reason a peer sends before it closes. Input: the payload.
// The reason must come out as one short line of valid UTF-8, and a rebuilt BYE must read
// back the same.
#include "base/text.h"
#include "fuzz_support.h"
#include "gnutella/bye.h"

using namespace marlix::gnutella;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const marlix::ByteView payload(data, size);
  auto bye = ParseBye(payload);
  MARLIX_FUZZ_CHECK(bye.has_value() == (size >= 2));
  MARLIX_FUZZ_CHECK(ByeError(payload).Is(ErrPeerSaidBye()));
  if (!bye) return 0;
  MARLIX_FUZZ_CHECK(bye->Code == (data[0] | data[1] << 8));
  MARLIX_FUZZ_CHECK(bye->Reason.size() <= kMaxByeReasonBytes);
  MARLIX_FUZZ_CHECK(marlix::IsValidUTF8(bye->Reason));
  MARLIX_FUZZ_CHECK(bye->Reason.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos);
  MARLIX_FUZZ_CHECK(marlix::TrimSpace(bye->Reason) == bye->Reason);

  auto rebuilt = NewByeMessage(bye->Code, bye->Reason);
  MARLIX_FUZZ_CHECK(rebuilt.has_value());
  auto again = ParseBye(rebuilt->Payload);
  MARLIX_FUZZ_CHECK(again.has_value() && *again == *bye);
  return 0;
}
