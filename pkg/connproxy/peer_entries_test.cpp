// Registration, automatic entries, their limits and zombie recovery.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "pkg/connproxy/proxy_testing.h"

namespace palvenor::connproxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Fills in the usual arguments, a plain roaming peer, so that a scenario spells out only what it
// varies. Returns the loopback port, or 0 on failure.
int Register(Proxy& p, const std::string& endpoint, std::string guid, std::string name = "peer",
             Cloaking c = Cloaking::kPlain, EndpointKind k = EndpointKind::kRoaming) {
  return p.RegisterPeer(endpoint, c, PeerGUID{std::move(guid)}, PeerName{std::move(name)}, k);
}

// A registered peer whose configured endpoint changes while its wire address
// was observed some time ago (or never).
struct ConfigRoamCase {
  const char* name;
  int observed_ago_s;  // -1: never observed
  // True if the entry is expected to take the new configured address, false if it keeps the
  // observed one.
  bool moves;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failures
// in place of the raw bytes of the struct.
void PrintTo(const ConfigRoamCase& c, std::ostream* os) { *os << c.name; }

class ConfigRoam : public ::testing::TestWithParam<ConfigRoamCase> {};

// Registers a peer at the address of a real socket, optionally lets it send one datagram, ages
// that observation, then registers the same GUID at another address.
TEST_P(ConfigRoam, FreshObservationWinsOverTheConfiguredEndpoint) {
  const auto& c = GetParam();
  FakeClockScope clock;
  ProxyUnderTest p;
  TestSocket wire;
  const std::string old_key = wire.addr().String();
  int port = Register(*p.proxy, old_key, "g1", "alpha");
  ASSERT_GT(port, 0);
  if (c.observed_ago_s >= 0) {
    wire.Send(WGTransport(1, 32), p.public_addr());
    // Waiting for the datagram on the WireGuard side keeps the clock from being advanced while it
    // is still in flight.
    ASSERT_TRUE(p.wg.Recv());
    clock.Advance(std::chrono::seconds(c.observed_ago_s));
  }
  const std::string new_key = "198.51.100.7:51820";
  // The port must be the same whether or not the entry moves, because both outcomes keep the
  // loopback socket.
  EXPECT_EQ(Register(*p.proxy, new_key, "g1", "alpha"), port);
  auto entries = p.proxy->Entries();
  ASSERT_EQ(entries.size(), 1u);
  if (c.moves) {
    EXPECT_EQ(entries[0].key, new_key);
    EXPECT_FALSE(entries[0].observed.valid());
    EXPECT_EQ(entries[0].observed_at, 0);
    EXPECT_TRUE(p.logs.Has(fmt::format("I NAT: config roam {} -> {} (guid=g1 port={}, no wire obs)", old_key,
                                       new_key, port)));
  } else {
    EXPECT_EQ(entries[0].key, old_key);
    EXPECT_TRUE(p.logs.Has(fmt::format("D NAT: alpha config={} (wire {}, keeping)", new_key, old_key)));
  }
}

// The cases at 119 s and 120 s pin the boundary: the observation wins while its age is strictly
// below 120 s.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigRoam,
                         ::testing::Values(ConfigRoamCase{"observed_60s_ago", 60, false},
                                           ConfigRoamCase{"observed_119s_ago", 119, false},
                                           ConfigRoamCase{"observed_120s_ago", 120, true},
                                           ConfigRoamCase{"observed_130s_ago", 130, true},
                                           ConfigRoamCase{"never_observed", -1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The other registration cases, each a short scenario with its expectations.
struct RegistrationCase {
  const char* name;
  std::function<void(ProxyUnderTest&)> run;
};

void PrintTo(const RegistrationCase& c, std::ostream* os) { *os << c.name; }

class Registration : public ::testing::TestWithParam<RegistrationCase> {};

// Each scenario gets a proxy of its own, so entries, unused hints and log lines do not carry over
// to the next.
TEST_P(Registration, Case) {
  ProxyUnderTest p;
  GetParam().run(p);
}

const RegistrationCase kRegistrationCases[] = {
    {"repeated_registration_returns_the_same_port",
     [](ProxyUnderTest& p) {
       int a = Register(*p.proxy, "198.51.100.1:1000", "g", "n");
       // The second call finds the entry by address and returns its port without binding anything.
       int b = Register(*p.proxy, "198.51.100.1:1000", "g", "n");
       EXPECT_GT(a, 0);
       EXPECT_EQ(a, b);
       EXPECT_EQ(p.proxy->EntryCount(), 1u);
       EXPECT_FALSE(p.logs.Has("socket replaced"));
       EXPECT_TRUE(p.logs.Has(fmt::format("D NAT: registered 198.51.100.1:1000 -> 127.0.0.128:{} (cloaked=false guid=g)", a)));
     }},
    {"cloak_change_is_logged",
     [](ProxyUnderTest& p) {
       Register(*p.proxy, "198.51.100.1:1000", "g");
       Register(*p.proxy, "198.51.100.1:1000", "g", "n", Cloaking::kCloaked);
       EXPECT_TRUE(p.proxy->Entry("198.51.100.1:1000")->cloaked);
       EXPECT_TRUE(p.logs.Has("D NAT: 198.51.100.1:1000 cloaked=true (updated)"));
     }},
    {"hint_binds_the_new_entry_once",
     [](ProxyUnderTest& p) {
       uint16_t hinted = FreeLoopbackPort();
       // The hints with an empty GUID and with port 0 are skipped on loading, which leaves one of
       // the three.
       p.proxy->LoadPortHints({{"g", hinted}, {"", 7}, {"zero", 0}});
       EXPECT_EQ(ProxyTestPeer::HintCount(*p.proxy), 1u);
       EXPECT_EQ(Register(*p.proxy, "198.51.100.1:1000", "g"), hinted);
       EXPECT_EQ(ProxyTestPeer::HintCount(*p.proxy), 0u);
       p.proxy->UnregisterPeer("198.51.100.1:1000");
       // The hint was consumed by the first registration, so this one binds a system-chosen port.
       // That port could by chance be the same one, so the test asks just for success.
       EXPECT_GT(Register(*p.proxy, "198.51.100.1:1000", "g"), 0);
       EXPECT_FALSE(p.logs.Has("socket replaced"));
     }},
    {"hinted_port_taken_gets_a_system_port",
     [](ProxyUnderTest& p) {
       // Holds the port on the same loopback IP that entry sockets bind to, so binding the hinted
       // port fails and the fallback to port 0 is taken.
       TestSocket taken(kLoopbackIP);
       p.proxy->LoadPortHints({{"g", taken.port()}});
       int port = Register(*p.proxy, "198.51.100.1:1000", "g");
       EXPECT_GT(port, 0);
       EXPECT_NE(port, taken.port());
     }},
    {"hint_replaces_the_socket_of_an_existing_entry",
     [](ProxyUnderTest& p) {
       TestSocket peer;
       int old_port = Register(*p.proxy, peer.addr().String(), "g");
       // The hint is loaded after the entry exists, so registering again goes through the socket
       // swap and not through a new entry.
       uint16_t hinted = FreeLoopbackPort();
       p.proxy->LoadPortHints({{"g", hinted}});
       EXPECT_EQ(Register(*p.proxy, peer.addr().String(), "g"), hinted);
       EXPECT_TRUE(p.logs.Has(fmt::format("D NAT: {} socket replaced (lo:{} -> lo:{}, hint)", peer.addr().String(),
                                          old_port, hinted)));
       // The reader of the old socket ends once that socket is closed. The entry has to survive
       // this, as its current socket is open; the traffic that follows shows that it does.
       EXPECT_TRUE(p.logs.WaitFor("exited: use of closed network connection"));
       // Traffic uses the new socket both ways.
       Bytes m = WGTransport(3, 64);
       peer.Send(m, p.public_addr());
       auto got = p.wg.Recv();
       ASSERT_TRUE(got);
       EXPECT_EQ(got->from, Loop(hinted));
       p.wg.Send(m, Loop(hinted));
       EXPECT_TRUE(peer.Recv());
     }},
    {"unresolvable_endpoint_returns_zero",
     [](ProxyUnderTest& p) {
       // The .invalid top-level domain is reserved and does not resolve, so the outcome does not
       // depend on the network.
       EXPECT_EQ(Register(*p.proxy, "no-such-host.invalid:1", "g"), 0);
       EXPECT_TRUE(p.logs.Has("I NAT: resolve no-such-host.invalid:1: "));
       EXPECT_EQ(p.proxy->EntryCount(), 0u);
     }},
    {"unregister_of_an_absent_key_does_nothing",
     [](ProxyUnderTest& p) {
       Register(*p.proxy, "198.51.100.1:1000", "g");
       p.logs.Clear();
       // An address without an entry and a text that is no address both return before the log
       // line, hence the empty log.
       p.proxy->UnregisterPeer("198.51.100.2:1000");
       p.proxy->UnregisterPeer("not an address");
       EXPECT_EQ(p.proxy->EntryCount(), 1u);
       EXPECT_TRUE(p.logs.Lines().empty());
       p.proxy->UnregisterPeer("198.51.100.1:1000");
       EXPECT_EQ(p.proxy->EntryCount(), 0u);
       EXPECT_TRUE(p.logs.Has("D NAT: unregistered 198.51.100.1:1000"));
     }},
    {"registration_promotes_an_automatic_entry",
     [](ProxyUnderTest& p) {
       TestSocket peer;
       peer.Send(WGInitiation(1), p.public_addr());
       auto got = p.wg.Recv();
       ASSERT_TRUE(got);
       int port = Register(*p.proxy, peer.addr().String(), "g");
       // The port returned equals the one WireGuard already saw the datagram come from, so
       // promotion kept the socket.
       EXPECT_EQ(Loop(static_cast<uint16_t>(port)), got->from);
       auto e = p.proxy->Entry(peer.addr().String());
       EXPECT_TRUE(e->registered);
       EXPECT_EQ(e->guid, "g");
       EXPECT_TRUE(p.logs.Has(fmt::format("D NAT: promoted {} to registered (guid=g)", peer.addr().String())));
     }},
    {"candidates_follow_the_guid",
     [](ProxyUnderTest& p) {
       Register(*p.proxy, "198.51.100.1:1000", "g");
       p.proxy->UpdatePeerCandidates(PeerGUID{"g"}, {"a", "b"});
       // Neither an empty nor an unknown GUID may create an entry; such updates are dropped.
       p.proxy->UpdatePeerCandidates(PeerGUID{""}, {"c"});
       p.proxy->UpdatePeerCandidates(PeerGUID{"other"}, {"d"});
       EXPECT_EQ(p.proxy->EntryCount(), 1u);
     }},
    {"zombie_entry_is_unregistered_and_registration_recreates_it",
     [](ProxyUnderTest& p) {
       TestSocket peer;
       const std::string key = peer.addr().String();
       Register(*p.proxy, key, "g");
       // Closes the socket behind the proxy's back while the entry stays in the table. The next
       // datagram from the peer then fails on its way to WireGuard, and that error starts the
       // recovery.
       ProxyTestPeer::CloseEntrySocket(*p.proxy, key);
       peer.Send(WGTransport(1, 32), p.public_addr());
       EXPECT_TRUE(p.logs.WaitFor(
           fmt::format("I NAT: zombie socket detected for {}, unregistering (next sync will recreate)", key)));
       EXPECT_TRUE(p.logs.Has(fmt::format("T Error: write to WG for {}: use of closed network connection", key)));
       // The zombie line is logged before the entry is removed, so the count may lag a moment
       // behind the log.
       EXPECT_TRUE(Eventually([&] { return p.proxy->EntryCount() == 0; }));
       int port = Register(*p.proxy, key, "g");
       ASSERT_GT(port, 0);
       peer.Send(WGTransport(1, 32), p.public_addr());
       auto got = p.wg.Recv();
       ASSERT_TRUE(got);
       EXPECT_EQ(got->from, Loop(static_cast<uint16_t>(port)));
     }},
    {"receive_buffer_grows_once_per_tier",
     [](ProxyUnderTest& p) {
       // The GUIDs are left empty on purpose: with a shared one, each call would move the same
       // entry instead of adding another. Ports run from 2000 to 2200, so the 201 addresses are
       // distinct.
       for (int i = 0; i < 201; ++i) Register(*p.proxy, fmt::format("198.51.100.{}:{}", i % 250 + 1, 2000 + i), "");
       EXPECT_EQ(p.logs.Count("KB (peers=50)"), 1u);
       EXPECT_EQ(p.logs.Count("KB (peers=200)"), 1u);
       EXPECT_EQ(p.logs.Count("(peers="), 2u);
       // Takes the table from 201 entries down to 199 and back up to 201. Passing 200 a second
       // time must not log another buffer change.
       p.proxy->UnregisterPeer("198.51.100.1:2000");
       p.proxy->UnregisterPeer("198.51.100.2:2001");
       Register(*p.proxy, "198.51.100.1:2000", "");
       Register(*p.proxy, "198.51.100.2:2001", "");
       EXPECT_EQ(p.logs.Count("(peers="), 2u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, Registration, ::testing::ValuesIn(kRegistrationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each entry holds a socket, so the limit tests need more descriptors than a common default
// allows. Raises the soft limit if the hard limit leaves room, and returns false if it does not.
bool EnoughDescriptors(rlim_t need) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= need) return true;
  if (r.rlim_max < need) return false;
  r.rlim_cur = need;
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

TEST(EntryLimits, PeerLimitDropsNewSourcesButNotRegistration) {
  if (!EnoughDescriptors(1400)) GTEST_SKIP() << "needs 1400 descriptors";
  ProxyUnderTest p;
  for (int i = 0; i < kMaxPeers; ++i) {
    // Hosts repeat after 250 rounds, but the port grows with i, so the addresses stay distinct and
    // the table fills to kMaxPeers.
    ASSERT_GT(Register(*p.proxy, fmt::format("198.51.100.{}:{}", i % 250 + 1, 3000 + i), ""), 0);
  }
  EXPECT_EQ(p.logs.Count("(peers=500)"), 1u);
  TestSocket stranger;
  stranger.Send(WGInitiation(1), p.public_addr());
  EXPECT_TRUE(p.logs.WaitFor(fmt::format("I NAT: peer limit (1024), dropping {}", stranger.addr().String())));
  EXPECT_FALSE(p.wg.Recv(50ms));
  // Registration is exempt from the limit, so the table ends one entry above kMaxPeers.
  EXPECT_GT(Register(*p.proxy, "198.51.100.251:1", "late"), 0);
  EXPECT_EQ(p.proxy->EntryCount(), static_cast<size_t>(kMaxPeers) + 1);
}

TEST(EntryLimits, AutomaticEntriesPerSourceIPAreCapped) {
  if (!EnoughDescriptors(1400)) GTEST_SKIP() << "needs 1400 descriptors";
  ProxyUnderTest p;
  // A registered entry at the same IP does not count.
  TestSocket registered;
  Register(*p.proxy, registered.addr().String(), "g");
  std::vector<std::unique_ptr<TestSocket>> sources;
  for (int i = 0; i < kMaxAutoPerIP; ++i) {
    // The sockets are kept open for the whole test so that the system cannot hand a used port to a
    // later source, which would then match an existing entry.
    sources.push_back(std::make_unique<TestSocket>());
    sources.back()->Send(WGTransport(static_cast<uint32_t>(i), 32), p.public_addr());
    // Empties the WireGuard side after every 32 datagrams so that its receive buffer does not fill
    // up.
    if (i % 32 == 31) p.wg.Drain(20ms);
  }
  // kMaxAutoPerIP automatic entries plus the registered one, which shares the IP but is left out
  // of the ceiling.
  ASSERT_TRUE(Eventually([&] { return p.proxy->EntryCount() == static_cast<size_t>(kMaxAutoPerIP) + 1; }));
  TestSocket extra;
  extra.Send(WGTransport(999, 32), p.public_addr());
  EXPECT_TRUE(p.logs.WaitFor(
      fmt::format("I NAT: auto-entry ceiling (256) for 127.0.0.1 reached, dropping {}", extra.addr().String())));
  EXPECT_EQ(p.proxy->EntryCount(), static_cast<size_t>(kMaxAutoPerIP) + 1);
}

// A handshake from an unknown source opens an entry only when its mac1 was
// made for this node's key; other messages are unchanged (WireGuard
// authenticates them).
TEST(EntryLimits, HandshakesOpenAnEntryOnlyWithThisNodesMac1) {
  WGPublicKey mine{}, other{};
  for (size_t i = 0; i < mine.size(); ++i) mine[i] = static_cast<uint8_t>(i + 1), other[i] = static_cast<uint8_t>(0xF0 - i);
  // Writes a valid mac1 for the key into a handshake message. A WireGuard handshake ends with mac1
  // and mac2 of 16 bytes each, so mac1 starts 32 bytes before the end.
  auto signed_for = [](const WGPublicKey& key, Bytes m) {
    auto mac = Mac1Check(key).Expected(m);
    EXPECT_TRUE(mac);
    if (mac) std::copy(mac->begin(), mac->end(), m.end() - 32);
    return m;
  };
  struct Case {
    const char* name;
    Bytes msg;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"zero-filled initiation", WGInitiation(1, 0), false},
      {"initiation for another key", signed_for(other, WGInitiation(2)), false},
      {"initiation for this node", signed_for(mine, WGInitiation(3)), true},
      {"response without mac1", WGResponse(4, 5), false},
      {"response for this node", signed_for(mine, WGResponse(6, 7)), true},
      {"transport data", WGTransport(8, 64), true},
  };
  // The outcome must be the same for plain and cloaked datagrams, so the mac1 test has to see the
  // unwrapped message.
  for (bool cloaked : {false, true}) {
    for (const auto& c : cases) {
      ProxyUnderTest p;
      p.proxy->SetWGPublicKey(mine);
      TestSocket stranger;
      Bytes wire = c.msg;
      if (cloaked) {
        auto t = NewXORTransform(kDefaultMaxPad, kCloakingKey);
        // Makes room behind the message for the padding and overhead that Wrap adds.
        wire.resize(c.msg.size() + kDefaultMaxPad + 16);
        auto w = t->Wrap(wire, c.msg.size());
        ASSERT_TRUE(w);
        wire.assign(w->begin(), w->end());
      }
      stranger.Send(wire, p.public_addr());
      // An accepted message ends the wait as soon as it arrives, so a long limit costs nothing. A
      // refused one uses up the whole wait, so that limit is short.
      auto got = p.wg.Recv(c.opens ? 2000ms : 150ms);
      EXPECT_EQ(got.has_value(), c.opens) << c.name << (cloaked ? " (cloaked)" : "");
      if (got) {
        EXPECT_EQ(got->data, c.msg) << c.name;
      }
      EXPECT_EQ(p.proxy->EntryCount(), c.opens ? 1u : 0u) << c.name << (cloaked ? " (cloaked)" : "");
    }
  }
}

// Datagrams that get no entry cost a count, not a socket or a line each.
TEST(EntryLimits, RefusedSourcesLogOneLinePerInterval) {
  ProxyUnderTest p;
  ProxyTestPeer::SetMaxAutoPerIP(*p.proxy, 2);
  // Drops the lines written during start-up, which would upset the exact line count at the end.
  p.logs.Clear();
  std::vector<std::unique_ptr<TestSocket>> sources;
  // With the ceiling at 2, two of the 52 sources get entries and 50 are refused. Each also sends a
  // junk datagram, whose fill byte runs from 0x80 to 0xB3.
  for (int i = 0; i < 52; ++i) {
    sources.push_back(std::make_unique<TestSocket>());
    sources.back()->Send(WGTransport(static_cast<uint32_t>(i + 1), 32), p.public_addr());
    Bytes junk(100, static_cast<uint8_t>(0x80 + i));  // nothing WireGuard would take
    sources.back()->Send(junk, p.public_addr());
  }
  ASSERT_TRUE(p.logs.WaitFor("I NAT: auto-entry ceiling (2) for 127.0.0.1 reached"));
  p.wg.Drain(100ms);
  EXPECT_EQ(p.proxy->EntryCount(), 2u);
  EXPECT_EQ(p.logs.Count("auto-entry ceiling"), 1u);
  EXPECT_EQ(p.logs.Count("D NAT: new peer"), 2u);
  // Lines that start with "T " are left out of the total, so 2 entries with 2 lines each plus 1
  // refusal line give 5.
  auto lines = p.logs.Lines();
  // Two entries made (each two lines), one line for the 50 refused.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return !l.starts_with("T "); }), 5)
      << ::testing::PrintToString(lines);
}

// Both entries sit idle equally long; being registered is what spares one of them. The automatic
// entry is still there at exactly 180 s and gone after a further 1 s and 1 ns.
TEST(Reaper, IdleAutomaticEntriesExpireRegisteredOnesStay) {
  FakeClockScope clock;
  ProxyUnderTest p;
  TestSocket stranger;
  Register(*p.proxy, "198.51.100.9:9", "g");
  stranger.Send(WGInitiation(1), p.public_addr());
  ASSERT_TRUE(p.wg.Recv());
  clock.Advance(180s);
  p.proxy->ReapOnce();
  EXPECT_EQ(p.proxy->EntryCount(), 2u);
  clock.Advance(1s + 1ns);
  p.proxy->ReapOnce();
  EXPECT_EQ(p.proxy->EntryCount(), 1u);
  EXPECT_TRUE(p.logs.Has(fmt::format("D NAT: expired {}", stranger.addr().String())));
  EXPECT_TRUE(p.proxy->Entry("198.51.100.9:9"));
}

}  // namespace
}  // namespace palvenor::connproxy
