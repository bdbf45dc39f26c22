// Owner- and probe-driven roaming, correlation, reconcile and the reaper,
// on a fake clock.
#include <gtest/gtest.h>

#include "pkg/connproxy/proxy_testing.h"

namespace palvenor::connproxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Returns the loopback port from RegisterPeer; the tests compare it later to tell which entry they
// are looking at after keys have changed.
int Register(Proxy& p, const std::string& endpoint, std::string guid, std::string name = "n",
             EndpointKind k = EndpointKind::kRoaming, Cloaking c = Cloaking::kPlain) {
  return p.RegisterPeer(endpoint, c, PeerGUID{std::move(guid)}, PeerName{std::move(name)}, k);
}

// An automatic entry for the test socket's address.
void MakeAuto(ProxyUnderTest& p, TestSocket& s) {
  // No entry is registered at this address, so the initiation makes the proxy create an automatic
  // one. Waiting until the WireGuard side has received the datagram keeps the lookup from running
  // ahead of the proxy. A failed ASSERT leaves only this helper, not the calling test.
  s.Send(WGInitiation(0x42), p.public_addr());
  ASSERT_TRUE(p.wg.Recv());
  ASSERT_TRUE(p.proxy->Entry(s.addr().String()));
}

// One target address and the expected outcome. An empty line means that no log text is checked.
struct RoamCase {
  const char* name;
  EndpointKind kind;
  bool occupied;  // an automatic entry holds the target
  bool same;      // target is the entry's own address
  bool moves;
  const char* line;  // {0} old key, {1} new key, {2} port
};
void PrintTo(const RoamCase& c, std::ostream* os) { *os << c.name; }
class RoamPeerTable : public ::testing::TestWithParam<RoamCase> {};

// Runs each outcome of RoamPeer against an entry at a fixed address and checks key, port,
// timestamps and log line.
TEST_P(RoamPeerTable, MovesOnlyWhenFreeAndNotStatic) {
  const auto& c = GetParam();
  FakeClockScope clock;
  ProxyUnderTest p;
  TestSocket other;
  std::string key = "198.51.100.1:5000";
  int port = Register(*p.proxy, key, "g", "n", c.kind);
  ASSERT_GT(port, 0);
  if (c.occupied) MakeAuto(p, other);
  WireAddr to = c.same ? *WireAddr::Parse(key) : other.addr();
  // Moves the clock past registration, so that a last_seen equal to now can only come from the
  // touch in RoamPeer.
  clock.Advance(30s);
  // The port comes back even when the move is suppressed or refused; 0 is kept for a GUID without
  // a registered entry and for bad arguments.
  EXPECT_EQ(p.proxy->RoamPeer("g", to), port);
  auto e = p.proxy->Entry(c.moves ? to.String() : key);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->registered);
  EXPECT_EQ(e->loop_port, port);
  // A refused roam returns before the touch, so the occupied case has no fresh timestamp to check.
  if (!c.occupied) {
    EXPECT_EQ(e->last_seen, Now().UnixNanos()) << "touched";
  }
  if (c.moves) {
    EXPECT_FALSE(p.proxy->Entry(key));
  }
  // A static entry keeps its key but still records where the peer was seen.
  if (c.kind == EndpointKind::kStatic) {
    EXPECT_EQ(e->observed, to);
  }
  // The format string is a run-time value, so it needs fmt::runtime. Lines that leave out the port
  // are fine, since fmt ignores surplus arguments.
  if (*c.line) {
    auto want = fmt::format(fmt::runtime(c.line), key, to.String(), port);
    EXPECT_TRUE(p.logs.Has(want)) << want << ::testing::PrintToString(p.logs.Lines());
  }
  EXPECT_EQ(p.proxy->RoamPeer("nobody", to), 0);
  EXPECT_EQ(p.proxy->RoamPeer("", to), 0);
}

// In the occupied case the log ends in an empty guid, because the entry holding the target is
// automatic and has none.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoamPeerTable,
    ::testing::Values(RoamCase{"Moves", EndpointKind::kRoaming, false, false, true,
                               "I NAT: roam {0} -> {1} (guid=g port={2})"},
                      RoamCase{"SameAddressOnlyTouches", EndpointKind::kRoaming, false, true, false, ""},
                      RoamCase{"StaticOnlyObserves", EndpointKind::kStatic, false, false, false,
                               "D NAT: roam {0} -> {1} suppressed (static endpoint, guid=g)"},
                      RoamCase{"OccupiedRefused", EndpointKind::kRoaming, true, false, false,
                               "D NAT: roam {0} -> {1} refused (tuple occupied by guid=)"}),
    [](const auto& i) { return std::string(i.param.name); });

// A probe that names a GUID at an address moves its entry only to an
// address this node knows for that peer.
TEST(ProbeRoaming, AdoptOnlyKnownAddressesStaticObserves) {
  FakeClockScope clock;
  ProxyUnderTest p;
  TestSocket a1, a2, a3;
  int port = Register(*p.proxy, "198.51.100.1:5000", "g", "alpha", EndpointKind::kRoaming, Cloaking::kCloaked);
  // Makes a1 a known address of g, while a2 stays unknown; the two calls below differ only in
  // that.
  p.proxy->UpdatePeerCandidates(PeerGUID{"g"}, {"198.51.100.1:5000", a1.addr().String()});
  MakeAuto(p, a1);
  MakeAuto(p, a2);
  // Not a known address of g: nothing moves.
  p.proxy->UpdatePeerEndpointByGUID("g", a2.addr());
  EXPECT_FALSE(p.proxy->Entry(a2.addr().String())->registered);
  EXPECT_EQ(p.proxy->GetEndpointByGUID("g"), "198.51.100.1:5000");
  EXPECT_TRUE(p.logs.Has(fmt::format("D NAT: probe roam to {} refused: not a known address of guid=g (1 refused)",
                                     a2.addr().String())));
  // Adopt: the automatic entry at a candidate address becomes g's.
  p.proxy->UpdatePeerEndpointByGUID("g", a1.addr());
  // Adoption keeps the automatic entry and moves the identity into it: guid, name, cloaking and
  // candidates come from the old entry.
  auto adopted = p.proxy->Entry(a1.addr().String());
  ASSERT_TRUE(adopted);
  EXPECT_TRUE(adopted->registered);
  EXPECT_EQ(adopted->guid, "g");
  EXPECT_EQ(adopted->name, "alpha");
  EXPECT_TRUE(adopted->cloaked);
  EXPECT_EQ(adopted->observed, a1.addr());
  EXPECT_EQ(p.proxy->GetPeerCandidates("g").second.size(), 2u);
  auto old = p.proxy->Entry("198.51.100.1:5000");
  // The old entry is not erased. It stays under its key with its loopback port, but as an
  // automatic entry without a guid.
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->registered);
  EXPECT_EQ(old->guid, "");
  EXPECT_EQ(old->loop_port, port);
  EXPECT_TRUE(p.logs.Has(fmt::format("I NAT: probe roam 198.51.100.1:5000 -> {} (adopted auto entry, guid=g)",
                                     a1.addr().String())));
  // A GUID without a registered entry has no known address: an automatic
  // entry is not promoted to it (correlation through WireGuard does that).
  p.proxy->UpdatePeerEndpointByGUID("h", a2.addr());
  EXPECT_FALSE(p.proxy->Entry(a2.addr().String())->registered);
  EXPECT_EQ(p.proxy->GetEndpointByGUID("h"), "");
  // Unknown GUID at an address without entry: nothing.
  size_t n = p.proxy->EntryCount();
  p.proxy->UpdatePeerEndpointByGUID("zz", a3.addr());
  EXPECT_EQ(p.proxy->EntryCount(), n);
  EXPECT_FALSE(p.proxy->Entry(a3.addr().String()));
  // Static: observes a known address only, and never moves.
  Register(*p.proxy, "198.51.100.2:5000", "s", "hub", EndpointKind::kStatic);
  p.proxy->UpdatePeerEndpointByGUID("s", a3.addr());
  // The known-address check comes before the static branch, so an unknown address is not even
  // recorded as observed.
  EXPECT_FALSE(p.proxy->Entry("198.51.100.2:5000")->observed.valid());
  p.proxy->UpdatePeerCandidates(PeerGUID{"s"}, {"198.51.100.2:5000", a3.addr().String()});
  p.proxy->UpdatePeerEndpointByGUID("s", a3.addr());
  EXPECT_EQ(p.proxy->GetEndpointByGUID("s"), "198.51.100.2:5000");
  EXPECT_EQ(p.proxy->Entry("198.51.100.2:5000")->observed, a3.addr());
}

TEST(Correlate, AutomaticEntryBecomesThePeersEntry) {
  FakeClockScope clock;
  // Declared before the proxy and so destroyed after it, because the callback refers to both. The
  // mutex is needed since on_roam runs on the proxy's roam worker.
  std::mutex mu;
  std::vector<std::string> roams;
  // Not started, because the block below replaces this proxy with one that has the callback.
  ProxyUnderTest p("", false);
  {
    // on_roam is part of the configuration: remake the proxy with it.
    Config c;
    c.wg_port = p.wg.port();
    c.transform = NewXORTransform(kDefaultMaxPad, kCloakingKey);
    c.log = p.logs.Info();
    c.log_debug = p.logs.Debug();
    c.on_roam = [&](const std::string& g, const std::string& o, const std::string& n) {
      std::lock_guard l(mu);
      roams.push_back(g + " " + o + " " + n);
    };
    p.proxy = *Proxy::NewProxy(std::move(c));
    ASSERT_TRUE(p.proxy->Start());
  }
  TestSocket moved;
  int reg = Register(*p.proxy, "198.51.100.1:5000", "g", "alpha");
  int st = Register(*p.proxy, "198.51.100.2:5000", "s", "hub", EndpointKind::kStatic);
  p.proxy->CorrelateAuto({{"k", "g", "alpha", true, reg}});  // no automatic entry: nothing
  MakeAuto(p, moved);
  int auto_port = p.proxy->Entry(moved.addr().String())->loop_port;
  // WireGuard still at the registered endpoint: nothing changes.
  p.proxy->CorrelateAuto({{"k", "g", "alpha", true, reg}, {"k2", "", "x", false, auto_port}});
  // The first identity names a registered entry's port, which is not among the automatic ones; the
  // second has an empty GUID and is skipped.
  EXPECT_FALSE(p.proxy->Entry(moved.addr().String())->registered);
  // A static peer is not moved.
  p.proxy->CorrelateAuto({{"k", "s", "hub", false, auto_port}});
  EXPECT_EQ(p.proxy->GetEndpointByGUID("s"), "198.51.100.2:5000");
  EXPECT_GT(st, 0);
  // WireGuard moved the peer to the automatic entry's port.
  p.proxy->CorrelateAuto({{"k", "g", "alpha2", true, auto_port}});
  // Name and cloaking come from the identity passed in, not from the old entry as in a probe
  // adoption, hence alpha2.
  auto e = p.proxy->Entry(moved.addr().String());
  EXPECT_TRUE(e->registered);
  EXPECT_EQ(e->guid, "g");
  EXPECT_EQ(e->name, "alpha2");
  EXPECT_TRUE(e->cloaked);
  EXPECT_FALSE(p.proxy->Entry("198.51.100.1:5000")->registered);
  EXPECT_TRUE(p.logs.Has(fmt::format("D correlate: roam g from 198.51.100.1:5000 to {} (port change)",
                                     moved.addr().String())));
  EXPECT_TRUE(p.logs.Has(fmt::format("D correlate: alpha2 at {} (guid=g port={})", moved.addr().String(), auto_port)));
  // The notice arrives asynchronously. Comparing the whole list also shows that the earlier calls
  // sent none.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return roams == std::vector<std::string>{"g 198.51.100.1:5000 " + moved.addr().String()};
  }));
}

TEST(Reconcile, KeyAbsentFivePassesIsRemoved) {
  ProxyUnderTest p;
  Register(*p.proxy, "198.51.100.1:5000", "g");
  Register(*p.proxy, "198.51.100.2:5000", "h");
  // Puts both keys into the absence table with count 0; a key that was never present is not
  // counted.
  p.proxy->Reconcile({{"198.51.100.1:5000", 0}, {"198.51.100.2:5000", 0}});
  // The count rises from 1 to 4, still below the limit of 5; the next pass would make it 5 and
  // removes the entry.
  for (int pass = 1; pass <= 4; ++pass) {
    p.proxy->Reconcile({{"198.51.100.2:5000", 0}});
    EXPECT_TRUE(p.proxy->Entry("198.51.100.1:5000")) << pass;
    EXPECT_TRUE(p.logs.Has(fmt::format("T reconcile: preserving 198.51.100.1:5000 (absent {}/5)", pass)));
  }
  p.proxy->Reconcile({{"198.51.100.2:5000", 0}});
  EXPECT_FALSE(p.proxy->Entry("198.51.100.1:5000"));
  EXPECT_TRUE(p.proxy->Entry("198.51.100.2:5000"));
  EXPECT_TRUE(p.logs.Has("D reconcile: unregistered 198.51.100.1:5000 (absent 5 cycles)"));
  // A key back in a pass restarts its count.
  Register(*p.proxy, "198.51.100.1:5000", "g");
  // Being present stores 0 again. The key then misses 4 + 4 = 8 passes in total but never 5 in a
  // row, so it survives.
  p.proxy->Reconcile({{"198.51.100.1:5000", 0}, {"198.51.100.2:5000", 0}});
  for (int pass = 1; pass <= 4; ++pass) p.proxy->Reconcile({{"198.51.100.2:5000", 0}});
  p.proxy->Reconcile({{"198.51.100.1:5000", 0}, {"198.51.100.2:5000", 0}});
  for (int pass = 1; pass <= 4; ++pass) p.proxy->Reconcile({{"198.51.100.2:5000", 0}});
  EXPECT_TRUE(p.proxy->Entry("198.51.100.1:5000"));
}

TEST(Reconcile, AutomaticEntryUnderAnAbsentKeyIsLeftToTheReaper) {
  ProxyUnderTest p;
  TestSocket s;
  Register(*p.proxy, s.addr().String(), "g");
  // The key must be tracked while registered, so that its count goes on after the entry under it
  // has become automatic.
  p.proxy->Reconcile({{s.addr().String(), 0}});
  p.proxy->UnregisterPeer(s.addr().String());
  MakeAuto(p, s);
  // The fifth pass reaches the limit, but removal requires a registered entry.
  for (int pass = 1; pass <= 5; ++pass) p.proxy->Reconcile({});
  EXPECT_TRUE(p.proxy->Entry(s.addr().String()));
}

TEST(Reaper, IdleAutomaticEntriesExpireRegisteredNever) {
  FakeClockScope clock;
  ProxyUnderTest p;
  TestSocket a, b;
  Register(*p.proxy, "198.51.100.1:5000", "g");
  MakeAuto(p, a);
  clock.Advance(100s);
  MakeAuto(p, b);
  // Last seen at 0 s and 100 s, with the clock now at 181 s, the two entries lie on either side of
  // the idle limit.
  clock.Advance(81s);  // a idle 181 s, b 81 s
  p.proxy->ReapOnce();
  EXPECT_FALSE(p.proxy->Entry(a.addr().String()));
  EXPECT_TRUE(p.proxy->Entry(b.addr().String()));
  EXPECT_TRUE(p.logs.Has(fmt::format("D NAT: expired {}", a.addr().String())));
  // Brings b to 3681 s idle. The registered entry has been idle even longer and still stays.
  clock.Advance(1h);
  p.proxy->ReapOnce();
  EXPECT_FALSE(p.proxy->Entry(b.addr().String()));
  EXPECT_TRUE(p.proxy->Entry("198.51.100.1:5000"));
}

}  // namespace
}  // namespace palvenor::connproxy
