// ICMP redirects on a tunnel interface with the real sysctl tool, inside a
// throw-away network namespace (the switches are per namespace).
#include <gtest/gtest.h>

#include "intern/firewall/send_redirects.h"
#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::firewall {
namespace {

std::string Switch(const std::string& scope) {
  return testutil::ReadFile("/proc/sys/net/ipv4/conf/" + scope + "/send_redirects");
}

TEST(SendRedirectsSystemTest, OffWhileRelayingAndRestoredAtShutdown) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    Redirects redirects;
    system::ProcessRunner runner;
    auto made = runner.Run({.argv = {"ip", "link", "add", "pwg0", "type", "veth", "peer", "name", "pwg0p"}});
    ASSERT_TRUE(made && made->ok()) << (made ? made->combined() : made.error().text());
    testutil::WriteFile("/proc/sys/net/ipv4/conf/all/send_redirects", "1\n");
    testutil::WriteFile("/proc/sys/net/ipv4/conf/pwg0/send_redirects", "1\n");

    ASSERT_TRUE(redirects.TunnelRedirectsOff("pwg0"));
    EXPECT_EQ(Switch("all"), "0\n");
    EXPECT_EQ(Switch("pwg0"), "0\n");
    // A later pass finds them off and keeps the first values for the restore.
    ASSERT_TRUE(redirects.TunnelRedirectsOff("pwg0"));

    ASSERT_TRUE(redirects.RestoreRedirects());
    EXPECT_EQ(Switch("all"), "1\n");
    EXPECT_EQ(Switch("pwg0"), "1\n");
    // Nothing left to restore.
    testutil::WriteFile("/proc/sys/net/ipv4/conf/all/send_redirects", "0\n");
    ASSERT_TRUE(redirects.RestoreRedirects());
    EXPECT_EQ(Switch("all"), "0\n");

    for (const char* bad : {"", "all", "default", "../x", "a b", "pwg0;x", "sixteen-chars-xx"}) {
      EXPECT_FALSE(redirects.TunnelRedirectsOff(bad)) << bad;
    }
    EXPECT_FALSE(redirects.TunnelRedirectsOff("nosuch0"));
  });
}

}  // namespace
}  // namespace palvenor::firewall
