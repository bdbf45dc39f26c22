#include "intern/agentrpc/rpc_methods.h"

namespace palvenor::agentrpc {

using agent::ProgramControl;
using agent::SyncFlags;

const std::string* TextArg(const rpc::Map& args, std::string_view key) {
  const rpc::Value* v = rpc::Find(args, key);
  return v != nullptr ? v->AsString() : nullptr;
}

std::optional<bool> BoolArg(const rpc::Map& args, std::string_view key) {
  const rpc::Value* v = rpc::Find(args, key);
  if (v == nullptr) return std::nullopt;
  return v->AsBool();
}

std::string RedactURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t host = scheme + 3;
  size_t end = url.find_first_of("/?#", host);
  std::string_view authority = url.substr(host, end == std::string_view::npos ? std::string_view::npos : end - host);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

Result<nlohmann::json> PlainJson(const rpc::Value& v) {
  using nlohmann::json;
  using K = rpc::Value::Kind;
  switch (v.kind()) {
    case K::Null: return json(nullptr);
    case K::Bool: return json(*v.AsBool());
    case K::String: return json(*v.AsString());
    case K::Int: return json(*v.AsInt64());
    case K::Uint: return json(*v.AsUint64());
    case K::Float: return json(*v.AsFloat());
    case K::List: {
      json out = json::array();
      for (const auto& e : *v.AsList()) {
        auto j = PlainJson(e);
        if (!j) return j;
        out.push_back(std::move(*j));
      }
      return out;
    }
    case K::Map: {
      json out = json::object();
      for (const auto& [k, e] : *v.AsMap()) {
        auto j = PlainJson(e);
        if (!j) return j;
        out[k] = std::move(*j);
      }
      return out;
    }
    default: return Fail("json: unsupported value type");
  }
}

rpc::Method BindFlags(FlagsMethod method, std::shared_ptr<SyncFlags> flags) {
  return [method, flags = std::move(flags)](const rpc::Map& args, rpc::Map& reply) {
    return method(args, reply, *flags);
  };
}

rpc::Method BindSync(SyncMethod method, std::shared_ptr<SyncFlags> flags, ProgramControl* control) {
  return [method, flags = std::move(flags), control](const rpc::Map& args, rpc::Map& reply) {
    return method(args, reply, *flags, control);
  };
}

void RegisterDaemonMethods(AgentRpcServer& server, DaemonMethodHooks hooks) {
  if (!hooks.tunnel) hooks.tunnel = std::make_shared<const wireguard::Lifecycle>(wireguard::Deps{});
  if (!hooks.flags) hooks.flags = std::make_shared<SyncFlags>();
  RegisterLoginMethods(server, hooks.flags, hooks.control);
  RegisterSettingsMethods(server, hooks);
  RegisterControlMethods(server, hooks);
  RegisterReadMethods(server);
  RegisterSignalMethods(server);
  RegisterPeerMethods(server);
  RegisterPushMethods(server, hooks);
  RegisterAlertMethods(server);
  RegisterRouteMethods(server);
  RegisterVDevMethods(server, hooks);
  RegisterCheckMethods(server, hooks);
}

}  // namespace palvenor::agentrpc
