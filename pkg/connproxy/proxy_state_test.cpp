// The proxy state record (file format, save, restore) and the queries.
#include <gtest/gtest.h>

#include "pkg/connproxy/proxy_testing.h"

namespace palvenor::connproxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A proxy-state.json as the agent writes it: two blanks, peers in key order,
// omitted fields left out, a final line feed.
constexpr std::string_view kFixture = R"({
  "version": 1,
  "nodeID": "node-7",
  "selfCloak": true,
  "peers": {
    "198.51.100.4:51820": {
      "cloaked": true,
      "localPort": 40001,
      "guid": "0a1b2c3d-0000-4000-8000-00000000abcd",
      "name": "alpha"
    },
    "198.51.100.9:4500": {
      "cloaked": false,
      "localPort": 40002,
      "guid": "g2"
    }
  }
}
)";

// Decoding and encoding again must give the same bytes, which pins key order, indentation, omitted
// fields and the final line feed together.
TEST(ProxyStateFile, FixtureRoundTripsByteExact) {
  auto s = DecodeProxyState(kFixture);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->version, 1);
  EXPECT_EQ(s->node_id, "node-7");
  EXPECT_TRUE(s->self_cloak);
  ASSERT_EQ(s->peers.size(), 2u);
  EXPECT_EQ(s->peers.at("198.51.100.4:51820"),
            (SavedPeer{true, 40001, "0a1b2c3d-0000-4000-8000-00000000abcd", "alpha"}));
  // The second peer has no "name" in the text, so it reads as empty and is left out again on
  // encoding.
  EXPECT_EQ(s->peers.at("198.51.100.9:4500"), (SavedPeer{false, 40002, "g2", ""}));
  EXPECT_EQ(EncodeProxyState(*s), kFixture);
}

TEST(ProxyStateFile, OtherVersionsStayReadable) {
  // Unknown keys (a later version's fields) are ignored; absent ones default.
  auto s = DecodeProxyState(R"({"version":2,"extra":[1,2],"peers":{"k":{"cloaked":true,"future":1}}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->version, 2);
  EXPECT_EQ(s->peers.at("k"), (SavedPeer{true, 0, "", ""}));
  // An empty record still writes "version" and an empty "peers" object; the other fields are
  // dropped at their defaults.
  EXPECT_EQ(EncodeProxyState(ProxyState{}), "{\n  \"version\": 1,\n  \"peers\": {}\n}\n");
  // The malformed records include an array at the top level, a version given as text, peers given
  // as an array, and a port given as text inside a peer. They fail at different checks of the
  // decoder.
  for (std::string_view bad : {"", "[]", "{\"version\":\"1\"}", "{\"peers\":[]}", "{\"peers\":{\"k\":{\"localPort\":\"x\"}}}"}) {
    EXPECT_FALSE(DecodeProxyState(bad)) << bad;
  }
}

// Registers a roaming peer and returns the result of RegisterPeer, which the tests compare with
// the entry's loopback port.
int Register(Proxy& p, const std::string& endpoint, std::string guid, std::string name = "peer",
             Cloaking c = Cloaking::kPlain) {
  return p.RegisterPeer(endpoint, c, PeerGUID{std::move(guid)}, PeerName{std::move(name)}, EndpointKind::kRoaming);
}

// Builds three kinds of entry, of which only the registered one with a GUID may be saved.
TEST(ProxyState, SaveKeepsRegisteredEntriesWithGUID) {
  ProxyUnderTest p;
  EXPECT_TRUE(p.proxy->SaveState("n", false).peers.empty());
  int a = Register(*p.proxy, "198.51.100.4:51820", "ga", "alpha", Cloaking::kCloaked);
  Register(*p.proxy, "198.51.100.5:51820", "", "noguid");
  TestSocket wire;  // an automatic entry
  wire.Send(WGInitiation(5), p.public_addr());
  // Waiting for the packet on the WireGuard side makes sure the proxy has handled it before the
  // entries are counted: two registered and one automatic.
  ASSERT_TRUE(p.wg.Recv());
  ASSERT_EQ(p.proxy->EntryCount(), 3u);
  auto s = p.proxy->SaveState("n", true);
  EXPECT_EQ(s.node_id, "n");
  EXPECT_TRUE(s.self_cloak);
  ASSERT_EQ(s.peers.size(), 1u);
  EXPECT_EQ(s.peers.at("198.51.100.4:51820"), (SavedPeer{true, a, "ga", "alpha"}));
}

// One row of the table below: the saved values, the current node and cloak setting, the expected
// return value and the expected log line. An empty line means the log is not checked.
struct RestoreCase {
  const char* name;
  bool has_state;
  int version;
  const char* saved_node;
  bool saved_cloak;
  const char* node;
  bool cloak;
  int want;
  const char* line;
};
// Lets the test framework print a failing case by its name instead of its raw bytes.
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }
class Restore : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(Restore, ReturnsCountZeroOrMinusOne) {
  const auto& c = GetParam();
  ProxyUnderTest p("", false);
  ProxyState s;
  s.version = c.version;
  s.node_id = c.saved_node;
  s.self_cloak = c.saved_cloak;
  // Four peers are saved, but only the first two have both a port and a GUID, so a successful load
  // returns 2.
  s.peers["198.51.100.1:1"] = {false, 40001, "g1", "a"};
  s.peers["198.51.100.2:1"] = {true, 40002, "g2", ""};
  s.peers["198.51.100.3:1"] = {false, 0, "g3", ""};  // no port: no hint
  s.peers["198.51.100.4:1"] = {false, 40004, "", ""};  // no GUID: no hint
  EXPECT_EQ(p.proxy->RestorePortHints(c.has_state ? &s : nullptr, c.node, c.cloak), c.want);
  // Both 0 and -1 must leave no hints behind, so any result that is not positive expects a count
  // of zero.
  EXPECT_EQ(ProxyTestPeer::HintCount(*p.proxy), c.want > 0 ? size_t(c.want) : 0u);
  if (*c.line) {
    EXPECT_TRUE(p.logs.Has(c.line)) << ::testing::PrintToString(p.logs.Lines());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Restore,
    ::testing::Values(
        RestoreCase{"NoState", false, 1, "", false, "n", false, 0, ""},
        RestoreCase{"OtherVersion", true, 2, "", false, "n", false, 0, ""},
        RestoreCase{"Loaded", true, 1, "n", false, "n", false, 2, "D NAT: loaded 2 port hints"},
        RestoreCase{"NoSavedNodeMatchesAny", true, 1, "", true, "other", true, 2, ""},
        RestoreCase{"EmptyCurrentNode", true, 1, "n", false, "", false, 2, ""},
        RestoreCase{"NodeMismatch", true, 1, "a", false, "b", false, -1,
                    "I NAT: state nodeID mismatch (a vs b), discarding"},
        RestoreCase{"CloakChanged", true, 1, "n", true, "n", false, -1,
                    "I NAT: selfCloak changed (true -> false), discarding state"}),
    [](const auto& i) { return std::string(i.param.name); });

// Follows a port through a restart: register, save, encode, decode, load the hints into a new
// proxy and register the same GUID again.
TEST(ProxyState, SavedPortsComeBackAfterRestart) {
  ProxyState saved;
  int port = 0;
  {
    // The scope destroys the first proxy before the second is built, so the two do not run side by
    // side.
    ProxyUnderTest p;
    port = Register(*p.proxy, "198.51.100.4:51820", "ga", "alpha");
    ASSERT_GT(port, 0);
    saved = *DecodeProxyState(EncodeProxyState(p.proxy->SaveState("n", false)));
  }
  ProxyUnderTest q;
  // The hints must be loaded before the peer registers, since registration is where the saved port
  // is picked up.
  ASSERT_EQ(q.proxy->RestorePortHints(&saved, "n", false), 1);
  EXPECT_EQ(Register(*q.proxy, "198.51.100.4:51820", "ga", "alpha"), port);
}

// The clock is faked, so the ages below are exact and the test does not have to wait for them.
TEST(ProxyQueries, ViewsOfTheEntryTable) {
  FakeClockScope clock;
  ProxyUnderTest p;
  TestSocket wire;
  // The first peer is registered under the test socket's own address, so packets sent from that
  // socket belong to its entry.
  const std::string key = wire.addr().String();
  int a = Register(*p.proxy, key, "ga", "alpha", Cloaking::kCloaked);
  int b = Register(*p.proxy, "198.51.100.5:51820", "gb", "beta");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  p.proxy->UpdatePeerCandidates(PeerGUID{"ga"}, {"198.51.100.77:1", "10.0.0.2:51820"});

  EXPECT_EQ(p.proxy->PeerEndpoints(), (std::map<int, std::string>{{a, key}, {b, "198.51.100.5:51820"}}));
  EXPECT_EQ(p.proxy->PeerCloaked(), (std::map<int, bool>{{a, true}, {b, false}}));
  EXPECT_EQ(p.proxy->GetEndpointByGUID("gb"), "198.51.100.5:51820");
  EXPECT_EQ(p.proxy->GetEndpointByGUID(""), "");
  EXPECT_EQ(p.proxy->GetEndpointByGUID("nobody"), "");

  auto [ckey, list] = p.proxy->GetPeerCandidates("ga");
  EXPECT_EQ(ckey, key);
  EXPECT_EQ(list, (std::vector<std::string>{"198.51.100.77:1", "10.0.0.2:51820"}));
  // Emptying the candidates in the proxy must not change the list fetched before.
  p.proxy->UpdatePeerCandidates(PeerGUID{"ga"}, {});
  EXPECT_EQ(list.size(), 2u);  // a copy
  EXPECT_EQ(p.proxy->GetPeerCandidates("zz"), (std::pair<std::string, std::vector<std::string>>{}));

  // Wire traffic from the peer marks its observed address.
  EXPECT_EQ(p.proxy->GetObservedEndpoint("ga"), "");
  wire.Send(WGTransport(1, 32), p.public_addr());
  // The observed address is set while the packet is handled, so the test waits for delivery before
  // asking for it.
  ASSERT_TRUE(p.wg.Recv());
  EXPECT_EQ(p.proxy->GetObservedEndpoint("ga"), key);
  clock.Advance(65700ms);
  EXPECT_EQ(p.proxy->GetObservedEndpoint("ga"), key);
  auto rows = p.proxy->PeerInfoMap();
  ASSERT_EQ(rows.size(), 2u);
  // The order of the rows is not fixed, so the row is picked by GUID.
  auto row = rows[0].guid == "ga" ? rows[0] : rows[1];
  // Both ages are 65.7 s here and must be cut to "1m5s", not rounded up to "1m6s".
  EXPECT_EQ(PeerStatusJSON(row),
            fmt::format(R"({{"localPort":{},"endpoint":"{}","guid":"ga","name":"alpha","cloaked":true,)"
                        R"("registered":true,"lastSeen":"1m5s","observed":"{}","observedAge":"1m5s"}})",
                        a, key, key));
  clock.Advance(55s);
  EXPECT_EQ(p.proxy->GetObservedEndpoint("ga"), "");  // 120.7 s old

  // Cleared: stale for the lookup, still shown and still the destination.
  clock.Advance(-55s);
  // With the clock back at 65.7 s the address would count as fresh again, so the empty answer
  // below can only come from the clearing.
  p.proxy->ClearObservedEndpoint("ga");
  EXPECT_EQ(p.proxy->GetObservedEndpoint("ga"), "");
  rows = p.proxy->PeerInfoMap();
  row = rows[0].guid == "ga" ? rows[0] : rows[1];
  EXPECT_EQ(row.observed, key);
  EXPECT_FALSE(row.observed_age.empty());
  // The entry keeps its observed address; clearing affects only how old it is taken to be.
  EXPECT_EQ(p.proxy->Entry(key)->observed.String(), key);
}

}  // namespace
}  // namespace palvenor::connproxy
