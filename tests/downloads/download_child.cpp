// A download manager in a process of its own, for the test that kills it mid-download:
//
//   download_child <downloads folder> <state folder> <name> <size> <sha1> <endpoint>...
//
// It queues the one download from the loopback peers named (the test-only switch admits
// loopback), prints "queued" once admitted and each event's type as it comes, and runs until
// killed or until the download ends ("completed" or "failed" is then the last line).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/context.h"
#include "downloads/manager.h"
#include "downloads/whole_download_config_testing.h"

namespace {

using namespace marlix;
using namespace marlix::downloads;

int run(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: download_child downloads state name size sha1 endpoint...\n");
    return 2;
  }
  auto m = Manager::New(WholeDownloadConfig(argv[1], argv[2]), Logger());
  if (!m) {
    std::fprintf(stderr, "manager: %s\n", m.error().message().c_str());
    return 1;
  }
  Job job{argv[3], std::strtoll(argv[4], nullptr, 10), argv[5], {}};
  for (int i = 6; i < argc; ++i) {
    Source s;
    s.Endpoint = argv[i];
    job.Sources.push_back(s);
  }
  if (auto queued = (*m)->Enqueue(job); !queued) {
    std::fprintf(stderr, "enqueue: %s\n", queued.error().message().c_str());
    return 1;
  }
  std::printf("queued\n");
  std::fflush(stdout);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { (void)(*m)->Run(ctx); });
  int code = 1;
  for (;;) {
    auto e = (*m)->Events().Pop(Context::Background());
    if (!e) break;
    std::printf("%s\n", e->Type.c_str());
    std::fflush(stdout);
    if (e->Type == "completed") code = 0;
    if (e->Type == "completed" || e->Type == "failed") break;
  }
  cancel();
  loop.join();
  return code;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
