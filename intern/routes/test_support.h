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
#include "intern/testutil/log_capture.h"

namespace palvenor::routes::testing {

// The routes' areas at trace level, captured while the value lives; the
// logger goes back to info without areas afterwards.
class LogCapture : public testutil::LogCapture {
 public:
  LogCapture() : testutil::LogCapture("trace", {"routes", "wireguard"}) {}
  ~LogCapture() { logging::UpdateSettings("info", {"none"}); }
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
  }
  std::vector<std::string> Calls() { return runner_->call_texts(); }

  std::shared_ptr<system::RecordingRunner> runner_;
  LogCapture log_;
  // What the route steps under test read (unset members: the real reads).
  Sources sources_;
};

}  // namespace palvenor::routes::testing
