// The agent actions bound to the pages: alerts, peers, the log level, the
// configuration server, login and logout, the settings words, access
// control, the gateway switch and the routes. Each turns one page request
// into daemon calls and the reply into a plain value for the page. Reads
// that fail answer a neutral value; changes answer the failure's text, a
// time-out as the agent-not-running text.
#include <algorithm>
#include <cctype>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "cmd/palvenor-ui/core/app.h"
#include "cmd/palvenor-ui/core/page_values.h"
#include "intern/client/client.h"
#include "intern/common/log_text.h"
#include "intern/common/strings.h"
#include "intern/config/manager.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/addrlist.h"
#include "intern/rpctypes/records.h"
#include "intern/stores/alerts.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::uicore {
namespace {

using Json = nlohmann::ordered_json;
using rpcclient::CallResult;

// Log areas for the lines written here. GetRoutes also logs its failure under "cli".
constexpr std::string_view kUI = "ui";
constexpr std::string_view kDaemon = "daemon";

// The failure's text for the page: a time-out as the agent-not-running text.
// A refusal in the window's words.
std::string ChangeError(const CallResult& r) {
  return r.timed_out() ? std::string(kAgentNotRunning) : ForWindow(r.text());
}

// The key shapes of the records the pages send, for MatchKeys: every field
// of the record, and one element in each list.
const Json& CredentialsShape() {
  // A function-local static is built once, on the first call, and C++ guards that step against two
  // threads arriving together. The other shape functions rely on the same rule.
  static const Json shape = rpctypes::ToJson(rpctypes::Credentials{});
  return shape;
}
// A default route record has no list element to show a route's own keys, so one blank route is put
// in. Without it MatchKeys would have no pattern for keys such as "GATEWAY" inside a route.
const Json& RoutesShape() {
  static const Json shape = [] {
    models::Routes r;
    r.Routes = std::vector<models::Route>{models::Route{}};
    return jsonfields::ToJson(r);
  }();
  return shape;
}
// One blank webhook is put in the list for the same reason as the route in RoutesShape: it carries
// the key names of a list element.
const Json& AlertsShape() {
  static const Json shape = [] {
    models::Alerts a;
    a.Webhooks = std::vector<models::Webhook>{models::Webhook{}};
    return jsonfields::ToJson(a);
  }();
  return shape;
}
// The redirect form has no record type, so its three keys are spelled out. UpdateRedirects looks
// them up under exactly these spellings after MatchKeys, so both places must change together.
const Json& RedirFormShape() {
  static const Json shape{{"RedirActive", false}, {"RelayHost", ""}, {"RedirTargetNames", ""}};
  return shape;
}

// The neutral answer of GetAlerts, with the same two keys as a real one, so the page can read
// either without a test.
Json EmptyAlerts() { return Json{{"Alerts", Json::array()}, {"RecentCount", 0}}; }

// Builds the answer shared by the route methods and SetGateway. The code is worked out from the
// text as passed in, while the page sees that text after ForWindow. For example "failed to remove
// route: route not found" gives the code NOT_FOUND. On success both strings are empty.
Json RouteResult(bool ok, const std::string& error = "") {
  return Json{{"Success", ok}, {"Error", ForWindow(error)}, {"ErrorCode", ok ? "" : RouteErrorCode(error)}};
}

// The gateway peers' node ids, in peer-list order.
std::vector<std::string> GatewayPeers(const models::Config& cfg) {
  std::vector<std::string> out;
  // Peers is optional. An unset list gives no gateways, which callers treat like a list without
  // gateway peers.
  if (cfg.Wireguard.Peers)
    for (const auto& p : *cfg.Wireguard.Peers)
      if (p.NetworkGateway) out.push_back(p.NodeID);
  return out;
}

// Checks a gateway name against the gateway peers: equal to a node id, a
// node id that begins with the name and ".", or a node id that with "."
// begins the name.
Status CheckGateway(const models::Config& cfg, const std::string& gateway) {
  auto peers = GatewayPeers(cfg);
  if (peers.empty()) return std::unexpected(Error("no gateways available"));
  // The added dot makes whole labels match. With the peer "gw1.acct" the name "gw1" passes,
  // because the id begins with "gw1.", but "gw" does not. With the peer "gw2" the longer name
  // "gw2.acct.extra" passes by the third test.
  for (const auto& id : peers)
    if (id == gateway || id.starts_with(gateway + ".") || gateway.starts_with(id + ".")) return {};
  std::string list;
  for (const auto& id : peers) list += (list.empty() ? "" : ", ") + id;
  return std::unexpected(Error(fmt::format("unknown gateway '{}' (available: {})", gateway, list)));
}

}  // namespace

// Sorts a failure text into a code by searching its lower-cased words, so it depends on the
// daemon's wording. The order decides when several match: "invalid destination: not found" gives
// INVALID_DEST, not NOT_FOUND. A text that only says "invalid Dest" lacks the word "destination"
// and gives an empty code.
std::string RouteErrorCode(const std::string& text) {
  const std::string t = Lower(text);
  if (t.find("invalid") != std::string::npos && t.find("destination") != std::string::npos) return "INVALID_DEST";
  if (t.find("not found") != std::string::npos) return "NOT_FOUND";
  if (t.find("already exists") != std::string::npos || t.find("duplicate") != std::string::npos) return "DUPLICATE";
  return "";
}

// ---- alerts ----

Json App::GetAlerts() {
  // A hidden window causes no daemon call: the last good answer is repeated, or the neutral one
  // when none has been stored yet.
  if (!IsWindowVisible()) {
    std::shared_lock lock(mu_);
    return cached_alerts_.is_null() ? EmptyAlerts() : cached_alerts_;
  }
  // Counts failures and logs the 1st, 21st, 41st and so on, so a page that polls a stopped daemon
  // does not fill the log. The stored answer is left alone, so a hidden window can still show the
  // last good list.
  auto failed = [this](bool timed_out) {
    if (++alert_failures_ % 20 == 1)
      logging::Debugf(kDaemon, "{}",
                      timed_out ? "Daemon not responding for alerts - RPC timeout"
                                : "Daemon not available for alerts - waiting for connection...");
    return EmptyAlerts();
  };
  auto r = CallAgent(client::DesktopMethod::GetAlerts);
  if (!r) return failed(r.timed_out());
  const rpc::Value* v = rpc::Find(r.reply, "Alerts");
  const auto* alerts = v ? v->As<std::vector<stores::Alert>>() : nullptr;
  // A reply without a list of the expected type counts as a failure too, logged with the
  // not-available text.
  if (alerts == nullptr) return failed(false);
  std::vector<stores::Alert> sorted = *alerts;
  // Newest first: the operands are swapped so that the later time sorts ahead. The stable sort
  // keeps the daemon's order for alerts with equal times.
  std::ranges::stable_sort(sorted, [](const auto& a, const auto& b) { return b.Created < a.Created; });
  Json list = Json::array();
  for (const auto& a : sorted) list.push_back(stores::ToJson(a));
  const rpc::Value* rc = rpc::Find(r.reply, "RecentCount");
  Json out{{"Alerts", std::move(list)}, {"RecentCount", rc && rc->AsInt64() ? *rc->AsInt64() : 0}};
  // The lock is taken only now, after the daemon call has returned, so a slow daemon does not hold
  // up others that need mu_.
  std::unique_lock lock(mu_);
  cached_alerts_ = out;
  return out;
}

// Answers true only when the daemon says so with a boolean. A failed call, a missing "Success" or
// a value of another type, such as the string "yes", gives false.
bool App::ClearAlerts() {
  auto r = CallAgent(client::DesktopMethod::ClearAlerts);
  if (!r) {
    logging::Errorf(kDaemon, "Failed to clear alerts: {}", r.text());
    return false;
  }
  const rpc::Value* v = rpc::Find(r.reply, "Success");
  return v && v->AsBool() ? *v->AsBool() : false;
}

// Checks the page's record completely before the daemon is called, so one bad webhook stops the
// whole change and nothing is stored.
Status App::UpdateAlerts(const Json& settings) {
  models::Alerts alerts;
  // The record starts blank, not from the stored one as in UpdateRoutes, so a key the page leaves
  // out goes to the daemon with its default value.
  if (auto st = jsonfields::FromJson(MatchKeys(settings, AlertsShape()), alerts); !st) {
    std::cout << "UpdateAlerts(): " << st.error().text() << std::endl;
    return st;
  }
  if (alerts.Webhooks) {
    for (const auto& w : *alerts.Webhooks) {
      const std::string scheme = Lower(w.URL.substr(0, w.URL.find("://") == std::string::npos ? 0 : w.URL.find("://")));
      if (scheme != "http" && scheme != "https")
        return std::unexpected(Error("webhook URL must begin with http:// or https://"));
    }
  }
  auto r = CallAgent(client::DesktopMethod::UpdateAlerts, {{"Alerts", rpc::Value::Of(alerts)}});
  if (!r) {
    if (r.timed_out()) {
      std::cout << "UpdateAlerts() RPC: timeout waiting for daemon" << std::endl;
    } else {
      std::cout << "UpdateAlerts() RPC: " << r.text() << std::endl;
    }
    return std::unexpected(Error(ChangeError(r)));
  }
  return {};
}

// ---- peers ----

bool App::CheckPeerAlive(const std::string& secure_ip) {
  auto r = CallAgent(client::DesktopMethod::CheckPeerAlive, {{"SecureIP", secure_ip}});
  // A call that fails answers true, so a daemon that does not respond does not mark the peer as
  // dead. A reply that arrives without a boolean "Alive" answers false.
  if (!r) {
    logging::Debugf(kUI, "CheckPeerAlive({}): {}", EscapeLogText(secure_ip), r.text());
    return true;
  }
  const rpc::Value* v = rpc::Find(r.reply, "Alive");
  return v && v->AsBool() ? *v->AsBool() : false;
}

// While the window is hidden the states come from the app's cache without a daemon call. With the
// window visible the daemon is asked, and a failure gives an empty object, not the cached states.
Json App::GetPeersStateMap() {
  Json out = Json::object();
  if (!IsWindowVisible()) {
    for (const auto& [k, p] : GetCachedPeerStates()) out[k] = stores::ToJson(p);
    return out;
  }
  auto r = CallAgent(client::DesktopMethod::GetPeersStateMap);
  if (!r) {
    logging::Debugf(kUI, "Failed to get peers state map: {}", r.text());
    return out;
  }
  const rpc::Value* v = rpc::Find(r.reply, "PeerStateMap");
  if (const auto* m = v ? v->As<stores::PeerStateMap>() : nullptr)
    for (const auto& [k, p] : *m) out[k] = stores::ToJson(p);
  return out;
}

// Unlike GetPeersStateMap this asks the daemon even while the window is hidden. A failed call or a
// list of another type gives an empty array.
Json App::GetPeersList() {
  Json out = Json::array();
  auto r = CallAgent(client::DesktopMethod::GetCurrentPeers);
  if (!r) {
    logging::Debugf(kUI, "Failed to get current peers: {}", r.text());
    return out;
  }
  const rpc::Value* v = rpc::Find(r.reply, "Peers");
  if (const auto* peers = v ? v->As<std::vector<models::Peer>>() : nullptr)
    for (const auto& p : *peers) out.push_back(jsonfields::ToJson(p));
  return out;
}

// ---- log level ----

std::string App::GetLogLevel() {
  auto r = CallAgent(client::DesktopMethod::GetLogLevel);
  // The two neutral answers differ: a failed call gives "info", a reply without a "LogLevel"
  // string gives an empty string.
  if (!r) return "info";
  const rpc::Value* v = rpc::Find(r.reply, "LogLevel");
  return v && v->AsString() ? *v->AsString() : "";
}

// Asks the daemon first and then follows it: this program's own logging is set to the level the
// daemon answers, not to the one requested. An empty answer means that nothing was changed here.
std::string App::SetLogLevel(const std::string& level) {
  auto r = CallAgent(client::DesktopMethod::SetLogLevel, {{"LogLevel", level}});
  if (!r) return "";
  const rpc::Value* v = rpc::Find(r.reply, "LogLevel");
  std::string got = v && v->AsString() ? *v->AsString() : "";
  if (!got.empty()) logging::UpdateSettings(got, logging::CanonicalAreas());
  return got;
}

// Brings this program's logging in line with the daemon's level without changing the daemon. A
// failed call or an empty level keeps the present setting.
void App::SyncLogLevelFromDaemon() {
  auto r = CallAgent(client::DesktopMethod::GetLogLevel);
  if (!r) {
    logging::Debugf(kUI, "syncLogLevelFromDaemon: {}", r.text());
    return;
  }
  const rpc::Value* v = rpc::Find(r.reply, "LogLevel");
  // An empty level must not reach UpdateSettings, so a reply without a usable string ends here.
  if (!v || !v->AsString() || v->AsString()->empty()) return;
  logging::UpdateSettings(*v->AsString(), logging::CanonicalAreas());
  logging::Infof(kUI, "Log level synced from daemon: {}", EscapeLogText(*v->AsString()));
}

// ---- configuration server, login, logout ----

Json App::SetConfigServer(const std::string& server) {
  std::string address(Trim(server));
  // Blank input, including input of spaces only, means a return to the default server. Anything
  // else must pass NormalizeConfigServer, whose refusal goes back to the page before any daemon
  // call.
  if (address.empty()) {
    address = config::DefaultServerURL();
  } else {
    auto n = hostnet::NormalizeConfigServer(address);
    if (!n) return Json{{"ConfigServer", ""}, {"Error", n.error().text()}};
    address = *n;
  }
  auto r = CallAgent(client::DesktopMethod::SetConfigServer, {{"ConfigServer", address}});
  if (!r) return Json{{"ConfigServer", ""}, {"Error", r.text()}};
  const rpc::Value* v = rpc::Find(r.reply, "ConfigServer");
  // The page gets the server named in the daemon's reply, which need not be the text it sent.
  return Json{{"ConfigServer", v && v->AsString() ? *v->AsString() : ""}, {"Error", ""}};
}

// Logs in through the agent and records the outcome with SetAuthentication on every path, so an
// earlier login does not survive a failed one. The page can tell two failures apart: "agent
// unavailable" when the call itself failed, "login failed" when the answer was no.
Json App::GoLogin(const Json& page_credentials) {
  std::string user, password;
  const Json credentials = MatchKeys(page_credentials, CredentialsShape());
  if (credentials.is_object()) {
    // A missing or non-string field leaves the variable empty instead of throwing on the
    // conversion.
    if (auto it = credentials.find("Username"); it != credentials.end() && it->is_string()) user = *it;
    if (auto it = credentials.find("Password"); it != credentials.end() && it->is_string()) password = *it;
  }
  user = Lower(user);
  // A client handed in through the options is preferred to the program-wide one, which lets the
  // tests talk to their own daemon.
  auto& rpc = rpc_ ? *rpc_ : client::RPC();
  auto ok = client::LoginAgent(rpc, ConfigStore(), user, password);
  if (!ok) {
    SetAuthentication(false, "");
    logging::Debugf(kUI, "connection failed... {}", ok.error().text());
    return Json{{"Authenticated", false}, {"Error", "agent unavailable"}};
  }
  if (*ok) {
    logging::Debugf(kUI, "{} is authenticated...", EscapeLogText(user));
    SetAuthentication(true, "");
    return Json{{"Authenticated", true}, {"Error", ""}};
  }
  SetAuthentication(false, "");
  logging::Debugf(kUI, "login failed...");
  return Json{{"Authenticated", false}, {"Error", "login failed"}};
}

bool App::GoLogout() {
  auto& rpc = rpc_ ? *rpc_ : client::RPC();
  // Logout needs a stream for its messages. The window has no place for them, so they are
  // collected and dropped.
  std::ostringstream ignored;
  return client::Logout(rpc, ConfigStore(), ignored);
}

// Runs one settings word and answers the same word back, also for an unknown word and after a
// time-out. Only a refusal by the daemon becomes an error.
Result<std::string> App::GoAction(const std::string& action) {
  logging::Debugf(kUI, "handling: {}", EscapeLogText(action));
  // A change the daemon refused reaches the page as the refusal, so the
  // page can put its switch back at once; a time-out only logs (the
  // change may still happen).
  std::string refused;
  // Sends one change and sorts the outcome: success is silent, a time-out is logged, and a refusal
  // is logged and kept in `refused` for the end of the method.
  auto send = [this, &refused](client::DesktopMethod method, rpc::Map args, std::string_view timeout_line,
                               std::string_view failure_prefix) {
    auto r = CallAgent(method, args);
    if (r) return;
    if (r.timed_out()) {
      logging::Debugf(kUI, "{}", timeout_line);
      return;
    }
    if (!failure_prefix.empty()) logging::Debugf(kUI, "{}{}", failure_prefix, r.text());
    refused = ForWindow(r.text());
  };
  if (action == "logout") {
    // The result of the logout is not looked at, so the word comes back even when GoLogout answers
    // false.
    GoLogout();
  } else if (action == "aclclear") {
    logging::Debugf(kUI, "Sending ACL: clear");
    send(client::DesktopMethod::SetACL, {{"ACL", std::string()}}, "Error: acl clear timeout - daemon not responding",
         "Error: could not clear ACL: ");
  } else if (action == "aclreset") {
    logging::Debugf(kUI, "Sending ACL: reset");
    // The account id comes from the cached configuration: with the id "a1b2" the daemon receives
    // "all.a1b2". The configuration must therefore have been pulled before.
    send(client::DesktopMethod::SetACL, {{"ACL", "all." + GetConfig().AccountID}}, "Error: acl reset timeout - daemon not responding",
         "Error: could not reset ACL: ");
  } else if (action == "gatewayon" || action == "gatewayoff") {
    logging::Debugf(kUI, "GoAction gateway deprecated - use SetGateway()");
  } else if (action == "tunnelstart" || action == "tunnelstop") {
    const std::string word = action == "tunnelstart" ? "start" : "stop";
    logging::Debugf(kUI, "Sending Tunnel: {}", word);
    // The formatted texts are temporaries passed as string views. They live until the end of this
    // statement, which is long enough because `send` finishes with them before it returns.
    send(client::DesktopMethod::TunnelControl, {{"Command", word}},
         fmt::format("Error: tunnel {} timeout - daemon not responding", word),
         fmt::format("Error: could not {} the tunnel: ", word));
  } else if (action == "autostarton" || action == "autostartoff") {
    const bool on = action == "autostarton";
    logging::Debugf(kUI, "Sending AutoStart: {}", on ? "on" : "off");
    send(client::DesktopMethod::TunnelAutoStart, {{"Value", on}}, "Error: autostart timeout - daemon not responding",
         "Error: could not set autostart: ");
  } else {
    logging::Debugf(kUI, "Settings: unknown action: {}", EscapeLogText(action));
  }
  if (!refused.empty()) return std::unexpected(Error(refused));
  return action;
}

// ---- access control and the gateway switch ----

Status App::SetACL(const Json& value) {
  // Logs only the kind of the value, for example "list", not the entries.
  logging::Debugf(kUI, "Setting ACL (type={})", JsonKindName(value));
  // JsonToValue keeps the page's type: an array goes out as a list of entries, a text such as
  // "all.x" as a string.
  auto r = CallAgent(client::DesktopMethod::SetACL, {{"ACL", JsonToValue(value)}});
  if (!r) {
    logging::Debugf(kUI, "Error: could not set ACL: {}", r.text());
    return std::unexpected(Error(ChangeError(r)));
  }
  return {};
}

Status App::SetAccessControl(bool enabled) {
  logging::Debugf(kUI, "Setting AccessControl to: {}", enabled);
  auto r = CallAgent(client::DesktopMethod::SetAccessControl, {{"Enabled", enabled}});
  if (!r) {
    logging::Debugf(kUI, "Error: could not set AccessControl: {}", r.text());
    return std::unexpected(Error(ChangeError(r)));
  }
  return {};
}

// Answers in the form of the route methods, so the page also gets an error code, for example
// DUPLICATE for "route already exists".
Json App::SetGateway(bool enabled) {
  logging::Debugf(kUI, "Setting Gateway to: {}", enabled);
  auto r = CallAgent(client::DesktopMethod::SetGateway, {{"Gateway", enabled}});
  if (!r) {
    logging::Debugf(kUI, "Error: could not set Gateway: {}", r.text());
    // ForWindow sees this text twice, in ChangeError and in RouteResult, so it has to leave its
    // own output unchanged.
    return RouteResult(false, ChangeError(r));
  }
  return RouteResult(true);
}

// ---- routes ----

namespace {

// The route calls shared with the command line's route words, here through
// this program's daemon client and its cached configuration.
struct RouteCalls {
  // A plain reference: the object is made for a single page request and must not outlive the app.
  App& app;

  // Picks the gateway in a fixed order: the one named by the caller, after CheckGateway, then the
  // stored default, then the first gateway peer. With none of them it fails without calling the
  // daemon.
  Status Add(const std::string& dest, const std::string& gateway) {
    // One copy serves the check, the default and the peer list, so all three see the same
    // configuration even if a pull replaces the cached one meanwhile.
    const models::Config cfg = app.GetConfig();
    std::string gw = gateway;
    if (!gw.empty()) {
      if (auto st = CheckGateway(cfg, gw); !st) return st;
    } else {
      gw = cfg.Routes.Gateway;
      if (gw.empty()) {
        auto peers = GatewayPeers(cfg);
        if (peers.empty())
          return std::unexpected(Error("no gateway available - use 'palvenor routes gateway <node>' to set one"));
        gw = peers.front();
      }
    }
    auto r = app.CallAgent(client::DesktopMethod::AddRoute, {{"Dest", dest}, {"Gateway", gw}});
    if (!r) return std::unexpected(Error("failed to add route: " + r.text()));
    return {};
  }
  Status Remove(const std::string& dest) {
    auto r = app.CallAgent(client::DesktopMethod::RemoveRoute, {{"Dest", dest}});
    if (!r) return std::unexpected(Error("failed to remove route: " + r.text()));
    return {};
  }
  // Sends a whole route record, not a change. Callers that mean to alter one field must start from
  // a filled record, as Enable and SetDefault do, and give the failure text its beginning.
  Status Send(const models::Routes& routes, std::string_view failure) {
    auto r = app.CallAgent(client::DesktopMethod::UpdateRoutes, {{"Routes", rpc::Value::Of(routes)}});
    if (!r) return std::unexpected(Error(fmt::format("{}: {}", failure, r.text())));
    return {};
  }
  Status Clear() {
    models::Routes routes;
    // The list is set but empty, which is different from an optional list that is not set.
    routes.Routes = std::vector<models::Route>{};
    return Send(routes, "failed to clear routes");
  }
  Status Enable(bool on) {
    models::Routes routes = app.GetConfig().Routes;
    routes.Enabled = on;
    return Send(routes, "failed to update routes");
  }
  // Sets the gateway used by Add when no name is given. An empty name skips the check and is
  // stored as it is, which leaves no default.
  Status SetDefault(const std::string& gateway) {
    const models::Config cfg = app.GetConfig();
    if (!gateway.empty()) {
      if (auto st = CheckGateway(cfg, gateway); !st) return st;
    }
    models::Routes routes = cfg.Routes;
    routes.Gateway = gateway;
    return Send(routes, "failed to set gateway");
  }
};

}  // namespace

// Passes the daemon's reply on under its own keys. A failure is an object with the single
// lower-case key "error", unlike the "Error" of the methods that change routes.
Json App::GetRoutes() {
  auto r = CallAgent(client::DesktopMethod::GetRoutes);
  if (!r) {
    logging::Errorf("cli", "Failed to get routes from agent: {}", r.text());
    logging::Errorf(kUI, "GetRoutes failed: {}", r.text());
    return Json{{"error", r.text()}};
  }
  return PlainMap(r.reply);
}

Json App::AddRoute(const std::string& dest, const std::string& gateway) {
  auto st = RouteCalls{*this}.Add(dest, gateway);
  if (!st) {
    logging::Errorf(kUI, "AddRoute failed: {}", st.error().text());
    return RouteResult(false, st.error().text());
  }
  return RouteResult(true);
}

Json App::RemoveRoute(const std::string& dest) {
  auto st = RouteCalls{*this}.Remove(dest);
  if (!st) {
    logging::Errorf(kUI, "RemoveRoute failed: {}", st.error().text());
    return RouteResult(false, st.error().text());
  }
  return RouteResult(true);
}

// Moves a route to another gateway by removing it and adding it again. If the removal fails
// nothing has changed; if the addition fails the old route is sent again. The page receives the
// failure of the move in both cases.
Json App::SetRouteGateway(const std::string& dest, const std::string& gateway) {
  RouteCalls calls{*this};
  // The old route, to put back when the new one cannot be added.
  std::optional<models::Route> old;
  // Looked up before the removal, in the cached configuration. If a destination appears twice the
  // last entry wins, and if it is not found there is nothing to restore later.
  if (const auto& routes = GetConfig().Routes.Routes) {
    for (const auto& route : *routes)
      if (route.Dest == dest) old = route;
  }
  if (auto st = calls.Remove(dest); !st) {
    logging::Errorf(kUI, "RemoveRoute failed in SetRouteGateway: {}", st.error().text());
    return RouteResult(false, st.error().text());
  }
  // Add can also fail before its daemon call, for instance on an unknown gateway name. The route
  // is already gone by then, so this path needs the restore as well.
  if (auto st = calls.Add(dest, gateway); !st) {
    logging::Errorf(kUI, "AddRoute failed in SetRouteGateway: {}", st.error().text());
    if (old) {
      // Calls the daemon directly, because Add would check the gateway again, and would replace an
      // empty one by a default.
      auto back = CallAgent(client::DesktopMethod::AddRoute, {{"Dest", old->Dest}, {"Gateway", old->Gateway}});
      if (!back) logging::Errorf(kUI, "SetRouteGateway: could not restore the route: {}", back.text());
    }
    return RouteResult(false, st.error().text());
  }
  return RouteResult(true);
}

Status App::UpdateRoutes(const Json& routes_json) {
  // The page sends the keys it changes (its switches send only "enabled"
  // and "routes"); every key it leaves out keeps the stored value, so the
  // change starts from the daemon's route record. Without that record
  // nothing is stored: a blank one would erase the default gateway.
  auto stored = CallAgent(client::DesktopMethod::GetRoutes);
  if (!stored) {
    logging::Errorf(kUI, "UpdateRoutes: could not read the stored routes: {}", stored.text());
    return std::unexpected(Error(ChangeError(stored)));
  }
  const rpc::Value* v = rpc::Find(stored.reply, "Routes");
  const auto* current = v ? v->As<models::Routes>() : nullptr;
  // Covers a reply without "Routes" as well as one of another type.
  if (current == nullptr) {
    logging::Errorf(kUI, "UpdateRoutes: the stored routes came back in an unknown form");
    return std::unexpected(Error("could not read the stored routes"));
  }
  models::Routes routes = *current;
  if (!routes_json.is_object()) return std::unexpected(Error("routes must be an object"));
  // Decodes over the copy of the stored record, so only the keys present change. A list is
  // replaced as a whole: an empty "routes" array clears the routes and keeps the gateway.
  if (auto st = jsonfields::FromJson(MatchKeys(routes_json, RoutesShape()), routes); !st) {
    logging::Errorf(kUI, "UpdateRoutes: failed to unmarshal: {}", st.error().text());
    return st;
  }
  auto r = CallAgent(client::DesktopMethod::UpdateRoutes, {{"Routes", rpc::Value::Of(routes)}});
  if (!r) {
    logging::Errorf(kUI, "UpdateRoutes: RPC failed: {}", r.text());
    return std::unexpected(Error(ForWindow(r.text())));
  }
  return {};
}

Status App::SetDefaultGateway(const std::string& gateway) {
  auto st = RouteCalls{*this}.SetDefault(gateway);
  if (!st) logging::Errorf(kUI, "SetDefaultGateway failed: {}", st.error().text());
  return st;
}

// Applies the redirect form as a series of separate daemon calls. It has no answer for the page: a
// step that fails does not stop the later ones.
void App::UpdateRedirects(const Json& page_form) {
  const Json form = MatchKeys(page_form, RedirFormShape());
  // Reads one text field. A form that is not an object, a missing key and a value of another type
  // all give an empty string.
  auto text = [&](const char* key) {
    auto it = form.is_object() ? form.find(key) : form.end();
    return it != form.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto it = form.is_object() ? form.find("RedirActive") : form.end();
  const bool active = it != form.end() && it->is_boolean() && it->get<bool>();
  const std::string relay = text("RelayHost"), targets = text("RedirTargetNames");
  logging::Debugf(kUI, "UpdateRedirects called with: active={}, relay={}, targets={}", active, EscapeLogText(relay),
                  EscapeLogText(targets));
  RouteCalls calls{*this};
  if (auto st = calls.Enable(active); !st) logging::Errorf(kUI, "EnableRoutes failed: {}", st.error().text());
  // An empty relay and the word "none" both skip this step.
  if (!relay.empty() && relay != "none") {
    if (auto st = SetDefaultGateway(relay); !st) logging::Errorf(kUI, "SetRouteGateway failed: {}", st.error().text());
  }
  if (!targets.empty()) {
    (void)calls.Clear();
    // Splits at commas and drops blanks, so " a.lan, ,b.lan " gives "a.lan" and "b.lan".
    std::stringstream names(targets);
    std::string name;
    while (std::getline(names, name, ',')) {
      name = std::string(Trim(name));
      if (name.empty()) continue;
      // The empty gateway leaves the choice to Add. One name that fails is logged and the rest are
      // still tried.
      if (auto st = calls.Add(name, ""); !st)
        logging::Errorf(kUI, "AddRoute failed for {}: {}", EscapeLogText(name), st.error().text());
    }
  }
  // Asked for last, after the route changes have been sent, and its outcome is ignored.
  auto r = CallAgent(client::DesktopMethod::RunAgentTask, {{"Task", "sync"}});
  (void)r;
}

}  // namespace palvenor::uicore
