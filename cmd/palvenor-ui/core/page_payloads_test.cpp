// The pages' own calls through the program's real handlers: every call the
// pages make with an object, written out from the pages' typed method table
// (PALVENOR_PAGE_PAYLOADS, by the front end's dump_payloads.mjs), goes as the
// page's message text through the real bridge into App, and what reaches a
// stand-in daemon that keeps its records as the real one does (a route
// change replaces the stored route record) is checked against what the page
// meant. The handlers' real answers the pages read are written to
// PALVENOR_PAGE_ANSWERS for the browser tests to answer with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

#include "cmd/palvenor-ui/core/app.h"
#include "cmd/palvenor-ui/core/page_values.h"
#include "cmd/palvenor-ui/core/stand_in_daemon_test.h"
#include "cmd/palvenor-ui/webview/bridge.h"
#include "intern/common/strings.h"
#include "intern/logging/logging.h"
#include "intern/models/acl.h"
#include "intern/paths/paths.h"
#include "intern/rpcclient/rpcclient.h"
#include "intern/rpctypes/register.h"
#include "intern/testutil/testutil.h"

namespace palvenor::uicore {
namespace {

using Json = nlohmann::ordered_json;
using testing::RecordingContext;
using testing::StandInDaemon;

// What the stand-in daemon keeps between calls.
struct Kept {
  std::mutex mu;
  models::Routes routes;
  bool routes_fail = false;
  std::string refuse;  // every change fails with this text when set
  rpc::Map last_login, last_alerts, last_prefs, last_acl;
};

class PagePayloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rpctypes::RegisterTypes());
    paths::SetPathsRoot(dir.path());
    // The stored route record the user made on the command line: a default
    // gateway and one route.
    models::Route r;
    r.Dest = "10.20.0.0/16";
    r.Gateway = "gw1";
    kept.routes.Enabled = true;
    kept.routes.Gateway = "gw2";
    kept.routes.Routes = std::vector<models::Route>{r};

    daemon = std::make_unique<StandInDaemon>(dir.file("agent.sock"));
    auto change = [this](rpc::Map Kept::* slot) {
      return [this, slot](const rpc::Map& a, rpc::Map& reply) -> Status {
        std::lock_guard lock(kept.mu);
        if (!kept.refuse.empty()) return Fail(kept.refuse);
        kept.*slot = a;
        reply = {};
        return {};
      };
    };
    std::map<std::string, StandInDaemon::Handler> handlers;
    handlers["LoginCentral"] = [this](const rpc::Map& a, rpc::Map& reply) -> Status {
      std::lock_guard lock(kept.mu);
      kept.last_login = a;
      reply = {{"Authenticated", true}};
      return {};
    };
    handlers["UpdateAlerts"] = change(&Kept::last_alerts);
    handlers["SetHostPrefs"] = change(&Kept::last_prefs);
    handlers["SetACL"] = change(&Kept::last_acl);
    handlers["GetRoutes"] = [this](const rpc::Map&, rpc::Map& reply) -> Status {
      std::lock_guard lock(kept.mu);
      if (kept.routes_fail) return Fail("dial agent socket: connection refused");
      reply = {{"Routes", rpc::Value::Of(kept.routes)}};
      return {};
    };
    // As the daemon does: the whole record is replaced by the one sent.
    handlers["UpdateRoutes"] = [this](const rpc::Map& a, rpc::Map&) -> Status {
      std::lock_guard lock(kept.mu);
      if (!kept.refuse.empty()) return Fail(kept.refuse);
      const rpc::Value* v = rpc::Find(a, "Routes");
      const auto* sent = v ? v->As<models::Routes>() : nullptr;
      if (sent == nullptr) return Fail("missing Routes");
      kept.routes = *sent;
      return {};
    };
    handlers["SetGateway"] = [this](const rpc::Map&, rpc::Map&) -> Status {
      std::lock_guard lock(kept.mu);
      if (!kept.refuse.empty()) return Fail(kept.refuse);
      return {};
    };
    handlers["TunnelControl"] = handlers["SetGateway"];
    daemon->Serve(std::move(handlers));

    rpcclient::ClientOptions co;
    co.agent_server_uid = ::getuid();
    co.caller_is_root = false;
    co.agent_socket = dir.file("agent.sock");
    AppOptions o;
    o.rpc = std::make_shared<rpcclient::RPCClient>(co);
    o.sync_config_manager = false;
    o.call_timeout = std::chrono::milliseconds(2000);
    app = std::make_unique<App>(std::move(o));
    app->SetContext(&ctx);
    bridge = std::make_unique<webview::Bridge>([](std::function<void()> fn) { fn(); });
    app->BindAll(*bridge);
  }
  void TearDown() override {
    bridge->Stop();
    app->JoinTasks();
    daemon.reset();
  }

  // Sends one message as the page does; the answer's ok flag and text.
  std::pair<bool, std::string> Send(const std::string& message) {
    std::promise<std::pair<bool, std::string>> done;
    bridge->Dispatch(message, [&](bool ok, std::string text) { done.set_value({ok, std::move(text)}); });
    return done.get_future().get();
  }

  testutil::TempDir dir;
  Kept kept;
  std::unique_ptr<StandInDaemon> daemon;
  std::unique_ptr<App> app;
  std::unique_ptr<webview::Bridge> bridge;
  RecordingContext ctx;
};

Json LoadPayloads() {
  const char* path = std::getenv("PALVENOR_PAGE_PAYLOADS");
  if (path == nullptr) return nullptr;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str(), nullptr, false);
}

std::string Text(const rpc::Map& m, const char* key) {
  const rpc::Value* v = rpc::Find(m, key);
  return v && v->AsString() ? *v->AsString() : "<missing>";
}

TEST_F(PagePayloadsTest, EveryPageObjectReachesTheDaemonAsThePageMeantIt) {
  const Json calls = LoadPayloads();
  if (calls.is_null()) GTEST_SKIP() << "PALVENOR_PAGE_PAYLOADS is not set (run through ctest)";
  ASSERT_TRUE(calls.is_array()) << "the payload file is not a JSON list";
  ASSERT_FALSE(calls.empty());

  // What the daemon must have received for each method, given the page's
  // arguments. A method the pages send an object to and that has no check
  // here fails the test, so a new one cannot slip by.
  using Check = std::function<void(const Json& args)>;
  const std::map<std::string, Check> checks = {
      {"GoLogin",
       [&](const Json& args) {
         std::lock_guard lock(kept.mu);
         EXPECT_EQ(Text(kept.last_login, "Username"), Lower(args[0]["username"].get<std::string>()));
         EXPECT_EQ(Text(kept.last_login, "Password"), args[0]["password"].get<std::string>());
       }},
      {"UpdateRoutes",
       [&](const Json& args) {
         std::lock_guard lock(kept.mu);
         // The page sent the switches; the default gateway it never sent stays.
         EXPECT_EQ(kept.routes.Gateway, "gw2") << "the stored default gateway was lost";
         EXPECT_EQ(kept.routes.Enabled, args[0]["enabled"].get<bool>());
         ASSERT_TRUE(kept.routes.Routes.has_value());
         ASSERT_EQ(kept.routes.Routes->size(), args[0]["routes"].size());
         for (size_t i = 0; i < args[0]["routes"].size(); ++i) {
           const Json& want = args[0]["routes"][i];
           const models::Route& got = (*kept.routes.Routes)[i];
           EXPECT_EQ(got.Dest, want.value("dest", ""));
           EXPECT_EQ(got.Gateway, want.value("gateway", ""));
           EXPECT_EQ(got.Enabled, want.value("enabled", false));
         }
       }},
      {"UpdateAlerts",
       [&](const Json& args) {
         std::lock_guard lock(kept.mu);
         const rpc::Value* v = rpc::Find(kept.last_alerts, "Alerts");
         const auto* got = v ? v->As<models::Alerts>() : nullptr;
         ASSERT_NE(got, nullptr);
         EXPECT_EQ(got->Enabled, args[0]["Enabled"].get<bool>());
         ASSERT_TRUE(got->Webhooks && got->Webhooks->size() == args[0]["Webhooks"].size());
         for (size_t i = 0; i < got->Webhooks->size(); ++i) {
           EXPECT_EQ((*got->Webhooks)[i].URL, args[0]["Webhooks"][i]["URL"]);
           EXPECT_EQ((*got->Webhooks)[i].NodeTypes, args[0]["Webhooks"][i]["Types"]);
           EXPECT_EQ((*got->Webhooks)[i].APIKey, args[0]["Webhooks"][i]["APIKey"]);
         }
       }},
      {"SetHostPrefs",
       [&](const Json& args) {
         std::lock_guard lock(kept.mu);
         EXPECT_EQ(Text(kept.last_prefs, "Host"), args[0].get<std::string>());
         Json stored = Json::parse(Text(kept.last_prefs, "Prefs"), nullptr, false);
         for (const auto& [key, value] : args[1].items()) EXPECT_EQ(stored[key], value) << key;
       }},
      {"SetACL",
       [&](const Json& args) {
         std::lock_guard lock(kept.mu);
         const rpc::Value* v = rpc::Find(kept.last_acl, "ACL");
         ASSERT_NE(v, nullptr);
         // Key order aside (the daemon's maps are sorted), the same value.
         EXPECT_EQ(nlohmann::json::parse(PlainValue(*v).dump()), nlohmann::json::parse(args[0].dump()));
       }},
  };

  std::set<std::string> seen;
  for (const auto& call : calls) {
    const std::string method = call.at("method");
    SCOPED_TRACE(call.dump());
    seen.insert(method);
    auto check = checks.find(method);
    ASSERT_NE(check, checks.end()) << "no check for the page's call of " << method;
    auto [ok, text] = Send(Json{{"method", method}, {"args", call.at("args")}}.dump());
    EXPECT_TRUE(ok) << text;
    check->second(call.at("args"));
  }
  for (const auto& [method, fn] : checks) EXPECT_TRUE(seen.contains(method)) << "the pages send no " << method;
}

// The handlers' answers as the pages receive them, for the browser tests:
// the stored routes, a failed read of them, and refusals.
TEST_F(PagePayloadsTest, RealAnswersForThePages) {
  Json answers = Json::object();
  auto record = [&](const std::string& name, const std::string& message) {
    auto [ok, text] = Send(message);
    answers[name] = ok ? Json{{"value", Json::parse(text)}} : Json{{"error", text}};
    return answers[name];
  };
  Json routes = record("GetRoutes", R"({"method":"GetRoutes","args":[]})");
  EXPECT_EQ(routes["value"]["Routes"]["gateway"], "gw2");
  EXPECT_EQ(routes["value"]["Routes"]["routes"][0]["dest"], "10.20.0.0/16");
  {
    std::lock_guard lock(kept.mu);
    kept.routes_fail = true;
  }
  Json failed = record("GetRoutesFailed", R"({"method":"GetRoutes","args":[]})");
  EXPECT_TRUE(failed["value"].contains("error")) << failed.dump();
  EXPECT_FALSE(failed["value"].contains("Routes")) << failed.dump();
  {
    std::lock_guard lock(kept.mu);
    kept.routes_fail = false;
    kept.refuse = "permission denied: run with sudo or join group palvenor";
  }
  Json gw = record("SetGatewayRefused", R"({"method":"SetGateway","args":[true]})");
  EXPECT_EQ(gw["value"]["Success"], false);
  EXPECT_EQ(gw["value"]["Error"], kNotPermitted);
  Json tunnel = record("GoActionRefused", R"({"method":"GoAction","args":["tunnelstop"]})");
  EXPECT_EQ(tunnel["error"], kNotPermitted);

  if (const char* path = std::getenv("PALVENOR_PAGE_ANSWERS")) {
    std::ofstream out(path);
    out << answers.dump(1);
    ASSERT_TRUE(out.good()) << path;
  }
}

}  // namespace
}  // namespace palvenor::uicore
