// The services installed for the sync pass: forwarding reaches sysctl, the
// tables reach nft, the firewall's other operations stay with the earlier
// implementation, and uninstalling puts that back.
#include "cmd/palvenor/daemon/connectivity_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/palvenor/daemon/firewall_test_support.h"
#include "intern/paths/paths.h"
#include "intern/firewall/ip_forwarding.h"
#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor::daemon {
namespace {

using testing::CountingFirewall;

// Runs the real services over a recording runner and a counting fallback, so each call shows which
// of the two it reached.
TEST(ConnectivityServiceTest, StartAndStop) {
  testutil::ProcessPathsRoot();
  // Enabling forwarding also writes the sysctl drop-in, which is read back below, so its directory
  // is made first.
  std::filesystem::create_directories(std::filesystem::path(paths::GetPaths().SysctlDropIn).parent_path());
  auto runner = std::make_shared<system::RecordingRunner>();
  system::SetRunner(runner);
  auto counting = std::make_shared<CountingFirewall>(std::vector<std::string>{"fixed"});

  const ConnectivityServices services =
      StartConnectivityServices(connectivity::DefaultConnOps(), AbsentConnectivityOps(), counting);
  EXPECT_NE(dynamic_cast<DaemonConnectivity*>(services.connectivity.get()), nullptr);
  const auto& fw = services.firewall;
  ASSERT_NE(dynamic_cast<DaemonFirewall*>(fw.get()), nullptr);
  EXPECT_TRUE(fw->IPForwardingEnable(true));
  // The exact list also proves that no other command ran.
  EXPECT_EQ(runner->call_texts(), std::vector<std::string>{"sysctl -w net.ipv4.ip_forward=1"});
  EXPECT_EQ(testutil::ReadFile(paths::GetPaths().SysctlDropIn), firewall::kSysctlDropInText);
  EXPECT_EQ(counting->forwards, 0);
  // Drops the sysctl call, so the next comparison sees only the nft call.
  runner->clear();
  EXPECT_TRUE(fw->SetupFirewallLinux(false));
  EXPECT_EQ(runner->call_texts(), std::vector<std::string>{"nft -f -"}) << "the tables' removal";
  // The canned listing holds the filter table but not the NAT table, so verification must name
  // palvenor_nat as missing.
  runner->OnOutput({"nft", "list", "chains"}, "table ip palvenor_filter {\n}\n");
  EXPECT_EQ(fw->VerifyFirewallSetup().error().text(), "critical table 'palvenor_nat' is missing");
  EXPECT_EQ(counting->setups, 0);
  // "fixed" is the counting fallback's canned answer, which shows that this call was passed
  // through.
  EXPECT_EQ(fw->RepairForeignFirewalls(0, "pwg0", true), std::vector<std::string>{"fixed"});
  EXPECT_EQ(services.connectivity->ProxyPort(), 0) << "no proxy runs";

  StopConnectivityServices();
  // The runner is process-wide; without this, later tests would keep using the recording one.
  system::SetRunner(nullptr);
}

}  // namespace
}  // namespace palvenor::daemon
