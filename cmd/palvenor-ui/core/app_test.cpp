#include "cmd/palvenor-ui/core/app.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/palvenor-ui/core/stand_in_daemon_test.h"
#include "cmd/palvenor-ui/webview/bridge.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/rpcclient/rpcclient.h"
#include "intern/rpctypes/register.h"
#include "intern/testutil/testutil.h"

namespace palvenor::uicore {
namespace {

using namespace std::chrono_literals;
using testing::RecordingContext;
using testing::StandInDaemon;

// A manual monotonic clock for the 100 ms rule.
struct ManualClock {
  // Atomic, so that another thread can read the clock while a test advances it.
  std::atomic<int64_t> ms{1'000'000};
  // The returned function keeps a pointer to this object, so the clock has to outlive every App
  // that was given it. In the fixture it does, because the Apps are locals of the test body.
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
  void Advance(int64_t d) { ms += d; }
};

// Builds a reply with all seven keys that a pull reads. Tests change it by erasing a key or by
// choosing the login flag, and compare against the fixed names in here, such as "this-node" and
// "key-b".
rpc::Map GoodReply(bool authenticated, const std::string& agent = "Running") {
  stores::AppState st;
  st.Agent = agent;
  st.Tunnel = "Running";
  models::Peer peer;
  peer.NodeID = "node-b";
  peer.Name = "bee";
  models::Config cfg;
  cfg.NodeName = "this-node";
  // PageNeverSeesThePrivateKey searches the page's answers for the first characters of this text,
  // so the two must be changed together.
  cfg.Wireguard.PrivateKey = "c2InjcT6CQHinNDdnTKpy4J9YS2dwpEmTTUvunNbn4S3PK==";
  cfg.Wireguard.PublicKey = "pub";
  rpctypes::DevicePeerMap wg;
  wg["key-b"].PublicKey = "key-b";
  wg["key-b"].LastHandshakeTime = Time::FromUnix(1'700'000'000);
  stores::PeerStateMap ps;
  // One entry is enough to tell a filled map from an emptied one when a later reply leaves
  // PeersStatus out.
  ps["node-b"] = stores::PeerState{};
  rpc::Map r;
  r["Authenticated"] = authenticated;
  // The token follows the flag: a logged-out reply still has the key, but with an empty text,
  // since a missing key would fail the pull.
  r["AuthToken"] = std::string(authenticated ? "token-1" : "");
  r["AppState"] = rpc::Value::Of(st);
  r["Peers"] = rpc::Value::Of(std::vector<models::Peer>{peer});
  r["WgPeers"] = rpc::Value::Of(wg);
  r["Config"] = rpc::Value::Of(cfg);
  r["PeersStatus"] = rpc::Value::Of(ps);
  return r;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test in the same process, so registering the types again has to succeed as
    // well.
    ASSERT_TRUE(rpctypes::RegisterTypes());
    // Moves all program paths into the temporary directory before an App or a manager exists, so
    // the check for config.json looks there and not in a real installation.
    paths::SetPathsRoot(dir.path());
    std::filesystem::create_directories(dir.path() + "/tmp");
    socket = dir.file("agent.sock");
    // The tests count log lines, so the level is lowered far enough for the detailed ones to reach
    // the sink.
    logging::UpdateSettings("trace", {"ui", "daemon"});
    // The sink refers to this fixture, which is why TearDown must take it out again before the
    // fixture is destroyed.
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(log_mu);
      log.emplace_back(line);
    });
  }
  void TearDown() override {
    logging::SetSink(nullptr);
    logging::UpdateSettings("info", {});
  }

  // Fills in the fixture's client, clock, time limits and tray callback over whatever the caller
  // passed. Other options, such as config, are kept. The sync setting comes from the second
  // parameter, not from the options.
  std::unique_ptr<App> MakeApp(AppOptions o = {}, bool sync_config_manager = false) {
    rpcclient::ClientOptions co;
    co.agent_server_uid = ::getuid();
    co.caller_is_root = false;
    co.agent_socket = socket;
    o.rpc = std::make_shared<rpcclient::RPCClient>(co);
    o.now = clock.fn();
    o.sync_config_manager = sync_config_manager;
    // Must stay below the 1500 ms that the slow handler in the throttling test sleeps, or that
    // call would not time out.
    o.call_timeout = 1s;
    o.event_error_pause = 100ms;
    o.tray_status = [this](const std::string& s) {
      std::lock_guard lock(log_mu);
      tray.push_back(s);
    };
    auto app = std::make_unique<App>(std::move(o));
    clock.Advance(1000);  // past the start-up window
    return app;
  }

  // Counts the lines that contain the text since the start of the test. Nothing clears the log
  // between Apps, so the counts of several Apps add up.
  int LogLines(std::string_view text) {
    std::lock_guard lock(log_mu);
    return static_cast<int>(std::count_if(log.begin(), log.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  testutil::TempDir dir;
  std::string socket;
  ManualClock clock;
  RecordingContext ctx;
  // Guards both log and tray.
  std::mutex log_mu;
  std::vector<std::string> log;
  std::vector<std::string> tray;
};

// Walks one App through the pull rules. The good pull starts a 100 ms pause, and a failed pull
// starts none.
TEST_F(AppTest, PullRules) {
  StandInDaemon daemon(socket);
  std::atomic<int> mode = 0;  // 0 good, 1 failing
  daemon.Serve({{"GetAgentState", [&](const rpc::Map&, rpc::Map& r) -> Status {
                   if (mode == 1) return Fail("scripted failure");
                   r = GoodReply(true);
                   return {};
                 }}});
  auto app = MakeApp();

  // Without a window context a pull does nothing.
  app->PullAgentState();
  EXPECT_EQ(daemon.Calls("GetAgentState"), 0);
  EXPECT_TRUE(ctx.Events().empty());

  app->SetContext(&ctx);
  app->PullAgentState();
  EXPECT_EQ(daemon.Calls("GetAgentState"), 1);
  // The login flag went from false to true, so its event comes first, followed by the general one.
  EXPECT_EQ(ctx.Names(), (std::vector<std::string>{"authStateChanged", "dataUpdated"}));
  EXPECT_TRUE(app->IsAuthenticated());
  EXPECT_EQ(app->GetAuthToken(), "token-1");
  EXPECT_EQ(app->GetAgentState().AppState.Agent, "Running");
  EXPECT_EQ(app->GetPeerLastContact("key-b"), Time::FromUnix(1'700'000'000));
  EXPECT_TRUE(app->GetPeerLastContact("unknown").IsZero());

  // 50 ms after a good pull: no call, no event.
  ctx.ClearEvents();
  clock.Advance(50);
  app->PullAgentState();
  EXPECT_EQ(daemon.Calls("GetAgentState"), 1);
  EXPECT_TRUE(ctx.Events().empty());

  // A failed pull; 10 ms later the next one calls again.
  clock.Advance(100);
  // Now 150 ms after the good pull, so the pause is over and this call goes out.
  mode = 1;
  app->PullAgentState();
  clock.Advance(10);
  // Only 10 ms after the failed pull. Had the failure restarted the pause, the count would stop at
  // 2 instead of 3.
  app->PullAgentState();
  EXPECT_EQ(daemon.Calls("GetAgentState"), 3);
  // There is no authStateChanged here: a failed pull leaves the login flag as it was.
  EXPECT_EQ(ctx.Names(), (std::vector<std::string>{"dataUpdated", "dataUpdated"}));
  EXPECT_EQ(app->GetAgentState().AppState.Agent, "Stopped");
  EXPECT_EQ(app->GetAgentState().Peers.size(), 1u) << "a failed pull keeps the cache";
  EXPECT_EQ(tray.back(), "Stopped");
}

TEST_F(AppTest, PullInTheFirst100msIsSkipped) {
  StandInDaemon daemon(socket);
  daemon.Serve({{"GetAgentState", [&](const rpc::Map&, rpc::Map& r) -> Status {
                   r = GoodReply(false);
                   return {};
                 }}});
  // Built by hand because MakeApp moves the clock on by 1000 ms, which would jump over the very
  // window under test.
  AppOptions o;
  rpcclient::ClientOptions co;
  co.agent_server_uid = ::getuid();
  co.caller_is_root = false;
  co.agent_socket = socket;
  o.rpc = std::make_shared<rpcclient::RPCClient>(co);
  o.now = clock.fn();
  o.sync_config_manager = false;
  App app(o);
  app.SetContext(&ctx);
  clock.Advance(50);
  app.PullAgentState();
  EXPECT_EQ(daemon.Calls("GetAgentState"), 0);
  // 50 + 60 = 110 ms after construction, just past the limit.
  clock.Advance(60);
  app.PullAgentState();
  EXPECT_EQ(daemon.Calls("GetAgentState"), 1);
}

TEST_F(AppTest, MissingKeysFailThePull) {
  struct Case {
    std::string key;
    std::string message;  // "" for a good pull
  };
  // PeersStatus is the one optional key; without any of the others the whole pull fails.
  const std::vector<Case> cases = {
      {"Authenticated", "Invalid daemon response - Authenticated field missing"},
      {"AuthToken", "Invalid daemon response - AuthToken field missing"},
      {"AppState", "Invalid daemon response - AppState field missing"},
      {"Peers", "Invalid daemon response - Peers field missing"},
      {"WgPeers", "Invalid daemon response - WgPeers field missing"},
      {"Config", "Invalid daemon response - Config field missing"},
      {"PeersStatus", ""},
  };
  StandInDaemon daemon(socket);
  std::mutex mu;
  // Written by the test and read by the daemon's handler, always under mu.
  std::string drop;
  daemon.Serve({{"GetAgentState", [&](const rpc::Map&, rpc::Map& r) -> Status {
                   r = GoodReply(true, "Running");
                   std::lock_guard lock(mu);
                   if (!drop.empty()) r.erase(drop);
                   // A key of another kind reads as missing too.
                   if (drop == "AuthToken") r["AuthToken"] = 5;
                   return {};
                 }}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto app = MakeApp();
    app->SetContext(&ctx);
    // Fills the cache and sets the state to Running, so that the later checks can tell kept data
    // from data that was never there.
    app->PullAgentState();  // a good pull first
    ASSERT_EQ(app->GetAgentState().AppState.Agent, "Running");
    {
      std::lock_guard lock(mu);
      drop = c.key;
    }
    ctx.ClearEvents();
    clock.Advance(200);
    app->PullAgentState();
    // Holds even when Authenticated itself is missing: a missing flag is not taken for a logout.
    EXPECT_EQ(ctx.Names(), std::vector<std::string>{"dataUpdated"});
    if (c.message.empty()) {
      EXPECT_EQ(app->GetAgentState().AppState.Agent, "Running");
      // The peer states are replaced by an empty map, not kept from the pull before.
      EXPECT_TRUE(app->GetCachedPeerStates().empty());
      EXPECT_EQ(app->FailedPulls(), 0);
    } else {
      // The log runs on across the cases, but each message names its own key, so one line is
      // expected for each.
      EXPECT_EQ(LogLines(c.message), 1);
      EXPECT_EQ(app->GetAgentState().AppState.Agent, "Stopped");
      EXPECT_EQ(app->GetAgentState().Peers.size(), 1u);
      EXPECT_EQ(app->GetConfig().NodeName, "this-node");
    }
    // Clears the key so that the next case's first pull gets a full reply. The lock ends with this
    // pass of the loop, before app is destroyed.
    std::lock_guard lock(mu);
    drop.clear();
  }
}

// The clock stands still through all 25 pulls, yet each one is tried and announced, because
// failures start no pause. Only the log is thinned out, to 2 lines.
TEST_F(AppTest, FailureLinesAreThrottledAndTimeOutsNamed) {
  auto app = MakeApp();
  app->SetContext(&ctx);
  // Nothing listens on the socket.
  for (int i = 0; i < 25; ++i) app->PullAgentState();
  EXPECT_EQ(LogLines("Daemon not available - waiting for connection..."), 2);
  EXPECT_EQ(app->FailedPulls(), 25);
  EXPECT_EQ(ctx.Names().size(), 25u);

  StandInDaemon daemon(socket);
  daemon.Serve({{"GetAgentState", [&](const rpc::Map&, rpc::Map&) -> Status {
                   // Longer than the 1 s call timeout, so the client gives up first and the
                   // failure is logged as a timeout, not as a missing daemon.
                   std::this_thread::sleep_for(1500ms);
                   return {};
                 }}});
  // A new App has its own failure count, so the 25 failures before do not hold back its first
  // line.
  auto slow = MakeApp();
  slow->SetContext(&ctx);
  slow->PullAgentState();
  EXPECT_EQ(LogLines("Daemon not responding - RPC timeout"), 1);
}

TEST_F(AppTest, LoginFlagChangeIsAnnouncedOnce) {
  StandInDaemon daemon(socket);
  std::atomic<bool> auth = true;
  daemon.Serve({{"GetAgentState", [&](const rpc::Map&, rpc::Map& r) -> Status {
                   r = GoodReply(auth);
                   return {};
                 }}});
  auto app = MakeApp();
  app->SetContext(&ctx);
  app->PullAgentState();
  ctx.ClearEvents();
  auth = false;
  // The first round gives authStateChanged and dataUpdated, the other two only dataUpdated, which
  // makes the 4 events below.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(200);
    app->PullAgentState();
  }
  auto events = ctx.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "authStateChanged");
  EXPECT_EQ(events[0].payload, false);
  EXPECT_EQ(events[1].name, "dataUpdated");
  // The event carries no data; it only tells the page to fetch the state again.
  EXPECT_TRUE(events[1].payload.is_null());
  EXPECT_EQ(events[2].name, "dataUpdated");
  EXPECT_EQ(events[3].name, "dataUpdated");
  EXPECT_EQ(LogLines("Authentication state changed: true -> false"), 1);
}

// A pull brings the login state of the configuration manager the program
// handed in in line with the daemon's, and touches no other manager.
TEST_F(AppTest, PullKeepsTheProgramsConfigurationManagerInLine) {
  StandInDaemon daemon(socket);
  std::atomic<bool> auth = true;
  daemon.Serve({{"GetAgentState", [&](const rpc::Map&, rpc::Map& r) -> Status {
                   r = GoodReply(auth);
                   return {};
                 }}});
  auto manager = config::ConfigManager::Create({.role = config::ConfigManager::Role::Client});
  // The control: it is never handed to the App, so it has to stay logged out throughout.
  auto other = config::ConfigManager::Create({.role = config::ConfigManager::Role::Client});
  auto logged_in = [](config::ConfigManager& m) {
    // The pair is copied out while the manager's own lock is held, so flag and token belong
    // together.
    std::shared_lock lock(m.Mutex());
    return std::pair(m.Instance().Authenticated, m.Instance().AuthToken);
  };
  ASSERT_EQ(logged_in(*manager), std::pair(false, std::string()));
  // The App gets a plain pointer, so the manager is declared first and outlives it.
  auto app = MakeApp({.config = manager.get()}, true);
  app->SetContext(&ctx);
  app->PullAgentState();
  EXPECT_EQ(logged_in(*manager), std::pair(true, std::string("token-1")));
  auth = false;
  clock.Advance(200);
  app->PullAgentState();
  EXPECT_EQ(logged_in(*manager), std::pair(false, std::string()));
  EXPECT_EQ(logged_in(*other), std::pair(false, std::string()));
  // Nothing is written: the client role only reads config.json.
  EXPECT_FALSE(testutil::Exists(paths::GetPaths().ConfigFile));
}

TEST_F(AppTest, PageNeverSeesThePrivateKey) {
  StandInDaemon daemon(socket);
  daemon.Serve({{"GetAgentState", [&](const rpc::Map&, rpc::Map& r) -> Status {
                   r = GoodReply(true);
                   return {};
                 }}});
  auto app = MakeApp();
  app->SetContext(&ctx);
  // Puts the configuration, private key included, into the App's cache; without this pull the
  // answers would have nothing to hide.
  app->PullAgentState();
  std::mutex mu;
  std::vector<std::string> answers;
  // Runs whatever the bridge hands over at once on the calling thread, as there is no window loop
  // here.
  webview::Bridge bridge([&](std::function<void()> fn) { fn(); });
  app->BindAll(bridge);
  for (const char* m : {"GetAgentState", "GetConfig", "Config"}) {
    // The doubled braces are fmt's escape; the text becomes {"method":"GetConfig","args":[]}.
    bridge.Dispatch(fmt::format(R"({{"method":"{}","args":[]}})", m), [&](bool ok, std::string text) {
      EXPECT_TRUE(ok);
      std::lock_guard lock(mu);
      answers.push_back(text);
    });
  }
  // All answers must be in before they are read below without the lock.
  bridge.WaitIdle();
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) {
    EXPECT_EQ(a.find("c2VjcmV0"), std::string::npos) << a;
    // Shows that the configuration really is in the answer, so the missing key is not just the
    // result of an empty reply.
    EXPECT_NE(a.find("this-node"), std::string::npos) << a;
  }
}

TEST_F(AppTest, LongPollForwardsEventsButTimeouts) {
  StandInDaemon daemon(socket);
  std::mutex mu;
  // Five replies, of which two are events to forward. "timeout", an empty Type and a reply with no
  // Type at all must be dropped without ending the loop.
  std::deque<std::optional<std::string>> script = {"vdev_changed", "timeout", "", std::nullopt, "sync_complete"};
  daemon.Serve({{"WaitForEvent", [&](const rpc::Map&, rpc::Map& r) -> Status {
                   std::unique_lock lock(mu);
                   if (script.empty()) {
                     // The lock is given up before the sleep. The sleep keeps the loop from
                     // spinning once the script has run out.
                     lock.unlock();
                     std::this_thread::sleep_for(20ms);
                     r["Type"] = "timeout";
                     return {};
                   }
                   auto next = script.front();
                   script.pop_front();
                   if (next) r["Type"] = *next;
                   return {};
                 }},
                {"GetAgentState", [&](const rpc::Map&, rpc::Map& r) -> Status {
                   r = GoodReply(true);
                   return {};
                 }}});
  auto app = MakeApp();
  app->SetContext(&ctx);
  app->OnVisibilityChange(true);
  EXPECT_TRUE(app->EventPolling());
  // The last scripted event has arrived, so the four replies before it have been handled too.
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        auto n = ctx.Names();
        return std::count(n.begin(), n.end(), "daemon:sync_complete") == 1;
      },
      5s));
  std::vector<std::string> daemon_events;
  for (const auto& e : ctx.Events()) {
    if (e.name.starts_with("daemon:")) {
      daemon_events.push_back(e.name);
      EXPECT_TRUE(e.payload.is_null());
    }
  }
  EXPECT_EQ(daemon_events, (std::vector<std::string>{"daemon:vdev_changed", "daemon:sync_complete"}));
  EXPECT_EQ(daemon.Calls("GetAgentState"), 1) << "becoming visible pulls at once";

  app->OnVisibilityChange(false);
  EXPECT_FALSE(app->EventPolling());
  app->JoinTasks();  // the loop ends after its current call
  // With the loop joined the count is final. The 100 ms wait is five times the idle reply's 20 ms,
  // so a loop still running would show up.
  const int calls = daemon.Calls("WaitForEvent");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(daemon.Calls("WaitForEvent"), calls);
}

TEST_F(AppTest, WindowFlagsAndBeforeClose) {
  auto app = MakeApp();
  std::vector<bool> tray_items;
  // Called when the window is really shown or hidden. The ignored first ShowWindow leaves no
  // entry, hence just true and false below.
  app->SetTrayItems([&](bool shown) { tray_items.push_back(shown); });
  app->ShowWindow(true);  // no context yet: nothing
  EXPECT_FALSE(app->IsWindowVisible());
  app->SetContext(&ctx);
  app->ShowWindow(true);
  EXPECT_TRUE(app->IsWindowVisible());
  // False keeps the program running: BeforeClose hides the window itself and refuses the close.
  EXPECT_FALSE(app->BeforeClose()) << "the close button hides a shown window";
  EXPECT_FALSE(app->IsWindowVisible());
  EXPECT_EQ(tray_items, (std::vector<bool>{true, false}));
  EXPECT_TRUE(app->BeforeClose()) << "a hidden window may close";
  app->ShowWindow(true);
  app->Quit();
  EXPECT_EQ(ctx.quits, 1);
  EXPECT_TRUE(app->BeforeClose()) << "an explicit quit closes a shown window";
}

}  // namespace
}  // namespace palvenor::uicore
