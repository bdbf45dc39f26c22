// Re-porting and rebinding the public socket, with traffic running.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "pkg/connproxy/proxy_testing.h"

namespace palvenor::connproxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Two proxies whose WireGuard stand-ins completed a handshake, so each side
// knows the other's session index.
struct Pair {
  // Registration order is free, but the handshake is not: b's initiation announces kB, and a's
  // response must name kB as its receiver. The checks are EXPECT because gtest's fatal ASSERT
  // macros cannot be used in a constructor.
  Pair(Cloaking mode) {
    la = a.proxy->RegisterPeer(b.public_addr().String(), mode, PeerGUID{"gb"}, PeerName{"b"}, EndpointKind::kRoaming);
    lb = b.proxy->RegisterPeer(a.public_addr().String(), mode, PeerGUID{"ga"}, PeerName{"a"}, EndpointKind::kRoaming);
    Bytes init = WGInitiation(kB);
    b.wg.Send(init, Loop(lb));
    EXPECT_TRUE(a.wg.Recv());
    a.wg.Send(WGResponse(kA, kB), Loop(la));
    EXPECT_TRUE(b.wg.Recv());
  }
  // One transport message each way arrives intact.
  void ExpectTraffic() {
    // a has to speak first. After a re-port b still holds a's old address, and only a datagram
    // from the new port moves that entry; if b sent first, its message would go to the old port.
    Bytes ab = WGTransport(kB, 512, 0x31);
    a.wg.Send(ab, Loop(la));
    auto got = b.wg.Recv();
    // Guards the dereference below. A fatal failure returns from this helper only, so the calling
    // test carries on.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, ab);
    // The sender is the loopback socket of b's entry, so WireGuard sees the same endpoint for a
    // before and after a rebind.
    EXPECT_EQ(got->from, Loop(lb));
    Bytes ba = WGTransport(kA, 512, 0x32);
    b.wg.Send(ba, Loop(lb));
    got = a.wg.Recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, ba);
    EXPECT_EQ(got->from, Loop(la));
  }
  static constexpr uint32_t kA = 0xA0A0A0A0;
  static constexpr uint32_t kB = 0xB0B0B0B0;
  ProxyUnderTest a, b;
  uint16_t la = 0, lb = 0;
};

// Both modes matter because lookupPeer reads the receiver index straight from a plain message, but
// from an unwrapped copy of the first bytes behind the short header of a cloaked one.
class Rebind : public ::testing::TestWithParam<Cloaking> {};

TEST_P(Rebind, TrafficSurvivesRePort) {
  Pair s(GetParam());
  s.ExpectTraffic();
  uint16_t old_port = s.a.port();
  auto port = s.a.proxy->RebindPublicPort();
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_NE(*port, old_port);
  EXPECT_EQ(s.a.proxy->Addr()->port(), *port);
  EXPECT_TRUE(s.a.logs.Has(fmt::format("I Proxy: re-port public socket 0.0.0.0:{} -> :{}", old_port, *port)));
  // a's first packet from the new port carries b's session index, so b's
  // entry for a follows it and the way back works too.
  s.ExpectTraffic();
  EXPECT_TRUE(s.b.proxy->Entry(Local(static_cast<uint16_t>(*port)).String()));
}

TEST_P(Rebind, TrafficSurvivesRebindOnTheSamePort) {
  Pair s(GetParam());
  uint16_t port = s.a.port();
  ASSERT_TRUE(s.a.proxy->RebindPublicSocket());
  EXPECT_EQ(s.a.proxy->Addr()->port(), port);
  EXPECT_TRUE(s.a.logs.Has(fmt::format("I Proxy: rebind public socket 0.0.0.0:{}", port)));
  // The source address is unchanged, so b matches a by address and no roam is involved.
  s.ExpectTraffic();
}

INSTANTIATE_TEST_SUITE_P(Modes, Rebind, ::testing::Values(Cloaking::kPlain, Cloaking::kCloaked),
                         [](const auto& info) { return info.param == Cloaking::kPlain ? "plain" : "cloaked"; });

// User plus system time of the whole process, covering all its threads and therefore the data
// tasks of both proxies.
double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // For example, 1 s user and 250000 us system give 1 + 0.25 = 1.25.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(RebindFailure, WaitsWithoutSpinningAndRecovers) {
  Pair s(Cloaking::kCloaked);
  uint16_t port = s.a.port();
  std::atomic<bool> fail{true};
  // One hook serves both phases: it refuses while fail is set, then passes through to the real
  // bind.
  ProxyTestPeer::SetBindPublic(*s.a.proxy, [&fail](WireAddr addr) -> Result<std::shared_ptr<UdpSocket>> {
    if (fail.load()) return Fail(ErrnoError(EADDRINUSE));
    return UdpSocket::Bind(addr);
  });
  auto st = s.a.proxy->RebindPublicSocket();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), fmt::format("rebind 0.0.0.0:{}: address already in use", port));

  double cpu = CPUSeconds();
  std::this_thread::sleep_for(300ms);
  // A task spinning through the 300 ms sleep would use about 0.3 s of CPU, three times the limit.
  EXPECT_LT(CPUSeconds() - cpu, 0.1) << "the data task spins on the closed socket";
  // serviceInbound can log a line for each failed read, so a retry loop would show up here too.
  EXPECT_LE(s.a.logs.Count("Error: read: "), 1u);
  // Sends on the closed socket fail and are logged at trace level.
  s.a.wg.Send(WGTransport(Pair::kB, 64), Loop(s.la));
  EXPECT_TRUE(s.a.logs.WaitFor("T Error: write to "));
  EXPECT_FALSE(s.b.wg.Recv(50ms));

  fail = false;
  ASSERT_TRUE(s.a.proxy->RebindPublicSocket());
  EXPECT_EQ(s.a.proxy->Addr()->port(), port);
  s.ExpectTraffic();
}

// Unlike a failed rebind on the same port, which leaves the socket closed, a failed re-port keeps
// the old socket in service.
TEST(RebindFailure, RePortBindFailureChangesNothing) {
  Pair s(Cloaking::kPlain);
  ProxyTestPeer::SetBindPublic(*s.a.proxy, [](WireAddr) -> Result<std::shared_ptr<UdpSocket>> {
    return Fail(ErrnoError(EMFILE));
  });
  auto r = s.a.proxy->RebindPublicPort();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "re-port: too many open files");
  s.ExpectTraffic();
}

TEST(RebindFailure, RePortBeforeStart) {
  ProxyUnderTest p("", /*start=*/false);
  auto r = p.proxy->RebindPublicPort();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "re-port: proxy not started");
}

TEST(HandshakeStall, CountsInitiationsAndRePortClearsThem) {
  ProxyUnderTest p;
  TestSocket peer;
  int lp = p.proxy->RegisterPeer(peer.addr().String(), Cloaking::kCloaked, PeerGUID{"g"}, PeerName{"n"},
                                 EndpointKind::kRoaming);
  EXPECT_EQ(p.proxy->HandshakeStall("g").inits, 0);
  EXPECT_TRUE(p.proxy->HandshakeStall("g").since.IsZero());
  for (int i = 0; i < 2; ++i) {
    p.wg.Send(WGInitiation(1), Loop(static_cast<uint16_t>(lp)));
    ASSERT_TRUE(peer.Recv());
  }
  // An inbound initiation counts as well.
  peer.Send(WGInitiation(2), p.public_addr());
  // The peer's address is registered, so handlePeerResponse queues the message with note set, and
  // Succeeded records it: two outbound plus one inbound make 3.
  ASSERT_TRUE(p.wg.Recv());
  // The count follows the write to WireGuard.
  ASSERT_TRUE(Eventually([&] { return p.proxy->HandshakeStall("g").inits == 3; }));
  auto stall = p.proxy->HandshakeStall("g");
  EXPECT_FALSE(stall.since.IsZero());
  // An unknown GUID reads as no stall, not as an error.
  EXPECT_EQ(p.proxy->HandshakeStall("other").inits, 0);

  ASSERT_TRUE(p.proxy->RebindPublicPort());
  EXPECT_EQ(p.proxy->HandshakeStall("g").inits, 0);

  // Any other inbound WireGuard message ends a stall; so does a matched pong.
  p.wg.Send(WGInitiation(1), Loop(static_cast<uint16_t>(lp)));
  ASSERT_TRUE(peer.Recv());
  EXPECT_EQ(p.proxy->HandshakeStall("g").inits, 1);
  p.proxy->noteInboundByGUID("g");
  EXPECT_EQ(p.proxy->HandshakeStall("g").inits, 0);
  p.wg.Send(WGInitiation(1), Loop(static_cast<uint16_t>(lp)));
  ASSERT_TRUE(peer.Recv());
  // The port is read again because the re-port above changed it. Receiver index 1 answers the
  // initiation sent with index 1.
  peer.Send(WGResponse(3, 1), Local(p.proxy->Addr()->port()));
  ASSERT_TRUE(p.wg.Recv());
  EXPECT_TRUE(Eventually([&] { return p.proxy->HandshakeStall("g").inits == 0; }));
}

}  // namespace
}  // namespace palvenor::connproxy
