#include "cmd/palvenor/screens/fetchers.h"

#include <chrono>

#include "intern/client/methods.h"
#include "intern/logging/logging.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::screens {
namespace {

constexpr std::string_view kArea = "cli";

template <class T>
const T* Record(const rpc::Map& reply, std::string_view key) {
  const rpc::Value* v = rpc::Find(reply, key);
  return v != nullptr ? v->As<T>() : nullptr;
}

std::string Text(const rpc::Map& reply, std::string_view key) {
  const rpc::Value* v = rpc::Find(reply, key);
  const std::string* s = v != nullptr ? v->AsString() : nullptr;
  return s != nullptr ? *s : std::string();
}

// The kind of a reply value as the type-check messages name it.
std::string KindName(const rpc::Value* v) { return v == nullptr ? "<nil>" : v->TypeName(); }

// A JSON text that should hold an object (or a list); empty when it does
// not. present tells whether it did.
nlohmann::ordered_json JsonText(const rpc::Map& reply, std::string_view key, bool want_array, bool& present) {
  present = false;
  std::string text = Text(reply, key);
  if (text.empty()) return want_array ? nlohmann::ordered_json::array() : nlohmann::ordered_json::object();
  auto parsed = jsonfields::Parse(text);
  if (!parsed || (want_array ? !parsed->is_array() : !parsed->is_object())) {
    return want_array ? nlohmann::ordered_json::array() : nlohmann::ordered_json::object();
  }
  present = true;
  return *parsed;
}

}  // namespace

std::pair<stores::AppState, bool> GetAppState(ClientInterface& rpc) {
  auto r = client::Call(rpc, client::Method::GetAppState, {});
  if (!r) {
    logging::Debugf(kArea, "GetAppState RPC error: {}", r.text());
    return {stores::AppState{"", "", "", "", "", ""}, false};
  }
  const auto* state = Record<stores::AppState>(r.reply, "AppState");
  if (state == nullptr) {
    logging::Debug(kArea, "Error: could not get app state");
    return {stores::AppState{"", "", "", "", "", ""}, false};
  }
  return {*state, true};
}

Result<models::Config> GetConfigFromDaemon(ClientInterface& rpc) {
  auto r = client::Call(rpc, client::Method::GetConfig, {});
  if (!r) return Fail(*r.error);
  const rpc::Value* v = rpc::Find(r.reply, "config");
  if (v == nullptr || v->AsString() == nullptr) return Fail("invalid config response from daemon");
  models::Config cfg;
  if (auto st = models::DecodeConfig(*v->AsString(), cfg); !st) {
    return Fail(Wrap("failed to unmarshal config", st.error()));
  }
  return cfg;
}

std::vector<models::Peer> GetCurrentPeers(ClientInterface& rpc) {
  auto r = client::Call(rpc, client::Method::GetCurrentPeers, {});
  if (!r) return {};
  const auto* peers = Record<std::vector<models::Peer>>(r.reply, "Peers");
  return peers != nullptr ? *peers : std::vector<models::Peer>{};
}

std::vector<models::Peer> GetCurrentServers(ClientInterface& rpc) {
  auto r = client::Call(rpc, client::Method::GetCurrentServers, {});
  if (!r) {
    logging::Debugf(kArea, "GetCurrentServers RPC error: {}", r.text());
    return {};
  }
  const rpc::Value* v = rpc::Find(r.reply, "Servers");
  const auto* servers = v != nullptr ? v->As<std::vector<models::Peer>>() : nullptr;
  if (servers == nullptr) {
    logging::Debugf(kArea, "GetCurrentServers type assertion failed, got type: {}", KindName(v));
    return {};
  }
  return *servers;
}

stores::PeerStateMap GetPeersStateMap(ClientInterface& rpc) {
  auto r = client::Call(rpc, client::Method::GetPeersStateMap, {});
  if (!r) return {};
  const auto* states = Record<stores::PeerStateMap>(r.reply, "PeerStateMap");
  return states != nullptr ? *states : stores::PeerStateMap{};
}

CloakInfo GetCloakInfo(ClientInterface& rpc) {
  CloakInfo info;
  auto r = client::Call(rpc, client::Method::GetCloakEndpoints, {});
  if (!r) return info;
  const auto endpoints = JsonText(r.reply, "Endpoints", false, info.has_endpoints);
  for (const auto& [port, ep] : endpoints.items()) {
    if (ep.is_string()) info.endpoints[port] = ep.get<std::string>();
  }
  bool has_cloaked = false;
  const auto cloaked = JsonText(r.reply, "Cloaked", false, has_cloaked);
  for (const auto& [port, on] : cloaked.items()) {
    if (on.is_boolean()) info.cloaked[port] = on.get<bool>();
  }
  info.peer_info = JsonText(r.reply, "PeerInfo", true, info.has_peer_info);
  if (const rpc::Value* p = rpc::Find(r.reply, "ProxyPort")) info.proxy_port = p->AsInt64().value_or(0);
  return info;
}

std::pair<std::optional<std::vector<rpctypes::IDCheckResult>>, std::string> RunIDChecks(ClientInterface& rpc) {
  auto r = client::Call(rpc, client::Method::RunIDChecks);
  if (!r) return {std::nullopt, ""};
  const auto* list = Record<std::vector<rpctypes::IDCheckResult>>(r.reply, "IDChecks");
  if (list == nullptr) return {std::nullopt, ""};
  return {*list, Text(r.reply, "Reason")};
}

Result<std::pair<std::vector<rpctypes::IDProbeResult>, std::string>> RunProbeChecks(ClientInterface& rpc) {
  auto r = client::Call(rpc, client::Method::RunProbeChecks);
  if (!r) return Failf("RPC error: {}", r.text());
  const rpc::Value* v = rpc::Find(r.reply, "ProbeChecks");
  const auto* list = v != nullptr ? v->As<std::vector<rpctypes::IDProbeResult>>() : nullptr;
  if (list == nullptr) return Failf("type assertion failed (got {})", KindName(v));
  return std::pair{*list, Text(r.reply, "Reason")};
}

}  // namespace palvenor::screens
