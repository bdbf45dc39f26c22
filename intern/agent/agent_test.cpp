#include "intern/agent/agent.h"

#include <gtest/gtest.h>

#include "intern/agent/sync_services.h"
#include "intern/testutil/testutil.h"

namespace palvenor::agent {
namespace {

// The parts an agent is given are the ones it hands out, the rest get their
// defaults, and its pass runs on them: a pass of a stopping agent ends
// before its first host step.
TEST(AgentTest, HandsOutItsPartsAndRunsThePassOnThem) {
  // Default parts reach the process's stores: under a root of the test's.
  testutil::ProcessPathsRoot();
  auto flags = std::make_shared<SyncFlags>();
  auto tunnel_id = std::make_shared<TunnelIDResponder>(0);
  AgentParts parts{.flags = flags, .tunnel_id = tunnel_id};
  int internet_checks = 0;
  parts.deps.internet_up = [&] {
    ++internet_checks;
    return false;
  };
  Agent agent(std::move(parts));
  EXPECT_EQ(agent.flags(), flags);
  EXPECT_EQ(agent.context().flags, flags);
  EXPECT_EQ(agent.tunnel_id(), tunnel_id);
  ASSERT_NE(agent.tunnel(), nullptr);
  ASSERT_NE(agent.firewall(), nullptr);
  ASSERT_NE(agent.connectivity(), nullptr);
  EXPECT_EQ(agent.context().firewall, agent.firewall());
  EXPECT_TRUE(agent.conn_ops().tunnel_ping);

  flags->agent_stopping = true;
  auto st = agent.RunPass();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kSyncStopping);
  EXPECT_EQ(internet_checks, 0);
}

// Every agent of default parts has its own flags and responder.
TEST(AgentTest, DefaultPartsAreItsOwn) {
  testutil::ProcessPathsRoot();
  Agent a(AgentParts{.tunnel_id_port = 0});
  Agent b(AgentParts{.tunnel_id_port = 0});
  ASSERT_NE(a.flags(), nullptr);
  EXPECT_NE(a.flags(), b.flags());
  ASSERT_NE(a.tunnel_id(), nullptr);
  EXPECT_NE(a.tunnel_id(), b.tunnel_id());
}

}  // namespace
}  // namespace palvenor::agent
