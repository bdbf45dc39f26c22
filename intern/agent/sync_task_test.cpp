#include "intern/agent/sync_task.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "intern/agent/sync_loop.h"
#include "intern/agent/sync_test_support.h"
#include "intern/stores/conn_test_modes.h"

namespace palvenor::agent {
namespace {

using testing::SyncPassTest;
using Calls = std::vector<std::string>;

struct EarlyEnd {
  std::string name;
  std::function<void(testing::FakeHost&, models::Config&, SyncFlags&)> setup;
  std::string_view error;
  std::string internet;
  std::string sync;  // "Before" when the pass must leave it alone
  std::string tunnel;
  Calls calls;  // the whole call list of the pass
  bool hub_connected_after = true;
  bool auto_start_after = true;
  bool api_available_after = true;
};

class EarlyEndTest : public SyncPassTest, public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(EarlyEndTest, EndsWithItsTextAndLeavesItsState) {
  const EarlyEnd& row = GetParam();
  flags_.hub_connected = true;
  flags_.auto_start_pending = true;
  host_.tunnel_up = true;
  EditConfig([&](models::Config& c) { row.setup(host_, c, flags_); });
  (*stores_.app_state).SetSync("Before");
  (*stores_.app_state).SetInternet("Before");

  auto st = Pass();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), row.error);
  auto app = (*stores_.app_state).GetState();
  EXPECT_EQ(app.Internet, row.internet);
  EXPECT_EQ(app.Sync, row.sync);
  EXPECT_EQ(app.Tunnel, row.tunnel);
  EXPECT_EQ(app.Agent, "Running");
  EXPECT_EQ(calls_.Calls(), row.calls);
  EXPECT_EQ(flags_.hub_connected.load(), row.hub_connected_after);
  EXPECT_EQ(flags_.auto_start_pending.load(), row.auto_start_after);
  EXPECT_EQ(flags_.api_available.load(), row.api_available_after);
  EXPECT_FALSE(connectivity::tunnelJustStarted.load());
}

INSTANTIATE_TEST_SUITE_P(
    Table, EarlyEndTest,
    ::testing::Values(
        EarlyEnd{"Offline", [](auto& h, auto&, auto&) { h.internet = false; }, kSyncNoInternet, "Offline", "Before",
                 "Running", {}},
        EarlyEnd{"LoggedOutStopsTheRunningTunnel", [](auto&, auto& c, auto&) { c.Authenticated = false; },
                 kSyncNotAuthenticated, "Online", "Before", "Stopped", {"remove_tunnel_surroundings", "tunnel_stop"},
                 false},
        EarlyEnd{"NoTokenWithTunnelDown",
                 [](auto& h, auto& c, auto&) {
                   h.tunnel_up = false;
                   c.AuthToken.clear();
                 },
                 kSyncNotAuthenticated, "Online", "Before", "Stopped", {}, false},
        EarlyEnd{"NoGUID", [](auto&, auto& c, auto&) { c.GUID.clear(); }, kSyncNoConfig, "Online", "Before",
                 "Running", {}},
        EarlyEnd{"DownloadFails", [](auto& h, auto&, auto&) { h.download = Fail("sync - server down"); },
                 kSyncDownloadFailed, "Online", "Waiting", "Running", {"download"}, true, true, false},
        EarlyEnd{"NoHubServer", [](auto&, auto& c, auto&) { c.Wireguard.Servers = std::vector<models::Peer>{}; },
                 kSyncNoHub, "Online", "Waiting", "Running", {"download", "conn.SyncProxyState(false)"}},
        EarlyEnd{"HubListAbsent", [](auto&, auto& c, auto&) { c.Wireguard.Servers.reset(); }, kSyncNoHub, "Online",
                 "Waiting", "Running", {"download", "conn.SyncProxyState(false)"}},
        EarlyEnd{"AutostartOff",
                 [](auto& h, auto&, auto& flags) {
                   h.tunnel_up = false;
                   flags.auto_start_pending = false;
                 },
                 kSyncAutostartOff, "Online", "Waiting", "Stopped", {"download", "conn.SyncProxyState(false)"}, true,
                 false},
        EarlyEnd{"TunnelStartFails",
                 [](auto& h, auto&, auto&) {
                   h.tunnel_up = false;
                   h.tunnel_start_works = false;
                 },
                 kSyncTunnelStartFailed, "Online", "Waiting", "Stopped",
                 {"download", "conn.SyncProxyState(false)", "tunnel_start"}, true, false}),
    [](const auto& info) { return info.param.name; });

// A pass works with the services of the context it is handed, built once;
// a service given to a later context does not reach it.
TEST_F(SyncPassTest, PassUsesTheServicesOfItsContext) {
  flags_.auto_start_pending = true;
  const SyncContext ctx = Context();
  testing::CallLog later;
  pass_conn_ = std::make_shared<testing::RecordingConnectivity>(later);
  ASSERT_TRUE(SyncTask(ctx));
  EXPECT_TRUE(later.Calls().empty());
  const Calls calls = calls_.Calls();
  for (const char* want : {"conn.SyncProxyState(true)", "conn.ConnectionCheck", "conn.CalcPeersOnlineState"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), want), calls.end()) << want;
  }
}

// The order of a pass that starts the tunnel: the proxy, the LAN endpoint,
// WireGuard, firewall and the peers' reset before the hub is contacted.
TEST_F(SyncPassTest, TunnelStartPassGoldenOrder) {
  flags_.auto_start_pending = true;
  ASSERT_TRUE(Pass());
  const Calls want = {
      "download", "conn.SyncProxyState(false)", "tunnel_start", "conn.SyncProxyState(true)",
      "wg_check_address", "wg_config_update", "wg_routes_update", "fw.SetupFirewallLinux(true)", "fw.UpdateACLs",
      "trigger_handshakes", "conn.ResetPeersState", "conn.ClearPortRollState",
      // Self has no endpoint: the hub is told who this node is.
      "signal.connect_once", "signal.send_hub_connect", "signal.wait_hub_ready", "conn.ApplyProxyEndpoints",
      "wg_check_address", "wg_config_update",
      // The signalling set-up.
      "signal.connect_once", "signal.ping", "signal.broadcast_online", "sleep 500ms", "signal.start_client",
      // Peers and WireGuard.
      "wg_check_address", "conn.ConnectionCheck", "conn.ApplyProxyEndpoints", "conn.SaveProxyState",
      "wg_config_update", "wg_routes_update", "relay_routes_update", "ipv6_blocks_update",
      // Firewall health, then access control.
      "fw.EnsureLoopbackPath", "fw.RepairForeignFirewalls", "fw.CheckFirewalld", "fw.CheckInboundFirewall",
      "fw.VerifyFirewallSetup", "fw.UpdateACLs", "conn.CalcPeersOnlineState", "notify_ui"};
  EXPECT_EQ(calls_.Calls(), want);
  EXPECT_FALSE(flags_.auto_start_pending.load());
  EXPECT_TRUE(flags_.hub_connected.load());
  // The connection check saw the fresh start.
  EXPECT_TRUE(conn_->just_started_seen);
  auto app = (*stores_.app_state).GetState();
  EXPECT_EQ(app.Tunnel, "Running");
  EXPECT_EQ(app.Sync, "Waiting");
  EXPECT_EQ(app.Internet, "Online");
  EXPECT_TRUE(log_.Has("[I] sync - complete - 1 peers in ")) << log_.All();
  EXPECT_TRUE(log_.Has("hub connected in ")) << log_.All();
  EXPECT_TRUE(log_.Has("(SignalHub=\"hub.acme\")"));
  EXPECT_TRUE(log_.Has("Signal channel verified: 2 peers connected"));
}

// Each WireGuard write of a pass gets the proxy's ports of the registration
// just before it; the copy it gets keeps the real endpoints.
TEST_F(SyncPassTest, EveryWireGuardWriteGetsTheLatestProxyPorts) {
  int round = 0;
  conn_->registration = [&round] {
    ++round;
    return peerplan::ProxyPorts{.by_key = {{"betakey", {.running = true, .port = 40000 + round}}}};
  };
  std::vector<std::string> hub_endpoints;
  auto record = deps_.wg_config_update;
  deps_.wg_config_update = [&](const models::Config& c, const peerplan::ProxyPorts& proxy) {
    hub_endpoints.push_back(c.Wireguard.Servers->front().Endpoint);
    return record(c, proxy);
  };
  flags_.auto_start_pending = true;
  ASSERT_TRUE(Pass());
  // The tunnel start, the hub's answer and the peers' write.
  ASSERT_EQ(round, 3);
  ASSERT_EQ(wg_proxy_ports_.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(wg_proxy_ports_[i].Of(models::Peer{.PublicKey = "betakey"}).port, 40001 + i) << i;
    EXPECT_EQ(hub_endpoints[i], "198.51.100.1:51820") << i;
  }
  // Without a proxy a registration gives no ports, nor does the write get any.
  calls_.Clear();
  wg_proxy_ports_.clear();
  conn_->registration = nullptr;
  ASSERT_TRUE(Pass());
  ASSERT_EQ(wg_proxy_ports_.size(), 1u);
  EXPECT_TRUE(wg_proxy_ports_[0].by_key.empty());
}

// A pass with the tunnel up and the hub connected: only the per-pass work.
TEST_F(SyncPassTest, SteadyPassGoldenOrder) {
  host_.tunnel_up = true;
  flags_.hub_connected = true;
  ASSERT_TRUE(Pass());
  const Calls want = {"download", "conn.SyncProxyState(false)", "wg_check_address", "wg_check_address",
                      "conn.ConnectionCheck", "conn.ApplyProxyEndpoints", "conn.SaveProxyState", "wg_config_update",
                      "wg_routes_update", "relay_routes_update", "ipv6_blocks_update", "fw.EnsureLoopbackPath",
                      "fw.RepairForeignFirewalls", "fw.CheckFirewalld", "fw.CheckInboundFirewall",
                      "fw.VerifyFirewallSetup", "fw.UpdateACLs", "conn.CalcPeersOnlineState", "notify_ui"};
  EXPECT_EQ(calls_.Calls(), want);
  EXPECT_FALSE(connectivity::tunnelJustStarted.load());
  EXPECT_FALSE(conn_->just_started_seen);
}

// The central service cannot be reached and the tunnel is down (a restart
// during an outage): the saved login and peers bring the tunnel up; the
// hub, the server's checks and the peers' online state wait for the next
// good download, and the pass still ends as failed.
TEST_F(SyncPassTest, FailedDownloadWithTheTunnelDownStartsItFromTheSavedConfig) {
  flags_.auto_start_pending = true;
  host_.download = Fail("sync - failed to contact the server");
  auto st = Pass();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kSyncDownloadFailed);
  const Calls want = {
      "download", "conn.SyncProxyState(false)", "tunnel_start", "conn.SyncProxyState(true)",
      "wg_check_address", "wg_config_update", "wg_routes_update", "fw.SetupFirewallLinux(true)", "fw.UpdateACLs",
      "trigger_handshakes", "conn.ResetPeersState", "conn.ClearPortRollState",
      "wg_check_address", "conn.ConnectionCheck", "conn.ApplyProxyEndpoints", "conn.SaveProxyState",
      "wg_config_update", "wg_routes_update", "relay_routes_update", "ipv6_blocks_update"};
  EXPECT_EQ(calls_.Calls(), want);
  EXPECT_FALSE(flags_.auto_start_pending.load());
  EXPECT_FALSE(flags_.hub_connected.load());
  EXPECT_FALSE(flags_.api_available.load());
  EXPECT_TRUE(conn_->just_started_seen);
  auto app = (*stores_.app_state).GetState();
  EXPECT_EQ(app.Tunnel, "Running");
  EXPECT_EQ(app.Sync, "Waiting");
  EXPECT_TRUE(log_.Has("starting the tunnel with the saved configuration (1 peers)")) << log_.All();
  EXPECT_FALSE(log_.Has("sync - complete - "));

  // The next pass downloads, finds the tunnel up and sets up the hub.
  calls_.Clear();
  host_.download = {};
  ASSERT_TRUE(Pass());
  EXPECT_TRUE(calls_.Has("signal.start_client"));
  EXPECT_TRUE(flags_.api_available.load());
}

// What keeps a failed download from starting the tunnel on saved data.
struct SavedStartCase {
  std::string name;
  std::function<void(testing::FakeHost&, models::Config&, SyncFlags&)> setup;
};

class NoSavedStartTest : public SyncPassTest, public ::testing::WithParamInterface<SavedStartCase> {};

TEST_P(NoSavedStartTest, EndsAfterTheDownload) {
  flags_.auto_start_pending = true;
  host_.download = Fail("sync - failed to contact the server");
  EditConfig([&](models::Config& c) { GetParam().setup(host_, c, flags_); });
  auto st = Pass();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kSyncDownloadFailed);
  EXPECT_EQ(calls_.Calls(), Calls{"download"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoSavedStartTest,
    ::testing::Values(
        SavedStartCase{"NoPeers", [](auto&, auto& c, auto&) { c.Wireguard.Peers = std::vector<models::Peer>{}; }},
        SavedStartCase{"NoHub", [](auto&, auto& c, auto&) { c.Wireguard.Servers.reset(); }},
        SavedStartCase{"NoTunnelAddress", [](auto&, auto& c, auto&) { c.Wireguard.SecureIP.clear(); }},
        SavedStartCase{"AutostartOff", [](auto&, auto&, auto& flags) { flags.auto_start_pending = false; }}),
    [](const auto& info) { return info.param.name; });

// A stop that begins while the download waits: the pass writes nothing and
// touches nothing after it.
TEST_F(SyncPassTest, StopDuringTheDownloadEndsThePassWithoutChanges) {
  flags_.auto_start_pending = true;
  host_.on_download = [this] { flags_.agent_stopping = true; };
  for (Status download : {Status{}, Status(Fail("sync - request cancelled"))}) {
    calls_.Clear();
    host_.download = download;
    auto st = Pass();
    flags_.agent_stopping = false;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), kSyncStopping);
    EXPECT_EQ(calls_.Calls(), Calls{"download"});
    EXPECT_TRUE(flags_.auto_start_pending.load());
    // A download the stop cut short is no failure of the central service.
    EXPECT_FALSE(log_.Has("configuration download failed")) << log_.All();
  }
}

TEST_F(SyncPassTest, LogoutStopsTheTunnelAndTheNextLoginSetsUpSignallingAgain) {
  host_.tunnel_up = true;
  flags_.hub_connected = true;
  EditConfig([](models::Config& c) { c.Wireguard.Self->Endpoint = "198.51.100.5:51820"; });
  ASSERT_TRUE(Pass());
  EXPECT_FALSE(calls_.Has("signal.start_client"));

  EditConfig([](models::Config& c) {
    c.Authenticated = false;
    c.AuthToken.clear();
  });
  calls_.Clear();
  auto st = Pass();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kSyncNotAuthenticated);
  EXPECT_EQ(calls_.Calls(), (Calls{"remove_tunnel_surroundings", "tunnel_stop"}));
  EXPECT_EQ((*stores_.app_state).GetTunnel(), "Stopped");
  EXPECT_TRUE(log_.Has("[D] sync - Not authenticated - stopping tunnel"));

  // Logged in again (the login method asks for the tunnel's start).
  EditConfig([](models::Config& c) {
    c.Authenticated = true;
    c.AuthToken = "tok-2";
  });
  flags_.auto_start_pending = true;
  calls_.Clear();
  ASSERT_TRUE(Pass());
  EXPECT_EQ(calls_.Count("tunnel_start"), 1);
  EXPECT_EQ(calls_.Count("signal.start_client"), 1);
  EXPECT_EQ(calls_.Count("signal.broadcast_online"), 1);
  EXPECT_TRUE(flags_.hub_connected.load());
}

TEST_F(SyncPassTest, CompletePassQueuesOneEventAndOneNotice) {
  host_.tunnel_up = true;
  flags_.hub_connected = true;
  GetEventQueue().Clear();
  ASSERT_TRUE(RunSyncTask([this] { return Pass(); }));
  EXPECT_EQ(GetEventQueue().size(), 1u);
  EXPECT_EQ(calls_.Count("notify_ui"), 1);
  // An early end queues the event but tells the desktop program nothing.
  host_.internet = false;
  EXPECT_FALSE(RunSyncTask([this] { return Pass(); }));
  EXPECT_EQ(GetEventQueue().size(), 2u);
  EXPECT_EQ(calls_.Count("notify_ui"), 1);
}

TEST_F(SyncPassTest, LostSignallingIsSetUpAgain) {
  host_.tunnel_up = true;
  flags_.hub_connected = true;
  host_.connected = false;
  EditConfig([](models::Config& c) { c.Wireguard.Self->Endpoint = "198.51.100.5:51820"; });
  ASSERT_TRUE(Pass());
  EXPECT_TRUE(log_.Has("signal disconnected, will re-broadcast online on reconnect"));
  EXPECT_TRUE(flags_.hub_connected.load());
  // The endpoint is known: no hub_connect, only the channel.
  EXPECT_FALSE(calls_.Has("signal.send_hub_connect"));
  EXPECT_EQ(calls_.Count("signal.connect_once"), 1);
  EXPECT_EQ(calls_.Count("signal.start_client"), 1);
}

TEST_F(SyncPassTest, FailedSingleConnectStillStartsTheReconnectingClient) {
  host_.tunnel_up = true;
  host_.connect_once = false;
  EditConfig([](models::Config& c) { c.Wireguard.Self->Endpoint = "198.51.100.5:51820"; });
  ASSERT_TRUE(Pass());
  EXPECT_FALSE(calls_.Has("signal.ping"));
  EXPECT_FALSE(calls_.Has("signal.broadcast_online"));
  EXPECT_EQ(calls_.Count("signal.start_client"), 1);
  EXPECT_TRUE(flags_.hub_connected.load());
}

TEST_F(SyncPassTest, LANEndpointChangeDownloadsTwice) {
  flags_.auto_start_pending = true;
  host_.local_endpoint = "192.168.1.77:51820";
  ASSERT_TRUE(Pass());
  EXPECT_EQ(calls_.Count("download"), 2);
  EXPECT_EQ(calls_.Count("conn.SyncProxyState(true)"), 2);
  EXPECT_TRUE(log_.Has("LAN endpoint is 192.168.1.77:51820, reported \"192.168.1.20:51820\"; re-reporting"));

  // The same endpoint as reported, or none known: one download.
  calls_.Clear();
  host_.tunnel_up = false;
  flags_.auto_start_pending = true;
  host_.local_endpoint = "192.168.1.20:51820";
  ASSERT_TRUE(Pass());
  EXPECT_EQ(calls_.Count("download"), 1);
  calls_.Clear();
  host_.tunnel_up = false;
  flags_.auto_start_pending = true;
  host_.local_endpoint = "";
  ASSERT_TRUE(Pass());
  EXPECT_EQ(calls_.Count("download"), 1);
}

TEST_F(SyncPassTest, FailedReReportKeepsTheFirstDownload) {
  flags_.auto_start_pending = true;
  host_.local_endpoint = "192.168.1.77:51820";
  int n = 0;
  host_.on_download = [&] {
    if (++n == 2) host_.download = Fail("sync - server down");
  };
  ASSERT_TRUE(Pass());
  EXPECT_EQ(calls_.Count("download"), 2);
  // The proxy was not brought in line a second time, and the pass went on.
  EXPECT_EQ(calls_.Count("conn.SyncProxyState(true)"), 1);
  EXPECT_TRUE(calls_.Has("notify_ui"));
  EXPECT_TRUE(flags_.api_available.load());
}

// A tunnel that an earlier run left running (its wireguard-go outlived a
// killed agent): the pass's proxy moves the LAN endpoint after the first
// download, and the server hears the new one before the peers are written.
TEST_F(SyncPassTest, TunnelFoundRunningReReportsAMovedLANEndpoint) {
  host_.tunnel_up = true;
  flags_.hub_connected = true;
  host_.local_endpoint = "192.168.1.77:40000";
  ASSERT_TRUE(Pass());
  EXPECT_EQ(calls_.Count("download"), 2);
  EXPECT_TRUE(log_.Has("LAN endpoint is 192.168.1.77:40000, reported \"192.168.1.20:51820\"; re-reporting"))
      << log_.All();
  const Calls calls = calls_.Calls();
  const auto second = std::find(std::next(std::find(calls.begin(), calls.end(), "download")), calls.end(), "download");
  EXPECT_LT(second, std::find(calls.begin(), calls.end(), "wg_config_update"));
}

// A relay host whose pass creates the interface: its redirects go off
// before the first peer is written to it.
TEST_F(SyncPassTest, RelayTunnelStartTurnsRedirectsOffBeforeAnyPeerIsWritten) {
  flags_.auto_start_pending = true;
  EditConfig([](models::Config& c) { c.Wireguard.Self->RelayHost = true; });
  ASSERT_TRUE(Pass());
  const Calls calls = calls_.Calls();
  const auto start = std::find(calls.begin(), calls.end(), "tunnel_start");
  const auto off = std::find(calls.begin(), calls.end(), "tunnel_redirects_off");
  const auto write = std::find(calls.begin(), calls.end(), "wg_config_update");
  ASSERT_NE(start, calls.end());
  ASSERT_NE(off, calls.end());
  EXPECT_LT(start, off);
  EXPECT_LT(off, write);
}

struct ForwardingCase {
  std::string name;
  bool relay = false;
  bool gateway = false;
  bool vdev = false;
  bool enabled = false;
};

class ForwardingTest : public SyncPassTest, public ::testing::WithParamInterface<ForwardingCase> {};

TEST_P(ForwardingTest, OnlyForRelayGatewayOrVirtualDevices) {
  const auto& row = GetParam();
  host_.tunnel_up = true;
  flags_.hub_connected = true;
  EditConfig([&](models::Config& c) {
    c.Wireguard.Self->RelayHost = row.relay;
    c.Wireguard.Self->NetworkGateway = row.gateway;
  });
  if (row.vdev) {
    ASSERT_TRUE((*stores_.devices).SetDevices(
        {{.SecureIP = "10.77.0.40", .Name = "cam", .TargetIP = "192.168.1.40", .Enabled = true}}));
  }
  ASSERT_TRUE(Pass());
  EXPECT_EQ(calls_.Has("fw.IPForwardingEnable"), row.enabled);
  EXPECT_EQ(log_.Has("IP forwarding: enabling"), row.enabled);
  EXPECT_EQ(fw_->repair_forwarding, row.enabled);
  // Only a relay host sends forwarded traffic back out of the tunnel.
  EXPECT_EQ(calls_.Has("tunnel_redirects_off"), row.relay);
  if (row.enabled) {
    EXPECT_TRUE(log_.Has(fmt::format("IP forwarding: enabling (RelayHost={}, NetworkGateway={}, VDevs={})", row.relay,
                                     row.gateway, row.vdev)));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ForwardingTest,
                         ::testing::Values(ForwardingCase{"Plain"}, ForwardingCase{"Relay", true, false, false, true},
                                           ForwardingCase{"Gateway", false, true, false, true},
                                           ForwardingCase{"VirtualDevice", false, false, true, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SyncPassTest, PassInstallsTheTestModeRestorer) {
  host_.tunnel_up = true;
  flags_.hub_connected = true;
  ASSERT_TRUE(Pass());
  // An expiring mode now reaches the daemon's restorer, which finds no peer
  // by that id (a warning of its own) instead of "not restored".
  (*stores_.test_modes).SetTestMode("ghost.acme", "direct", 0, "test");
  (*stores_.test_modes).StoreRoutingState("ghost.acme", "direct");
  for (int i = 0; i < 200 && !log_.Has("Cannot restore routing for ghost.acme"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(log_.Has("Cannot restore routing for ghost.acme - peer not found")) << log_.All();
  (*stores_.test_modes).Shutdown();
}

TEST_F(SyncPassTest, RoutesAreRefreshedOnTheLiveRecordWhenEnabled) {
  host_.tunnel_up = true;
  flags_.hub_connected = true;
  EditConfig([](models::Config& c) {
    c.Routes.Enabled = true;
    c.Routes.Routes = std::vector<models::Route>{
        {.Dest = "10.1.0.0/16", .Gateway = "beta.acme", .Enabled = true},
        {.Dest = "10.2.0.0/16", .Gateway = "gone.acme", .Enabled = true}};
  });
  ASSERT_TRUE(Pass());
  auto c = Cfg();
  ASSERT_TRUE(c.Routes.Routes);
  ASSERT_EQ(c.Routes.Routes->size(), 1u);
  EXPECT_EQ(c.Routes.Routes->front().Dest, "10.1.0.0/16");
  // The copy the peers' step worked on already had the clean-up.
  EXPECT_EQ(stores_.config->GetConfigCopy().Routes.Routes->size(), 1u);
  EXPECT_TRUE(log_.Has("refreshing routes"));
}

TEST_F(SyncPassTest, VirtualDeviceDHCPChangeFeedsTheNATOfTheSamePass) {
  host_.tunnel_up = true;
  flags_.hub_connected = true;
  ASSERT_TRUE((*stores_.devices).SetDevices({
      {.SecureIP = "10.77.0.40", .Name = "cam", .TargetIP = "192.168.1.40", .MAC = "aa:bb:cc:00:00:01"},
      {.SecureIP = "10.77.0.41", .Name = "nas", .TargetIP = "192.168.1.41", .MAC = "aa:bb:cc:00:00:02"},
      {.SecureIP = "10.77.0.42", .Name = "tv", .TargetIP = "192.168.1.42", .MAC = "aa:bb:cc:00:00:03"},
      {.SecureIP = "10.77.0.43", .Name = "old", .TargetIP = "192.168.1.43"},
  }));
  host_.arp = {{"192.168.1.140", "aa:bb:cc:00:00:01"}, {"192.168.1.41", "aa:bb:cc:00:00:02"},
               {"192.168.1.142", "aa:bb:cc:00:00:03"}};
  const std::string file = paths::GetPaths().VDevicesFile;
  ASSERT_TRUE(Pass());
  auto devs = (*stores_.devices).GetDevices();
  ASSERT_EQ(devs.size(), 4u);
  EXPECT_EQ(devs[0].TargetIP, "192.168.1.140");
  EXPECT_EQ(devs[1].TargetIP, "192.168.1.41");
  EXPECT_EQ(devs[2].TargetIP, "192.168.1.142");
  EXPECT_EQ(devs[3].TargetIP, "192.168.1.43");
  for (const auto& d : devs) EXPECT_TRUE(d.Enabled) << d.Name;
  // The NAT step saw the new addresses.
  ASSERT_EQ(fw_->nat_devices.size(), 4u);
  EXPECT_EQ(fw_->nat_devices[0].TargetIP, "192.168.1.140");
  EXPECT_TRUE(log_.Has("VDev cam DHCP change: 192.168.1.40 -> 192.168.1.140 (MAC: aa:bb:cc:00:00:01)"));
  EXPECT_TRUE(log_.Has("vdev nas: IP unchanged (192.168.1.41)"));
  EXPECT_TRUE(log_.Has("vdev old: no MAC, skipping DHCP check"));
  EXPECT_EQ(log_.Count("reconcileVDevDHCP: saving updated vdev config"), 1);
  // Stored as well.
  auto reloaded = stores::DevicesManager(file);
  ASSERT_TRUE(reloaded.Load());
  EXPECT_EQ(reloaded.GetDevices()[2].TargetIP, "192.168.1.142");
}

TEST_F(SyncPassTest, FailedNATLeavesDevicesUnmarked) {
  host_.tunnel_up = true;
  flags_.hub_connected = true;
  fw_->nat_result = Fail("nft failed");
  ASSERT_TRUE((*stores_.devices).SetDevices({{.SecureIP = "10.77.0.40", .Name = "cam"}}));
  ASSERT_TRUE(Pass());
  EXPECT_TRUE(log_.Has("failed to sync VDev NAT: nft failed"));
  EXPECT_FALSE((*stores_.devices).GetDevices()[0].Enabled);
}

TEST_F(SyncPassTest, OnlyDevicesWithTheirNATInPlaceAreMarkedEnabled) {
  host_.tunnel_up = true;
  flags_.hub_connected = true;
  fw_->nat_refused = {"nas"};
  ASSERT_TRUE((*stores_.devices).SetDevices({
      {.SecureIP = "10.77.0.40", .Name = "cam", .TargetIP = "192.168.1.40"},
      {.SecureIP = "10.77.0.41", .Name = "nas", .TargetIP = "192.168.1.41"},
  }));
  ASSERT_TRUE(Pass());
  auto devs = (*stores_.devices).GetDevices();
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_TRUE(devs[0].Enabled) << "cam's rules are in place";
  EXPECT_FALSE(devs[1].Enabled) << "nas has no rule";
  // Once its rules are in place, the next pass enables it too.
  fw_->nat_refused.clear();
  ASSERT_TRUE(Pass());
  EXPECT_TRUE((*stores_.devices).GetDevices()[1].Enabled);
}

TEST_F(SyncPassTest, StandInsMarkNoDeviceEnabled) {
  pass_fw_ = nullptr;
  host_.tunnel_up = true;
  flags_.hub_connected = true;
  ASSERT_TRUE((*stores_.devices).SetDevices({{.SecureIP = "10.77.0.40", .Name = "cam"}}));
  ASSERT_TRUE(Pass());
  EXPECT_FALSE((*stores_.devices).GetDevices()[0].Enabled) << "no firewall, no NAT";
}

// The pass with the stand-ins a build without the real services runs on
// (the process's own pair is used when none is given, and may have spoken
// in an earlier test: this test hands its own pair down).
TEST_F(SyncPassTest, StandInsWithoutImplementationsSayItOnce) {
  pass_conn_ = NewAbsentConnectivityOps();
  pass_fw_ = NewAbsentFirewallOps();
  host_.tunnel_up = true;
  flags_.hub_connected = true;
  ASSERT_TRUE(Pass());
  ASSERT_TRUE(Pass());
  EXPECT_EQ(log_.Count("proxy, connection checks and peer alerts are not available in this build"), 1);
  EXPECT_EQ(log_.Count("firewall, access control and forwarding are not available in this build"), 1);
  EXPECT_FALSE(log_.Has("no other firewall is blocking"));
  EXPECT_FALSE(log_.Has("firewall verification failed"));
}

}  // namespace
}  // namespace palvenor::agent
