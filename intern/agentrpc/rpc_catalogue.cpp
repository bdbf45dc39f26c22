#include "intern/agentrpc/rpc_catalogue.h"

#include <array>

#include "intern/agentrpc/rpc_handlers.h"

namespace palvenor::agentrpc {
namespace {

using enum Tier;

constexpr std::array<CatalogueEntry, 66> kCatalogue = {{
    // Login and logout.
    {"LoginCentral", Change, "*", methods::LoginCentral},
    {"Logout", Change, "", methods::Logout},
    // Settings.
    {"SetLogLevel", Change, "LogLevel", methods::SetLogLevel},
    {"GetLogLevel", Read, "", methods::GetLogLevel},
    {"SetLogAreas", Change, "LogAreas", methods::SetLogAreas},
    {"ClearLog", Change, "", methods::ClearLog},
    {"SetConfigServer", Change, "ConfigServer", methods::SetConfigServer},
    {"SetListenPort", Change, "ListenPort", methods::SetListenPort},
    {"GetTunnelMTU", Read, "", methods::GetTunnelMTU},
    {"SetTunnelMTU", Change, "MTU", methods::SetTunnelMTU},
    {"GetServicePorts", Read, "", methods::GetServicePorts},
    {"SetLegacyFirewall", Root, "Enable", methods::SetLegacyFirewall},
    {"SetLegacyWireGuard", Root, "Enable", methods::SetLegacyWireGuard},
    {"GetUpgradeChannel", Read, "", methods::GetUpgradeChannel},
    {"SetUpgradeChannel", Change, "Channel", methods::SetUpgradeChannel},
    // Control.
    {"Version", Read, "", methods::Version},
    {"TestTimeout", Read, "", methods::TestTimeout},
    {"TestExit", Root, "", methods::TestExit},
    {"RunUpgrade", Change, "", methods::RunUpgrade},
    {"TunnelAutoStart", Change, "Value", methods::TunnelAutoStart},
    {"TunnelControl", Change, "Command", methods::TunnelControl},
    {"RunAgentTask", Change, "Task,Filter", methods::RunAgentTask},
    {"RunRoutesUpdate", Root, "Task", methods::RunRoutesUpdate},
    // Reads.
    {"GetAgentState", Read, "", methods::GetAgentState},
    {"GetAppState", Read, "", methods::GetAppState},
    {"GetLocalEndpoint", Read, "", methods::GetLocalEndpoint},
    {"GetConfig", Read, "", methods::GetConfig},
    {"EnableRedirects", Read, "", methods::EnableRedirects},
    {"GetWireGuardInfo", Root, "", methods::GetWireGuardInfo},
    {"GetWgPeersMap", Root, "", methods::GetWgPeersMap},
    {"GetCurrentPeers", Read, "", methods::GetCurrentPeers},
    {"GetCurrentServers", Read, "", methods::GetCurrentServers},
    // Signalling (a caller-chosen From needs root; checked by the method).
    {"SignalEcho", Change, "Dest,Data", methods::SignalEcho},
    {"SignalSend", Change, "To,Payload,From", methods::SignalSend},
    {"SignalSendJSON", Change, "To,PayloadJSON,From", methods::SignalSendJSON},
    {"SignalStatus", Read, "", methods::SignalStatus},
    // Peer state and liveness.
    {"GetPeersStateMap", Read, "", methods::GetPeersStateMap},
    {"GetCloakEndpoints", Read, "", methods::GetCloakEndpoints},
    {"CheckPeerAlive", Change, "SecureIP", methods::CheckPeerAlive},
    {"GetPeerLastContact", Read, "PublicKey", methods::GetPeerLastContact},
    {"ForceRelayRetest", Root, "search", methods::ForceRelayRetest},
    {"RunIDChecks", Change, "", methods::RunIDChecks},
    {"RunProbeChecks", Change, "", methods::RunProbeChecks},
    // Settings the central server owns.
    {"SetCloak", Change, "Cloak", methods::SetCloak},
    {"SetGateway", Change, "Gateway", methods::SetGateway},
    {"SetACL", Change, "ACL", methods::SetACL},
    {"GetAccessControl", Read, "", methods::GetAccessControl},
    {"SetAccessControl", Change, "Enabled", methods::SetAccessControl},
    // Alerts and NAT statistics.
    {"GetAlerts", Read, "", methods::GetAlerts},
    {"ClearAlerts", Change, "", methods::ClearAlerts},
    {"UpdateAlerts", Change, "Alerts", methods::UpdateAlerts},
    {"GetNATStats", Change, "Detailed", methods::GetNATStats},
    // Routes.
    {"UpdateRoutes", Change, "Routes", methods::UpdateRoutes},
    {"AddRoute", Change, "Dest,Gateway", methods::AddRoute},
    {"RemoveRoute", Change, "Dest", methods::RemoveRoute},
    {"EnableRoute", Change, "Dest", methods::EnableRoute},
    {"DisableRoute", Change, "Dest", methods::DisableRoute},
    {"GetRoutes", Read, "", methods::GetRoutes},
    // Virtual devices and the network scan.
    {"VDevAdd", Change, "TargetIP,Name,Description,MAC", methods::VDevAdd},
    {"VDevRemove", Change, "Name", methods::VDevRemove},
    {"VDevUpdate", Root, "OldName,TargetIP,Description", methods::VDevUpdate},
    {"VDevList", Read, "", methods::VDevList},
    {"ScanNetwork", Change, "Subnet", methods::ScanNetwork},
    // Events and host preferences.
    {"WaitForEvent", Read, "", methods::WaitForEvent},
    {"GetHostPrefs", Read, "Host", methods::GetHostPrefs},
    {"SetHostPrefs", Change, "Host,Prefs", methods::SetHostPrefs},
}};

}  // namespace

std::span<const CatalogueEntry> MethodCatalogue() { return kCatalogue; }

const CatalogueEntry* FindMethod(std::string_view method) {
  for (const auto& e : kCatalogue) {
    if (e.name == method) return &e;
  }
  return nullptr;
}

bool Serves(std::string_view full_name) {
  constexpr std::string_view kService = "Daemon.";
  if (!full_name.starts_with(kService)) return false;
  const CatalogueEntry* e = FindMethod(full_name.substr(kService.size()));
  return e != nullptr && e->handler != nullptr;
}

std::optional<std::string_view> MethodArgs(std::string_view method) {
  if (const CatalogueEntry* e = FindMethod(method)) {
    if (e->args == kEveryArg) return std::nullopt;
    return e->args;
  }
  // Outside the catalogue: nothing is decoded.
  return std::string_view();
}

std::optional<Tier> MethodTier(std::string_view method) {
  if (const CatalogueEntry* e = FindMethod(method)) return e->tier;
  return std::nullopt;
}

std::string_view KindName(rpc::Value::Kind kind) {
  using K = rpc::Value::Kind;
  switch (kind) {
    case K::Null: return "null";
    case K::Bool: return "bool";
    case K::Int: return "int";
    case K::Uint: return "uint";
    case K::Float: return "float";
    case K::String: return "string";
    case K::Bytes: return "bytes";
    case K::Time: return "time";
    case K::Duration: return "duration";
    case K::List: return "list";
    case K::Map: return "map";
    case K::Record: return "record";
  }
  return "?";
}

Status CheckReply(std::string_view method, const rpc::Map& reply) {
  const CatalogueEntry* e = FindMethod(method);
  if (e == nullptr) return Failf("{} is not in the catalogue", method);
  for (const auto& [key, value] : reply) {
    const std::string want = key + ":" + std::string(KindName(value.kind()));
    bool listed = false;
    for (size_t at = 0; at <= e->replies.size() && !listed;) {
      size_t end = e->replies.find(',', at);
      if (end == std::string_view::npos) end = e->replies.size();
      listed = e->replies.substr(at, end - at) == want;
      at = end + 1;
    }
    if (!listed) return Failf("{} replied {}, which its catalogue row does not list", method, want);
  }
  return {};
}

}  // namespace palvenor::agentrpc
