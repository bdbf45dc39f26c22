#include "intern/agent/agent.h"

#include <gtest/gtest.h>

#include "intern/agent/sync_services.h"
#include "intern/alerts/webhooks.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/proxyowner/proxy_owner.h"
#include "intern/stores/alerts.h"
#include "intern/stores/app_state.h"
#include "intern/stores/conn_test_modes.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/vdevices.h"
#include "intern/testutil/testutil.h"

namespace palvenor::agent {
namespace {

// The parts an agent is given are the ones it hands out, the rest get their
// defaults, and its pass runs on them: a pass of a stopping agent ends
// before its first host step.
TEST(AgentTest, HandsOutItsPartsAndRunsThePassOnThem) {
  // Default stores are made on the paths: under a root of the test's.
  testutil::ProcessPathsRoot();
  const AgentStores stores = CompleteStores({});
  auto flags = std::make_shared<SyncFlags>();
  auto tunnel_id = std::make_shared<TunnelIDResponder>(0, stores);
  AgentParts parts{.flags = flags, .tunnel_id = tunnel_id};
  parts.stores = stores;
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
  EXPECT_EQ(&agent.config(), stores.config.get());
  EXPECT_EQ(&agent.peer_states(), stores.peer_states.get());
  EXPECT_EQ(&agent.signal_channel(), stores.signal_channel.get());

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

// Each agent owns its stores: two agents of default parts share none of
// them, not even the configuration manager's lock, and a store given from
// outside is the one the agent hands out while the others are its own.
TEST(AgentTest, OwnsItsStoresAndTakesTheGivenOnes) {
  testutil::ProcessPathsRoot();
  Agent a(AgentParts{.tunnel_id_port = 0});
  Agent b(AgentParts{.tunnel_id_port = 0});
  EXPECT_NE(&a.config(), &b.config());
  EXPECT_NE(&a.config().Mutex(), &b.config().Mutex());
  EXPECT_NE(&a.peer_states(), &b.peer_states());
  EXPECT_NE(&a.test_modes(), &b.test_modes());
  EXPECT_NE(&a.devices(), &b.devices());
  EXPECT_NE(&a.alerts(), &b.alerts());
  EXPECT_NE(&a.app_state(), &b.app_state());
  EXPECT_NE(&a.proxy_owner(), &b.proxy_owner());
  EXPECT_NE(&a.alert_sender(), &b.alert_sender());
  EXPECT_NE(&a.signal_channel(), &b.signal_channel());

  testutil::TempDir dir;
  auto states = std::make_shared<stores::PeerStateManager>(dir.file("peer-state.json"));
  auto devices = std::make_shared<stores::DevicesManager>(dir.file("vdevices.json"));
  AgentParts parts{.tunnel_id_port = 0};
  parts.stores.peer_states = states;
  parts.stores.devices = devices;
  Agent c(std::move(parts));
  EXPECT_EQ(&c.peer_states(), states.get());
  EXPECT_EQ(&c.devices(), devices.get());
  EXPECT_EQ(c.stores().peer_states, states);
  // The pass works on the same stores the agent hands out.
  EXPECT_EQ(c.context().stores.peer_states, states);
  EXPECT_EQ(c.context().stores.config, c.stores().config);
}

// The stores an agent makes itself live on the files of the paths' root
// (never the host's /etc), are loaded from them, and FlushStores puts the
// last change of the background savers on disk.
TEST(AgentTest, MadeStoresUseThePathsRootAndFlush) {
  testutil::ProcessPathsRoot();
  const auto& p = paths::GetPaths();
  {
    stores::PeerStateManager seed(p.PeerStateFile);
    seed.UpdatePeerState("seed.acme", {.ConnectStr = "seeded"});
    seed.Save();
    seed.Flush();
  }
  Agent agent(AgentParts{.tunnel_id_port = 0});
  EXPECT_EQ(agent.peer_states().path(), p.PeerStateFile);
  EXPECT_EQ(agent.alerts().path(), p.AlertsFile);
  EXPECT_EQ(agent.peer_states().GetPeerState("seed.acme").first.ConnectStr, "seeded");
  EXPECT_EQ(agent.config().role(), config::ConfigManager::Role::Daemon);

  agent.peer_states().UpdatePeerState("z.z", {.ConnectStr = "last"});
  agent.peer_states().Save();
  agent.alerts().AddAlert(stores::NewAlert());
  agent.FlushStores();
  EXPECT_NE(testutil::ReadFile(p.PeerStateFile).find("\"last\""), std::string::npos);
  EXPECT_NE(testutil::ReadFile(p.AlertsFile).find("\"_id\""), std::string::npos);
}

}  // namespace
}  // namespace palvenor::agent
