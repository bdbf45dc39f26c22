// "LoginCentral" and "Logout": the login at the central configuration
#include "intern/agentrpc/rpc_access.h"
#include "intern/agent/agent.h"
// server and its record in the configuration.
#include <cctype>
#include <mutex>

#include <nlohmann/json.hpp>

#include "intern/agent/events.h"
#include "intern/agentrpc/rpc_handlers.h"
#include "intern/config/manager.h"
#include "intern/logging/logging.h"
#include "intern/httpclient/http.h"

namespace palvenor::agentrpc {

using agent::NotifyUIofChange;
using agent::RequestSync;

namespace {

using nlohmann::json;

constexpr auto kLoginTimeout = std::chrono::seconds(5);

// Accepts a boolean or the exact text "true"; "True" or "1" as text count as false.
bool AuthOnlyArg(const rpc::Map& args) {
  if (auto b = BoolArg(args, "AuthOnly")) return *b;
  if (const std::string* s = TextArg(args, "AuthOnly")) return *s == "true";
  return false;
}

// The decoder's complaint about a body that is not a JSON object.
Error DecodeError(const std::string& body, const json::parse_error& e) {
  // Blank bodies and errors placed behind the last byte both mean that the text stopped too early.
  // This test also keeps the index below inside the body.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos || e.byte > body.size()) {
    return Error("unexpected end of JSON input");
  }
  // The parser counts bytes from 1. For a body starting with '<' it reports byte 1, so index 0 is
  // read and the message names '<'.
  size_t at = e.byte == 0 ? 0 : e.byte - 1;
  unsigned char c = static_cast<unsigned char>(body[at]);
  std::string shown = std::isprint(c) ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("'\\x{:02x}'", c);
  return Error(fmt::format("invalid character {} looking for beginning of value", shown));
}

// Hands the error back after logging it, so a caller can log and fail in one expression.
Error LoggedError(Error e) {
  logging::Errorf("daemon", "{}", e.text());
  return e;
}

}  // namespace

// Sends the login request; the decoded answer or an error.
Result<json> authenticate(const config::ConfigManager& manager, const rpc::Map& args) {
  // Works on a copy, so the configuration mutex is not needed while the server is being contacted.
  models::Config cfg = manager.GetConfigCopy();
  if (cfg.ConfigServer.empty()) return Fail(LoggedError(Error("no config server defined")));
  std::string server = cfg.ConfigServer;
  // Another server may be named only for a pure login check; an ordinary login goes to the stored
  // server and ignores the argument.
  if (AuthOnlyArg(args)) {
    if (const std::string* s = TextArg(args, "ConfigServer"); s != nullptr && !s->empty()) server = *s;
  }
  json body = json::object();
  for (const auto& [key, value] : args) {
    // These two steer this function. All other arguments are passed on to the server as they are,
    // and one that has no JSON form stops the login before anything is sent.
    if (key == "AuthOnly" || key == "ConfigServer") continue;
    auto j = PlainJson(value);
    if (!j) {
      logging::Debugf("daemon", "failed to marshal login args: {}", j.error());
      return Fail(j.error());
    }
    body[key] = std::move(*j);
  }
  httpclient::HTTPRequest req;
  req.method = "POST";
  req.url = server + "/api/client/login";
  req.headers = {{"Content-Type", "application/json, charset=UTF-8"}};
  req.body = body.dump();
  if (!ValidConfigServer(server)) {
    Error e(fmt::format("parse {:?}: invalid URL", RedactURL(req.url)));
    logging::Debugf("daemon", "failed to create request: {}", e);
    return Fail(e);
  }
  auto client = httpclient::CreateIPv4OnlyClientWithTimeout(kLoginTimeout);
  auto resp = client.Do(req);
  req.body->clear();
  if (!resp) {
    return Fail(LoggedError(Wrap(fmt::format("failed to contact server {}", RedactURL(server)), resp.error())));
  }
  if (resp->status != 200) return Fail(LoggedError(Error(fmt::format("server returned status {}", resp->status))));
  json answer;
  try {
    answer = json::parse(resp->body);
  } catch (const json::parse_error& e) {
    Error err = DecodeError(resp->body, e);
    logging::Debugf("daemon", "failed to parse response: {}", err);
    return Fail(err);
  }
  // Valid JSON is not enough, because LoginCentral looks up keys in the answer. A body of []
  // parses but ends here with "cannot unmarshal array into a map".
  if (!answer.is_object()) {
    Error err(fmt::format("json: cannot unmarshal {} into a map", answer.type_name()));
    logging::Debugf("daemon", "failed to parse response: {}", err);
    return Fail(err);
  }
  return answer;
}

namespace methods {

Status LoginCentral(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply) {
  const std::string* user = TextArg(args, "Username");
  if (user == nullptr) return Fail("missing or invalid Username");
  std::string lower = *user;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  logging::Debugf("daemon", "Logging in for {}", lower);
  bool auth_only = AuthOnlyArg(args);

  // Done before the lock below is taken, so a slow server does not keep others from the
  // configuration.
  auto answer = authenticate(agent.config(), args);
  if (!answer) return Fail(answer.error());
  auto err = answer->find("Error");
  // Only a text with content counts as a refusal; an "Error" that is absent, null or "" does not.
  bool refused = err != answer->end() && err->is_string() && !err->get_ref<const std::string&>().empty();
  if (auth_only) {
    reply["Authenticated"] = !refused;
    return {};
  }
  std::string name;
  std::string token;
  if (!refused) {
    auto n = answer->find("Username");
    auto t = answer->find("AuthToken");
    // Both fields are checked before the configuration is touched, so a malformed answer leaves
    // the stored login as it was.
    if (n == answer->end() || !n->is_string() || t == answer->end() || !t->is_string()) {
      return Fail("invalid login answer from server: Username and AuthToken must be texts");
    }
    name = n->get<std::string>();
    token = t->get<std::string>();
  }

  auto& mgr = agent.config();
  std::unique_lock lock(mgr.Mutex());
  models::Config& c = mgr.Instance();
  // A refused login comes through here too, with both texts empty, so it replaces the stored login
  // and is saved as not authenticated.
  c.Username = name;
  c.AuthToken = token;
  c.Authenticated = !token.empty();
  (void)mgr.SaveWhileLocked();
  reply["Username"] = c.Username;
  reply["AuthToken"] = c.AuthToken;
  reply["Authenticated"] = c.Authenticated;
  // The refusal has already been told by "Authenticated" false. An empty token without an "Error"
  // text is the case that fails on the next line.
  if (refused) return {};
  if (!c.Authenticated) return Fail("login failed");
  logging::Debugf("daemon", "User {} is authenticated", c.Username);
  // Set before the sync is requested, so the pending start is already on record when the sync
  // runs.
  if (c.AutoStart) agent.flags()->auto_start_pending = true;
  RequestSync(hooks.control);
  NotifyUIofChange();
  return {};
}

Status Logout(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map&, rpc::Map&) {
  auto& mgr = agent.config();
  std::unique_lock lock(mgr.Mutex());
  models::Config& c = mgr.Instance();
  // Name, token and flag are cleared under one lock and saved together, so no reader holding the
  // mutex sees a half removed login.
  c.Username.clear();
  c.AuthToken.clear();
  c.Authenticated = false;
  (void)mgr.SaveWhileLocked();
  agent.flags()->hub_connected = false;
  logging::Debug("daemon", "User logged out");
  RequestSync(hooks.control);
  NotifyUIofChange();
  return {};
}

}  // namespace methods

}  // namespace palvenor::agentrpc
