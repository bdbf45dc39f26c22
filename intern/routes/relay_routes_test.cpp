/*
 * Checks the gateway lookup, the installing pass and the clean-up pass without touching a real
 * interface. Mesh supplies one configuration whose routes each stand for a different case, and
 * Table supplies the interface's routes and counts how often they are listed. The tests then
 * compare the commands run, the log lines and that count. Table has to run before sources_ or
 * listings_ is used, since it sets both.
 */
#include "intern/routes/relay_routes.h"

#include <gtest/gtest.h>

#include "intern/routes/test_support.h"

namespace palvenor::routes {
namespace {

// All four parameters are strings, so a wrong order compiles: node id, name, private DNS name,
// tunnel address.
models::Peer P(std::string id, std::string name, std::string dns, std::string ip) {
  models::Peer p;
  p.NodeID = std::move(id);
  p.Name = std::move(name);
  p.PrivateDNS = std::move(dns);
  p.SecureIP = std::move(ip);
  return p;
}

models::Config Mesh() {
  models::Config c;
  c.Wireguard.Peers = std::vector<models::Peer>{
      P("node-a", "office", "alpha.mesh.internal", "10.99.0.7"),
      P("node-b", "lab", "bravo.mesh.internal", ""),
      P("node-c", "OFFICE", "charlie.mesh.internal", "10.99.0.9"),
  };
  c.Wireguard.Servers = std::vector<models::Peer>{P("hub", "hub", "hub.mesh.internal", "10.99.0.1")};
  c.Routes.Enabled = true;
  c.Routes.Routes = std::vector<models::Route>{
      {.Dest = "example.com", .Gateway = "ALPHA", .ResolvedIPs = std::vector<std::string>{"203.0.113.7", "", "203.0.113.8/32"},
       .Enabled = true},
      {.Dest = "10.20.0.0/16", .Gateway = "office", .ResolvedIPs = std::vector<std::string>{"10.20.0.0/16"},
       .Enabled = true},
      {.Dest = "10.1.2.3/16", .Gateway = "node-c", .ResolvedIPs = std::vector<std::string>{"10.1.2.3/16"},
       .Enabled = true},
      {.Dest = "lab.example", .Gateway = "node-b", .ResolvedIPs = std::vector<std::string>{"192.0.2.1/32"},
       .Enabled = true},
      {.Dest = "nogw.example", .Gateway = "", .ResolvedIPs = std::vector<std::string>{"192.0.2.2/32"},
       .Enabled = true},
      {.Dest = "old.example", .Gateway = "node-a",
       .ResolvedIPs = std::vector<std::string>{"198.51.100.9", "203.0.113.8/32"}, .Enabled = false},
  };
  return c;
}

class RelayRoutesTest : public testing::RunnerFixture {
 protected:
  void Table(std::vector<std::string> table) {
    // The counter is made before the lambda, which copies the pointer: the test and every copy of
    // sources_ then share one count. A second call to Table starts again at zero.
    listings_ = std::make_shared<int>(0);
    sources_ = Sources{.list_routes = [table, n = listings_](const std::string&) -> Result<std::vector<std::string>> {
      ++*n;
      return table;
    }};
  }
  std::shared_ptr<int> listings_;
};

TEST_F(RelayRoutesTest, FindGatewaySecureIP) {
  const models::Config c = Mesh();
  struct Case {
    const char* gw;
    const char* want;
  };
  for (const Case& k : std::vector<Case>{{"NODE-A", "10.99.0.7"},
                                         {"Charlie.Mesh.Internal", "10.99.0.9"},
                                         {"office", "10.99.0.7"},  // first of two matches wins
                                         {"charlie", "10.99.0.9"},
                                         {"bravo", ""},            // a match without a tunnel address
                                         {"hub", ""},              // hub servers are not searched
                                         {"nobody", ""}}) {
    EXPECT_EQ(findGatewaySecureIP(c, k.gw), k.want) << k.gw;
  }
}

TEST_F(RelayRoutesTest, InstallsViaTheGatewayAndWarnsOncePerMissingGateway) {
  Table({"10.99.0.0/16", "203.0.113.8/32"});
  UpdateRelayRoutes(Mesh(), sources_);
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "ip route add 203.0.113.7/32 via 10.99.0.7 dev pwg0",
                         "ip route add 10.20.0.0/16 via 10.99.0.7 dev pwg0",
                         "ip route add 10.1.0.0/16 via 10.99.0.9 dev pwg0",
                     }));
  // One listing serves all four addresses that were checked.
  EXPECT_EQ(*listings_, 1);
  EXPECT_EQ(log_.Messages("W"), (std::vector<std::string>{"routes - route lab.example: gateway node-b not found in peers",
                                                          "routes - route nogw.example has no gateway configured"}));
  EXPECT_EQ(log_.With("installed 3 routes").size(), 1u);
  EXPECT_EQ(log_.With("route 203.0.113.8/32 already exists").size(), 1u);
  EXPECT_EQ(log_.With("route old.example -> node-a is disabled").size(), 1u);
  EXPECT_EQ(log_.With("installed route 10.1.0.0/16 via 10.99.0.9 dev pwg0").size(), 1u);
}

TEST_F(RelayRoutesTest, FailedAddIsLoggedAndTheRestGoesOn) {
  Table({});
  runner_->On({"ip", "route", "add", "203.0.113.7/32"}, [](const system::Command&) -> Result<system::CommandResult> {
    system::CommandResult r;
    r.exit_code = 2;
    r.err = "Error: Nexthop has invalid gateway.\n";
    return r;
  });
  UpdateRelayRoutes(Mesh(), sources_);
  EXPECT_EQ(Calls().size(), 4u);
  EXPECT_EQ(log_.With("failed to add route 203.0.113.7/32 via 10.99.0.7: failed to add route via gateway: exit status 2")
                .size(),
            1u);
  EXPECT_EQ(log_.With("installed 3 routes").size(), 1u);
}

TEST_F(RelayRoutesTest, FeatureOffRunsNothing) {
  // The table holds an address of the disabled route, which clean-up would delete if the feature
  // were on.
  Table({"198.51.100.9/32"});
  models::Config c = Mesh();
  c.Routes.Enabled = false;
  UpdateRelayRoutes(c, sources_);
  CleanupRoutes(c, sources_);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(*listings_, 0);
  // Only UpdateRelayRoutes logs the skip; CleanupRoutes returns silently, hence a single line for
  // two calls.
  EXPECT_EQ(log_.Messages("D"), std::vector<std::string>{"routes - feature disabled, skipping updates"});
}

TEST_F(RelayRoutesTest, CleanupRemovesOnlyDisabledRoutesThatExist) {
  // 203.0.113.8/32 also belongs to an enabled route and stays.
  Table({"198.51.100.9/32", "203.0.113.8/32", "203.0.113.7/32", "10.20.0.0/16"});
  CleanupRoutes(Mesh(), sources_);
  EXPECT_EQ(Calls(), std::vector<std::string>{"ip route delete 198.51.100.9/32 dev pwg0"});
  EXPECT_EQ(log_.With("removed route 198.51.100.9/32").size(), 1u);

  // Forgets the first pass's delete command, so the check below sees the second pass alone. The
  // disabled route's addresses are missing from the new table, so nothing is deleted.
  runner_->clear();
  Table({"10.20.0.0/16"});
  CleanupRoutes(Mesh(), sources_);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(RelayRoutesTest, UnlistableTableFallsBackToAskingIp) {
  sources_ = Sources{.list_routes = [](const std::string&) -> Result<std::vector<std::string>> {
    return Fail("netlink receive: no buffer space available");
  }};
  runner_->OnOutput({"ip", "route", "list", "dev", "pwg0"}, "203.0.113.7 via 10.99.0.7 proto static\n");
  models::Config c = Mesh();
  // Keeps the first route only. Its two non-empty addresses cost one ip query each, and just the
  // second leads to an add.
  c.Routes.Routes->resize(1);
  UpdateRelayRoutes(c, sources_);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"ip route list dev pwg0", "ip route list dev pwg0",
                                               "ip route add 203.0.113.8/32 via 10.99.0.7 dev pwg0"}));
}

}  // namespace
}  // namespace palvenor::routes
