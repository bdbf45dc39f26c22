// Host address and route tools against the real `ip` tool and kernel, each
// test inside its own throw-away namespaces.
#include <gtest/gtest.h>

#include <algorithm>

#include "intern/hostnet/hostaddr.h"
#include "intern/hostnet/routes_host.h"
#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::hostnet {
namespace {

// A failed assertion returns from this helper only; the test is marked as failed, but the caller
// runs on.
void Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto r = system::GetRunner().RunChecked(system::Command{.argv = args});
  ASSERT_TRUE(r) << system::CommandText(args) << ": " << r.error().text();
}

// A link "d0" (one end of a veth pair) with 198.51.100.2/24, up, and a
// default route over it.
void MakeDummy() {
  // A veth end has a carrier only while both ends are up. The address and the link must be in
  // place before the default route, since the kernel refuses a gateway it cannot reach.
  Ip({"link", "add", "d0", "type", "veth", "peer", "name", "d0p"});
  Ip({"link", "set", "d0p", "up"});
  Ip({"addr", "add", "198.51.100.2/24", "dev", "d0"});
  Ip({"link", "set", "d0", "up"});
  Ip({"route", "add", "default", "via", "198.51.100.1", "dev", "d0"});
}

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(HostRoutesSystemTest, AddTwiceDeleteMissingMissingDevice) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    MakeDummy();
    ASSERT_TRUE(IPRouteAdd("d0", "10.20.0.0/16"));
    // Adding the same route again must succeed, so callers need not ask first whether it exists.
    auto again = IPRouteAdd("d0", "10.20.0.0/16");
    EXPECT_TRUE(again) << again.error().text();
    EXPECT_TRUE(IPRouteExists("d0", "10.20.0.0/16"));
    // A bare address becomes a /32 route, which is the form the checks below look for.
    ASSERT_TRUE(IPRouteAdd("d0", "10.30.0.7"));
    EXPECT_TRUE(IPRouteExists("d0", "10.30.0.7/32"));
    ASSERT_TRUE(IPRouteAddVia("d0", "10.40.0.0/24", "198.51.100.9"));
    EXPECT_TRUE(IPRouteAddVia("d0", "10.40.0.0/24", "198.51.100.9"));

    auto listed = IPRoutesByIface("d0");
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_TRUE(Has(*listed, "0.0.0.0/0"));
    EXPECT_TRUE(Has(*listed, "10.20.0.0/16"));
    EXPECT_TRUE(Has(*listed, "10.30.0.7/32"));
    EXPECT_TRUE(Has(*listed, "10.40.0.0/24"));
    EXPECT_TRUE(Has(*listed, "198.51.100.0/24"));

    EXPECT_TRUE(IPRouteDelete("d0", "10.20.0.0/16"));
    EXPECT_FALSE(IPRouteExists("d0", "10.20.0.0/16"));
    auto missing = IPRouteDelete("d0", "10.20.0.0/16");
    EXPECT_TRUE(missing) << missing.error().text();

    // A missing device is an error when adding or listing, but deleting from it succeeds, as there
    // is no route left to remove.
    auto no_dev = IPRouteAdd("nodev0", "10.50.0.0/16");
    ASSERT_FALSE(no_dev);
    EXPECT_TRUE(no_dev.error().Is("interface not ready")) << no_dev.error().text();
    EXPECT_TRUE(IPRouteDelete("nodev0", "10.50.0.0/16"));
    EXPECT_FALSE(IPRoutesByIface("nodev0"));
  });
}

TEST(HostAddrSystemTest, AddressesAndDefaults) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    // Before MakeDummy the namespace has no default route, so the answers are the empty ones, and
    // no outbound address can be chosen.
    EXPECT_EQ(GetDefaultGateway(), "");
    EXPECT_FALSE(IsDefaultRoute());
    EXPECT_FALSE(GetAddressOutbound().valid());
    MakeDummy();
    EXPECT_EQ(GetDefaultGateway(), "198.51.100.1");
    EXPECT_TRUE(IsDefaultRoute());
    EXPECT_EQ(GetDefaultInterfaceName().value_or(""), "d0");
    auto rec = GetDefaultInterface();
    EXPECT_EQ(rec.name, "d0");
    EXPECT_EQ(rec.AddrText(), "198.51.100.2/24");
    EXPECT_EQ(rec.hardware_addr.size(), 6u);
    EXPECT_EQ(GetDefaultIP().String(), "198.51.100.2");
    EXPECT_EQ(GetDefaultNetwork(), (std::pair<std::string, std::string>{"198.51.100.0", "24"}));
    EXPECT_EQ(GetAddressOutbound().String(), "198.51.100.2");
    auto [lo, lo_err] = GetLoopbackInterfaceName();
    EXPECT_EQ(lo, "lo");
    EXPECT_TRUE(lo_err);

    // The link d1 is never set up; its addresses can be added and read all the same.
    Ip({"link", "add", "d1", "type", "veth", "peer", "name", "d1p"});
    auto none = GetAddress("d1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "interface d1 has no ip address");
    ASSERT_TRUE(AddAddress("d1", "10.8.0.5"));
    EXPECT_TRUE(AddAddress("d1", "10.8.0.5")) << "an address already present is no failure";
    EXPECT_EQ(GetAddress("d1").value_or(""), "10.8.0.5");
    EXPECT_FALSE(AddAddress("nodev1", "10.8.0.6"));
    DeleteAddress("d1", "10.8.0.5/32");
    EXPECT_FALSE(GetAddress("d1"));
    DeleteAddress("d1", "10.8.0.5/32");  // already gone: no failure reaches the caller
    EXPECT_FALSE(GetAddress("nodev1"));
  });
}

}  // namespace
}  // namespace palvenor::hostnet
