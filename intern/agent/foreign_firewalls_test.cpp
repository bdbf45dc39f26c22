// The daemon's foreign-firewall service: the doctor's findings in the sync
// pass's terms, with a recording runner in place of nft.
#include "intern/agent/foreign_firewalls.h"

#include <gtest/gtest.h>

#include "intern/doctor/deps.h"
#include "intern/system/runner.h"

namespace palvenor::agent {
namespace {

TEST(ForeignFirewallsTest, FindingsCarryTheirDescriptions) {
  auto runner = std::make_shared<system::RecordingRunner>();
  system::SetRunner(runner);
  const std::string nft = doctor::nftPath();
  runner->OnOutput({nft, "-j", "list", "ruleset"},
                   R"({"nftables": [{"chain": {"family": "inet", "table": "filter", "name": "input",
                       "hook": "input", "policy": "drop"}}]})");
  runner->OnOutput({nft, "list", "table", "inet", "filter"},
                   "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy drop;\n"
                   "\t\tudp dport 51820 accept\n\t}\n}\n");
  firewall::Firewall fw({.runner = runner, .foreign = DoctorForeignFirewalls()});
  auto blocks = fw.CheckInboundFirewall(51820, "pwg0");
  system::SetRunner(nullptr);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_TRUE((*blocks)[0].PortOK);
  EXPECT_FALSE((*blocks)[0].IfaceOK);
  EXPECT_EQ((*blocks)[0].String(), "inet filter input: policy drop, no accept for wg interface");

  // A firewall given no checks of other firewalls finds nothing.
  firewall::Firewall bare({.runner = runner});
  auto none = bare.CheckInboundFirewall(51820, "pwg0");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace palvenor::agent
