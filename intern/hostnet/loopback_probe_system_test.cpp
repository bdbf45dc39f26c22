// The loopback probe inside a namespace whose outbound address is
// 198.51.100.2 (a veth pair within the namespace, default route through it).
#include "intern/hostnet/loopback_probe.h"

#include <gtest/gtest.h>

#include "intern/hostnet/hostaddr.h"
#include "intern/hostnet/reach.h"
#include "intern/hostnet/testing/netns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::hostnet {
namespace {

using namespace std::chrono_literals;
using palvenor::testing::EnterNetNS;
using palvenor::testing::NetNS;

TEST(ProbeLoopbackPath, TrueNormallyFalseAfterTwoLosses) {
  PALVENOR_REQUIRE_ROOT();
  NetNS ns("loopprobe");
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_TRUE(ns.RunAll({{"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
                         {"ip", "addr", "add", "198.51.100.2/24", "dev", "v0"},
                         {"ip", "link", "set", "v0", "up"},
                         {"ip", "link", "set", "v1", "up"},
                         {"ip", "route", "add", "default", "via", "198.51.100.1", "dev", "v0"}}));
  EnterNetNS in(ns.name());
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(GetAddressOutbound().String(), "198.51.100.2");

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ProbeLoopbackPath());
  // An answered probe returns before its two 200 ms waits have run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 350ms);

  auto dropped = ns.RunAll({{"nft", "add", "table", "ip", "t"},
                            {"nft", "add", "chain", "ip", "t", "in",
                             "{ type filter hook input priority 0 ; policy accept ; }"},
                            {"nft", "add", "rule", "ip", "t", "in", "ip", "saddr", "198.51.100.2", "ip", "daddr",
                             "127.0.0.1", "meta", "l4proto", "udp", "drop"}});
  ASSERT_TRUE(dropped) << dropped.error().text();
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ProbeLoopbackPath());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 380ms);
  EXPECT_LT(took, 1500ms);
}

TEST(ProbeLoopbackPath, NothingToTestWithoutADefaultRoute) {
  PALVENOR_REQUIRE_ROOT();
  NetNS ns("loopprobe-noroute");
  ASSERT_TRUE(ns.ok()) << ns.error();
  EnterNetNS in(ns.name());
  ASSERT_TRUE(in.ok());
  EXPECT_FALSE(GetAddressOutbound().valid());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ProbeLoopbackPath());
  // No probe is sent, so no 200 ms wait starts.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 350ms);
}

}  // namespace
}  // namespace palvenor::hostnet

namespace palvenor::hostnet {
namespace {

TEST(PingFastSystem, RealPingInsideANamespace) {
  PALVENOR_REQUIRE_ROOT();
  NetNS ns("ping");
  ASSERT_TRUE(ns.ok()) << ns.error();
  EnterNetNS in(ns.name());
  ASSERT_TRUE(in.ok());
  auto up = PingFast("127.0.0.1");
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_TRUE(*up);
  // No route to the address: ping fails and its failure is the error.
  auto down = PingFast("198.51.100.9");
  EXPECT_FALSE(down);
}

}  // namespace
}  // namespace palvenor::hostnet
