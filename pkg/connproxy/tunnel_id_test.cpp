// The tunnel identity responder and check on loopback. Here the loopback
// interface stands in for the tunnel; a server told another interface is the
// tunnel must stay silent.
#include <gtest/gtest.h>

#include "pkg/connproxy/probe_packet.h"
#include "pkg/connproxy/proxy_testing.h"
#include "pkg/connproxy/tunnel_id.h"
#include "pkg/connproxy/wire_random.h"

namespace palvenor::connproxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::string_view kServerGUID = "5e5e5e5e-0000-4000-8000-000000000001";
constexpr std::string_view kClientGUID = "c1c1c1c1-0000-4000-8000-000000000002";

// A started server on a port the kernel picks, so tests do not collide. logs is declared before
// server and is therefore destroyed after it, once the server's destructor has joined the threads
// that log.
struct Server {
  explicit Server(std::string tunnel_if = "lo") {
    results = std::make_shared<ProbeResultQueue>(32);
    TunnelIDOptions o;
    o.port = 0;
    o.guid = std::string(kServerGUID);
    o.tunnel_if = std::move(tunnel_if);
    o.results = results;
    o.log = logs.Trace();
    server = std::make_unique<TunnelIDServer>(std::move(o));
    EXPECT_TRUE(server->Start());
  }
  WireAddr addr() const { return Local(static_cast<uint16_t>(server->Port())); }
  LogCapture logs;
  std::shared_ptr<ProbeResultQueue> results;
  std::unique_ptr<TunnelIDServer> server;
};

ProbeNonce RandomNonce() {
  ProbeNonce n;
  SecureBytes(n);
  return n;
}

Bytes Packet(ProbeType t, std::string_view guid, const ProbeNonce& n) {
  auto p = MakeProbePacket(t, guid, n);
  return Bytes(p.begin(), p.end());
}

TEST(TunnelID, AnswersPingsFromTheTunnelAndReportsTheOkay) {
  Server s;
  TestSocket peer;
  auto nonce = RandomNonce();
  peer.Send(Packet(ProbeType::kPing, kClientGUID, nonce), s.addr());
  auto pong = peer.Recv();
  ASSERT_TRUE(pong);
  ASSERT_EQ(pong->data.size(), kProbeSize);
  auto f = ParseProbePacket(pong->data);
  EXPECT_EQ(f->type, uint8_t(ProbeType::kPong));
  EXPECT_EQ(f->nonce, nonce);
  // The identity travels as 32 hex digits without dashes, after the first 20 bytes of the packet.
  EXPECT_EQ(std::string(pong->data.begin() + 20, pong->data.end()), "5e5e5e5e000040008000000000000001");
  peer.Send(Packet(ProbeType::kOkay, kClientGUID, nonce), s.addr());
  // The first okay erases the nonce's record, so this repeat has nothing to match.
  peer.Send(Packet(ProbeType::kOkay, kClientGUID, nonce), s.addr());
  auto r = s.results->PopFor(2s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->initiator);
  EXPECT_EQ(r->guid, kClientGUID);
  EXPECT_EQ(r->endpoint, peer.addr().String());
  EXPECT_EQ(r->rtt, Duration(0));
  EXPECT_FALSE(s.results->PopFor(200ms));  // the second okay yields nothing
}

TEST(TunnelID, DatagramsNotFromTheTunnelGetNoAnswer) {
  // No interface has this name, so its index looks up as 0 and the loopback index of the ping
  // never matches it.
  Server s("pwg-absent0");
  TestSocket peer;
  peer.Send(Packet(ProbeType::kPing, kClientGUID, RandomNonce()), s.addr());
  EXPECT_FALSE(peer.Recv(300ms));
  // The interface is checked before anything is recorded, so a foreign ping leaves no trace in the
  // map.
  EXPECT_EQ(s.server->ReceivedCount(), 0u);
  auto check = TunnelIDCheck("127.0.0.1", s.server->Port(), kClientGUID, kServerGUID, 400ms);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().text(), "no pong within 400ms");
}

TEST(TunnelID, MalformedDatagramsAreIgnored) {
  Server s;
  TestSocket peer;
  Bytes short_one = Packet(ProbeType::kPing, kClientGUID, RandomNonce());
  // One byte short of a whole probe.
  short_one.resize(51);
  Bytes wrong_lead = Packet(ProbeType::kPing, kClientGUID, RandomNonce());
  // The read loop requires a zero first byte, even when the rest is well formed.
  wrong_lead[0] = 1;
  peer.Send(short_one, s.addr());
  peer.Send(wrong_lead, s.addr());
  EXPECT_FALSE(peer.Recv(300ms));
}

TEST(TunnelID, AsyncPingCompletesBothWays) {
  Server s;
  // A server that never started has no descriptor, and SendPing refuses before it resolves or
  // records anything.
  EXPECT_FALSE(TunnelIDServer(TunnelIDOptions{}).SendPing("127.0.0.1"));
  EXPECT_EQ(TunnelIDServer(TunnelIDOptions{}).SendPing("127.0.0.1").error().text(), "tunnel-id: not started");
  auto again = s.server->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "tunnel-id: already started");
  // The server's own port on loopback is itself: it answers its own ping.
  ASSERT_TRUE(s.server->SendPing("127.0.0.1"));
  EXPECT_TRUE(s.logs.Has("T tunnel-id: async ping to 127.0.0.1 (nonce="));
  // One nonce passes through both maps here: pending_ for the ping sent and received_ for the same
  // ping answered. Each side reports one result, and the test accepts them in either order.
  std::vector<ProbeResult> got;
  while (got.size() < 2) {
    auto r = s.results->PopFor(2s);
    ASSERT_TRUE(r);
    got.push_back(*r);
  }
  auto& init = got[0].initiator ? got[0] : got[1];
  auto& resp = got[0].initiator ? got[1] : got[0];
  EXPECT_TRUE(init.initiator);
  EXPECT_GT(init.rtt, Duration(0));
  EXPECT_EQ(init.guid, kServerGUID);
  EXPECT_FALSE(resp.initiator);
  EXPECT_EQ(init.nonce, resp.nonce);
  // The pong removed the pending record before the initiator's result was delivered.
  EXPECT_EQ(s.server->PendingCount(), 0u);
}

TEST(TunnelID, ReaperDropsOldRecords) {
  // The exact ages below need a clock that does not move on between the ping and the passes.
  FakeClockScope clock;
  Server s;
  TestSocket peer;
  peer.Send(Packet(ProbeType::kPing, kClientGUID, RandomNonce()), s.addr());
  // The ping is recorded before the pong is sent, so once the pong is here the count can be read
  // without a race.
  ASSERT_TRUE(peer.Recv());
  EXPECT_EQ(s.server->ReceivedCount(), 1u);
  // Exactly the 5 s limit, which keeps the record; one nanosecond more drops it.
  s.server->ReapOnce(Now().UnixNanos() + 5'000'000'000);
  EXPECT_EQ(s.server->ReceivedCount(), 1u);
  s.server->ReapOnce(Now().UnixNanos() + 5'000'000'001);
  EXPECT_EQ(s.server->ReceivedCount(), 0u);
}

TEST(TunnelIDCheck, PassesMismatchesAndTimesOut) {
  Server s;
  auto rtt = TunnelIDCheck("127.0.0.1", s.server->Port(), kClientGUID, kServerGUID, 1s);
  ASSERT_TRUE(rtt) << rtt.error().text();
  EXPECT_GT(*rtt, Duration(0));
  auto r = s.results->PopFor(2s);  // the check's okay reached the server
  ASSERT_TRUE(r);
  EXPECT_EQ(r->guid, kClientGUID);

  // The server answers correctly, but the check expects the client's own GUID and so fails on the
  // first pong without waiting out the time-out.
  auto bad = TunnelIDCheck("127.0.0.1", s.server->Port(), kClientGUID, kClientGUID, 1s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), fmt::format("GUID mismatch: got {}, want {}", kServerGUID, kClientGUID));
  // A GUID that does not read back the same never passes.
  for (std::string_view odd : {"5e5e5e5e000040008000000000000001", "5e5e-5e5e0000-4000-8000-000000000001"}) {
    // The check compares text with the dashed form rebuilt from the packet. The first spelling has
    // no dashes and the second has an extra one, so neither matches although the digits are the
    // same.
    EXPECT_FALSE(TunnelIDCheck("127.0.0.1", s.server->Port(), kClientGUID, odd, 1s)) << odd;
  }

  // Bound but never answering: the port is open, so no refusal ends the check early and it runs
  // its full time.
  TestSocket silent;
  auto t0 = std::chrono::steady_clock::now();
  auto none = TunnelIDCheck("127.0.0.1", silent.port(), kClientGUID, kServerGUID, 1s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no pong within 1s");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  auto pings = silent.Drain(50ms);
  // Sent at about 0, 250, 500 and 750 ms; the deadline at 1 s stops a fifth.
  EXPECT_EQ(pings.size(), 4u);  // one every quarter of the time-out
  for (auto& p : pings) EXPECT_EQ(p.data.size(), kProbeSize);
}

}  // namespace
}  // namespace palvenor::connproxy
