#include "intern/agent/sync_task.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "intern/agent/agent_parts.h"
#include "intern/common/clock.h"
#include "intern/connectivity/connection_check.h"
#include "intern/agent/events.h"
#include "intern/agent/firewall_health.h"
#include "intern/agent/hub_connect.h"
#include "intern/agent/sync_services.h"
#include "intern/agent/conn_test_mode_restore.h"
#include "intern/agent/vdev_reconcile.h"
#include "intern/central/download.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/firewall/send_redirects.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/internet.h"
#include "intern/routes/ipv6_stopgap.h"
#include "intern/routes/relay_routes.h"
#include "intern/routes/user_routes.h"
#include "intern/routes/wg_routes.h"
#include "intern/stores/app_state.h"
#include "intern/stores/conn_test_modes.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/vdevices.h"
#include "intern/wireguard/lifecycle.h"
#include "intern/wireguard/sync.h"

namespace palvenor::agent {
namespace {

constexpr std::string_view kArea = "sync";

// The real operations, member by member, on the stores.
SyncDeps RealDeps(const AgentStores& stores) {
  SyncDeps d;
  d.internet_up = [] { return hostnet::IsInternetUp(); };
  d.tunnel_running = [] { return wireguard::GetTunnelState(); };
  d.wg_check_address = [](const models::Config& c) { return wireguard::WGCheckAddress(c); };
  d.wg_config_update = [states = stores.peer_states, cfg = stores.config,
                        memo = std::make_shared<wireguard::DeviceWriteMemo>()](const models::Config& c,
                                                                                const peerplan::ProxyPorts& proxy) {
    // A pass hands over the manager's snapshot: then a plan whose inputs
    // did not change since the last quiet one is not made again.
    if (auto snapshot = cfg->Snapshot(); snapshot.get() == &c) {
      return wireguard::WGConfigUpdate(snapshot, *states, proxy, *memo);
    }
    return wireguard::WGConfigUpdate(c, *states, proxy);
  };
  d.wg_routes_update = [sources = std::make_shared<const routes::Sources>(AgentRouteSources(stores.config))](
                           const models::Config& c) { routes::WGRoutesUpdate(c, *sources); };
  d.relay_routes_update = [](const models::Config& c) { routes::UpdateRelayRoutes(c); };
  d.ipv6_blocks_update = [](const models::Config& c) { routes::UpdateIPv6Blocks(c); };
  d.trigger_handshakes = [](const models::Config& c) { triggerAllHandshakes(c); };
  const std::shared_ptr<signal::Channel> channel = stores.signal_channel;
  d.signal_connect_once = [channel] { return channel->ConnectOnce(); };
  d.signal_connected = [channel] { return channel->IsConnected(); };
  d.signal_ping = [channel](Duration t) { return channel->Ping(t); };
  d.signal_broadcast_online = [channel] { channel->BroadcastOnline(); };
  d.signal_start_client = [channel] { channel->StartSignalClient(); };
  d.signal_send_hub_connect = [channel](std::string_view key, std::string_view guid, std::string_view host,
                                        std::string_view account) {
    return channel->SendHubConnect(key, guid, host, account);
  };
  d.signal_wait_hub_ready = [channel](Duration t) { return channel->WaitForHubReady(t); };
  d.arp_update = [] { return hostnet::ArpCacheUpdate(); };
  d.arp_entries = [] { return hostnet::ArpEntries(); };
  d.sleep = SleepFor;
  return d;
}

template <typename F>
void Fill(F& member, const F& fallback) {
  if (!member) member = fallback;
}

// The real operations that work with the context's tunnel lifecycle and
// host hooks, where d leaves them unset.
void BindContextOps(SyncDeps& d, const std::shared_ptr<const central::Host>& host,
                    const std::shared_ptr<const wireguard::Lifecycle>& tunnel, const AgentStores& stores) {
  Fill(d.tunnel_start, std::function<Status()>([tunnel]() -> Status {
         tunnel->WireguardTunnelStart();
         // The start logs its own failed steps; whether the interface
         // answers afterwards is what counts.
         if (!wireguard::GetTunnelState()) return Failf("interface {} is not up", paths::WgInterface());
         return {};
       }));
  Fill(d.tunnel_stop, std::function<void()>([tunnel] { tunnel->WireguardTunnelStop(); }));
  Fill(d.config_download, std::function<Status()>([host, stores] {
         return central::ConfigDownload(*host, {*stores.config, *stores.peer_states, *stores.test_modes, *stores.devices});
       }));
  Fill(d.current_local_endpoint, std::function<std::string()>([host, cfg = stores.config] {
         return central::currentLocalEndpoint(*host, *cfg);
       }));
}

SyncDeps Complete(SyncDeps d, const AgentStores& stores) {
  const SyncDeps real = RealDeps(stores);
  Fill(d.internet_up, real.internet_up);
  Fill(d.tunnel_running, real.tunnel_running);
  Fill(d.wg_check_address, real.wg_check_address);
  Fill(d.wg_config_update, real.wg_config_update);
  Fill(d.wg_routes_update, real.wg_routes_update);
  Fill(d.relay_routes_update, real.relay_routes_update);
  Fill(d.ipv6_blocks_update, real.ipv6_blocks_update);
  Fill(d.trigger_handshakes, real.trigger_handshakes);
  Fill(d.tunnel_redirects_off, real.tunnel_redirects_off);
  Fill(d.remove_tunnel_surroundings, real.remove_tunnel_surroundings);
  Fill(d.signal_connect_once, real.signal_connect_once);
  Fill(d.signal_connected, real.signal_connected);
  Fill(d.signal_ping, real.signal_ping);
  Fill(d.signal_broadcast_online, real.signal_broadcast_online);
  Fill(d.signal_start_client, real.signal_start_client);
  Fill(d.signal_send_hub_connect, real.signal_send_hub_connect);
  Fill(d.signal_wait_hub_ready, real.signal_wait_hub_ready);
  Fill(d.arp_update, real.arp_update);
  Fill(d.arp_entries, real.arp_entries);
  Fill(d.sleep, real.sleep);
  return d;
}

std::string TunnelLabel(const SyncDeps& d) { return std::string(wireguard::TunnelStateLabel(d.tunnel_running())); }

size_t PeerCount(const models::Config& c) { return c.Wireguard.Peers ? c.Wireguard.Peers->size() : 0; }

void SaveConfig(config::ConfigManager& mgr) {
  if (auto st = mgr.Save(); !st) logging::Debugf(kArea, "saving config: {}", st.error());
}

// Sets the sync text to "Waiting" on every return once the pass got past
// the login checks.
class WaitingOnReturn {
 public:
  explicit WaitingOnReturn(stores::AppStateManager& app) : app_(app) { app_.SetSync("Scanning"); }
  ~WaitingOnReturn() { app_.SetSync("Waiting"); }
  WaitingOnReturn(const WaitingOnReturn&) = delete;
  WaitingOnReturn& operator=(const WaitingOnReturn&) = delete;

 private:
  stores::AppStateManager& app_;
};

// Whether a pass whose download failed may bring the tunnel up with the
// saved configuration: the tunnel is down and due to start, and the record
// holds a hub, the node's own tunnel address and at least one peer.
bool CanStartFromSaved(stores::AppStateManager& app, const models::Config& c, const SyncFlags& flags) {
  if (app.GetTunnel() == wireguard::kStateRunning || !flags.auto_start_pending.load()) return false;
  if (!c.Wireguard.Servers || c.Wireguard.Servers->empty()) return false;
  if (c.Wireguard.SecureIP.empty()) return false;
  return PeerCount(c) > 0;
}

}  // namespace

SyncContext MakeSyncContext(SyncDeps deps, std::shared_ptr<const central::Host> host,
                            std::shared_ptr<const wireguard::Lifecycle> tunnel, std::shared_ptr<SyncFlags> flags,
                            std::shared_ptr<ConnectivityOps> connectivity, std::shared_ptr<FirewallOps> firewall,
                            AgentStores stores) {
  stores = CompleteStores(std::move(stores));
  if (!firewall) firewall = NewAbsentFirewallOps();
  // The firewall tables go through the pass's own firewall.
  if (!deps.remove_tunnel_surroundings) {
    deps.remove_tunnel_surroundings = [fw = firewall, cfg = stores.config] { RemoveTunnelSurroundings(*fw, *cfg); };
  }
  if (!deps.tunnel_redirects_off) {
    deps.tunnel_redirects_off = [fw = firewall] { return fw->TunnelRedirectsOff(paths::WgInterface()); };
  }
  SyncDeps d = Complete(std::move(deps), stores);
  BindContextOps(d, host, tunnel, stores);
  return SyncContext{.deps = std::make_shared<const SyncDeps>(std::move(d)),
                     .connectivity = connectivity ? std::move(connectivity) : AbsentConnectivityOps(),
                     .firewall = std::move(firewall),
                     .notify_ui = [] { NotifyUIofChange(); },
                     .flags = std::move(flags),
                     .stores = std::move(stores)};
}

std::shared_ptr<SyncFlags> StartupSyncFlags(const config::ConfigManager& config) {
  auto flags = std::make_shared<SyncFlags>();
  const bool auto_start = config.Snapshot()->AutoStart;
  flags->auto_start_pending = auto_start;
  logging::Debugf("daemon", "autoStartPending initialized: {} (from config.AutoStart)", auto_start);
  return flags;
}

Status SyncTask(const SyncContext& ctx) {
  const SyncDeps& d = *ctx.deps;
  SyncFlags& flags = *ctx.flags;
  auto& app = *ctx.stores.app_state;
  logging::Trace(kArea, "=======================================");
  logging::Trace(kArea, "starting");
  if (flags.agent_stopping.load()) return Fail(std::string(kSyncStopping));
  app.SetAgent("Running");
  app.SetTunnel(TunnelLabel(d));

  // Online and logged in.
  if (!d.internet_up()) {
    app.SetInternet("Offline");
    return Fail(std::string(kSyncNoInternet));
  }
  app.SetInternet("Online");

  auto& mgr = *ctx.stores.config;
  if (auto st = mgr.Load(); !st) logging::Debugf(kArea, "config reload: {}", st.error());
  // The pass reads the shared snapshot (never changed; a later save publishes
  // a new one) instead of copying the record each time it looks again.
  std::shared_ptr<const models::Config> c = mgr.Snapshot();

  if (!c->Authenticated || c->AuthToken.empty()) {
    if (app.GetTunnel() == wireguard::kStateRunning) {
      logging::Debug(kArea, "Not authenticated - stopping tunnel");
      d.remove_tunnel_surroundings();
      d.tunnel_stop();
      app.SetTunnel(TunnelLabel(d));
    }
    flags.hub_connected = false;
    return Fail(std::string(kSyncNotAuthenticated));
  }
  if (c->GUID.empty()) return Fail(std::string(kSyncNoConfig));

  const auto t0 = std::chrono::steady_clock::now();
  WaitingOnReturn waiting(app);
  const auto& conn = ctx.connectivity;
  const auto& fw = ctx.firewall;

  // The node's configuration. When the central service cannot be reached
  // and the tunnel is down, a node that was logged in with peers before
  // comes up with its saved configuration; the next good download replaces
  // it as usual.
  bool from_saved = false;
  if (auto st = d.config_download(); !st) {
    // A download the stop cancelled is no failure of the central service.
    if (flags.agent_stopping.load()) return Fail(std::string(kSyncStopping));
    logging::Errorf(kArea, "configuration download failed: {}", st.error());
    flags.api_available = false;
    c = mgr.Snapshot();
    if (!CanStartFromSaved(app, *c, flags)) return Fail(std::string(kSyncDownloadFailed));
    logging::Infof(kArea, "central service unreachable - starting the tunnel with the saved configuration ({} peers)",
                   PeerCount(*c));
    from_saved = true;
  } else {
    if (flags.agent_stopping.load()) return Fail(std::string(kSyncStopping));
    flags.api_available = true;
    SaveConfig(mgr);
    c = mgr.Snapshot();
  }
  conn->SyncProxyState(*c, false);

  if (!c->Wireguard.Servers || c->Wireguard.Servers->empty()) return Fail(std::string(kSyncNoHub));

  // The LAN endpoint the server was told may have moved since the download
  // (a proxy that just started, on the tunnel's start or on a tunnel left
  // running by an earlier run): tell it again before the peers are written.
  // True when the second download went through.
  auto re_report_local_endpoint = [&] {
    if (from_saved) return false;
    std::string current = d.current_local_endpoint();
    if (current.empty() || current == c->Wireguard.LocalEndpoint) return false;
    logging::Debugf(kArea, "LAN endpoint is {}, reported {:?}; re-reporting", current, c->Wireguard.LocalEndpoint);
    if (auto st = d.config_download(); !st) {
      logging::Debugf(kArea, "re-reporting the LAN endpoint failed: {}", st.error());
      return false;
    }
    SaveConfig(mgr);
    c = mgr.Snapshot();
    return true;
  };

  // The tunnel.
  if (app.GetTunnel() == wireguard::kStateRunning) {
    (void)re_report_local_endpoint();
    (void)d.wg_check_address(*c);
    c = mgr.Snapshot();
  } else if (!flags.auto_start_pending.load()) {
    logging::Debug(kArea, "autostart disabled - waiting for user to start tunnel");
    return Fail(std::string(kSyncAutostartOff));
  } else {
    flags.auto_start_pending = false;
    if (auto st = d.tunnel_start(); !st) {
      logging::Errorf(kArea, "tunnel start failed: {}", st.error());
      return Fail(std::string(kSyncTunnelStartFailed));
    }
    app.SetTunnel(TunnelLabel(d));
    // A new interface takes the kernel's default switch (redirects on): on a
    // relay host it goes off before any peer is written, or the first
    // forwarded packets draw redirects.
    if (c->Wireguard.Self && c->Wireguard.Self->RelayHost) {
      if (auto st = d.tunnel_redirects_off(); !st) logging::Warnf(kArea, "ICMP redirects: {}", st.error());
    }
    peerplan::ProxyPorts proxy = conn->SyncProxyState(*c, true);
    if (re_report_local_endpoint()) proxy = conn->SyncProxyState(*c, true);
    (void)d.wg_check_address(*c);
    (void)d.wg_config_update(*c, proxy);
    d.wg_routes_update(*c);
    if (auto st = fw->SetupFirewallLinux(true); !st) logging::Errorf(kArea, "firewall setup failed: {}", st.error());
    fw->UpdateACLs(*c);
    d.trigger_handshakes(*c);
    conn->ResetPeersState();
    conn->ClearPortRollState();
    connectivity::tunnelJustStarted = true;
  }

  ctx.stores.test_modes->SetOnTestModesExpired(
      // Not the whole stores: the test-mode store keeps this function, and
      // must not keep itself.
      [flags = ctx.flags, cfg = ctx.stores.config, states = ctx.stores.peer_states](
          const stores::RoutingStates& expired) { restoreExpiredTestModes(expired, *flags, *cfg, *states); });
  if (flags.agent_stopping.load()) return Fail(std::string(kSyncStopping));

  // The hub, through the signalling channel; it lives with the central
  // service, so a pass on the saved configuration leaves it to the next
  // good download.
  const bool self_endpoint_empty = !c->Wireguard.Self || c->Wireguard.Self->Endpoint.empty();
  if (from_saved) {
    // Nothing to set up.
  } else if (!flags.hub_connected.load() && self_endpoint_empty && !c->SignalHub.empty()) {
    logging::Debug(kArea, "hub doesn't have our endpoint, using signal hub_connect");
    if (signalHubConnect(d, mgr)) {
      c = mgr.Snapshot();
      const peerplan::ProxyPorts proxy = conn->ApplyProxyEndpoints(*c);
      (void)d.wg_check_address(*c);
      (void)d.wg_config_update(*c, proxy);
    }
  }
  if (!from_saved && flags.hub_connected.load() && !c->SignalHub.empty() && !d.signal_connected()) {
    logging::Debug(kArea, "signal disconnected, will re-broadcast online on reconnect");
    flags.hub_connected = false;
  }
  if (!from_saved && !flags.hub_connected.load()) {
    flags.hub_connected = true;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    logging::Debugf(kArea, "hub connected in {}ms (SignalHub={:?})", ms, c->SignalHub);
    if (!c->SignalHub.empty()) {
      if (d.signal_connect_once()) {
        int peers = d.signal_ping(std::chrono::seconds(2));
        if (peers > 0) logging::Debugf("signal", "Signal channel verified: {} peers connected", peers);
        d.signal_broadcast_online();
        d.sleep(std::chrono::milliseconds(500));
      }
      d.signal_start_client();
    }
  }

  // User routes, the peers and WireGuard.
  c = mgr.Snapshot();
  const size_t peer_count = PeerCount(*c);
  if (c->Routes.Enabled) {
    logging::Trace(kArea, "refreshing routes");
    routes::RefreshUserRoutes(mgr);
    c = mgr.Snapshot();
  }
  (void)d.wg_check_address(*c);
  conn->ConnectionCheck(*c);
  if (flags.agent_stopping.load()) return Fail(std::string(kSyncStopping));
  SaveConfig(mgr);

  c = mgr.Snapshot();
  const peerplan::ProxyPorts proxy = conn->ApplyProxyEndpoints(*c);
  conn->SaveProxyState();
  (void)d.wg_config_update(*c, proxy);

  // Forwarding, routes, IPv6 blocks.
  {
    const bool relay = c->Wireguard.Self && c->Wireguard.Self->RelayHost;
    const bool gateway = c->Wireguard.Self && c->Wireguard.Self->NetworkGateway;
    const bool vdevs = !ctx.stores.devices->GetDevices().empty();
    if (relay || gateway || vdevs) {
      logging::Debugf(kArea, "IP forwarding: enabling (RelayHost={}, NetworkGateway={}, VDevs={})", relay, gateway,
                      vdevs);
      if (auto st = fw->IPForwardingEnable(true); !st) logging::Debugf(kArea, "IP forwarding: {}", st.error());
    }
    // A relay host sends what it forwards back out of the tunnel interface;
    // the kernel's redirects about that would only be noise to the peers.
    if (relay && app.GetTunnel() == wireguard::kStateRunning) {
      if (auto st = d.tunnel_redirects_off(); !st) logging::Warnf(kArea, "ICMP redirects: {}", st.error());
    }
  }
  d.wg_routes_update(*c);
  d.relay_routes_update(*c);
  d.ipv6_blocks_update(*c);
  if (auto st = mgr.Save(); !st) logging::Warnf(kArea, "failed to save config: {}", st.error());

  app.SetAgent("Running");
  if (from_saved) {
    // The peers' online state, the virtual devices and the firewall's
    // server-driven settings wait for the next good download.
    app.SetTunnel(TunnelLabel(d));
    logging::Infof(kArea, "tunnel up with the saved configuration - {} peers; waiting for the central service",
                   peer_count);
    return Fail(std::string(kSyncDownloadFailed));
  }
  app.SetTunnel(TunnelLabel(d));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  logging::Infof(kArea, "complete - {} peers in {:.1f}s", peer_count, seconds);

  // Firewall, virtual devices, the peers' online state.
  const bool reconfigured = checkFirewallConfigChanged(*ctx.firewall_health, *c, *fw);
  CheckAndRepairFirewall(*ctx.firewall_health, fw, *conn, mgr, *ctx.stores.devices);
  if (!reconfigured) fw->UpdateACLs(*c);

  reconcileVDevDHCP(d, *ctx.stores.devices);
  SyncStoredVDevNAT(*fw, *ctx.stores.devices);
  reconcileVDevs(*c, *ctx.stores.devices);

  conn->CalcPeersOnlineState();
  if (ctx.notify_ui) ctx.notify_ui();
  return {};
}

void reconcileVDevDHCP(const SyncDeps& d, stores::DevicesManager& store) {
  const SyncDeps* deps = &d;
  const size_t n = store.GetDevices().size();
  if (n == 0) return;
  logging::Tracef(kArea, "reconcileVDevDHCP: checking {} vdevs for DHCP changes", n);
  (void)deps->arp_update();
  std::vector<hostnet::ArpEntry> cache = deps->arp_entries();
  if (cache.empty()) {
    // An empty cache gets one more refresh before any device is looked up.
    (void)deps->arp_update();
    cache = deps->arp_entries();
  }
  // The comparison and the change happen under the store's lock, so a
  // device that an RPC task adds or removes meanwhile is kept as it is.
  auto st = store.ModifyDevices([&](std::vector<stores::VirtualDevice>& devices) {
    bool changed = false;
    for (auto& dev : devices) {
      if (dev.MAC.empty()) {
        logging::Tracef(kArea, "vdev {}: no MAC, skipping DHCP check", dev.Name);
        continue;
      }
      const hostnet::ArpEntry* hit = nullptr;
      for (const auto& e : cache) {
        if (e.mac == dev.MAC) {
          hit = &e;
          break;
        }
      }
      if (hit == nullptr) {
        logging::Tracef(kArea, "vdev {}: MAC {} not in ARP cache", dev.Name, dev.MAC);
      } else if (hit->ip == dev.TargetIP) {
        logging::Tracef(kArea, "vdev {}: IP unchanged ({})", dev.Name, dev.TargetIP);
      } else {
        logging::Infof(kArea, "VDev {} DHCP change: {} -> {} (MAC: {})", dev.Name, dev.TargetIP, hit->ip, dev.MAC);
        dev.TargetIP = hit->ip;
        changed = true;
      }
    }
    if (changed) logging::Debug(kArea, "reconcileVDevDHCP: saving updated vdev config");
    return changed;
  });
  if (!st) logging::Warnf(kArea, "reconcileVDevDHCP: saving vdevices: {}", st.error());
}

void SyncStoredVDevNAT(FirewallOps& fw, stores::DevicesManager& store) {
  std::vector<stores::VirtualDevice> devices = store.GetDevices();
  if (devices.empty()) return;
  std::vector<bool> in_place;
  if (auto st = fw.SyncVDevNAT(devices, in_place); !st) {
    logging::Errorf(kArea, "failed to sync VDev NAT: {}", st.error());
    return;
  }
  // Only a device whose rules are in place is enabled, and only as it was
  // synced: one that an RPC task changed or removed meanwhile is left alone.
  std::vector<std::pair<std::string, std::string>> natted;
  for (size_t i = 0; i < devices.size() && i < in_place.size(); ++i) {
    if (in_place[i]) natted.emplace_back(devices[i].SecureIP, devices[i].TargetIP);
  }
  if (natted.empty()) return;
  auto st = store.ModifyDevices([&](std::vector<stores::VirtualDevice>& list) {
    bool changed = false;
    for (auto& dev : list) {
      if (dev.Enabled) continue;
      if (std::find(natted.begin(), natted.end(), std::pair{dev.SecureIP, dev.TargetIP}) == natted.end()) continue;
      dev.Enabled = true;
      changed = true;
    }
    return changed;
  });
  if (!st) logging::Warnf(kArea, "syncVDevNAT: saving vdevices: {}", st.error());
}

}  // namespace palvenor::agent
