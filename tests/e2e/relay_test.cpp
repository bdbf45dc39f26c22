// Relay fallback end to end: three agents, one of them a relay host. With
// UDP between alpha and bravo dropped in the underlay, alpha reaches bravo's
// tunnel address through the relay host; once the drop is gone, the two go
// direct and the relay host stops carrying their traffic.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "intern/rpcclient/rpcclient.h"
#include "intern/rpctypes/register.h"
#include "intern/wireguard/testing/wireguard_go.h"
#include "tests/e2e/e2e_testing.h"

namespace palvenor::e2e {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Peer states as the agent writes them to its peer-state file.
constexpr int kDirect = 1;
constexpr int kRelayed = 3;
constexpr int kRHost = 4;

// The line the agent logs at the end of each sync pass.
constexpr std::string_view kPassDone = "sync - complete - ";

// The table in the central box's bridge that drops UDP between two nodes.
constexpr const char* kDropTable = "pvedrop";

// What the stand-in knows of a node.
struct Registered {
  std::string node_id;
  std::string tunnel_ip;
};

Result<Registered> Lookup(const Mesh& mesh, const Node& node) {
  auto nodes = mesh.Control("GET", "/sim/nodes");
  if (!nodes) return Fail(nodes.error());
  for (const auto& n : *nodes) {
    if (n.value("GUID", "") != node.guid) continue;
    Registered r{n.value("NodeID", ""), n.value("SecureIP", "")};
    if (r.node_id.empty() || r.tunnel_ip.empty()) break;
    return r;
  }
  return Failf("{} is not registered with an address yet", node.name);
}

// The ConnectMethod the node's agent last saved for a peer; -1 when none.
int SavedState(const Node& node, const std::string& peer_id) {
  auto doc = Json::parse(testutil::ReadFile(node.box->HostPath("/etc/palvenor/peer-state.json")), nullptr, false);
  if (!doc.is_object() || !doc.contains("Peers") || !doc["Peers"].contains(peer_id)) return -1;
  const Json& rec = doc["Peers"][peer_id];
  return rec.value("ConnectMethod", -1);
}

// Sync passes the node's agent has completed so far, by its log.
int Passes(const Node& node) {
  const std::string log = testutil::ReadFile(node.box->HostPath("/var/log/palvenor/palvenor.log"));
  int n = 0;
  for (size_t at = log.find(kPassDone); at != std::string::npos; at = log.find(kPassDone, at + 1)) ++n;
  return n;
}

std::string SavedStates(const Node& node) {
  return fmt::format("--- {}: peer-state.json ---\n{}\n", node.name,
                     testutil::ReadFile(node.box->HostPath("/etc/palvenor/peer-state.json")));
}

// Bytes received and sent by a box's pwg0 for each peer key.
struct Transfer {
  int64_t rx = 0, tx = 0;
};
std::map<std::string, Transfer> Counters(const Box& box) {
  std::map<std::string, Transfer> out;
  auto r = box.Run({"wg", "show", "pwg0", "transfer"});
  if (!r || !r->ok()) return out;
  std::istringstream in(r->out);
  std::string key;
  Transfer t;
  while (in >> key >> t.rx >> t.tx) out[key] = t;
  return out;
}

// "Daemon.RunAgentTask" retest of one peer on a node, through the node's
// agent socket as seen from the host.
sharedinterface::CallResult Retest(const Node& node, const std::string& peer) {
  (void)rpctypes::RegisterTypes();
  rpcclient::ClientOptions o;
  o.agent_socket = node.box->HostPath("/tmp/palvenor-agent.sock");
  o.caller_is_root = true;
  rpcclient::RPCClient client(o);
  return client.ElevateCallAgent("Daemon.RunAgentTask", {{"Task", "retest"}, {"Filter", peer}});
}

// How much the relay's counters for alpha and bravo grew over one burst of
// pings from alpha to bravo; the ping's success too.
struct Burst {
  bool answered = false;
  std::string output;
  int64_t grown = 0;  // the largest growth of any of the four counters
};
Burst PingBurst(const Node& from, const std::string& to_ip, const Node& relay, const Node& a, const Node& b) {
  auto before = Counters(*relay.box);
  // 20 pings of 1000 bytes: some 20 kB each way that a relay would carry.
  auto ping = from.box->Run({"ping", "-n", "-q", "-c", "20", "-i", "0.1", "-s", "1000", "-W", "2", to_ip}, 30s);
  auto after = Counters(*relay.box);
  Burst out;
  if (ping) {
    out.answered = ping->ok();
    out.output = ping->combined();
  } else {
    out.output = ping.error().text();
  }
  for (const auto* key : {&a.public_key, &b.public_key}) {
    const Transfer was = before[*key], now = after[*key];
    out.grown = std::max({out.grown, now.rx - was.rx, now.tx - was.tx});
  }
  return out;
}

// The bridge drops UDP between the two underlay addresses, both ways.
Status DropUDPBetween(Box& central, const std::string& x, const std::string& y) {
  const std::string t = kDropTable;
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "bridge", t},
           {"nft", "add", "chain", "bridge", t, "pair", "{", "type", "filter", "hook", "forward", "priority", "0", ";",
            "policy", "accept", ";", "}"},
           {"nft", "add", "rule", "bridge", t, "pair", "ip", "saddr", x, "ip", "daddr", y, "meta", "l4proto", "udp",
            "counter", "drop"},
           {"nft", "add", "rule", "bridge", t, "pair", "ip", "saddr", y, "ip", "daddr", x, "meta", "l4proto", "udp",
            "counter", "drop"},
       }) {
    if (auto st = central.RunOk(cmd); !st) return st;
  }
  return {};
}

// Packets the drop rules have stopped so far.
int64_t DroppedPackets(Box& central) {
  auto r = central.Run({"nft", "list", "table", "bridge", kDropTable});
  if (!r || !r->ok()) return -1;
  int64_t total = 0;
  std::istringstream in(r->out);
  for (std::string word; in >> word;) {
    if (word != "packets") continue;
    int64_t n = 0;
    if (in >> n) total += n;
  }
  return total;
}

TEST(RelayTest, BlockedPairGoesThroughTheRelayHostAndDirectOnceUnblocked) {
  REQUIRE_WIREGUARD_GO();
  const auto started = Clock::now();
  auto mesh = StartMesh("relay");
  if (!mesh) return;
  auto add = [&](const std::string& name) -> Node* {
    auto n = mesh->AddNode(name);
    EXPECT_TRUE(n) << (n ? "" : n.error().text());
    return n ? *n : nullptr;
  };
  Node* a = add("alpha");
  Node* b = add("bravo");
  Node* relay = add("relay");
  ASSERT_TRUE(a && b && relay);
  // The account makes the third node a relay host before it first reports.
  ASSERT_TRUE(mesh->Control("POST", "/sim/nodes", {{"GUID", relay->guid}, {"Name", "relay"}, {"RelayHost", true}}));
  auto dropped = DropUDPBetween(mesh->central(), a->box->address(), b->box->address());
  ASSERT_TRUE(dropped) << dropped.error().text();
  for (Node* n : {relay, a, b}) ASSERT_TRUE(mesh->StartAgent(*n));

  Result<Registered> ra = Fail("unknown"), rb = Fail("unknown"), rr = Fail("unknown");
  ASSERT_TRUE(Mesh::WaitFor(
      [&] {
        ra = Lookup(*mesh, *a);
        rb = Lookup(*mesh, *b);
        rr = Lookup(*mesh, *relay);
        return ra && rb && rr;
      },
      30s))
      << AllLogs(*mesh);

  // bravo is Relayed on alpha (and alpha on bravo), the relay host RHost on
  // both; alpha's pings reach bravo's tunnel address.
  auto relayed = [&] {
    return SavedState(*a, rb->node_id) == kRelayed && SavedState(*b, ra->node_id) == kRelayed &&
           SavedState(*a, rr->node_id) == kRHost && SavedState(*b, rr->node_id) == kRHost;
  };
  ASSERT_TRUE(Mesh::WaitFor(relayed, 45s)) << SavedStates(*a) << SavedStates(*b) << AllLogs(*mesh);
  auto answers = [&] {
    auto r = a->box->Run({"ping", "-n", "-c", "1", "-W", "1", rb->tunnel_ip}, 10s);
    return r && r->ok();
  };
  ASSERT_TRUE(Mesh::WaitFor(answers, 20s)) << "no answer from bravo through the relay\n" << AllLogs(*mesh);
  const auto via_relay = Clock::now();
  Burst relayed_burst = PingBurst(*a, rb->tunnel_ip, *relay, *a, *b);
  EXPECT_TRUE(relayed_burst.answered) << relayed_burst.output;
  // The relay host carried the pings: 20 x 1000 bytes each way at least.
  EXPECT_GE(relayed_burst.grown, 20 * 1000) << relayed_burst.output;
  EXPECT_GT(DroppedPackets(mesh->central()), 0) << "alpha and bravo never tried each other directly";
  EXPECT_TRUE(relayed()) << SavedStates(*a) << SavedStates(*b);

  // The drop goes, and each node is asked over its local RPC to retest the
  // other (as `palvenor retest <peer>` does): that clears the peer's
  // direct-check back-off and tests it at once.
  ASSERT_TRUE(mesh->central().RunOk({"nft", "delete", "table", "bridge", kDropTable}));
  const auto unblocked = Clock::now();
  const int a_before = Passes(*a), b_before = Passes(*b);
  for (auto [n, peer] : {std::pair{a, rb->node_id}, {b, ra->node_id}}) {
    auto retest = Retest(*n, peer);
    ASSERT_TRUE(retest) << retest.text();
  }
  // Passes each node completed from then until it saved the other as Direct.
  int a_passes = -1, b_passes = -1;
  auto direct = [&] {
    if (a_passes < 0 && SavedState(*a, rb->node_id) == kDirect) a_passes = Passes(*a) - a_before;
    if (b_passes < 0 && SavedState(*b, ra->node_id) == kDirect) b_passes = Passes(*b) - b_before;
    return a_passes >= 0 && b_passes >= 0;
  };
  ASSERT_TRUE(Mesh::WaitFor(direct, 60s)) << SavedStates(*a) << SavedStates(*b) << AllLogs(*mesh);
  const auto went_direct = Clock::now();
  // The pass that was running when the hub spoke may have tested bravo
  // already; the next one retests it.
  EXPECT_LE(a_passes, 2) << SavedStates(*a) << mesh->LogTail(*a, 300);
  EXPECT_LE(b_passes, 2) << SavedStates(*b) << mesh->LogTail(*b, 300);
  EXPECT_EQ(SavedState(*a, rr->node_id), kRHost);
  // The retest reached the connection check on both nodes.
  for (auto [n, peer] : {std::pair{a, rb->node_id}, {b, ra->node_id}}) {
    const std::string log = testutil::ReadFile(n->box->HostPath("/var/log/palvenor/palvenor.log"));
    EXPECT_NE(log.find("daemon - Retest triggered for peers matching '" + peer + "'"), std::string::npos) << log;
    EXPECT_NE(log.find("daemon - Retest complete"), std::string::npos) << log;
  }

  // alpha's pings still reach bravo, and the relay host's counters for the
  // two stay put (keep-alives and the agents' own checks are a few hundred
  // bytes, far below what the pings would add).
  Burst direct_burst;
  ASSERT_TRUE(Mesh::WaitFor(
      [&] {
        direct_burst = PingBurst(*a, rb->tunnel_ip, *relay, *a, *b);
        return direct_burst.answered && direct_burst.grown < 2000;
      },
      20s))
      << "answered " << direct_burst.answered << ", relay counters grew by " << direct_burst.grown << "\n"
      << direct_burst.output << SavedStates(*a) << SavedStates(*b) << AllLogs(*mesh);
  auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::printf(
      "relay scenario: relayed after %.1fs (relay carried %lld bytes of the pings), direct %.1fs after the drop "
      "went (alpha %d, bravo %d passes; relay then moved %lld bytes), %.1fs in all\n",
      secs(via_relay - started), static_cast<long long>(relayed_burst.grown), secs(went_direct - unblocked), a_passes,
      b_passes, static_cast<long long>(direct_burst.grown), secs(Clock::now() - started));
}

}  // namespace
}  // namespace palvenor::e2e
