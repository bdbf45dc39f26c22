// The shared set-up of the daemon's RPC tests: a temporary root with etc/
// and tmp/, the RPC value types registered, every debug log line captured,
// the agent socket's path in the root, and the configuration edited in
// memory and read back from its file; the agent the servers run their calls
// on, with its stores in the root.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "intern/agent/agent.h"
#include "intern/agentrpc/rpc_access.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/models/config.h"
#include "intern/rpctypes/register.h"
#include "intern/testutil/log_capture.h"
#include "intern/testutil/testutil.h"

namespace palvenor::agentrpc::testing {

class RpcFixture : public ::testing::Test {
 protected:
  void SetUpRoot() {
    ::mkdir((tmp_.path() + "/etc").c_str(), 0755);
    ::mkdir((tmp_.path() + "/tmp").c_str(), 0755);
    paths::SetPathsRoot(tmp_.path());
    ASSERT_TRUE(rpctypes::RegisterTypes());
    log_.Start("debug", {});
    socket_ = tmp_.path() + "/tmp/palvenor-agent.sock";
    agent_ = std::make_shared<agent::Agent>(agent::AgentParts{.tunnel_id_port = 0});
    // A helper of the methods called directly by the test runs on it too.
    scope_ = std::make_unique<AgentScope>(*agent_);
  }

  template <typename F>
  void EditConfig(F f) {
    auto& mgr = agent_->config();
    std::unique_lock lock(mgr.Mutex());
    f(mgr.Instance());
    ASSERT_TRUE(mgr.SaveWhileLocked());
  }
  // What a later load of config.json gives.
  models::Config Stored() {
    models::Config c;
    EXPECT_TRUE(models::DecodeConfig(testutil::ReadFile(paths::GetPaths().ConfigFile), c));
    return c;
  }
  std::string Log() const { return log_.All(); }

  testutil::TempDir tmp_;
  testutil::LogCapture log_;
  std::string socket_;
  std::shared_ptr<agent::Agent> agent_;
  std::unique_ptr<AgentScope> scope_;
};

}  // namespace palvenor::agentrpc::testing
