// The loopback page server: the one door from the machine's browsers into a running program.
//
// It listens on 127.0.0.1 only and serves the page's files from memory, the shell's bridge
// script and the two call routes (/api/methods, /api/call). Every request must carry the
// session cookie, which only the launch address hands out: that address holds a secret made
// anew for each run, and a request to "/?key=<secret>" answers with the cookie (HttpOnly,
// SameSite=Strict) and a redirect to the clean "/", so the secret leaves the address bar at
// once. Requests whose Host is not this server's own address and port (a page from another
// site resolving its name to 127.0.0.1) or whose Origin is another one are refused, and no
// answer carries CORS headers, so no other page can call in or read what comes out. A
// Content-Security-Policy keeps the page to its own scripts. The secret is never logged.
//
// The port is kept across runs in a small file (the page's local storage belongs to its
// origin, port included); when another program holds it a free one is taken and kept.
//
// Thread-safety: all methods are safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "shell/call.h"
#include "shell/page_files.h"

namespace marlix::shell {

// The file in the state folder that keeps the port: its decimal number and a line feed.
inline constexpr std::string_view kPortFileName = "page-server-port";
// Request bodies above this are refused with 413, however they are framed (a length, chunks,
// or compressed): the largest call, a saved search workspace, stays well below it.
inline constexpr std::size_t kMaxRequestBody = 1 << 20;
// A request head (request line, header lines and the blank line) above either cap ends its
// connection (431 once the request line is in). A browser sends some twenty lines and a few
// KiB, cookies of other programs on 127.0.0.1 included.
inline constexpr std::size_t kMaxRequestHeadBytes = 64 << 10;
inline constexpr std::size_t kMaxRequestHeaderLines = 100;
// A request, head and body, must arrive whole within this time of its first byte: a client
// that sends slowly holds a worker no longer than this, however it paces its bytes. The
// page's requests arrive at once.
inline constexpr std::chrono::seconds kRequestDeadline{10};
// Worker threads at most, started as connections need them and ended once idle for a while.
// Each serves one connection at a time, and a browser holds a connection
// while a call waits on it: up to eight search tabs long-polling for about a second each, the
// status poll and the other calls of the page, in the window and in a few browser tabs, with
// room to spare for connections that stay open between requests. When a new connection finds
// every worker taken, the connection that has waited longest without sending a complete
// request head is shut down to make room, so clients that connect and stall (any local
// process can connect) never keep the page out.
inline constexpr std::size_t kPageServerWorkers = 32;
// How long a worker keeps an open connection waiting for its next request: short, so idle
// browser connections free their workers soon (and Stop, which waits for them, is quick). A
// new connection reaches a worker only once its first request has arrived.
inline constexpr std::chrono::seconds kPageServerKeepAlive{1};

struct PageServerOptions {
  // The page's files; "index.html" is the page itself.
  std::span<const PageFile> page;
  // Where the port is kept (created when missing).
  std::filesystem::path state_dir;
  Logger logger;
  std::size_t workers = kPageServerWorkers;
  // Tests only: the answers to the first this many requests are cut off after their head, as
  // a connection dropped under load is.
  int cut_first_answers = 0;
  // Tests only: a shorter kRequestDeadline.
  std::chrono::milliseconds request_deadline = kRequestDeadline;
};

class PageServer {
 public:
  // Binds the listening socket (kept port first, else any free one) without serving yet;
  // connections wait in the backlog until Serve.
  static Result<std::unique_ptr<PageServer>> Bind(PageServerOptions options,
                                                  std::shared_ptr<const CallTable> calls);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Starts answering on threads of its own.
  void Serve();
  // From now on calls are answered 503 "Marlix is shutting down"; the page files still load.
  void RefuseCalls();
  // Stops listening and waits for the requests in flight. Idempotent.
  void Stop();

  // Connections shut down so far to make room for newer ones.
  std::uint64_t DisplacedConnections() const;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", the page's origin.
  std::string Origin() const;
  // The launch address with the run's secret. Show it to the user or load it in the window;
  // never log it.
  std::string LaunchURL() const;

  struct Impl;

 private:
  explicit PageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace marlix::shell
