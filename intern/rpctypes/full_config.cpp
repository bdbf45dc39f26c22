/*
 * Wraps a record's JSON in an object that holds the record and its Self port, and unwraps it
 * again. Both directions for Config and Wireguard share the two helpers, so the wrapper has the
 * same shape for either. Decoding fills the record first, because that is what creates the Self
 * the port is then put on.
 */
#include "intern/rpctypes/full_config.h"

#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::rpctypes {
namespace {

Json WithSelfPort(Json record, const std::optional<models::Self>& self) {
  Json j = Json::object();
  j["record"] = std::move(record);
  if (self) j["SelfProxyPort"] = self->ProxyPort;
  return j;
}

Status RestoreSelfPort(const Json& j, std::optional<models::Self>& self) {
  auto it = j.find("SelfProxyPort");
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return Fail("json: cannot decode SelfProxyPort");
  // The port has a place only when the decoded record brought a Self; without one it is dropped
  // and the call still succeeds.
  if (self) self->ProxyPort = it->get<int64_t>();
  return {};
}

}  // namespace

Json FullConfigJson(const models::Config& c) {
  return WithSelfPort(jsonfields::ToJson(c), c.Wireguard.Self);
}

Status FullConfigFrom(const Json& j, models::Config& c) {
  if (!j.is_object() || !j.contains("record")) return Fail("json: malformed Config");
  if (auto st = jsonfields::FromJson(j.at("record"), c, "Config"); !st) return st;
  return RestoreSelfPort(j, c.Wireguard.Self);
}

Json FullWireguardJson(const models::Wireguard& w) { return WithSelfPort(jsonfields::ToJson(w), w.Self); }

Status FullWireguardFrom(const Json& j, models::Wireguard& w) {
  if (!j.is_object() || !j.contains("record")) return Fail("json: malformed Wireguard");
  if (auto st = jsonfields::FromJson(j.at("record"), w, "Wireguard"); !st) return st;
  return RestoreSelfPort(j, w.Self);
}

}  // namespace palvenor::rpctypes
