/*
 * Holds the constant table of the daemon's methods and answers questions about a method from its
 * row. Every lookup goes through FindMethod, so tier, argument keys, handler and reply list for a
 * name come from the same row. Nothing here changes at run time, and the rows and views handed out
 * stay valid for the life of the program. A handler that gains a reply key needs it in its row
 * too, because CheckReply rejects keys the row does not list.
 */
#include "intern/agentrpc/rpc_catalogue.h"

#include <array>

#include "intern/agentrpc/rpc_handlers.h"

namespace palvenor::agentrpc {
namespace {

using enum Tier;

// The size is part of the type: a row too many does not compile, while a row too few would leave
// an empty entry with tier Read and a null handler, so the number changes with the rows. Argument
// and reply lists are plain text without spaces; in a reply list a space after a comma would
// become part of the key and keep it from matching. The order of the keys in a reply list does not
// matter to CheckReply.
constexpr std::array<CatalogueEntry, 66> kCatalogue = {{
    // Login and logout.
    {"LoginCentral", Change, "*", methods::LoginCentral, "Authenticated:bool,AuthToken:string,Username:string"},
    {"Logout", Change, "", methods::Logout, ""},
    // Settings.
    {"SetLogLevel", Change, "LogLevel", methods::SetLogLevel, "LogLevel:string"},
    {"GetLogLevel", Read, "", methods::GetLogLevel, "LogLevel:string"},
    {"SetLogAreas", Change, "LogAreas", methods::SetLogAreas, "LogAreas:record,Message:string"},
    {"ClearLog", Change, "", methods::ClearLog, "Message:string,Success:bool"},
    {"SetConfigServer", Change, "ConfigServer", methods::SetConfigServer, "ConfigServer:string"},
    {"SetListenPort", Change, "ListenPort", methods::SetListenPort, "Changed:bool,ListenPort:string"},
    {"GetTunnelMTU", Read, "", methods::GetTunnelMTU,
     "Configured:int,Default:int,Effective:int,Interface:string,Live:int"},
    {"SetTunnelMTU", Change, "MTU", methods::SetTunnelMTU,
     "Applied:bool,Changed:bool,Configured:int,Effective:int,Interface:string"},
    {"GetServicePorts", Read, "", methods::GetServicePorts, "Account:record,Defs:record,PortalURL:string"},
    {"SetLegacyFirewall", Root, "Enable", methods::SetLegacyFirewall, "LegacyFirewall:bool,Success:bool"},
    {"SetLegacyWireGuard", Root, "Enable", methods::SetLegacyWireGuard,
     "LegacyWireGuard:bool,Message:string,Success:bool"},
    {"GetUpgradeChannel", Read, "", methods::GetUpgradeChannel, "Channel:string,Success:bool"},
    {"SetUpgradeChannel", Change, "Channel", methods::SetUpgradeChannel, "Error:string,Success:bool"},
    // Control.
    {"Version", Read, "", methods::Version, "AccountID:string,Build:string,NodeType:string,Version:string"},
    {"TestTimeout", Read, "", methods::TestTimeout, "Message:string"},
    {"TestExit", Root, "", methods::TestExit, "Message:string,Status:string,Warning:string"},
    {"RunUpgrade", Change, "", methods::RunUpgrade, "Success:bool"},
    {"TunnelAutoStart", Change, "Value", methods::TunnelAutoStart, "AutoStart:bool"},
    {"TunnelControl", Change, "Command", methods::TunnelControl, ""},
    {"RunAgentTask", Change, "Task,Filter", methods::RunAgentTask, ""},
    {"RunRoutesUpdate", Root, "Task", methods::RunRoutesUpdate, ""},
    // Reads.
    {"GetAgentState", Read, "", methods::GetAgentState,
     "AppState:record,Authenticated:bool,AuthToken:string,Config:record,Peers:record,PeersStatus:record,"
     "WgPeers:record"},
    {"GetAppState", Read, "", methods::GetAppState, "AppState:record"},
    {"GetLocalEndpoint", Read, "", methods::GetLocalEndpoint,
     "AutoAssigned:bool,Endpoint:string,Error:string,PublicPort:int"},
    {"GetConfig", Read, "", methods::GetConfig, "config:string"},
    {"EnableRedirects", Read, "", methods::EnableRedirects, ""},
    {"GetWireGuardInfo", Root, "", methods::GetWireGuardInfo, "Devices:record,Success:bool"},
    {"GetWgPeersMap", Root, "", methods::GetWgPeersMap,
     "Count:int,DeviceName:string,Error:string,ListenPort:int,Peers:record"},
    {"GetCurrentPeers", Read, "", methods::GetCurrentPeers, "Peers:record"},
    {"GetCurrentServers", Read, "", methods::GetCurrentServers, "Servers:record"},
    // Signalling (a caller-chosen From needs root; checked by the method).
    {"SignalEcho", Change, "Dest,Data", methods::SignalEcho, "Status:string"},
    {"SignalSend", Change, "To,Payload,From", methods::SignalSend, "Status:string"},
    {"SignalSendJSON", Change, "To,PayloadJSON,From", methods::SignalSendJSON, "Status:string"},
    {"SignalStatus", Read, "", methods::SignalStatus, "Connected:bool"},
    // Peer state and liveness.
    {"GetPeersStateMap", Read, "", methods::GetPeersStateMap, "PeerStateMap:record"},
    {"GetCloakEndpoints", Read, "", methods::GetCloakEndpoints,
     "Cloaked:string,Endpoints:string,PeerInfo:string,ProxyPort:int"},
    {"CheckPeerAlive", Change, "SecureIP", methods::CheckPeerAlive, "Alive:bool"},
    {"GetPeerLastContact", Read, "PublicKey", methods::GetPeerLastContact, "LastContact:time"},
    {"ForceRelayRetest", Root, "search", methods::ForceRelayRetest, "count:int"},
    {"RunIDChecks", Change, "", methods::RunIDChecks, "IDChecks:record,Reason:string"},
    {"RunProbeChecks", Change, "", methods::RunProbeChecks, "ProbeChecks:record,Reason:string"},
    // Settings the central server owns.
    {"SetCloak", Change, "Cloak", methods::SetCloak, "Cloak:bool"},
    {"SetGateway", Change, "Gateway", methods::SetGateway, "config:string"},
    {"SetACL", Change, "ACL", methods::SetACL, "config:string"},
    {"GetAccessControl", Read, "", methods::GetAccessControl, "Enabled:bool,Message:string"},
    {"SetAccessControl", Change, "Enabled", methods::SetAccessControl, "Enabled:bool,Message:string"},
    // Alerts and NAT statistics.
    {"GetAlerts", Read, "", methods::GetAlerts, "Alerts:record,RecentCount:int"},
    {"ClearAlerts", Change, "", methods::ClearAlerts, "Success:bool"},
    {"UpdateAlerts", Change, "Alerts", methods::UpdateAlerts, ""},
    {"GetNATStats", Change, "Detailed", methods::GetNATStats,
     "entries:record,icmp_entries:int,Success:bool,tcp_entries:int,total_entries:int,udp_entries:int"},
    // Routes.
    {"UpdateRoutes", Change, "Routes", methods::UpdateRoutes, ""},
    {"AddRoute", Change, "Dest,Gateway", methods::AddRoute, ""},
    {"RemoveRoute", Change, "Dest", methods::RemoveRoute, ""},
    {"EnableRoute", Change, "Dest", methods::EnableRoute, ""},
    {"DisableRoute", Change, "Dest", methods::DisableRoute, ""},
    {"GetRoutes", Read, "", methods::GetRoutes, "Routes:record"},
    // Virtual devices and the network scan.
    {"VDevAdd", Change, "TargetIP,Name,Description,MAC", methods::VDevAdd,
     "CreatedAt:string,DefaultPort:string,DefaultService:string,Description:string,FQDN:string,MAC:string,"
     "Name:string,Ports:string,SecureIP:string,Success:bool,TargetIP:string,Updated:bool,Warning:string"},
    {"VDevRemove", Change, "Name", methods::VDevRemove, "Name:string,SecureIP:string,Success:bool"},
    {"VDevUpdate", Root, "OldName,TargetIP,Description", methods::VDevUpdate,
     "Description:string,Name:string,SecureIP:string,Success:bool,TargetIP:string"},
    {"VDevList", Read, "", methods::VDevList, "Count:int,Devices:record,Success:bool"},
    {"ScanNetwork", Change, "Subnet", methods::ScanNetwork,
     "Count:int,Devices:record,Error:string,Subnet:string,Success:bool"},
    // Events and host preferences.
    {"WaitForEvent", Read, "", methods::WaitForEvent, "Type:string"},
    {"GetHostPrefs", Read, "Host", methods::GetHostPrefs, "Prefs:string"},
    {"SetHostPrefs", Change, "Host,Prefs", methods::SetHostPrefs, ""},
}};

}  // namespace

std::span<const CatalogueEntry> MethodCatalogue() { return kCatalogue; }

// Walks the table from the front and compares whole names, case included, so "getroutes" finds
// nothing. If a name stood in two rows, the first would be used and the second never reached.
const CatalogueEntry* FindMethod(std::string_view method) {
  for (const auto& e : kCatalogue) {
    if (e.name == method) return &e;
  }
  return nullptr;
}

// Cuts the service prefix off and looks up the rest. "Daemon.GetRoutes" is found; "GetRoutes"
// fails for want of the prefix, and "Daemon." alone leaves an empty name that no row has.
bool Serves(std::string_view full_name) {
  constexpr std::string_view kService = "Daemon.";
  if (!full_name.starts_with(kService)) return false;
  const CatalogueEntry* e = FindMethod(full_name.substr(kService.size()));
  // A row without a handler counts as not served, although FindMethod, MethodTier and MethodArgs
  // still answer for it.
  return e != nullptr && e->handler != nullptr;
}

// Callers must keep three results apart: nullopt asks for every key (LoginCentral), a list names
// the keys to decode ("Dest,Gateway" for AddRoute), and an empty view means no keys (Logout).
// Testing only for emptiness would confuse the first with the last.
std::optional<std::string_view> MethodArgs(std::string_view method) {
  if (const CatalogueEntry* e = FindMethod(method)) {
    // Compared with the whole string, so a "*" beside other keys would count as an ordinary key
    // name.
    if (e->args == kEveryArg) return std::nullopt;
    return e->args;
  }
  // Outside the catalogue: nothing is decoded.
  return std::string_view();
}

// An unknown name gives nullopt and not Read, so that the caller has to deal with it and cannot
// mistake it for a method open to everyone.
std::optional<Tier> MethodTier(std::string_view method) {
  if (const CatalogueEntry* e = FindMethod(method)) return e->tier;
  return std::nullopt;
}

// Checks in one direction only: what the reply holds must be listed, but listed keys may be
// absent. GetNATStats relies on this, as it sends entries only for a detailed call. An empty reply
// therefore passes for every method in the catalogue.
Status CheckReply(std::string_view method, const rpc::Map& reply) {
  const CatalogueEntry* e = FindMethod(method);
  if (e == nullptr) return Failf("{} is not in the catalogue", method);
  for (const auto& [key, value] : reply) {
    // Key and kind are joined into the form the row uses, so a listed key with another kind fails
    // as well: a Success sent as a string gives "Success:string", which does not equal
    // "Success:bool".
    const std::string want = key + ":" + std::string(rpc::KindName(value.kind()));
    bool listed = false;
    // Steps through the list with at on the start of an item. For VDevRemove's
    // "Name:string,SecureIP:string,Success:bool" the items start at 0, 12 and 28; the last ends at
    // the size, 40, and at becomes 41, which ends the loop. An empty list gets one round with an
    // empty item, which cannot match because want contains a colon.
    for (size_t at = 0; at <= e->replies.size() && !listed;) {
      size_t end = e->replies.find(',', at);
      // The last item has no comma after it and runs to the end of the list.
      if (end == std::string_view::npos) end = e->replies.size();
      // Whole items are compared, not searched for as substrings, so a key "IP" is not accepted
      // because of "SecureIP:string".
      listed = e->replies.substr(at, end - at) == want;
      at = end + 1;
    }
    if (!listed) return Failf("{} replied {}, which its catalogue row does not list", method, want);
  }
  return {};
}

}  // namespace palvenor::agentrpc
