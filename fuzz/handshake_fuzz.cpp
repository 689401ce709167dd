// The handshake readers: the listener's preview of an incoming request and the header-block
// reader, fed in chunks of 1 to 64 bytes as a peer may trickle them. Input: the chunking
// seed (1 byte), then the bytes a peer sends. Chunked input must read exactly as the same
// bytes read at once.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "gnutella/handshake_block.h"
#include "gnutella/handshake_incoming.h"
#include "net/buffered_reader.h"

using namespace marlix::gnutella;
using marlix::ByteView;
using marlix::Reader;

namespace {

// A block, or the text of the error that ended the reading.
struct BlockOutcome {
  std::optional<HandshakeBlock> block;
  std::string error;

  bool operator==(const BlockOutcome& o) const {
    if (error != o.error || block.has_value() != o.block.has_value()) return false;
    return !block || (block->Status == o.block->Status && block->Headers == o.block->Headers);
  }
};

BlockOutcome readBlock(marlix::net::BufferedReader& reader) {
  auto block = readHandshakeBlock(reader);
  if (!block) return {std::nullopt, block.error().message()};
  return {std::move(*block), {}};
}

// Up to three blocks in a row: the reader must stop at each block's end and leave the rest
// for the next one.
std::vector<BlockOutcome> readBlocks(Reader& source) {
  marlix::net::BufferedReader reader(&source, kHandshakeReaderSize);
  std::vector<BlockOutcome> out;
  for (int i = 0; i < 3; ++i) {
    out.push_back(readBlock(reader));
    if (!out.back().block) break;
  }
  return out;
}

// The small parsers every handshake runs on a block it read.
void inspect(const HandshakeBlock& block) {
  (void)parseHandshakeStatus(block.Status);
  for (const std::string& peer : suggestedPeers(block.Headers)) MARLIX_FUZZ_CHECK(!peer.empty());
  (void)encodingOffered(block.Headers.Get("accept-encoding"), "deflate");
  (void)encodingOffered(block.Headers.Get("content-encoding"), "deflate");
}

struct PreviewOutcome {
  std::string user_agent;
  bool ultrapeer = false;
  std::string error;

  bool operator==(const PreviewOutcome&) const = default;
};

PreviewOutcome preview(marlix::net::BufferedReader& reader) {
  auto p = PeekIncomingHandshake(reader);
  if (!p) return {{}, false, p.error().message()};
  return {p->UserAgent, p->RemoteUltrapeer, {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  marlix::fuzz::Cursor in({data, size});
  const std::uint8_t seed = in.U8();
  const ByteView peer = in.Rest();

  // The preview, in chunks and at once.
  marlix::fuzz::ChunkedReader chunked(peer, seed);
  marlix::net::BufferedReader chunked_reader(&chunked, kHandshakeReaderSize);
  const PreviewOutcome got = preview(chunked_reader);
  marlix::MemoryReader whole(peer);
  marlix::net::BufferedReader whole_reader(&whole, kHandshakeReaderSize);
  MARLIX_FUZZ_CHECK(got == preview(whole_reader));
  if (got.error.empty()) {
    // The preview consumed nothing: the handshake proper reads the same request.
    BlockOutcome request = readBlock(chunked_reader);
    MARLIX_FUZZ_CHECK(request.block.has_value());
    MARLIX_FUZZ_CHECK(request.block->Headers.Get("user-agent") == got.user_agent);
    MARLIX_FUZZ_CHECK(
        marlix::EqualFold(marlix::TrimSpace(request.block->Headers.Get("x-ultrapeer")), "true") ==
        got.ultrapeer);
    inspect(*request.block);
  } else if (constexpr std::string_view kParse = "parse incoming handshake preview: ";
             got.error.starts_with(kParse)) {
    // The preview reads its lines itself, and must fail where and as the block reader fails.
    BlockOutcome request = readBlock(chunked_reader);
    MARLIX_FUZZ_CHECK(!request.block.has_value());
    MARLIX_FUZZ_CHECK(request.error == got.error.substr(kParse.size()));
  }

  // The block reader, in chunks and at once.
  marlix::fuzz::ChunkedReader chunked_again(peer, seed);
  marlix::MemoryReader whole_again(peer);
  const std::vector<BlockOutcome> blocks = readBlocks(chunked_again);
  MARLIX_FUZZ_CHECK(blocks == readBlocks(whole_again));
  for (const BlockOutcome& b : blocks) {
    if (!b.block) break;
    MARLIX_FUZZ_CHECK(!b.block->Status.empty());
    MARLIX_FUZZ_CHECK(b.block->Headers.size() <= kHandshakeMaxHeaders);
    inspect(*b.block);
  }
  return 0;
}
