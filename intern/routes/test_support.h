// Shared fixtures of the routes tests: a recording runner, captured log
// lines and an injected view of the host.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/routes/sources.h"
#include "intern/system/runner.h"

namespace palvenor::routes::testing {

class LogCapture {
 public:
  LogCapture() {
    logging::UpdateSettings("trace", {"routes", "wireguard"});
    logging::SetOutputForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    logging::ResetOutput();
    logging::UpdateSettings("info", {"none"});
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain `part`.
  std::vector<std::string> With(std::string_view part) {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // The message of each line at `level` ("W", "I", "D", "T"), without the
  // time stamp and level.
  std::vector<std::string> Messages(std::string_view level) {
    std::vector<std::string> out;
    const std::string tag = fmt::format("[{}] ", level);
    for (const auto& l : Lines()) {
      auto pos = l.find(tag);
      if (pos == std::string::npos) continue;
      std::string msg = l.substr(pos + tag.size());
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
      out.push_back(msg);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs no program: answers every command with success and records it.
class RunnerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::make_shared<system::RecordingRunner>();
    system::SetRunner(runner_);
    paths::SetWgInterfaceName("pwg0");
  }
  void TearDown() override {
    system::SetRunner(nullptr);
    SetSources(Sources{});
  }
  std::vector<std::string> Calls() { return runner_->call_texts(); }

  std::shared_ptr<system::RecordingRunner> runner_;
  LogCapture log_;
};

}  // namespace palvenor::routes::testing
