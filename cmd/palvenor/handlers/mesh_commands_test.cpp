#include "cmd/palvenor/handlers/mesh_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/handlers/wg_test_mesh.h"
#include "cmd/palvenor/screens/test_support.h"
#include "cmd/palvenor/screens/wg_views.h"
#include "intern/client/routes.h"

namespace palvenor::handlers {
namespace {

using ::testing::HasSubstr;

constexpr const char* kMethods[] = {"GetLocalEndpoint", "SetListenPort", "SetACL",       "SetAccessControl",
                                    "UpdateRoutes",     "AddRoute",      "RemoveRoute",  "EnableRoute",
                                    "DisableRoute",     "VDevAdd",       "VDevRemove",   "VDevList",
                                    "ScanNetwork",      "VDevConvert",   "GetConfig",    "GetCloakEndpoints",
                                    "GetCurrentPeers",  "GetCurrentServers", "GetPeersStateMap"};

// A stand-in daemon on a real socket: every method answers from the reply
// (or error) the test set for it and records the arguments of its last call.
class MeshWordsTest : public ::testing::Test, public screens::testing::ScreenFixture {
 protected:
  // The command line's parts, with this test's stand-ins.
  CommandParts parts;
  // The WireGuard views' devices when a test sets them (else the host's).
  screens::WGDevices wg_devices;
  // Sets up the parts without starting a daemon or writing a configuration file; each test or
  // derived fixture does that when it wants them, which leaves room for tests with the daemon
  // down.
  MeshWordsTest() {
    InstallMeshCommands();
    parts.screen_env = [this] {
      auto env = MakeEnv();
      // Records the length and returns at once, so a test can check the exact waits without
      // spending the time.
      env.sleep = [this](Duration d) {
        std::lock_guard lock(mu);
        slept.push_back(d);
      };
      env.colour = colour;
      // Read for each new environment, like colour above, so a test may set either one after
      // construction.
      if (wg_devices) env.wg_devices = wg_devices;
      return env;
    };
    // The address shown as the next hop in the router hint.
    parts.default_address = [] { return std::string("192.168.8.10"); };
    // The machine running the commands. Its account "acme" is also the suffix of the peer IDs and
    // of the wildcard rule "all.acme" used below.
    cfg.NodeID = "me.acme";
    cfg.NodeName = "me";
    cfg.AccountID = "acme";
  }

  void StartStandIn() {
    std::map<std::string, rpc::Method> methods;
    for (const char* name : kMethods) {
      // The name is copied into the lambda, since the method is called long after the loop has
      // ended.
      methods[name] = [this, n = std::string(name)](const rpc::Map& args, rpc::Map& out) -> Status {
        std::lock_guard lock(mu);
        sent[n] = args;
        // Counted before the error check, so a call answered with an error counts as well.
        ++calls;
        // A set error wins over a set reply and stays in force until the test replaces it;
        // Forget() does not clear it.
        if (auto e = errors.find(n); e != errors.end()) return Fail(e->second);
        // A method without a set reply succeeds with an empty one.
        out = replies[n];
        return {};
      };
    }
    StartDaemon(std::move(methods));
  }
  // Commands read the file and not cfg, so this must be called again after each change to cfg that
  // a command should see.
  void WriteConfig() { testutil::WriteFile(dir.path() + "/etc/palvenor/config.json", models::EncodeConfigFile(cfg)); }
  // Replaces the method's whole reply; it is then given to every later call until it is set again.
  void Reply(const std::string& method, rpc::Map reply) {
    std::lock_guard lock(mu);
    replies[method] = std::move(reply);
  }
  // Returns null when the method was not called or the key was not sent. The pointer leads into
  // sent, so it must not be used after Forget() or after another call of the same method.
  const rpc::Value* Arg(const std::string& method, const std::string& key) {
    std::lock_guard lock(mu);
    auto it = sent.find(method);
    return it == sent.end() ? nullptr : rpc::Find(it->second, key);
  }
  std::string TextArg(const std::string& method, const std::string& key) {
    const rpc::Value* v = Arg(method, key);
    return v != nullptr && v->AsString() != nullptr ? *v->AsString() : "<none>";
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Clears the recorded arguments and the count but leaves replies, errors and sleeps, so a table
  // of cases can start each row fresh without setting the daemon up again.
  void Forget() {
    std::lock_guard lock(mu);
    sent.clear();
    calls = 0;
  }

  models::Config cfg;
  // Guards the maps, the counter and the sleeps, which the daemon's methods use as well as the
  // test. It is not recursive: a test must release it before running a command.
  std::mutex mu;
  std::map<std::string, rpc::Map> sent;
  std::map<std::string, rpc::Map> replies;
  std::map<std::string, std::string> errors;
  std::vector<Duration> slept;
  int calls = 0;
  bool colour = true;  // as on a terminal (wg1 colours)
};

// Builds a peer with the three fields these tests need; gateway marks one that routes may go
// through.
models::Peer P(std::string id, std::string ip, bool gateway = false) {
  models::Peer p;
  p.NodeID = std::move(id);
  p.SecureIP = std::move(ip);
  p.NetworkGateway = gateway;
  return p;
}

// ---- listen port ----

TEST_F(MeshWordsTest, ListenPortShowAndSet) {
  struct Case {
    std::vector<std::string> words;
    rpc::Map reply;
    std::string out;
  };
  // A fractional port is cut, not rounded: 40001.9 gives 40001. Port 0 falls back to the port in
  // the endpoint, but the bracketed IPv6 endpoint and a port sent as text both show as
  // auto-assigned. In the set rows an empty ListenPort reads as "auto", and Changed decides
  // whether the restart line appears.
  const std::vector<Case> cases = {
      {{"lport"}, {{"PublicPort", 51820}, {"AutoAssigned", true}}, "Listen port: 51820 (auto-assigned)\n"},
      {{"wgport"}, {{"PublicPort", 40001.9}}, "Listen port: 40001\n"},
      {{"lport"}, {{"PublicPort", 0}, {"Endpoint", "192.168.1.5:40000"}}, "Listen port: 40000\n"},
      {{"lport"}, {{"Endpoint", "[fd00::1]:40000"}}, "Listen port: auto-assigned\n"},
      {{"lport"}, {{"PublicPort", "51820"}}, "Listen port: auto-assigned\n"},
      {{"lport", "auto"}, {{"ListenPort", ""}, {"Changed", true}},
       "Listen port set to: auto\nTunnel restarting in background...\n"},
      {{"lport", " 51820 "}, {{"ListenPort", "51820"}, {"Changed", false}}, "Listen port set to: 51820\n"},
  };
  // The daemon stopped: the show form prints what it knows, then fails
  // with the line that the agent is not running.
  auto shown = RouteCommand(parts, {"lport"}, true);
  // The show form does both: it prints an "unknown" line and also fails, so the exit status tells
  // a script what the text tells a person.
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().text(), AgentNotRunningText(parts));
  EXPECT_EQ(Take(), "Listen port: unknown (daemon not running)\n");
  auto down = RouteCommand(parts, {"lport", "1"}, true);
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().text(), ::testing::StartsWith("setting listen port: "));

  StartStandIn();
  for (const auto& c : cases) {
    // A second word makes it the set form, which calls another method and so needs its reply set
    // there.
    const bool set = c.words.size() > 1;
    Reply(set ? "SetListenPort" : "GetLocalEndpoint", c.reply);
    ASSERT_TRUE(RouteCommand(parts, c.words, true)) << c.words.back();
    EXPECT_EQ(Take(), c.out) << c.words.back();
    // " 51820 " goes out as "51820": the blanks are trimmed before the call.
    if (set) EXPECT_EQ(TextArg("SetListenPort", "ListenPort"), c.words[1] == "auto" ? "auto" : "51820");
  }
  errors["SetListenPort"] = "error setting listen port: invalid port 'x'";
  auto bad = RouteCommand(parts, {"lport", "x"}, true);
  ASSERT_FALSE(bad);
  // The agent's text already says what failed: said once.
  EXPECT_EQ(bad.error().text(), "error setting listen port: invalid port 'x'");
  // This text does not name the failed step, so the command puts "setting listen port: " in front;
  // the earlier one did and was left alone.
  errors["SetListenPort"] = "UDP port busy";
  auto busy = RouteCommand(parts, {"lport", "51820"}, true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "setting listen port: UDP port busy");
}

// ---- access control ----

class ACLTest : public MeshWordsTest {
 protected:
  // The peer list includes this machine's own ID, me.acme, which must not show up in any listing
  // or in a list sent to the daemon. Two carol nodes share the group rule "carol.acme". The file
  // is written after cfg is complete, as the commands read the rules from it.
  ACLTest() {
    cfg.Wireguard.Peers = std::vector<models::Peer>{P("me.acme", "10.0.0.1"), P("alice.acme", "10.0.0.10"),
                                                    P("bob.acme", "10.0.0.9"), P("carol.acme.pc", "10.0.0.11"),
                                                    P("carol.acme.tv", "10.0.0.12")};
    cfg.Wireguard.Self = models::Self{};
    // The account wildcard grants device access, carol's group network
    // access, and bob has both of his own.
    cfg.Wireguard.Self->ACL = models::ACL{{.ID = "all.acme", .Device = true, .Network = false},
                                          {.ID = "carol.acme", .Device = false, .Network = true},
                                          {.ID = "bob.acme", .Device = true, .Network = true}};
    WriteConfig();
    StartStandIn();
  }
  // The list sent to the daemon as "id:DN" items ("-" for an off flag).
  std::string SentACL() {
    const rpc::Value* v = Arg("SetACL", "ACL");
    if (v == nullptr) return "<none>";
    const auto* list = v->As<models::ACL>();
    if (list == nullptr) return "<not an ACL: " + v->TypeName() + ">";
    std::string out;
    for (const auto& e : *list) {
      out += (out.empty() ? "" : " ") + e.ID + ":" + (e.Device ? "D" : "-") + (e.Network ? "N" : "-");
    }
    return out;
  }
};

// The closest rule replaces the wildcard and does not add to it: alice has no rule of her own and
// gets device access from "all.acme", while carol's nodes get the network access of "carol.acme"
// and no device access.
TEST_F(ACLTest, ShowsTheEffectiveState) {
  ASSERT_TRUE(RouteCommand(parts, {"acl"}, true));
  EXPECT_EQ(Take(),
            "Peer                      Device   Network\n"
            "alice.acme                yes      -      \n"
            "bob.acme                  yes      yes    \n"
            "carol.acme.pc             -        yes    \n"
            "carol.acme.tv             -        yes    \n");
  // Keeps the peers that have network access; alice has device access alone and drops out.
  ASSERT_TRUE(RouteCommand(parts, {"acl", "show", "network"}, true));
  EXPECT_THAT(Take(), ::testing::AllOf(HasSubstr("bob.acme"), HasSubstr("carol.acme.tv"),
                                       ::testing::Not(HasSubstr("alice"))));
  // The long word by itself reports whether the feature is on, while a bare "acl" prints the
  // table.
  ASSERT_TRUE(RouteCommand(parts, {"accesscontrol"}, true));
  EXPECT_EQ(Take(), "Access control: disabled\n");
  // "ex" is a prefix that is long enough to pick one sub-command.
  ASSERT_TRUE(RouteCommand(parts, {"acl", "ex"}, true));
  EXPECT_EQ(Take(), "alice.acme bob.acme carol.acme.pc carol.acme.tv\n");
  ASSERT_TRUE(RouteCommand(parts, {"acl", "ip"}, true));
  EXPECT_EQ(Take(), "10.0.0.10 10.0.0.11 10.0.0.12 10.0.0.9\n");
  ASSERT_TRUE(RouteCommand(parts, {"acl", "foo"}, true));
  EXPECT_THAT(Take(), ::testing::StartsWith("Access control management commands:\n\n"));
  // All the forms above, the help for an unknown word included, work from the local file.
  EXPECT_EQ(Calls(), 0);
}

TEST_F(ACLTest, VerbAlgebra) {
  struct Case {
    std::vector<std::string> words;
    std::string sent;
    std::string out;
  };
  // "set" replaces a peer's flags (bob DN with device becomes D-), "add" joins them (carol.acme.pc
  // -N plus device becomes DN) and "remove" takes flags away, dropping the peer once none is left.
  // Without a scope both flags are meant. Repeated names count once: "bob,bob.acme, bob" is
  // reported as one peer.
  const std::vector<Case> cases = {
      {{"set", "bob", "device"}, "alice.acme:D- bob.acme:D- carol.acme.pc:-N carol.acme.tv:-N",
       "Set bob.acme (device only)\n"},
      {{"add", "carol.acme.pc", "DEVICE"}, "alice.acme:D- bob.acme:DN carol.acme.pc:DN carol.acme.tv:-N",
       "Added carol.acme.pc (device only)\n"},
      {{"rem", "alice"}, "bob.acme:DN carol.acme.pc:-N carol.acme.tv:-N", "Removed alice.acme\n"},
      {{"remove", "bob", "device"}, "alice.acme:D- bob.acme:-N carol.acme.pc:-N carol.acme.tv:-N",
       "Removed bob.acme (device only)\n"},
      {{"del", "alice", "network"}, "alice.acme:D- bob.acme:DN carol.acme.pc:-N carol.acme.tv:-N",
       "Removed alice.acme (network only)\n"},
      {{"set", "all", "network"}, "alice.acme:-N bob.acme:-N carol.acme.pc:-N carol.acme.tv:-N",
       "Set all peers (network only)\n"},
      {{"set", "all,all.acme", " network , device "},
       "alice.acme:DN bob.acme:DN carol.acme.pc:DN carol.acme.tv:DN", "Set all peers\n"},
      {{"add", "bob,bob.acme, bob", "network"}, "alice.acme:D- bob.acme:DN carol.acme.pc:-N carol.acme.tv:-N",
       "Added bob.acme (network only)\n"},
      {{"add", "alice,carol.acme.tv"}, "alice.acme:DN bob.acme:DN carol.acme.pc:-N carol.acme.tv:DN",
       "Added alice.acme, carol.acme.tv\n"},
      {{"remove", "all"}, "", "Removed all peers\n"},
      {{"reset"}, "alice.acme:DN bob.acme:DN carol.acme.pc:DN carol.acme.tv:DN",
       "ACL reset (all peers granted device + network)\n"},
      {{"clear"}, "", "ACL cleared (no peer access)\n"},
  };
  for (const auto& c : cases) {
    // Without this, SentACL() could show the list of the row before when a command sent nothing.
    Forget();
    std::vector<std::string> words = {"acl"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto st = RouteCommand(parts, words, true);
    ASSERT_TRUE(st) << c.words[0] << ": " << st.error().text();
    EXPECT_EQ(SentACL(), c.sent) << c.words[0] << " " << (c.words.size() > 1 ? c.words[1] : "");
    EXPECT_EQ(Take(), c.out);
  }
}

// Every mistake in the words must be found before the daemon is asked, so that a half-understood
// rule is never stored.
TEST_F(ACLTest, ErrorsSendNothing) {
  // The scope is checked before the peers: "nobody" with "devices" is reported for its scope. A
  // lone comma is an empty scope or an empty peer list, depending on its place. Bare "carol" names
  // no peer, because the nodes are carol.acme.pc and carol.acme.tv, whereas "bob" is enough for
  // bob.acme.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"set"}, "usage: palvenor acl set <peer|all|comma-list> [device|network|both]"},
      {{"add"}, "usage: palvenor acl add <peer|all|comma-list> [device|network|both]"},
      {{"rm"}, "usage: palvenor acl remove <peer|all|comma-list> [device|network|both]"},
      {{"set", "bob", ","}, "scope must include device or network"},
      {{"set", "nobody", "devices"}, "unknown scope \"devices\" (expected device, network, both, or device,network)"},
      {{"set", "all,bob"}, "'all' cannot be combined with specific peers; use 'all' alone or list peers explicitly"},
      {{"add", "bob.other"},
       "'bob.other' is not a peer in this account (use 'palvenor status' to list peers; 'all' for the wildcard)"},
      {{"add", " carol "},
       "'carol' is not a peer in this account (use 'palvenor status' to list peers; 'all' for the wildcard)"},
      {{"set", " , "}, "no peers specified"},
      {{"reset", "x", "y"},
       "acl reset takes no arguments (got \"x y\"); use 'acl set <peers> <flags>' to target specific peers"},
      {{"clear", "x"},
       "acl clear takes no arguments (got \"x\"); use 'acl remove <peers> <flags>' to target specific peers"},
      {{"show", "devices"}, "unknown scope \"devices\" (expected device, network, both, or device,network)"},
  };
  for (const auto& [args, want] : cases) {
    std::vector<std::string> words = {"accesscontrol"};
    words.insert(words.end(), args.begin(), args.end());
    auto st = RouteCommand(parts, words, true);
    ASSERT_FALSE(st) << args[0];
    EXPECT_EQ(st.error().text(), want);
  }
  EXPECT_EQ(Calls(), 0);
  // Each of these is a prefix of more than one sub-command; the empty word is a prefix of them
  // all. The command reports the choice and does not pick one.
  for (const char* word : {"s", "o", ""}) {
    auto st = RouteCommand(parts, {"acl", word}, true);
    ASSERT_FALSE(st) << word;
    EXPECT_THAT(st.error().text(), ::testing::StartsWith(fmt::format("ambiguous subcommand '{}': could be ", word)));
  }
  // From here the words are valid and the daemon is what fails, so its text appears behind the
  // command's own prefix.
  errors["SetACL"] = "boom";
  auto st = RouteCommand(parts, {"acl", "clear"}, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to update ACL: boom");
}

// Exact words and synonyms lead to the same call; the flag must arrive as a boolean, since
// AsBool() on other types would not compare equal.
TEST_F(ACLTest, EnableAndDisable) {
  ASSERT_TRUE(RouteCommand(parts, {"acl", "on"}, true));
  EXPECT_EQ(Arg("SetAccessControl", "Enabled")->AsBool(), true);
  EXPECT_EQ(Take(), "Access control: enabled\n");
  ASSERT_TRUE(RouteCommand(parts, {"acl", "disable"}, true));
  EXPECT_EQ(Arg("SetAccessControl", "Enabled")->AsBool(), false);
  EXPECT_EQ(Take(), "Access control: disabled\n");
}

// No daemon is started, so both forms must work from the file alone. The table prints a
// placeholder when the account has no peers, while the plain name list prints nothing at all.
TEST_F(MeshWordsTest, ACLWithoutPeers) {
  WriteConfig();
  ASSERT_TRUE(RouteCommand(parts, {"acl", "show", "network"}, true));
  EXPECT_EQ(Take(), "(no peers in account)\n");
  ASSERT_TRUE(RouteCommand(parts, {"acl", "expanded"}, true));
  EXPECT_EQ(Take(), "");
}

// ---- routes ----

class RoutesTest : public MeshWordsTest {
 protected:
  // Two of the three peers are gateways, and vm1.acme is the default one. The first route names
  // its gateway by the short form "vm2" and has two resolved addresses; the second is disabled and
  // has neither a gateway nor addresses, so the listing must cope with both shapes.
  RoutesTest() {
    cfg.Wireguard.Peers = std::vector<models::Peer>{P("laptop.acme", "10.0.0.2"), P("vm1.acme", "10.0.0.3", true),
                                                    P("vm2.acme.lab", "10.0.0.4", true)};
    cfg.Routes.Enabled = true;
    cfg.Routes.Gateway = "vm1.acme";
    cfg.Routes.Routes = std::vector<models::Route>{
        {.Dest = "www.example.com", .Gateway = "vm2", .ResolvedIPs = std::vector<std::string>{"93.184.216.34/32",
                                                                                              "93.184.216.35/32"},
         .Enabled = true},
        {.Dest = "10.20.0.0/16", .Gateway = "", .ResolvedIPs = std::nullopt, .Enabled = false},
    };
    WriteConfig();
    StartStandIn();
  }
};

TEST_F(RoutesTest, ListGolden) {
  ASSERT_TRUE(RouteCommand(parts, {"routes"}, true));
  const std::string screen = Take();
  screens::testing::ExpectGolden(std::string(HANDLERS_TESTDATA) + "/routes_list.txt", screen);
  // Sub-commands ignore case, and "ls" gives the same screen as no word at all.
  ASSERT_TRUE(RouteCommand(parts, {"routes", "LS"}, true));
  EXPECT_EQ(Take(), screen);
  // Shows that the command reads the file anew each time: the same process now prints the emptied
  // record.
  cfg.Routes = models::Routes{.Enabled = false, .Gateway = "", .Routes = std::vector<models::Route>{}};
  WriteConfig();
  ASSERT_TRUE(RouteCommand(parts, {"routes", "show"}, true));
  EXPECT_EQ(Take(), "Routes feature: disabled\nNo routes configured\n");
}

TEST_F(RoutesTest, SubWords) {
  struct Case {
    std::vector<std::string> words;
    std::string method;  // the daemon call made, "" for none
    std::string out;
  };
  // "disable" alone switches the whole feature off through UpdateRoutes, but with a destination it
  // changes one route. "all" is special in lower case alone: "ALL" is taken as a destination. An
  // add without a gateway uses the default, vm1.acme, and "vm2.acme.lab.x" is accepted because it
  // extends a known gateway's ID by a dotted part.
  const std::vector<Case> cases = {
      {{"ON"}, "UpdateRoutes", "Routes enabled\n"},
      {{"of"}, "UpdateRoutes", "Routes disabled\n"},
      {{"disable"}, "UpdateRoutes", "Routes disabled\n"},
      {{"en", "all"}, "EnableRoute", "Enabled all routes\n"},
      {{"enable", "ALL"}, "EnableRoute", "Enabled route: ALL\n"},
      {{"disable", "www.example.com"}, "DisableRoute", "Disabled route: www.example.com\n"},
      {{"rm", "www.example.com"}, "RemoveRoute", "Removed route: www.example.com\n"},
      {{"r", "x"}, "RemoveRoute", "Removed route: x\n"},
      {{"set", "www.example.org", "vm1"}, "AddRoute", "Route set: www.example.org via vm1\n"},
      {{"a", "www.example.org"}, "AddRoute", "Route set: www.example.org via vm1.acme\n"},
      {{"cl"}, "UpdateRoutes", "Cleared all routes\n"},
      {{"g"}, "", "Gateway: vm1.acme\n"},
      {{"gateway", "list"}, "", "Available: vm1.acme, vm2.acme.lab\n"},
      {{"gateway", "vm2.acme.lab.x"}, "UpdateRoutes", "Set default gateway: vm2.acme.lab.x\n"},
      {{"gateway", "clear"}, "UpdateRoutes", "Cleared default gateway\n"},
      {{"foo"}, "", "Route management commands:\n\n"},
  };
  for (const auto& c : cases) {
    Forget();
    std::vector<std::string> words = {"routes"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto st = RouteCommand(parts, words, true);
    ASSERT_TRUE(st) << c.words[0] << ": " << st.error().text();
    const std::string out = Take();
    if (c.words[0] == "foo") {
      EXPECT_THAT(out, ::testing::StartsWith(c.out));
    } else {
      EXPECT_EQ(out, c.out) << c.words[0];
    }
    // Exactly one call, or none for the forms that just show something; a second call would mean
    // that a change was sent twice or in parts.
    EXPECT_EQ(Calls(), c.method.empty() ? 0 : 1) << c.words[0];
    // UpdateRoutes carries the whole record, while the calls for a single route carry its
    // destination.
    if (!c.method.empty()) EXPECT_NE(Arg(c.method, c.method == "UpdateRoutes" ? "Routes" : "Dest"), nullptr);
  }
  // What the record-changing forms send.
  Forget();
  ASSERT_TRUE(RouteCommand(parts, {"routes", "cl"}, true));
  const auto* cleared = Arg("UpdateRoutes", "Routes")->As<models::Routes>();
  ASSERT_NE(cleared, nullptr);
  // Clearing does more than remove the routes: it also switches the feature off and drops the
  // default gateway. The list is sent as present but empty.
  EXPECT_EQ(*cleared, (models::Routes{.Enabled = false, .Gateway = "", .Routes = std::vector<models::Route>{}}));
  ASSERT_TRUE(RouteCommand(parts, {"routes", "gateway", "vm2"}, true));
  const auto* moved = Arg("UpdateRoutes", "Routes")->As<models::Routes>();
  ASSERT_NE(moved, nullptr);
  // UpdateRoutes replaces the record, so changing the gateway has to send the rest back unchanged:
  // still enabled, still two routes.
  EXPECT_EQ(moved->Gateway, "vm2");
  EXPECT_TRUE(moved->Enabled);
  EXPECT_EQ(moved->Routes->size(), 2u);
  ASSERT_TRUE(RouteCommand(parts, {"routes", "add", "www.example.org", "vm2"}, true));
  // The gateway goes out as typed, not as the full ID vm2.acme.lab that it matched.
  EXPECT_EQ(TextArg("AddRoute", "Gateway"), "vm2");
  EXPECT_EQ(TextArg("AddRoute", "Dest"), "www.example.org");
}

TEST_F(RoutesTest, ErrorsAndAmbiguity) {
  // The message lists the candidates and shows the word in lower case ("S" becomes 's'). After
  // "gateway" case does matter: "LIST" is looked up as a node name and fails, where "list" would
  // print the gateways.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"o"}, "ambiguous route subcommand 'o': could be off, on"},
      {{"d"}, "ambiguous route subcommand 'd': could be delete, disable"},
      {{"S"}, "ambiguous route subcommand 's': could be set, show"},
      {{"add"}, "usage: palvenor routes add <dest> <gateway>"},
      {{"remove"}, "usage: palvenor routes remove <dest>"},
      {{"add", "x", "vm3"}, "unknown gateway 'vm3' (available: vm1.acme, vm2.acme.lab)"},
      {{"gateway", "LIST"}, "unknown gateway 'LIST' (available: vm1.acme, vm2.acme.lab)"},
  };
  for (const auto& [args, want] : cases) {
    std::vector<std::string> words = {"routes"};
    words.insert(words.end(), args.begin(), args.end());
    auto st = RouteCommand(parts, words, true);
    ASSERT_FALSE(st) << args[0];
    EXPECT_EQ(st.error().text(), want);
  }
  EXPECT_EQ(Calls(), 0);
  errors["EnableRoute"] = "route for 'ALL' not found";
  // Here "ALL" reaches the daemon as a destination, and the daemon's refusal comes back with the
  // command's prefix.
  auto st = RouteCommand(parts, {"routes", "enable", "ALL"}, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to enable route: route for 'ALL' not found");

  // Without gateway peers.
  cfg.Wireguard.Peers = std::vector<models::Peer>{P("laptop.acme", "10.0.0.2")};
  cfg.Routes.Gateway = "";
  WriteConfig();
  st = RouteCommand(parts, {"routes", "add", "x", "vm1"}, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no gateways available");
  st = RouteCommand(parts, {"routes", "add", "x"}, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no gateway available - use 'palvenor routes gateway <node>' to set one");
  ASSERT_TRUE(RouteCommand(parts, {"routes", "gateway"}, true));
  EXPECT_EQ(Take(), "Gateway: (none)\n");
  ASSERT_TRUE(RouteCommand(parts, {"routes", "gateway", "list"}, true));
  EXPECT_EQ(Take(), "Available: (none)\n");
}

TEST(GatewayMatchTest, Rules) {
  // A name matches when it equals the ID or when one continues the other at a dot: "vm1" and
  // "vm1.acme.x" both match "vm1.acme". A cut inside a part ("vm", "vm1.ac") does not, the
  // comparison is case-sensitive, and an empty name matches nothing.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"vm1", "vm1.acme", true},       {"vm1.acme", "vm1.acme", true},  {"vm1.acme.x", "vm1.acme", true},
      {"vm", "vm1.acme", false},       {"vm1.ac", "vm1.acme", false},   {"VM1", "vm1.acme", false},
      {"vm1acme", "vm1.acme", false},  {"", "vm1.acme", false},
  };
  for (const auto& [name, id, want] : cases) EXPECT_EQ(client::GatewayMatches(name, id), want) << name << " " << id;
}

// ---- virtual devices ----

TEST(VDeviceNameTest, Rules) {
  // 63 bytes is the last length allowed. Hyphens may stand inside a name but not at either end,
  // and underscores and dots are refused. "Cam" fails because the check expects a name that was
  // lower-cased beforehand.
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(63, 'a'), true}, {std::string(64, 'a'), false}, {"a", true},     {"front-cam", true},
      {"front_cam", false},         {"-cam", false},                {"cam-", false}, {"", false},
      {"Cam", false},               {"cam.1", false},               {"9", true},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(ValidVDeviceName(name), ok) << name;
}

TEST_F(MeshWordsTest, VDeviceAddChecksTheName) {
  StartStandIn();
  // Lower-casing does not rescue these: "Front_Cam" still holds an underscore. An empty name that
  // was typed is an error, unlike a name left out, which is accepted further down.
  for (const auto& name : {std::string("Front_Cam"), std::string("-cam"), std::string(64, 'a'), std::string()}) {
    auto st = RouteCommand(parts, {"vdevices", "add", "192.168.8.20", name}, true);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().text(), "invalid hostname: must be lowercase alphanumeric with hyphens, max 63 chars");
  }
  EXPECT_EQ(Calls(), 0);
  // The name is lower-cased before it is checked and sent, so 63 capitals pass.
  ASSERT_TRUE(RouteCommand(parts, {"vdevice", "add", "192.168.8.20", std::string(63, 'A')}, true));
  EXPECT_EQ(TextArg("VDevAdd", "Name"), std::string(63, 'a'));
  // A single word is the target, even when it looks like a name; the name and description are sent
  // empty.
  ASSERT_TRUE(RouteCommand(parts, {"vdevices", "add", "cam1"}, true));
  EXPECT_EQ(TextArg("VDevAdd", "TargetIP"), "cam1");
  EXPECT_EQ(TextArg("VDevAdd", "Name"), "");
  EXPECT_EQ(TextArg("VDevAdd", "Description"), "");
}

// Waits until a new device is 5 s old before showing its DNS name, and prints the router hint for
// created devices but not for updated ones.
TEST_F(MeshWordsTest, VDeviceAddWaitsForDNSAndShowsTheRouterHint) {
  // The network in the router hint comes from this field.
  cfg.Wireguard.Network = "100.64.0.0/10";
  WriteConfig();
  StartStandIn();
  const Time now = screens::testing::FixedNow();
  rpc::Map reply = {{"Name", "cam1"},       {"SecureIP", "100.64.0.20"}, {"TargetIP", "192.168.8.20"},
                    {"FQDN", "cam1.me.acme.palvenor.net"}, {"MAC", "aa:bb:cc:dd:ee:ff"}, {"Ports", "80,554"},
                    {"Updated", false}};
  struct Case {
    std::string created_at;
    bool updated;
    std::vector<Duration> slept;
  };
  // The wait is 5 s less the device's age: created 1 s ago gives 4 s, 4.5 s ago gives 500 ms, and
  // 10 s ago gives none. A year-1, unreadable or empty time gives no wait. The updated flag varies
  // separately, as it has no influence on the waiting.
  const std::vector<Case> cases = {
      {now.Add(-std::chrono::seconds(1)).RFC3339(), false, {std::chrono::seconds(4)}},
      {now.Add(-std::chrono::milliseconds(4500)).RFC3339(), true, {std::chrono::milliseconds(500)}},
      {now.Add(-std::chrono::seconds(10)).RFC3339(), false, {}},
      {"0001-01-01T00:00:00Z", true, {}},
      {"yesterday", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    reply["CreatedAt"] = c.created_at;
    reply["Updated"] = c.updated;
    Reply("VDevAdd", reply);
    {
      // The sleeps would otherwise add up over the rows.
      std::lock_guard lock(mu);
      slept.clear();
    }
    ASSERT_TRUE(RouteCommand(parts, {"vdevices", "add", "192.168.8.20", "Cam1", "Front door"}, true));
    // "Publishing DNS..." appears only when there is a wait, and before the FQDN line, so the name
    // is shown once the wait is over.
    std::string want = std::string(c.updated ? "Virtual device updated:\n" : "Virtual device created:\n") +
                       "      Name: cam1\n"
                       "  SecureIP: 100.64.0.20\n"
                       "  TargetIP: 192.168.8.20\n"
                       "       MAC: aa:bb:cc:dd:ee:ff\n"
                       "Description: Front door\n" +
                       (c.slept.empty() ? "" : "Publishing DNS...\n") +
                       "      FQDN: cam1.me.acme.palvenor.net\n"
                       "     Ports: 80,554\n" +
                       (c.updated ? ""
                                  : "\nFor this device to reach the mesh, add a route on your router:\n"
                                    "  ip route add 100.64.0.0/10 via 192.168.8.10\n");
    EXPECT_EQ(Take(), want) << c.created_at;
    // Taken after the command has finished and released at the end of the row, before the next
    // Reply() locks the same mutex.
    std::lock_guard lock(mu);
    EXPECT_EQ(slept, c.slept) << c.created_at;
  }
  EXPECT_EQ(TextArg("VDevAdd", "Name"), "cam1");
  EXPECT_EQ(TextArg("VDevAdd", "Description"), "Front door");

  // The usage text ends in the hint; without a default address the hint
  // line is left out.
  ASSERT_TRUE(RouteCommand(parts, {"vdevices", "x"}, true));
  EXPECT_THAT(Take(), ::testing::EndsWith("For virtual devices to reach the mesh, add a route on your router:\n"
                                          "  ip route add 100.64.0.0/10 via 192.168.8.10\n"));
  // The parts are read when a command runs, so the change applies at once. The heading of the hint
  // stays; just the line that needs the address goes.
  parts.default_address = [] { return std::string(); };
  ASSERT_TRUE(RouteCommand(parts, {"vdevices", "help"}, true));
  EXPECT_THAT(Take(), ::testing::EndsWith("add a route on your router:\n"));
}

TEST_F(MeshWordsTest, VDeviceScanGolden) {
  StartStandIn();
  rpc::List devices;
  devices.push_back(rpc::Map{{"IP", "192.168.8.1"}, {"MAC", "aa:bb:cc:00:00:01"},
                             {"Vendor", "Twenty Byte Vendor X"}, {"Hostname", "Living Room_TV"}, {"IsOnvif", false}});
  // A device without a host name or an IsOnvif flag, next to a full one, so the table has to fill
  // in missing fields.
  devices.push_back(rpc::Map{{"IP", "10.1.2.3"}, {"MAC", "aa:bb:cc:00:00:02"}, {"Vendor", "Acme"}});
  // An item that is not a map at all; the command must still succeed.
  devices.push_back(rpc::Value("not a device"));
  Reply("ScanNetwork", {{"Success", true}, {"Subnet", "192.168.8.0/24"}, {"Devices", devices}});
  ASSERT_TRUE(RouteCommand(parts, {"vdevices", "scan", "192.168.8.0/24"}, true));
  screens::testing::ExpectGolden(std::string(HANDLERS_TESTDATA) + "/vdevices_scan.txt", Take());
  EXPECT_EQ(TextArg("ScanNetwork", "Subnet"), "192.168.8.0/24");

  // The call itself succeeds and the reply reports the failure, so the command has to check
  // Success as well as the call. The progress line is already out by then.
  Reply("ScanNetwork", {{"Success", false}, {"Error", "no scan for you"}});
  auto st = RouteCommand(parts, {"vdevices", "sc"}, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "scan failed: no scan for you");
  EXPECT_EQ(Take(), "Scanning network for devices...\n");
  Reply("ScanNetwork", {{"Success", true}, {"Devices", rpc::List{}}});
  ASSERT_TRUE(RouteCommand(parts, {"vdevices", "scan"}, true));
  EXPECT_EQ(Take(), "Scanning network for devices...\nNo devices found.\n");
  // Without a subnet word the argument is sent empty, which leaves the choice to the daemon.
  EXPECT_EQ(TextArg("ScanNetwork", "Subnet"), "");
}

TEST_F(MeshWordsTest, VDeviceListRemoveConvert) {
  StartStandIn();
  rpc::List devices;
  devices.push_back(rpc::Map{{"Name", "cam1"}, {"SecureIP", "100.64.0.20"}, {"TargetIP", "192.168.8.20"},
                             {"FQDN", "cam1.x"}, {"Description", "Front"}, {"Enabled", true}});
  // Enabled is text here, not a boolean, and does not count as enabled, hence "(pending)". The
  // missing FQDN and description leave their columns blank, and the remarks follow one another.
  devices.push_back(rpc::Map{{"Name", "printer"}, {"SecureIP", "100.64.0.21"}, {"TargetIP", "192.168.8.21"},
                             {"Enabled", "true"}, {"NotResponding", true}});
  Reply("VDevList", {{"Devices", devices}});
  ASSERT_TRUE(RouteCommand(parts, {"vdevices"}, true));
  EXPECT_EQ(Take(),
            "Name          SecureIP         TargetIP         FQDN                                      Description\n"
            "cam1          100.64.0.20      192.168.8.20     cam1.x                                    Front\n"
            "printer       100.64.0.21      192.168.8.21                                               "
            "(pending) (not responding)\n");
  // A reply without a Devices key reads as an empty list, not as an error.
  Reply("VDevList", {});
  ASSERT_TRUE(RouteCommand(parts, {"vdevices", "ls"}, true));
  EXPECT_EQ(Take(), "No virtual devices configured.\nUse 'palvenor vdevices add <ip> <name>' to add one.\n");

  Reply("VDevRemove", {{"Name", "cam1"}});
  ASSERT_TRUE(RouteCommand(parts, {"vdevices", "rm", "Cam1"}, true));
  // The name is lower-cased as it is on adding, so a device can be removed under the spelling it
  // was added with.
  EXPECT_EQ(TextArg("VDevRemove", "Name"), "cam1");
  EXPECT_EQ(Take(),
            "Virtual device 'cam1' removed.\nNAT rules will be removed on next sync.\n"
            "DNS record will be cleaned up by server.\n");
  errors["VDevRemove"] = "virtual device 'x' not found";
  auto st = RouteCommand(parts, {"vdevices", "del", "x"}, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "removing virtual device: virtual device 'x' not found");

  // No agent converts port forwards: said at once, nothing sent.
  Reply("VDevConvert", {{"Converted", 1.0}});
  const int before = Calls();
  auto convert = RouteCommand(parts, {"vdevices", "convert"}, true);
  ASSERT_FALSE(convert);
  EXPECT_EQ(convert.error().text(), "this agent does not support converting virtual devices");
  EXPECT_EQ(Take(), "");
  EXPECT_EQ(Calls(), before);
  auto amb = RouteCommand(parts, {"vdevices", ""}, true);
  ASSERT_FALSE(amb);
  EXPECT_THAT(amb.error().text(), ::testing::StartsWith("ambiguous vdevice subcommand '': could be "));
}

// ---- proxy table ----

class ProxyTest : public MeshWordsTest {
 protected:
  // The configuration for this table comes from the daemon's GetConfig reply, as encoded text, and
  // not from the file; WriteConfig() is not called. One peer has a full DNS name and the other a
  // bare one with a capital, so the test covers both forms.
  ProxyTest() {
    cfg.Wireguard.Self = models::Self{};
    cfg.Wireguard.Self->Cloak = true;
    models::Peer beta;
    beta.GUID = "guid-beta";
    beta.PrivateDNS = "beta.acme.palvenor.net";
    models::Peer alpha;
    alpha.GUID = "guid-alpha";
    alpha.PrivateDNS = "Alpha";
    cfg.Wireguard.Peers = std::vector<models::Peer>{beta, alpha};
    StartStandIn();
    Reply("GetConfig", {{"config", models::EncodeConfigCompact(cfg)}});
  }
};

TEST_F(ProxyTest, TableGoldens) {
  // The four entries differ in what is known: two GUIDs belong to peers in the configuration,
  // "guid-gamma" does not, and the last entry has neither GUID nor name. The ages run from 0s to
  // over two hours.
  const std::string info =
      R"([{"localPort":40001,"endpoint":"198.51.100.7:51820","guid":"guid-beta","name":"beta","cloaked":true,"registered":true,"lastSeen":"5s"},)"
      R"({"localPort":40002,"endpoint":"198.51.100.8:51820","guid":"guid-alpha","name":"alpha","cloaked":false,"registered":false,"lastSeen":"1m5s"},)"
      R"({"localPort":40003,"endpoint":"203.0.113.9:4000","guid":"guid-gamma","name":"gamma","cloaked":false,"registered":true,"lastSeen":"0s"},)"
      R"({"localPort":40004,"endpoint":"203.0.113.10:4000","cloaked":false,"registered":false,"lastSeen":"2h0m0s"}])";
  // PeerInfo and Endpoints are JSON text inside string values, so the command has to parse them
  // itself.
  Reply("GetCloakEndpoints", {{"PeerInfo", info}, {"Endpoints", R"({"40001":"198.51.100.7:51820"})"}, {"ProxyPort", 51820}});
  ASSERT_TRUE(RouteCommand(parts, {"proxy"}, true));
  screens::testing::ExpectGolden(std::string(HANDLERS_TESTDATA) + "/proxy_table.txt", Take());
  // "198.51.100" occurs in the endpoints of the first two entries; the empty word in front of it
  // must not match everything.
  ASSERT_TRUE(RouteCommand(parts, {"proxy", "", "198.51.100"}, true));
  screens::testing::ExpectGolden(std::string(HANDLERS_TESTDATA) + "/proxy_filtered.txt", Take());
  // A filter that matches nothing still prints the heading and a count of zero, and it is not a
  // failure.
  ASSERT_TRUE(RouteCommand(parts, {"proxy", "nothing-matches"}, true));
  EXPECT_EQ(Take(),
            "me - cloak: true  ProxyPort: 51820\n\n"
            "Name  RemoteEndpoint                WGPort      Cloak  Type  LastSeen    GUID\n"
            "\n0 entries\n");

  // Without PeerInfo, just the map from local port to endpoint is left to build the table from.
  Reply("GetCloakEndpoints", {{"Endpoints", R"({"40001":"198.51.100.7:51820","40002":"198.51.100.8:51820"})"},
                              {"ProxyPort", 51820}});
  ASSERT_TRUE(RouteCommand(parts, {"proxy", "zzz"}, true));
  screens::testing::ExpectGolden(std::string(HANDLERS_TESTDATA) + "/proxy_endpoints.txt", Take());

  // With neither PeerInfo nor Endpoints the proxy is reported as not running, and the command
  // still succeeds.
  Reply("GetCloakEndpoints", {{"ProxyPort", 0}});
  ASSERT_TRUE(RouteCommand(parts, {"proxy"}, true));
  EXPECT_EQ(Take(), "me - cloak: true  ProxyPort: 0\n\nProxy not running (no endpoint data)\n");

  // The configuration must arrive as text; a number is reported as an invalid response.
  Reply("GetConfig", {{"config", 5}});
  auto st = RouteCommand(parts, {"proxy"}, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "getting config: invalid config response from daemon");
}

// ---- WireGuard views without a device ----

TEST_F(MeshWordsTest, WireGuardViewsWithoutDevices) {
  // A default Result is a success holding an empty list, so this stands for a host without
  // interfaces and not for a failed query.
  wg_devices = [] { return Result<std::vector<wireguard::Device>>(); };
  for (const char* word : {"wg", "wgw", "wg1", "wgf", "wga", "wgk"}) {
    ASSERT_TRUE(RouteCommand(parts, {word}, true)) << word;
    EXPECT_EQ(Take(), "No WireGuard interfaces found\n") << word;
  }
}

TEST_F(MeshWordsTest, WireGuardOpenFailureEndsWithStatusOne) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  wg_devices = 
      [] { return Result<std::vector<wireguard::Device>>(Fail("wireguard control: permission denied")); };
  // The command ends the process itself, so it runs in a child process; the pattern is matched
  // against the child's standard error and asks for one log line with date and time and nothing
  // else.
  EXPECT_EXIT((void)RouteCommand(parts, {"wga", "x"}, true), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} wireguard control: permission denied\n$");
  EXPECT_EQ(Take(), "");
}

// The mesh's device as the control layer would list it, with a handshake
// and traffic on the first peer, and a second device without peers.
std::vector<wireguard::Device> MeshDevices(Time now) {
  wireguard::Device dev;
  dev.name = "pwg0";
  dev.private_key = testing::TestKey('1');
  // Derived from the private key, so the pair belongs together as on a real device.
  dev.public_key = *dev.private_key.PublicKey();
  dev.listen_port = 51999;
  for (const auto& p : testing::MeshDeviceConfig().peers) {
    wireguard::DevicePeer live;
    live.public_key = p.public_key;
    // A configured peer without an endpoint keeps the default value, which gives the views a peer
    // with no known address.
    if (p.endpoint) live.endpoint = *p.endpoint;
    live.persistent_keepalive = p.persistent_keepalive.value_or(std::chrono::seconds(0));
    live.allowed_ips = p.allowed_ips;
    dev.peers.push_back(live);
  }
  // 3723 s shows as 1h2m3s, 1536 bytes as 1.5K and 1048576 bytes as 1.0M; the test with the daemon
  // down checks these texts.
  dev.peers[0].last_handshake = now.Add(-std::chrono::seconds(3723));
  dev.peers[0].receive_bytes = 1536;
  dev.peers[0].transmit_bytes = 1048576;
  // Not a whole number of seconds, so the views have to round it.
  dev.peers[1].last_handshake = now.Add(-std::chrono::milliseconds(8600));
  wireguard::Device empty;
  empty.name = "pwg1";
  empty.private_key = testing::TestKey('2');
  empty.public_key = *empty.private_key.PublicKey();
  empty.listen_port = 51998;
  return {dev, empty};
}

class WGViewTest : public MeshWordsTest {
 protected:
  WGViewTest() {
    StartDaemon(testing::MeshDaemon());
    wg_devices = 
        [] { return Result<std::vector<wireguard::Device>>(MeshDevices(screens::testing::FixedNow())); };
  }
  std::string Run(std::vector<std::string> words) {
    auto st = RouteCommand(parts, words, true);
    // EXPECT and not ASSERT, because the fatal form cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(st) << words[0];
    return Take();
  }
};

TEST_F(WGViewTest, Goldens) {
  for (const char* word : {"wg", "wg1", "wgf", "wga", "wgk"}) {
    screens::testing::ExpectGolden(fmt::format("{}/{}_views.txt", HANDLERS_TESTDATA, word), Run({word}));
  }
  // The two words are compared with each other, so "wgw" needs no golden file of its own.
  EXPECT_EQ(Run({"wgw"}), Run({"wg"}));
}

// No terminal, or NO_COLOR: wg1 is the same text without its colour codes.
TEST_F(WGViewTest, Wg1WithoutColour) {
  std::string coloured = Run({"wg1"});
  colour = false;
  std::string plain = Run({"wg1"});
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  std::string stripped;
  for (size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      // Jumps to the 'm' that ends the colour code; the loop's increment then steps past it.
      i = coloured.find('m', i);
      continue;
    }
    stripped += coloured[i];
  }
  EXPECT_EQ(plain, stripped);
}

TEST_F(WGViewTest, OrderCutAndProxyEndpoint) {
  // Hub first, then byte order of the names; the 37-byte name cut to 35
  // bytes and "…"; the proxied peer shown at its real address.
  const std::string wg = Run({"wg"});
  const std::vector<std::string> order = {"hub.eu1", "alpha.", "beta.", "long-peer", "zeta."};
  size_t at = 0;
  for (const auto& name : order) {
    // Each search begins where the previous name was found, so a name that exists but comes too
    // early is not found and the test fails.
    size_t next = wg.find(name, at);
    ASSERT_NE(next, std::string::npos) << name;
    at = next;
  }
  EXPECT_THAT(wg, HasSubstr("\n" + testing::LongName().substr(0, 35) + "…  100.64.0.6 "));
  EXPECT_THAT(wg, ::testing::Not(HasSubstr(testing::LongName())));
  // The device lists this peer at a loopback address of the local proxy. The view shows its real
  // address, and the proxy's port 40001 moves to the "lo:" column.
  EXPECT_THAT(wg, HasSubstr("198.51.100.7:51820      lo:40001"));
  // The first listed peer stays first in wg1 and wgk; the others sort
  // without the hub rule.
  for (const char* word : {"wg1", "wgk"}) {
    const std::string out = Run({word});
    const std::vector<std::string> fixed = {"zeta.", "alpha.", "beta.", "hub.eu1", "long-peer"};
    // Each view is searched from its beginning.
    at = 0;
    for (const auto& name : fixed) {
      size_t next = out.find(name, at);
      ASSERT_NE(next, std::string::npos) << word << " " << name;
      at = next;
    }
  }
}

TEST_F(WGViewTest, Filters) {
  // Counts how many of the five peers appear in the text; each find result adds 0 or 1.
  auto peers_shown = [](const std::string& out) {
    int n = 0;
    for (const char* name : {"zeta.", "beta.", "alpha.", "hub.eu1", "long-peer"}) n += out.find(name) != std::string::npos;
    return n;
  };
  // Terms match the name, the tunnel address or the raw endpoint text.
  EXPECT_EQ(peers_shown(Run({"wg", "hub", "100.64.0.3"})), 2);
  // A lone comma is a filter that matches no peer, not the lack of a filter; this computer's own
  // line is printed regardless.
  EXPECT_EQ(peers_shown(Run({"wg", ","})), 0);
  EXPECT_THAT(Run({"wg", ","}), HasSubstr("(this computer)"));
  // The real endpoint behind the proxy is not what the filter sees.
  EXPECT_EQ(peers_shown(Run({"wgf", "198.51.100.7"})), 0);
  // The proxied peer is found by the loopback address that the device reports, although the view
  // prints another one.
  EXPECT_EQ(peers_shown(Run({"wgf", "127.0.0.128"})), 1);
  EXPECT_EQ(peers_shown(Run({"wg", "<nil>"})), 1);
  EXPECT_EQ(peers_shown(Run({"wga", "<nil>"})), 0);
  EXPECT_EQ(peers_shown(Run({"wga", "0.0.0.0:0"})), 1);
  EXPECT_EQ(peers_shown(Run({"wg1", "alpha"})), 1);
}

TEST_F(MeshWordsTest, WireGuardViewWithTheDaemonDown) {
  // No daemon: names, addresses and states stay empty, the loopback
  // endpoint unresolved; the configuration comes from the local copy.
  cfg = testing::MeshConfig();
  WriteConfig();
  wg_devices = 
      [] { return Result<std::vector<wireguard::Device>>(MeshDevices(screens::testing::FixedNow())); };
  ASSERT_TRUE(RouteCommand(parts, {"wg"}, true));
  const std::string out = Take();
  EXPECT_THAT(out, HasSubstr("me.acme.pv.io  100.64.0.1       0.0.0.0:51999           lo:51999   (this computer)\n"));
  EXPECT_THAT(out, HasSubstr("127.0.0.128:40001       lo:40001   1h2m3s    1.5K    1.0M       ?\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("zeta")));
}

TEST(WireGuardTextTest, HandshakeAge) {
  const Time now = Time::FromCivil(2026, 3, 14, 12, 0, 0);
  // Ages are rounded to whole seconds: 400 ms gives 0s and 1500 ms gives 2s. Hours are the largest
  // unit, so 180001 s is 50h0m1s and not two days. A handshake 5 s in the future, as after a clock
  // change, gives a negative age.
  const std::vector<std::pair<Duration, std::string>> cases = {
      {std::chrono::seconds(9), "9s"},          {std::chrono::seconds(240), "4m0s"},
      {std::chrono::seconds(3723), "1h2m3s"},   {std::chrono::seconds(50 * 3600 + 1), "50h0m1s"},
      {std::chrono::milliseconds(400), "0s"},   {std::chrono::milliseconds(1500), "2s"},
      {std::chrono::seconds(-5), "-5s"},
  };
  for (const auto& [age, want] : cases) EXPECT_EQ(screens::HandshakeAge(now, now.Add(-age)), want);
  // A zero time means that no handshake was recorded, and prints a dash instead of a huge age.
  EXPECT_EQ(screens::HandshakeAge(now, Time()), "-");
}

}  // namespace
}  // namespace palvenor::handlers
