// Helpers of the shell's tests: raw HTTP requests to the page server (every header exactly as
// written, Host included) and a bound object whose operations the tests script.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/eventually_testing.h"
#include "base/text.h"
#include "net/buffered_reader.h"
#include "net/dial.h"
#include "net/http1.h"
#include "net/http_client.h"
#include "shell/bound_object.h"
#include "shell/page_files.h"

namespace marlix::shell::testing {

// Answers come back as net::HttpResponse (status, headers as sent, body).
using RawResponse = net::HttpResponse;

// A request with the given extra header lines ("Name: value"). Host is among them only when
// the caller puts it there. The connection closes after the answer.
inline std::string HttpRequest(std::string_view method, std::string_view target,
                               const std::vector<std::string>& headers,
                               std::string_view body = "") {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (!body.empty() || method == "POST")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// Sends `request` to 127.0.0.1:`port` and reads the answer; status 0 when the connection
// failed or no answer head came. The request goes out `idle` after the connection is made.
inline RawResponse SendRaw(std::uint16_t port, std::string_view request,
                           std::chrono::milliseconds idle = {}) {
  RawResponse res;
  auto conn =
      net::Dial(Context(), "tcp4", "127.0.0.1:" + std::to_string(port), marlix::testing::kHangGuard);
  if (!conn) return res;
  std::this_thread::sleep_for(idle);
  (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + marlix::testing::kHangGuard);
  if (!(*conn)->Write(AsBytes(request))) return res;
  net::BufferedReader reader(conn->get());
  auto head = net::ReadHttpReply(reader, {});
  if (!head) return res;
  res.status = head->status.code;
  const std::string_view status = head->status.status;
  if (const auto sp = status.find(' '); sp != std::string_view::npos)
    res.reason = std::string(TrimSpace(status.substr(sp + 1)));
  res.headers = std::move(head->headers);
  // A HEAD answer states the length of a body it does not carry.
  const net::HttpFraming framing =
      request.starts_with("HEAD ") ? net::HttpFraming::kNone : head->framing;
  net::HttpBodyReader body(&reader, framing, head->content_length);
  if (auto bytes = ReadAll(body, 64 << 20)) res.body = std::move(*bytes);
  return res;
}

// A one-file page: what the server must serve and where the bridge must go.
inline const char kFixtureIndex[] =
    "<!doctype html><html><head><title>Fixture</title><link rel=\"stylesheet\" "
    "href=\"app.css\"></head><body><p>fixture</p><script src=\"app.js\"></script></body></html>";
inline const char kFixtureScript[] = "document.title = 'loaded';";
inline const char kFixtureStyle[] = "p { color: green; }";
// A module below a folder, as the page keeps its parts.
inline const char kFixtureModule[] = "export const part = 1;";
inline const std::uint8_t kFixtureLogo[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

inline std::vector<PageFile> FixturePage() {
  return {
      {"index.html", AsBytes(kFixtureIndex)},
      {"app.js", AsBytes(kFixtureScript)},
      {"app.css", AsBytes(kFixtureStyle)},
      {"lib/part.js", AsBytes(kFixtureModule)},
      {"marlix-logo.png", ByteView(kFixtureLogo)},
  };
}

}  // namespace marlix::shell::testing
