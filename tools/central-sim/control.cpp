/*
 * Turns "/sim/" requests into calls on the Central and Hub passed in, and keeps no state of its
 * own. GET requests read out recorded calls, nodes, hub counters and hub frames as JSON. POST
 * requests take a JSON object and change something; a branch that fails or has its own result
 * returns at once, and the rest fall through to one shared success reply.
 */
#include "tools/central-sim/control.h"

#include <chrono>

namespace palvenor::centralsim {

using nlohmann::json;

namespace {

HttpReply Reply(int status, const json& body) {
  HttpReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

HttpReply Bad(std::string_view text) { return Reply(400, json{{"Error", text}}); }

// A missing key and a value that is not a string both give "", so callers cannot tell them apart:
// {"GUID": 7} reads like no GUID at all.
std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The account id is passed in because the node's signal id is built from it. "Registered" is not
// stored but derived: it is false while first_seen is still the zero time.
json NodeJSON(const Node& n, const std::string& account_id) {
  json vdevs = json::array();
  for (const auto& v : n.vdevs) vdevs.push_back({{"SecureIP", v.secure_ip}, {"Name", v.name}, {"Description", v.description}});
  return json{{"GUID", n.guid},         {"Name", n.name},
              {"NodeID", n.node_id},    {"SignalID", n.SignalID(account_id)},
              {"SecureIP", n.secure_ip}, {"PublicKey", n.public_key},
              {"Endpoint", n.Endpoint()}, {"LocalEndpoint", n.local_endpoint},
              {"Terminated", n.terminated}, {"Registered", !n.first_seen.IsZero()},
              {"Cloak", n.cloak},       {"NetworkGateway", n.network_gateway},
              {"AccessControl", n.access_control}, {"ACL", n.acl},
              {"VirtualDevices", vdevs}};
}

}  // namespace

// Matches on method and exact path, so "/sim/nodes" lists nodes with GET and adds one with POST.
HttpReply HandleControl(Central& central, Hub& hub, const HttpRequest& req) {
  const std::string& p = req.path;
  if (req.method == "GET" && p == "/sim/requests") {
    json list = json::array();
    for (const auto& r : central.Requests()) {
      list.push_back({{"Time", r.time.UTC().RFC3339()}, {"Method", r.method},
                      {"Path", r.path}, {"GUID", r.guid},
                      {"RemoteIP", r.remote_ip}, {"AcceptGzip", r.accept_gzip},
                      {"Authorized", r.authorized}, {"Status", r.status},
                      {"Body", r.body}});
    }
    return Reply(200, list);
  }
  if (req.method == "GET" && p == "/sim/nodes") {
    json list = json::array();
    for (const auto& n : central.Nodes()) list.push_back(NodeJSON(n, central.account().account_id));
    return Reply(200, list);
  }
  if (req.method == "GET" && p == "/sim/hub") {
    HubStats s = hub.Stats();
    return Reply(200, json{{"Connected", hub.ConnectedIDs()},
                           {"Relayed", s.relayed},
                           {"DroppedForged", s.dropped_forged},
                           {"DroppedNoTarget", s.dropped_no_target},
                           {"AuthFailures", s.auth_failures}});
  }
  if (req.method == "GET" && p == "/sim/hub/frames") {
    json list = json::array();
    for (const auto& f : hub.Frames()) {
      list.push_back({{"Time", f.time.UTC().RFC3339()}, {"Conn", f.conn_id}, {"Type", f.type}, {"From", f.from},
                      {"To", f.to}, {"Payload", f.payload}, {"Outcome", f.outcome}});
    }
    return Reply(200, list);
  }
  // Any GET not matched above ends here, as do other methods, so a wrong method gives 404 rather
  // than 405.
  if (req.method != "POST") return Reply(404, json{{"Error", "not found"}});
  // An empty body counts as {}, so calls without parameters, such as the clear ones, need not send
  // one.
  json body = req.body.empty() ? json::object() : ParseClientJSON(req.body);
  if (!body.is_object()) return Bad("request body must be a JSON object");
  // Read once for all branches. Those that look the node up report an unknown one with 404; the
  // others pass the GUID on unchecked.
  std::string guid = Text(body, "GUID");

  if (p == "/sim/requests/clear") {
    central.ClearRequests();
  } else if (p == "/sim/nodes") {
    // Parsing and adding can each fail, and either error text goes back to the caller with 400.
    auto wanted = ParseNodeSpec(body);
    if (!wanted) return Bad(wanted.error().text());
    if (auto st = central.AddNode(*wanted); !st) return Bad(st.error().text());
  } else if (p == "/sim/nodes/remove") {
    if (!central.RemoveNode(guid)) return Reply(404, json{{"Error", "unknown node"}});
  } else if (p == "/sim/override") {
    // Fields are set only when usable, so the defaults of Override stay for the rest. For example,
    // {"GUID": "g", "Status": 503, "Times": 1} answers one request of node g with 503 and is then
    // used up.
    Override o;
    o.guid = guid;
    if (auto path = Text(body, "Path"); !path.empty()) o.path = path;
    // Only an integer counts: "503" as a string is ignored and leaves the status unset.
    if (auto it = body.find("Status"); it != body.end() && it->is_number_integer()) o.status = it->get<int>();
    if (auto it = body.find("Body"); it != body.end() && it->is_string()) o.body = it->get<std::string>();
    o.gzip = body.value("Gzip", false);
    o.gzip_header_only = body.value("GzipHeaderOnly", false);
    o.delay = std::chrono::milliseconds(body.value("DelayMs", 0));
    o.times = body.value("Times", -1);
    central.AddOverride(std::move(o));
  } else if (p == "/sim/overrides/clear") {
    central.ClearOverrides();
  } else if (p == "/sim/commands") {
    // `contains` has to come first, because operator[] on a missing key would insert a null into
    // the body.
    if (!body.contains("Commands") || !body["Commands"].is_object()) return Bad("Commands must be an object");
    central.QueueCommands(guid, body["Commands"]);
  } else if (p == "/sim/terminate") {
    central.Terminate(guid);
  } else if (p == "/sim/endpoint") {
    if (!central.SetEndpoint(guid, Text(body, "Endpoint"))) return Reply(404, json{{"Error", "unknown node"}});
  } else if (p == "/sim/push") {
    std::string event = Text(body, "Event");
    size_t n = 0;
    if (event == "peer_update") {
      n = hub.PushPeerUpdate(guid);
    } else if (event == "offline") {
      n = hub.PushOffline(guid);
    } else {
      // Returns before anything is pushed, so a mistyped event is not mistaken for one that
      // reached 0 connections.
      return Bad("Event must be peer_update or offline");
    }
    return Reply(200, json{{"Delivered", n}});
  } else if (p == "/sim/hub-error") {
    hub.FailHubConnect(guid, Text(body, "Code"), Text(body, "Error"));
  } else if (p == "/sim/auto-events") {
    // A body without "Enabled" switches automatic events on; turning them off takes an explicit
    // false.
    hub.SetAutoEvents(body.value("Enabled", true));
  } else {
    return Reply(404, json{{"Error", "not found"}});
  }
  return Reply(200, json{{"Success", true}});
}

}  // namespace palvenor::centralsim
