/*
 * Adds a node-ID header to the first handshake answer written through a wrapped connection, and
 * reads that header from received ones. Write inspects each buffer until one starts an answer.
 * That buffer is rewritten if it can be, and from then on done_ sends writes straight to the inner
 * connection. Nothing is buffered across calls.
 */
#include "gnutella/node_id_conn.h"

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/text.h"
#include "gnutella/node_id.h"

namespace marlix::gnutella {
namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kHeaderBlockEnd = "\r\n\r\n";
constexpr std::string_view kAnswerPrefix = "GNUTELLA/0.6 ";

}  // namespace

std::string MarlixNodeIDFromHeaders(const HandshakeHeaders& headers) {
  if (headers.empty()) return {};
  return NormalizeMarlixNodeID(headers.Get(kMarlixNodeIDHeader));
}

bool isGnutellaHandshakeResponse(ByteView bytes) {
  std::string_view text = AsText(bytes);
  std::size_t eol = text.find(kCRLF);
  if (eol == std::string_view::npos) return false;
  return ToUpper(TrimSpace(text.substr(0, eol))).starts_with(kAnswerPrefix);
}

bool handshakeBlockHasHeader(std::string_view block, std::string_view name) {
  std::string wanted = ToLower(TrimSpace(name));
  std::size_t pos = 0;
  for (;;) {
    std::size_t eol = block.find(kCRLF, pos);
    // On the last line eol is npos, so the length is huge and substr clamps it to the end of the
    // block.
    std::string_view line = block.substr(pos, eol - pos);
    if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      if (ToLower(TrimSpace(line.substr(0, colon))) == wanted) return true;
    }
    if (eol == std::string_view::npos) return false;
    pos = eol + kCRLF.size();
  }
}

Result<> writeHandshakeIdentityAll(net::Conn& conn, ByteView bytes) {
  // Conn::Write already writes everything or fails (a peer that stops reading ends in the
  // write deadline, a closed connection in ErrClosed), so one call is the whole loop.
  return conn.Write(bytes);
}

handshakeIdentityConn::handshakeIdentityConn(std::unique_ptr<net::Conn> conn, std::string node_id)
    : ForwardingConn(std::move(conn)), node_id_(std::move(node_id)) {}

Result<> handshakeIdentityConn::Write(ByteView data) {
  if (done_.load(std::memory_order_acquire)) return inner().Write(data);
  MutexLock lock(mu_);
  // Checked again under the lock, since another thread may have handled the first answer while
  // this one waited; the mutex gives the ordering, so relaxed is enough.
  if (done_.load(std::memory_order_relaxed) || !isGnutellaHandshakeResponse(data)) {
    return inner().Write(data);
  }
  done_.store(true, std::memory_order_release);
  std::string_view text = AsText(data);
  std::size_t end = text.find(kHeaderBlockEnd);
  if (end == std::string_view::npos ||
      handshakeBlockHasHeader(text.substr(0, end), kMarlixNodeIDHeader)) {
    return inner().Write(data);
  }
  std::string out;
  out.reserve(text.size() + kMarlixNodeIDHeader.size() + node_id_.size() + 4);
  out.append(text.substr(0, end));
  out.append(kCRLF);
  out.append(kMarlixNodeIDHeader);
  out.append(": ");
  out.append(node_id_);
  // The rest starts with the two CR LF pairs that end the block: the first closes the new header
  // line, the second is the blank line, and any body bytes follow unchanged.
  out.append(text.substr(end));
  return writeHandshakeIdentityAll(inner(), AsBytes(out));
}

Result<std::size_t> handshakeIdentityConn::TryWritev(std::span<const ByteView> parts) {
  if (done_.load(std::memory_order_acquire)) return inner().TryWritev(parts);
  // Qualified on purpose: the base version comes back through Write, where the first answer is
  // still looked for.
  return net::Conn::TryWritev(parts);
}

std::unique_ptr<net::Conn> WithHandshakeNodeID(std::unique_ptr<net::Conn> conn,
                                               std::string_view node_id) {
  if (!conn) return nullptr;
  std::string id = NormalizeMarlixNodeID(node_id);
  if (id.empty()) return conn;
  return std::make_unique<handshakeIdentityConn>(std::move(conn), std::move(id));
}

}  // namespace marlix::gnutella
