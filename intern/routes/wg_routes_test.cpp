/*
 * Runs WGRoutesUpdate against an invented mesh and a hand-written route table, then compares the
 * ip commands, log lines and printed text it leaves behind. Mesh builds the configuration, Use
 * wraps a snapshot, a table and a device answer into sources_, and the fixture records commands
 * instead of changing the table. A test therefore has to call Use, or fill sources_ itself, before
 * the update, and it describes the state after a pass by writing that table out by hand.
 */
#include "intern/routes/wg_routes.h"

#include <gtest/gtest.h>

#include "intern/routes/test_support.h"

namespace palvenor::routes {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

models::Peer PeerWith(std::string id, std::string allowed) {
  models::Peer p;
  p.NodeID = std::move(id);
  p.AllowedIPs = std::move(allowed);
  return p;
}

models::Route RouteOf(std::string dest, std::vector<std::string> ips, bool enabled) {
  models::Route r;
  r.Dest = std::move(dest);
  r.Gateway = "gw";
  r.ResolvedIPs = std::move(ips);
  r.Enabled = enabled;
  return r;
}

// A mesh with every kind of item: blank-padded and bare hub prefixes, a
// directly reached peer (the device routes it), a relayed peer (the device
// does not), default-route forms from a peer and a hub, and user routes.
models::Config Mesh() {
  models::Config c;
  c.Wireguard.Network = "10.99.0.0/16";
  c.Wireguard.Servers = std::vector<models::Peer>{PeerWith("hub1", "10.99.0.1, 10.98.0.0/24 ,,0/0"),
                                                  PeerWith("hub2", "10.97.0.0/24")};
  c.Wireguard.Peers = std::vector<models::Peer>{PeerWith("direct", " 10.99.0.5"),
                                                PeerWith("relayed", "10.99.0.6/32"),
                                                PeerWith("greedy", "0.0.0.0/0"),
                                                PeerWith("sloppy", "10.99.7.7/16")};
  c.Routes.Enabled = true;
  c.Routes.Routes = std::vector<models::Route>{RouteOf("example.com", {"203.0.113.7/32", ""}, true),
                                               RouteOf("old.example", {"198.51.100.9"}, false)};
  return c;
}

class WGRoutesTest : public testing::RunnerFixture {
 protected:
  void Use(models::Config snap, std::vector<std::string> table,
           Result<std::vector<IPPrefix>> device = std::vector<IPPrefix>{}) {
    // The table and the counter sit behind shared pointers that the listing lambda captures, so
    // the test can read the count afterwards. Each call to Use starts again at zero listings.
    table_ = std::make_shared<std::vector<std::string>>(std::move(table));
    listings_ = std::make_shared<int>(0);
    sources_ = Sources{
        .config_snapshot = [snap = std::make_shared<const models::Config>(std::move(snap))] { return snap; },
        .device_allowed_ips = [device](const std::string&) { return device; },
        .list_routes =
            [t = table_, n = listings_](const std::string& iface) -> Result<std::vector<std::string>> {
          // The expectation runs inside the source itself, so a pass that asks for another
          // interface fails even when its commands look right.
          EXPECT_EQ(iface, "pwg0");
          ++*n;
          return *t;
        },
        .own_address = [](const std::string&) -> Result<std::string> { return std::string("10.99.0.2"); },
    };
  }
  std::shared_ptr<std::vector<std::string>> table_;
  std::shared_ptr<int> listings_;
};

std::vector<IPPrefix> Nets(std::initializer_list<const char*> texts) {
  std::vector<IPPrefix> out;
  for (const char* t : texts) out.push_back(*IPPrefix::Parse(t));
  return out;
}

TEST_F(WGRoutesTest, NoHubServersDoesNothing) {
  models::Config c = Mesh();
  c.Wireguard.Servers = std::vector<models::Peer>{};
  // The table holds a stray on purpose: with no hub the update has to return before the listing,
  // so not even this route is deleted.
  Use(c, {"172.16.0.0/24"});
  WGRoutesUpdate(c, sources_);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(*listings_, 0);
  EXPECT_EQ(log_.Messages("D"), std::vector<std::string>{"wireguard - No WireGuard servers in config file yet"});
}

TEST_F(WGRoutesTest, AddsWhatIsKeptDeletesStraysProtectsDefaults) {
  const models::Config c = Mesh();
  // The device routes the direct peer, a gateway's extra prefix and an
  // IPv6 prefix (ignored: these are IPv4 routes).
  Use(c,
      {"10.99.0.0/16", "0.0.0.0/0", "10.99.0.6/32", "172.16.5.0/24", "203.0.113.7/32", "198.51.100.9/32",
       "10.99.0.2/32", "10.99.255.255/32", "192.0.2.0/24"},
      Nets({"10.99.0.5/32", "192.0.2.0/24", "fd00::/64"}));
  CaptureStdout();
  WGRoutesUpdate(c, sources_);
  const std::string out = GetCapturedStdout();
  // One line comes from the first hub's 0/0 and one from the greedy peer. Building the keep-set
  // prints nothing, or the count would be higher.
  EXPECT_EQ(out, "Skipping default route\nSkipping default route\n");
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "ip route add 10.99.0.1/32 dev pwg0",
                         "ip route add 10.98.0.0/24 dev pwg0",
                         "ip route add 10.99.0.5/32 dev pwg0",
                         "ip route delete 10.99.0.6/32 dev pwg0",
                         "ip route delete 172.16.5.0/24 dev pwg0",
                         "ip route delete 198.51.100.9/32 dev pwg0",
                     }));
  EXPECT_EQ(*listings_, 1);
  EXPECT_EQ(log_.Messages("W"),
            std::vector<std::string>{"wireguard - routes - pwg0 - skipping deletion of default route '0.0.0.0/0'"});
  auto debug = log_.Messages("D");
  EXPECT_NE(std::find(debug.begin(), debug.end(), "wireguard - routes - pwg0 - found 9 routes on interface"),
            debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "wireguard - routes - pwg0 - deleting unneeded route 172.16.5.0/24"),
            debug.end());
}

TEST_F(WGRoutesTest, SteadyStateRunsNoCommand) {
  const models::Config c = Mesh();
  // The end state of the pass above, with the listing's own forms.
  Use(c,
      {"10.99.0.0/16", "0.0.0.0/0", "10.99.0.1/32", "10.98.0.0/24", "10.99.0.5/32", "203.0.113.7/32",
       "10.99.0.2/32", "192.0.2.0/24"},
      Nets({"10.99.0.5/32", "192.0.2.0/24"}));
  CaptureStdout();
  WGRoutesUpdate(c, sources_);
  GetCapturedStdout();
  EXPECT_TRUE(Calls().empty()) << ::testing::PrintToString(Calls());
  // The default route still gets its warning on every pass.
  EXPECT_EQ(log_.Messages("W").size(), 1u);
}

TEST_F(WGRoutesTest, KeepSetComesFromTheFreshSnapshot) {
  models::Config passed = Mesh();
  models::Config snap = Mesh();
  // The user route was disabled after the caller copied its record, and
  // routes as a whole are off in a third case.
  (*snap.Routes.Routes)[0].Enabled = false;
  // The passed record still has the user route enabled, so the delete below can only come from
  // reading the snapshot.
  Use(snap, {"10.99.0.0/16", "203.0.113.7/32"});
  CaptureStdout();
  WGRoutesUpdate(passed, sources_);
  GetCapturedStdout();
  auto calls = Calls();
  // The test searches for one command instead of comparing the full list, because the missing hub
  // prefixes are added in the same pass.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ip route delete 203.0.113.7/32 dev pwg0"), calls.end());

  // Without the clear, the delete recorded by the first pass would satisfy the second check as
  // well.
  runner_->clear();
  snap = Mesh();
  // The single route stays enabled here. The switch for routes as a whole must be enough to drop
  // it from the keep-set.
  snap.Routes.Enabled = false;
  Use(snap, {"10.99.0.0/16", "203.0.113.7/32"});
  CaptureStdout();
  WGRoutesUpdate(passed, sources_);
  GetCapturedStdout();
  calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ip route delete 203.0.113.7/32 dev pwg0"), calls.end());
}

TEST_F(WGRoutesTest, FailedListingChangesNothing) {
  const models::Config c = Mesh();
  sources_ = Sources{
      .config_snapshot = [c = std::make_shared<const models::Config>(c)] { return c; },
      .device_allowed_ips = [](const std::string&) { return std::vector<IPPrefix>{}; },
      .list_routes = [](const std::string&) -> Result<std::vector<std::string>> { return Fail("Link not found"); },
      .own_address = [](const std::string&) -> Result<std::string> { return Fail("no address"); },
  };
  CaptureStdout();
  WGRoutesUpdate(c, sources_);
  GetCapturedStdout();
  // A failed listing must not be taken for an empty table, which would lead to adds for the mesh
  // network and the hub prefixes.
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(log_.With("error getting routes: Link not found").size(), 1u);
}

TEST_F(WGRoutesTest, UnreadableDeviceOnlyShrinksTheKeepSet) {
  const models::Config c = Mesh();
  Use(c, {"10.99.0.0/16", "10.99.0.5/32", "10.99.0.1/32"}, Fail("no such device"));
  CaptureStdout();
  WGRoutesUpdate(c, sources_);
  GetCapturedStdout();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"ip route add 10.98.0.0/24 dev pwg0",
                                               "ip route delete 10.99.0.5/32 dev pwg0"}));
  EXPECT_EQ(log_.With("wireguard - routes - failed to get WireGuard peers for route cleanup: no such device").size(),
            1u);
}

TEST_F(WGRoutesTest, EmptyNetworkAddsNothingForIt) {
  models::Config c = Mesh();
  c.Wireguard.Network.clear();
  // The snapshot still names the network: its route stays, none is added.
  Use(Mesh(), {"10.99.0.0/16"}, Nets({"10.99.0.5/32"}));
  CaptureStdout();
  WGRoutesUpdate(c, sources_);
  GetCapturedStdout();
  for (const auto& call : Calls()) EXPECT_EQ(call.find("10.99.0.0/16"), std::string::npos) << call;
  // Neither names it: the route is a stray.
  runner_->clear();
  Use(c, {"10.99.0.0/16"}, Nets({"10.99.0.5/32"}));
  CaptureStdout();
  WGRoutesUpdate(c, sources_);
  GetCapturedStdout();
  auto calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ip route delete 10.99.0.0/16 dev pwg0"), calls.end());
}

}  // namespace
}  // namespace palvenor::routes
