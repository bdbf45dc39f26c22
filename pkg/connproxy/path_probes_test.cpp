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

TEST(PathProbes, ExchangeDeliversResultsOnBothSidesThroughWaiters) {
  ProbingProxy a(kGA), b(kGB);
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
  ASSERT_TRUE(a.results->TryPush(ProbeResult{}));  // fill it
  ASSERT_TRUE(a.probes->SendProbe(b.p.public_addr().String(), RandomNonce()));
  EXPECT_TRUE(a.p.logs.WaitFor("I Warning: probe result dropped (channel full)"));
  EXPECT_TRUE(b.results->PopFor(2s));  // the okay went out
}

TEST(PathProbes, SpoofedPingDoesNotMoveAHealthyPeerButARealMoveGetsThrough) {
  ProbingProxy a(kGA);
  TestSocket home, spoof;
  ASSERT_GT(a.p.proxy->RegisterPeer(home.addr().String(), Cloaking::kPlain, PeerGUID{std::string(kGB)},
                                    PeerName{"b"}, EndpointKind::kRoaming),
            0);
  // A ping claiming the peer's GUID from another address.
  spoof.Send(RawPingFrom(kGB, RandomNonce()), a.p.public_addr());
  std::optional<Bytes> verify;
  for (int i = 0; i < 2; ++i) {
    auto g = spoof.Recv();
    ASSERT_TRUE(g);
    if (g->data.size() == kRawPingSize) verify = g->data;  // the verification ping
  }
  ASSERT_TRUE(verify);
  EXPECT_EQ(a.p.proxy->GetEndpointByGUID(kGB), home.addr().String());
  // A pong with a forged nonce, and one with the right nonce but another
  // GUID, move nothing.
  spoof.Send(Framed(ProbeType::kPong, kGB, RandomNonce()), a.p.public_addr());
  spoof.Send(Framed(ProbeType::kPong, "cccccccc-0000-4000-8000-000000000003", NonceOf(*verify)), a.p.public_addr());
  ASSERT_TRUE(spoof.Recv());  // the okay to the second
  EXPECT_EQ(a.p.proxy->GetEndpointByGUID(kGB), home.addr().String());

  // The peer really moved there: it answers the verification ping.
  spoof.Send(RawPingFrom(kGB, RandomNonce()), a.p.public_addr());
  verify.reset();
  for (int i = 0; i < 2; ++i) {
    auto g = spoof.Recv();
    ASSERT_TRUE(g);
    if (g->data.size() == kRawPingSize) verify = g->data;
  }
  ASSERT_TRUE(verify);
  spoof.Send(Framed(ProbeType::kPong, kGB, NonceOf(*verify)), a.p.public_addr());
  EXPECT_TRUE(Eventually([&] { return a.p.proxy->GetEndpointByGUID(kGB) == spoof.addr().String(); }));
  EXPECT_TRUE(a.p.logs.Has(fmt::format("I NAT: probe roam {} -> {} (guid={})", home.addr().String(),
                                       spoof.addr().String(), kGB)));
  EXPECT_FALSE(a.results->PopFor(50ms));  // verification results stay internal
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
