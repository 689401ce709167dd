/*
 * Builds and sends the 503 answers that turn an incoming connection away. The three Reject
 * functions differ in the status line and the ultrapeer flag they choose; writeRefusal then sets
 * the write deadline and sends the text of refusalBlock in one Write call.
 */
#include "gnutella/handshake_refusal.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "base/text.h"
#include "gnutella/handshake_block.h"

namespace marlix::gnutella {
namespace {

Result<> writeRefusal(net::Conn& conn, Duration write_timeout, std::string_view status_line,
                      std::span<const std::string> alternatives, bool as_ultrapeer = true) {
  if (write_timeout <= Duration::zero()) write_timeout = kDefaultRefusalWriteTimeout;
  // A refusal is best effort and the caller closes the connection right after it, so a
  // failure to set the deadline does not stop the write.
  (void)conn.SetWriteDeadline(std::chrono::steady_clock::now() + write_timeout);
  return conn.Write(AsBytes(refusalBlock(status_line, alternatives, as_ultrapeer)));
}

}  // namespace

std::string joinAlternatives(std::span<const std::string> alternatives) {
  std::string out;
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(alternatives[i]);
  }
  return out;
}

std::string refusalBlock(std::string_view status_line, std::span<const std::string> alternatives,
                         bool as_ultrapeer) {
  std::vector<std::string> lines = {std::string(status_line),
                                    as_ultrapeer ? "X-Ultrapeer: True" : "X-Ultrapeer: False"};
  if (!alternatives.empty()) {
    lines.push_back(fmt::format("X-Try-Ultrapeers: {}", joinAlternatives(alternatives)));
  }
  return joinHandshakeLines(lines);
}

Result<> RejectIncomingLeaf(net::Conn& conn, Duration write_timeout,
                            std::span<const std::string> alternatives) {
  return writeRefusal(conn, write_timeout, "GNUTELLA/0.6 503 No leaf slots available",
                      alternatives);
}

Result<> RejectIncomingAsLeaf(net::Conn& conn, Duration write_timeout,
                              std::span<const std::string> ultrapeers) {
  return writeRefusal(conn, write_timeout, kLeafNodeStatusLine, ultrapeers,
                      /*as_ultrapeer=*/false);
}

Result<> RejectIncomingUltrapeer(net::Conn& conn, Duration write_timeout, std::string_view reason,
                                 std::span<const std::string> alternatives) {
  reason = TrimSpace(reason);
  if (reason.empty()) reason = kRefuseBusy;
  // The cut comes after trimming and the "Busy" fallback and counts the reason alone, not the
  // status prefix. A shorter reason passes whole, since substr stops at its end.
  reason = reason.substr(0, kMaxRefusalReasonBytes);
  // The formatted string is a temporary that lives until this full expression ends, so the view
  // writeRefusal receives stays valid through the write.
  return writeRefusal(conn, write_timeout, fmt::format("GNUTELLA/0.6 503 {}", reason),
                      alternatives);
}

}  // namespace marlix::gnutella
