#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "cmd/palvenor-ui/core/app.h"
#include "cmd/palvenor-ui/core/page_values.h"
#include "cmd/palvenor-ui/core/stand_in_daemon_test.h"
#include "cmd/palvenor-ui/launch/bind.h"
#include "cmd/palvenor-ui/webview/bridge.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/rpcclient/rpcclient.h"
#include "intern/rpctypes/register.h"
#include "intern/stores/alerts.h"
#include "intern/testutil/testutil.h"

namespace palvenor::uicore {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::RecordingContext;
using testing::StandInDaemon;

// Every daemon method the actions call; each answers from a script the
// test sets, and its last arguments are kept.
const std::vector<std::string> kMethods = {
    "GetAlerts",     "ClearAlerts",  "UpdateAlerts",   "CheckPeerAlive", "GetPeersStateMap", "GetCurrentPeers",
    "GetLogLevel",   "SetLogLevel",  "SetConfigServer", "LoginCentral",  "Logout",           "SetACL",
    "SetAccessControl", "SetGateway", "GetRoutes",     "AddRoute",       "RemoveRoute",      "UpdateRoutes",
    "TunnelControl", "TunnelAutoStart", "RunAgentTask", "VDevList",      "VDevAdd",          "VDevRemove",
    "ScanNetwork",   "GetHostPrefs", "SetHostPrefs",   "GetServicePorts", "GetAgentState", "Version"};

// The fixture behind most of these tests: one daemon, one app and one log for each test, so
// scripts and call counts do not carry over.
class ActionsTest : public ::testing::Test {
 protected:
  // The limit for a single call. TimeOut sleeps relative to it, so changing the value keeps the
  // time-out tests valid but alters how long they take.
  static constexpr auto kCallTimeout = std::chrono::milliseconds(2000);
  using Script = std::function<Status(const rpc::Map&, rpc::Map&)>;

  // The order matters: record types and the path root are set before anything uses them, and the
  // daemon serves its socket before the app is built with a client for it.
  void SetUp() override {
    ASSERT_TRUE(rpctypes::RegisterTypes());
    paths::SetPathsRoot(dir.path());
    std::filesystem::create_directories(dir.path() + "/tmp");
    daemon = std::make_unique<StandInDaemon>(dir.file("agent.sock"));
    std::map<std::string, StandInDaemon::Handler> handlers;
    for (const auto& m : kMethods) {
      // One handler per method name. It captures the name by value, because the loop variable is
      // gone when the call arrives.
      handlers[m] = [this, m](const rpc::Map& a, rpc::Map& r) -> Status {
        Script fn;
        {
          // The lock covers only the bookkeeping. The script runs after it is released, so one
          // that sleeps for a time-out does not block Args, Logged or another handler.
          std::lock_guard lock(mu);
          // Kept before the script runs, so the arguments of refused and timed-out calls can be
          // checked as well.
          args[m] = a;
          fn = scripts.contains(m) ? scripts[m] : Script();
        }
        // A method without a script succeeds with an empty reply, so a test only has to script the
        // methods whose answer matters to it.
        return fn ? fn(a, r) : Status();
      };
    }
    daemon->Serve(std::move(handlers));
    rpcclient::ClientOptions co;
    co.agent_server_uid = ::getuid();
    co.caller_is_root = false;
    co.agent_socket = dir.file("agent.sock");
    AppOptions o;
    o.rpc = std::make_shared<rpcclient::RPCClient>(co);
    o.sync_config_manager = false;
    // Every reading of the clock is a second later: no pull is skipped.
    o.now = [n = std::make_shared<std::atomic<int64_t>>(0)] {
      // The shared counter makes the n-th reading n seconds: 1, 2, 3. It is held by a shared
      // pointer because std::function needs a callable that can be copied, and it is atomic
      // because other threads may read the clock.
      return std::chrono::steady_clock::time_point(std::chrono::seconds(++*n));
    };
    // Long enough that a loaded machine answers every call in time; the
    // tests of a timeout make their method take longer (TimeOut).
    o.call_timeout = kCallTimeout;
    // Scans get the same limit as other calls, so TimeOut works for "ScanNetwork" too.
    o.scan_timeout = kCallTimeout;
    app = std::make_unique<App>(std::move(o));
    app->SetContext(&ctx);
    // The window starts visible, because alerts and peer states are answered from the cache while
    // it is hidden and the scripts would not be reached.
    app->ShowWindow(true);
    // The lowest level is switched on for the three areas the actions log under. Otherwise their
    // debug lines would not reach the sink and Logged could not find them.
    logging::UpdateSettings("trace", {"ui", "daemon", "cli"});
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      log.emplace_back(line);
    });
  }
  void TearDown() override {
    // Logging belongs to the whole process and the sink holds a pointer to this fixture, so it has
    // to be removed before the fixture goes away.
    logging::SetSink(nullptr);
    logging::UpdateSettings("info", {});
    // Waits for the app's own tasks while the daemon still exists, since such a task may be in the
    // middle of a call.
    app->JoinTasks();
    // A call the app gave up on (its timeout) can still be running in the
    // stand-in; stop it before the maps its handlers write go away.
    daemon.reset();
  }

  // Replaces the method's script from the next call on. An empty function is allowed and behaves
  // like no script at all.
  void Script_(const std::string& method, Script fn) {
    std::lock_guard lock(mu);
    scripts[method] = std::move(fn);
  }
  // The reply is captured by value and copied into each answer, so one script serves repeated
  // calls.
  void Reply(const std::string& method, rpc::Map reply) {
    Script_(method, [reply](const rpc::Map&, rpc::Map& r) -> Status {
      r = reply;
      return {};
    });
  }
  // Makes the method refuse with the given text, which reaches the app as a failed call that is
  // not a time-out.
  void FailWith(const std::string& method, std::string text) {
    Script_(method, [text](const rpc::Map&, rpc::Map&) -> Status { return Fail(text); });
  }
  // Answers successfully but 2500 ms after the call, against the limit of 2000 ms. The app gives
  // up first, while the handler is still asleep.
  void TimeOut(const std::string& method) {
    Script_(method, [](const rpc::Map&, rpc::Map&) -> Status {
      std::this_thread::sleep_for(kCallTimeout + 500ms);
      return {};
    });
  }
  // Returns a copy taken under the lock. For a method that was not called the map is empty, so a
  // test that expects empty arguments should also check the call count.
  rpc::Map Args(const std::string& method) {
    std::lock_guard lock(mu);
    return args[method];
  }
  // Searches the lines since the start of the test, so a text logged by an earlier step matches
  // too.
  bool Logged(std::string_view text) {
    std::lock_guard lock(mu);
    return std::ranges::any_of(log, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  int Calls(const std::string& m) { return daemon->Calls(m); }

  testutil::TempDir dir;
  std::unique_ptr<StandInDaemon> daemon;
  std::unique_ptr<App> app;
  RecordingContext ctx;
  // Guards the three containers below, which both the test's thread and the handlers' threads
  // touch.
  std::mutex mu;
  // Members are destroyed in reverse order, so these maps would go before the daemon declared
  // above them. That is why TearDown stops the daemon itself.
  std::map<std::string, Script> scripts;
  std::map<std::string, rpc::Map> args;
  std::vector<std::string> log;
};

// An alert a number of hours after a fixed time, so only the distance between two alerts matters:
// hour 12 is 43200 seconds after the base and 3600 after hour 11.
stores::Alert AlertAt(int hour, std::string id) {
  stores::Alert a;
  a.ID = std::move(id);
  a.Created = Time::FromUnix(1'700'000'000 + hour * 3600);
  return a;
}

TEST_F(ActionsTest, AlertsNewestFirstAndCachedWhileHidden) {
  // Given out of order, hours 10, 12 and 11, so the expected order b, c, a can only come from
  // sorting.
  Reply("GetAlerts", {{"Alerts", rpc::Value::Of(std::vector<stores::Alert>{AlertAt(10, "a"), AlertAt(12, "b"),
                                                                            AlertAt(11, "c")})},
                      {"RecentCount", int64_t{2}}});
  Json got = app->GetAlerts();
  ASSERT_EQ(got["Alerts"].size(), 3u);
  EXPECT_EQ(got["Alerts"][0]["_id"], "b");
  EXPECT_EQ(got["Alerts"][1]["_id"], "c");
  EXPECT_EQ(got["Alerts"][2]["_id"], "a");
  EXPECT_EQ(got["RecentCount"], 2);

  app->ShowWindow(false);
  // The daemon would now answer without alerts. Getting the old list again, with the count still
  // at 1, shows that a hidden window does not ask.
  Reply("GetAlerts", {});
  EXPECT_EQ(app->GetAlerts(), got);
  EXPECT_EQ(Calls("GetAlerts"), 1);

  app->ShowWindow(true);
  const Json empty{{"Alerts", Json::array()}, {"RecentCount", 0}};
  // With the window visible again a reply of the wrong type gives the neutral value, although a
  // good list is still stored.
  Reply("GetAlerts", {{"Alerts", "not a list"}});
  EXPECT_EQ(app->GetAlerts(), empty);
  FailWith("GetAlerts", "boom");
  EXPECT_EQ(app->GetAlerts(), empty);
  // The line comes from the wrong-typed reply, the first failure. The "boom" after it is the
  // second and is not logged, as only the first of each twenty is.
  EXPECT_TRUE(Logged("Daemon not available for alerts - waiting for connection..."));
}

TEST_F(ActionsTest, ClearAndUpdateAlerts) {
  Reply("ClearAlerts", {{"Success", true}});
  EXPECT_TRUE(app->ClearAlerts());
  // A string is not a boolean, so the daemon's "yes" does not count as success.
  Reply("ClearAlerts", {{"Success", "yes"}});
  EXPECT_FALSE(app->ClearAlerts());
  FailWith("ClearAlerts", "nope");
  EXPECT_FALSE(app->ClearAlerts());
  EXPECT_TRUE(Logged("Failed to clear alerts: nope"));

  Json settings{{"Enabled", true}, {"Webhooks", Json::array({{{"URL", "https://hook.example/x"}, {"Types", "all"}}})}};
  ASSERT_TRUE(app->UpdateAlerts(settings));
  const auto* sent = rpc::Find(Args("UpdateAlerts"), "Alerts")->As<models::Alerts>();
  ASSERT_NE(sent, nullptr);
  EXPECT_TRUE(sent->Enabled);
  EXPECT_EQ(sent->Webhooks->at(0).URL, "https://hook.example/x");

  // A webhook that is not http or https is refused before any call.
  for (const std::string url : {"file:///etc/passwd", "ftp://x", "javascript:x", "HTTP//x"}) {
    Json bad{{"Enabled", true}, {"Webhooks", Json::array({{{"URL", url}}})}};
    auto st = app->UpdateAlerts(bad);
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().text(), "webhook URL must begin with http:// or https://");
  }
  // Still the single call of the good settings above: the four refused ones did not reach the
  // daemon.
  EXPECT_EQ(Calls("UpdateAlerts"), 1);
  // The scheme is compared without regard to case, so capitals pass.
  Json upper{{"Enabled", true}, {"Webhooks", Json::array({{{"URL", "HTTPS://hook.example/y"}}})}};
  ASSERT_TRUE(app->UpdateAlerts(upper));
  EXPECT_EQ(Calls("UpdateAlerts"), 2);
  // A time-out is reported, as the agent-not-running text.
  TimeOut("UpdateAlerts");
  auto st = app->UpdateAlerts(settings);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kAgentNotRunning);
  // A refusal, unlike a time-out, shows the daemon's own text.
  FailWith("UpdateAlerts", "disk full");
  EXPECT_EQ(app->UpdateAlerts(settings).error().text(), "disk full");
}

TEST_F(ActionsTest, PeersAndLogLevel) {
  Reply("CheckPeerAlive", {{"Alive", false}});
  EXPECT_FALSE(app->CheckPeerAlive("100.64.0.2"));
  EXPECT_EQ(Args("CheckPeerAlive"), (rpc::Map{{"SecureIP", "100.64.0.2"}}));
  FailWith("CheckPeerAlive", "down");
  // With the daemon failing the same peer counts as alive, although it was reported dead just
  // before.
  EXPECT_TRUE(app->CheckPeerAlive("100.64.0.2"));

  stores::PeerStateMap states;
  states["n1"] = stores::PeerState{};
  Reply("GetPeersStateMap", {{"PeerStateMap", rpc::Value::Of(states)}});
  EXPECT_TRUE(app->GetPeersStateMap().contains("n1"));
  FailWith("GetPeersStateMap", "x");
  EXPECT_EQ(app->GetPeersStateMap(), Json::object());

  models::Peer p;
  p.NodeID = "n1";
  Reply("GetCurrentPeers", {{"Peers", rpc::Value::Of(std::vector<models::Peer>{p})}});
  EXPECT_EQ(app->GetPeersList().at(0)["NodeID"], "n1");
  FailWith("GetCurrentPeers", "x");
  EXPECT_EQ(app->GetPeersList(), Json::array());

  Reply("GetLogLevel", {{"LogLevel", "debug"}});
  EXPECT_EQ(app->GetLogLevel(), "debug");
  Reply("GetLogLevel", {});
  // A reply without a level gives an empty string, while the failed call below gives "info".
  EXPECT_EQ(app->GetLogLevel(), "");
  FailWith("GetLogLevel", "x");
  EXPECT_EQ(app->GetLogLevel(), "info");

  Reply("SetLogLevel", {{"LogLevel", "warn"}});
  EXPECT_EQ(app->SetLogLevel("warn"), "warn");
  EXPECT_EQ(Args("SetLogLevel"), (rpc::Map{{"LogLevel", "warn"}}));
  // Shows that this process's own logging took the level: at "warn" an info line is off.
  EXPECT_FALSE(logging::LevelEnabled(logging::Level::Info));
  FailWith("SetLogLevel", "x");
  EXPECT_EQ(app->SetLogLevel("trace"), "");
  // The failed change asked for "trace". Had it been applied here, info lines would be on again.
  EXPECT_FALSE(logging::LevelEnabled(logging::Level::Info));  // unchanged
  Reply("GetLogLevel", {{"LogLevel", "trace"}});
  app->SyncLogLevelFromDaemon();
  EXPECT_TRUE(logging::LevelEnabled(logging::Level::Trace));
  // This info line can be found only because the new level is applied before it is written. Under
  // the earlier "warn" it would have been dropped.
  EXPECT_TRUE(Logged("Log level synced from daemon: trace"));
}

TEST_F(ActionsTest, ConfigServer) {
  Reply("SetConfigServer", {{"ConfigServer", "https://central.example"}});
  // Only spaces: trimmed to nothing, so the default address is sent. The page still gets the
  // server the daemon names, here a different one.
  Json r = app->SetConfigServer("   ");
  EXPECT_EQ(rpc::Find(Args("SetConfigServer"), "ConfigServer")->AsString() != nullptr, true);
  EXPECT_EQ(*rpc::Find(Args("SetConfigServer"), "ConfigServer")->AsString(), config::DefaultServerURL());
  EXPECT_EQ(r, (Json{{"ConfigServer", "https://central.example"}, {"Error", ""}}));
  const int calls = Calls("SetConfigServer");
  // The address is refused by the local check, so the page gets an error and the call count stays
  // the same.
  Json bad = app->SetConfigServer("http://a b/\x01");
  EXPECT_EQ(bad["ConfigServer"], "");
  EXPECT_NE(bad["Error"], "");
  EXPECT_EQ(Calls("SetConfigServer"), calls);
  FailWith("SetConfigServer", "refused");
  EXPECT_EQ(app->SetConfigServer("https://x.example"), (Json{{"ConfigServer", ""}, {"Error", "refused"}}));
}

TEST_F(ActionsTest, LoginOutcomes) {
  // One login: the daemon's script, the password typed, the answer the page should get, the state
  // afterwards and how many daemon calls it may take.
  struct Case {
    std::string name;
    Script script;
    std::string password;
    Json want;
    bool auth_after;
    int calls;
  } cases[] = {
      {"logged in",
       [](const rpc::Map&, rpc::Map& r) -> Status {
         r = {{"Authenticated", true}, {"AuthToken", "tok"}};
         return {};
       },
       "pw", Json{{"Authenticated", true}, {"Error", ""}}, true, 1},
      {"refused",
       [](const rpc::Map&, rpc::Map& r) -> Status {
         r = {{"Authenticated", false}};
         return {};
       },
       "pw", Json{{"Authenticated", false}, {"Error", "login failed"}}, false, 1},
      {"daemon failure", [](const rpc::Map&, rpc::Map&) -> Status { return Fail("no server"); }, "pw",
       Json{{"Authenticated", false}, {"Error", "agent unavailable"}}, false, 1},
      {"empty password", nullptr, "", Json{{"Authenticated", false}, {"Error", "login failed"}}, false, 0},
  };
  for (auto& c : cases) {
    // Starts from the opposite of the expected state and with an old token. A GoLogin that forgot
    // to record its outcome would fail the checks below.
    app->SetAuthentication(!c.auth_after, "old");
    // The daemon's counts run on through the loop, so each case compares against the count before
    // its own call.
    const int before = Calls("LoginCentral");
    Script_("LoginCentral", c.script);
    EXPECT_EQ(app->GoLogin(Json{{"Username", "Alice@Example.COM"}, {"Password", c.password}}), c.want) << c.name;
    EXPECT_EQ(app->IsAuthenticated(), c.auth_after) << c.name;
    // Empty in every case, also after the login whose reply carries "tok": the app does not keep
    // the token from this call.
    EXPECT_EQ(app->GetAuthToken(), "") << c.name;
    EXPECT_EQ(Calls("LoginCentral") - before, c.calls) << c.name;
    // The empty password ends without a call, so there are no new arguments to look at. In the
    // other cases the name must arrive in lower case.
    if (c.calls == 1) {
      EXPECT_EQ(*rpc::Find(Args("LoginCentral"), "Username")->AsString(), "alice@example.com");
    }
  }
  // The logout reply here is empty. The daemon is still asked once, and the answer is false.
  EXPECT_FALSE(app->GoLogout());
  EXPECT_EQ(Calls("Logout"), 1);
}

TEST_F(ActionsTest, ActionWords) {
  models::Config cfg;
  cfg.AccountID = "a1b2";
  rpc::Map state = {{"Authenticated", true}, {"AuthToken", ""}, {"Config", rpc::Value::Of(cfg)}};
  Reply("GetAgentState", {});
  // A settings word, the daemon method it should reach and the exact arguments that method should
  // receive.
  struct Case {
    std::string word, method;
    rpc::Map args;
  } cases[] = {
      {"aclclear", "SetACL", {{"ACL", ""}}},
      {"tunnelstart", "TunnelControl", {{"Command", "start"}}},
      {"tunnelstop", "TunnelControl", {{"Command", "stop"}}},
      {"autostarton", "TunnelAutoStart", {{"Value", true}}},
      {"autostartoff", "TunnelAutoStart", {{"Value", false}}},
      {"logout", "Logout", {}},
  };
  for (const auto& c : cases) {
    const int before = Calls(c.method);
    // The word itself comes back on success, which is what the page waits for.
    EXPECT_EQ(app->GoAction(c.word), c.word);
    EXPECT_EQ(Calls(c.method) - before, 1) << c.word;
    EXPECT_EQ(Args(c.method), c.args) << c.word;
  }
  // Adds up the calls of all the methods served, so that the next loop can show that no method was
  // reached, not just the likely one.
  const int total = [&] {
    int n = 0;
    for (const auto& m : kMethods) n += Calls(m);
    return n;
  }();
  // An unknown word and the two retired gateway words still answer the word, but only write a log
  // line.
  for (const std::string word : {"reboot", "gatewayon", "gatewayoff"}) EXPECT_EQ(app->GoAction(word), word);
  int after = 0;
  for (const auto& m : kMethods) after += Calls(m);
  EXPECT_EQ(after, total);
  EXPECT_TRUE(Logged("Settings: unknown action: reboot"));
  EXPECT_TRUE(Logged("GoAction gateway deprecated - use SetGateway()"));

  TimeOut("TunnelControl");
  // A time-out is not an error for the page, so the proof is in the log. The next case shows a
  // refusal, which is returned.
  app->GoAction("tunnelstop");
  EXPECT_TRUE(Logged("Error: tunnel stop timeout - daemon not responding"));
  FailWith("TunnelControl", "busy");
  // The page gets the bare text "busy". The longer wording around it is written only to the log.
  EXPECT_EQ(app->GoAction("tunnelstop").error().text(), "busy");
  EXPECT_TRUE(Logged("Error: could not stop the tunnel: busy"));
  FailWith("TunnelAutoStart", "bad");
  EXPECT_EQ(app->GoAction("autostarton").error().text(), "bad");
  EXPECT_TRUE(Logged("Error: could not set autostart: bad"));
}


// The liveness check asks a method the daemon serves ("Version"), so it
// follows the daemon instead of failing always.
TEST_F(ActionsTest, AgentAliveFollowsTheDaemon) {
  const int before = Calls("Version");
  EXPECT_TRUE(app->IsAgentAlive());
  // Exactly one call, so the answer really came from the daemon and not from a remembered state.
  EXPECT_EQ(Calls("Version") - before, 1);
  FailWith("Version", "stopping");
  EXPECT_FALSE(app->IsAgentAlive());
}

TEST_F(ActionsTest, AclResetUsesTheAccountId) {
  models::Config cfg;
  cfg.AccountID = "a1b2";
  stores::AppState st;
  // The script gives a full set of agent-state keys and not just "Config", so that the pull has a
  // value for each of them.
  Reply("GetAgentState", {{"Authenticated", true},
                          {"AuthToken", "t"},
                          {"AppState", rpc::Value::Of(st)},
                          {"Peers", rpc::Value::Of(std::vector<models::Peer>{})},
                          {"WgPeers", rpc::Value::Of(rpctypes::DevicePeerMap{})},
                          {"Config", rpc::Value::Of(cfg)},
                          {"PeersStatus", rpc::Value::Of(stores::PeerStateMap{})}});
  app->PullAgentState();
  // Stops the test if the pull did not deliver the account, because the value expected from
  // "aclreset" is built from it.
  ASSERT_EQ(app->GetConfig().AccountID, "a1b2");
  app->GoAction("aclreset");
  EXPECT_EQ(Args("SetACL"), (rpc::Map{{"ACL", "all.a1b2"}}));
}

TEST_F(ActionsTest, AccessControlAndGateway) {
  // A JSON array must arrive as a list of strings. The second call shows that a single text stays
  // a text and is not wrapped in a list.
  ASSERT_TRUE(app->SetACL(Json::array({"n1", "n2"})));
  EXPECT_EQ(Args("SetACL"), (rpc::Map{{"ACL", rpc::Value(rpc::List{"n1", "n2"})}}));
  EXPECT_TRUE(Logged("Setting ACL (type=list)"));
  ASSERT_TRUE(app->SetACL("all.x"));
  EXPECT_EQ(Args("SetACL"), (rpc::Map{{"ACL", "all.x"}}));
  ASSERT_TRUE(app->SetAccessControl(true));
  EXPECT_EQ(Args("SetAccessControl"), (rpc::Map{{"Enabled", true}}));

  TimeOut("SetACL");
  // A time-out reads as the agent-not-running text here, while the refusal below keeps its own
  // words.
  EXPECT_EQ(app->SetACL("x").error().text(), kAgentNotRunning);
  FailWith("SetAccessControl", "denied");
  EXPECT_EQ(app->SetAccessControl(false).error().text(), "denied");

  EXPECT_EQ(app->SetGateway(true), (Json{{"Success", true}, {"Error", ""}, {"ErrorCode", ""}}));
  EXPECT_EQ(Args("SetGateway"), (rpc::Map{{"Gateway", true}}));
  FailWith("SetGateway", "route already exists");
  // The gateway switch shares the route methods' answer, so the daemon's wording is turned into a
  // code as well.
  EXPECT_EQ(app->SetGateway(false),
            (Json{{"Success", false}, {"Error", "route already exists"}, {"ErrorCode", "DUPLICATE"}}));
  TimeOut("SetGateway");
  EXPECT_EQ(app->SetGateway(false)["Error"], kAgentNotRunning);
}

TEST(RouteCodes, Table) {
  // Texts as a daemon might word them and the code each must give. The last row matches two rules
  // and shows that the destination rule is tried first.
  struct Case {
    std::string text, code;
  } cases[] = {
      {"Invalid Destination", "INVALID_DEST"},
      {"route not found", "NOT_FOUND"},
      {"route already exists", "DUPLICATE"},
      {"Duplicate entry", "DUPLICATE"},
      {"failed to add route: missing or invalid Dest", ""},
      {"invalid destination: not found", "INVALID_DEST"},
  };
  for (const auto& c : cases) EXPECT_EQ(RouteErrorCode(c.text), c.code) << c.text;
  // The same kind of table for virtual devices. Adding one word to "invalid hostname" changes the
  // code, so the result hangs on the daemon's exact wording.
  struct VCase {
    std::string text, code;
  } vcases[] = {
      {"missing or invalid TargetIP", "INVALID_IP"},
      {"name 'x' already exists locally", "DUPLICATE"},
      {"invalid hostname", "INVALID_HOSTNAME"},
      {"invalid hostname zip", "INVALID_IP"},
      {"central refused", ""},
  };
  for (const auto& c : vcases) EXPECT_EQ(VDevErrorCode(c.text), c.code) << c.text;
}

// A pulled configuration with two gateway peers and routes.
void PullGateways(ActionsTest& t, App& app, std::function<void(const std::string&, rpc::Map)> reply) {
  // Three peers, of which "plain" is not a gateway. The first gateway in the list is "gw1.acct",
  // which is what an addition without a gateway falls back to, since no default gateway is stored
  // here.
  models::Config cfg;
  models::Peer a, b, c;
  a.NodeID = "gw1.acct";
  a.NetworkGateway = true;
  b.NodeID = "plain";
  c.NodeID = "gw2";
  c.NetworkGateway = true;
  cfg.Wireguard.Peers = std::vector<models::Peer>{a, b, c};
  // One stored route, through "gw2". The move test needs it as the old route to put back.
  models::Route r;
  r.Dest = "10.1.0.0/16";
  r.Gateway = "gw2";
  cfg.Routes.Routes = std::vector<models::Route>{r};
  cfg.Routes.Enabled = true;
  // The caller passes in a function for the reply because the fixture's Reply is protected and a
  // free function cannot call it.
  reply("GetAgentState", {{"Authenticated", true},
                          {"AuthToken", "t"},
                          {"AppState", rpc::Value::Of(stores::AppState{})},
                          {"Peers", rpc::Value::Of(std::vector<models::Peer>{})},
                          {"WgPeers", rpc::Value::Of(rpctypes::DevicePeerMap{})},
                          {"Config", rpc::Value::Of(cfg)},
                          {"PeersStatus", rpc::Value::Of(stores::PeerStateMap{})}});
  app.PullAgentState();
  (void)t;
}

TEST_F(ActionsTest, Routes) {
  PullGateways(*this, *app, [this](const std::string& m, rpc::Map r) { Reply(m, std::move(r)); });
  // Gateways match exactly, by the node id's first label, or by a longer name.
  for (const std::string gw : {"gw1.acct", "gw1", "gw2.acct.extra"}) {
    // The three accepted forms: the full id, its first label, and a name that extends the id
    // "gw2".
    EXPECT_EQ(app->AddRoute("10.2.0.0/16", gw)["Success"], true) << gw;
    // The name goes out as the page gave it: "gw1" is not replaced by the full id "gw1.acct".
    EXPECT_EQ(Args("AddRoute"), (rpc::Map{{"Dest", "10.2.0.0/16"}, {"Gateway", gw}}));
  }
  // No gateway: the first gateway peer (no default stored).
  EXPECT_EQ(app->AddRoute("10.3.0.0/16", "")["Success"], true);
  EXPECT_EQ(Args("AddRoute"), (rpc::Map{{"Dest", "10.3.0.0/16"}, {"Gateway", "gw1.acct"}}));
  // "plain" is a peer but not a gateway, so it is refused and missing from the list of available
  // ones. Its text matches no rule, so the code is empty.
  EXPECT_EQ(app->AddRoute("x", "plain"),
            (Json{{"Success", false}, {"Error", "unknown gateway 'plain' (available: gw1.acct, gw2)"}, {"ErrorCode", ""}}));
  FailWith("AddRoute", "route already exists");
  // The code is found although the app has put its own words in front of the daemon's text.
  EXPECT_EQ(app->AddRoute("x", "gw2"),
            (Json{{"Success", false}, {"Error", "failed to add route: route already exists"}, {"ErrorCode", "DUPLICATE"}}));
  FailWith("RemoveRoute", "route not found");
  EXPECT_EQ(app->RemoveRoute("y"),
            (Json{{"Success", false}, {"Error", "failed to remove route: route not found"}, {"ErrorCode", "NOT_FOUND"}}));

  // Moving a route whose addition fails puts the old route back.
  Reply("RemoveRoute", {});
  std::vector<rpc::Map> adds;
  Script_("AddRoute", [&](const rpc::Map& a, rpc::Map&) -> Status {
    adds.push_back(a);
    // Only the first addition fails. The second is the app putting the old route back.
    if (adds.size() == 1) return Fail("gateway offline");
    return {};
  });
  Json moved = app->SetRouteGateway("10.1.0.0/16", "gw1");
  EXPECT_EQ(moved["Success"], false);
  // The page is told about the addition that failed, even though the restore worked.
  EXPECT_EQ(moved["Error"], "failed to add route: gateway offline");
  ASSERT_EQ(adds.size(), 2u);
  // The restore uses the gateway from the pulled configuration, "gw2", not the requested "gw1".
  EXPECT_EQ(adds[1], (rpc::Map{{"Dest", "10.1.0.0/16"}, {"Gateway", "gw2"}}));

  Reply("GetRoutes", {{"Routes", rpc::Value::Of(app->GetConfig().Routes)}});
  Json routes = app->GetRoutes();
  // The keys inside the route record are lower case, as the page sees them, while the reply's own
  // key "Routes" is not.
  EXPECT_EQ(routes["Routes"]["enabled"], true);
  EXPECT_EQ(routes["Routes"]["routes"][0]["dest"], "10.1.0.0/16");
  FailWith("GetRoutes", "stopped");
  EXPECT_EQ(app->GetRoutes(), (Json{{"error", "stopped"}}));
  // Without the stored record a change would start from a blank one: refused,
  // nothing sent.
  const int updates_before = Calls("UpdateRoutes");
  // The read of the stored record fails first and its text is what the page gets.
  EXPECT_EQ(app->UpdateRoutes(Json{{"enabled", false}, {"routes", Json::array()}}).error().text(), "stopped");
  EXPECT_EQ(Calls("UpdateRoutes"), updates_before);

  Reply("GetRoutes", {{"Routes", rpc::Value::Of(app->GetConfig().Routes)}});
  ASSERT_TRUE(app->UpdateRoutes(Json{{"enabled", true}, {"gateway", "gw2"}, {"routes", Json::array()}}));
  const auto* sent = rpc::Find(Args("UpdateRoutes"), "Routes")->As<models::Routes>();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->Gateway, "gw2");
  // A string where a boolean belongs fails in decoding, so this too ends before the change is
  // sent.
  EXPECT_FALSE(app->UpdateRoutes(Json{{"enabled", "yes"}}));

  ASSERT_TRUE(app->SetDefaultGateway("gw1"));
  // The default is stored in the form it was given, after the check has matched it to "gw1.acct".
  EXPECT_EQ(rpc::Find(Args("UpdateRoutes"), "Routes")->As<models::Routes>()->Gateway, "gw1");
  EXPECT_EQ(app->SetDefaultGateway("nope").error().text(), "unknown gateway 'nope' (available: gw1.acct, gw2)");
}

// A change refused for a user outside the privileged groups reaches the page
// at once, in words a window user can act on (no "sudo").
TEST_F(ActionsTest, RefusedChangesSpeakToTheWindowUser) {
  PullGateways(*this, *app, [this](const std::string& m, rpc::Map r) { Reply(m, std::move(r)); });
  const std::string refusal = "permission denied: run with sudo or join group palvenor";
  // The same refusal from each method, because the translation has to work wherever a change is
  // refused, with or without the app's own words in front.
  for (const auto& m : {"TunnelControl", "SetGateway", "SetACL", "AddRoute", "VDevAdd", "UpdateRoutes"})
    FailWith(m, refusal);
  // Each case makes one change and returns just the error text, since some methods answer a status
  // and others an object with "Error".
  struct Case {
    std::string name;
    std::function<std::string()> call;
  };
  const std::vector<Case> cases = {
      {"tunnel switch", [&] { return app->GoAction("tunnelstart").error().text(); }},
      {"gateway switch", [&] { return app->SetGateway(true)["Error"].get<std::string>(); }},
      {"access list", [&] { return app->SetACL(Json::array()).error().text(); }},
      {"route", [&] { return app->AddRoute("10.0.0.0/8", "gw2")["Error"].get<std::string>(); }},
      {"virtual device", [&] { return app->AddVDev("192.168.1.5", "cam", "", "")["Error"].get<std::string>(); }},
      {"route switches",
       [&] {
         // UpdateRoutes reads the stored record before it sends, so that read must work for the
         // refusal of the change itself to be reached.
         Reply("GetRoutes", {{"Routes", rpc::Value::Of(app->GetConfig().Routes)}});
         return app->UpdateRoutes(Json{{"enabled", false}}).error().text();
       }},
  };
  for (const auto& c : cases) {
    const std::string got = c.call();
    // The text must be replaced as a whole. The two checks below hold the meaning of the
    // replacement: no "sudo", but the group is still named.
    EXPECT_EQ(got, kNotPermitted) << c.name;
    EXPECT_EQ(got.find("sudo"), std::string::npos) << c.name;
    EXPECT_NE(got.find("group palvenor"), std::string::npos) << c.name;
  }
}

// The pages spell the keys of the records they send their own way; each
// object-taking method matches them to its record's fields without regard to
// case, and a key the page leaves out keeps the stored value.
TEST_F(ActionsTest, PageKeysMatchFieldsWithoutRegardToCase) {
  PullGateways(*this, *app, [this](const std::string& m, rpc::Map r) { Reply(m, std::move(r)); });
  models::Routes stored = app->GetConfig().Routes;
  // The pulled configuration has no default gateway. One is added to the stored record, so the
  // cases can see whether it survives a change that does not mention it.
  stored.Gateway = "gw2";
  Reply("GetRoutes", {{"Routes", rpc::Value::Of(stored)}});
  Script_("LoginCentral", [](const rpc::Map&, rpc::Map& r) -> Status {
    r = {{"Authenticated", true}};
    return {};
  });
  // The page's call and its check are kept apart. An ASSERT that fails inside a lambda leaves only
  // that lambda, so the check still runs.
  struct Case {
    std::string name;
    std::function<void()> call;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"login with lower-case keys", [&] { app->GoLogin(Json{{"username", "Bob"}, {"password", "pw"}}); },
       [&] {
         // Both keys were found in lower case. The name is folded as well, while the password
         // arrives unchanged.
         EXPECT_EQ(*rpc::Find(Args("LoginCentral"), "Username")->AsString(), "bob");
         EXPECT_EQ(*rpc::Find(Args("LoginCentral"), "Password")->AsString(), "pw");
       }},
      {"login with odd-case keys", [&] { app->GoLogin(Json{{"USERNAME", "Carol"}, {"passWord", "secret"}}); },
       [&] { EXPECT_EQ(*rpc::Find(Args("LoginCentral"), "Password")->AsString(), "secret"); }},
      {"routes: switches only keep the default gateway",
       [&] { ASSERT_TRUE(app->UpdateRoutes(Json{{"enabled", false}, {"routes", Json::array()}})); },
       [&] {
         const auto* sent = rpc::Find(Args("UpdateRoutes"), "Routes")->As<models::Routes>();
         ASSERT_NE(sent, nullptr);
         // The page did not send a gateway, so the stored one must still be there, while the empty
         // list it did send replaces the stored route.
         EXPECT_EQ(sent->Gateway, "gw2");
         EXPECT_FALSE(sent->Enabled);
         EXPECT_TRUE(sent->Routes && sent->Routes->empty());
       }},
      {"routes: capitalised keys",
       [&] {
         ASSERT_TRUE(app->UpdateRoutes(
             Json{{"Enabled", true}, {"Routes", Json::array({Json{{"Dest", "10.9.0.0/16"}, {"GATEWAY", "gw1"}}})}}));
       },
       [&] {
         const auto* sent = rpc::Find(Args("UpdateRoutes"), "Routes")->As<models::Routes>();
         ASSERT_NE(sent, nullptr);
         EXPECT_TRUE(sent->Enabled);
         // The "GATEWAY" inside the route belongs to that route alone: it gives the route "gw1"
         // and leaves the record's default at "gw2".
         EXPECT_EQ(sent->Gateway, "gw2");
         ASSERT_TRUE(sent->Routes && sent->Routes->size() == 1);
         EXPECT_EQ(sent->Routes->front().Dest, "10.9.0.0/16");
         EXPECT_EQ(sent->Routes->front().Gateway, "gw1");
       }},
      {"alerts: lower-case keys",
       [&] {
         ASSERT_TRUE(app->UpdateAlerts(Json{
             {"enabled", true},
             {"webhooks", Json::array({Json{{"url", "https://h.example/x"}, {"types", "server"}, {"apikey", "k"}}})}}));
       },
       [&] {
         const auto* sent = rpc::Find(Args("UpdateAlerts"), "Alerts")->As<models::Alerts>();
         ASSERT_NE(sent, nullptr);
         EXPECT_TRUE(sent->Enabled);
         ASSERT_TRUE(sent->Webhooks && sent->Webhooks->size() == 1);
         EXPECT_EQ(sent->Webhooks->front().URL, "https://h.example/x");
         // The page's "types" fills the field NodeTypes, so matching goes by the JSON key and not
         // by the C++ field name.
         EXPECT_EQ(sent->Webhooks->front().NodeTypes, "server");
         EXPECT_EQ(sent->Webhooks->front().APIKey, "k");
       }},
      {"host preferences: lower-case keys",
       [&] { ASSERT_TRUE(app->SetHostPrefs("printer.lan", Json{{"sshuser", "pi"}, {"streamport", 8554}})); },
       [&] {
         // Host preferences travel as JSON text in one string, so they are parsed before the
         // comparison.
         auto j = Json::parse(*rpc::Find(Args("SetHostPrefs"), "Prefs")->AsString());
         EXPECT_EQ(j["SSHUser"], "pi");
         EXPECT_EQ(j["StreamPort"], 8554);
       }},
      {"redirect form: lower-case keys",
       [&] {
         Script_("RunAgentTask", [](const rpc::Map&, rpc::Map&) -> Status { return {}; });
         // With the relay "none" and no targets, switching the routes on is the only route update
         // sent, so the last arguments kept are those of that step.
         app->UpdateRedirects(Json{{"redirActive", true}, {"relayhost", "none"}, {"redirtargetnames", ""}});
       },
       [&] { EXPECT_TRUE(rpc::Find(Args("UpdateRoutes"), "Routes")->As<models::Routes>()->Enabled); }},
      {"an exact key wins over a folded twin",
       [&] { app->GoLogin(Json{{"password", "folded"}, {"Username", "dave"}, {"Password", "exact"}}); },
       [&] { EXPECT_EQ(*rpc::Find(Args("LoginCentral"), "Password")->AsString(), "exact"); }},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure message, which would otherwise only point into the shared
    // lambdas.
    SCOPED_TRACE(c.name);
    c.call();
    c.check();
  }
}

TEST_F(ActionsTest, Redirects) {
  PullGateways(*this, *app, [this](const std::string& m, rpc::Map r) { Reply(m, std::move(r)); });
  // Three scripts write to this one list, which records the order across methods. The kept
  // arguments show only the last call of each.
  std::vector<std::string> order;
  std::vector<rpc::Map> adds;
  Script_("UpdateRoutes", [&](const rpc::Map& a, rpc::Map&) -> Status {
    const auto* r = rpc::Find(a, "Routes")->As<models::Routes>();
    // Turns a whole record into one comparable line. The 99 marks a list that is not set, to keep
    // it apart from an empty one.
    order.push_back(fmt::format("update enabled={} gateway={} routes={}", r->Enabled, r->Gateway,
                                r->Routes ? r->Routes->size() : 99));
    return {};
  });
  Script_("AddRoute", [&](const rpc::Map& a, rpc::Map&) -> Status {
    order.push_back("add " + *rpc::Find(a, "Dest")->AsString());
    return {};
  });
  Script_("RunAgentTask", [&](const rpc::Map& a, rpc::Map&) -> Status {
    order.push_back("task " + *rpc::Find(a, "Task")->AsString());
    return {};
  });
  // The target text has spaces around the names and a blank entry between two commas. Only the two
  // real names may be added, and the sync task must come after them.
  app->UpdateRedirects(Json{{"RedirActive", false}, {"RelayHost", "gw2"}, {"RedirTargetNames", " a.lan, ,b.lan "}});
  EXPECT_EQ(order, (std::vector<std::string>{"update enabled=false gateway= routes=1",
                                             "update enabled=true gateway=gw2 routes=1",
                                             "update enabled=false gateway= routes=0", "add a.lan", "add b.lan",
                                             "task sync"}));
}

TEST_F(ActionsTest, VirtualDevices) {
  // The second entry is a number and not a device. It is skipped, so one entry remains and the
  // good one is still shown.
  rpc::List devices = {rpc::Value(rpc::Map{{"SecureIP", "100.64.0.9"}, {"Name", "printer"}, {"NotResponding", true}}),
                       rpc::Value(int64_t{7})};
  Reply("VDevList", {{"Devices", rpc::Value(devices)}});
  Json list = app->GetLocalVDevs();
  ASSERT_EQ(list.size(), 1u);
  // The daemon gave three fields. The rest are filled with empty strings, so the page finds the
  // same keys in each device.
  EXPECT_EQ(list[0], (Json{{"SecureIP", "100.64.0.9"},
                           {"TargetIP", ""},
                           {"Name", "printer"},
                           {"Description", ""},
                           {"MAC", ""},
                           {"PreviewPorts", ""},
                           {"CreatedAt", ""},
                           {"NotResponding", true}}));
  Reply("VDevList", {{"Devices", "x"}});
  // The two bad outcomes differ: a device list of the wrong type gives null, a failed call gives
  // an empty array.
  EXPECT_TRUE(app->GetLocalVDevs().is_null());
  FailWith("VDevList", "x");
  EXPECT_EQ(app->GetLocalVDevs(), Json::array());

  Reply("VDevAdd", {{"Name", "printer"}, {"SecureIP", "100.64.0.9"}, {"FQDN", "printer.n.example"},
                    {"Warning", "Device does not answer. Check it is on and reachable from this device."}});
  Json added = app->AddVDev("192.168.1.5", "Printer", "desk", "");
  // The name is sent in lower case, "Printer" as "printer", while the description is left as
  // typed.
  EXPECT_EQ(Args("VDevAdd"),
            (rpc::Map{{"TargetIP", "192.168.1.5"}, {"Name", "printer"}, {"Description", "desk"}, {"MAC", ""}}));
  EXPECT_EQ(added["Success"], true);
  EXPECT_EQ(added["FQDN"], "printer.n.example");
  // The reply has no "MAC", so the page gets an empty string for it.
  EXPECT_EQ(added["MAC"], "");
  // Updating a name that the daemon does not list gives the same answer as adding the device.
  EXPECT_EQ(app->UpdateVDev("unknown-old", "192.168.1.5", "Printer", "desk", ""), added);
  FailWith("VDevAdd", "missing or invalid TargetIP");
  Json failed = app->AddVDev("x", "y", "", "");
  // The code comes from the daemon's wording, as it does for the routes.
  EXPECT_EQ(failed["ErrorCode"], "INVALID_IP");
  EXPECT_EQ(failed["Error"], "missing or invalid TargetIP");

  ASSERT_TRUE(app->RemoveVDev("Printer"));
  // Removal folds the name in the same way as adding, so the spelling the user typed finds the
  // device.
  EXPECT_EQ(Args("VDevRemove"), (rpc::Map{{"Name", "printer"}}));
  FailWith("VDevRemove", "not found");
  EXPECT_EQ(app->RemoveVDev("x").error().text(), "not found");
  EXPECT_EQ(App::VDevPublishHoldMs(), 5000);
}

TEST_F(ActionsTest, Scan) {
  Reply("ScanNetwork",
        {{"Devices", rpc::Value(rpc::List{rpc::Value(rpc::Map{{"IP", "192.168.1.7"}, {"IsOnvif", true}})})},
         {"Count", int64_t{1}},
         {"Subnet", "192.168.1.0/24"}});
  Json r = app->ScanNetwork("");
  // An empty subnet is left out of the arguments altogether. A given one is sent, as the second
  // scan shows.
  EXPECT_TRUE(Args("ScanNetwork").empty());
  EXPECT_EQ(r, (Json{{"Success", true},
                     {"Devices", Json::array({{{"IP", "192.168.1.7"},
                                               {"MAC", ""},
                                               {"Vendor", ""},
                                               {"Hostname", ""},
                                               {"IsOnvif", true}}})},
                     {"Count", 1},
                     {"Subnet", "192.168.1.0/24"},
                     {"Error", ""}}));
  app->ScanNetwork("10.0.0.0/24");
  EXPECT_EQ(Args("ScanNetwork"), (rpc::Map{{"Subnet", "10.0.0.0/24"}}));
  // The call itself succeeds but its reply carries an error text. The page must see that as a
  // failure, with null and not an empty list for the devices.
  Reply("ScanNetwork", {{"Error", "could not determine local network"}});
  Json failed = app->ScanNetwork("");
  EXPECT_EQ(failed["Success"], false);
  EXPECT_EQ(failed["Error"], "could not determine local network");
  EXPECT_TRUE(failed["Devices"].is_null());
  TimeOut("ScanNetwork");
  EXPECT_EQ(app->ScanNetwork("")["Error"], kAgentNotRunning);
}

TEST_F(ActionsTest, HostPrefs) {
  // What a read answers when it has nothing to show: every key present with an empty value.
  const Json empty{{"SSHUser", ""},    {"SSHMode", ""},    {"FTPUser", ""}, {"CameraUser", ""},
                   {"StreamPort", 0},  {"StreamPath", ""}, {"Streams", nullptr}};
  for (const std::string host : {"a..b", "a:b", "-x"}) EXPECT_EQ(app->GetHostPrefs(host), empty);
  // A host with a bad form is answered with the empty record before the daemon is asked.
  EXPECT_EQ(Calls("GetHostPrefs"), 0);

  // One bad field per case, each with the exact text for the page. The port case is a number given
  // as a string, which is refused and not converted.
  struct Case {
    Json prefs;
    std::string error;
  } refused[] = {
      {{{"SSHUser", "a b"}}, "invalid user \"a b\""},
      {{{"FTPUser", "-oX"}}, "invalid user \"-oX\""},
      {{{"CameraUser", "x@y"}}, "invalid user \"x@y\""},
      {{{"StreamPath", "/a/../b"}}, "invalid stream path \"/a/../b\""},
      {{{"StreamPort", "554"}}, "StreamPort must be an integer"},
  };
  for (const auto& c : refused) EXPECT_EQ(app->SetHostPrefs("cam.lan", c.prefs).error().text(), c.error);
  EXPECT_EQ(app->SetHostPrefs("a:b", Json::object()).error().text(), "invalid host \"a:b\"");
  // Neither the bad fields nor the bad host name got as far as the daemon.
  EXPECT_EQ(Calls("SetHostPrefs"), 0);

  // The daemon keeps the whole record per host; the last write replaces it.
  std::map<std::string, std::string> stored;
  Script_("SetHostPrefs", [&](const rpc::Map& a, rpc::Map&) -> Status {
    stored[*rpc::Find(a, "Host")->AsString()] = *rpc::Find(a, "Prefs")->AsString();
    return {};
  });
  Script_("GetHostPrefs", [&](const rpc::Map& a, rpc::Map& r) -> Status {
    r["Prefs"] = stored[*rpc::Find(a, "Host")->AsString()];
    return {};
  });
  ASSERT_TRUE(app->SetHostPrefs(
      "cam.lan", Json{{"SSHUser", "root"}, {"StreamPort", 554}, {"StreamPath", "/live"},
                      {"Streams", Json::array({{{"Name", "Main"}, {"Port", 554}, {"Path", "/live"}}})}}));
  // Compared as text, so the order of the keys counts too. Fields the page left out are written
  // with empty values.
  EXPECT_EQ(stored["cam.lan"],
            R"({"SSHUser":"root","SSHMode":"","FTPUser":"","CameraUser":"","StreamPort":554,"StreamPath":"/live",)"
            R"("Streams":[{"Name":"Main","Port":554,"Path":"/live"}]})");
  // The second write names only three fields. The "SSHUser" and the stream of the first are gone
  // afterwards, because the whole record is replaced and not merged.
  ASSERT_TRUE(app->SetHostPrefs("cam.lan", Json{{"FTPUser", "bob"}, {"StreamPath", ""}, {"StreamPort", 0}}));
  Json got = app->GetHostPrefs("cam.lan");
  Json want = empty;
  want["FTPUser"] = "bob";
  EXPECT_EQ(got, want);
  FailWith("SetHostPrefs", "host prefs file is locked");
  EXPECT_EQ(app->SetHostPrefs("cam.lan", Json::object()).error().text(), "host prefs file is locked");
  FailWith("GetHostPrefs", "x");
  // A failed read gives the empty record, while the failed write above returns the daemon's text.
  EXPECT_EQ(app->GetHostPrefs("cam.lan"), empty);
}

TEST_F(ActionsTest, ServicePorts) {
  FailWith("GetServicePorts", "down");
  Json builtin = app->GetServicePorts();
  // Without the daemon the page still gets the built-in services, with an empty account list and
  // no portal address.
  EXPECT_EQ(builtin["Defs"].size(), services::BuiltinDefs().size());
  EXPECT_EQ(builtin["Account"], Json::array());
  EXPECT_EQ(builtin["PortalURL"], "");
  services::Def d{8080, "http", "Admin"};
  // A list from the daemon replaces the built-in one: the single entry for port 8080 is all that
  // remains.
  Reply("GetServicePorts", {{"Defs", rpc::Value::Of(std::vector<services::Def>{d})},
                            {"Account", rpc::Value::Of(std::vector<int>{8080})},
                            {"PortalURL", "https://portal.example/ports"}});
  Json got = app->GetServicePorts();
  EXPECT_EQ(got["Defs"], Json::array({{{"Port", 8080}, {"Proto", "http"}, {"Label", "Admin"}}}));
  EXPECT_EQ(got["Account"], Json::array({8080}));
  EXPECT_EQ(got["PortalURL"], "https://portal.example/ports");
  // An empty list keeps the built-in table.
  Reply("GetServicePorts", {{"Defs", rpc::Value::Of(std::vector<services::Def>{})}});
  EXPECT_EQ(app->GetServicePorts()["Defs"].size(), services::BuiltinDefs().size());
}

}  // namespace
}  // namespace palvenor::uicore

namespace palvenor::uicore {
namespace {

TEST_F(ActionsTest, PageNamesReachTheMethods) {
  // The bridge is given a function that runs work for it. Here the work runs at once on the
  // calling thread, as the test has no window loop.
  webview::Bridge bridge([](std::function<void()> fn) { fn(); });
  app->BindAll(bridge);
  // Page names come from two places, the app and the launch methods. Both must be bound before the
  // names are compared.
  uilaunch::BindLaunchMethods(bridge, nullptr);
  auto names = bridge.MethodNames();
  for (const std::string name :
       {"GetAlerts", "ClearAlerts", "UpdateAlerts", "CheckPeerAlive", "GetPeersStateMap", "GetPeersList", "GetLogLevel",
        "SetLogLevel", "SetConfigServer", "GoLogin", "GoLogout", "GoAction", "SetACL", "SetAccessControl", "SetGateway",
        "GetRoutes", "AddRoute", "RemoveRoute", "SetRouteGateway", "UpdateRoutes", "SetDefaultGateway",
        "UpdateRedirects", "GetLocalVDevs", "AddVDev", "UpdateVDev", "RemoveVDev", "ScanNetwork", "VDevPublishHoldMs",
        "GetHostPrefs", "SetHostPrefs", "GetServicePorts", "ChooseApp", "GetServiceApps", "ResetChosenApp",
        "LaunchService", "LaunchSSH", "LaunchSFTP", "LaunchFTP", "LaunchRTSP", "RTSPAvailable", "VNCAvailable",
        "RDPAvailable", "SFTPAvailable", "OpenPorts", "GetUpgradeInfo", "SetUpgradeChannel", "StartUpgrade"})
    EXPECT_NE(std::ranges::find(names, name), names.end()) << name;

  // A page message, whether it should succeed, and the text sent back: the JSON of the value on
  // success, the bare error text on failure. The number 22 passes the type check and the string
  // "22" does not, while a host refused by GetHostPrefs still counts as a success with the empty
  // record.
  struct Case {
    std::string message;
    bool ok;
    std::string text;
  } cases[] = {
      {R"({"method":"GoAction","args":["reboot"]})", true, R"("reboot")"},
      {R"({"method":"VDevPublishHoldMs","args":[]})", true, "5000"},
      {R"({"method":"LaunchSSH","args":["h","-oX",22]})", false, R"(invalid user "-oX")"},
      {R"({"method":"LaunchSSH","args":["h","u","22"]})", false, "argument 3 must be an integer"},
      {R"({"method":"SetGateway","args":["yes"]})", false, "argument 1 must be a boolean"},
      {R"({"method":"GetHostPrefs","args":["a:b"]})", true,
       R"({"SSHUser":"","SSHMode":"","FTPUser":"","CameraUser":"","StreamPort":0,"StreamPath":"","Streams":null})"},
  };
  for (const auto& c : cases) {
    // The reply arrives through a callback. Waiting on the future works whichever thread runs it,
    // and keeps `done` alive until the callback has set it.
    std::promise<std::pair<bool, std::string>> done;
    bridge.Dispatch(c.message, [&](bool ok, std::string text) { done.set_value({ok, text}); });
    auto [ok, text] = done.get_future().get();
    EXPECT_EQ(ok, c.ok) << c.message;
    EXPECT_EQ(text, c.text) << c.message;
  }
  // Stopped while the app is still there, since the bound methods lead to it.
  bridge.Stop();
}

}  // namespace
}  // namespace palvenor::uicore
