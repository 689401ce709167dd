// Serves one folder over HTTP the way the node's upload server does, for trying the server
// with ordinary clients on loopback:
//
//   serve_folder <folder> [port]      (port 0 or none: any free port)
//
// Prints "listening on 127.0.0.1:<port>", then one line per shared file (its
// "/uri-res/N2R?urn:sha1:..." path and name), and serves until interrupted. Listens on
// loopback only.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "net/buffered_reader.h"
#include "net/tcp_listener.h"
#include "sharing/library.h"
#include "sharing/upload_server.h"

using namespace marlix;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: serve_folder <folder> [port]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::string folder = std::filesystem::absolute(argv[1]).string();
  const std::string port = argc == 3 ? argv[2] : "0";
  const auto cache = std::filesystem::temp_directory_path() /
                     fmt::format("serve-folder-{}.json", static_cast<long>(::getpid()));
  auto lib = sharing::Library::NewLibrary(cache, std::vector<std::string>{folder});
  if (!lib) {
    std::fprintf(stderr, "%s\n", lib.error().message().c_str());
    return 1;
  }
  (void)(*lib)->Rescan();
  std::filesystem::remove(cache);
  auto server = sharing::UploadServer::New(lib->get(), nullptr);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  auto listener = net::TcpListener::Listen("tcp4", "127.0.0.1:" + port);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().message().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", (*listener)->Port());
  for (const sharing::File& f : (*lib)->Snapshot().files)
    std::printf("/uri-res/N2R?urn:sha1:%s %s\n", f.SHA1.c_str(), f.Name.c_str());
  std::fflush(stdout);
  for (;;) {
    auto conn = (*listener)->Accept(Context::Background());
    if (!conn) return 1;
    std::unique_ptr<net::Conn> c = std::move(*conn);
    auto reader = std::make_unique<net::BufferedReader>(c.get(), 32768);
    std::thread([s = server->get(), c = std::move(c), r = std::move(reader)]() mutable {
      s->ServeConn(std::move(c), std::move(r));
    }).detach();
  }
}
