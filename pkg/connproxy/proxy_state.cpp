/*
 * Turns the proxy state record into JSON text and back, and prints a status row as JSON. The
 * ordered JSON type keeps keys in insertion order, so the order of the assignments below is the
 * order in the output. Decoding passes the known fields through ReadField and stops at the first
 * error, so the caller gets either a whole record or an error, not a partial one.
 */
#include "pkg/connproxy/proxy_state.h"

#include <nlohmann/json.hpp>

namespace palvenor::connproxy {
namespace {

using ojson = nlohmann::ordered_json;

// A missing or null key is no error and leaves out untouched, so the caller's default stands. The
// library throws on a value of the wrong type, which becomes an error naming the field.
template <typename T>
Status ReadField(const ojson& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Failf("proxy state: field \"{}\": {}", key, e.what());
  }
  return {};
}

}  // namespace

// The fields left out hold their default values, so decoding the text restores an equal record.
std::string EncodeProxyState(const ProxyState& s) {
  ojson j = ojson::object();
  j["version"] = s.version;
  if (!s.node_id.empty()) j["nodeID"] = s.node_id;
  if (s.self_cloak) j["selfCloak"] = true;
  ojson peers = ojson::object();
  for (const auto& [key, p] : s.peers) {
    ojson e = ojson::object();
    e["cloaked"] = p.cloaked;
    if (p.local_port != 0) e["localPort"] = p.local_port;
    if (!p.guid.empty()) e["guid"] = p.guid;
    if (!p.name.empty()) e["name"] = p.name;
    peers[key] = std::move(e);
  }
  j["peers"] = std::move(peers);
  return j.dump(2) + "\n";
}

Result<ProxyState> DecodeProxyState(std::string_view text) {
  // With exceptions turned off, bad syntax yields a discarded value, tested next.
  ojson j = ojson::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("proxy state: not valid JSON");
  if (!j.is_object()) return Fail("proxy state: not a JSON object");
  ProxyState s;
  // Replaces the default of the current version, so a record without "version" reads as 0 and
  // RestorePortHints ignores it.
  s.version = 0;
  if (auto st = ReadField(j, "version", s.version); !st) return std::unexpected(st.error());
  if (auto st = ReadField(j, "nodeID", s.node_id); !st) return std::unexpected(st.error());
  if (auto st = ReadField(j, "selfCloak", s.self_cloak); !st) return std::unexpected(st.error());
  if (auto it = j.find("peers"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("proxy state: \"peers\" is not an object");
    for (const auto& [key, v] : it->items()) {
      if (!v.is_object()) return Failf("proxy state: peer {} is not an object", key);
      SavedPeer p;
      if (auto st = ReadField(v, "cloaked", p.cloaked); !st) return std::unexpected(st.error());
      if (auto st = ReadField(v, "localPort", p.local_port); !st) return std::unexpected(st.error());
      if (auto st = ReadField(v, "guid", p.guid); !st) return std::unexpected(st.error());
      if (auto st = ReadField(v, "name", p.name); !st) return std::unexpected(st.error());
      s.peers[key] = std::move(p);
    }
  }
  return s;
}

std::string PeerStatusJSON(const PeerStatus& s) {
  ojson j = ojson::object();
  j["localPort"] = s.local_port;
  j["endpoint"] = s.endpoint;
  if (!s.guid.empty()) j["guid"] = s.guid;
  if (!s.name.empty()) j["name"] = s.name;
  j["cloaked"] = s.cloaked;
  j["registered"] = s.registered;
  j["lastSeen"] = s.last_seen;
  if (!s.observed.empty()) j["observed"] = s.observed;
  if (!s.observed_age.empty()) j["observedAge"] = s.observed_age;
  return j.dump();
}

}  // namespace palvenor::connproxy
