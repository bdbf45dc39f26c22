// Connection states, the relay-host step and gateway route changes against a
// real wireguard-go device and real kernel routes, each test in its own
// throw-away namespaces.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "intern/connectivity/relay_allowed_ips.h"
#include "intern/connectivity/route_change.h"
#include "intern/connectivity/wg_configurator.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/hostnet/routes_host.h"
#include "intern/routes/ipv6_stopgap.h"
#include "intern/stores/peer_state.h"
#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/device.h"
#include "intern/wireguard/peer_cache.h"
#include "intern/wireguard/testing/wireguard_go.h"
#include "intern/wireguard/userspace_start.h"

namespace palvenor::connectivity {
namespace {

using stores::ConnectionState;
using Strings = std::vector<std::string>;

// Makes a fixed public key from a small number, so tests can name peers as 1 or 2. Only the low
// eight bits count: 257 would give the same key as 1.
wireguard::Key K(int n) {
  std::array<uint8_t, 32> b{};
  b[0] = static_cast<uint8_t>(n);
  b[31] = 0x51;
  return wireguard::Key(b);
}

// A fatal assertion leaves just the function it stands in, so a failed command is reported but the
// caller carries on. Such assertions also need a function that returns void.
void Run(const Strings& argv) {
  auto r = system::GetRunner().RunChecked({.argv = argv});
  ASSERT_TRUE(r) << system::CommandText(argv) << ": " << r.error().text();
}

// Inside the namespaces: a private root, the userspace device pwg0 (up, with
// the mesh address) holding the given peers without allowed IPs.
void SetUpDevice(const testutil::TempDir& dir, std::initializer_list<int> peers) {
  // The root is set before any path is asked for, so that the state file and the directories made
  // below land in the test's own directory.
  paths::SetPathsRoot(dir.path());
  std::filesystem::create_directories(std::filesystem::path(paths::GetPaths().PeerStateFile).parent_path());
  std::filesystem::create_directories(dir.path() + "/var/run");
  // wireguard-go puts its control socket in the real /var/run/wireguard. The link lets code that
  // looks below the private root find it there.
  std::filesystem::create_directory_symlink("/var/run/wireguard", dir.path() + "/var/run/wireguard");
  paths::SetWgInterfaceName("pwg0");
  // The program has to be running before the link is brought up, since it is what creates the
  // interface.
  auto started = wireguard::StartUserspaceProgram(wireguard::WireguardGoPath(), "pwg0");
  ASSERT_TRUE(started) << started.error().text();
  Run({"ip", "link", "set", "pwg0", "up"});
  Run({"ip", "addr", "add", "10.77.0.1/24", "dev", "pwg0"});
  wireguard::DeviceConfig dc;
  dc.private_key = wireguard::Key::GeneratePrivate();
  // The keepalive starts at 25 s, so a later 0 shows that a state change really wrote it.
  for (int k : peers) dc.peers.push_back({.public_key = K(k), .persistent_keepalive = std::chrono::seconds(25)});
  ASSERT_TRUE(wireguard::GetControl().ConfigureDevice("pwg0", dc));
  // The peers were written straight to the device, so a cached peer list from before must not be
  // used.
  wireguard::InvalidateWgPeerCache();
}

// A configuration manager of the test's own, in its root, holding cfg.
std::unique_ptr<config::ConfigManager> UseConfig(const models::Config& cfg) {
  auto m = config::ConfigManager::Create({.role = config::ConfigManager::Role::Daemon, .as_root = false});
  auto& mgr = *m;
  {
    std::unique_lock lock(mgr.Mutex());
    mgr.Instance() = cfg;
  }
  mgr.SyncInstanceCopy();
  return m;
}

// The device's allowed IPs and keepalive of one peer, read fresh.
std::pair<Strings, int> Live(int key) {
  auto dev = wireguard::GetControl().GetDevice("pwg0");
  EXPECT_TRUE(dev);
  if (!dev) return {};
  for (const auto& p : dev->peers) {
    if (p.public_key != K(key)) continue;
    Strings ips;
    for (const auto& n : p.allowed_ips) ips.push_back(n.String());
    std::sort(ips.begin(), ips.end());
    return {ips, static_cast<int>(p.persistent_keepalive.count())};
  }
  return {{"<no peer>"}, -1};
}

TEST(WgApplySystemTest, RelayStepMovesTheNetworkBetweenRelayHosts) {
  REQUIRE_WIREGUARD_GO();
  testns::RunIsolated([] {
    testutil::TempDir dir;
    SetUpDevice(dir, {1, 2});
    models::Peer r1{.NodeID = "acme.ops.r1", .Name = "relay-1", .PublicKey = K(1).Base64(),
                    .SecureIP = "10.77.0.2", .Endpoint = "198.51.100.21:51820", .RelayHost = true};
    models::Peer r2{.NodeID = "acme.ops.r2", .Name = "relay-2", .PublicKey = K(2).Base64(),
                    .SecureIP = "10.77.0.3", .Endpoint = "198.51.100.22:51820", .RelayHost = true};
    models::Config cfg;
    cfg.Wireguard.Network = "10.77.0.0/24";
    cfg.Wireguard.Self = models::Self{.NodeID = "acme.bob.laptop"};
    cfg.Wireguard.Peers = std::vector<models::Peer>{r1, r2};
    auto config = UseConfig(cfg);
    // The relay host list is kept apart from both cfg and the store, so it is emptied and then
    // filled with the two hosts of this test.
    ClearRelayHostList();
    AppendRelayHost(r1);
    AppendRelayHost(r2);
    stores::PeerStateManager store(paths::GetPaths().PeerStateFile);
    store.UpdatePeerState(r1.NodeID, {.ConnectMethod = ConnectionState::RHost});
    store.UpdatePeerState(r2.NodeID, {.ConnectMethod = ConnectionState::RHost});

    // Both hosts are usable, but an allowed IP belongs to one peer at a time. relay-1 gets the /24
    // next to its own /32, and relay-2 keeps only its own.
    updateRelayAllowedIPs(cfg, &store);
    EXPECT_EQ(Live(1).first, (Strings{"10.77.0.0/24", "10.77.0.2/32"}));
    EXPECT_EQ(Live(2).first, (Strings{"10.77.0.3/32"}));
    EXPECT_TRUE(store.GetPeerState(r1.NodeID).first.IsActiveRelay);
    EXPECT_FALSE(store.GetPeerState(r2.NodeID).first.IsActiveRelay);

    // relay-1 is relayed now: relay-2 takes the network, and the device
    // takes it away from relay-1 (one peer per allowed IP).
    store.UpdatePeerState(r1.NodeID, {.ConnectMethod = ConnectionState::Relayed, .IsActiveRelay = true});
    updateRelayAllowedIPs(cfg, &store);
    EXPECT_EQ(Live(2).first, (Strings{"10.77.0.0/24", "10.77.0.3/32"}));
    EXPECT_EQ(Live(1).first, (Strings{"10.77.0.2/32"}));
    EXPECT_FALSE(store.GetPeerState(r1.NodeID).first.IsActiveRelay);
    EXPECT_TRUE(store.GetPeerState(r2.NodeID).first.IsActiveRelay);
    EXPECT_EQ(config->GetConfigCopyClient(), cfg) << "the configuration holds no connection decisions";

    // On a node that is itself a relay host nothing changes.
    cfg.Wireguard.Self->RelayHost = true;
    // relay-1 is usable again, so both hosts could carry the network, and the device must still
    // keep it on relay-2.
    store.UpdatePeerState(r1.NodeID, {.ConnectMethod = ConnectionState::RHost});
    updateRelayAllowedIPs(cfg, &store);
    EXPECT_EQ(Live(2).first, (Strings{"10.77.0.0/24", "10.77.0.3/32"}));
  });
}

TEST(WgApplySystemTest, StatesAndRouteChangesOnTheDeviceAndKernel) {
  REQUIRE_WIREGUARD_GO();
  testns::RunIsolated([] {
    testutil::TempDir dir;
    SetUpDevice(dir, {1});
    routes::StopgapOps ops;
    // The stub replaces the step that would apply the stopgap's commands, so the route changes
    // below run without it.
    ops.apply = [](const Strings&) { return Status{}; };
    routes::SetStopgapOps(ops);
    models::Peer gw{.NodeID = "acme.bob.gw", .Name = "office", .PublicKey = K(1).Base64(), .SecureIP = "10.77.0.9",
                    .PublicEndpoint = "198.51.100.9:4000", .NetworkGateway = true,
                    .VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "10.77.0.50"}}};
    models::Config cfg;
    cfg.Wireguard.Network = "10.77.0.0/24";
    cfg.Wireguard.Peers = std::vector<models::Peer>{gw};
    cfg.Routes.Enabled = true;
    cfg.Routes.Routes = std::vector<models::Route>{
        {.Dest = "198.51.100.77", .Gateway = "acme.bob.gw", .ResolvedIPs = Strings{"198.51.100.77/32"},
         .Enabled = true}};
    auto config = UseConfig(cfg);

    WireGuardConfigurator wgc(config.get());
    // Direct gives the gateway three entries: its own address, that of its virtual device and the
    // resolved IP of the enabled route.
    ASSERT_TRUE(wgc.ApplyState(gw, ConnectionState::Direct, getRouteIPsForPeer(gw, cfg)));
    EXPECT_EQ(Live(1), (std::pair{Strings{"10.77.0.50/32", "10.77.0.9/32", "198.51.100.77/32"}, 25}));
    EXPECT_EQ((*config->GetConfigCopyClient().Wireguard.Peers)[0].Endpoint, "")
        << "the state's endpoint is the plan's, not the record's";

    // Relayed empties the list and turns keepalive off, but the peer stays on the device; a
    // removed peer would read as "<no peer>" and -1.
    ASSERT_TRUE(wgc.ApplyState(gw, ConnectionState::Relayed, {}));
    EXPECT_EQ(Live(1), (std::pair{Strings{}, 0}));

    // A bare route address gets its /32 kernel route on the interface.
    ASSERT_TRUE(wgc.AddRouteIPs(gw, {"192.0.2.5"}));
    EXPECT_EQ(Live(1).first, (Strings{"192.0.2.5/32"}));
    EXPECT_TRUE(hostnet::IPRouteExists("pwg0", "192.0.2.5/32"));

    // A route change writes the gateway's list whatever its state and adds
    // and removes kernel routes.
    ASSERT_TRUE(ApplyRouteChange(cfg, "acme.bob.gw", {"198.51.100.77/32"}, {"192.0.2.5"}));
    EXPECT_EQ(Live(1), (std::pair{Strings{"10.77.0.9/32", "198.51.100.77/32"}, 25}));
    EXPECT_TRUE(hostnet::IPRouteExists("pwg0", "198.51.100.77/32"));
    EXPECT_FALSE(hostnet::IPRouteExists("pwg0", "192.0.2.5/32"));
    // Again: the route exists and the call still succeeds.
    ASSERT_TRUE(ApplyRouteChange(cfg, "acme.bob.gw", {"198.51.100.77/32"}, {"192.0.2.5"}));
    // The stopgap operations are set globally, so the stub is taken out again at the end.
    routes::SetStopgapOps({});
  });
}

}  // namespace
}  // namespace palvenor::connectivity
