// The fixture of a suite whose tests share one lab of marlix-node hosts (lab/marlix_nodes.h):
// the lab is made once for all the suite's tests, a setup failure fails every test, a
// machine without the lab skips them, and a failed test prints every node's output.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "lab/lab.h"
#include "lab/marlix_nodes.h"

namespace marlix::lab {

// `Suite` names the suite itself, so each suite has a lab of its own. Its SetUpTestSuite
// calls MakeLab and starts its nodes with start and listening; a test may replace nodes_
// (a suite whose every test runs nodes of its own).
template <class Suite>
class MarlixNodesSuite : public ::testing::Test {
 protected:
  // A lab of `hosts` hosts under a fresh folder named after `root_name` and the process,
  // with nodes named `names` (none when empty). False when no lab can be made here (the
  // reason kept for the tests) or making it failed.
  static bool MakeLab(int hosts, std::string_view root_name, std::vector<std::string> names = {}) {
    if (auto reason = Lab::Unavailable()) {
      skip_reason_ = *reason;
      return false;
    }
    root_ = std::filesystem::temp_directory_path() / fmt::format("{}-{}", root_name, ::getpid());
    std::filesystem::remove_all(root_);
    auto made = Lab::Create(hosts);
    if (!made) return noteSetup(Fail("create lab", made.error()));
    lab_ = std::move(*made);
    if (!names.empty()) nodes_ = std::make_unique<MarlixNodes>(*lab_, root_, std::move(names));
    return true;
  }
  static bool start(int i, const nlohmann::json& config) {
    if (!setup_error_.empty()) return false;
    return noteSetup(nodes_->Start(i, config));
  }
  static bool listening(int i, Duration timeout) {
    return noteSetup(nodes_->WaitListening(i, timeout));
  }
  static bool noteSetup(const Result<>& r) {
    if (!r && setup_error_.empty()) setup_error_ = r.error().message();
    return r.has_value();
  }

  // Stops every node (each must stop cleanly), then closes the lab.
  static void TearDownTestSuite() {
    if (nodes_) {
      for (const std::string& failure : nodes_->StopAll(kStopWait)) ADD_FAILURE() << failure;
    }
    nodes_.reset();
    if (lab_) {
      if (auto closed = lab_->Close(); !closed) ADD_FAILURE() << closed.error().message();
    }
    lab_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }
  void TearDown() override {
    if (HasFailure() && nodes_) std::cerr << nodes_->Outputs();
  }

  // How long a node may take to stop by itself.
  static constexpr Duration kStopWait = kNodeStopWait;

  static inline std::string skip_reason_;
  static inline std::string setup_error_;
  static inline std::filesystem::path root_;
  static inline std::unique_ptr<Lab> lab_;
  static inline std::unique_ptr<MarlixNodes> nodes_;
};

}  // namespace marlix::lab
