// The handlers of the catalogue's methods, one per row: each works on the
// agent it serves (and the program's hooks), reads its arguments by key and
// type and fills the reply map; a failed call hands back only its error
// text. The catalogue (rpc_catalogue.cpp) is their one list.
#pragma once

#include "intern/agentrpc/rpc_methods.h"

namespace palvenor::agentrpc::methods {

// Needs a text "Username". Without "AuthOnly" it stores the login and replies "Username",
// "AuthToken" and "Authenticated"; with it, it replies only "Authenticated" and leaves the
// configuration alone. A refusal by the server is a successful call with "Authenticated" false.
// All handlers share this signature because RegisterDaemonMethods calls them in one way, so some
// leave parameters unused.
Status LoginCentral(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
// Takes no arguments and leaves the reply empty. It drops the stored name and token, marks the hub
// as not connected and asks for a sync.
Status Logout(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status SetLogLevel(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetLogLevel(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status SetLogAreas(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status ClearLog(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status SetConfigServer(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status SetListenPort(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetTunnelMTU(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status SetTunnelMTU(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetServicePorts(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status SetLegacyFirewall(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status SetLegacyWireGuard(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetUpgradeChannel(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status SetUpgradeChannel(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
// Replies "Version", "Build", "NodeType" and "AccountID". The first three come from the program
// itself, the last from the current configuration.
Status Version(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
// Blocks its caller's request for ten seconds and then replies a "Message".
Status TestTimeout(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
// Ends the whole process, also when a sync is still running after 30 seconds. The reply holds
// "Message" and then either "Status" for a finished sync or "Warning" for the timeout; the exit
// follows half a second later.
Status TestExit(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
// Starts the upgrade as a detached process and replies "Success" at once. It fails while an
// earlier start is less than 600 seconds old, or when the process cannot be started.
Status RunUpgrade(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
// Needs a boolean "Value" and replies the stored setting as "AutoStart". It changes the setting
// only; it neither starts nor stops the tunnel.
Status TunnelAutoStart(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
// Needs a text "Command", where "start" starts the tunnel and other texts stop it. The reply stays
// empty, so a caller has to read the tunnel state by another call.
Status TunnelControl(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
// Needs a text "Task". "sync" triggers the sync hook; "retest" queues a connection check with an
// optional text "Filter", and fails when the tunnel is down or too many jobs wait. Other texts
// succeed without doing anything.
Status RunAgentTask(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
// Needs a text "Task", of which only "updateroutes" has an effect. It returns once the job is
// queued, so new routes may not be in place yet when the answer arrives.
Status RunRoutesUpdate(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetAgentState(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetAppState(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetLocalEndpoint(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetConfig(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status EnableRedirects(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetWireGuardInfo(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetWgPeersMap(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetCurrentPeers(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetCurrentServers(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status SignalEcho(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status SignalSend(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status SignalSendJSON(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status SignalStatus(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetPeersStateMap(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetCloakEndpoints(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status CheckPeerAlive(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetPeerLastContact(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status ForceRelayRetest(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
// Replies "IDChecks" with one row for each listed node. "Reason" is added only when there is no
// tunnel, and the call still succeeds then. It blocks until the slowest node has answered or timed
// out.
Status RunIDChecks(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
// Replies "ProbeChecks", with "Reason" under the same condition as in RunIDChecks. Each row tells
// in its skip text why a node was left out; an empty text means it was tested. Nodes without the
// probe capability are left out even when they are online.
Status RunProbeChecks(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status SetCloak(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status SetGateway(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status SetACL(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetAccessControl(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status SetAccessControl(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetAlerts(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status ClearAlerts(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status UpdateAlerts(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetNATStats(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status UpdateRoutes(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status AddRoute(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status RemoveRoute(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status EnableRoute(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status DisableRoute(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status GetRoutes(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status VDevAdd(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status VDevRemove(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status VDevUpdate(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status VDevList(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status ScanNetwork(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status WaitForEvent(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
// This and SetHostPrefs use neither the agent nor the hooks: they pass the arguments and the reply
// straight to the functions of the same names in the agent namespace.
Status GetHostPrefs(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);
Status SetHostPrefs(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply);

}  // namespace palvenor::agentrpc::methods
