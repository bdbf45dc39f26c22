// The settings that the central server owns and the node may change too:
#include "intern/agent/agent.h"
// cloaking, network gateway, the access list and access control. Each is
// saved under the configuration write lock and then, with the lock
// released, pushed to the server with one "update_fields" command, so that
// a slow or unreachable server never holds up the sync pass or another
// writer. A failed push is only logged: the local change stays until the
// next applied download brings the server's value.
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "intern/agent/firewall_health.h"
#include "intern/agentrpc/rpc_access.h"
#include "intern/agentrpc/rpc_handlers.h"
#include "intern/agent/sync_services.h"
#include "intern/accessctl/accessctl.h"
#include "intern/central/flags.h"
#include "intern/config/manager.h"
#include "intern/logging/logging.h"
#include "intern/models/acl.h"
#include "intern/httpclient/http.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::agentrpc {

using agent::ApplyFirewallSettings;
using agent::FirewallOps;
using agent::RequestSync;

namespace {

constexpr std::string_view kArea = "daemon";
constexpr auto kPushTimeout = std::chrono::seconds(10);

using OrderedJson = nlohmann::ordered_json;

// What one push needs from the configuration, read under the lock.
struct PushTarget {
  std::string server;
  std::string token;
  std::string node_id;
};

PushTarget TargetOf(const models::Config& c) { return {c.ConfigServer, c.AuthToken, c.NodeID}; }

// Sends {"command":"update_fields","nodeId":...,"fields":{key: value}}.
// Answers nothing: every outcome is logged.
void PushField(const PushTarget& t, std::string_view key, const OrderedJson& value, std::string_view ok_detail) {
  OrderedJson body;
  body["command"] = "update_fields";
  body["nodeId"] = t.node_id;
  body["fields"] = OrderedJson::object();
  body["fields"][std::string(key)] = value;
  std::string text;
  try {
    text = body.dump();
  } catch (const std::exception& e) {
    logging::Warnf(kArea, "Failed to marshal command data: {}", e.what());
    return;
  }
  const std::string url = t.server + "/api/client/command";
  const bool cloak = key == "cloak";
  if (cloak) logging::Debugf(kArea, "SetCloak: POST {} body: {}", RedactURL(url), text);
  httpclient::HTTPRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + t.token}};
  req.body = std::move(text);
  auto resp = httpclient::CreateIPv4OnlyClientWithTimeout(kPushTimeout).Do(req);
  std::string_view what = key == "cloak"            ? "cloak"
                          : key == "networkgateway" ? "gateway"
                          : key == "acl"            ? "ACL"
                                                    : "AccessControl";
  if (!resp) {
    if (resp.error().text().starts_with("creating request")) {
      logging::Warnf(kArea, "Failed to create HTTP request: {}", resp.error());
    } else {
      logging::Warnf(kArea, "Failed to update {} on server: {}", what, resp.error());
    }
    return;
  }
  if (resp->status == 200) {
    if (cloak) {
      logging::Infof(kArea, "SetCloak response {}: {}", resp->status, resp->body);
    } else if (key == "acl") {
      logging::Infof(kArea, "Successfully updated ACL setting on server ({} entries)", ok_detail);
    } else {
      logging::Infof(kArea, "Successfully updated {} setting on server: {}", what, ok_detail);
    }
    return;
  }
  logging::Warnf(kArea, "Server returned status {} for {} update: {}", resp->status, what, resp->body);
}

// Runs fn(Config&) under the write lock after an optional reload, saves,
// and answers a copy of the record together with fn's answer.
template <typename F>
auto UnderWriteLock(config::ConfigManager& mgr, bool reload, F&& fn) {
  std::unique_lock lock(mgr.Mutex());
  if (reload) (void)mgr.LoadWhileLocked();
  auto out = fn(mgr.Instance());
  if (out) (void)mgr.SaveWhileLocked();
  return std::pair{mgr.Instance(), std::move(out)};
}

Status ConfigReply(const models::Config& cfg, rpc::Map& reply) {
  try {
    reply["config"] = models::EncodeConfigCompact(ConfigForCaller(cfg, CurrentCallerTier()));
  } catch (const std::exception& e) {
    return Failf("error marshalling config: {}", e.what());
  }
  return {};
}

void StartTask(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

const Error kNoSelf("this node has no configuration from the server yet; run: palvenor login");

// The ACL argument: a typed list, or any plain value the parser reads.
Result<models::ACL> ACLArg(const rpc::Map& args) {
  const rpc::Value* v = rpc::Find(args, "ACL");
  if (v == nullptr) return models::ACL{};
  if (const auto* acl = v->As<models::ACL>()) return *acl;
  if (const auto* list = v->As<std::vector<models::ACLEntry>>()) return models::ACL(*list);
  auto plain = PlainJson(*v);
  if (!plain) return Fail(Wrap("ACL", plain.error()));
  auto parsed = models::ParseACLValue(OrderedJson::parse(plain->dump()));
  if (!parsed) return Fail(Wrap("ACL", parsed.error()));
  return *parsed;
}

}  // namespace

namespace methods {

Status SetCloak(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply) {
  auto value = BoolArg(args, "Cloak");
  if (!value) return Fail("error converting cloak setting");
  bool old = false;
  auto [cfg, ok] = UnderWriteLock(agent.config(), true, [&](models::Config& c) -> Status {
    if (!c.Wireguard.Self) return Fail(kNoSelf);
    old = c.Wireguard.Self->Cloak;
    c.Wireguard.Self->Cloak = *value;
    return {};
  });
  if (!ok) return ok;
  logging::Infof(kArea, "Cloak setting changed: {} -> {}", old, *value);
  PushField(TargetOf(cfg), "cloak", *value, "");
  reply["Cloak"] = *value;
  RequestSync(hooks.control);
  return {};
}

Status SetGateway(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  auto value = BoolArg(args, "Gateway");
  if (!value) return Fail("error converting gateway setting");
  auto [cfg, ok] = UnderWriteLock(agent.config(), true, [&](models::Config& c) -> Status {
    if (!c.Wireguard.Self) return Fail(kNoSelf);
    c.Wireguard.Self->NetworkGateway = *value;
    return {};
  });
  if (!ok) return ok;
  central::configChangedLocally = true;
  PushField(TargetOf(cfg), "networkgateway", *value, *value ? "true" : "false");
  if (auto st = ConfigReply(cfg, reply); !st) return st;
  StartTask([fw = agent.firewall(), config = agent.stores().config] { ApplyFirewallSettings(*fw, *config); });
  return {};
}

Status SetACL(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  auto acl = ACLArg(args);
  if (!acl) return Fail(acl.error());
  models::ACL pushed = *acl;
  auto [cfg, ok] = UnderWriteLock(agent.config(), true, [&](models::Config& c) -> Status {
    if (c.Wireguard.Self) {
      pushed = models::ACL(accessctl::CompactACL(*acl, c.Wireguard.Peers.value_or(std::vector<models::Peer>{}),
                                                 c.NodeID, c.AccountID));
      c.Wireguard.Self->ACL = pushed;
    }
    return {};
  });
  central::configChangedLocally = true;
  OrderedJson list = OrderedJson::array();
  for (const auto& e : pushed) list.push_back(jsonfields::ToJson(e));
  PushField(TargetOf(cfg), "acl", list, std::to_string(pushed.size()));
  if (auto st = ConfigReply(cfg, reply); !st) return st;
  // The access-control sets follow the new list (from a fresh snapshot).
  StartTask([fw = agent.firewall(), config = agent.stores().config] { ApplyFirewallSettings(*fw, *config); });
  return {};
}

Status GetAccessControl(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  models::Config cfg = agent.config().GetConfigCopy();
  bool enabled = cfg.Wireguard.Self ? cfg.Wireguard.Self->AccessControl : cfg.AccessControl;
  reply["Enabled"] = enabled;
  reply["Message"] = enabled ? "Access control enabled" : "Access control disabled";
  return {};
}

Status SetAccessControl(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  auto value = BoolArg(args, "Enabled");
  if (!value) return Fail("invalid Enabled parameter");
  // Not reloaded first: the live record is stored as it stands.
  auto [cfg, ok] = UnderWriteLock(agent.config(), false, [&](models::Config& c) -> Status {
    if (c.Wireguard.Self) c.Wireguard.Self->AccessControl = *value;
    c.AccessControl = *value;
    return {};
  });
  central::configChangedLocally = true;
  PushField(TargetOf(cfg), "accesscontrol", *value, *value ? "true" : "false");
  reply["Enabled"] = *value;
  reply["Message"] = *value ? "Access control enabled" : "Access control disabled";
  logging::Infof(kArea, "Access control setting saved: {}", *value);
  StartTask([fw = agent.firewall(), config = agent.stores().config] { ApplyFirewallSettings(*fw, *config); });
  return {};
}

}  // namespace methods

}  // namespace palvenor::agentrpc
