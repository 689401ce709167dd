// Helpers of the shell's tests: raw HTTP requests to the page server (every header exactly as
// written, Host included) and a bound object whose operations the tests script.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "net/dial.h"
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

// Sends `request` to 127.0.0.1:`port` and reads the answer to the end of the connection.
// status 0 when the connection failed.
inline RawResponse SendRaw(std::uint16_t port, std::string_view request) {
  RawResponse res;
  auto conn =
      net::Dial(Context(), "tcp4", "127.0.0.1:" + std::to_string(port), std::chrono::seconds(10));
  if (!conn) return res;
  (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(15));
  if (!(*conn)->Write(AsBytes(request))) return res;
  auto raw = ReadAll(**conn, 64 << 20);
  if (!raw) return res;
  std::string_view text = AsText(*raw);
  auto head_end = text.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return res;
  std::string_view head = text.substr(0, head_end);
  std::string_view body = text.substr(head_end + 4);
  res.body.assign(body.begin(), body.end());
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  if (status_line.size() >= 12) res.status = std::stoi(std::string(status_line.substr(9, 3)));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      res.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(TrimSpace(line.substr(colon + 1))));
  }
  return res;
}

// A one-file page: what the server must serve and where the bridge must go.
inline const char kFixtureIndex[] =
    "<!doctype html><html><head><title>Fixture</title><link rel=\"stylesheet\" "
    "href=\"app.css\"></head><body><p>fixture</p><script src=\"app.js\"></script></body></html>";
inline const char kFixtureScript[] = "document.title = 'loaded';";
inline const char kFixtureStyle[] = "p { color: green; }";
inline const std::uint8_t kFixtureLogo[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

inline std::vector<PageFile> FixturePage() {
  return {
      {"index.html", AsBytes(kFixtureIndex)},
      {"app.js", AsBytes(kFixtureScript)},
      {"app.css", AsBytes(kFixtureStyle)},
      {"marlix-logo.png", ByteView(kFixtureLogo)},
  };
}

}  // namespace marlix::shell::testing
