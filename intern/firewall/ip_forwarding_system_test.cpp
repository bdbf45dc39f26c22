// IP forwarding with the real sysctl tool, in throw-away namespaces: the
// switch is per network namespace, and /etc/sysctl.d is a private tmpfs.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "intern/paths/paths.h"
#include "intern/firewall/ip_forwarding.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::firewall {
namespace {

TEST(IPForwardingSystemTest, SwitchesOnAndPersists) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    paths::SetPathsRoot("");
    ASSERT_EQ(::mount("tmpfs", "/etc/sysctl.d", "tmpfs", 0, "mode=0755"), 0) << "private /etc/sysctl.d";
    ASSERT_EQ(paths::GetPaths().SysctlDropIn, "/etc/sysctl.d/90-palvenor.conf");
    testutil::WriteFile("/proc/sys/net/ipv4/ip_forward", "0\n");
    system::ProcessRunner runner;
    auto before = IsIPForwardingEnabled(runner);
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_FALSE(*before);

    auto [on, st] = IPForwardingEnable(runner, paths::GetPaths().SysctlDropIn, true);
    EXPECT_TRUE(on);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(testutil::ReadFile("/proc/sys/net/ipv4/ip_forward"), "1\n");
    EXPECT_EQ(testutil::ReadFile("/etc/sysctl.d/90-palvenor.conf"), kSysctlDropInText);
    EXPECT_TRUE(IPForwardingEnable(runner, paths::GetPaths().SysctlDropIn, false).first);
  });
}

}  // namespace
}  // namespace palvenor::firewall
