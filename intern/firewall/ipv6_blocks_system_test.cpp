// The IPv6 blocks against the real `ip` tool in throw-away namespaces.
#include <gtest/gtest.h>

#include "intern/firewall/ipv6_blocks.h"
#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::firewall {
namespace {

std::string Show6() {
  auto r = system::ProcessRunner().Run(system::Command{.argv = {"ip", "-6", "route", "show", "table", "main"}});
  return r ? r->out : "";
}

TEST(IPv6BlocksSystemTest, ReconcileListAndRemove) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    auto& run = system::GetRunner();
    // A blocking route of another protocol is none of ours.
    ASSERT_TRUE(run.RunChecked({.argv = {"ip", "-6", "route", "add", "unreachable", "2001:db8:ff::/48"}}));

    ASSERT_TRUE(SetIPv6Blocks({"2001:db8:1::/48", "fd00::5/128"})) << Show6();
    auto listed = ListIPv6Blocks();
    ASSERT_TRUE(listed) << listed.error().text();
    std::sort(listed->begin(), listed->end());
    EXPECT_EQ(*listed, (std::vector<std::string>{"2001:db8:1::/48", "fd00::5"}));

    // The same list again changes nothing, a shorter one removes the rest.
    auto spy = std::make_shared<system::RecordingRunner>();
    auto real = std::make_shared<system::ProcessRunner>();
    spy->On({}, [real](const system::Command& c) { return real->Run(c); });
    system::SetRunner(spy);
    ASSERT_TRUE(SetIPv6Blocks({"fd00::5", "2001:db8:1::/48"}));
    EXPECT_TRUE(spy->calls().empty()) << "the listing is netlink; nothing to change starts nothing";
    ASSERT_TRUE(SetIPv6Blocks({"2001:db8:1::/48"}));
    EXPECT_EQ(*ListIPv6Blocks(), std::vector<std::string>{"2001:db8:1::/48"});
    ASSERT_TRUE(SetIPv6Blocks({}));
    EXPECT_TRUE(ListIPv6Blocks()->empty());
    EXPECT_NE(Show6().find("unreachable 2001:db8:ff::/48"), std::string::npos) << Show6();
    system::SetRunner(nullptr);
  });
}

}  // namespace
}  // namespace palvenor::firewall
