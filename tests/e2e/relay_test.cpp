// Relay fallback end to end: three agents, one of them a relay host. With
// UDP between alpha and bravo dropped in the underlay, alpha reaches bravo's
// tunnel address through the relay host; once the drop is gone, the two go
// direct and the relay host stops carrying their traffic.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "intern/rpcclient/rpcclient.h"
#include "intern/rpctypes/register.h"
#include "intern/wireguard/testing/wireguard_go.h"
#include "pkg/connproxy/probe_packet.h"
#include "pkg/connproxy/wire_addr.h"
#include "tests/e2e/e2e_testing.h"

namespace palvenor::e2e {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Peer states as the agent writes them to its peer-state file.
constexpr int kDirect = 1;
constexpr int kRelayed = 3;
constexpr int kRHost = 4;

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
rpcclient::CallResult Retest(const Node& node, const std::string& peer) {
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

// alpha and bravo with UDP between them dropped in the underlay, the given
// relay hosts, and nodes that run no agent; every agent started and every
// node registered. The caller returns when `mesh` is null or the set-up
// failed (a fatal failure is recorded).
struct BlockedPair {
  std::unique_ptr<Mesh> mesh;
  Node* a = nullptr;
  Node* b = nullptr;
  std::vector<Node*> relays;
  std::vector<Node*> idle;
  Registered ra, rb;
  std::vector<Registered> rr;  // the relay hosts, in order
};

void StartBlockedPair(const std::string& tag, const std::vector<std::string>& relay_names,
                      const std::vector<std::string>& idle_names, BlockedPair& out) {
  out.mesh = StartMesh(tag);
  if (!out.mesh) return;
  Mesh& mesh = *out.mesh;
  auto add = [&](const std::string& name) -> Node* {
    auto n = mesh.AddNode(name);
    EXPECT_TRUE(n) << (n ? "" : n.error().text());
    return n ? *n : nullptr;
  };
  out.a = add("alpha");
  out.b = add("bravo");
  for (const auto& r : relay_names) out.relays.push_back(add(r));
  for (const auto& i : idle_names) out.idle.push_back(add(i));
  ASSERT_TRUE(out.a && out.b);
  for (Node* n : out.relays) ASSERT_TRUE(n);
  for (Node* n : out.idle) ASSERT_TRUE(n);
  // The account makes the relays relay hosts before they first report.
  for (Node* r : out.relays) {
    ASSERT_TRUE(mesh.Control("POST", "/sim/nodes", {{"GUID", r->guid}, {"Name", r->name}, {"RelayHost", true}}));
  }
  auto dropped = DropUDPBetween(mesh.central(), out.a->box->address(), out.b->box->address());
  ASSERT_TRUE(dropped) << dropped.error().text();
  for (Node* n : out.relays) ASSERT_TRUE(mesh.StartAgent(*n));
  for (Node* n : {out.a, out.b}) ASSERT_TRUE(mesh.StartAgent(*n));

  auto lookup_all = [&] {
    auto ra = Lookup(mesh, *out.a);
    auto rb = Lookup(mesh, *out.b);
    if (!ra || !rb) return false;
    std::vector<Registered> rr;
    for (Node* r : out.relays) {
      auto x = Lookup(mesh, *r);
      if (!x) return false;
      rr.push_back(*x);
    }
    out.ra = *ra;
    out.rb = *rb;
    out.rr = std::move(rr);
    return true;
  };
  ASSERT_TRUE(Mesh::WaitFor(lookup_all, 30s)) << AllLogs(mesh);
}

// Whether alpha's ping reaches bravo's tunnel address.
bool PingAnswers(const BlockedPair& p) {
  auto r = p.a->box->Run({"ping", "-n", "-c", "1", "-W", "1", p.rb.tunnel_ip}, 10s);
  return r && r->ok();
}

TEST(RelayTest, BlockedPairGoesThroughTheRelayHostAndDirectOnceUnblocked) {
  REQUIRE_WIREGUARD_GO();
  const auto started = Clock::now();
  BlockedPair p;
  StartBlockedPair("relay", {"relay"}, {}, p);
  if (!p.mesh || HasFatalFailure()) return;
  auto& mesh = p.mesh;
  Node* a = p.a;
  Node* b = p.b;
  Node* relay = p.relays[0];
  const Registered* ra = &p.ra;
  const Registered* rb = &p.rb;
  const Registered* rr = &p.rr[0];

  // bravo is Relayed on alpha (and alpha on bravo), the relay host RHost on
  // both; alpha's pings reach bravo's tunnel address.
  auto relayed = [&] {
    return SavedState(*a, rb->node_id) == kRelayed && SavedState(*b, ra->node_id) == kRelayed &&
           SavedState(*a, rr->node_id) == kRHost && SavedState(*b, rr->node_id) == kRHost;
  };
  ASSERT_TRUE(Mesh::WaitFor(relayed, 45s)) << SavedStates(*a) << SavedStates(*b) << AllLogs(*mesh);
  auto answers = [&] { return PingAnswers(p); };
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
  // The retest reached the connection check on both nodes. It runs on a
  // task of its own and may still be testing other peers when the pair is
  // already saved as Direct, so its closing line is waited for.
  for (auto [n, peer] : {std::pair{a, rb->node_id}, {b, ra->node_id}}) {
    const std::string path = n->box->HostPath("/var/log/palvenor/palvenor.log");
    const std::string triggered = "daemon - Retest triggered for peers matching '" + peer + "'";
    auto logged = [&] {
      const std::string log = testutil::ReadFile(path);
      const size_t at = log.find(triggered);
      return at != std::string::npos && log.find("daemon - Retest complete", at) != std::string::npos;
    };
    EXPECT_TRUE(Mesh::WaitFor(logged, 60s)) << testutil::ReadFile(path);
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

// ---- outsiders against a relayed pair ----

// A UDP socket of the test inside the box's network namespace, bound to
// port (0: any); made on a task that joins the namespace, and staying there.
Result<int> UdpSocketIn(const Box& box, uint16_t port) {
  Result<int> out = Fail("not made");
  std::thread([&] {
    int ns = ::open(fmt::format("/proc/{}/ns/net", box.holder()).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      out = Failf("joining {}: {}", box.netns(), ErrnoError(errno).text());
      if (ns >= 0) ::close(ns);
      return;
    }
    ::close(ns);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = connproxy::WireAddr(0, port).ToSockaddr();
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      out = Failf("socket in {}: {}", box.netns(), ErrnoError(errno).text());
      if (fd >= 0) ::close(fd);
      return;
    }
    out = fd;
  }).join();
  return out;
}

void SendTo(int fd, std::span<const uint8_t> data, connproxy::WireAddr to) {
  sockaddr_in a = to.ToSockaddr();
  (void)::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// The proxy address of a node as the stand-in saw it.
std::optional<connproxy::WireAddr> ProxyAddress(const Mesh& mesh, const Node& node) {
  auto nodes = mesh.Control("GET", "/sim/nodes");
  if (!nodes) return std::nullopt;
  for (const auto& n : *nodes) {
    if (n.value("GUID", "") == node.guid) return connproxy::WireAddr::Parse(n.value("Endpoint", ""));
  }
  return std::nullopt;
}

std::string AllowedIPs(const Mesh& mesh, const Node& on, const Node& peer) {
  auto view = mesh.Inspect(on);
  const WgPeer* p = view.Peer(peer.public_key);
  return p ? p->allowed_ips : "(missing)";
}

int64_t RSSKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

size_t CountLines(const std::string& text, std::string_view part = {}) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (part.empty() || line.find(part) != std::string::npos) ++n;
  }
  return n;
}

// Loopback sockets of the node's proxy entries (WireGuard's own port
// included).
size_t EntrySockets(const Node& node) {
  auto r = node.box->Run({"ss", "-uan"});
  return r && r->ok() ? CountLines(r->out, "127.0.0.128:") : 0;
}

// A third host on the bridge forges probe answers that name a relayed peer,
// then floods the node with datagrams nobody asked for: the relayed pair's
// allowed IPs stay as the relay needs them, no proxy entry opens, the log
// stays short and the tunnel keeps answering.
TEST(RelayTest, ForgedProbeAnswersAndFloodsLeaveTheRelayedPairAlone) {
  REQUIRE_WIREGUARD_GO();
  BlockedPair p;
  StartBlockedPair("forge", {"relay"}, {"mallory"}, p);  // mallory runs no agent
  if (!p.mesh || HasFatalFailure()) return;
  auto& mesh = p.mesh;
  Node* a = p.a;
  Node* b = p.b;
  Node* relay = p.relays[0];
  Node* mallory = p.idle[0];
  const Registered* rb = &p.rb;
  const Registered* rr = &p.rr[0];
  auto relayed = [&] {
    return SavedState(*a, rb->node_id) == kRelayed && SavedState(*a, rr->node_id) == kRHost;
  };
  ASSERT_TRUE(Mesh::WaitFor(relayed, 60s)) << SavedStates(*a) << AllLogs(*mesh);
  auto answers = [&] { return PingAnswers(p); };
  ASSERT_TRUE(Mesh::WaitFor(answers, 20s)) << "no answer from bravo through the relay\n" << AllLogs(*mesh);
  auto target = ProxyAddress(*mesh, *a);
  ASSERT_TRUE(target && target->valid());
  const std::string bravo_ips = AllowedIPs(*mesh, *a, *b), relay_ips = AllowedIPs(*mesh, *a, *relay);
  ASSERT_EQ(bravo_ips, "(none)") << "bravo should reach alpha only through the relay";

  // 1. Forged okays. Mallory knows the nonce (it sent the ping itself, as
  // anyone who saw a ping would) and names bravo, whose GUID is public.
  auto forger = UdpSocketIn(*mallory->box, 0);
  ASSERT_TRUE(forger) << forger.error().text();
  std::mt19937_64 rng(std::random_device{}());
  std::vector<std::string> changed;
  const auto forge_until = std::chrono::steady_clock::now() + 12s;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < forge_until) {
    connproxy::ProbeNonce nonce;
    for (auto& x : nonce) x = static_cast<uint8_t>(rng());
    auto ping = connproxy::MakeRawPing(connproxy::MakeProbePacket(connproxy::ProbeType::kPing, b->guid, nonce), a->guid);
    auto okay = connproxy::MakeFramedProbe(connproxy::MakeProbePacket(connproxy::ProbeType::kOkay, b->guid, nonce), nullptr);
    SendTo(*forger, ping, *target);
    std::this_thread::sleep_for(20ms);
    SendTo(*forger, okay, *target);
    ++rounds;
    std::this_thread::sleep_for(200ms);
    if (rounds % 10 == 0) {
      const std::string now_b = AllowedIPs(*mesh, *a, *b), now_r = AllowedIPs(*mesh, *a, *relay);
      if (now_b != bravo_ips || now_r != relay_ips) changed.push_back(fmt::format("bravo {} relay {}", now_b, now_r));
    }
  }
  EXPECT_TRUE(changed.empty()) << "forged okays moved allowed IPs: " << fmt::format("{}", fmt::join(changed, "; "))
                               << "\n" << mesh->LogTail(*a, 200);
  EXPECT_EQ(AllowedIPs(*mesh, *a, *b), bravo_ips);
  EXPECT_EQ(AllowedIPs(*mesh, *a, *relay), relay_ips);
  EXPECT_TRUE(answers()) << "pings stopped crossing after forged okays\n" << mesh->LogTail(*a, 200);
  ::close(*forger);

  // 2. Floods from 1000 source ports of mallory's address: 100k datagrams
  // that are nothing (random bytes), then 100k that only look like
  // WireGuard handshake initiations (right type and size, zeros inside).
  const std::string log_path = a->box->HostPath("/var/log/palvenor/palvenor.log");
  const std::string log_before = testutil::ReadFile(log_path);
  const int64_t rss_before = RSSKiB(a->agent);
  const size_t sockets_before = EntrySockets(*a);
  std::vector<uint8_t> junk(120), lookalike(148, 0);
  lookalike[0] = 1;
  size_t sent = 0;
  int64_t rss_after_kind[2] = {0, 0};
  for (int kind = 0; kind < 2; ++kind) {
    for (uint16_t port = 20000; port < 21000; ++port) {
      auto fd = UdpSocketIn(*mallory->box, port);
      ASSERT_TRUE(fd) << fd.error().text();
      for (int i = 0; i < 100; ++i) {
        if (kind == 0) {
          for (auto& x : junk) x = static_cast<uint8_t>(rng());
          SendTo(*fd, junk, *target);
        } else {
          SendTo(*fd, lookalike, *target);
        }
        ++sent;
      }
      ::close(*fd);
      if (port % 50 == 0) std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(1s);
    rss_after_kind[kind] = RSSKiB(a->agent);
  }
  std::this_thread::sleep_for(2s);
  const std::string log_after = testutil::ReadFile(log_path);
  const std::string grown = log_after.size() >= log_before.size() ? log_after.substr(log_before.size()) : log_after;
  const size_t about_mallory = CountLines(grown, mallory->box->address());
  const int64_t rss_after = RSSKiB(a->agent);
  const size_t sockets_after = EntrySockets(*a);
  EXPECT_LT(about_mallory, 50u) << grown.substr(0, 4000);
  EXPECT_LT(CountLines(grown), 400u);
  EXPECT_EQ(sockets_after, sockets_before) << "lookalike handshakes opened proxy entries";
  EXPECT_LT(rss_after - rss_before, 16 * 1024) << "RSS " << rss_before << " -> " << rss_after << " KiB";
  EXPECT_TRUE(Mesh::WaitFor(answers, 10s)) << "pings stopped crossing after the floods\n" << mesh->LogTail(*a, 200);
  EXPECT_EQ(AllowedIPs(*mesh, *a, *b), bravo_ips);
  std::printf(
      "forge scenario: %d forged ping+okay rounds; flood of %zu datagrams from 1000 ports: log +%zu lines (%zu naming "
      "the sender), RSS %lld -> %lld (after the random datagrams) -> %lld (after the lookalikes) -> %lld KiB, "
      "loopback sockets %zu -> %zu\n",
      rounds, sent, CountLines(grown), about_mallory, static_cast<long long>(rss_before),
      static_cast<long long>(rss_after_kind[0]), static_cast<long long>(rss_after_kind[1]),
      static_cast<long long>(rss_after), sockets_before, sockets_after);
}

// The relay host carrying a blocked pair dies (its host drops off the
// network): within two passes the pair reaches each other through the other
// relay host, and the dead one is no longer chosen.
TEST(RelayTest, DeadRelayHostIsSkippedAndThePairMovesToAnotherRelay) {
  REQUIRE_WIREGUARD_GO();
  BlockedPair p;
  StartBlockedPair("relaydie", {"relay1", "relay2"}, {}, p);
  if (!p.mesh || HasFatalFailure()) return;
  auto& mesh = p.mesh;
  Node* a = p.a;
  Node* b = p.b;
  Node* r1 = p.relays[0];
  Node* r2 = p.relays[1];
  const Registered* ra = &p.ra;
  const Registered* rb = &p.rb;
  auto answers = [&] { return PingAnswers(p); };
  // The pair is relayed, and both relay hosts are known as such (RHost) on
  // both nodes. Each node carries the network on the first relay host of
  // its list in that state: while the second one's state is still being
  // tested, a node may move the network to it in a later pass, and a burst
  // below would be split between the two. Both tunnels are then up with
  // their peers, so both relay hosts have their redirects off.
  auto relayed = [&] {
    if (SavedState(*a, rb->node_id) != kRelayed || SavedState(*b, ra->node_id) != kRelayed) return false;
    for (const Registered& r : p.rr) {
      if (SavedState(*a, r.node_id) != kRHost || SavedState(*b, r.node_id) != kRHost) return false;
    }
    return true;
  };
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
