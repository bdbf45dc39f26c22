// The services installed for the sync pass: the daemon's one firewall is
// handed on, its forwarding reaches sysctl and its tables reach nft.
#include "intern/agent/connectivity_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "intern/paths/paths.h"
#include "intern/firewall/ip_forwarding.h"
#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor::agent {
namespace {

TEST(ConnectivityServiceTest, StartAndStop) {
  testutil::ProcessPathsRoot();
  std::filesystem::create_directories(std::filesystem::path(paths::GetPaths().SysctlDropIn).parent_path());
  auto runner = std::make_shared<system::RecordingRunner>();
  system::SetRunner(runner);

  // The daemon's firewall: the process's paths and runner, an agent's stores.
  const AgentStores stores = CompleteStores({});
  const std::shared_ptr<firewall::Firewall> daemon_fw = NewDaemonFirewall(stores);
  const ConnectivityServices services =
      StartConnectivityServices(connectivity::DefaultConnOps(), AbsentConnectivityOps(), daemon_fw, stores);
  EXPECT_NE(dynamic_cast<DaemonConnectivity*>(services.connectivity.get()), nullptr);
  const auto& fw = services.firewall;
  ASSERT_EQ(fw.get(), daemon_fw.get()) << "the one firewall is handed on";
  EXPECT_TRUE(fw->IPForwardingEnable(true));
  EXPECT_EQ(runner->call_texts(), std::vector<std::string>{"sysctl -w net.ipv4.ip_forward=1"});
  EXPECT_EQ(testutil::ReadFile(paths::GetPaths().SysctlDropIn), firewall::kSysctlDropInText);
  runner->clear();
  EXPECT_TRUE(fw->SetupFirewallLinux(false));
  EXPECT_EQ(runner->call_texts(), std::vector<std::string>{"nft -f -"}) << "the tables' removal";
  runner->OnOutput({"nft", "list", "chains"}, "table ip palvenor_filter {\n}\n");
  EXPECT_EQ(fw->VerifyFirewallSetup().error().text(), "critical table 'palvenor_nat' is missing");
  EXPECT_EQ(services.connectivity->ProxyPort(), 0) << "no proxy runs";

  StopConnectivityServices(*stores.proxy_owner);
  system::SetRunner(nullptr);
}

}  // namespace
}  // namespace palvenor::agent
