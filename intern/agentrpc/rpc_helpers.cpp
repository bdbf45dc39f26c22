/*
 * Connects the catalogue's handlers to the server and gives them their common tools for reading
 * arguments, building JSON and shortening URLs for messages. RegisterDaemonMethods runs first and
 * completes the hooks; each later call then reaches its handler with the same agent and hooks. The
 * argument readers return nothing for a missing key, and the handlers decide whether that is an
 * error.
 */
#include <cstdlib>

#include "intern/agentrpc/rpc_catalogue.h"
#include "intern/agentrpc/rpc_methods.h"

namespace palvenor::agentrpc {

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

// Works down through lists and maps; one value of an unsupported kind fails the whole conversion,
// so no partial JSON is returned.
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

void RegisterDaemonMethods(AgentRpcServer& server, std::shared_ptr<agent::Agent> agent, DaemonMethodHooks hooks) {
  // Filled in before the hooks become const, because TestExit calls this hook without testing it.
  // _Exit ends the process without running destructors or exit handlers.
  if (!hooks.exit_process) hooks.exit_process = [](int status) { std::_Exit(status); };
  hooks.vdev_probes = WithRealProbes(std::move(hooks.vdev_probes), agent->stores().config);
  auto shared_hooks = std::make_shared<const DaemonMethodHooks>(std::move(hooks));
  for (const CatalogueEntry& e : MethodCatalogue()) {
    server.AddMethod(std::string(e.name), [handler = e.handler, agent, shared_hooks](const rpc::Map& args,
                                                                                     rpc::Map& reply) {
      return handler(*agent, *shared_hooks, args, reply);
    });
  }
}

}  // namespace palvenor::agentrpc
