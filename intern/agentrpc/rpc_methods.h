// The methods of the "Daemon" service that this package serves: login and
// logout, settings, control, state reads and signalling. Each reads its
// arguments by key and type and fills the reply map; a failed call hands
// back only its error text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// What the control methods need from the running program.
struct DaemonMethodHooks {
  // Starts one sync pass in a task of its own ("RunAgentTask" "sync").
  std::function<void()> start_sync;
  // Ends the process with this status without any shutdown step
  // ("TestExit"); std::_Exit when empty.
  std::function<void(int status)> exit_process;
  // The running program, which the methods ask for a sync pass after a
  // change (null: no program runs, nothing is asked).
  ProgramControl* control = nullptr;
  // Starts and stops the tunnel ("TunnelControl", "SetListenPort"); when
  // empty, one that works on a default configuration and tells nobody.
  std::shared_ptr<const wireguard::Lifecycle> tunnel;
  // The flags the methods share with the sync pass (login, logout, the
  // configuration server, the listen port and tunnel control write them);
  // a set of its own when unset.
  std::shared_ptr<SyncFlags> flags;
  // What the peer tests the methods start use ("retest", the probe checks).
  connectivity::ConnOps conn_ops = connectivity::DefaultConnOps();  // The agent's firewall, which the settings and virtual-device methods
  // bring in line after a change; the do-nothing stand-in when unset.
  std::shared_ptr<FirewallOps> firewall;
  // How "RunUpgrade" starts its detached child (a login shell unless told).
  central::RemoteCLIOptions remote_cli;
};

// Adds every method of this package to server.
void RegisterDaemonMethods(AgentRpcServer& server, DaemonMethodHooks hooks);

void RegisterLoginMethods(AgentRpcServer& server, std::shared_ptr<SyncFlags> flags, ProgramControl* control);
void RegisterSettingsMethods(AgentRpcServer& server, DaemonMethodHooks hooks);
void RegisterControlMethods(AgentRpcServer& server, DaemonMethodHooks hooks);
void RegisterReadMethods(AgentRpcServer& server);
void RegisterSignalMethods(AgentRpcServer& server);
void RegisterPeerMethods(AgentRpcServer& server);
void RegisterPushMethods(AgentRpcServer& server, DaemonMethodHooks hooks);
void RegisterAlertMethods(AgentRpcServer& server);
void RegisterRouteMethods(AgentRpcServer& server);
void RegisterVDevMethods(AgentRpcServer& server, DaemonMethodHooks hooks);
void RegisterCheckMethods(AgentRpcServer& server, const DaemonMethodHooks& hooks);
void RegisterScanMethods(AgentRpcServer& server);
// The host preferences' two methods (GetHostPrefs, SetHostPrefs).
void RegisterHostPrefsMethods(AgentRpcServer& server);

// A handshake at most this old counts as a live WireGuard session.
inline constexpr Duration kAliveWGWindow = std::chrono::seconds(240);
// A dead or unknown peer heard from less than this long ago is shown with
// its previous connection method.
inline constexpr Duration kRecentContactWindow = std::chrono::seconds(135);

// Every stored peer state as clients see it: the relative contact time,
// whether the peer carries the whole network on the device, its handshake
// liveness and, for a peer just lost, its previous method. The store keeps
// its own values.
stores::PeerStateMap PeersStateMapView();
// Makes every relayed peer (whose node id contains search, when given) due
// for a direct check now and ends its back-off; answers how many.
int ForceRelayRetest(const std::string& search);

// The short form of a connection state in the identity check rows: "rhost"
// for a relay host, else "dir", "loc", "rly", "dir" (relay host path), "-"
// (dead) or "?".
std::string IDCheckMode(stores::ConnectionState s, bool relay_host);

// What adding a virtual device asks of its target; each unset member is the
// real probe (one ping, the ARP table, the service ports).
struct VDevProbes {
  std::function<bool(const std::string& ip)> ping;
  std::function<std::string(const std::string& ip)> arp_mac;
  std::function<std::string(const std::string& ip)> ports;
};
// Replaces the probes (tests); an empty set restores the real ones.
void SetVDevProbesForTesting(VDevProbes probes);

// Removes the device named by its name, LAN address or tunnel address (the
// text in lower case), releases its address on the server in the
// background and brings firewall and its NAT in line.
Result<stores::VirtualDevice> RemoveVDev(const std::string& name_or_address, FirewallOps& firewall);

// Why the mesh cannot be tested now: empty while the tunnel runs, else
// "tunnel stopped" for a logged-in node, else
// "not authenticated - run: palvenor login".
std::string meshReason();

// Refreshes each configured peer's IsAliveWG from its last WireGuard
// handshake (at most 240 s old counts as alive; a peer without a handshake
// keeps its flag) and returns the configured peers.
std::vector<models::Peer> calcCurrentPeers();

// The debug message for a change of the log areas from old_list to
// new_list; empty when nothing changed.
std::string LogAreasChangeMessage(const std::vector<std::string>& old_list, const std::vector<std::string>& new_list);

// ---- helpers shared by the methods ----

// A method that works with the daemon's flags.
using FlagsMethod = Status (*)(const rpc::Map& args, rpc::Map& reply, SyncFlags& flags);
// method with flags bound, as the server calls it.
rpc::Method BindFlags(FlagsMethod method, std::shared_ptr<SyncFlags> flags);
// A method that works with the daemon's flags and asks the running program
// (null: none) for a sync pass after its change.
using SyncMethod = Status (*)(const rpc::Map& args, rpc::Map& reply, SyncFlags& flags, ProgramControl* control);
// method with flags and control bound, as the server calls it.
rpc::Method BindSync(SyncMethod method, std::shared_ptr<SyncFlags> flags, ProgramControl* control);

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
