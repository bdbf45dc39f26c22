// Path probes between proxies on loopback, and their safety against forged
// probes.
#include <gtest/gtest.h>

#include "pkg/connproxy/path_probes.h"
#include "pkg/connproxy/proxy_testing.h"
#include "pkg/connproxy/wire_random.h"

namespace palvenor::connproxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::string_view kGA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kGB = "bbbbbbbb-0000-4000-8000-000000000002";

struct ProbingProxy {
  explicit ProbingProxy(std::string_view guid, size_t queue = 64) : p(std::string(guid), false) {
    results = std::make_shared<ProbeResultQueue>(queue);
    probes = PathProbes::Make(*p.proxy, results);
    p.proxy->SetProbeHandler(probes);
    EXPECT_TRUE(p.proxy->Start());
    probes->Start();
  }
  ~ProbingProxy() {
    probes->Stop();
    p.proxy->Stop();
  }
  ProxyUnderTest p;
  std::shared_ptr<ProbeResultQueue> results;
  std::shared_ptr<PathProbes> probes;
};

ProbeNonce RandomNonce() {
  ProbeNonce n;
  SecureBytes(n);
  return n;
}

ProbeNonce NonceOf(const Bytes& probe_block) {
  ProbeNonce n;
  std::copy_n(probe_block.begin() + kProbeNonceOffset, n.size(), n.begin());
  return n;
}

Bytes Framed(ProbeType t, std::string_view guid, const ProbeNonce& n) {
  auto f = MakeFramedProbe(MakeProbePacket(t, guid, n), nullptr);
  return Bytes(f.begin(), f.end());
}

Bytes RawPingFrom(std::string_view guid, const ProbeNonce& n) {
  auto r = MakeRawPing(MakeProbePacket(ProbeType::kPing, guid, n), "");
  return Bytes(r.begin(), r.end());
}

// Each proxy knows the other as a peer at its address, as the owner
// registers them from the download.
void KnowEachOther(ProbingProxy& a, ProbingProxy& b) {
  ASSERT_GT(a.p.proxy->RegisterPeer(b.p.public_addr().String(), Cloaking::kPlain, PeerGUID{std::string(kGB)},
                                    PeerName{"b"}, EndpointKind::kRoaming),
            0);
  ASSERT_GT(b.p.proxy->RegisterPeer(a.p.public_addr().String(), Cloaking::kPlain, PeerGUID{std::string(kGA)},
                                    PeerName{"a"}, EndpointKind::kRoaming),
            0);
}

TEST(PathProbes, ExchangeDeliversResultsOnBothSidesThroughWaiters) {
  ProbingProxy a(kGA), b(kGB);
  KnowEachOther(a, b);
  std::mutex mu;
  std::vector<ProbeResult> unmatched_a, unmatched_b;
  auto wa = ProbeWaiters::Make([&](const ProbeResult& r) { std::lock_guard l(mu); unmatched_a.push_back(r); });
  auto wb = ProbeWaiters::Make([&](const ProbeResult& r) { std::lock_guard l(mu); unmatched_b.push_back(r); });
  std::thread ta([&] { wa->Run(*a.results); });
  std::thread tb([&] { wb->Run(*b.results); });

  auto nonce = RandomNonce();
  auto waiter = wa->Register(nonce);
  ASSERT_TRUE(a.probes->SendProbe(b.p.public_addr().String(), nonce));
  auto [r, ok] = waiter.Wait(3s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(r.endpoint, b.p.public_addr().String());
  EXPECT_EQ(r.guid, kGB);
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(r.initiator);
  EXPECT_GT(r.rtt, Duration(0));
  EXPECT_LT(r.rtt, Duration(900ms));  // answered at once, no resend needed
  // The responder's result has no waiter: it reaches the unmatched handler.
  ASSERT_TRUE(Eventually([&] { std::lock_guard l(mu); return unmatched_b.size() == 1; }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(unmatched_b[0].nonce, nonce);
    EXPECT_EQ(unmatched_b[0].guid, kGA);
    EXPECT_EQ(unmatched_b[0].endpoint, a.p.public_addr().String());
    EXPECT_FALSE(unmatched_b[0].initiator);
    EXPECT_EQ(unmatched_b[0].rtt, Duration(0));
    EXPECT_TRUE(unmatched_a.empty());
  }
  EXPECT_EQ(a.probes->PendingCount(), 0u);
  EXPECT_TRUE(Eventually([&] { return b.probes->ReceivedCount() == 0; }));
  a.results->Close();
  b.results->Close();
  ta.join();
  tb.join();
}

TEST(PathProbes, RoundTripCountsTheResendWhenTheFirstPingIsLost) {
  ProbingProxy a(kGA);
  TestSocket peer;
  auto nonce = RandomNonce();
  ASSERT_TRUE(a.probes->SendProbe(peer.addr().String(), nonce));
  auto first = peer.Recv();
  ASSERT_TRUE(first);  // dropped
  ASSERT_EQ(first->data.size(), kRawPingSize);
  auto second = peer.Recv(1500ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, first->data);
  peer.Send(Framed(ProbeType::kPong, kGB, nonce), a.p.public_addr());
  auto r = a.results->PopFor(2s);
  ASSERT_TRUE(r);
  EXPECT_GE(r->rtt, Duration(1s));
  EXPECT_EQ(r->guid, kGB);
  auto okay = peer.Recv();
  ASSERT_TRUE(okay);
  ASSERT_EQ(okay->data.size(), kFramedProbeSize);
  EXPECT_EQ(okay->data[kShortHeaderSize + 1], uint8_t(ProbeType::kOkay));
  // Answered: no further resend; a second pong does nothing.
  peer.Send(Framed(ProbeType::kPong, kGB, nonce), a.p.public_addr());
  EXPECT_FALSE(peer.Recv(1300ms));
  EXPECT_TRUE(a.p.logs.WaitFor("(probe pong, no matching nonce)"));
  EXPECT_FALSE(a.results->PopFor(10ms));
}

TEST(PathProbes, ResentPingsGetOnePongEachAndOneResult) {
  ProbingProxy b(kGB);
  TestSocket pinger;
  ASSERT_GT(b.p.proxy->RegisterPeer(pinger.addr().String(), Cloaking::kPlain, PeerGUID{std::string(kGA)},
                                    PeerName{"a"}, EndpointKind::kRoaming),
            0);
  auto nonce = RandomNonce();
  for (int i = 0; i < 3; ++i) pinger.Send(RawPingFrom(kGA, nonce), b.p.public_addr());
  for (int i = 0; i < 3; ++i) {
    auto pong = pinger.Recv();
    ASSERT_TRUE(pong) << i;
    EXPECT_EQ(pong->data[kShortHeaderSize + 1], uint8_t(ProbeType::kPong));
    EXPECT_EQ(ParseProbeGUID(std::span(pong->data).subspan(kShortHeaderSize)).view(), kGB);
  }
  pinger.Send(Framed(ProbeType::kOkay, kGA, nonce), b.p.public_addr());
  pinger.Send(Framed(ProbeType::kOkay, kGA, nonce), b.p.public_addr());
  auto r = b.results->PopFor(2s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->initiator);
  EXPECT_EQ(r->guid, kGA);
  EXPECT_FALSE(b.results->PopFor(200ms));
}

TEST(PathProbes, FullResultQueueStillCompletesOnTheWire) {
  ProbingProxy a(kGA, 1);
  ProbingProxy b(kGB);
  KnowEachOther(a, b);
  ASSERT_TRUE(a.results->TryPush(ProbeResult{}));  // fill it
  ASSERT_TRUE(a.probes->SendProbe(b.p.public_addr().String(), RandomNonce()));
  EXPECT_TRUE(a.p.logs.WaitFor("I Warning: probe result dropped (channel full)"));
  EXPECT_TRUE(b.results->PopFor(2s));  // the okay went out
}

// Waits for the datagrams a ping from sock provokes: the pong and, when
// the proxy wants to verify the address, its own raw ping.
std::optional<Bytes> VerificationPingAfter(TestSocket& sock) {
  std::optional<Bytes> verify;
  for (const auto& g : sock.Drain(300ms)) {
    if (g.data.size() == kRawPingSize) verify = g.data;
  }
  return verify;
}

TEST(PathProbes, PingsMoveAPeerOnlyToAKnownAddressOfIt) {
  ProbingProxy a(kGA);
  TestSocket home, spoof, lan;
  ASSERT_GT(a.p.proxy->RegisterPeer(home.addr().String(), Cloaking::kPlain, PeerGUID{std::string(kGB)},
                                    PeerName{"b"}, EndpointKind::kRoaming),
            0);
  a.p.proxy->UpdatePeerCandidates(PeerGUID{std::string(kGB)}, {home.addr().String(), lan.addr().String()});

  // A ping claiming the peer's GUID from an address this node does not know
  // for it is answered, but not verified: nothing can move the peer there.
  spoof.Send(RawPingFrom(kGB, RandomNonce()), a.p.public_addr());
  EXPECT_FALSE(VerificationPingAfter(spoof));
  ASSERT_TRUE(a.probes->SendProbe(spoof.addr().String(), RandomNonce(), kGB));
  auto ping = spoof.Recv();
  ASSERT_TRUE(ping);
  spoof.Send(Framed(ProbeType::kPong, kGB, NonceOf(ping->data)), a.p.public_addr());
  auto r = a.results->PopFor(2s);
  ASSERT_TRUE(r);  // the tester that pinged there still learns the answer
  EXPECT_EQ(r->guid, kGB);
  EXPECT_EQ(a.p.proxy->GetEndpointByGUID(kGB), home.addr().String());
  EXPECT_TRUE(a.p.logs.WaitFor("not a known address of guid=" + std::string(kGB)));

  // From one of its candidates: verified, and a pong with a forged nonce or
  // another GUID moves nothing; the right pong does.
  lan.Send(RawPingFrom(kGB, RandomNonce()), a.p.public_addr());
  auto verify = VerificationPingAfter(lan);
  ASSERT_TRUE(verify);
  lan.Send(Framed(ProbeType::kPong, kGB, RandomNonce()), a.p.public_addr());
  lan.Send(Framed(ProbeType::kPong, "cccccccc-0000-4000-8000-000000000003", NonceOf(*verify)), a.p.public_addr());
  ASSERT_TRUE(lan.Recv());  // the okay to the second
  EXPECT_EQ(a.p.proxy->GetEndpointByGUID(kGB), home.addr().String());
  lan.Send(RawPingFrom(kGB, RandomNonce()), a.p.public_addr());
  verify = VerificationPingAfter(lan);
  ASSERT_TRUE(verify);
  lan.Send(Framed(ProbeType::kPong, kGB, NonceOf(*verify)), a.p.public_addr());
  EXPECT_TRUE(Eventually([&] { return a.p.proxy->GetEndpointByGUID(kGB) == lan.addr().String(); }));
  EXPECT_TRUE(a.p.logs.Has(fmt::format("I NAT: probe roam {} -> {} (guid={})", home.addr().String(),
                                       lan.addr().String(), kGB)));
  EXPECT_FALSE(a.results->PopFor(50ms));  // verification results stay internal
}

// The responder's result says "this peer reached me directly"; only the
// pinging peer itself may cause it.
TEST(PathProbes, OkayCountsOnlyFromThePingedPeerAtAKnownAddress) {
  ProbingProxy b(kGB);
  TestSocket home, third;
  ASSERT_GT(b.p.proxy->RegisterPeer(home.addr().String(), Cloaking::kPlain, PeerGUID{std::string(kGA)},
                                    PeerName{"a"}, EndpointKind::kRoaming),
            0);
  const std::string kGC = "cccccccc-0000-4000-8000-000000000003";
  ASSERT_GT(b.p.proxy->RegisterPeer("127.0.0.1:9", Cloaking::kPlain, PeerGUID{kGC}, PeerName{"c"},
                                    EndpointKind::kRoaming),
            0);
  auto nonce = RandomNonce();
  home.Send(RawPingFrom(kGA, nonce), b.p.public_addr());
  ASSERT_TRUE(home.Recv());  // the pong
  // Whoever saw the nonce tries: another address, the same address with
  // another known peer's GUID, a copy of the ping from elsewhere, then an
  // okay from there.
  struct Forged {
    const char* what;
    TestSocket* from;
    std::string guid;
    bool ping_first;
  };
  for (const Forged& f : std::vector<Forged>{{"from a third address", &third, std::string(kGA), false},
                                             {"naming another peer", &home, kGC, false},
                                             {"naming no peer", &home, "", false},
                                             {"after a copied ping", &third, std::string(kGA), true},
                                             {"copied ping naming another peer", &third, kGC, true}}) {
    if (f.ping_first) {
      f.from->Send(RawPingFrom(f.guid, nonce), b.p.public_addr());
      f.from->Drain();
    }
    f.from->Send(Framed(ProbeType::kOkay, f.guid, nonce), b.p.public_addr());
    EXPECT_FALSE(b.results->PopFor(100ms)) << f.what;
  }
  EXPECT_EQ(b.p.logs.Count("I probe okay from"), 1u);  // one line per interval
  EXPECT_TRUE(b.p.logs.Has("dropped: not the pinged peer at a known address"));
  // The real okay still counts, once.
  home.Send(Framed(ProbeType::kOkay, kGA, nonce), b.p.public_addr());
  auto r = b.results->PopFor(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->guid, kGA);
  EXPECT_EQ(r->endpoint, home.addr().String());
  EXPECT_FALSE(r->initiator);

  // A whole exchange from an address this node does not know for the GUID
  // (the forger pings and confirms itself) gives no result either.
  auto own = RandomNonce();
  third.Send(RawPingFrom(kGA, own), b.p.public_addr());
  ASSERT_TRUE(third.Recv());
  third.Send(Framed(ProbeType::kOkay, kGA, own), b.p.public_addr());
  EXPECT_FALSE(b.results->PopFor(200ms));
}

TEST(PathProbes, FloodFromSpoofedSourcesStaysBoundedAndWithinBudget) {
  FakeClockScope clock;
  ProbingProxy a(kGA);
  ASSERT_GT(a.p.proxy->RegisterPeer("127.0.0.1:9", Cloaking::kPlain, PeerGUID{std::string(kGB)}, PeerName{"b"},
                                    EndpointKind::kRoaming),
            0);
  a.p.logs.Clear();
  for (uint32_t i = 0; i < 100'000; ++i) {
    WireAddr src(0x7f000000 | ((i / 50000 + 2) << 16) | (i % 50000 / 250 + 1) << 8 | 1,
                 static_cast<uint16_t>(10000 + i % 250));
    auto ping = MakeProbePacket(ProbeType::kPing, i % 2 ? kGB : "", RandomNonce());
    EXPECT_FALSE(a.probes->HandleProbe(ping, src, false));
  }
  EXPECT_LE(a.probes->ReceivedCount(), kMaxReceivedPings);
  EXPECT_LE(a.probes->PendingCount(), 1u);  // one verification at a time per GUID
  EXPECT_GT(a.p.logs.Count("-> pong"), 0u);
  EXPECT_LE(a.p.logs.Count("-> pong"), size_t(kUnsolicitedRepliesPerSecond));
  EXPECT_EQ(a.p.proxy->GetEndpointByGUID(kGB), "127.0.0.1:9");
  clock.Advance(6s);
  a.probes->ReapOnce(Now().UnixNanos());
  EXPECT_EQ(a.probes->ReceivedCount(), 0u);
  EXPECT_EQ(a.probes->PendingCount(), 0u);
}

TEST(PathProbes, WithoutGUIDNothingIsAnswered) {
  ProbingProxy a("");
  auto ping = MakeProbePacket(ProbeType::kPing, kGB, RandomNonce());
  EXPECT_FALSE(a.probes->HandleProbe(ping, Local(9), true));
  EXPECT_EQ(a.probes->ReceivedCount(), 0u);
  EXPECT_FALSE(a.probes->SendProbe("127.0.0.1:9", RandomNonce()));
}

}  // namespace
}  // namespace palvenor::connproxy
