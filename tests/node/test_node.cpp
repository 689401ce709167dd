// A whole test node for the lab: builds the pieces of the client from its flags (see
// node_config.h), prints events on standard output and its log on standard error, and
// takes commands on standard input, one a line:
//
//   search <text>          runs one search; its final report comes back as a "report" event
//   download <job JSON>    queues a download ({"name", "size", "sha1", "sources":
//                          [{"endpoint": "ip:port"}, ...]}, one line); its progress comes
//                          back as "download" events
//   download-limit <KiB/s> sets the download speed limit (0: unlimited)
//   quit                   stops the node (as does the end of input)
//
// Exit status: 0 after a clean stop, 1 when the node could not be built or a worker
// failed, 2 for bad flags.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "node/events.h"
#include "node/node.h"
#include "node/node_config.h"

namespace {

using marlix::JsonWriter;

// Log records go to standard error, whole.
class StderrSink final : public marlix::LogSink {
 public:
  void Write(std::string_view record) override {
    std::fwrite(record.data(), 1, record.size(), stderr);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto cfg = marlix::testnode::ParseNodeFlags(args);
  if (!cfg) {
    std::fprintf(stderr, "test_node: %s\n", cfg.error().message().c_str());
    return 2;
  }
  marlix::testnode::EventLog events(stdout);
  marlix::Logger logger(std::make_shared<StderrSink>());
  auto node = marlix::testnode::Node::Open(*cfg, events, logger);
  if (!node) {
    events.Emit("failed", [&](JsonWriter& w) { w.Key("error").String(node.error().message()); });
    return 1;
  }
  (*node)->Start();
  events.Emit("started", [&](JsonWriter& w) {
    w.Key("role").String(cfg->ultrapeer ? "ultrapeer" : "leaf");
    w.Key("listen").String(cfg->listen.String());
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    std::string_view command = marlix::TrimSpace(line);
    if (command == "quit") break;
    if (command.starts_with("search ")) {
      (*node)->StartSearch(std::string(marlix::TrimSpace(command.substr(7))));
    } else if (command.starts_with("download ")) {
      (*node)->QueueDownload(command.substr(9));
    } else if (command.starts_with("download-limit ")) {
      (*node)->SetDownloadLimit(marlix::TrimSpace(command.substr(15)));
    } else if (!command.empty()) {
      events.Emit("unknown_command", [&](JsonWriter& w) { w.Key("command").String(command); });
    }
  }

  auto stopped = (*node)->Stop();
  events.Emit("stopped", [&](JsonWriter& w) {
    if (!stopped) w.Key("error").String(stopped.error().message());
  });
  return stopped ? 0 : 1;
}
