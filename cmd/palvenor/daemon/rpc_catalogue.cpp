/*
 * Pairs RPC method names with the access tier a caller needs, in one compile-time table. One
 * function hands out the whole table as a view and the other looks up a single name; both read the
 * same constant data, so they need no lock and cannot disagree. Nothing here checks a caller: the
 * tier is only an answer for code that does.
 */
#include "cmd/palvenor/daemon/rpc_catalogue.h"

#include <array>

namespace palvenor::daemon {
namespace {

using enum Tier;

// The size is kept by hand: a 67th entry does not compile, while removing one without lowering 66
// leaves a value-initialised entry at the end. The tier does not follow from the verb in the name:
// GetNATStats needs Change and GetWireGuardInfo needs Root.
constexpr std::array<CatalogueEntry, 66> kCatalogue = {{
    // Login and logout.
    {"LoginCentral", Change},
    {"Logout", Change},
    // Settings.
    {"SetLogLevel", Change},
    {"GetLogLevel", Read},
    {"SetLogAreas", Change},
    {"ClearLog", Change},
    {"SetConfigServer", Change},
    {"SetListenPort", Change},
    {"GetTunnelMTU", Read},
    {"SetTunnelMTU", Change},
    {"GetServicePorts", Read},
    {"SetLegacyFirewall", Root},
    {"SetLegacyWireGuard", Root},
    {"GetUpgradeChannel", Read},
    {"SetUpgradeChannel", Change},
    // Control.
    {"Version", Read},
    {"TestTimeout", Read},
    {"TestExit", Root},
    {"RunUpgrade", Change},
    {"TunnelAutoStart", Change},
    {"TunnelControl", Change},
    {"RunAgentTask", Change},
    {"RunRoutesUpdate", Root},
    // Reads.
    {"GetAgentState", Read},
    {"GetAppState", Read},
    {"GetLocalEndpoint", Read},
    {"GetConfig", Read},
    {"EnableRedirects", Read},
    {"GetWireGuardInfo", Root},
    {"GetWgPeersMap", Root},
    {"GetCurrentPeers", Read},
    {"GetCurrentServers", Read},
    // Signalling (a caller-chosen From needs root; checked by the method).
    {"SignalEcho", Change},
    {"SignalSend", Change},
    {"SignalSendJSON", Change},
    {"SignalStatus", Read},
    // Peer state and liveness.
    {"GetPeersStateMap", Read},
    {"GetCloakEndpoints", Read},
    {"CheckPeerAlive", Change},
    {"GetPeerLastContact", Read},
    {"ForceRelayRetest", Root},
    {"RunIDChecks", Change},
    {"RunProbeChecks", Change},
    // Settings the central server owns.
    {"SetCloak", Change},
    {"SetGateway", Change},
    {"SetACL", Change},
    {"GetAccessControl", Read},
    {"SetAccessControl", Change},
    // Alerts and NAT statistics.
    {"GetAlerts", Read},
    {"ClearAlerts", Change},
    {"UpdateAlerts", Change},
    {"GetNATStats", Change},
    // Routes.
    {"UpdateRoutes", Change},
    {"AddRoute", Change},
    {"RemoveRoute", Change},
    {"EnableRoute", Change},
    {"DisableRoute", Change},
    {"GetRoutes", Read},
    // Virtual devices and the network scan.
    {"VDevAdd", Change},
    {"VDevRemove", Change},
    {"VDevUpdate", Root},
    {"VDevList", Read},
    {"ScanNetwork", Change},
    // Events and host preferences.
    {"WaitForEvent", Read},
    {"GetHostPrefs", Read},
    {"SetHostPrefs", Change},
}};

}  // namespace

// The view stays valid for the whole run, because the table has static storage.
std::span<const CatalogueEntry> MethodCatalogue() { return kCatalogue; }

// Names are compared exactly, with case and without the service prefix: "Version" gives Read,
// while "version" and "Daemon.Version" match nothing and give nullopt.
std::optional<Tier> MethodTier(std::string_view method) {
  for (const auto& e : kCatalogue) {
    if (e.name == method) return e.tier;
  }
  return std::nullopt;
}

}  // namespace palvenor::daemon
