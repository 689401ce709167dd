// Unchanged test nodes (tests/node) in a lab, one a host, as the whole-node tests run them:
// their command lines, their start in order, their output and their clean stop; and the
// suite fixture that makes them once for all its tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "lab/lab.h"
#include "node/node_events_testing.h"

namespace marlix::testnode {

inline constexpr int kLabNodePort = 6346;

struct LabNode {
  const char* name;
  bool ultrapeer;
  const char* node_id;
  std::vector<int> seeds;           // the hosts whose nodes it dials, in order
  std::vector<std::string> shares;  // --share
};

// Thread-safety: one test thread.
class LabNodes {
 public:
  // A lab with a host for each node (node i on host i). `program` is the test node,
  // `flags` go to every node, `root` holds each node's folder root/<name>.
  static Result<std::unique_ptr<LabNodes>> Create(std::vector<LabNode> nodes,
                                                  std::filesystem::path root, std::string program,
                                                  std::vector<std::string> flags) {
    auto lab = lab::Lab::Create(static_cast<int>(nodes.size()));
    if (!lab) return Fail("create lab", lab.error());
    return std::unique_ptr<LabNodes>(new LabNodes(
        std::move(*lab), std::move(nodes), std::move(root), std::move(program), std::move(flags)));
  }
  // Stops whatever still runs; the test should have called Stop.
  ~LabNodes() { (void)lab_->Close(); }

  // Starts node i. A leaf keeps exactly its seeds (--target): another ultrapeer learned
  // from a referral would make the routes a test follows ambiguous.
  Result<> Spawn(int i) {
    const LabNode& n = nodes_[i];
    std::vector<std::string> argv = {
        program_,         "--role",    n.ultrapeer ? "ultrapeer" : "leaf",
        "--listen",       address(i),  "--root",
        root(i).string(), "--node-id", n.node_id};
    argv.insert(argv.end(), flags_.begin(), flags_.end());
    for (int seed : n.seeds) argv.insert(argv.end(), {"--seed", address(seed)});
    if (!n.ultrapeer) argv.insert(argv.end(), {"--target", std::to_string(n.seeds.size())});
    for (const std::string& s : n.shares) argv.insert(argv.end(), {"--share", s});
    auto p = lab_->Spawn(i, argv, {}, {.input = true});
    if (!p) return Fail(fmt::format("spawn {}", n.name), p.error());
    processes_[i] = *p;
    return {};
  }

  // Waits until node i listens.
  Result<> WaitListening(int i, Duration timeout) {
    if (WaitForEvent(node(i), Is("listening"), timeout)) return {};
    return Fail(fmt::format("{} never listened:\n{}", nodes_[i].name, node(i).Output()));
  }

  lab::Process& node(int i) const { return *processes_[i]; }
  const char* name(int i) const { return nodes_[i].name; }
  std::string address(int i) const { return fmt::format("{}:{}", lab_->ipv4(i), kLabNodePort); }
  std::filesystem::path root(int i) const { return root_ / nodes_[i].name; }
  lab::Lab& lab() const { return *lab_; }

  // Sends "quit" to every node; each must stop by itself within `timeout`, its workers
  // ended, with status 0 (leaks fail it under the sanitizers). Then closes the lab. The
  // failures, each with the node's output.
  std::vector<std::string> Stop(Duration timeout) {
    std::vector<std::string> failures;
    for (auto& p : processes_) {
      if (p) (void)p->WriteInput("quit\n");
    }
    for (std::size_t i = 0; i < processes_.size(); ++i) {
      if (!processes_[i]) continue;
      auto code = processes_[i]->Wait(timeout);
      if (!code || *code != 0) {
        failures.push_back(fmt::format("node {} did not stop cleanly ({}):\n{}", nodes_[i].name,
                                       code ? std::to_string(*code) : code.error().message(),
                                       processes_[i]->Output()));
      }
    }
    if (auto closed = lab_->Close(); !closed) failures.push_back(closed.error().message());
    return failures;
  }

  // Every started node's output, for a test that failed.
  std::string Outputs() const {
    std::string out;
    for (std::size_t i = 0; i < processes_.size(); ++i) {
      if (processes_[i])
        out += fmt::format("==== node {}\n{}", nodes_[i].name, processes_[i]->Output());
    }
    return out;
  }

 private:
  LabNodes(std::unique_ptr<lab::Lab> lab, std::vector<LabNode> nodes, std::filesystem::path root,
           std::string program, std::vector<std::string> flags)
      : lab_(std::move(lab)),
        nodes_(std::move(nodes)),
        root_(std::move(root)),
        program_(std::move(program)),
        flags_(std::move(flags)),
        processes_(nodes_.size()) {}

  std::unique_ptr<lab::Lab> lab_;
  std::vector<LabNode> nodes_;
  std::filesystem::path root_;
  std::string program_;
  std::vector<std::string> flags_;
  std::vector<std::shared_ptr<lab::Process>> processes_;
};

// A suite whose tests share one set of lab nodes (`Suite` names the suite itself, so each
// has nodes of its own). The suite's SetUpTestSuite calls MakeNodes and starts the nodes
// in its order with spawn and waitListening; a setup failure fails every test, a machine
// without the lab skips them. The test node program is MARLIX_TEST_NODE, which the
// suite's build target defines.
template <class Suite>
class LabNodesTest : public ::testing::Test {
 protected:
  // False (the reason kept for the tests) when no lab can be built or made here.
  static bool MakeNodes(std::vector<LabNode> nodes, std::string_view root_name,
                        std::vector<std::string> flags) {
    if (auto reason = lab::Lab::Unavailable()) {
      skip_reason_ = *reason;
      return false;
    }
    root_ = std::filesystem::temp_directory_path() / fmt::format("{}-{}", root_name, ::getpid());
    std::filesystem::remove_all(root_);
    auto made = LabNodes::Create(std::move(nodes), root_, MARLIX_TEST_NODE, std::move(flags));
    if (!made) return noteSetup(Fail(made.error()));
    nodes_ = std::move(*made);
    return true;
  }
  static bool spawn(int i) { return noteSetup(nodes_->Spawn(i)); }
  static bool waitListening(int i, Duration timeout) {
    return noteSetup(nodes_->WaitListening(i, timeout));
  }
  static bool noteSetup(const Result<>& r) {
    if (!r) setup_error_ = r.error().message();
    return r.has_value();
  }

  static void TearDownTestSuite() {
    if (nodes_) {
      for (const std::string& failure : nodes_->Stop(kStopWait)) ADD_FAILURE() << failure;
    }
    nodes_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }
  void TearDown() override {
    if (HasFailure() && nodes_) std::cerr << nodes_->Outputs();
  }

  static lab::Process& node(int i) { return nodes_->node(i); }
  static std::string address(int i) { return nodes_->address(i); }
  static lab::Lab& lab() { return nodes_->lab(); }

  // How long a node may take to stop by itself.
  static constexpr Duration kStopWait = std::chrono::seconds(20);

  static inline std::string skip_reason_;
  static inline std::string setup_error_;
  static inline std::filesystem::path root_;
  static inline std::unique_ptr<LabNodes> nodes_;
};

}  // namespace marlix::testnode
