// Shared set-up of the sync pass's tests: a temporary root with a logged-in
// node, captured log lines, and recording fakes of every host operation the
// pass makes (SyncDeps), of the connectivity and firewall services and of
// the desktop notice. Every fake appends its name to one call list, so a
// test can compare the order of a whole pass.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "intern/connectivity/connection_check.h"
#include "intern/agent/agent_stores.h"
#include "intern/agent/events.h"
#include "intern/agent/firewall_health.h"
#include "intern/agent/sync_flags.h"
#include "intern/agent/sync_services.h"
#include "intern/agent/sync_task.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/stores/app_state.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/vdevices.h"
#include "intern/testutil/log_capture.h"
#include "intern/testutil/testutil.h"

namespace palvenor::agent::testing {

class CallLog {
 public:
  void Add(std::string name) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(name));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& name) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), name));
  }
  bool Has(const std::string& name) const { return Count(name) > 0; }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// The sync pass's areas at trace level, captured from Start on.
class LogLines : public testutil::LogCapture {
 public:
  void Start() {
    testutil::LogCapture::Start("trace", {"sync", "daemon", "hubconnect", "firewall", "signal", "conn", "wireguard"});
  }
};

class RecordingConnectivity final : public ConnectivityOps {
 public:
  explicit RecordingConnectivity(CallLog& log) : log_(log) {}
  peerplan::ProxyPorts SyncProxyState(const models::Config&, bool apply) override {
    log_.Add(apply ? "conn.SyncProxyState(true)" : "conn.SyncProxyState(false)");
    return apply && registration ? registration() : peerplan::ProxyPorts{};
  }
  peerplan::ProxyPorts ApplyProxyEndpoints(const models::Config&) override {
    log_.Add("conn.ApplyProxyEndpoints");
    return registration ? registration() : peerplan::ProxyPorts{};
  }
  void SaveProxyState() override { log_.Add("conn.SaveProxyState"); }
  int ProxyPort() override { return proxy_port; }
  void ClearPortRollState() override { log_.Add("conn.ClearPortRollState"); }
  void ConnectionCheck(const models::Config&) override {
    log_.Add("conn.ConnectionCheck");
    just_started_seen = connectivity::tunnelJustStarted.load();
  }
  void ResetPeersState() override { log_.Add("conn.ResetPeersState"); }
  void CalcPeersOnlineState() override { log_.Add("conn.CalcPeersOnlineState"); }

  int proxy_port = 0;
  // The proxy's ports each registration returns (unset: none).
  std::function<peerplan::ProxyPorts()> registration;
  bool just_started_seen = false;

 private:
  CallLog& log_;
};

class RecordingFirewall final : public FirewallOps {
 public:
  explicit RecordingFirewall(CallLog& log) : log_(log) {}
  Status SetupFirewallLinux(bool enable) override {
    log_.Add(enable ? "fw.SetupFirewallLinux(true)" : "fw.SetupFirewallLinux(false)");
    return setup_result;
  }
  Status VerifyFirewallSetup() override {
    log_.Add("fw.VerifyFirewallSetup");
    return verify_result;
  }
  void EnsureLoopbackPath() override { log_.Add("fw.EnsureLoopbackPath"); }
  Status IPForwardingEnable(bool) override {
    log_.Add("fw.IPForwardingEnable");
    return {};
  }
  void UpdateACLs(const models::Config&) override { log_.Add("fw.UpdateACLs"); }
  Status SyncVDevNAT(const std::vector<stores::VirtualDevice>& devices, std::vector<bool>& in_place) override {
    log_.Add("fw.SyncVDevNAT");
    nat_devices = devices;
    in_place.assign(devices.size(), nat_result.has_value());
    for (size_t i = 0; i < devices.size(); ++i) {
      if (nat_refused.contains(devices[i].Name)) in_place[i] = false;
    }
    return nat_result;
  }
  std::vector<std::string> RepairForeignFirewalls(int port, const std::string&, bool forwarding) override {
    log_.Add("fw.RepairForeignFirewalls");
    repair_port = port;
    repair_forwarding = forwarding;
    return repair_actions;
  }
  Result<FirewalldCheck> CheckFirewalld(int, const std::string&) override {
    log_.Add("fw.CheckFirewalld");
    return firewalld;
  }
  Result<std::vector<InputBlock>> CheckInboundFirewall(int, const std::string&) override {
    log_.Add("fw.CheckInboundFirewall");
    return inbound;
  }
  Result<std::vector<ForwardBlock>> CheckForwardFirewall(const std::string&) override {
    log_.Add("fw.CheckForwardFirewall");
    return forward;
  }
  void UpdateForwards() override { log_.Add("fw.UpdateForwards"); }
  std::optional<firewall::RulesetGeneration> RulesetGeneration() override { return generation; }

  Status setup_result;
  Status verify_result;
  std::optional<firewall::RulesetGeneration> generation;  // none: unreadable
  Status nat_result;
  std::set<std::string> nat_refused;  // devices whose NAT rules fail
  std::vector<std::string> repair_actions;
  FirewalldCheck firewalld;
  std::vector<InputBlock> inbound;
  std::vector<ForwardBlock> forward;
  std::vector<stores::VirtualDevice> nat_devices;
  int repair_port = -1;
  bool repair_forwarding = false;

 private:
  CallLog& log_;
};

// What the recording host fakes answer; tests change it before a pass.
struct FakeHost {
  bool internet = true;
  bool tunnel_up = false;
  bool tunnel_start_works = true;
  Status download;                         // the download's result
  std::function<void()> on_download;       // runs inside each download
  std::string local_endpoint;              // "" : nothing to compare
  bool connect_once = true;
  bool connected = true;
  int ping_peers = 2;
  Status send_hub_connect;
  Result<signal::HubReadyResponse> hub_ready = signal::HubReadyResponse{.Success = true};
  std::vector<hostnet::ArpEntry> arp;
};

class SyncPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test's own stores, on the files of one root for every test of
    // the binary, emptied first.
    testutil::ProcessPathsRoot();
    log_.Start();
    stores_ = CompleteStores({});
    stores_.peer_states->Clear();
    ASSERT_TRUE(stores_.devices->SetDevices({}));
    connectivity::tunnelJustStarted = false;
    conn_ = std::make_shared<RecordingConnectivity>(calls_);
    fw_ = std::make_shared<RecordingFirewall>(calls_);
    pass_conn_ = conn_;
    pass_fw_ = fw_;
    InstallFakes();
    EditConfig([](models::Config& c) {
      c = config::NewConfig();
      c.Username = "alice@example.com";
      c.AuthToken = "tok-1";
      c.Authenticated = true;
      c.GUID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
      c.NodeName = "alpha";
      c.AccountID = "acme";
      c.ConfigServer = "http://127.0.0.1:1";
      c.SignalHub = "hub.acme";
      c.Wireguard.SecureIP = "10.77.0.5";
      c.Wireguard.Network = "10.77.0.0/24";
      c.Wireguard.LocalEndpoint = "192.168.1.20:51820";
      c.Wireguard.Self = models::Self{};
      models::Peer hub;
      hub.NodeID = "hub-1.acme";
      hub.PublicKey = "hubkey";
      hub.SecureIP = "10.77.0.1";
      hub.Endpoint = "198.51.100.1:51820";
      hub.AllowedIPs = "10.77.0.0/24";
      c.Wireguard.Servers = std::vector<models::Peer>{hub};
      models::Peer beta;
      beta.NodeID = "beta.acme";
      beta.Name = "beta";
      beta.PublicKey = "betakey";
      beta.SecureIP = "10.77.0.6";
      c.Wireguard.Peers = std::vector<models::Peer>{beta};
    });
  }

  void TearDown() override {
    // The channel's tasks and the test-mode timer end before the test's
    // fakes go.
    stores_.signal_channel->Stop();
    stores_.test_modes->Shutdown();
    logging::SetSink(nullptr);
  }

  // The context a pass gets at daemon start: the operations deps_ (its
  // unset members the real ones) with central_host_ and tunnel_, the services pass_conn_ and pass_fw_
  // (null: the do-nothing stand-ins), this test's flags, and a notifier that
  // records "notify_ui".
  SyncContext Context() {
    SyncContext ctx = MakeSyncContext(deps_, central_host_, tunnel_, shared_flags_, pass_conn_, pass_fw_, stores_);
    ctx.notify_ui = [this] { calls_.Add("notify_ui"); };
    // One memory of the firewall steps for all of a test's passes, as an
    // agent keeps one for all of its own.
    ctx.firewall_health = health_;
    return ctx;
  }
  Status Pass() { return SyncTask(Context()); }

  template <typename F>
  void EditConfig(F f) {
    auto& mgr = *stores_.config;
    std::unique_lock lock(mgr.Mutex());
    f(mgr.Instance());
    ASSERT_TRUE(mgr.SaveWhileLocked());
  }
  models::Config Cfg() { return stores_.config->GetConfigCopyClient(); }

  void InstallFakes() {
    SyncDeps d;
    d.internet_up = [this] { return host_.internet; };
    d.tunnel_running = [this] { return host_.tunnel_up; };
    d.tunnel_start = [this]() -> Status {
      calls_.Add("tunnel_start");
      if (!host_.tunnel_start_works) return Fail("interface pwg0 is not up");
      host_.tunnel_up = true;
      return {};
    };
    d.tunnel_stop = [this] {
      calls_.Add("tunnel_stop");
      host_.tunnel_up = false;
    };
    d.config_download = [this]() -> Status {
      calls_.Add("download");
      if (host_.on_download) host_.on_download();
      return host_.download;
    };
    d.current_local_endpoint = [this] { return host_.local_endpoint; };
    d.wg_check_address = [this](const models::Config&) -> Status {
      calls_.Add("wg_check_address");
      return {};
    };
    d.wg_config_update = [this](const models::Config&, const peerplan::ProxyPorts& proxy) -> Status {
      calls_.Add("wg_config_update");
      wg_proxy_ports_.push_back(proxy);
      return {};
    };
    d.wg_routes_update = [this](const models::Config&) { calls_.Add("wg_routes_update"); };
    d.relay_routes_update = [this](const models::Config&) { calls_.Add("relay_routes_update"); };
    d.ipv6_blocks_update = [this](const models::Config&) { calls_.Add("ipv6_blocks_update"); };
    d.trigger_handshakes = [this](const models::Config&) { calls_.Add("trigger_handshakes"); };
    d.remove_tunnel_surroundings = [this] { calls_.Add("remove_tunnel_surroundings"); };
    d.tunnel_redirects_off = [this]() -> Status {
      calls_.Add("tunnel_redirects_off");
      return {};
    };
    d.signal_connect_once = [this] {
      calls_.Add("signal.connect_once");
      return host_.connect_once;
    };
    d.signal_connected = [this] { return host_.connected; };
    d.signal_ping = [this](Duration) {
      calls_.Add("signal.ping");
      return host_.ping_peers;
    };
    d.signal_broadcast_online = [this] { calls_.Add("signal.broadcast_online"); };
    d.signal_start_client = [this] { calls_.Add("signal.start_client"); };
    d.signal_send_hub_connect = [this](std::string_view, std::string_view, std::string_view,
                                       std::string_view) -> Status {
      calls_.Add("signal.send_hub_connect");
      return host_.send_hub_connect;
    };
    d.signal_wait_hub_ready = [this](Duration) -> Result<signal::HubReadyResponse> {
      calls_.Add("signal.wait_hub_ready");
      return host_.hub_ready;
    };
    d.arp_update = [this]() -> Status {
      calls_.Add("arp_update");
      return {};
    };
    d.arp_entries = [this] { return host_.arp; };
    d.sleep = [this](Duration t) {
      calls_.Add("sleep " + FormatDuration(t));
    };
    deps_ = std::move(d);
  }

  // Each test's own flags, fresh as at daemon start with AutoStart off.
  std::shared_ptr<SyncFlags> shared_flags_ = std::make_shared<SyncFlags>();
  SyncFlags& flags_ = *shared_flags_;
  // This test's stores: what the passes of Pass() read and write.
  AgentStores stores_;
  LogLines log_;
  CallLog calls_;
  FakeHost host_;
  // What the real download and tunnel start and stop would work with; the
  // fakes above stand in for them unless a test unsets them.
  std::shared_ptr<const central::Host> central_host_ =
      std::make_shared<const central::Host>(central::WithHostDefaults({}));
  std::shared_ptr<const wireguard::Lifecycle> tunnel_ = std::make_shared<const wireguard::Lifecycle>(wireguard::Deps{});
  // The proxy ports handed to each wg_config_update, in order.
  std::vector<peerplan::ProxyPorts> wg_proxy_ports_;
  std::shared_ptr<RecordingConnectivity> conn_;
  std::shared_ptr<RecordingFirewall> fw_;
  std::shared_ptr<FirewallHealth> health_ = std::make_shared<FirewallHealth>();
  // The services the next Context() gets; conn_ and fw_ unless a test
  // changes them.
  std::shared_ptr<ConnectivityOps> pass_conn_;
  std::shared_ptr<FirewallOps> pass_fw_;
  // The host operations the next Context() gets: the fakes of
  // InstallFakes; a member a test sets to null is the real operation.
  SyncDeps deps_;
};

}  // namespace palvenor::agent::testing
