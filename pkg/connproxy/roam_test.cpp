// A registered peer's entry moves to a new source address only for a
// datagram that carries a WireGuard receiver index of that entry's own
// sessions; spoofed datagrams take the automatic-entry path.
#include <gtest/gtest.h>

#include "pkg/connproxy/proxy_testing.h"
#include "pkg/connproxy/quic_frame.h"

namespace palvenor::connproxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr uint32_t kPeerSession = 0xABCD0001;   // learnt from WireGuard's initiation to the peer
constexpr uint32_t kOtherSession = 0xABCD0002;  // a session of another entry

enum class Form { kPlain, kShortHeader };

Bytes Frame(const Bytes& msg, Form form) {
  if (form == Form::kPlain) return msg;
  auto t = NewXORTransform(kDefaultMaxPad, kCloakingKey);
  Bytes out(10 + msg.size() + 64);
  std::copy(msg.begin(), msg.end(), out.begin() + 10);
  auto w = t->Wrap(std::span<uint8_t>(out).subspan(10), msg.size());
  out.resize(10 + w->size());
  fillQUICHeader(std::span<uint8_t, 10>(out.data(), 10), nullptr);
  return out;
}

struct SpoofCase {
  const char* name;
  Bytes datagram;
  EndpointKind kind;
  bool moves;         // the entry's key follows the new source
  bool observed;      // the entry records the new source as observed
  bool auto_entry;    // an automatic entry is made for the new source
  bool other_moves = false;  // the other entry (whose index it is) follows
};

void PrintTo(const SpoofCase& c, std::ostream* os) { *os << c.name; }

class NewSourcePort : public ::testing::TestWithParam<SpoofCase> {};

TEST_P(NewSourcePort, MovesTheEntryOnlyForItsOwnSessionIndex) {
  const auto& c = GetParam();
  ProxyUnderTest p;
  TestSocket peer, other, source;
  const std::string key = peer.addr().String();
  int lp = p.proxy->RegisterPeer(key, Cloaking::kPlain, PeerGUID{"g"}, PeerName{"peer"}, c.kind);
  int lo = p.proxy->RegisterPeer(other.addr().String(), Cloaking::kPlain, PeerGUID{"o"}, PeerName{"other"},
                                 EndpointKind::kRoaming);
  // WireGuard's initiations teach the proxy each entry's session index.
  p.wg.Send(WGInitiation(kPeerSession), Loop(static_cast<uint16_t>(lp)));
  ASSERT_TRUE(peer.Recv());
  p.wg.Send(WGInitiation(kOtherSession), Loop(static_cast<uint16_t>(lo)));
  ASSERT_TRUE(other.Recv());
  ASSERT_EQ(ProxyTestPeer::SessionIndexCount(*p.proxy), 2u);

  source.Send(c.datagram, p.public_addr());
  auto got = p.wg.Recv(500ms);
  auto e = p.proxy->Entries();
  auto find = [&](const std::string& guid) {
    for (auto& s : e) {
      if (s.registered && s.guid == guid) return s;
    }
    return EntrySnapshot{};
  };
  EntrySnapshot mine = find("g");
  EXPECT_EQ(mine.key, c.moves ? source.addr().String() : key);
  EXPECT_EQ(mine.loop_port, lp);
  EXPECT_EQ(find("o").key, c.other_moves ? source.addr().String() : other.addr().String());
  EXPECT_EQ(mine.observed == source.addr(), c.observed);
  EXPECT_EQ(p.proxy->Entry(source.addr().String()).has_value() && !p.proxy->Entry(source.addr().String())->registered,
            c.auto_entry);
  if (c.moves || c.observed || c.kind == EndpointKind::kStatic) {
    // The datagram still reaches WireGuard, which authenticates it.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from, Loop(static_cast<uint16_t>(lp)));
  }
  // Where WireGuard's next packet for the peer goes.
  Bytes next = WGTransport(0x77, 48);
  p.wg.Send(next, Loop(static_cast<uint16_t>(lp)));
  TestSocket& expect_at = (c.moves || c.observed) ? source : peer;
  auto out = expect_at.Recv();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, next);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewSourcePort,
    ::testing::Values(
        SpoofCase{"unknown_receiver_index", WGTransport(0x9999, 64), EndpointKind::kRoaming, false, false, true},
        SpoofCase{"other_entrys_index", WGTransport(kOtherSession, 64), EndpointKind::kRoaming, false, false, false,
                  true},
        SpoofCase{"initiation_has_no_receiver_index", WGInitiation(5), EndpointKind::kRoaming, false, false, true},
        SpoofCase{"junk", Bytes(100, 0x99), EndpointKind::kRoaming, false, false, false},
        SpoofCase{"own_index_plain", WGTransport(kPeerSession, 64), EndpointKind::kRoaming, true, true, false},
        SpoofCase{"own_index_response", WGResponse(0x1, kPeerSession), EndpointKind::kRoaming, true, true, false},
        SpoofCase{"own_index_cloaked", Frame(WGTransport(kPeerSession, 64), Form::kShortHeader),
                  EndpointKind::kRoaming, true, true, false},
        // A static entry stays where it is and keeps sending there: a forged
        // datagram with a live index from another port redirects nothing.
        SpoofCase{"own_index_static_redirects_nothing", WGTransport(kPeerSession, 64), EndpointKind::kStatic, false,
                  false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NewSourcePortLines, RoamAndSuppressionAreLogged) {
  ProxyUnderTest p;
  TestSocket peer, source;
  int lp = p.proxy->RegisterPeer(peer.addr().String(), Cloaking::kPlain, PeerGUID{"g"}, PeerName{"n"},
                                 EndpointKind::kRoaming);
  p.wg.Send(WGInitiation(kPeerSession), Loop(static_cast<uint16_t>(lp)));
  ASSERT_TRUE(peer.Recv());
  EXPECT_TRUE(p.logs.Has(fmt::format("D NAT: learned session idx=abcd0001 -> {} (guid=g)", peer.addr().String())));
  source.Send(WGTransport(kPeerSession, 32), p.public_addr());
  ASSERT_TRUE(p.wg.Recv());
  EXPECT_TRUE(p.logs.Has(fmt::format("D NAT: IP roam {} -> {} (guid=g)", peer.addr().String(), source.addr().String())));
}

TEST(IdentityMismatch, ProbeWithAnotherGUIDIsNotTheEntrysDatagram) {
  struct Recorder : ProbeHandler {
    std::optional<ProbePacket> HandleProbe(std::span<const uint8_t>, WireAddr from, bool) override {
      std::lock_guard lock(mu);
      froms.push_back(from);
      return std::nullopt;
    }
    std::mutex mu;
    std::vector<WireAddr> froms;
  };
  auto rec = std::make_shared<Recorder>();
  ProxyUnderTest p("66666666-6666-6666-6666-666666666666", /*start=*/false);
  p.proxy->SetProbeHandler(rec);
  ASSERT_TRUE(p.proxy->Start());
  TestSocket peer;
  p.proxy->RegisterPeer(peer.addr().String(), Cloaking::kPlain, PeerGUID{"77777777-7777-7777-7777-777777777777"},
                        PeerName{"n"}, EndpointKind::kRoaming);
  ProbePacket ping = MakeProbePacket(ProbeType::kPing, "88888888-8888-8888-8888-888888888888", ProbeNonce{});
  RawPing raw = MakeRawPing(ping, "66666666-6666-6666-6666-666666666666");
  peer.Send(raw, p.public_addr());
  EXPECT_TRUE(p.logs.WaitFor(fmt::format(
      "D NAT: identity mismatch at {}: pkt guid=88888888-8888-8888-8888-888888888888, entry "
      "guid=77777777-7777-7777-7777-777777777777",
      peer.addr().String())));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(rec->mu);
    return rec->froms.size() == 1 && rec->froms[0] == peer.addr();
  }));
  EXPECT_FALSE(p.wg.Recv(50ms));
}

}  // namespace
}  // namespace palvenor::connproxy
