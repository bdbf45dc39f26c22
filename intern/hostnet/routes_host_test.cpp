/*
 * Checks the IPv4 route, address and default-route functions without touching the kernel's tables.
 * RoutesHostTest installs a recording runner, so `ip` commands are captured as text and answered
 * with canned output. DefaultRouteTest passes a lister that returns the routes held in the
 * fixture, and the waiting test adds a fake sleep. The broadcast cases need no fixture, as they
 * only turn one text into another.
 */
#include "intern/hostnet/routes_host.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "intern/hostnet/hostaddr.h"
#include "intern/hostnet/route_list.h"
#include "intern/system/runner.h"

namespace palvenor::hostnet {
namespace {

class RoutesHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::make_shared<system::RecordingRunner>();
    system::SetRunner(runner_);
  }
  // The runner is shared through SetRunner, so it is taken out again to keep canned answers away
  // from later tests.
  void TearDown() override { system::SetRunner(nullptr); }

  // Answers every command starting with `prefix` with output on standard
  // error, as `ip` prints its complaints.
  void FailWith(std::vector<std::string> prefix, std::string err) {
    // The handler returns a command that ran and exited with 2, not an error Result, so the code
    // under test gets to read its output. The text is captured by value because the handler runs
    // after FailWith has returned.
    runner_->On(std::move(prefix), [err](const system::Command&) -> Result<system::CommandResult> {
      system::CommandResult r;
      r.exit_code = 2;
      r.err = err;
      return r;
    });
  }

  std::shared_ptr<system::RecordingRunner> runner_;
};

// A refusal must happen before any command runs, so the test checks both the failed results and,
// at the end, the empty call record.
TEST_F(RoutesHostTest, RefusedArgumentsRunNothing) {
  // Covers the spellings of a default route, option-like words, a bare name, a prefix length above
  // 32, IPv6, and extra words after a valid address.
  const std::vector<std::string> bad_dests = {"default", "0/0",     "0.0.0.0/0", "0.0.0.0", "all",
                                              "any",     "-x",      "pwg0",      "10.0.0.0/33",
                                              "::/0",    "fd00::/64", "10.1.1.1 dev eth0"};
  for (const auto& d : bad_dests) {
    EXPECT_FALSE(IPRouteAdd("pwg0", d)) << d;
    EXPECT_FALSE(IPRouteAddVia("pwg0", d, "10.8.0.1")) << d;
    EXPECT_FALSE(IPRouteDelete("pwg0", d)) << d;
    EXPECT_FALSE(IPRouteExists("pwg0", d)) << d;
  }
  for (const auto& gw : {"default", "-x", "0.0.0.0", "host.example", "fd00::1", "255.255.255.255"}) {
    EXPECT_FALSE(IPRouteAddVia("pwg0", "10.9.0.0/16", gw)) << gw;
  }
  // "averyveryverylongname" has 21 characters, above the 15 that a Linux interface name can hold.
  for (const auto& iface : {"-x", "a b", "../x", "averyveryverylongname", "eth0:1"}) {
    EXPECT_FALSE(IPRouteAdd(iface, "10.9.0.0/16")) << iface;
  }
  for (const auto& a : {"default", "0/0", "-x", "0.0.0.0", "0.0.0.0/0", "10.0.0.1/0", "not-an-ip", "fd00::1"}) {
    EXPECT_FALSE(AddAddress("pwg0", a)) << a;
    // The call's result isn't looked at, so a refused delete shows only in the empty call record
    // below.
    DeleteAddress("pwg0", a);
  }
  // The streamed text is evaluated only when the check fails, so front() isn't called on an empty
  // list.
  EXPECT_TRUE(runner_->calls().empty()) << runner_->call_texts().front();
}

TEST_F(RoutesHostTest, EmptyArgumentsInOrder) {
  struct Case {
    std::string iface, dest, gw, want;
  };
  // Each row fills in one more argument than the last, which pins the order of the checks:
  // interface, then destination, then gateway.
  for (const auto& c : std::vector<Case>{{"", "", "x", "interface cannot be empty"},
                                         {"pwg0", "", "x", "subnet cannot be empty"},
                                         {"pwg0", "10.0.0.0/8", "", "gateway IP cannot be empty"}}) {
    auto st = IPRouteAddVia(c.iface, c.dest, c.gw);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
  }
  EXPECT_EQ(IPRouteAdd("", "").error().text(), "interface cannot be empty");
  EXPECT_EQ(IPRouteAdd("pwg0", "").error().text(), "subnet cannot be empty");
  EXPECT_EQ(IPRouteDelete("pwg0", "").error().text(), "subnet cannot be empty");
  EXPECT_TRUE(runner_->calls().empty());
}

// Commands without a canned answer succeed here, so the record shows exactly what would be run.
TEST_F(RoutesHostTest, CanonicalCommands) {
  ASSERT_TRUE(IPRouteAdd("pwg0", "10.8.0.5"));
  ASSERT_TRUE(IPRouteAddVia("pwg0", "192.168.10.0/24", "10.8.0.1"));
  ASSERT_TRUE(IPRouteDelete("pwg0", "10.9.0.0/16"));
  ASSERT_TRUE(AddAddress("pwg0", "10.8.0.5"));
  DeleteAddress("pwg0", "10.8.0.5/32");
  EXPECT_EQ(runner_->call_texts(), (std::vector<std::string>{
                                       "ip route add 10.8.0.5/32 dev pwg0",
                                       "ip route add 192.168.10.0/24 via 10.8.0.1 dev pwg0",
                                       "ip route delete 10.9.0.0/16 dev pwg0",
                                       "ip -4 addr add dev pwg0 10.8.0.5",
                                       "ip -4 addr del dev pwg0 10.8.0.5/32",
                                   }));
}

TEST_F(RoutesHostTest, AddOutcomes) {
  struct Case {
    std::string err;
    bool ok;
    std::string want;  // error text when !ok
  };
  for (const auto& c : std::vector<Case>{
           {"RTNETLINK answers: File exists\n", true, ""},
           {"Cannot find device \"pwg0\"\n", false, "interface not ready: exit status 2"},
           {"Error: Nexthop has invalid gateway.\n", false, "failed to add route: exit status 2"},
       }) {
    runner_->clear();
    // The prefix matches both kinds of add, since the "via" form also starts with "ip route add",
    // so one answer serves both calls below.
    FailWith({"ip", "route", "add"}, c.err);
    auto st = IPRouteAdd("pwg0", "10.9.0.0/16");
    EXPECT_EQ(st.has_value(), c.ok) << c.err;
    if (!c.ok) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
    }
    auto via = IPRouteAddVia("pwg0", "10.9.0.0/16", "10.8.0.1");
    EXPECT_EQ(via.has_value(), c.ok) << c.err;
    // The two adds word a general failure differently, so the table's text can't be reused for the
    // "via" form.
    if (!c.ok && c.want.starts_with("failed")) {
      EXPECT_EQ(via.error().text(), "failed to add route via gateway: exit status 2");
    }
    if (!c.ok && c.want.starts_with("interface")) {
      EXPECT_TRUE(via.error().Is("interface not ready"));
    }
  }
}

// Both "already gone" messages count as success; a permission error must still reach the caller.
TEST_F(RoutesHostTest, DeleteOutcomes) {
  struct Case {
    std::string err;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"RTNETLINK answers: No such process\n", true},
                                         {"Cannot find device \"pwg0\"\n", true},
                                         {"RTNETLINK answers: Operation not permitted\n", false}}) {
    // Each pass registers the same prefix again, so the newest answer has to win over the earlier
    // ones.
    FailWith({"ip", "route", "delete"}, c.err);
    auto st = IPRouteDelete("pwg0", "10.9.0.0/16");
    EXPECT_EQ(st.has_value(), c.ok) << c.err;
    if (!c.ok) {
      EXPECT_EQ(st.error().text(), "failed to delete route: exit status 2");
    }
  }
}

TEST_F(RoutesHostTest, ExistsReadsFirstField) {
  // The listing holds a host route without "/32", a link route and a gateway route, so both
  // spellings and the extra fields are exercised.
  runner_->OnOutput({"ip", "route", "list", "dev", "pwg0"},
                    "10.8.0.5 proto kernel scope link\n10.9.0.0/16 scope link\n192.168.1.0/24 via 10.8.0.1\n");
  EXPECT_TRUE(IPRouteExists("pwg0", "10.8.0.5/32"));
  EXPECT_TRUE(IPRouteExists("pwg0", "10.8.0.5"));
  EXPECT_TRUE(IPRouteExists("pwg0", "10.9.0.0/16"));
  EXPECT_TRUE(IPRouteExists("pwg0", "192.168.1.0/24"));
  EXPECT_FALSE(IPRouteExists("pwg0", "10.9.0.0/24"));
  EXPECT_FALSE(IPRouteExists("pwg0", "10.8.0.6"));
  EXPECT_FALSE(IPRouteExists("", "10.8.0.5"));
  EXPECT_FALSE(IPRouteExists("pwg0", ""));
  // This output still lists the destination, so the false answer has to come from the failed run
  // and not from the text.
  runner_->OnOutput({"ip", "route", "list"}, "10.8.0.5\n", 1);
  EXPECT_FALSE(IPRouteExists("pwg0", "10.8.0.5"));
}

// Two different messages report an address that is already assigned, and both count as success.
TEST_F(RoutesHostTest, AddAddressOutcomes) {
  FailWith({"ip", "-4", "addr", "add"}, "RTNETLINK answers: File exists\n");
  EXPECT_TRUE(AddAddress("pwg0", "10.8.0.5"));
  FailWith({"ip", "-4", "addr", "add"}, "Error: ipv4: Address already assigned.\n");
  EXPECT_TRUE(AddAddress("pwg0", "10.8.0.5"));
  FailWith({"ip", "-4", "addr", "add"}, "Cannot find device \"pwg0\"\n");
  auto st = AddAddress("pwg0", "10.8.0.5/16");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "add address 10.8.0.5/16 to pwg0 (Cannot find device \"pwg0\"): exit status 2");
  // Removal never fails towards the caller.
  FailWith({"ip", "-4", "addr", "del"}, "RTNETLINK answers: Cannot assign requested address\n");
  DeleteAddress("pwg0", "10.8.0.5/32");
}

// Builds a main-table unicast entry unless another table is given. The texts must parse, as the
// results are dereferenced unchecked; an empty via leaves the gateway unset.
KernelRoute Route(std::string dest, std::string via, std::string dev, uint32_t table = kMainTable) {
  KernelRoute r;
  r.dest = *IPPrefix::Parse(dest);
  if (!via.empty()) r.gateway = *IPAddr::Parse(via);
  r.dev = std::move(dev);
  r.table = table;
  r.type = kRouteUnicast;
  return r;
}

// The default-route readers over the route listing (the netlink dump
// itself is checked against the real tool in route_list_system_test).
class DefaultRouteTest : public ::testing::Test {
 protected:
  std::vector<KernelRoute> routes_;
  bool fail_ = false;
  int calls_ = 0;
  // The fields are read at call time, so a test can change routes_ or fail_ between calls. Other
  // families get an empty list even when fail_ is set, and every call is counted.
  const RouteLister lister_ = [this](int family) -> Result<std::vector<KernelRoute>> {
    ++calls_;
    if (family != AF_INET) return std::vector<KernelRoute>{};
    if (fail_) return Fail("netlink receive: Operation not permitted");
    return routes_;
  };
};

TEST_F(DefaultRouteTest, DefaultGatewayAndInterface) {
  struct Case {
    const char* name;
    std::vector<KernelRoute> routes;
    std::string gw;
    std::string dev;  // "" when GetDefaultInterfaceName fails
  };
  for (const auto& c : std::vector<Case>{
           {"gateway", {Route("0.0.0.0/0", "192.168.1.1", "eth0")}, "192.168.1.1", "eth0"},
           {"device only", {Route("0.0.0.0/0", "", "wg0")}, "", "wg0"},
           {"first of two", {Route("0.0.0.0/0", "10.0.0.1", "eth0"), Route("0.0.0.0/0", "10.0.0.2", "eth1")},
            "10.0.0.1", "eth0"},
           {"none", {}, "", ""},
           {"other table and links only",
            {Route("0.0.0.0/0", "10.0.0.9", "eth9", 100), Route("10.0.0.0/24", "", "eth0")}, "", ""},
       }) {
    routes_ = c.routes;
    EXPECT_EQ(GetDefaultGateway(lister_), c.gw) << c.name;
    auto dev = GetDefaultInterfaceName(lister_);
    if (c.dev.empty()) {
      ASSERT_FALSE(dev) << c.name;
      EXPECT_EQ(dev.error().text(), "interface name not found in command output");
    } else {
      ASSERT_TRUE(dev) << c.name;
      EXPECT_EQ(*dev, c.dev);
    }
    // A default route without a gateway still counts, as the wg0 case shows.
    EXPECT_EQ(IsDefaultRoute(lister_), !c.dev.empty()) << c.name;
  }
  // A failed listing keeps its cause only in the interface reader; the gateway reader returns ""
  // and the yes/no reader false, just as with no default route.
  fail_ = true;
  EXPECT_EQ(GetDefaultInterfaceName(lister_).error().text(),
            "failed to run command: netlink receive: Operation not permitted");
  EXPECT_EQ(GetDefaultGateway(lister_), "");
  EXPECT_FALSE(IsDefaultRoute(lister_));
}

TEST_F(DefaultRouteTest, WaitForNetworkTriesNPlusOne) {
  int sleeps = 0;
  const NetworkWait wait{.routes = lister_, .sleep = [&](std::chrono::milliseconds) { ++sleeps; }};
  EXPECT_FALSE(WaitForNetwork(0, wait));
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(calls_, 1);
  EXPECT_FALSE(WaitForNetwork(2, wait));
  // An argument of 2 means three tries, each followed by a sleep, even the last: 1 + 3 = 4.
  EXPECT_EQ(sleeps, 4);
  routes_ = {Route("0.0.0.0/0", "10.0.0.1", "eth0")};
  EXPECT_TRUE(WaitForNetwork(5, wait));
  // The routes are read before the first sleep, so a network that is already up costs no waiting.
  EXPECT_EQ(sleeps, 4);
}

TEST(BroadcastAddrTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{"10.1.2.3/24", "10.1.2.255"},
                                         {"10.8.0.0/16", "10.8.255.255"},
                                         {"10.8.0.5/32", "10.8.0.5"},
                                         {"0.0.0.0/0", "255.255.255.255"},
                                         {"fd00::1/64", ""},
                                         {"junk", ""}}) {
    EXPECT_EQ(BroadcastAddr(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace palvenor::hostnet
