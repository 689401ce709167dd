// A test program: the window shell around an echo object, on a small fixture page.
//
//   echo_shell --data <folder> [--no-window] [--marlix-page] [--cut-first-answers <n>]
//
// --marlix-page serves the Marlix page (web/) in place of the fixture page;
// --cut-first-answers makes the page server cut off its first n answers after their head.
// Prints "pid <process id>", "startup", "call <Name> <argument array as JSON>" for every call
// and "shutdown" on standard output, one line each; the shell's log goes to standard error.
// Operations: Echo(value) answers the value, Fail(text) fails with the text, SetClipboardText(text)
// and GetClipboardText() use the shell's clipboard.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/log.h"
#include "shell/shell.h"

namespace marlix::shell {

std::span<const PageFile> FixturePageFiles();

namespace {

std::mutex g_out_mu;

void say(std::string_view line) {
  std::lock_guard lock(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class StderrSink final : public LogSink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(g_out_mu);
    std::fwrite(record.data(), 1, record.size(), stderr);
  }
};

class EchoObject final : public BoundObject {
 public:
  std::vector<Operation> Operations() override {
    return {
        {"Echo", 1,
         logged("Echo",
                [](const Args& args) -> Result<JsonText> {
                  return JsonText::Encoded(args[0].dump());
                })},
        {"Fail", 1,
         logged("Fail",
                [](const Args& args) -> Result<JsonText> {
                  auto text = args.String(0);
                  if (!text) return Fail(text.error());
                  return Fail(*text);
                })},
        {"SetClipboardText", 1,
         logged("SetClipboardText",
                [this](const Args& args) -> Result<JsonText> {
                  auto text = args.String(0);
                  if (!text) return Fail(text.error());
                  if (auto ok = desktop()->SetClipboardText(*text); !ok) return Fail(ok.error());
                  return JsonText();
                })},
        {"GetClipboardText", 0,
         logged("GetClipboardText",
                [this](const Args&) -> Result<JsonText> {
                  auto text = desktop()->ClipboardText();
                  if (!text) return Fail(text.error());
                  return JsonText::String(*text);
                })},
    };
  }
  void Startup(const ShellContext& shell) override {
    {
      std::lock_guard lock(mu_);
      shell_ = shell;
    }
    say("startup");
  }
  void Shutdown(const ShellContext&) override { say("shutdown"); }

 private:
  using Fn = std::function<Result<JsonText>(const Args&)>;
  static Fn logged(std::string name, Fn fn) {
    return [name, fn](const Args& args) {
      nlohmann::json all = nlohmann::json::array();
      for (std::size_t i = 0; i < args.size(); ++i) all.push_back(args[i]);
      say("call " + name + " " + all.dump());
      return fn(args);
    };
  }
  std::shared_ptr<Desktop> desktop() {
    std::lock_guard lock(mu_);
    return shell_.desktop;
  }

  std::mutex mu_;
  ShellContext shell_;
};

}  // namespace
}  // namespace marlix::shell

static int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --data <folder> [--no-window] [--marlix-page] "
               "[--cut-first-answers <n>]\n",
               program);
  return 2;
}

int main(int argc, char** argv) {
  using namespace marlix;
  shell::ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
      options.state_dir = argv[++i];
    } else if (std::strcmp(argv[i], "--no-window") == 0) {
      options.window_mode = shell::WindowMode::kNone;
    } else if (std::strcmp(argv[i], "--marlix-page") == 0) {
      options.page = shell::MarlixPageFiles();
    } else if (std::strcmp(argv[i], "--cut-first-answers") == 0 && i + 1 < argc) {
      options.cut_first_answers = std::atoi(argv[++i]);
    } else {
      return usage(argv[0]);
    }
  }
  if (options.state_dir.empty()) return usage(argv[0]);
  if (options.page.empty()) options.page = shell::FixturePageFiles();
  options.logger = Logger(std::make_shared<shell::StderrSink>());
  shell::EchoObject object;
  shell::say("pid " + std::to_string(::getpid()));
  auto ran = shell::RunShell(Context(), options, object);
  if (!ran) {
    std::fprintf(stderr, "echo_shell: %s\n", ran.error().message().c_str());
    return 1;
  }
  return 0;
}
