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

  // The drop goes, and the hub tells both nodes about the other (as it
  // does when a node's path changes): that clears the direct-check back-off,
  // so the next sync pass retests the pair directly.
  ASSERT_TRUE(mesh->central().RunOk({"nft", "delete", "table", "bridge", kDropTable}));
  const auto unblocked = Clock::now();
  const int a_before = Passes(*a), b_before = Passes(*b);
  for (const Node* n : {b, a}) {
    auto pushed = mesh->Control("POST", "/sim/push", {{"Event", "peer_update"}, {"GUID", n->guid}});
    ASSERT_TRUE(pushed) << pushed.error().text();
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

// The relay host carrying a blocked pair dies (its host drops off the
// network): within two passes the pair reaches each other through the other
// relay host, and the dead one is no longer chosen.
TEST(RelayTest, DeadRelayHostIsSkippedAndThePairMovesToAnotherRelay) {
  REQUIRE_WIREGUARD_GO();
  auto mesh = StartMesh("relaydie");
  if (!mesh) return;
  auto add = [&](const std::string& name) -> Node* {
    auto n = mesh->AddNode(name);
    EXPECT_TRUE(n) << (n ? "" : n.error().text());
    return n ? *n : nullptr;
  };
  Node* a = add("alpha");
  Node* b = add("bravo");
  Node* r1 = add("relay1");
  Node* r2 = add("relay2");
  ASSERT_TRUE(a && b && r1 && r2);
  for (Node* r : {r1, r2}) {
    ASSERT_TRUE(mesh->Control("POST", "/sim/nodes", {{"GUID", r->guid}, {"Name", r->name}, {"RelayHost", true}}));
  }
  auto dropped = DropUDPBetween(mesh->central(), a->box->address(), b->box->address());
  ASSERT_TRUE(dropped) << dropped.error().text();
  for (Node* n : {r1, r2, a, b}) ASSERT_TRUE(mesh->StartAgent(*n));

  Result<Registered> ra = Fail("unknown"), rb = Fail("unknown"), rr1 = Fail("unknown"), rr2 = Fail("unknown");
  ASSERT_TRUE(Mesh::WaitFor(
      [&] {
        ra = Lookup(*mesh, *a);
        rb = Lookup(*mesh, *b);
        rr1 = Lookup(*mesh, *r1);
        rr2 = Lookup(*mesh, *r2);
        return ra && rb && rr1 && rr2;
      },
      30s))
      << AllLogs(*mesh);
  auto answers = [&] {
    auto r = a->box->Run({"ping", "-n", "-c", "1", "-W", "1", rb->tunnel_ip}, 10s);
    return r && r->ok();
  };
  auto relayed = [&] { return SavedState(*a, rb->node_id) == kRelayed && SavedState(*b, ra->node_id) == kRelayed; };
  ASSERT_TRUE(Mesh::WaitFor([&] { return relayed() && answers(); }, 60s))
      << SavedStates(*a) << SavedStates(*b) << AllLogs(*mesh);

  // The relay that carries the pair: the one whose counters grow with pings.
  Burst via1 = PingBurst(*a, rb->tunnel_ip, *r1, *a, *b);
  Burst via2 = PingBurst(*a, rb->tunnel_ip, *r2, *a, *b);
  ASSERT_TRUE(via1.answered && via2.answered) << via1.output << via2.output;
  Node* carrier = via1.grown >= via2.grown ? r1 : r2;
  Node* other = carrier == r1 ? r2 : r1;
  // One relay host carries the whole burst: the choice holds from pass to
  // pass.
  ASSERT_GE(std::max(via1.grown, via2.grown), 20 * 1000)
      << "relay1 carried " << via1.grown << " bytes, relay2 " << via2.grown << "\n"
      << SavedStates(*a) << mesh->LogTail(*a, 150);

  // The relay hosts forward on pwg0 without ICMP redirects: the kernel sends
  // them when either the interface's switch or the "all" switch is on.
  for (Node* r : {r1, r2}) {
    for (const char* scope : {"all", "pwg0"}) {
      auto v = r->box->Run({"sysctl", "-n", fmt::format("net.ipv4.conf.{}.send_redirects", scope)});
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(TrimTail(v->out), "0") << r->name << " sends redirects (" << scope << ")";
    }
  }

  // The carrying relay's host drops off the network.
  ASSERT_TRUE(carrier->box->RunOk({"ip", "link", "set", "eth0", "down"}));
  const auto died = Clock::now();
  const int a_before = Passes(*a), b_before = Passes(*b);
  int a_passes = -1, b_passes = -1;
  ASSERT_TRUE(Mesh::WaitFor(
      [&] {
        if (!answers()) return false;
        a_passes = Passes(*a) - a_before;
        b_passes = Passes(*b) - b_before;
        return true;
      },
      60s))
      << "alpha cannot reach bravo without " << carrier->name << "\n"
      << SavedStates(*a) << SavedStates(*b) << mesh->LogTail(*a, 200) << mesh->LogTail(*b, 100);
  const double seconds = std::chrono::duration<double>(Clock::now() - died).count();
  EXPECT_LE(a_passes, 2) << mesh->LogTail(*a, 200);
  EXPECT_LE(b_passes, 2) << mesh->LogTail(*b, 200);
  // And it stays so: no pass hands the network back to the dead relay host.
  const int settle = Passes(*a) + 2;
  int lost = 0, sent = 0;
  while (Passes(*a) < settle && sent < 60) {
    ++sent;
    if (!answers()) ++lost;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(lost, 0) << lost << " of " << sent << " pings lost over the two passes after the move\n"
                     << SavedStates(*a) << mesh->LogTail(*a, 200);
  // The other relay host carries the pings now.
  Burst moved = PingBurst(*a, rb->tunnel_ip, *other, *a, *b);
  EXPECT_TRUE(moved.answered) << moved.output;
  EXPECT_GE(moved.grown, 20 * 1000) << moved.output;
  std::printf("dead relay: %s died; alpha reached bravo through %s after %.1fs (alpha %d, bravo %d passes), then "
              "lost %d of %d pings over two passes\n",
              carrier->name.c_str(), other->name.c_str(), seconds, a_passes, b_passes, lost, sent);
}

}  // namespace
}  // namespace palvenor::e2e
