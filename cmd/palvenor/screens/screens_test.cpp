#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/palvenor/screens/about.h"
#include "cmd/palvenor/screens/checks.h"
#include "cmd/palvenor/screens/display.h"
#include "cmd/palvenor/screens/fetchers.h"
#include "cmd/palvenor/screens/status.h"
#include "cmd/palvenor/screens/test_support.h"
#include "cmd/palvenor/screens/text.h"
#include "intern/console/console.h"

namespace palvenor::screens {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kGolden = SCREENS_TESTDATA;

models::Peer MakePeer(std::string id, std::string name, std::string desc, std::string ip, std::string dns) {
  models::Peer p;
  p.NodeID = std::move(id);
  p.Name = std::move(name);
  p.Description = std::move(desc);
  p.SecureIP = std::move(ip);
  p.PrivateDNS = std::move(dns);
  p.PublicKey = "key-" + p.NodeID;
  return p;
}

// A logged-in node with one hub, two routes and four peers: one direct with
// virtual devices, a relay host, one offline and one with a multibyte name.
models::Config MeshConfig() {
  models::Config c;
  c.NodeID = "acme.alice.laptop";
  c.NodeName = "laptop";
  c.Username = "alice@example.com";
  c.AuthToken = "secret-token";
  c.Authenticated = true;
  c.AccountID = "acct-42";
  c.GUID = "4f1c2a9e-0000-4000-8000-000000000001";
  c.ConfigServer = "https://api.palvenor.net";
  c.PortalServer = "https://app.palvenor.net";
  c.AutoStart = true;
  c.SyncInterval = 60;
  c.Version = "1.3.3";
  c.Build = "261003.1043";
  c.Wireguard.PrivateDNS = "laptop.alice.acme.pvn";
  c.Wireguard.SecureIP = "100.64.0.2";
  c.Wireguard.Network = "100.64.0.0/10";
  c.Wireguard.PublicKey = "cHVibGljLWtleS1vZi10aGUtbGFwdG9wLW5vZGUtMDA=";
  c.Wireguard.LocalEndpoint = "192.168.1.20:51820";
  c.Wireguard.Self = models::Self{};
  c.Wireguard.Self->Description = "Alice's Laptop";
  c.Wireguard.Servers = std::vector<models::Peer>{MakePeer("hub1", "hub1", "", "100.64.0.1", "hub1.pvn")};
  c.Wireguard.Servers->front().PublicKey = "hub-key";
  c.Wireguard.Peers = std::vector<models::Peer>{};
  c.Routes.Enabled = true;
  c.Routes.Gateway = "acme.alice.gw";
  c.Routes.Routes = std::vector<models::Route>{{.Dest = "10.20.0.0/16", .Gateway = "acme.bob.server", .Enabled = true},
                                               {.Dest = "ifconfig.me", .Gateway = "", .Enabled = false}};
  return c;
}

std::vector<models::Peer> MeshPeers() {
  auto web = MakePeer("acme.bob.server", "server", "Web server", "100.64.0.10", "server.bob.acme.pvn");
  web.VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "100.64.1.5", .Name = "nas", .Description = "NAS box"},
                                                     {.SecureIP = "100.64.1.6", .Name = "", .Description = ""}};
  auto relay = MakePeer("acme.carol.relay", "relay", "Carol's always-on relay machine", "100.64.0.11",
                        "relay.carol.acme.pvn");
  auto offline = MakePeer("acme.dave.pc", "pc", "", "100.64.0.12", "pc.dave.acme.pvn");
  offline.ConnectedHub = testing::FixedNow().Add(-10min);
  auto multi = MakePeer("acme.eve.fridge", "fridge", "Kühlschrank-Überwachung im Erdgeschoß", "100.64.10.13",
                        "fridge.eve.acme.pvn");
  multi.ConnectedHub = testing::FixedNow().Add(-30s);
  return {web, relay, offline, multi};
}

stores::PeerStateMap MeshStates() {
  stores::PeerStateMap m;
  m["acme.bob.server"].ConnectMethod = stores::ConnectionState::Direct;
  m["acme.carol.relay"].ConnectMethod = stores::ConnectionState::RHost;
  m["acme.dave.pc"].ConnectMethod = stores::ConnectionState::Direct;
  m["acme.eve.fridge"].ConnectMethod = stores::ConnectionState::Relayed;
  return m;
}

stores::AppState Running() {
  stores::AppState s;
  s.Agent = "Running";
  s.Tunnel = "Running";
  return s;
}

std::map<std::string, rpc::Method> MeshDaemon(const models::Config& cfg, stores::AppState state = Running()) {
  return {
      {"GetAppState", Answer({{"AppState", rpc::Value::Of(state)}})},
      {"GetConfig", Answer({{"config", models::EncodeConfigCompact(cfg)}})},
      {"GetCurrentPeers", Answer({{"Peers", rpc::Value::Of(MeshPeers())}})},
      {"GetPeersStateMap", Answer({{"PeerStateMap", rpc::Value::Of(MeshStates())}})},
  };
}

class ScreensTest : public ::testing::Test, public testing::ScreenFixture {
 protected:
  void WriteLocal(const models::Config& cfg) { testutil::WriteFile(dir.path() + "/etc/palvenor/config.json", models::EncodeConfigFile(cfg)); }
  void WriteDevices() {
    stores::DevicesManager store(dir.path() + "/etc/palvenor/vdevices.json");
    stores::VirtualDevice printer{.SecureIP = "100.64.2.1", .Name = "printer", .Description = "Office printer",
                                  .TargetIP = "192.168.1.50", .Enabled = true};
    stores::VirtualDevice cam{.SecureIP = "100.64.2.2", .Name = "cam", .TargetIP = "192.168.1.51"};
    ASSERT_TRUE(store.SetDevices({printer, cam}));
  }
};

TEST_F(ScreensTest, StatusDaemonDown) {
  WriteLocal(MeshConfig());
  WriteDevices();
  internet = false;
  StatusImpl(MakeEnv(), {});
  std::string text = Take();
  testing::ExpectGolden(kGolden + "/status_down.txt", text);
  EXPECT_THAT(text, HasSubstr("Agent: Stopped"));
  EXPECT_THAT(text, HasSubstr("*** Palvenor Agent is not running"));
  EXPECT_THAT(text, Not(HasSubstr("Routes:")));
}

TEST_F(ScreensTest, StatusLoggedOut) {
  auto cfg = MeshConfig();
  cfg.Authenticated = false;
  cfg.AuthToken.clear();
  cfg.ConfigServer = "https://stg-dev.palvenor.net";
  StartDaemon(MeshDaemon(cfg));
  StatusImpl(MakeEnv(), {});
  std::string text = Take();
  testing::ExpectGolden(kGolden + "/status_logged_out.txt", text);
  EXPECT_THAT(text, HasSubstr("Account: not authenticated (stg)"));
  EXPECT_THAT(text, HasSubstr("    usage: palvenor login [username]\n"));
  EXPECT_THAT(text, HasSubstr("server.bob.acme.pvn"));  // peers still follow
}

TEST_F(ScreensTest, StatusMesh) {
  WriteDevices();
  StartDaemon(MeshDaemon(MeshConfig()));
  StatusImpl(MakeEnv(), {});
  std::string text = Take();
  testing::ExpectGolden(kGolden + "/status_mesh.txt", text);
  // Every device, peer and route row is 80 characters wide.
  std::istringstream lines(text);
  std::string line;
  int rows = 0;
  while (std::getline(lines, line)) {
    if (line.find(".pvn") != std::string::npos || line.find(" -> ") != std::string::npos) {
      EXPECT_EQ(CodePoints(line), 80u) << line;
      ++rows;
    }
  }
  EXPECT_EQ(rows, 1 + 2 + 4 + 2 + 2);
  EXPECT_THAT(text, HasSubstr("Carol's always-on … (relay host)"));
}

TEST_F(ScreensTest, StatusFindFilters) {
  StartDaemon(MeshDaemon(MeshConfig()));
  StatusImpl(MakeEnv(), {"10.1"});
  std::string text = Take();
  testing::ExpectGolden(kGolden + "/status_find.txt", text);
  EXPECT_THAT(text, Not(HasSubstr("(this device)")));
  EXPECT_THAT(text, HasSubstr("fridge.eve.acme.pvn"));
  EXPECT_THAT(text, Not(HasSubstr("server.bob.acme.pvn")));
  EXPECT_THAT(text, HasSubstr("Routes:"));
}

TEST_F(ScreensTest, StatusDaemonWithoutConfigUsesDefaults) {
  StartDaemon({{"GetAppState", Answer({{"AppState", rpc::Value::Of(Running())}})}});
  StatusImpl(MakeEnv(), {});
  std::string text = Take();
  EXPECT_THAT(text, HasSubstr("Account: not authenticated"));
  EXPECT_THAT(text, HasSubstr("*** No account information provided"));
}

TEST(ServerMarkTest, Table) {
  struct Case {
    const char* server;
    const char* mark;
  } cases[] = {
      {"", ""},
      {"https://api.palvenor.net", ""},
      {"https://app.palvenor.net/x", ""},
      {"https://stg.example", " (stg)"},
      {"https://staging.example", " (stg)"},
      {"https://stg-dev.example", " (stg)"},
      {"https://dev.example", " (dev)"},
      {"https://other.example", " (alt)"},
      {"https://STG.example", " (alt)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerMark(c.server), c.mark) << c.server;
}

// ---- about ----

std::map<std::string, rpc::Method> AboutDaemon() {
  return {{"GetAppState", Answer({{"AppState", rpc::Value::Of(Running())}})},
          {"GetPeerLastContact", Answer({{"LastContact", testing::FixedNow().Add(-42s)}})}};
}

TEST_F(ScreensTest, AboutFullScreen) {
  auto cfg = MeshConfig();
  cfg.Wireguard.Self->RelayHost = true;
  cfg.Wireguard.Self->AccessControl = true;
  cfg.SyncInterval = 120;
  cfg.Wireguard.MTU = 1500;
  cfg.LegacyWireGuard = true;
  auto me = MakePeer(cfg.NodeID, "laptop", "", "100.64.0.2", "laptop.alice.acme.pvn");
  me.NetworkGateway = true;
  cfg.Wireguard.Peers = std::vector<models::Peer>{MakePeer("x", "x", "", "", ""), me};
  WriteLocal(cfg);
  WriteDevices();
  StartDaemon(AboutDaemon());
  Config(MakeEnv(), "");
  std::string text = Take();
  testing::ExpectGolden(kGolden + "/about_full.txt", text);
  EXPECT_THAT(text, HasSubstr("         Routes: 10.20.0.0/16 -> acme.bob.server\n"
                              "               : ifconfig.me -> acme.alice.gw\n"));
  EXPECT_THAT(text, HasSubstr("      Last Sync: 42s ago\n"));
  EXPECT_THAT(text, HasSubstr("     Tunnel MTU: 1280\n"));
  EXPECT_THAT(text, HasSubstr("  Sync Interval: 120s\n"));
}

TEST_F(ScreensTest, AboutSections) {
  auto cfg = MeshConfig();
  cfg.Authenticated = false;  // shows "not authenticated" although a name is stored
  WriteLocal(cfg);
  StartDaemon(AboutDaemon());
  struct Case {
    const char* word;
    const char* golden;  // nullptr: prints nothing
  } cases[] = {{"a", "about_account.txt"},     {"n", "about_network.txt"}, {"c", "about_connection.txt"},
               {"feat", "about_features.txt"}, {"soft", "about_software.txt"}, {"accounts", nullptr},
               {"x", nullptr}};
  for (const auto& c : cases) {
    Config(MakeEnv(), c.word);
    std::string text = Take();
    if (c.golden == nullptr) {
      EXPECT_EQ(text, "") << c.word;
    } else {
      testing::ExpectGolden(kGolden + "/" + c.golden, text);
    }
  }
}

TEST_F(ScreensTest, AboutDaemonDownAndNoHub) {
  auto cfg = MeshConfig();
  WriteLocal(cfg);
  Config(MakeEnv(), "connection");
  std::string text = Take();
  // The last-contact call fails first and says why; the tunnel reads down.
  EXPECT_THAT(text, ::testing::StartsWith("dial unix "));
  EXPECT_THAT(text, HasSubstr("         Tunnel: down\n"));
  EXPECT_THAT(text, HasSubstr("      Last Sync: 0s ago\n"));

  cfg.Wireguard.Servers = std::vector<models::Peer>{};
  WriteLocal(cfg);
  Config(MakeEnv(), "c");
  text = Take();
  EXPECT_THAT(text, ::testing::StartsWith("         Tunnel: down\n"));
  EXPECT_THAT(text, Not(HasSubstr("Telemetry Host")));
  EXPECT_THAT(text, Not(HasSubstr("Last Sync")));
}

// ---- id, ida, idp ----

std::vector<rpctypes::IDCheckResult> IDResults() {
  return {{.Name = "hub1.pvn", .SecureIP = "100.64.0.1", .Response = "alive", .ElapsedMs = 12, .ConnMode = "dir",
           .TestType = "udp"},
          {.Name = "server.bob.acme.pvn", .SecureIP = "100.64.0.10", .Response = "alive", .ElapsedMs = 1234,
           .ConnMode = "rly", .TestType = "tcp"},
          {.Name = "pc.dave.acme.pvn", .SecureIP = "100.64.0.12", .Response = "offline", .ElapsedMs = -1,
           .ConnMode = "-"},
          {.Name = "a-really-long-peer-name-that-goes-on.and-on.acme.pvn", .SecureIP = "100.64.0.14",
           .Response = "-", .ElapsedMs = 5000, .ConnMode = "dir", .TestType = "udp"}};
}

TEST_F(ScreensTest, IDScreens) {
  auto stopped = IDResults();
  for (auto& r : stopped) {
    r.Response = "no tunnel";
    r.ElapsedMs = -1;
    r.ConnMode = "-";
    r.TestType = "";
  }
  bool tunnel = true;
  StartDaemon({{"RunIDChecks", [&](const rpc::Map&, rpc::Map& reply) -> Status {
                  if (tunnel) {
                    reply["IDChecks"] = rpc::Value::Of(IDResults());
                  } else {
                    reply["IDChecks"] = rpc::Value::Of(stopped);
                    reply["Reason"] = "tunnel stopped";
                  }
                  return {};
                }}});
  StatusID(MakeEnv(), "", false);
  testing::ExpectGolden(kGolden + "/id.txt", Take());
  StatusID(MakeEnv(), "", true);
  testing::ExpectGolden(kGolden + "/ida.txt", Take());
  StatusID(MakeEnv(), "HUB, nothing", true);  // case-blind, any term
  std::string text = Take();
  EXPECT_THAT(text, HasSubstr("hub1.pvn"));
  EXPECT_THAT(text, Not(HasSubstr("server.bob")));

  tunnel = false;
  StatusID(MakeEnv(), "", false);
  testing::ExpectGolden(kGolden + "/id_reason.txt", Take());
  StatusID(MakeEnv(), "", true);
  testing::ExpectGolden(kGolden + "/ida_reason.txt", Take());
}

TEST_F(ScreensTest, IDWithoutDaemon) {
  // The error is the screen's result, for standard error; nothing printed.
  auto id = StatusID(MakeEnv(), "", true);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "could not reach daemon");
  auto idp = StatusIDP(MakeEnv(), "");
  ASSERT_FALSE(idp);
  EXPECT_THAT(idp.error().text(), ::testing::StartsWith("RPC error: dial unix "));
  EXPECT_EQ(Take(), "");
}

TEST_F(ScreensTest, IDPScreen) {
  std::vector<rpctypes::IDProbeResult> results = {
      {.Name = "hub1.pvn", .ProbeOk = true, .ProbeRTT = 3, .TunnelOk = true, .TunnelRTT = 4,
       .Endpoint = "198.51.100.1:51820", .ConnMode = "ok", .Caps = "probe,peerid", .Version = "1.3.3",
       .Build = "261003.1043"},
      {.Name = "relay.carol.acme.pvn", .TunnelOk = false, .TunnelRTT = -1, .Endpoint = "198.51.100.7:40000",
       .ConnMode = "rly", .Version = "1.3.2", .ProbeSkip = "relay"},
      {.Name = "pc.dave.acme.pvn", .TunnelRTT = -1, .ConnMode = "-", .Version = "1.3.1", .Skip = "offline"},
      {.Name = "nas.bob.acme.pvn", .TunnelRTT = -1, .Endpoint = "(no endpoint)", .ConnMode = "?",
       .Version = "1.2.9"},
      {.Name = "old.bob.acme.pvn", .TunnelOk = true, .TunnelRTT = 9, .Endpoint = "198.51.100.9:1",
       .ConnMode = "ok", .Version = "1.3.0"},
  };
  bool empty = false;
  StartDaemon({{"RunProbeChecks", [&](const rpc::Map&, rpc::Map& reply) -> Status {
                  reply["ProbeChecks"] =
                      rpc::Value::Of(empty ? std::vector<rpctypes::IDProbeResult>{} : results);
                  return {};
                }}});
  StatusIDP(MakeEnv(), "");
  testing::ExpectGolden(kGolden + "/idp.txt", Take());
  empty = true;
  auto none = StatusIDP(MakeEnv(), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no results");
  EXPECT_EQ(Take(), "");
}

TEST_F(ScreensTest, IDPWrongKind) {
  StartDaemon({{"RunProbeChecks", Answer({{"ProbeChecks", "text"}})}});
  auto wrong = StatusIDP(MakeEnv(), "");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "type assertion failed (got string)");
  EXPECT_EQ(Take(), "");
}

// ---- versions ----

TEST_F(ScreensTest, InventorySortAndContacted) {
  auto cfg = MeshConfig();
  WriteLocal(cfg);
  auto peer = [](std::string id, std::string type, std::string ver, std::string build) {
    auto p = MakePeer(id, id, "", "", id + ".pvn");
    p.NodeType = std::move(type);
    p.Version = std::move(ver);
    p.Build = std::move(build);
    return p;
  };
  std::vector<models::Peer> peers = {
      peer("srv", "Server", "1.3.3", "1"),   peer("lower", "server", "1.3.0", ""), peer("m", "Mobile", "1.3.3", "2"),
      peer("ten", "Client", "1.3.10", "5"),  peer("nine", "Client", "1.3.9", "5"), peer("k", "Kestrova", "", "3"),
      peer("b59", "Client", "1.3.9", "4"),   peer("a59", "Client", "1.3.9", "4")};
  stores::PeerStateMap states;
  auto at = [&](std::string id, stores::ConnectionState s, Duration ago) {
    states[id].ConnectMethod = s;
    states[id].LastContact = testing::FixedNow().Add(-ago);
  };
  at("ten", stores::ConnectionState::Direct, 59s);
  at("nine", stores::ConnectionState::Local, 60s);
  at("b59", stores::ConnectionState::Relayed, 3599s);
  at("a59", stores::ConnectionState::RHost, 3600s);
  states["srv"].ConnectMethod = stores::ConnectionState::Dead;
  stores::AppState state = Running();
  StartDaemon({{"GetAppState", [&](const rpc::Map&, rpc::Map& r) -> Status {
                  r["AppState"] = rpc::Value::Of(state);
                  return {};
                }},
               {"GetCurrentPeers", Answer({{"Peers", rpc::Value::Of(peers)}})},
               {"GetPeersStateMap", Answer({{"PeerStateMap", rpc::Value::Of(states)}})}});
  StatusInventory(MakeEnv(), "");
  testing::ExpectGolden(kGolden + "/versions.txt", Take());

  StatusInventory(MakeEnv(), "1.3.9, M");  // case kept: "M" matches nothing
  std::string text = Take();
  EXPECT_THAT(text, HasSubstr("nine.pvn"));
  EXPECT_THAT(text, Not(HasSubstr("m.pvn")));
  EXPECT_THAT(text, Not(HasSubstr("laptop")));

  state.Tunnel = "Stopped";
  StatusInventory(MakeEnv(), "");
  text = Take();
  EXPECT_THAT(text, HasSubstr("ok      local\n"));
  EXPECT_THAT(text, Not(HasSubstr("ago")));
}

// ---- fetchers and helpers ----

// config.json is for root only: a user who cannot read it sees the daemon's
// copy. As root the reader runs in a child that drops to nobody.
TEST_F(ScreensTest, LocalConfigAsksDaemonWhenFileIsRootOnly) {
  auto cfg = MeshConfig();
  cfg.AccountID = "from-daemon";
  auto local = MeshConfig();
  local.AccountID = "from-file";
  WriteLocal(local);
  const std::string file = dir.path() + "/etc/palvenor/config.json";
  StartDaemon({{"GetConfig", Answer({{"config", models::EncodeConfigCompact(cfg)}})}});
  EXPECT_EQ(LocalConfig(MakeEnv()).AccountID, testutil::IsRoot() ? "from-file" : "from-daemon");
  if (!testutil::IsRoot()) {
    ::chmod(file.c_str(), 0);
    EXPECT_EQ(LocalConfig(MakeEnv()).AccountID, "from-daemon");
    return;
  }
  ::chmod(file.c_str(), 0600);
  for (const auto& d : {dir.path(), dir.path() + "/tmp", dir.path() + "/etc", dir.path() + "/etc/palvenor"}) {
    ::chmod(d.c_str(), 0755);
  }
  ::chmod(socket_path.c_str(), 0666);
  Env env = MakeEnv();
  EXPECT_EXIT(
      {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::_Exit(3);
        std::_Exit(LocalConfig(env).AccountID == "from-daemon" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ScreensTest, FetcherFailures) {
  StartDaemon({{"GetConfig", Answer({{"config", 5}})},
               {"GetAppState", Answer({{"AppState", "Running"}})},
               {"GetCurrentServers", Answer({{"Servers", rpc::Value::Of(MeshPeers())}})},
               {"GetCloakEndpoints", Answer({{"Endpoints", R"({"40001":"198.51.100.7:51820"})"},
                                             {"Cloaked", "not json"},
                                             {"PeerInfo", R"([{"localPort":40001}])"},
                                             {"ProxyPort", int64_t{51821}}})}});
  Env env = MakeEnv();
  auto cfg = GetConfigFromDaemon(*env.rpc);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), "invalid config response from daemon");
  auto [state, ok] = GetAppState(*env.rpc);
  EXPECT_FALSE(ok);
  EXPECT_EQ(state.Tunnel, "");
  EXPECT_EQ(GetCurrentServers(*env.rpc).size(), 4u);
  EXPECT_TRUE(GetCurrentPeers(*env.rpc).empty());  // not served
  auto cloak = GetCloakInfo(*env.rpc);
  EXPECT_EQ(cloak.endpoints.at("40001"), "198.51.100.7:51820");
  EXPECT_TRUE(cloak.cloaked.empty());
  EXPECT_EQ(cloak.peer_info.size(), 1u);
  EXPECT_EQ(cloak.proxy_port, 51821);
  EXPECT_EQ(ResolveProxyEndpoint("127.0.0.1:40001", cloak.endpoints), "198.51.100.7:51820");
  EXPECT_EQ(ResolveProxyEndpoint("127.0.0.1:40002", cloak.endpoints), "127.0.0.1:40002");
  EXPECT_EQ(ResolveProxyEndpoint("198.51.100.9:5", cloak.endpoints), "198.51.100.9:5");
  EXPECT_EQ(ResolveProxyEndpoint("127.0.0.1:1", {{"1", "localhost:77"}}), "127.0.0.1:77");
}

using EP = std::pair<std::string, std::string>;

TEST(DisplayTest, CountIECAndSelfEndpoint) {
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {{0, "0B"}, {1023, "1023B"}, {1024, "1.0K"}, {1536, "1.5K"}, {1048576, "1.0M"},
               {int64_t{5} << 40, "5.0T"}};
  for (const auto& c : cases) EXPECT_EQ(CountIEC(c.n), c.text) << c.n;
  EXPECT_EQ(SelfEndpointAndProxy(51821, 51820, {"198.51.100.1:5"}), (EP{"0.0.0.0:51820", ""}));
  EXPECT_EQ(SelfEndpointAndProxy(51821, 51820, {"198.51.100.1:5", "127.0.0.1:40001"}),
            (EP{"0.0.0.0:51821", "lo:51820"}));
  EXPECT_EQ(SelfEndpointAndProxy(0, 51820, {"127.0.0.1:40001"}),
            (EP{"0.0.0.0:51820", "lo:51820"}));
  EXPECT_EQ(GetIfIP("lo").value_or("x"), "127.0.0.1");
  EXPECT_EQ(GetIfIP("no-such-if0").value_or("x"), "");
}

TEST(TextTest, PaddingCountsCharacters) {
  EXPECT_EQ(PadRight("Büro", 6), "Büro  ");
  EXPECT_EQ(PadLeft("…", 3), "  …");
  EXPECT_EQ(PadLeft("toolong", 3), "toolong");
  EXPECT_EQ(CutBytes("abcdef", 4), "abc…");
  EXPECT_EQ(CutBytes("abcd", 4), "abcd");
  EXPECT_EQ(CutBytes("abü", 3), "ab…");  // never half a character
}

}  // namespace
}  // namespace palvenor::screens
