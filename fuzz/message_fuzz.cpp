// Message framing: a stream of Gnutella messages read with a small payload limit, the way a
// session reads a peer. Every message read must write back to exactly the bytes it came
// from, and nothing above the limit may be allocated.
#include <algorithm>
#include <array>

#include "fuzz_support.h"
#include "gnutella/message.h"

namespace {

using marlix::Bytes;
using marlix::ByteView;
using namespace marlix::gnutella;

// Small enough that the fuzzer meets the limit often.
constexpr std::uint32_t kPayloadLimit = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  marlix::fuzz::Cursor in({data, size});
  const std::uint8_t seed = in.U8();
  const ByteView stream = in.Rest();

  marlix::fuzz::ChunkedReader reader(stream, seed);
  marlix::MemoryWriter echo;
  std::size_t consumed = 0;
  std::array<std::uint8_t, kHeaderSize> scratch{};
  for (int i = 0;; ++i) {
    // Alternate the two entry points; they must agree.
    auto m = i % 2 == 0 ? ReadMessage(reader, kPayloadLimit)
                        : readMessageWithHeaderScratch(reader, kPayloadLimit, scratch);
    if (!m) {
      // A refused length stops the stream right after its header.
      if (m.error().message().starts_with("payload length ")) {
        MARLIX_FUZZ_CHECK(stream.size() - consumed >= kHeaderSize);
        MARLIX_FUZZ_CHECK(DecodeHeader(stream.subspan(consumed)).Length > kPayloadLimit);
      }
      break;
    }
    MARLIX_FUZZ_CHECK(m->Header.Length == m->Payload.size());
    MARLIX_FUZZ_CHECK(m->Payload.size() <= kPayloadLimit);
    MARLIX_FUZZ_CHECK(WriteMessage(echo, *m).has_value());
    const Bytes encoded = EncodeMessage(*m);
    MARLIX_FUZZ_CHECK(encoded.size() <= stream.size() - consumed);
    MARLIX_FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), stream.begin() + consumed));
    consumed += encoded.size();
  }
  // The header-and-payload writer gives the same bytes as the one-piece encoder.
  MARLIX_FUZZ_CHECK(echo.bytes().size() == consumed);
  MARLIX_FUZZ_CHECK(std::equal(echo.bytes().begin(), echo.bytes().end(), stream.begin()));
  return 0;
}
