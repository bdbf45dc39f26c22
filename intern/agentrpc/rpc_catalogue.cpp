#include "intern/agentrpc/rpc_catalogue.h"

#include <array>

namespace palvenor::agentrpc {
namespace {

using enum Tier;

constexpr std::array<CatalogueEntry, 66> kCatalogue = {{
    // Login and logout.
    {"LoginCentral", Change, "*"},
    {"Logout", Change, ""},
    // Settings.
    {"SetLogLevel", Change, "LogLevel"},
    {"GetLogLevel", Read, ""},
    {"SetLogAreas", Change, "LogAreas"},
    {"ClearLog", Change, ""},
    {"SetConfigServer", Change, "ConfigServer"},
    {"SetListenPort", Change, "ListenPort"},
    {"GetTunnelMTU", Read, ""},
    {"SetTunnelMTU", Change, "MTU"},
    {"GetServicePorts", Read, ""},
    {"SetLegacyFirewall", Root, "Enable"},
    {"SetLegacyWireGuard", Root, "Enable"},
    {"GetUpgradeChannel", Read, ""},
    {"SetUpgradeChannel", Change, "Channel"},
    // Control.
    {"Version", Read, ""},
    {"TestTimeout", Read, ""},
    {"TestExit", Root, ""},
    {"RunUpgrade", Change, ""},
    {"TunnelAutoStart", Change, "Value"},
    {"TunnelControl", Change, "Command"},
    {"RunAgentTask", Change, "Task,Filter"},
    {"RunRoutesUpdate", Root, "Task"},
    // Reads.
    {"GetAgentState", Read, ""},
    {"GetAppState", Read, ""},
    {"GetLocalEndpoint", Read, ""},
    {"GetConfig", Read, ""},
    {"EnableRedirects", Read, ""},
    {"GetWireGuardInfo", Root, ""},
    {"GetWgPeersMap", Root, ""},
    {"GetCurrentPeers", Read, ""},
    {"GetCurrentServers", Read, ""},
    // Signalling (a caller-chosen From needs root; checked by the method).
    {"SignalEcho", Change, "Dest,Data"},
    {"SignalSend", Change, "To,Payload,From"},
    {"SignalSendJSON", Change, "To,PayloadJSON,From"},
    {"SignalStatus", Read, ""},
    // Peer state and liveness.
    {"GetPeersStateMap", Read, ""},
    {"GetCloakEndpoints", Read, ""},
    {"CheckPeerAlive", Change, "SecureIP"},
    {"GetPeerLastContact", Read, "PublicKey"},
    {"ForceRelayRetest", Root, "search"},
    {"RunIDChecks", Change, ""},
    {"RunProbeChecks", Change, ""},
    // Settings the central server owns.
    {"SetCloak", Change, "Cloak"},
    {"SetGateway", Change, "Gateway"},
    {"SetACL", Change, "ACL"},
    {"GetAccessControl", Read, ""},
    {"SetAccessControl", Change, "Enabled"},
    // Alerts and NAT statistics.
    {"GetAlerts", Read, ""},
    {"ClearAlerts", Change, ""},
    {"UpdateAlerts", Change, "Alerts"},
    {"GetNATStats", Change, "Detailed"},
    // Routes.
    {"UpdateRoutes", Change, "Routes"},
    {"AddRoute", Change, "Dest,Gateway"},
    {"RemoveRoute", Change, "Dest"},
    {"EnableRoute", Change, "Dest"},
    {"DisableRoute", Change, "Dest"},
    {"GetRoutes", Read, ""},
    // Virtual devices and the network scan.
    {"VDevAdd", Change, "TargetIP,Name,Description,MAC"},
    {"VDevRemove", Change, "Name"},
    {"VDevUpdate", Root, "OldName,TargetIP,Description"},
    {"VDevList", Read, ""},
    {"ScanNetwork", Change, "Subnet"},
    // Events and host preferences.
    {"WaitForEvent", Read, ""},
    {"GetHostPrefs", Read, "Host"},
    {"SetHostPrefs", Change, "Host,Prefs"},
}};

}  // namespace

std::span<const CatalogueEntry> MethodCatalogue() { return kCatalogue; }

std::optional<std::string_view> MethodArgs(std::string_view method) {
  for (const auto& e : kCatalogue) {
    if (e.name == method) {
      if (e.args == kEveryArg) return std::nullopt;
      return e.args;
    }
  }
  // Outside the catalogue: nothing is decoded.
  return std::string_view();
}

std::optional<Tier> MethodTier(std::string_view method) {
  for (const auto& e : kCatalogue) {
    if (e.name == method) return e.tier;
  }
  return std::nullopt;
}

}  // namespace palvenor::agentrpc
