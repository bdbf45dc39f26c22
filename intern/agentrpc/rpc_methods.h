// The methods of the "Daemon" service: login and logout, settings, control,
// state reads, signalling, peers, routes, alerts and virtual devices. Each
// is a handler of the catalogue (rpc_catalogue.h, rpc_handlers.h) that
// works on the agent it serves; RegisterDaemonMethods binds them all.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "intern/agent/agent.h"
#include "intern/firewall/firewall_ops.h"
#include "intern/agent/program_control.h"
#include "intern/agentrpc/rpc_server.h"
#include "intern/central/remote_cli.h"
#include "intern/agent/sync_flags.h"
#include "intern/common/error.h"
#include "intern/connectivity/conn_ops.h"
#include "intern/models/config.h"
#include "intern/rpc/value.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/vdevices.h"
#include "intern/wireguard/lifecycle.h"

namespace palvenor::agentrpc {

using agent::ProgramControl;
using agent::SyncFlags;

using FirewallOps = firewall::FirewallOps;

// What adding a virtual device asks of its target; each unset member is the
// real probe (one ping, the ARP table, the service ports).
struct VDevProbes {
  std::function<bool(const std::string& ip)> ping;
  std::function<std::string(const std::string& ip)> arp_mac;
  std::function<std::string(const std::string& ip)> ports;
};
// probes with every unset member set to the real probe (the port probe
// tries the service ports of config).
VDevProbes WithRealProbes(VDevProbes probes, std::shared_ptr<const config::ConfigManager> config);

// What the methods need from the running program beside its agent.
struct DaemonMethodHooks {
  // Starts one sync pass in a task of its own ("RunAgentTask" "sync").
  std::function<void()> start_sync;
  // Ends the process with this status without any shutdown step
  // ("TestExit"); std::_Exit when empty.
  std::function<void(int status)> exit_process;
  // The running program, which the methods ask for a sync pass after a
  // change (null: no program runs, nothing is asked).
  ProgramControl* control = nullptr;
  // What "VDevAdd" asks of its target (the real probes where unset).
  VDevProbes vdev_probes;
  // How "RunUpgrade" starts its detached child (a login shell unless told).
  central::RemoteCLIOptions remote_cli;
};

// Serves every method of the catalogue on agent: each row's handler is
// bound to agent and hooks. The server keeps agent alive.
void RegisterDaemonMethods(AgentRpcServer& server, std::shared_ptr<agent::Agent> agent, DaemonMethodHooks hooks);

// A handshake at most this old counts as a live WireGuard session.
inline constexpr Duration kAliveWGWindow = std::chrono::seconds(240);
// A dead or unknown peer heard from less than this long ago is shown with
// its previous connection method.
inline constexpr Duration kRecentContactWindow = std::chrono::seconds(135);

// Every stored peer state as clients see it: the relative contact time,
// whether the peer carries the whole network on the device, its handshake
// liveness, its liveness at the hub and, for a peer just lost, its previous
// method. The store keeps its own values.
stores::PeerStateMap PeersStateMapView(agent::Agent& agent);
// Sets IsAliveWGHub of every configured peer's state in states from the
// peer's LastHandshakeHub (at most models::kHubAliveSeconds before now); a
// configured peer without a state gets a fresh one with its NodeID.
void FillHubLiveness(const models::Config& cfg, stores::PeerStateMap& states, Time now);
// Makes every relayed peer (whose node id contains search, when given) due
// for a direct check now and ends its back-off; answers how many.
int ForceRelayRetest(agent::Agent& agent, const std::string& search);

// The short form of a connection state in the identity check rows: "rhost"
// for a relay host, else "dir", "loc", "rly", "dir" (relay host path), "-"
// (dead) or "?".
std::string IDCheckMode(stores::ConnectionState s, bool relay_host);


// Removes the device named by its name, LAN address or tunnel address (the
// text in lower case), releases its address on the server in the
// background and brings the agent's firewall and its NAT in line.
Result<stores::VirtualDevice> RemoveVDev(agent::Agent& agent, const std::string& name_or_address);

// Why the mesh cannot be tested now: empty while the tunnel runs, else
// "tunnel stopped" for a logged-in node, else
// "not authenticated - run: palvenor login".
std::string meshReason(agent::Agent& agent);

// The configured peers of cfg.
std::vector<models::Peer> calcCurrentPeers(const models::Config& cfg);
// The stored peer states with each configured peer's IsAliveWG as its last
// WireGuard handshake tells it (at most 240 s old counts as alive; a peer
// without a handshake keeps its stored flag). A view: the store is left as
// it is, so a read changes nothing.
stores::PeerStateMap PeersStatusView(agent::Agent& agent, const models::Config& cfg);

// The debug message for a change of the log areas from old_list to
// new_list; empty when nothing changed.
std::string LogAreasChangeMessage(const std::vector<std::string>& old_list, const std::vector<std::string>& new_list);

// ---- helpers shared by the methods ----

// The text under key, or nullptr when it is missing or not a text.
const std::string* TextArg(const rpc::Map& args, std::string_view key);
// The boolean under key, or nullopt.
std::optional<bool> BoolArg(const rpc::Map& args, std::string_view key);
// url without the user information before its host, for logs and errors.
std::string RedactURL(std::string_view url);
// An upgrade channel text: "latest", "daily", "beta" or X.Y.Z, optionally
// followed by "-cli".
bool ValidUpgradeChannel(std::string_view channel);
// An argument value as plain JSON (texts, booleans, numbers, null, lists
// and maps of them); "json: unsupported value type" for anything else.
Result<nlohmann::json> PlainJson(const rpc::Value& v);
// An absolute http or https URL with a host.
bool ValidConfigServer(std::string_view url);

}  // namespace palvenor::agentrpc
