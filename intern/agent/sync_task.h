// One sync pass of the daemon: it confirms that the host is online and
// logged in, downloads the node's configuration, starts the tunnel when it
// should run, connects to the hub over the signalling channel, tests the
// peers and brings WireGuard, routes, forwarding, firewall, access control
// and virtual devices in line with the configuration.
//
// A pass that cannot go on returns one of the "sync - " texts below and
// changes nothing further on the host; the next pass starts over. Once past
// the tunnel step a pass always runs to its end; the failures of later
// steps are logged by those steps.
//
// Everything the pass does to the host goes through the SyncDeps of its
// context (replaceable member by member, for tests) and the two service
// interfaces of sync_services.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "intern/agent/firewall_health.h"
#include "intern/agent/agent_stores.h"
#include "intern/firewall/firewall_ops.h"
#include "intern/central/host.h"
#include "intern/agent/sync_flags.h"
#include "intern/common/error.h"
#include "intern/common/time.h"
#include "intern/models/config.h"
#include "intern/peerplan/peer_set.h"
#include "intern/hostnet/arp.h"
#include "intern/signal/signal.h"
#include "intern/wireguard/lifecycle.h"

namespace palvenor::agent {

// The early ends of a pass, in the order they are tested.
inline constexpr std::string_view kSyncNoInternet = "sync - no Internet - waiting";
inline constexpr std::string_view kSyncNotAuthenticated = "sync - not authenticated - waiting";
inline constexpr std::string_view kSyncNoConfig = "sync - no config yet - waiting";
inline constexpr std::string_view kSyncDownloadFailed = "sync - cannot download config - waiting";
inline constexpr std::string_view kSyncNoHub = "sync - no hub server in config - waiting";
inline constexpr std::string_view kSyncAutostartOff = "sync - autostart disabled - waiting for user action";
inline constexpr std::string_view kSyncTunnelStartFailed = "sync - tunnel start failed - waiting";
// The daemon's stop began during the pass; it ended without further changes.
inline constexpr std::string_view kSyncStopping = "sync - agent stopping";

// The host-facing operations of a pass and of its hub and firewall steps.
// An unset member uses the real operation named in its comment; the four
// marked "context" use the tunnel lifecycle or the host hooks that the
// context is built with (MakeSyncContext).
struct SyncDeps {
  std::function<bool()> internet_up;                             // hostnet::IsInternetUp
  std::function<bool()> tunnel_running;                          // wireguard::GetTunnelState
  // context: WireguardTunnelStart; fails when the interface is not up
  // afterwards.
  std::function<Status()> tunnel_start;
  std::function<void()> tunnel_stop;                             // context: WireguardTunnelStop
  // Before the tunnel of a node that logged out stops: what the shutdown
  // removes with it (RemoveTunnelSurroundings).
  std::function<void()> remove_tunnel_surroundings;
  std::function<Status()> config_download;                       // context: central::ConfigDownload
  std::function<std::string()> current_local_endpoint;           // context: central::currentLocalEndpoint
  std::function<Status(const models::Config&)> wg_check_address; // wireguard::WGCheckAddress
  // wireguard::WGConfigUpdate, with the proxy's ports of the same pass.
  std::function<Status(const models::Config&, const peerplan::ProxyPorts&)> wg_config_update;
  std::function<void(const models::Config&)> wg_routes_update;   // routes::WGRoutesUpdate
  std::function<void(const models::Config&)> relay_routes_update;// routes::UpdateRelayRoutes
  std::function<void(const models::Config&)> ipv6_blocks_update; // routes::UpdateIPv6Blocks
  std::function<void(const models::Config&)> trigger_handshakes; // triggerAllHandshakes
  // The firewall's TunnelRedirectsOff on the tunnel interface (relay hosts).
  std::function<Status()> tunnel_redirects_off;

  // The signalling channel (the context's stores' channel).
  std::function<bool()> signal_connect_once;
  std::function<bool()> signal_connected;
  std::function<int(Duration)> signal_ping;
  std::function<void()> signal_broadcast_online;
  std::function<void()> signal_start_client;
  std::function<Status(std::string_view public_key, std::string_view guid, std::string_view hostname,
                       std::string_view account_id)>
      signal_send_hub_connect;
  std::function<Result<signal::HubReadyResponse>(Duration)> signal_wait_hub_ready;

  std::function<Status()> arp_update;                        // hostnet::ArpCacheUpdate
  std::function<std::vector<hostnet::ArpEntry>()> arp_entries; // hostnet::ArpEntries
  std::function<void(Duration)> sleep;                       // SleepFor (the clock seam)
};

class ConnectivityOps;
using FirewallOps = firewall::FirewallOps;

// What a pass works with: the host operations, the two services of
// sync_services.h and the daemon's flags. The daemon builds it once at
// start, with its services, its tunnel lifecycle and its host hooks for the
// download, and hands the same one to every pass.
struct SyncContext {
  std::shared_ptr<const SyncDeps> deps;
  std::shared_ptr<ConnectivityOps> connectivity;
  std::shared_ptr<FirewallOps> firewall;
  // Tells the desktop program that the agent changed, at the end of a pass
  // (NotifyUIofChange with the daemon's call).
  std::function<void()> notify_ui;
  // The flags the pass shares with the program and the RPC methods.
  std::shared_ptr<SyncFlags> flags;
  // The agent's stores the pass reads and writes.
  AgentStores stores;
  // What the firewall steps remember from one pass to the next.
  std::shared_ptr<FirewallHealth> firewall_health = std::make_shared<FirewallHealth>();
};
// A context of deps, whose members left unset are the real operations (the
// tunnel start and stop and the configuration download with tunnel and
// host), with the two services (the do-nothing stand-ins for a null one),
// and which shares flags and works on stores (complete ones); its notify_ui
// is NotifyUIofChange() with the call installed by SetUINotifier.
SyncContext MakeSyncContext(SyncDeps deps, std::shared_ptr<const central::Host> host,
                            std::shared_ptr<const wireguard::Lifecycle> tunnel, std::shared_ptr<SyncFlags> flags,
                            std::shared_ptr<ConnectivityOps> connectivity, std::shared_ptr<FirewallOps> firewall,
                            AgentStores stores);
// The flags of a daemon that starts now: the first pass starts the tunnel
// when the configuration's AutoStart is set.
std::shared_ptr<SyncFlags> StartupSyncFlags(const config::ConfigManager& config);

// Returns no error when the pass ran to its end, else one of the texts
// above.
Status SyncTask(const SyncContext& ctx);

// Virtual devices of store whose MAC shows up in the ARP cache with a new
// address get that address as their target; the store is saved once for
// all.
void reconcileVDevDHCP(const SyncDeps& deps, stores::DevicesManager& store);
// Points the virtual-device NAT at the devices of store and marks enabled
// those whose NAT rules are in place.
void SyncStoredVDevNAT(FirewallOps& fw, stores::DevicesManager& store);

}  // namespace palvenor::agent
