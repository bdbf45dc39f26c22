// Several agents form a mesh against the stand-in central service: every
// node's pwg0 gets its tunnel address, the hub and the other nodes as peers
// and a real handshake with the hub; the stand-in's changes (a node dropped,
// a node added, a terminate command) reach every node.
#include <signal.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_testing.h"

namespace palvenor::e2e {
namespace {

using Json = nlohmann::json;
constexpr auto kInterval = 5s;  // the seeded sync interval (TestOptions)
// The agent's second pass comes 15 s after its first, whatever the interval.
constexpr auto kSecondPass = 15s;

// Every gap of every node, for the failure message.
std::string Gaps(const Mesh& mesh) {
  std::string out;
  for (const auto& n : mesh.nodes()) {
    if (n->agent <= 0) continue;
    for (const auto& g : mesh.Missing(*n, mesh.Inspect(*n))) out += n->name + ": " + g + "\n";
  }
  return out;
}

bool MeshComplete(const Mesh& mesh) {
  for (const auto& n : mesh.nodes()) {
    if (n->agent > 0 && !mesh.Missing(*n, mesh.Inspect(*n)).empty()) return false;
  }
  return true;
}

// Sync passes a node's agent has finished, from its output.
int FinishedPasses(const Node& n) {
  std::string out = testutil::ReadFile(n.log_file);
  int count = 0;
  for (size_t p = out.find("] sync - complete - "); p != std::string::npos; p = out.find("] sync - complete - ", p + 1)) {
    ++count;
  }
  return count;
}

// Starts agents on new nodes with these names.
void StartNodes(Mesh& mesh, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto node = mesh.AddNode(name);
    ASSERT_TRUE(node) << node.error().text();
    ASSERT_TRUE(mesh.StartAgent(**node));
  }
}

// The stand-in's registry by GUID.
std::map<std::string, Json> Registry(const Mesh& mesh) {
  std::map<std::string, Json> out;
  auto nodes = mesh.Control("GET", "/sim/nodes");
  if (!nodes) return out;
  for (const auto& n : *nodes) out[n.value("GUID", "")] = n;
  return out;
}

TEST(MeshTest, ThreeNodesFormAMeshWithTheHubWithinThirtySeconds) {
  PALVENOR_REQUIRE_ROOT();
  auto mesh = StartMesh("mesh3");
  if (!mesh) return;
  ASSERT_NO_FATAL_FAILURE(StartNodes(*mesh, {"alpha", "bravo", "charlie"}));
  ASSERT_TRUE(Mesh::WaitFor([&] { return MeshComplete(*mesh); }, 30s)) << Gaps(*mesh) << AllLogs(*mesh);

  auto registry = Registry(*mesh);
  ASSERT_EQ(registry.size(), 3u);
  for (const auto& n : mesh->nodes()) {
    SCOPED_TRACE(n->name);
    const Json& self = registry[n->guid];
    EXPECT_EQ(self.value("Name", ""), n->name);  // named after its host name
    EXPECT_EQ(self.value("PublicKey", ""), n->public_key);
    WgView v = mesh->Inspect(*n);
    EXPECT_TRUE(v.up);
    EXPECT_EQ(v.public_key, n->public_key);
    std::string tunnel = self.value("SecureIP", "");
    EXPECT_TRUE(std::any_of(v.addresses.begin(), v.addresses.end(),
                            [&](const std::string& a) { return a.starts_with(tunnel + "/"); }))
        << tunnel << " not on pwg0: " << fmt::format("{}", fmt::join(v.addresses, ","));

    // Exactly the hub and the two other nodes, with their keys, each with an
    // endpoint.
    std::set<std::string> want = {mesh->hub_public_key()}, got;
    for (const auto& other : mesh->nodes()) {
      if (other != n) want.insert(other->public_key);
    }
    for (const auto& p : v.peers) got.insert(p.public_key);
    EXPECT_EQ(got, want);
    const WgPeer* hub = v.Peer(mesh->hub_public_key());
    ASSERT_NE(hub, nullptr);
    // WireGuard reaches a peer either at its announced endpoint or, while
    // the node's connection proxy runs, at the proxy's loopback endpoint.
    auto via_proxy = [](const std::string& ep) { return ep.starts_with("127.0.0.128:"); };
    EXPECT_TRUE(hub->endpoint == Mesh::kHubEndpoint || via_proxy(hub->endpoint)) << hub->endpoint;
    EXPECT_GT(hub->latest_handshake, 0);
    for (const auto& other : mesh->nodes()) {
      if (other == n) continue;
      const WgPeer* p = v.Peer(other->public_key);
      ASSERT_NE(p, nullptr) << other->name;
      std::string announced = registry[other->guid].value("Endpoint", "");
      EXPECT_TRUE(p->endpoint == announced || via_proxy(p->endpoint)) << other->name << ": " << p->endpoint;
    }
  }
  // Every agent owns its firewall tables, and WireGuard's internal port
  // behind the proxy is in the set that closes it to the underlay.
  for (const auto& n : mesh->nodes()) {
    SCOPED_TRACE(n->name);
    auto tables = n->box->Run({"nft", "list", "tables"});
    ASSERT_TRUE(tables);
    EXPECT_NE(tables->out.find("table ip palvenor_filter\n"), std::string::npos) << tables->out;
    EXPECT_NE(tables->out.find("table ip palvenor_nat\n"), std::string::npos) << tables->out;
    EXPECT_NE(tables->out.find("table ip palvenor_forward\n"), std::string::npos) << tables->out;
    auto port = n->box->Run({"wg", "show", "pwg0", "listen-port"});
    auto set = n->box->Run({"nft", "list", "set", "ip", "palvenor_filter", "wg_internal_ports"});
    ASSERT_TRUE(port && set);
    std::string listen = port->out.substr(0, port->out.find('\n'));
    EXPECT_NE(set->out.find(fmt::format("elements = {{ {} }}", listen)), std::string::npos)
        << "WireGuard on " << listen << ", set: " << set->out;
  }
  // The hub saw every node's handshake too.
  WgView hub = mesh->HubView();
  for (const auto& n : mesh->nodes()) {
    const WgPeer* p = hub.Peer(n->public_key);
    ASSERT_NE(p, nullptr) << n->name;
    EXPECT_GT(p->latest_handshake, 0) << n->name;
  }

  // The command line inside a node reads its daemon: the status screen lists
  // the other nodes and marks this device as reaching the hub; about names
  // the hub it last heard from.
  const Node& a = *mesh->nodes().front();
  auto stored = Json::parse(testutil::ReadFile(a.box->HostPath("/etc/palvenor/config.json")), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  const auto& wg = stored["Wireguard"];
  ASSERT_TRUE(wg["Servers"].is_array() && !wg["Servers"].empty()) << wg.dump();
  const std::string hub_dns = wg["Servers"][0].value("PrivateDNS", "");
  ASSERT_FALSE(hub_dns.empty());
  auto status = a.box->Run({PALVENOR_EXE, "status"}, 30s);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->exit_code, 0) << status->err;
  EXPECT_NE(status->out.find("Agent: Running"), std::string::npos) << status->out;
  EXPECT_NE(status->out.find("Tunnels: Running"), std::string::npos) << status->out;
  EXPECT_NE(status->out.find(" (this device)"), std::string::npos) << status->out;
  EXPECT_NE(status->out.find(wg.value("PrivateDNS", "?") + "     ok\n"), std::string::npos) << status->out;
  for (const auto& n : mesh->nodes()) {
    if (n.get() == &a) continue;
    EXPECT_NE(status->out.find(" " + n->name + "."), std::string::npos) << n->name << " missing:\n" << status->out;
  }
  auto about = a.box->Run({PALVENOR_EXE, "about", "connection"}, 30s);
  ASSERT_TRUE(about) << about.error().text();
  EXPECT_NE(about->out.find(" Telemetry Host: " + hub_dns + "\n"), std::string::npos) << about->out;
  EXPECT_NE(about->out.find("         Tunnel: up\n"), std::string::npos) << about->out;
}

// The command line's mesh words inside a node go through its daemon: `wg`
// shows the other node at its real underlay address even while WireGuard
// talks to it through the proxy's loopback endpoint; a route set with
// `routes add` is stored by the daemon and outlasts the next download; an
// `acl set` is stored and pushed to the central service as one
// update_fields command.
TEST(MeshTest, CommandLineWordsRoundTripThroughTheDaemon) {
  PALVENOR_REQUIRE_ROOT();
  auto mesh = StartMesh("words");
  if (!mesh) return;
  auto added_a = mesh->AddNode("alpha");
  auto added_b = mesh->AddNode("bravo");
  ASSERT_TRUE(added_a && added_b);
  Node& a = **added_a;
  Node& b = **added_b;
  // bravo is a network gateway of the account before it first reports.
  ASSERT_TRUE(mesh->Control("POST", "/sim/nodes", {{"GUID", b.guid}, {"Name", "bravo"}, {"NetworkGateway", true}}));
  ASSERT_TRUE(mesh->StartAgent(a));
  ASSERT_TRUE(mesh->StartAgent(b));
  ASSERT_TRUE(Mesh::WaitFor([&] { return MeshComplete(*mesh); }, 30s)) << Gaps(*mesh) << AllLogs(*mesh);
  ASSERT_TRUE(Mesh::WaitFor([&] { return FinishedPasses(a) >= 1; }, 60s)) << AllLogs(*mesh);

  // wg: bravo's row carries the address it announced, never the loopback.
  const std::string announced = Registry(*mesh)[b.guid].value("Endpoint", "");
  ASSERT_FALSE(announced.empty());
  auto wg = mesh->RunPalvenor(a, {"wg"});
  ASSERT_TRUE(wg) << wg.error().text();
  EXPECT_EQ(wg->exit_code, 0) << wg->err;
  EXPECT_NE(wg->out.find(announced), std::string::npos) << "bravo at " << announced << ":\n" << wg->out;
  EXPECT_EQ(wg->out.find("127.0.0.128"), std::string::npos) << wg->out;

  // routes: set through the daemon, listed, and still there after a pass
  // that downloaded the configuration again.
  auto add = mesh->RunPalvenor(a, {"routes", "add", "10.99.0.0/24", "bravo"});
  ASSERT_TRUE(add) << add.error().text();
  EXPECT_EQ(add->exit_code, 0) << add->out << add->err;
  EXPECT_EQ(add->out, "Route set: 10.99.0.0/24 via bravo\n");
  const int passes = FinishedPasses(a);
  ASSERT_TRUE(Mesh::WaitFor([&] { return FinishedPasses(a) > passes; }, 30s)) << mesh->LogTail(a);
  auto listed = mesh->RunPalvenor(a, {"routes", "list"});
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->exit_code, 0) << listed->err;
  EXPECT_NE(listed->out.find("Routes feature: enabled\n"), std::string::npos) << listed->out;
  EXPECT_NE(listed->out.find("10.99.0.0/24"), std::string::npos) << listed->out;
  EXPECT_NE(listed->out.find(b.name + "."), std::string::npos) << listed->out;

  // acl: stored by the daemon and pushed as one update_fields command.
  ASSERT_TRUE(mesh->Control("POST", "/sim/requests/clear"));
  auto set = mesh->RunPalvenor(a, {"acl", "set", "bravo", "device"});
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->exit_code, 0) << set->out << set->err;
  auto shown = mesh->RunPalvenor(a, {"acl", "show"});
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_EQ(shown->exit_code, 0) << shown->err;
  EXPECT_NE(shown->out.find(b.name + "."), std::string::npos) << shown->out;
  Json pushed;
  ASSERT_TRUE(Mesh::WaitFor(
      [&] {
        auto requests = mesh->Control("GET", "/sim/requests");
        if (!requests) return false;
        for (const auto& r : *requests) {
          if (r.value("Path", "") != "/api/client/command") continue;
          pushed = r["Body"];
          return true;
        }
        return false;
      },
      15s))
      << mesh->LogTail(a);
  EXPECT_EQ(pushed.value("command", ""), "update_fields") << pushed.dump();
  ASSERT_TRUE(pushed["fields"].is_object()) << pushed.dump();
  EXPECT_TRUE(pushed["fields"].contains("acl")) << pushed.dump();
}

TEST(MeshTest, DroppedNodeLeavesEveryPwg0AndANewNodeJoinsWithinOneInterval) {
  PALVENOR_REQUIRE_ROOT();
  auto mesh = StartMesh("meshchg");
  if (!mesh) return;
  ASSERT_NO_FATAL_FAILURE(StartNodes(*mesh, {"alpha", "bravo", "charlie"}));
  ASSERT_TRUE(Mesh::WaitFor([&] { return MeshComplete(*mesh); }, 30s)) << Gaps(*mesh) << AllLogs(*mesh);
  Node& a = *mesh->node("alpha");
  Node& b = *mesh->node("bravo");
  Node& c = *mesh->node("charlie");
  // The mesh is often complete while the first passes still test their
  // peers; a peer that goes away then keeps such a pass busy with its
  // retries, and the second pass comes only a fixed gap after the first
  // ends. From the second pass on, passes come one interval apart: wait for
  // it, so the bound below measures the interval.
  ASSERT_TRUE(Mesh::WaitFor([&] { return FinishedPasses(a) >= 2 && FinishedPasses(b) >= 2; },
                            kSecondPass + 30s))
      << AllLogs(*mesh);

  // The machine goes away and the account forgets it.
  EXPECT_EQ(mesh->StopAgent(c), 0) << mesh->LogTail(c);
  ASSERT_TRUE(mesh->Control("POST", "/sim/nodes/remove", {{"GUID", c.guid}}));
  auto gone = [&](const Node& n) { return mesh->Inspect(n).Peer(c.public_key) == nullptr; };
  EXPECT_TRUE(Mesh::WaitFor([&] { return gone(a) && gone(b); }, 2 * kInterval + 5s))
      << "charlie is still a peer" << AllLogs(*mesh);

  ASSERT_NO_FATAL_FAILURE(StartNodes(*mesh, {"delta"}));
  Node& d = *mesh->node("delta");
  // From the moment the stand-in knows delta, the others take at most one
  // interval (plus the pass itself) to add it.
  ASSERT_TRUE(Mesh::WaitFor(
      [&] {
        auto r = Registry(*mesh);
        return r.count(d.guid) != 0 && !r[d.guid].value("PublicKey", "").empty();
      },
      20s))
      << mesh->LogTail(d);
  auto has_d = [&](const Node& n) { return mesh->Inspect(n).Peer(d.public_key) != nullptr; };
  EXPECT_TRUE(Mesh::WaitFor([&] { return has_d(a) && has_d(b); }, kInterval + 5s)) << Gaps(*mesh) << AllLogs(*mesh);
  EXPECT_TRUE(Mesh::WaitFor([&] { return MeshComplete(*mesh); }, 30s)) << Gaps(*mesh) << AllLogs(*mesh);
  EXPECT_EQ(mesh->Inspect(d).Peer(c.public_key), nullptr);
}

TEST(MeshTest, TerminateFromTheServerClearsTheTokenAndStopsTheTunnel) {
  PALVENOR_REQUIRE_ROOT();
  auto mesh = StartMesh("meshterm");
  if (!mesh) return;
  ASSERT_NO_FATAL_FAILURE(StartNodes(*mesh, {"alpha"}));
  Node& a = *mesh->node("alpha");
  ASSERT_TRUE(Mesh::WaitFor([&] { return MeshComplete(*mesh); }, 30s)) << Gaps(*mesh) << AllLogs(*mesh);

  ASSERT_TRUE(mesh->Control("POST", "/sim/terminate", {{"GUID", a.guid}}));
  auto accepted = [&] {
    auto reqs = mesh->Control("GET", "/sim/requests");
    if (!reqs) return false;
    for (const auto& r : *reqs) {
      if (r.value("Path", "").find("/api/client/terminate-accepted") != std::string::npos &&
          r.value("Status", 0) == 200) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(Mesh::WaitFor(accepted, kSecondPass + kInterval + 5s)) << mesh->LogTail(a);
  auto stored = Json::parse(testutil::ReadFile(a.box->HostPath("/etc/palvenor/config.json")), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored.value("AuthToken", "?"), "");
  EXPECT_TRUE(Mesh::WaitFor([&] { return !mesh->Inspect(a).exists; }, 2 * kInterval + 5s))
      << "the tunnel outlived the terminate" << mesh->LogTail(a);
  EXPECT_TRUE(mesh->AgentRunning(a));  // the agent waits for a new login
}

// The stand-in's hub stops answering (SIGSTOP: its TCP connections stay
// open, nothing comes back, not even pongs) for longer than the agents'
// silence bound of 40 s. Every node notices, and reconnects once the hub
// resumes; the tunnel between the nodes carries traffic all the while.
TEST(MeshTest, StoppedHubIsNoticedAndReconnectedWhileTunnelsCarryTraffic) {
  PALVENOR_REQUIRE_ROOT();
  constexpr auto kSilenceBound = 40s;
  auto mesh = StartMesh("hubstop");
  if (!mesh) return;
  ASSERT_NO_FATAL_FAILURE(StartNodes(*mesh, {"alpha", "bravo"}));
  ASSERT_TRUE(Mesh::WaitFor([&] { return MeshComplete(*mesh); }, 30s)) << Gaps(*mesh) << AllLogs(*mesh);
  Node& a = *mesh->node("alpha");
  Node& b = *mesh->node("bravo");
  auto registry = Registry(*mesh);
  const std::string from = registry[a.guid].value("SecureIP", "");
  const std::string to = registry[b.guid].value("SecureIP", "");
  const std::string a_id = registry[a.guid].value("SignalID", "");
  const std::string b_id = registry[b.guid].value("SignalID", "");
  ASSERT_FALSE(from.empty() || to.empty() || a_id.empty() || b_id.empty());
  auto tunnel_ping = [&] {
    auto r = a.box->Run({"ping", "-n", "-q", "-c", "2", "-i", "0.2", "-W", "2", "-I", from, to}, 10s);
    return r && r->exit_code == 0;
  };
  ASSERT_TRUE(Mesh::WaitFor(tunnel_ping, 20s)) << AllLogs(*mesh);
  // A node's logins at the hub so far.
  auto logins = [&](const std::string& node_id) {
    int n = 0;
    auto frames = mesh->Control("GET", "/sim/hub/frames");
    if (!frames) return -1;
    for (const auto& f : *frames) {
      if (f.value("Outcome", "") == "auth-ok" && f.value("From", "") == node_id) ++n;
    }
    return n;
  };
  ASSERT_TRUE(Mesh::WaitFor([&] { return logins(a_id) >= 1 && logins(b_id) >= 1; }, 30s)) << AllLogs(*mesh);
  const int before_a = logins(a_id), before_b = logins(b_id);

  const pid_t sim = mesh->central_sim();
  ASSERT_GT(sim, 0);
  ASSERT_EQ(::kill(sim, SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  int rounds = 0, failed = 0;
  while (std::chrono::steady_clock::now() - stopped < kSilenceBound + 10s) {
    ++rounds;
    if (!tunnel_ping()) ++failed;
    std::this_thread::sleep_for(2s);
  }
  const bool lost_a = testutil::ReadFile(a.log_file).find("Nothing from the hub for") != std::string::npos;
  const bool lost_b = testutil::ReadFile(b.log_file).find("Nothing from the hub for") != std::string::npos;
  ASSERT_EQ(::kill(sim, SIGCONT), 0);
  EXPECT_EQ(failed, 0) << failed << " of " << rounds << " ping rounds across the tunnel failed while the hub was stopped";
  EXPECT_TRUE(lost_a) << mesh->LogTail(a);
  EXPECT_TRUE(lost_b) << mesh->LogTail(b);
  // A new login of each node (attempts made while the hub was stopped never
  // got as far as the login message), and both connected.
  auto reconnected = [&] {
    auto hub = mesh->Control("GET", "/sim/hub");
    if (!hub) return false;
    auto ids = (*hub)["Connected"];
    auto has = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    return has(a_id) && has(b_id) && logins(a_id) > before_a && logins(b_id) > before_b;
  };
  EXPECT_TRUE(Mesh::WaitFor(reconnected, 75s)) << AllLogs(*mesh);
  EXPECT_TRUE(tunnel_ping()) << AllLogs(*mesh);
}

// What scripts/demo runs: the whole mesh once, exit status 0 only after
// every node's handshake with the hub and pings between every pair of nodes
// across the tunnel, nothing left behind.
TEST(MeshTest, DemoOnceBringsTheMeshUpAndTearsItDown) {
  PALVENOR_REQUIRE_ROOT();
  system::ProcessRunner runner;
  auto run = runner.Run({.argv = {E2E_MESH_EXE, "--once", "--tag", "demotest", "--timeout", "40"}, .timeout = 120s});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 0) << run->combined();
  for (const char* name : {"alpha", "bravo", "charlie", "hub-1"}) {
    EXPECT_NE(run->out.find(name), std::string::npos) << run->out;
  }
  // One line per ordered pair of nodes, each answered across the tunnel.
  size_t answered = 0;
  for (size_t at = run->out.find("ok: 3/3 answered"); at != std::string::npos;
       at = run->out.find("ok: 3/3 answered", at + 1)) {
    ++answered;
  }
  EXPECT_EQ(answered, 6u) << run->out;
  EXPECT_NE(run->out.find("pings: all 6 pairs answered across the tunnel"), std::string::npos) << run->out;
  EXPECT_TRUE(LeftoverNamespaces("demotest").empty());
}

// The demo's node count: up to 24 agents, a bad count is refused before
// anything is built.
TEST(MeshTest, DemoTakesUpToTwentyFourNodes) {
  system::ProcessRunner runner;
  struct Case {
    const char* nodes;
    const char* says;
  };
  for (const Case& c : {Case{"25", "--nodes takes 1 to 24"}, Case{"0", "--nodes takes 1 to 24"}}) {
    SCOPED_TRACE(c.nodes);
    auto run = runner.Run({.argv = {E2E_MESH_EXE, "--nodes", c.nodes, "--tag", "demonodes"}, .timeout = 20s});
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->exit_code, 2) << run->combined();
    EXPECT_NE(run->combined().find(c.says), std::string::npos) << run->combined();
  }
  auto help = runner.Run({.argv = {E2E_MESH_EXE, "--help"}, .timeout = 20s});
  ASSERT_TRUE(help) << help.error().text();
  EXPECT_NE(help->out.find("number of agents (1 to 24, default 3)"), std::string::npos) << help->out;
  EXPECT_TRUE(LeftoverNamespaces("demonodes").empty());
}

}  // namespace
}  // namespace palvenor::e2e
