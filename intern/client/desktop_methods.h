// Every "Daemon" method the desktop program calls, in one table of the same
// shape as the command line's (methods.h): the name on the wire and which
// of the program's time-outs the call waits. The desktop program's waits
// are its own settings (AppOptions: every page call 5 s, the event long
// poll 20 s, the network scan 15 s) rather than the command line's per-
// method time-outs, so it keeps a table of its own. Callers name a method
// by its `DesktopMethod` value, so no method name is spelled anywhere
// else; a test holds this table and the command line's against the
// daemon's served catalogue.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace palvenor::client {

enum class DesktopMethod : std::size_t {
  AddRoute,
  CheckPeerAlive,
  ClearAlerts,
  GetAgentState,
  GetAlerts,
  GetCurrentPeers,
  GetHostPrefs,
  GetLogLevel,
  GetPeersStateMap,
  GetRoutes,
  GetServicePorts,
  GetUpgradeChannel,
  RemoveRoute,
  RunAgentTask,
  RunUpgrade,
  ScanNetwork,
  SetACL,
  SetAccessControl,
  SetConfigServer,
  SetGateway,
  SetHostPrefs,
  SetLogLevel,
  SetUpgradeChannel,
  TunnelAutoStart,
  TunnelControl,
  UpdateAlerts,
  UpdateRoutes,
  VDevAdd,
  VDevList,
  VDevRemove,
  Version,
  WaitForEvent,
  kCount,
};

// Which of the desktop program's time-outs a call waits.
enum class DesktopWait {
  Call,   // a page call (5 s)
  Event,  // the event long poll (20 s, above the daemon's own wait)
  Scan,   // the network scan (15 s, above the daemon's own 12 s limit)
};

struct DesktopMethodInfo {
  DesktopMethod id;
  std::string_view name;  // the full name, "Daemon.X"
  DesktopWait wait;
};

namespace detail {
inline constexpr std::array<DesktopMethodInfo, static_cast<std::size_t>(DesktopMethod::kCount)> kDesktopMethods = {{
    {DesktopMethod::AddRoute, "Daemon.AddRoute", DesktopWait::Call},
    {DesktopMethod::CheckPeerAlive, "Daemon.CheckPeerAlive", DesktopWait::Call},
    {DesktopMethod::ClearAlerts, "Daemon.ClearAlerts", DesktopWait::Call},
    {DesktopMethod::GetAgentState, "Daemon.GetAgentState", DesktopWait::Call},
    {DesktopMethod::GetAlerts, "Daemon.GetAlerts", DesktopWait::Call},
    {DesktopMethod::GetCurrentPeers, "Daemon.GetCurrentPeers", DesktopWait::Call},
    {DesktopMethod::GetHostPrefs, "Daemon.GetHostPrefs", DesktopWait::Call},
    {DesktopMethod::GetLogLevel, "Daemon.GetLogLevel", DesktopWait::Call},
    {DesktopMethod::GetPeersStateMap, "Daemon.GetPeersStateMap", DesktopWait::Call},
    {DesktopMethod::GetRoutes, "Daemon.GetRoutes", DesktopWait::Call},
    {DesktopMethod::GetServicePorts, "Daemon.GetServicePorts", DesktopWait::Call},
    {DesktopMethod::GetUpgradeChannel, "Daemon.GetUpgradeChannel", DesktopWait::Call},
    {DesktopMethod::RemoveRoute, "Daemon.RemoveRoute", DesktopWait::Call},
    {DesktopMethod::RunAgentTask, "Daemon.RunAgentTask", DesktopWait::Call},
    {DesktopMethod::RunUpgrade, "Daemon.RunUpgrade", DesktopWait::Call},
    {DesktopMethod::ScanNetwork, "Daemon.ScanNetwork", DesktopWait::Scan},
    {DesktopMethod::SetACL, "Daemon.SetACL", DesktopWait::Call},
    {DesktopMethod::SetAccessControl, "Daemon.SetAccessControl", DesktopWait::Call},
    {DesktopMethod::SetConfigServer, "Daemon.SetConfigServer", DesktopWait::Call},
    {DesktopMethod::SetGateway, "Daemon.SetGateway", DesktopWait::Call},
    {DesktopMethod::SetHostPrefs, "Daemon.SetHostPrefs", DesktopWait::Call},
    {DesktopMethod::SetLogLevel, "Daemon.SetLogLevel", DesktopWait::Call},
    {DesktopMethod::SetUpgradeChannel, "Daemon.SetUpgradeChannel", DesktopWait::Call},
    {DesktopMethod::TunnelAutoStart, "Daemon.TunnelAutoStart", DesktopWait::Call},
    {DesktopMethod::TunnelControl, "Daemon.TunnelControl", DesktopWait::Call},
    {DesktopMethod::UpdateAlerts, "Daemon.UpdateAlerts", DesktopWait::Call},
    {DesktopMethod::UpdateRoutes, "Daemon.UpdateRoutes", DesktopWait::Call},
    {DesktopMethod::VDevAdd, "Daemon.VDevAdd", DesktopWait::Call},
    {DesktopMethod::VDevList, "Daemon.VDevList", DesktopWait::Call},
    {DesktopMethod::VDevRemove, "Daemon.VDevRemove", DesktopWait::Call},
    {DesktopMethod::Version, "Daemon.Version", DesktopWait::Call},
    {DesktopMethod::WaitForEvent, "Daemon.WaitForEvent", DesktopWait::Event},
}};

constexpr bool DesktopInEnumOrder() {
  for (std::size_t i = 0; i < kDesktopMethods.size(); ++i) {
    if (static_cast<std::size_t>(kDesktopMethods[i].id) != i) return false;
  }
  return true;
}
static_assert(DesktopInEnumOrder(), "the desktop method table lists every DesktopMethod once, in the enum's order");
}  // namespace detail

// The whole table, for the check against the daemon's catalogue.
constexpr std::span<const DesktopMethodInfo> DesktopMethods() { return detail::kDesktopMethods; }
constexpr const DesktopMethodInfo& Info(DesktopMethod m) {
  return detail::kDesktopMethods[static_cast<std::size_t>(m)];
}

}  // namespace palvenor::client
