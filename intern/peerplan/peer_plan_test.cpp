// The peer plan's rules as tables: endpoints by state, from the central
// service's answer, from signalled addresses and behind the proxy; allowed
// networks and keepalive per peer kind and state; gateway routes.
#include "intern/peerplan/peer_plan.h"


#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "intern/logging/logging.h"
#include "intern/peerplan/device_write.h"
#include "intern/testutil/log_capture.h"

namespace palvenor::peerplan {
namespace {

using stores::ConnectionState;

// Renders networks for comparison, with "" for an invalid one, so the tables can assert that an
// unparsable text keeps its place in the list instead of vanishing.
std::vector<std::string> Texts(const std::vector<IPNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.valid() ? n.String() : "");
  return out;
}

// The regular peer that several tables start from. Endpoint and LocalEndpoint are left empty, so a
// Local state has to build its endpoint from LocalIP, and tests that need either field set it
// themselves.
models::Peer PeerWithVDevs() {
  models::Peer p;
  p.Name = "laptop";
  p.NodeID = "acme.bob.laptop";
  p.SecureIP = "10.77.0.9";
  p.PublicEndpoint = "198.51.100.9:4000";
  p.LocalIP = "192.168.1.20";
  p.VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "10.77.0.50"}, {.Name = "no address"}};
  return p;
}

TEST(IsGatewayMatchTest, Cases) {
  // Mixed case in Name and PrivateDNS checks that both sides are lowered, not just the gateway
  // text.
  models::Peer p{.NodeID = "acme.bob.gw", .Name = "Office-GW", .PrivateDNS = "Gw1.mesh.local"};
  // The rows that nearly match mark the limits: "gw1.mesh" is neither the whole PrivateDNS nor its
  // first label, and "office" is only part of the Name.
  struct Case {
    const char* gateway;
    bool want;
  } cases[] = {
      {"gw1", true},         {"GW1.MESH.LOCAL", true}, {"gw1.mesh.local", true}, {"mesh", false},
      {"local", false},      {"acme.bob.gw", true},    {"ACME.BOB.GW", true},    {"office-gw", true},
      {"office", false},     {"gw1.mesh", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isGatewayMatch(p, c.gateway), c.want) << c.gateway;
  models::Peer no_dns{.NodeID = "n1", .Name = ""};
  EXPECT_FALSE(isGatewayMatch(no_dns, "")) << "an empty gateway never matches, even an empty name";
  EXPECT_FALSE(isGatewayMatch(no_dns, "gw1"));
}

TEST(GatewayRoutesTest, AsWrittenAndNormalised) {
  models::Routes routes;
  routes.Enabled = true;
  routes.Gateway = "gw1";
  // Five routes: the first falls back to the default gateway gw1, the second names the NodeID in
  // capitals, the third has no ResolvedIPs, the fourth is disabled and the fifth goes to another
  // gateway.
  routes.Routes = std::vector<models::Route>{
      {.Dest = "a.example", .Gateway = "", .ResolvedIPs = std::vector<std::string>{"192.0.2.1", "", "192.0.2.2"},
       .Enabled = true},
      {.Dest = "b.example", .Gateway = "ACME.BOB.GW", .ResolvedIPs = std::vector<std::string>{"192.0.2.1/32"},
       .Enabled = true},
      {.Dest = "unresolved", .Gateway = "gw1", .Enabled = true},
      {.Dest = "off.example", .Gateway = "gw1", .ResolvedIPs = std::vector<std::string>{"192.0.2.9"},
       .Enabled = false},
      {.Dest = "other.example", .Gateway = "gw2", .ResolvedIPs = std::vector<std::string>{"192.0.2.8"},
       .Enabled = true},
  };
  models::Peer gw{.NodeID = "acme.bob.gw", .Name = "office", .PrivateDNS = "gw1.mesh.local", .NetworkGateway = true};
  std::vector<std::string> dests;
  for (const auto* r : GatewayRoutes(gw, routes)) dests.push_back(r->Dest);
  // "unresolved" is carried although it adds no address, since GatewayRoutes does not look at
  // ResolvedIPs.
  EXPECT_EQ(dests, (std::vector<std::string>{"a.example", "b.example", "unresolved"}));
  EXPECT_EQ(RouteIPsAsWritten(gw, routes), (std::vector<std::string>{"192.0.2.1", "", "192.0.2.2", "192.0.2.1/32"}));
  EXPECT_EQ(getRouteIPsForGateway(gw, routes),
            (std::vector<std::string>{"192.0.2.1/32", "192.0.2.2/32", "192.0.2.1/32"}));
  // By the first label of its PrivateDNS only.
  models::Peer by_label{.NodeID = "n1", .PrivateDNS = "gw1.acme.mesh", .NetworkGateway = true};
  // The NodeID n1 does not match "ACME.BOB.GW", so b.example drops out and its address is listed
  // once.
  EXPECT_EQ(getRouteIPsForGateway(by_label, routes), (std::vector<std::string>{"192.0.2.1/32", "192.0.2.2/32"}));
  routes.Enabled = false;
  EXPECT_TRUE(GatewayRoutes(gw, routes).empty());
  EXPECT_TRUE(getRouteIPsForGateway(gw, routes).empty());
}

// The one rule every writer of a gateway's allowed IPs uses: which peer a
// route's gateway names (FindGatewayPeer, the route methods' immediate
// write) and which routes a peer carries (GatewayRoutes: the plan of the
// sync pass and of state changes, the immediate write, the recomputation
// after the route list changed). Each route below names one peer or none;
// each row says which peer its gateway names and which peer carries it.
TEST(GatewayRuleTest, EveryCallerOneTable) {
  models::Config cfg;
  // Office and lab are gateways; pc can be named but carries nothing because its NetworkGateway is
  // off. lab has no PrivateDNS, so only its NodeID or Name can name it.
  cfg.Wireguard.Peers = std::vector<models::Peer>{
      {.NodeID = "acme.bob.gw", .Name = "Office", .PrivateDNS = "gw1.mesh.local", .SecureIP = "10.77.0.9",
       .NetworkGateway = true},
      {.NodeID = "acme.ops.lab", .Name = "lab", .SecureIP = "10.77.0.10", .NetworkGateway = true},
      {.NodeID = "acme.bob.pc", .Name = "pc", .PrivateDNS = "pc.mesh.local", .SecureIP = "10.77.0.4"},
  };
  // named and carrier differ only where the peer is found but a further condition stops it: the
  // disabled route, and the peer that is no NetworkGateway.
  struct Row {
    const char* dest;
    std::string gateway;  // the route's own
    bool enabled;
    std::string named;    // NodeID of the peer its effective gateway names, "" none
    std::string carrier;  // NodeID of the peer that carries it, "" none
  } rows[] = {
      {"node id", "acme.bob.gw", true, "acme.bob.gw", "acme.bob.gw"},
      {"node id in capitals", "ACME.BOB.GW", true, "acme.bob.gw", "acme.bob.gw"},
      {"name in another case", "office", true, "acme.bob.gw", "acme.bob.gw"},
      {"dns name", "GW1.mesh.local", true, "acme.bob.gw", "acme.bob.gw"},
      {"dns first label", "Gw1", true, "acme.bob.gw", "acme.bob.gw"},
      {"dns domain names nobody", "mesh.local", true, "", ""},
      {"default gateway", "", true, "acme.ops.lab", "acme.ops.lab"},
      {"disabled route", "acme.bob.gw", false, "acme.bob.gw", ""},
      {"second gateway by name", "LAB", true, "acme.ops.lab", "acme.ops.lab"},
      {"peer that is no NetworkGateway", "pc", true, "acme.bob.pc", ""},
      {"unknown gateway", "nobody", true, "", ""},
  };
  // The default is lab's NodeID, so the "default gateway" row with its empty text resolves to lab.
  cfg.Routes.Enabled = true;
  cfg.Routes.Gateway = "acme.ops.lab";
  cfg.Routes.Routes.emplace();
  int n = 0;
  for (const auto& r : rows) {
    cfg.Routes.Routes->push_back({.Dest = r.dest, .Gateway = r.gateway,
                                  .ResolvedIPs = std::vector<std::string>{fmt::format("192.0.2.{}", ++n)},
                                  .Enabled = r.enabled});
  }

  // First the naming side. EffectiveGateway has to come before FindGatewayPeer: searching with the
  // route's own empty gateway would find nobody, where the default names lab.
  for (size_t i = 0; i < std::size(rows); ++i) {
    const models::Route& route = (*cfg.Routes.Routes)[i];
    const models::Peer* named = FindGatewayPeer(cfg, EffectiveGateway(cfg.Routes, route));
    EXPECT_EQ(named != nullptr ? named->NodeID : "", rows[i].named) << rows[i].dest;
  }
  for (const auto& peer : *cfg.Wireguard.Peers) {
    // The peer's own /32 leads the planned networks, so it is there before any route is added; pc
    // ends with it alone.
    std::vector<std::string> want_dests, want_nets{peer.SecureIP + "/32"};
    // n restarts so that it numbers the rows as it did when the routes were built. It is raised
    // before the carrier check, or skipped rows would shift the addresses.
    n = 0;
    for (const auto& r : rows) {
      ++n;
      if (r.carrier != peer.NodeID) continue;
      want_dests.push_back(r.dest);
      want_nets.push_back(fmt::format("192.0.2.{}/32", n));
    }
    std::vector<std::string> dests;
    for (const auto* r : GatewayRoutes(peer, cfg.Routes)) dests.push_back(r->Dest);
    EXPECT_EQ(dests, want_dests) << peer.NodeID;
    // What the plan writes for a direct peer, and a route change's write,
    // hold the same routes.
    EXPECT_EQ(Texts(PlanPeer(peer, ConnectionState::Direct, getRouteIPsForGateway(peer, cfg.Routes), "").networks),
              want_nets)
        << peer.NodeID;
    EXPECT_EQ(Texts(GatewayNetworks(cfg, peer)), want_nets) << peer.NodeID;
  }

  // A route's own gateway wins over the default; without either it goes
  // nowhere; with routes switched off no peer carries any.
  const models::Peer& office = (*cfg.Wireguard.Peers)[0];
  const models::Peer& lab = (*cfg.Wireguard.Peers)[1];
  // Row 6 has no gateway of its own and row 0 does, so changing the default affects only the
  // former. Office then carries rows 0 to 4 plus row 6, six in all; the disabled row 7 is not
  // counted.
  cfg.Routes.Gateway = "gw1";
  EXPECT_EQ(EffectiveGateway(cfg.Routes, (*cfg.Routes.Routes)[0]), "acme.bob.gw");
  EXPECT_EQ(EffectiveGateway(cfg.Routes, (*cfg.Routes.Routes)[6]), "gw1");
  EXPECT_EQ(GatewayRoutes(office, cfg.Routes).size(), 6u) << "the default-gateway route moved to Office";
  // Without a default, row 6 names nobody: Office returns to five routes and lab keeps only the
  // one that names it directly.
  cfg.Routes.Gateway.clear();
  EXPECT_EQ(EffectiveGateway(cfg.Routes, (*cfg.Routes.Routes)[6]), "");
  EXPECT_EQ(FindGatewayPeer(cfg, ""), nullptr);
  EXPECT_EQ(GatewayRoutes(office, cfg.Routes).size(), 5u);
  EXPECT_EQ(GatewayRoutes(lab, cfg.Routes).size(), 1u);
  cfg.Routes.Enabled = false;
  EXPECT_TRUE(GatewayRoutes(office, cfg.Routes).empty());
  EXPECT_TRUE(GatewayRoutes(lab, cfg.Routes).empty());
}

TEST(GetConnectionConfigTest, Table) {
  const models::Peer base = PeerWithVDevs();
  models::Peer with_local_ep = base;
  with_local_ep.LocalEndpoint = "192.168.1.20:7777";
  models::Peer no_lan = base;
  no_lan.LocalIP.clear();
  models::Peer no_addr = base;
  no_addr.SecureIP.clear();
  struct Case {
    const char* name;
    const models::Peer* peer;
    ConnectionState state;
    std::vector<std::string> route_ips;
    std::string endpoint;
    std::vector<std::string> nets;
  } cases[] = {
      {"direct with a device and a route", &base, ConnectionState::Direct, {"192.0.2.5"}, "198.51.100.9:4000",
       {"10.77.0.9/32", "10.77.0.50/32", "192.0.2.5/32"}},
      {"direct route subnet masked", &base, ConnectionState::Direct, {"203.0.113.7/24", "192.0.2.5/32"},
       "198.51.100.9:4000", {"10.77.0.9/32", "10.77.0.50/32", "203.0.113.0/24", "192.0.2.5/32"}},
      {"local from LAN address", &base, ConnectionState::Local, {}, "192.168.1.20:51820",
       {"10.77.0.9/32", "10.77.0.50/32"}},
      {"local endpoint wins", &with_local_ep, ConnectionState::Local, {}, "192.168.1.20:7777",
       {"10.77.0.9/32", "10.77.0.50/32"}},
      {"local without LAN address", &no_lan, ConnectionState::Local, {}, "", {"10.77.0.9/32", "10.77.0.50/32"}},
      {"unparsable texts stay in place", &no_addr, ConnectionState::Direct, {"gw.example"}, "198.51.100.9:4000",
       {"", "10.77.0.50/32", ""}},
      {"relayed", &base, ConnectionState::Relayed, {"192.0.2.5"}, "", {}},
      {"dead", &base, ConnectionState::Dead, {"192.0.2.5"}, "", {}},
      {"unknown", &base, ConnectionState::Unknown, {}, "", {}},
      {"rhost", &base, ConnectionState::RHost, {}, "", {}},
  };
  for (const auto& c : cases) {
    auto got = GetConnectionConfig(*c.peer, c.state, c.route_ips);
    EXPECT_EQ(got.endpoint, c.endpoint) << c.name;
    EXPECT_EQ(Texts(got.networks), c.nets) << c.name;
  }
}

TEST(GetConnectionConfigTest, LANPortIsASetting) {
  SetDefaultLANPort(51999);
  EXPECT_EQ(GetConnectionConfig(PeerWithVDevs(), ConnectionState::Local, {}).endpoint, "192.168.1.20:51999");
  // The setting is process-wide and other tables here expect 51820, so it must be put back.
  // EXPECT_EQ above does not leave the test on failure, so this line is reached either way.
  SetDefaultLANPort(51820);
  EXPECT_EQ(DefaultLANPort(), 51820);
}

TEST(GetRelayHostConfigTest, OwnAddressAndNetwork) {
  auto got = GetRelayHostConfig(PeerWithVDevs(), "10.77.0.0/24");
  EXPECT_EQ(got.endpoint, "");
  EXPECT_EQ(Texts(got.networks), (std::vector<std::string>{"10.77.0.9/32", "10.77.0.0/24"}));
  EXPECT_EQ(Texts(GetRelayHostConfig(PeerWithVDevs(), "").networks), (std::vector<std::string>{"10.77.0.9/32", ""}));
}

TEST(PlanPeerTest, RulesInOrder) {
  const models::Peer regular = PeerWithVDevs();
  models::Peer server = regular;
  server.Name = "Server";
  // The comparison with kServerName is exact, so "server" is treated as a regular peer and gets
  // nothing when dead.
  models::Peer server_lower = regular;
  server_lower.Name = "server";
  models::Peer relay = regular;
  relay.RelayHost = true;
  // Fits both special rules; the expected single /32 shows that the name is tested before
  // RelayHost.
  models::Peer relay_named_server = relay;
  relay_named_server.Name = "Server";
  models::Peer no_addr = regular;
  no_addr.SecureIP.clear();
  // With the devices gone too, no valid network is left, which is the case that turns keepalive
  // off even in Direct state.
  no_addr.VirtualDevices.reset();
  // For the relay host without a network, one valid /32 beside the empty entry is enough to keep
  // keepalive on.
  struct Case {
    const char* name;
    const models::Peer* peer;
    ConnectionState state;
    std::vector<std::string> route_ips;
    std::string network;
    std::string endpoint;
    std::vector<std::string> nets;
    bool keepalive;
  } cases[] = {
      {"direct", &regular, ConnectionState::Direct, {"192.0.2.5"}, "10.77.0.0/24", "198.51.100.9:4000",
       {"10.77.0.9/32", "10.77.0.50/32", "192.0.2.5/32"}, true},
      {"local", &regular, ConnectionState::Local, {}, "10.77.0.0/24", "192.168.1.20:51820",
       {"10.77.0.9/32", "10.77.0.50/32"}, true},
      {"relayed: nothing, keepalive off", &regular, ConnectionState::Relayed, {"192.0.2.5"}, "", "", {}, false},
      {"dead", &regular, ConnectionState::Dead, {}, "", "", {}, false},
      {"unknown", &regular, ConnectionState::Unknown, {}, "", "", {}, false},
      {"Server even when dead", &server, ConnectionState::Dead, {"192.0.2.5"}, "", "", {"10.77.0.9/32"}, true},
      {"Server even when direct: no endpoint", &server, ConnectionState::Direct, {}, "", "", {"10.77.0.9/32"},
       true},
      {"name is case-sensitive", &server_lower, ConnectionState::Dead, {}, "", "", {}, false},
      {"relay host whatever the state", &relay, ConnectionState::Relayed, {"192.0.2.5"}, "10.77.0.0/24", "",
       {"10.77.0.9/32", "10.77.0.0/24"}, true},
      {"relay host when direct: no endpoint", &relay, ConnectionState::Direct, {}, "10.77.0.0/24", "",
       {"10.77.0.9/32", "10.77.0.0/24"}, true},
      {"relay host without a network", &relay, ConnectionState::RHost, {}, "", "", {"10.77.0.9/32", ""}, true},
      {"Server rule before relay rule", &relay_named_server, ConnectionState::RHost, {}, "10.77.0.0/24", "",
       {"10.77.0.9/32"}, true},
      {"nothing usable: keepalive off", &no_addr, ConnectionState::Direct, {"gw.example"}, "", "198.51.100.9:4000",
       {"", ""}, false},
  };
  for (const auto& c : cases) {
    PeerPlan got = PlanPeer(*c.peer, c.state, c.route_ips, c.network);
    EXPECT_EQ(got.endpoint, c.endpoint) << c.name;
    EXPECT_EQ(Texts(got.networks), c.nets) << c.name;
    EXPECT_EQ(got.keepalive, c.keepalive) << c.name;
  }
}

TEST(AnswerEndpointTest, TheAnswerElseTheStoredOne) {
  models::Peer p;
  p.Name = "b";
  p.Endpoint = "198.51.100.9:1000";
  // A LAN endpoint on the record plays no part: AnswerEndpoint falls back to Endpoint alone.
  p.LocalEndpoint = "192.168.1.30:51820";
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
  } cases[] = {
      {"new answer", "198.51.100.2:51820", "198.51.100.2:51820"},
      {"empty answer keeps", "", "198.51.100.9:1000"},
      {"undialable answer keeps", "192.168.0.5:4000", "198.51.100.9:1000"},
      {"loopback answer keeps", "127.0.0.1:4000", "198.51.100.9:1000"},
      {"a LocalEndpoint does not count", "198.51.100.3:51820", "198.51.100.3:51820"},
  };
  // Capturing the sync area makes the refusal's log line visible to the check at the end, so it
  // has to be in place before the loop.
  testutil::LogCapture log("trace", {"sync"});
  for (const auto& c : cases) EXPECT_EQ(AnswerEndpoint(p, c.answer), c.want) << c.name;
  EXPECT_TRUE(log.Has("b - ignoring undialable endpoint 192.168.0.5:4000"));
}

TEST(PeerEndpointTest, OneRuleForEveryStateAndPeerKind) {
  models::Peer regular = PeerWithVDevs();
  regular.Endpoint = "198.51.100.5:51820";
  models::Peer with_lan = regular;
  with_lan.LocalEndpoint = "192.168.1.20:41000";
  models::Peer no_public = regular;
  no_public.PublicEndpoint.clear();
  models::Peer server = regular;
  server.Name = "Server";
  models::Peer relay = regular;
  relay.RelayHost = true;
  const std::string kLearned = "203.0.113.40:40000";
  auto learned = [&](ConnectionState st, std::string over) {
    PeerFacts f(st);
    f.learned_endpoint = kLearned;
    f.learned_over = std::move(over);
    return f;
  };
  struct Case {
    const char* label;
    const models::Peer* peer;
    // nullopt stands for a null facts pointer, which differs from facts with an Unknown state: the
    // latter can still hold a learned endpoint.
    std::optional<PeerFacts> facts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no facts", &regular, std::nullopt, "198.51.100.5:51820"},
      {"direct", &regular, PeerFacts(ConnectionState::Direct), "198.51.100.9:4000"},
      {"direct without a public endpoint", &no_public, PeerFacts(ConnectionState::Direct), "198.51.100.5:51820"},
      {"local with a LAN endpoint", &with_lan, PeerFacts(ConnectionState::Local), "192.168.1.20:41000"},
      {"local from the LAN address", &regular, PeerFacts(ConnectionState::Local), "192.168.1.20:51820"},
      {"relayed", &regular, PeerFacts(ConnectionState::Relayed), "198.51.100.5:51820"},
      {"dead", &regular, PeerFacts(ConnectionState::Dead), "198.51.100.5:51820"},
      {"signalled over this answer", &regular, learned(ConnectionState::Relayed, "198.51.100.5:51820"), kLearned},
      {"signalled over another answer", &regular, learned(ConnectionState::Unknown, "198.51.100.6:1"),
       "198.51.100.5:51820"},
      {"direct before signalled", &regular, learned(ConnectionState::Direct, "198.51.100.5:51820"),
       "198.51.100.9:4000"},
      {"the Server peer keeps its record's", &server, PeerFacts(ConnectionState::Direct), "198.51.100.5:51820"},
      {"a relay host keeps its record's", &relay, PeerFacts(ConnectionState::Direct), "198.51.100.5:51820"},
      {"a relay host takes a signalled one", &relay, learned(ConnectionState::RHost, "198.51.100.5:51820"),
       kLearned},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PeerEndpoint(*c.peer, c.facts ? &*c.facts : nullptr), c.want) << c.label;
  }
}

TEST(PeerEndpointTest, FactsOfARecord) {
  stores::PeerState rec;
  rec.ConnectMethod = ConnectionState::Local;
  rec.LearnedEndpoint = "203.0.113.40:40000";
  rec.LearnedOver = "198.51.100.5:51820";
  // Both learned texts have to be copied: with learned_over left empty, LearnedEndpoint would drop
  // the endpoint for a peer that has a recorded Endpoint.
  const PeerFacts f = FactsOf(rec);
  EXPECT_EQ(f.state, ConnectionState::Local);
  EXPECT_EQ(f.learned_endpoint, rec.LearnedEndpoint);
  EXPECT_EQ(f.learned_over, rec.LearnedOver);
}

TEST(SignalledEndpointTest, OnlyDialableAddressesInCanonicalForm) {
  // The last row has trailing text after a valid port, and the whole is refused rather than cut at
  // the port.
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
    // Empty means the refusal is checked without its text, as for parse errors, whose wording
    // belongs to the parser.
    const char* error = "";
  } cases[] = {
      {"198.51.100.7:51820", "198.51.100.7:51820"},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
      {"127.0.0.1:51820", nullptr, "not dialable"},
      {"169.254.1.1:51820", nullptr, "not dialable"},
      {"[fe80::1]:51820", nullptr, "not dialable"},
      {"224.0.0.1:51820", nullptr, "not dialable"},
      {"0.0.0.0:51820", nullptr, "not dialable"},
      {"host.example:51820", nullptr, ""},
      {"198.51.100.7", nullptr, ""},
      {"198.51.100.7:51820; rm -rf /", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto got = SignalledEndpoint(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.text;
      if (!got && *c.error != '\0') {
        EXPECT_EQ(got.error().text(), c.error) << c.text;
      }
    } else {
      // ASSERT stops the test here, because the next line reads the value, which a failed result
      // does not hold.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(ListenPortEndpointTest, KnownHostNewPort) {
  // The first row has both endpoints and takes the public host. The third has no port to replace,
  // so 7000 is appended to the whole text.
  struct Case {
    const char* pub;
    const char* ep;
    const char* want;
  } cases[] = {
      {"198.51.100.9:4000", "203.0.113.1:1", "198.51.100.9:7000"},
      {"", "203.0.113.1:1", "203.0.113.1:7000"},
      {"198.51.100.9", "", "198.51.100.9:7000"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    models::Peer p{.PublicEndpoint = c.pub, .Endpoint = c.ep};
    EXPECT_EQ(ListenPortEndpoint(p, 7000), c.want) << c.pub << " " << c.ep;
  }
}

TEST(LocalTestEndpointTest, Cases) {
  // The last row has a LocalEndpoint but no LocalIP and still gives "", since LocalIP is checked
  // first. The IPv6 row gives "" because its endpoint holds more than one colon.
  struct Case {
    const char* local_ip;
    const char* local_ep;
    const char* ep;
    const char* want;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20:7777", "198.51.100.9:4000", "192.168.1.20:7777"},
      {"192.168.1.20", "", "198.51.100.9:4000", "192.168.1.20:4000"},
      {"192.168.1.20", "", "[2001:db8::1]:4000", ""},
      {"192.168.1.20", "", "", ""},
      {"", "192.168.1.20:7777", "198.51.100.9:4000", ""},
  };
  for (const auto& c : cases) {
    models::Peer p{.LocalIP = c.local_ip, .LocalEndpoint = c.local_ep, .Endpoint = c.ep};
    EXPECT_EQ(LocalTestEndpoint(p), c.want) << c.local_ip << " " << c.local_ep << " " << c.ep;
  }
}

TEST(DeviceEndpointTest, BehindTheProxy) {
  EXPECT_EQ(LoopbackEndpoint(40001), "127.0.0.128:40001");
  EXPECT_EQ(DeviceEndpoint("198.51.100.9:4000", {}), "198.51.100.9:4000") << "no proxy: the record's";
  EXPECT_EQ(DeviceEndpoint("198.51.100.9:4000", {.running = true}), "") << "not registered: the device keeps its own";
  EXPECT_EQ(DeviceEndpoint("198.51.100.9:4000", {.running = true, .port = 40001}), "127.0.0.128:40001");
  // The record's endpoint is not looked at once the proxy runs with a port for the peer, so an
  // empty one makes no difference.
  EXPECT_EQ(DeviceEndpoint("", {.running = true, .port = 40001}), "127.0.0.128:40001");
}

}  // namespace
}  // namespace palvenor::peerplan
