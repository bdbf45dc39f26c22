// Two proxies on loopback, with sockets standing in for WireGuard on each
// side: what WireGuard sends on one side reaches the other byte for byte.
#include <dirent.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "pkg/connproxy/proxy_testing.h"
#include "pkg/connproxy/quic_frame.h"

namespace palvenor::connproxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Runs proxies on loopback sockets and checks from outside what passes between the socket standing
// in for WireGuard and the wire. A test registers a peer, sends to the loopback port RegisterPeer
// returned, and reads either at the far proxy's WireGuard socket or at a plain socket that sees
// the frames themselves. Registration comes first because that port is the address WireGuard must
// send to. The data task runs on its own thread, so tests wait on a receive or a log line before
// they look at entries, and prove silence by waiting for a timeout. The remaining tests cover
// start and stop, a moved WireGuard port and the limits on replies and session indexes.
struct PairCase {
  const char* name;
  Cloaking a_to_b;
  Cloaking b_to_a;
};

// GoogleTest finds this overload by argument-dependent lookup. Without it a failing case would be
// shown as the raw bytes of the struct, which hold a pointer, instead of its name.
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

// Holds no state: each test body builds its own proxies, so one cloaking mode cannot leave entries
// or packets behind for the next.
class TwoProxies : public ::testing::TestWithParam<PairCase> {};

TEST_P(TwoProxies, CarryEveryMessageTypeByteIdentical) {
  const PairCase& c = GetParam();
  ProxyUnderTest a("11111111-1111-1111-1111-111111111111");
  ProxyUnderTest b("22222222-2222-2222-2222-222222222222");
  // Each returned port belongs to the side that registered: la is where a's WireGuard reaches b,
  // lb is where b's WireGuard reaches a. A message therefore goes in at la on a and comes out on b
  // with lb as its source.
  int la = a.proxy->RegisterPeer(b.public_addr().String(), c.a_to_b, PeerGUID{"22222222-2222-2222-2222-222222222222"},
                                 PeerName{"b"}, EndpointKind::kRoaming);
  int lb = b.proxy->RegisterPeer(a.public_addr().String(), c.b_to_a, PeerGUID{"11111111-1111-1111-1111-111111111111"},
                                 PeerName{"a"}, EndpointKind::kRoaming);
  ASSERT_GT(la, 0);
  ASSERT_GT(lb, 0);

  struct Step {
    bool from_a;
    Bytes msg;
  };
  // The order follows real handshakes. The initiation brings index 0xA1, the response answers with
  // 0xB1, and from then on each message names the receiver's index, so a sends 0xB1 and b sends
  // 0xA1. The last two steps start a second handshake with new indexes over the same entries.
  std::vector<Step> steps = {
      {true, WGInitiation(0xA1)},          {false, WGResponse(0xB1, 0xA1)},   {true, WGCookie(0xB1)},
      {false, WGCookie(0xA1)},             {true, WGTransport(0xB1, 32)},     {false, WGTransport(0xA1, 32)},
      {true, WGTransport(0xB1, 1000)},     {false, WGTransport(0xA1, 1424)},  {true, WGTransport(0xB1, 48)},
      {true, WGInitiation(0xA2, 0x5a)},    {false, WGResponse(0xB2, 0xA2)},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    auto& s = steps[i];
    SCOPED_TRACE(fmt::format("step {} type {} size {}", i, s.msg[0], s.msg.size()));
    ProxyUnderTest& from = s.from_a ? a : b;
    ProxyUnderTest& to = s.from_a ? b : a;
    from.wg.Send(s.msg, Loop(static_cast<uint16_t>(s.from_a ? la : lb)));
    auto got = to.wg.Recv();
    // Each step must arrive before the next is sent, so a lost message fails at its own step. This
    // is an ASSERT because the result is dereferenced below.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data, s.msg);
    // WireGuard sees the peer at its entry's loopback endpoint.
    EXPECT_EQ(got->from, Loop(static_cast<uint16_t>(s.from_a ? lb : la)));
  }
  // Nothing else reached either WireGuard (disguise replies stay between
  // the proxies).
  EXPECT_TRUE(a.wg.Drain(50ms).empty());
  EXPECT_TRUE(b.wg.Drain(50ms).empty());
  // Registered entries only: no automatic entry was made on either side.
  EXPECT_EQ(a.proxy->EntryCount(), 1u);
  EXPECT_EQ(b.proxy->EntryCount(), 1u);
}

// Cloaking is set per direction, so the two mixed cases check that a receiver copes with a form it
// does not send itself. The names become part of the test names, where GoogleTest accepts only
// letters, digits and underscores, and they must be unique.
INSTANTIATE_TEST_SUITE_P(Modes, TwoProxies,
                         ::testing::Values(PairCase{"plain", Cloaking::kPlain, Cloaking::kPlain},
                                           PairCase{"cloaked", Cloaking::kCloaked, Cloaking::kCloaked},
                                           PairCase{"mixed_a_cloaks", Cloaking::kCloaked, Cloaking::kPlain},
                                           PairCase{"mixed_b_cloaks", Cloaking::kPlain, Cloaking::kCloaked}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sends msgs (all of the first one's size but the last) as one segmented
// send, as WireGuard does: they reach the entry socket all at once.
void SendSegmented(TestSocket& s, const std::vector<Bytes>& msgs, WireAddr to) {
  // The messages go to the kernel as one buffer, which it cuts into datagrams. msgs must not be
  // empty, and the total must fit one UDP send over IPv4 (65507 bytes); the largest burst here is
  // 30 * 1408 = 42240 bytes.
  Bytes all;
  for (auto& m : msgs) all.insert(all.end(), m.begin(), m.end());
  sockaddr_in dest = to.ToSockaddr();
  iovec iov{all.data(), all.size()};
  std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> control{};
  msghdr h{};
  h.msg_name = &dest;
  h.msg_namelen = sizeof dest;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control.data();
  h.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  // The length covers the header and the two payload bytes without trailing padding, while the
  // buffer is sized with CMSG_SPACE, which includes it. On a 64-bit system that is 18 against 24
  // bytes.
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  // The kernel cuts every seg bytes, counted from the start. With 29 messages of 1408 and a last
  // one of 200, the 41032 bytes become 29 full datagrams and one of 200. A shorter message
  // anywhere but at the end would shift every boundary after it.
  auto seg = static_cast<uint16_t>(msgs.front().size());
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  // A failed ASSERT leaves only this helper, which is why the caller wraps the call in
  // ASSERT_NO_FATAL_FAILURE; otherwise the test would go on to wait for messages that were never
  // sent.
  ASSERT_EQ(::sendmsg(s.fd(), &h, 0), static_cast<ssize_t>(all.size())) << ErrnoText(errno);
}

// Bursts that reach the send path together (and leave it as segmented
// sends where the path allows) arrive whole, one datagram each, in order.
TEST_P(TwoProxies, BurstsArriveWholeAndInOrder) {
  const PairCase& c = GetParam();
  ProxyUnderTest a, b;
  int la = a.proxy->RegisterPeer(b.public_addr().String(), c.a_to_b, PeerGUID{"b"}, PeerName{"b"},
                                 EndpointKind::kStatic);
  int lb = b.proxy->RegisterPeer(a.public_addr().String(), c.b_to_a, PeerGUID{"a"}, PeerName{"a"},
                                 EndpointKind::kStatic);
  ASSERT_GT(la, 0);
  ASSERT_GT(lb, 0);
  // Runs on across all three bursts, giving 90 messages the numbers 1 to 90, so a leftover from an
  // earlier burst cannot pass for a message of a later one.
  uint32_t seq = 0;
  // The last message decides the shape of the run: the same size as the others, a shorter tail, or
  // a 32-byte keepalive, which a cloaked entry also pads.
  for (size_t last : {size_t(1408), size_t(200), size_t(32)}) {
    std::vector<Bytes> burst;
    for (int i = 0; i < 29; ++i) {
      burst.push_back(WGTransport(0xB1, 1408, static_cast<uint8_t>(i)));
      // Offset 8 is where a WireGuard transport message keeps its little-endian 64-bit counter;
      // this sets the low half. Without distinct numbers a swap of two equal-looking messages
      // could go unnoticed.
      PutLE32(burst.back(), 8, ++seq);
    }
    burst.push_back(WGTransport(0xB1, last, 0x77));
    PutLE32(burst.back(), 8, ++seq);
    ASSERT_NO_FATAL_FAILURE(SendSegmented(a.wg, burst, Loop(static_cast<uint16_t>(la))));
    for (size_t i = 0; i < burst.size(); ++i) {
      auto got = b.wg.Recv();
      ASSERT_TRUE(got) << "burst ending in " << last << " bytes: message " << i << " missing";
      EXPECT_EQ(got->data, burst[i]) << "burst ending in " << last << " bytes: message " << i;
      EXPECT_EQ(got->from, Loop(static_cast<uint16_t>(lb)));
    }
  }
  // The other way, after the bursts: single packets still go through.
  Bytes back = WGTransport(0xA1, 100);
  b.wg.Send(back, Loop(static_cast<uint16_t>(lb)));
  auto got = a.wg.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, back);
}

TEST(ProxyLoopback, UnregisteredPeerGetsAnAutomaticEntryBothWays) {
  ProxyUnderTest a;
  ProxyUnderTest b;
  // Only a knows b; b learns a through an automatic entry.
  int la = a.proxy->RegisterPeer(b.public_addr().String(), Cloaking::kCloaked, PeerGUID{"g-b"}, PeerName{"b"},
                                 EndpointKind::kRoaming);
  Bytes init = WGInitiation(0x77);
  a.wg.Send(init, Loop(static_cast<uint16_t>(la)));
  auto got = b.wg.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, init);
  // The key is the address b saw as the source, which is a's public socket, not the loopback port
  // a's WireGuard sent to.
  auto entry = b.proxy->Entry(a.public_addr().String());
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->registered);
  EXPECT_TRUE(entry->cloaked);  // a cloaked, so the entry stays cloaked
  EXPECT_EQ(got->from, Loop(entry->loop_port));
  // b's WireGuard answers to the automatic entry's endpoint.
  Bytes resp = WGResponse(0x88, 0x77);
  // Answering to got->from is what WireGuard does with a peer's endpoint. It leads back through
  // the automatic entry to a, although b never registered a.
  b.wg.Send(resp, got->from);
  auto back = a.wg.Recv();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, resp);
  EXPECT_TRUE(b.logs.Has(fmt::format("D NAT: new peer {} -> 127.0.0.128:{} (cloaked=true)", a.public_addr().String(),
                                     entry->loop_port)));
}

TEST(ProxyLoopback, PlainInitiationFromNewSourceSwitchesTheAutomaticEntryToPlain) {
  ProxyUnderTest p;
  TestSocket remote;
  Bytes init = WGInitiation(0x42);
  remote.Send(init, p.public_addr());
  auto got = p.wg.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, init);
  // Looked up only after WireGuard has the datagram: delivery goes out through the entry's own
  // loopback socket, so the entry must exist by then.
  auto e = p.proxy->Entry(remote.addr().String());
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->cloaked);
  EXPECT_TRUE(p.logs.Has(fmt::format("D NAT: {} auto-detect plain WG, cloaked=false", remote.addr().String())));
  // The answer leaves plain.
  Bytes resp = WGResponse(0x43, 0x42);
  p.wg.Send(resp, got->from);
  auto back = remote.Recv();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, resp);
  EXPECT_EQ(back->from, p.public_addr());
}

TEST(ProxyLoopback, DatagramsThatAreNotWireGuardMakeNoEntry) {
  ProxyUnderTest p;
  TestSocket remote;
  struct Case {
    const char* name;
    Bytes d;
  };
  // The first byte is that of a transport message, but three bytes are too few even for the
  // four-byte type field.
  Bytes short3 = {4, 0, 0};
  // Here 40 - 32 leaves 8, which is no multiple of 16; WireGuard pads its payload to 16 bytes.
  Bytes odd_transport = WGTransport(1, 40);  // not 32 + 16n
  Bytes junk(200, 0x99);
  // One byte short of the 1200 an Initial has here, while the first byte 0xC3 does have the bits
  // of a QUIC long header of type Initial. Only the length tells it apart.
  Bytes bad_initial(1199, 0);
  bad_initial[0] = 0xC3;
  for (auto& c : std::vector<Case>{{"3 bytes", short3}, {"odd transport", odd_transport}, {"junk", junk},
                                   {"short initial", bad_initial}}) {
    SCOPED_TRACE(c.name);
    remote.Send(c.d, p.public_addr());
  }
  // The wait also gives the data task time to work through all four datagrams before the entries
  // are counted.
  EXPECT_TRUE(p.wg.Drain(150ms).empty());
  EXPECT_TRUE(remote.Drain(50ms).empty());
  EXPECT_EQ(p.proxy->EntryCount(), 0u);
}

// The frames a cloaked entry puts on the wire, seen by a plain socket.
TEST(ProxyWire, CloakedFramesMatchTheWireForms) {
  ProxyUnderTest p("33333333-3333-3333-3333-333333333333");
  TestSocket peer;
  const std::string guid = "44444444-4444-4444-4444-444444444444";
  int lp = p.proxy->RegisterPeer(peer.addr().String(), Cloaking::kCloaked, PeerGUID{guid}, PeerName{"peer"},
                                 EndpointKind::kRoaming);
  ASSERT_GT(lp, 0);
  auto transform = NewXORTransform(kDefaultMaxPad, kCloakingKey);
  const CloakMask mask = transform->Mask();

  // Transport data: 10-byte short header, connection id still zero, the
  // message with its first four bytes masked.
  Bytes data = WGTransport(0x1234, 1000);
  p.wg.Send(data, Loop(static_cast<uint16_t>(lp)));
  auto f = peer.Recv();
  ASSERT_TRUE(f);
  // 10 header bytes and the 1000 of the message: data of this size gets no padding, unlike the
  // keepalive below.
  ASSERT_EQ(f->data.size(), 1010u);
  // From 0x40 to 0x7F the top bit is clear and the next one set, which is how a QUIC short header
  // begins; the low six bits may take any value.
  EXPECT_GE(f->data[0], 0x40);
  EXPECT_LE(f->data[0], 0x7F);
  EXPECT_EQ(Bytes(f->data.begin() + 1, f->data.begin() + 9), Bytes(8, 0));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f->data[10 + i], data[i] ^ mask[i]);
  EXPECT_EQ(Bytes(f->data.begin() + 14, f->data.end()), Bytes(data.begin() + 4, data.end()));

  // Keepalive: 10 + 32 + pad (2..48).
  Bytes ka = WGTransport(0x1234, 32);
  p.wg.Send(ka, Loop(static_cast<uint16_t>(lp)));
  f = peer.Recv();
  ASSERT_TRUE(f);
  EXPECT_GE(f->data.size(), 10u + 32 + 2);
  EXPECT_LE(f->data.size(), 10u + 32 + 48);
  Bytes body(f->data.begin() + 10, f->data.end());
  // The padding length is random to the test, so the frame cannot be compared whole. Unwrapping
  // must give back exactly the 32 original bytes, with the padding gone.
  auto un = transform->Unwrap(body);
  ASSERT_TRUE(un);
  EXPECT_EQ(Bytes(un->begin(), un->end()), ka);

  // Initiation: a 1200-byte Initial with "PWGD" at 600 and length 148 + pad.
  Bytes init = WGInitiation(0x5555);
  p.wg.Send(init, Loop(static_cast<uint16_t>(lp)));
  f = peer.Recv();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->data.size(), kInitialSize);
  EXPECT_TRUE(IsAcceptedInitial(f->data));
  EXPECT_EQ(Bytes(f->data.begin() + 600, f->data.begin() + 604), Bytes({'P', 'W', 'G', 'D'}));
  // The length is big-endian and counts the padding: 150, for the smallest pad of 2, is stored as
  // 0x00 0x96.
  int wlen = f->data[604] << 8 | f->data[605];
  EXPECT_GE(wlen, 150);
  EXPECT_LE(wlen, 148 + 48);
  auto wg = InitialWGData(f->data);
  auto unwrapped = transform->Unwrap(wg);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(Bytes(unwrapped->begin(), unwrapped->end()), init);
  // Data and the keepalive went out before this, so a count of one shows that only the initiation
  // is counted.
  EXPECT_EQ(p.proxy->HandshakeStall(guid).inits, 1);

  // The peer's Initial gives the proxy its connection id; the proxy answers
  // once per 3 s, and short headers then carry the id.
  ConnectionID peer_cid = {1, 2, 3, 4, 5, 6, 7, 8};
  std::array<uint8_t, kInitialSize> ini{};
  makeQUICInitialWithGUID(ini, guid, "", nullptr, &peer_cid);
  peer.Send(ini, p.public_addr());
  auto reply = peer.Recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data.size(), kInitialSize);
  EXPECT_TRUE(p.logs.WaitFor(fmt::format("D <- {} (QUIC Initial, replied)", peer.addr().String())));
  // The same Initial again within the 3 s is still accepted and logged, but gets no answer.
  peer.Send(ini, p.public_addr());
  EXPECT_TRUE(p.logs.WaitFor(fmt::format("D <- {} (QUIC Initial, rate-limited)", peer.addr().String())));
  EXPECT_FALSE(peer.Recv(100ms));

  // The same data as in the first step, so the eight id bytes, zero then, can differ only because
  // of the Initial received in between.
  p.wg.Send(data, Loop(static_cast<uint16_t>(lp)));
  f = peer.Recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(Bytes(f->data.begin() + 1, f->data.begin() + 9), Bytes(peer_cid.begin(), peer_cid.end()));
}

TEST(ProxyWire, PlainEntrySendsEveryPacketUnchanged) {
  ProxyUnderTest p;
  TestSocket peer;
  int lp = p.proxy->RegisterPeer(peer.addr().String(), Cloaking::kPlain, PeerGUID{"g"}, PeerName{"n"},
                                 EndpointKind::kRoaming);
  // All four message types, with the 32-byte keepalive among them because that is a size a cloaked
  // entry would pad.
  for (const Bytes& m : {WGInitiation(9), WGResponse(1, 2), WGCookie(3), WGTransport(4, 32), WGTransport(4, 1440)}) {
    p.wg.Send(m, Loop(static_cast<uint16_t>(lp)));
    auto f = peer.Recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, m);
    EXPECT_EQ(f->from, p.public_addr());
  }
}

TEST(ProxyWire, PeriodicInitialsGoOnlyToCloakedPeersThatSpeakWireGuard) {
  ProxyUnderTest p("55555555-5555-5555-5555-555555555555");
  TestSocket cloaked_peer, plain_peer, auto_wg, auto_junk;
  p.proxy->RegisterPeer(cloaked_peer.addr().String(), Cloaking::kCloaked, PeerGUID{"c"}, PeerName{"cloaky"},
                        EndpointKind::kRoaming);
  p.proxy->RegisterPeer(plain_peer.addr().String(), Cloaking::kPlain, PeerGUID{"p"}, PeerName{"plainy"},
                        EndpointKind::kRoaming);
  // A cloaked WireGuard message makes an automatic entry that carried
  // WireGuard.
  auto transform = NewXORTransform(kDefaultMaxPad, kCloakingKey);
  Bytes msg = WGTransport(1, 64);
  // Room for the 10-byte header, the message and the largest pad of 48, since Wrap works in place.
  // The size is cut afterwards to what Wrap reports, so unused spare bytes are not sent.
  Bytes framed(10 + msg.size() + 48);
  std::copy(msg.begin(), msg.end(), framed.begin() + 10);
  auto w = transform->Wrap(std::span<uint8_t>(framed).subspan(10), msg.size());
  framed.resize(10 + w->size());
  fillQUICHeader(std::span<uint8_t, 10>(framed.data(), 10), nullptr);
  auto_wg.Send(framed, p.public_addr());
  ASSERT_TRUE(p.wg.Recv());
  // Two registered entries and the automatic one just made.
  ASSERT_TRUE(Eventually([&] { return p.proxy->EntryCount() == 3; }));

  p.proxy->SendPeriodicInitials();
  auto got = cloaked_peer.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.size(), kInitialSize);
  EXPECT_TRUE(auto_wg.Recv());
  EXPECT_FALSE(plain_peer.Recv(100ms));
  EXPECT_FALSE(auto_junk.Recv(10ms));
  // The two are the registered cloaked peer and the automatic entry; the plain peer is left out.
  EXPECT_TRUE(p.logs.Has("D Proxy: periodic QUIC Initial to 2 peers: ["));

  // Without cloaked entries nothing is sent and no line is written.
  ProxyUnderTest q;
  q.proxy->SendPeriodicInitials();
  EXPECT_FALSE(q.logs.Has("periodic QUIC Initial"));
}

TEST(ProxyWire, InitialsFromUnknownSourcesShareOneReplyBudget) {
  // Declared before the proxy, so the fake time is in force when the proxy is built and lasts
  // until it is destroyed.
  FakeClockScope clock;  // time stands still: the budget does not refill
  ProxyUnderTest p("99999999-9999-9999-9999-999999999999");
  std::array<uint8_t, kInitialSize> ini{};
  makeQUICInitialWithGUID(ini, "", "", nullptr, nullptr);
  // 64 + 16 = 80 sources: 64 use up the budget and 16 must be refused.
  const int sources = kUnsolicitedRepliesPerSecond + 16;
  std::vector<std::unique_ptr<TestSocket>> socks;
  for (int i = 0; i < sources; ++i) {
    // Each Initial comes from a socket of its own and so from a new source. Sent from one socket,
    // they would run into the 3 s limit per source and say nothing about the shared budget.
    socks.push_back(std::make_unique<TestSocket>());
    socks.back()->Send(ini, p.public_addr());
  }
  // The log text searched for is common to answered and refused Initials, so this waits until all
  // 80 have been handled.
  ASSERT_TRUE(Eventually([&] { return p.logs.Count("(QUIC Initial, ") == static_cast<size_t>(sources); }));
  int replies = 0;
  for (auto& s : socks) replies += s->Recv(1ms).has_value();
  EXPECT_EQ(replies, kUnsolicitedRepliesPerSecond);
  EXPECT_EQ(p.logs.Count("(QUIC Initial, rate-limited) [NAT]"), 16u);
  // An Initial without WireGuard data makes no entry.
  EXPECT_EQ(p.proxy->EntryCount(), 0u);
  // A second later the budget has room again.
  clock.Advance(std::chrono::seconds(1));
  TestSocket late;
  late.Send(ini, p.public_addr());
  EXPECT_TRUE(late.Recv());
}

// The count includes the directory's own "." and ".." entries and the descriptor opendir holds
// open. That surplus is the same on every call, so only the difference between two counts means
// anything.
size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(ProxyLifecycle, StopTwiceJoinsEverythingAndLeaksNoDescriptor) {
  size_t before = OpenDescriptors();
  {
    // The inner block makes the destructors of the proxies and test sockets run before the
    // descriptors are counted again.
    ProxyUnderTest a;
    ProxyUnderTest b;
    int la = a.proxy->RegisterPeer(b.public_addr().String(), Cloaking::kCloaked, PeerGUID{"gb"}, PeerName{"b"},
                                   EndpointKind::kRoaming);
    b.proxy->RegisterPeer(a.public_addr().String(), Cloaking::kCloaked, PeerGUID{"ga"}, PeerName{"a"},
                          EndpointKind::kRoaming);
    TestSocket stranger;
    stranger.Send(WGInitiation(5), a.public_addr());  // an automatic entry on a
    ASSERT_TRUE(a.wg.Recv());
    // Only one of the 20 packets is waited for, so Stop may come while others are still on their
    // way.
    for (int i = 0; i < 20; ++i) a.wg.Send(WGTransport(1, 128), Loop(static_cast<uint16_t>(la)));
    ASSERT_TRUE(b.wg.Recv());
    ASSERT_EQ(a.proxy->EntryCount(), 2u);
    a.proxy->Stop();
    EXPECT_TRUE(ProxyTestPeer::Done(*a.proxy));
    a.proxy->Stop();  // returns at once
    EXPECT_EQ(a.proxy->EntryCount(), 0u);
    EXPECT_TRUE(a.logs.Has("stopped (shutdown)"));
    // Registering after Stop must report failure as port 0 and open no new loopback socket, which
    // would show up in the final count.
    EXPECT_EQ(a.proxy->RegisterPeer("127.0.0.1:9", Cloaking::kPlain, PeerGUID{"x"}, PeerName{"x"},
                                    EndpointKind::kRoaming),
              0);
    b.proxy->Stop();
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ProxyLifecycle, NeverStartedProxyStopsAtOnceAndListenPortZeroIsReported) {
  ProxyUnderTest idle("", /*start=*/false);
  EXPECT_FALSE(idle.proxy->Addr());
  idle.proxy->Stop();
  idle.proxy->Stop();
  ProxyUnderTest p;
  ASSERT_TRUE(p.proxy->Addr());
  // The configured port is 0; Addr must report the one the system chose, while the log line below
  // keeps the configured value.
  EXPECT_NE(p.proxy->Addr()->port(), 0);
  EXPECT_TRUE(p.logs.Has("I UDP receive buffer: "));
  EXPECT_TRUE(p.logs.Has(fmt::format("D listen :0, forward to local WG 127.0.0.128:{}", p.wg.port())));
  EXPECT_FALSE(p.proxy->Start());
}

TEST(ProxyLifecycle, MissingLogCallbacksAreFine) {
  TestSocket wg(kLoopbackIP);
  // The log callbacks stay default-constructed. LogFunc::enabled() is then false, and a log call
  // returns before it formats or calls anything.
  Config c;
  c.wg_port = wg.port();
  auto p = *Proxy::NewProxy(c);
  ASSERT_TRUE(p->Start());
  TestSocket remote;
  remote.Send(WGInitiation(1), Local(p->Addr()->port()));
  EXPECT_TRUE(wg.Recv());
  p->Stop();
}

TEST(ProxyLifecycle, UpdateWGAddrRedirectsDelivery) {
  ProxyUnderTest p;
  TestSocket wg2(kLoopbackIP);
  ASSERT_TRUE(p.proxy->UpdateWGAddr(wg2.port()));
  TestSocket remote;
  remote.Send(WGInitiation(1), p.public_addr());
  EXPECT_TRUE(wg2.Recv());
  // Checked after the new socket has received the datagram, so silence here means it went to the
  // new port only, not that it is late.
  EXPECT_FALSE(p.wg.Recv(50ms));
}

// An entry's loopback socket is open to every local process; only what
// WireGuard sends from its own port goes out, and only that teaches the
// proxy session indexes. Other senders: another loopback address, and
// WireGuard's address with another port.
TEST(ProxyLoopback, DatagramsNotFromWireGuardGoNowhereAndPlantNoIndex) {
  ProxyUnderTest p;
  TestSocket peer;
  int lp = p.proxy->RegisterPeer(peer.addr().String(), Cloaking::kPlain, PeerGUID{"g"}, PeerName{"peer"},
                                 EndpointKind::kRoaming);
  ASSERT_GT(lp, 0);
  // One sender has the wrong address, the other the right address with the wrong port, so a check
  // of only one of the two would let a sender through.
  TestSocket other_ip(0x7f000001), wg_ip_other_port(kLoopbackIP);
  for (TestSocket* intruder : {&other_ip, &wg_ip_other_port}) {
    for (const Bytes& m : {WGInitiation(0x1111), WGResponse(0x2222, 0x3333), WGTransport(0x4444, 64)}) {
      intruder->Send(m, Loop(static_cast<uint16_t>(lp)));
    }
  }
  EXPECT_TRUE(peer.Drain(150ms).empty());
  // The initiation and the response carry sender indexes, 0x1111 and 0x2222, which would be
  // remembered had they come from WireGuard.
  EXPECT_EQ(ProxyTestPeer::SessionIndexCount(*p.proxy), 0u);
  // Six datagrams from two senders share one limiter, so they leave a single line.
  EXPECT_EQ(p.logs.Count("not from WireGuard"), 1u);  // one line per interval
  // WireGuard itself still gets through and teaches its index.
  Bytes init = WGInitiation(0x5555);
  p.wg.Send(init, Loop(static_cast<uint16_t>(lp)));
  auto got = peer.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, init);
  EXPECT_EQ(ProxyTestPeer::SessionIndexCount(*p.proxy), 1u);
}

// After WireGuard moved, its old port counts no more.
TEST(ProxyLoopback, OnlyWireGuardsCurrentPortCounts) {
  ProxyUnderTest p;
  TestSocket peer;
  int lp = p.proxy->RegisterPeer(peer.addr().String(), Cloaking::kPlain, PeerGUID{"g"}, PeerName{"peer"},
                                 EndpointKind::kRoaming);
  ASSERT_GT(lp, 0);
  TestSocket wg2(kLoopbackIP);
  // The address set here governs both directions: where inbound packets are delivered, and which
  // source an entry's loopback socket accepts.
  ASSERT_TRUE(p.proxy->UpdateWGAddr(wg2.port()));
  p.wg.Send(WGTransport(1, 64), Loop(static_cast<uint16_t>(lp)));
  EXPECT_FALSE(peer.Recv(150ms));
  wg2.Send(WGTransport(2, 64), Loop(static_cast<uint16_t>(lp)));
  EXPECT_TRUE(peer.Recv());
}

TEST(ProxyLoopback, SessionIndexTableIsCapped) {
  ProxyUnderTest p;
  TestSocket peer;
  int lp = p.proxy->RegisterPeer(peer.addr().String(), Cloaking::kPlain, PeerGUID{"g"}, PeerName{"peer"},
                                 EndpointKind::kRoaming);
  ASSERT_GT(lp, 0);
  FakeClockScope clock;
  for (uint32_t i = 1; i <= kMaxSessionIndexes + 100; ++i) {
    ProxyTestPeer::LearnSessionIndex(*p.proxy, i, peer.addr().String());
    // Gives each index its own time, so the oldest is unambiguous. The whole run takes about 8.3 s
    // of fake time, far below the ten minutes an index is kept, so only the cap can remove any.
    clock.Advance(1ms);
  }
  EXPECT_EQ(ProxyTestPeer::SessionIndexCount(*p.proxy), kMaxSessionIndexes);
  // The oldest made room; the newest are known.
  EXPECT_FALSE(ProxyTestPeer::HasSessionIndex(*p.proxy, 1));
  // 8292 indexes into 8192 places push out the first 100, so 100 is the last one gone and 101 the
  // first one kept.
  EXPECT_FALSE(ProxyTestPeer::HasSessionIndex(*p.proxy, 100));
  EXPECT_TRUE(ProxyTestPeer::HasSessionIndex(*p.proxy, 101));
  EXPECT_TRUE(ProxyTestPeer::HasSessionIndex(*p.proxy, kMaxSessionIndexes + 100));
}

}  // namespace
}  // namespace palvenor::connproxy
