// marlix-gui on a lab host without a display, driven through its page server as the page
// drives it (/api/call with the session cookie), for lab tests of the desktop program with
// its real core.
//
// Optionally the program sees another /etc/hosts (bind-mounted in a mount namespace of its
// own): the built-in host caches' names then lead to lab hosts, so a fresh install's way
// into the network runs unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "lab/lab.h"
#include "lab/process.h"

namespace marlix::lab {

struct MarlixGuiOptions {
  // The data root (MARLIX_ROOT); its data/ may hold files the test wrote first.
  std::filesystem::path root;
  // When set, the program's /etc/hosts.
  std::optional<std::filesystem::path> hosts_file = std::nullopt;
  // Longest wait for the program to print its page address.
  Duration start_timeout = std::chrono::seconds(60);
};

// Thread-safety: one test thread.
class MarlixGui {
 public:
  // Starts MARLIX_GUI (the build's marlix-gui) on `host` of `lab` (which must outlive this)
  // and exchanges the printed one-time key for the session cookie.
  static Result<std::unique_ptr<MarlixGui>> Start(Lab& lab, int host, MarlixGuiOptions options);
  ~MarlixGui();
  MarlixGui(const MarlixGui&) = delete;
  MarlixGui& operator=(const MarlixGui&) = delete;

  // A page operation: its result, the operation's error text, or the HTTP failure.
  Result<nlohmann::json> Call(std::string_view method,
                              nlohmann::json args = nlohmann::json::array());
  // runtime-status.json, parsed (null when missing or unreadable).
  nlohmann::json RuntimeStatus() const;
  // SIGTERM, then a clean exit (0) within `timeout`; the failure holds the output.
  Result<> Stop(Duration timeout);
  // SIGKILL, as a pulled plug ends the program, and its end within `timeout`.
  Result<> Kill(Duration timeout);
  // The program's process, for a thread that kills it while the test thread is in Call.
  Process& process() const { return *process_; }
  std::string Output() const { return process_->Output(); }
  const std::filesystem::path& root() const { return options_.root; }
  // The program's process, and what a test needs to open connections of its own to the
  // page server (from inside the host's namespace): its port and the session cookie line.
  pid_t pid() const { return process_->pid(); }
  std::uint16_t port() const { return port_; }
  const std::string& cookie() const { return cookie_; }

 private:
  MarlixGui(Lab& lab, int host, MarlixGuiOptions options)
      : lab_(lab), host_(host), options_(std::move(options)) {}
  std::string hostHeader() const;

  Lab& lab_;
  const int host_;
  const MarlixGuiOptions options_;
  std::shared_ptr<Process> process_;
  bool running_ = false;
  std::uint16_t port_ = 0;
  std::string cookie_;
};

}  // namespace marlix::lab
