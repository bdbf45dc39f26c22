// Every "Daemon" method the command line calls, in one table: the name on
// the wire, the reply time-out and, for a name this agent does not serve,
// the text the caller gets instead of a call. Callers name a method by its
// `Method` value and call it through `Call`, so no method name is spelled
// anywhere else; a test holds the table against the daemon's served
// catalogue, so a name that nobody serves cannot slip in.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "intern/common/time.h"
#include "intern/rpc/value.h"
#include "intern/rpcclient/client_interface.h"

namespace palvenor::client {

enum class Method : std::size_t {
  AddRoute,
  ClearAlerts,
  ClearLog,
  DisableRoute,
  EnableRoute,
  GetAlerts,
  GetAppState,
  GetCloakEndpoints,
  GetConfig,
  GetCurrentPeers,
  GetCurrentServers,
  GetLocalEndpoint,
  GetLogLevel,
  GetNATStats,
  GetPeerLastContact,
  GetPeersStateMap,
  GetTunnelMTU,
  GetUpgradeChannel,
  LoginCentral,
  Logout,
  RemoveRoute,
  RunAgentTask,
  RunIDChecks,
  RunProbeChecks,
  ScanNetwork,
  SetACL,
  SetAccessControl,
  SetCloak,
  SetConfigServer,
  SetGateway,
  SetLegacyFirewall,
  SetLegacyWireGuard,
  SetListenPort,
  SetLogAreas,
  SetLogLevel,
  SetTunnelMTU,
  SetUpgradeChannel,
  SignalEcho,
  SignalSend,
  SignalSendJSON,
  SignalStatus,
  TestExit,
  TestTimeout,
  TunnelAutoStart,
  TunnelControl,
  UpdateAlerts,
  UpdateRoutes,
  VDevAdd,
  VDevList,
  VDevRemove,
  Version,
  // Served by no agent of this build: the port-forward conversion and the
  // Kestrova edition's scanner, HTTP UI port and network settings.
  VDevConvert,
  GetScanConfig,
  SetScanMode,
  ScannerControl,
  GetUIPort,
  SetUIPort,
  GetNetConfig,
  SetNetConfig,
  SetNetConfigPermission,
  kCount,
};

struct MethodInfo {
  Method id;
  std::string_view name;  // the full name, "Daemon.X"
  Duration timeout;
  // "" when the agent serves the method; else the error a caller gets
  // without the agent being asked.
  std::string_view unsupported;
};

inline constexpr Duration kDefaultCallTimeout = std::chrono::seconds(5);

namespace detail {
using namespace std::chrono_literals;
inline constexpr std::string_view kKestrovaOnly = "this agent does not serve the Kestrova edition's settings";
inline constexpr std::array<MethodInfo, static_cast<std::size_t>(Method::kCount)> kMethods = {{
    {Method::AddRoute, "Daemon.AddRoute", 5s, ""},
    {Method::ClearAlerts, "Daemon.ClearAlerts", 5s, ""},
    {Method::ClearLog, "Daemon.ClearLog", 5s, ""},
    {Method::DisableRoute, "Daemon.DisableRoute", 5s, ""},
    {Method::EnableRoute, "Daemon.EnableRoute", 5s, ""},
    {Method::GetAlerts, "Daemon.GetAlerts", 5s, ""},
    {Method::GetAppState, "Daemon.GetAppState", 5s, ""},
    {Method::GetCloakEndpoints, "Daemon.GetCloakEndpoints", 5s, ""},
    {Method::GetConfig, "Daemon.GetConfig", 5s, ""},
    {Method::GetCurrentPeers, "Daemon.GetCurrentPeers", 5s, ""},
    {Method::GetCurrentServers, "Daemon.GetCurrentServers", 5s, ""},
    {Method::GetLocalEndpoint, "Daemon.GetLocalEndpoint", 5s, ""},
    {Method::GetLogLevel, "Daemon.GetLogLevel", 5s, ""},
    {Method::GetNATStats, "Daemon.GetNATStats", 5s, ""},
    {Method::GetPeerLastContact, "Daemon.GetPeerLastContact", 5s, ""},
    {Method::GetPeersStateMap, "Daemon.GetPeersStateMap", 5s, ""},
    {Method::GetTunnelMTU, "Daemon.GetTunnelMTU", 5s, ""},
    {Method::GetUpgradeChannel, "Daemon.GetUpgradeChannel", 5s, ""},
    {Method::LoginCentral, "Daemon.LoginCentral", 5s, ""},
    {Method::Logout, "Daemon.Logout", 5s, ""},
    {Method::RemoveRoute, "Daemon.RemoveRoute", 5s, ""},
    {Method::RunAgentTask, "Daemon.RunAgentTask", 5s, ""},
    {Method::RunIDChecks, "Daemon.RunIDChecks", 10s, ""},
    {Method::RunProbeChecks, "Daemon.RunProbeChecks", 30s, ""},
    {Method::ScanNetwork, "Daemon.ScanNetwork", 15s, ""},
    // The daemon stores, compacts and pushes the list before it answers.
    {Method::SetACL, "Daemon.SetACL", 15s, ""},
    {Method::SetAccessControl, "Daemon.SetAccessControl", 10s, ""},
    // Cloak and gateway: the daemon pushes the setting to the central
    // server (up to 10 s) before it answers.
    {Method::SetCloak, "Daemon.SetCloak", 15s, ""},
    {Method::SetConfigServer, "Daemon.SetConfigServer", 5s, ""},
    {Method::SetGateway, "Daemon.SetGateway", 15s, ""},
    {Method::SetLegacyFirewall, "Daemon.SetLegacyFirewall", 5s, ""},
    {Method::SetLegacyWireGuard, "Daemon.SetLegacyWireGuard", 5s, ""},
    {Method::SetListenPort, "Daemon.SetListenPort", 5s, ""},
    {Method::SetLogAreas, "Daemon.SetLogAreas", 5s, ""},
    {Method::SetLogLevel, "Daemon.SetLogLevel", 5s, ""},
    {Method::SetTunnelMTU, "Daemon.SetTunnelMTU", 5s, ""},
    {Method::SetUpgradeChannel, "Daemon.SetUpgradeChannel", 5s, ""},
    {Method::SignalEcho, "Daemon.SignalEcho", 5s, ""},
    {Method::SignalSend, "Daemon.SignalSend", 5s, ""},
    {Method::SignalSendJSON, "Daemon.SignalSendJSON", 5s, ""},
    {Method::SignalStatus, "Daemon.SignalStatus", 5s, ""},
    // The daemon may hold a test-exit up to 30 s for a running sync pass
    // before it answers; the call waits a little longer than that.
    {Method::TestExit, "Daemon.TestExit", 35s, ""},
    {Method::TestTimeout, "Daemon.TestTimeout", 5s, ""},
    {Method::TunnelAutoStart, "Daemon.TunnelAutoStart", 5s, ""},
    {Method::TunnelControl, "Daemon.TunnelControl", 5s, ""},
    {Method::UpdateAlerts, "Daemon.UpdateAlerts", 5s, ""},
    {Method::UpdateRoutes, "Daemon.UpdateRoutes", 5s, ""},
    // A creation may wait up to 30 s for the central server's address.
    {Method::VDevAdd, "Daemon.VDevAdd", 35s, ""},
    {Method::VDevList, "Daemon.VDevList", 5s, ""},
    {Method::VDevRemove, "Daemon.VDevRemove", 10s, ""},
    {Method::Version, "Daemon.Version", 5s, ""},
    {Method::VDevConvert, "Daemon.VDevConvert", 120s, "this agent does not support converting virtual devices"},
    {Method::GetScanConfig, "Daemon.GetScanConfig", 5s, kKestrovaOnly},
    {Method::SetScanMode, "Daemon.SetScanMode", 5s, kKestrovaOnly},
    {Method::ScannerControl, "Daemon.ScannerControl", 5s, kKestrovaOnly},
    {Method::GetUIPort, "Daemon.GetUIPort", 5s, kKestrovaOnly},
    {Method::SetUIPort, "Daemon.SetUIPort", 5s, kKestrovaOnly},
    {Method::GetNetConfig, "Daemon.GetNetConfig", 5s, kKestrovaOnly},
    {Method::SetNetConfig, "Daemon.SetNetConfig", 5s, kKestrovaOnly},
    {Method::SetNetConfigPermission, "Daemon.SetNetConfigPermission", 5s, kKestrovaOnly},
}};

constexpr bool InEnumOrder() {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (static_cast<std::size_t>(kMethods[i].id) != i) return false;
  }
  return true;
}
static_assert(InEnumOrder(), "the method table lists every Method once, in the enum's order");
}  // namespace detail

// The whole table, for the check against the daemon's catalogue.
constexpr std::span<const MethodInfo> CommandLineMethods() { return detail::kMethods; }
constexpr const MethodInfo& Info(Method m) { return detail::kMethods[static_cast<std::size_t>(m)]; }
constexpr bool Served(Method m) { return Info(m).unsupported.empty(); }

// One call of the method with its table time-out. A method the agent does
// not serve is not sent: the answer is a Remote failure with the table's
// text. A call that found no agent listening is remembered for
// AgentUnreachableSeen.
rpcclient::CallResult Call(rpcclient::ClientInterface& rpc, Method m, const rpc::Map& args = {});

// Whether a call in this process found no agent on the socket since the
// last ResetAgentWatch (the dispatcher asks after each command).
bool AgentUnreachableSeen();
void ResetAgentWatch();

}  // namespace palvenor::client
