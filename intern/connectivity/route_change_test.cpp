// Gateway route changes against an in-memory device and the recording
// command runner.
#include "intern/connectivity/route_change.h"

#include <gtest/gtest.h>

#include "intern/connectivity/wg_apply_test_support.h"
#include "intern/routes/ipv6_stopgap.h"

namespace palvenor::connectivity {
namespace {

using testing::KeyText;
using Strings = std::vector<std::string>;

// Device writes, commands and IPv6 refreshes are all recorded in memory, so a test can check the
// three effects of ApplyRouteChange separately: the peer's allowed IPs, the ip commands run and
// the number of refreshes.
class RouteChangeTest : public testing::WgApplyTest {
 protected:
  void SetUp() override {
    WgApplyTest::SetUp();
    routes::StopgapOps ops;
    // UpdateIPv6Blocks ends in a call here, so the counter shows whether ApplyRouteChange reached
    // its last step.
    ops.apply = [this](const Strings& prefixes) {
      ++ipv6_refreshes_;
      last_blocks_ = prefixes;
      return Status{};
    };
    ops.lookup = [](const std::string&) -> Result<Strings> { return Strings{"2001:db8::5"}; };
    ops.local_addrs = [] { return Strings{}; };
    ops.probe = [](const std::string&) { return routes::ProbeResult{.code = routes::kProbeRefused}; };
    routes::SetStopgapOps(ops);
  }
  void TearDown() override {
    // The apply hook holds a pointer to this fixture, so it must be gone before the fixture is
    // destroyed.
    routes::SetStopgapOps({});
    WgApplyTest::TearDown();
  }

  // Built anew on each call, so a case may change its copy freely. office is a plain gateway,
  // relay is relay host and gateway at once, and pc is neither, which covers the branches of
  // ApplyRouteChange and the extra network of a relay host.
  static models::Config Mesh() {
    models::Config c;
    c.Wireguard.Network = "10.77.0.0/24";
    c.Wireguard.Peers = std::vector<models::Peer>{
        {.NodeID = "acme.bob.gw", .Name = "office", .PrivateDNS = "gw1.mesh.local", .PublicKey = KeyText(1),
         .SecureIP = "10.77.0.9", .NetworkGateway = true},
        {.NodeID = "acme.ops.r1", .Name = "relay", .PublicKey = KeyText(2), .SecureIP = "10.77.0.2",
         .RelayHost = true, .NetworkGateway = true},
        {.NodeID = "acme.bob.pc", .Name = "pc", .PublicKey = KeyText(3), .SecureIP = "10.77.0.4"},
    };
    c.Routes.Enabled = true;
    c.Routes.Gateway = "acme.bob.gw";
    c.Routes.Routes = std::vector<models::Route>{
        {.Dest = "a", .Gateway = "acme.bob.gw", .ResolvedIPs = Strings{"192.0.2.5", "198.51.100.7/32"},
         .Enabled = true},
        {.Dest = "b", .Gateway = "office", .ResolvedIPs = Strings{"192.0.2.5"}, .Enabled = true},
        {.Dest = "other case", .Gateway = "OFFICE", .ResolvedIPs = Strings{"192.0.2.66"}, .Enabled = true},
        {.Dest = "disabled", .Gateway = "acme.bob.gw", .ResolvedIPs = Strings{"192.0.2.77"}, .Enabled = false},
        {.Dest = "default gateway", .Gateway = "", .ResolvedIPs = Strings{"192.0.2.88"}, .Enabled = true},
        {.Dest = "via relay", .Gateway = "relay", .ResolvedIPs = Strings{"203.0.113.0/24", "10.77.0.0/24"},
         .Enabled = true},
    };
    return c;
  }

  int ipv6_refreshes_ = 0;
  Strings last_blocks_;
};

TEST_F(RouteChangeTest, Table) {
  // Every enabled route the office carries by the one gateway rule: a (by
  // node id) and b (by name) share 192.0.2.5, listed once; "other case" and
  // "default gateway" count too.
  const Strings office_ips{"10.77.0.9/32", "192.0.2.5/32", "192.0.2.66/32", "192.0.2.88/32", "198.51.100.7/32"};
  // A field that a case leaves out is still checked: empty calls means that no command may run,
  // and empty device would mean no allowed IPs at all. The cases therefore give device even where
  // an error is expected, as the untouched 10.99.0.x address.
  struct Case {
    const char* name;
    std::string gateway;
    std::function<void(models::Config&)> change;  // of the mesh above
    Strings added, removed;
    // Empty output means that no address has a kernel route yet, so each one added leads to a list
    // command and an add command.
    std::string route_list;  // `ip route list dev pwg0` output
    bool add_fails = false;
    bool device_gone = false;
    std::string error;          // "" for success
    int key = 1;                // the device peer to check
    Strings device;             // its allowed IPs afterwards (sorted)
    // The list command shows up once for each added address, as existence is checked address by
    // address: two additions give list, add, list, add.
    Strings calls;              // every command run, in order
    Strings lines;              // log lines that must appear
    Strings absent_lines = {};  // and must not
  } cases[] = {
      {.name = "add by node id",
       .gateway = "acme.bob.gw",
       .added = {"192.0.2.5"},
       .device = office_ips,
       .calls = {"ip route list dev pwg0", "ip route add 192.0.2.5/32 dev pwg0"},
       .lines = {"[T] conn - Added system route: 192.0.2.5 dev pwg0",
                 "[I] routes - Applied route changes for gateway office: +1/-0 IPs"}},
      {.name = "add by name: the same routes as by node id",
       .gateway = "office",
       .added = {"192.0.2.5", "198.51.100.7/32"},
       .device = office_ips,
       .calls = {"ip route list dev pwg0", "ip route add 192.0.2.5/32 dev pwg0", "ip route list dev pwg0",
                 "ip route add 198.51.100.7/32 dev pwg0"},
       .lines = {"Applied route changes for gateway office: +2/-0 IPs"}},
      {.name = "unknown gateway",
       .gateway = "nope",
       .added = {"192.0.2.5"},
       .error = "gateway peer not found: nope",
       .device = {"10.99.0.1/32"}},
      {.name = "gateway named in another letter case",
       .gateway = "Office",
       .removed = {"192.0.2.5"},
       .device = office_ips,
       .calls = {"ip route delete 192.0.2.5/32 dev pwg0"},
       .lines = {"Applied route changes for gateway office: +0/-1 IPs"}},
      {.name = "gateway named by the first label of its DNS name",
       .gateway = "GW1",
       .device = office_ips,
       .lines = {"Applied route changes for gateway office: +0/-0 IPs"}},
      {.name = "gateway named by its DNS name",
       .gateway = "gw1.mesh.local",
       .added = {"192.0.2.88"},
       .device = office_ips,
       .calls = {"ip route list dev pwg0", "ip route add 192.0.2.88/32 dev pwg0"}},
      {.name = "no longer a gateway: clean-up drops every route it carried",
       .gateway = "acme.bob.gw",
       .change = [](models::Config& c) { (*c.Wireguard.Peers)[0].NetworkGateway = false; },
       .removed = {"192.0.2.5"},
       .device = {"10.77.0.9/32"},
       .calls = {"ip route delete 192.0.2.5/32 dev pwg0"},
       .lines = {"[I] routes - cleaning up routes via office (no longer a gateway)"}},
      {.name = "no default gateway: a route without its own gateway goes nowhere",
       .gateway = "acme.bob.gw",
       .change = [](models::Config& c) { c.Routes.Gateway.clear(); },
       .device = {"10.77.0.9/32", "192.0.2.5/32", "192.0.2.66/32", "198.51.100.7/32"}},
      {.name = "not a gateway with added addresses",
       .gateway = "pc",
       .added = {"192.0.2.5"},
       .removed = {"192.0.2.6"},
       .error = "peer pc is not a NetworkGateway",
       .key = 3,
       .device = {"10.99.0.3/32"}},
      {.name = "not a gateway, clean-up only",
       .gateway = "acme.bob.pc",
       .removed = {"192.0.2.5", ""},
       .key = 3,
       .device = {"10.77.0.4/32"},
       .calls = {"ip route delete 192.0.2.5/32 dev pwg0"},
       .lines = {"[I] routes - cleaning up routes via pc (no longer a gateway)",
                 "[T] conn - Removed system route: 192.0.2.5 dev pwg0",
                 "Applied route changes for gateway pc: +0/-2 IPs"}},
      {.name = "routes off globally: own address, kernel routes still added",
       .gateway = "acme.bob.gw",
       .change = [](models::Config& c) { c.Routes.Enabled = false; },
       .added = {"192.0.2.5"},
       .device = {"10.77.0.9/32"},
       .calls = {"ip route list dev pwg0", "ip route add 192.0.2.5/32 dev pwg0"}},
      {.name = "relay host gateway gets the network once",
       .gateway = "acme.ops.r1",
       .added = {"203.0.113.0/24"},
       .key = 2,
       .device = {"10.77.0.0/24", "10.77.0.2/32", "203.0.113.0/24"},
       .calls = {"ip route list dev pwg0", "ip route add 203.0.113.0/24 dev pwg0"}},
      {.name = "relay host with routes off",
       .gateway = "relay",
       .change = [](models::Config& c) { c.Routes.Enabled = false; },
       .removed = {"203.0.113.0/24"},
       .key = 2,
       .device = {"10.77.0.0/24", "10.77.0.2/32"},
       .calls = {"ip route delete 203.0.113.0/24 dev pwg0"}},
      {.name = "removal after the route left the configuration",
       .gateway = "acme.bob.gw",
       .change = [](models::Config& c) { c.Routes.Routes->clear(); },
       .removed = {"192.0.2.5", "198.51.100.7/32"},
       .device = {"10.77.0.9/32"},
       .calls = {"ip route delete 192.0.2.5/32 dev pwg0", "ip route delete 198.51.100.7/32 dev pwg0"},
       .lines = {"Removed system route: 198.51.100.7/32 dev pwg0",
                 "Applied route changes for gateway office: +0/-2 IPs"}},
      {.name = "existing kernel route is not added again",
       .gateway = "acme.bob.gw",
       .added = {"192.0.2.5"},
       .route_list = "10.77.0.0/24 proto kernel scope link src 10.77.0.1\n192.0.2.5 scope link\n",
       .device = office_ips,
       .calls = {"ip route list dev pwg0"},
       .lines = {"Applied route changes for gateway office: +1/-0 IPs"},
       .absent_lines = {"Added system route", "Failed to add system route"}},
      {.name = "failed route addition is logged and the loop goes on",
       .gateway = "acme.bob.gw",
       .added = {"192.0.2.5", "198.51.100.7"},
       .add_fails = true,
       .device = office_ips,
       .calls = {"ip route list dev pwg0", "ip route add 192.0.2.5/32 dev pwg0", "ip route list dev pwg0",
                 "ip route add 198.51.100.7/32 dev pwg0"},
       .lines = {"[W] conn - Failed to add system route 192.0.2.5: failed to add route: exit status 2",
                 "[W] conn - Failed to add system route 198.51.100.7: failed to add route: exit status 2",
                 "Applied route changes for gateway office: +2/-0 IPs"},
       .absent_lines = {"Added system route"}},
      {.name = "failed WireGuard write leaves kernel routes alone",
       .gateway = "acme.bob.gw",
       .added = {"192.0.2.5"},
       .removed = {"192.0.2.6"},
       .device_gone = true,
       .error = "failed to update WireGuard AllowedIPs: failed to configure device: no such device",
       .device = {"10.99.0.1/32"}},
      {.name = "empty texts are skipped but counted",
       .gateway = "acme.bob.gw",
       .added = {""},
       .removed = {""},
       .device = office_ips,
       .lines = {"Applied route changes for gateway office: +1/-1 IPs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case, so peers written by the previous one do not carry over.
    dev_->Set({.name = "pwg0"});
    AddDevicePeer(1, {"10.99.0.1/32"});
    AddDevicePeer(2, {"10.99.0.2/32"});
    AddDevicePeer(3, {"10.99.0.3/32"});
    runner_ = std::make_shared<system::RecordingRunner>();
    system::SetRunner(runner_);
    runner_->OnOutput({"ip", "route", "list", "dev", "pwg0"}, c.route_list);
    // Matches on the first words of the command, so every ip route add fails with status 2
    // whatever its address. The list command still works, and ApplyRouteChange must still succeed.
    if (c.add_fails) runner_->OnOutput({"ip", "route", "add"}, "RTNETLINK answers: Invalid argument\n", 2);
    // Has searches what was logged so far, so lines left from an earlier case could satisfy this
    // one.
    log_.Clear();
    ipv6_refreshes_ = 0;
    models::Config cfg = Mesh();
    if (c.change) c.change(cfg);

    // The device is gone for the length of the call only: DeviceIPs has to read it below.
    dev_->SetGone(c.device_gone);
    Status st = ApplyRouteChange(cfg, c.gateway, c.added, c.removed);
    dev_->SetGone(false);

    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
      // Exactly one refresh on success, also when route additions failed or both lists were empty.
      EXPECT_EQ(ipv6_refreshes_, 1) << "the IPv6 blocks are refreshed";
    } else {
      // An assertion that stops the test, because the error text is read next and exists only
      // after a failure.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      // The checks on the gateway and the device write all return ahead of the refresh.
      EXPECT_EQ(ipv6_refreshes_, 0);
    }
    EXPECT_EQ(DeviceIPs(c.key), c.device);
    // Compares order as well as content, so a stray, missing or misplaced command fails the case.
    EXPECT_EQ(runner_->call_texts(), c.calls);
    for (const auto& l : c.lines) EXPECT_TRUE(log_.Has(l)) << l;
    for (const auto& l : c.absent_lines) EXPECT_FALSE(log_.Has(l)) << l;
  }
}

TEST_F(RouteChangeTest, KeepaliveFollowsTheList) {
  // The peer starts with keepalive 0. Even with no addresses to add or remove the device write
  // takes place, and it sets 25 seconds along with the allowed IPs.
  AddDevicePeer(1, {"10.99.0.1/32"}, 0);
  ASSERT_TRUE(ApplyRouteChange(Mesh(), "acme.bob.gw", {}, {}));
  EXPECT_EQ(DevicePeer(1)->persistent_keepalive.count(), 25);
}

TEST_F(RouteChangeTest, DomainRoutesGetIPv6Blocks) {
  AddDevicePeer(1, {});
  models::Config cfg = Mesh();
  (*cfg.Routes.Routes)[0].Dest = "files.example.com";
  ASSERT_TRUE(ApplyRouteChange(cfg, "office", {"192.0.2.5"}, {}));
  EXPECT_EQ(ipv6_refreshes_, 1);
  // The fixed lookup answer 2001:db8::5 is cut to its first 48 bits, 2001:db8:0, which gives
  // 2001:db8::/48.
  EXPECT_EQ(last_blocks_, (Strings{"2001:db8::/48"}));
}

TEST_F(RouteChangeTest, OutsideTextsNeverReachTheToolUnchecked) {
  AddDevicePeer(1, {});
  // A default route, a text shaped like an option and a word that the ip tool knows are passed as
  // addresses. The call still returns success, since no route failure turns into an error.
  ASSERT_TRUE(ApplyRouteChange(Mesh(), "office", {"0.0.0.0/0", "-f inet"}, {"default"}));
  // List commands are allowed; what must not appear is an add or delete built from these texts.
  for (const auto& call : runner_->call_texts()) {
    EXPECT_EQ(call.find("route add"), std::string::npos) << call;
    EXPECT_EQ(call.find("route delete"), std::string::npos) << call;
  }
  EXPECT_TRUE(log_.Has("Failed to add system route 0.0.0.0/0"));
}

}  // namespace
}  // namespace palvenor::connectivity
