// The data path's socket buffers, coalesced reads, both directions served
// at once, and its tasks sleeping while the tunnel is idle.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/connproxy/proxy_testing.h"
#include "pkg/connproxy/quic_frame.h"

namespace palvenor::connproxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;

int SysctlInt(const char* path) {
  std::ifstream f(path);
  int v = 0;
  f >> v;
  return v;
}

// What an unprivileged process gets when it asks for bytes: the kernel caps
// the ordinary option at the system limit and reports twice the size set.
int CappedReport(int bytes, int limit) { return 2 * std::min(bytes, limit); }

struct GrowCase {
  const char* name;
  int bytes;
};
// Printed as its name, so the test list (and ctest's names) stay the same
// from one build to the next.
void PrintTo(const GrowCase& c, std::ostream* os) { *os << c.name; }

class GrowBuffersTest : public ::testing::TestWithParam<GrowCase> {};

TEST_P(GrowBuffersTest, GrowsAsFarAsThisProcessMay) {
  const int bytes = GetParam().bytes;
  auto s = *UdpSocket::Bind(Local(0));
  const int before_recv = *s->RecvBuffer();
  const int before_send = *s->SendBuffer();
  auto got = s->GrowBuffers(bytes);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->recv, *s->RecvBuffer());
  EXPECT_EQ(got->send, *s->SendBuffer());
  if (::geteuid() == 0) {
    // The forced options pass the system limit.
    EXPECT_GE(got->recv, std::max(2 * bytes, before_recv));
    EXPECT_GE(got->send, std::max(2 * bytes, before_send));
  } else {
    EXPECT_GE(got->recv, std::max(CappedReport(bytes, SysctlInt("/proc/sys/net/core/rmem_max")), before_recv));
    EXPECT_GE(got->send, std::max(CappedReport(bytes, SysctlInt("/proc/sys/net/core/wmem_max")), before_send));
  }
}

// Without the capability for the forced options (a child that gave up
// root), the buffers still grow up to the system limit instead of staying
// at the default or failing.
TEST_P(GrowBuffersTest, FallsBackToTheSystemLimitWithoutPrivilege) {
  if (::geteuid() != 0) GTEST_SKIP() << "the process is unprivileged already (the test above covers it)";
  const int bytes = GetParam().bytes;
  const int rmax = SysctlInt("/proc/sys/net/core/rmem_max");
  const int wmax = SysctlInt("/proc/sys/net/core/wmem_max");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes: 0 ok, 1 could not drop root, 2 call failed, 3/4 sizes wrong.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    auto s = UdpSocket::Bind(Local(0));
    if (!s) ::_exit(2);
    const int def_recv = *(*s)->RecvBuffer();
    const int def_send = *(*s)->SendBuffer();
    auto got = (*s)->GrowBuffers(bytes);
    if (!got) ::_exit(2);
    if (got->recv != std::max(CappedReport(bytes, rmax), def_recv)) ::_exit(3);
    if (got->send != std::max(CappedReport(bytes, wmax), def_send)) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, GrowBuffersTest,
                         ::testing::Values(GrowCase{"below_default", 64 << 10}, GrowCase{"entry", kEntrySocketBuffer},
                                           GrowCase{"public", kPublicSocketBuffer}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GrowBuffers, NeverShrinksALargerBufferAndFailsOnAClosedSocket) {
  auto s = *UdpSocket::Bind(Local(0));
  auto big = *s->GrowBuffers(kPublicSocketBuffer);
  auto again = s->GrowBuffers(64 << 10);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->recv, big.recv);
  EXPECT_EQ(again->send, big.send);
  s->Close();
  auto closed = s->GrowBuffers(64 << 10);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(IsClosedConnection(closed.error()));
}

// The public socket and every entry socket start with the data-path
// buffers, and an entry-count tier below them leaves them as they are.
TEST(DataPathBuffers, ProxySocketsStartLargeAndTiersNeverShrinkThem) {
  ProxyUnderTest a;
  int la = a.proxy->RegisterPeer("127.0.0.1:9", Cloaking::kPlain, PeerGUID{"g"}, PeerName{"n"},
                                 EndpointKind::kStatic);
  ASSERT_GT(la, 0);
  auto pub = ProxyTestPeer::PublicSocket(*a.proxy);
  auto entry = ProxyTestPeer::EntrySocket(*a.proxy, "127.0.0.1:9");
  ASSERT_TRUE(pub);
  ASSERT_TRUE(entry);
  const int rmax = SysctlInt("/proc/sys/net/core/rmem_max");
  const int want_pub = ::geteuid() == 0 ? 2 * kPublicSocketBuffer : CappedReport(kPublicSocketBuffer, rmax);
  const int want_entry = ::geteuid() == 0 ? 2 * kEntrySocketBuffer : CappedReport(kEntrySocketBuffer, rmax);
  EXPECT_GE(*pub->RecvBuffer(), want_pub);
  EXPECT_GE(*entry->RecvBuffer(), want_entry);
  EXPECT_TRUE(a.logs.Has(fmt::format("UDP receive buffer: {}KB", *pub->RecvBuffer() / 1024)));
  const int before = *pub->RecvBuffer();
  a.proxy->scaleRecvBuffer(600);  // the 2 MiB tier
  if (before >= 2 * 2097152) {
    EXPECT_EQ(*pub->RecvBuffer(), before);  // not cut back to the tier's size
  } else {
    EXPECT_GE(*pub->RecvBuffer(), before);
  }
  EXPECT_TRUE(a.logs.Has("(peers=600)"));
  // A re-port's new socket gets the data-path buffers too.
  ASSERT_TRUE(a.proxy->RebindPublicPort());
  EXPECT_GE(*ProxyTestPeer::PublicSocket(*a.proxy)->RecvBuffer(), want_pub);
}

// Sends datagrams (each at most `seg` bytes, all but the last exactly that)
// from sock to `to` as one segmented send.
void SendSegmented(UdpSocket& sock, const std::vector<Bytes>& datagrams, size_t seg, WireAddr to) {
  Bytes joined;
  for (const auto& d : datagrams) joined.insert(joined.end(), d.begin(), d.end());
  sockaddr_in sa = to.ToSockaddr();
  iovec iov{joined.data(), joined.size()};
  mmsghdr m{};
  m.msg_hdr.msg_name = &sa;
  m.msg_hdr.msg_namelen = sizeof sa;
  m.msg_hdr.msg_iov = &iov;
  m.msg_hdr.msg_iovlen = 1;
  SegmentControl room;
  SetSegmentSize(m, room, static_cast<uint16_t>(seg));
  auto sent = sock.SendBatch(std::span<mmsghdr>(&m, 1));
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_EQ(*sent, 1);
}

// A run of datagrams of one size, the last shorter.
std::vector<Bytes> MessageRun(int count, size_t size, size_t last) {
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(WGTransport(0xC0DE0000 + static_cast<uint32_t>(i), i + 1 == count ? last : size,
                              static_cast<uint8_t>(i)));
  }
  return out;
}

struct CoalesceCase {
  const char* name;
  bool enabled;
};
void PrintTo(const CoalesceCase& c, std::ostream* os) { *os << c.name; }

class CoalescedReadTest : public ::testing::TestWithParam<CoalesceCase> {};

// With coalesced reads a segmented send arrives as one read that names the
// segment size; without, as the datagrams one by one, with no size.
TEST_P(CoalescedReadTest, ReadsASegmentedSend) {
  auto rx = *UdpSocket::Bind(Local(0));
  auto tx = *UdpSocket::Bind(Local(0));
  if (GetParam().enabled) {
    ASSERT_TRUE(rx->EnableCoalescedReads());
  }
  auto run = MessageRun(5, 208, 64);
  SendSegmented(*tx, run, 208, rx->local());
  Bytes all;
  for (const auto& d : run) all.insert(all.end(), d.begin(), d.end());

  Bytes got;
  std::vector<size_t> sizes;
  pollfd p{rx->fd(), POLLIN, 0};
  while (got.size() < all.size() && ::poll(&p, 1, 2000) > 0) {
    Bytes buf(65536);
    CoalescedControl control{};
    iovec iov{buf.data(), buf.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control.data();
    m.msg_controllen = control.size();
    ssize_t n = ::recvmsg(rx->fd(), &m, 0);
    ASSERT_GT(n, 0);
    sizes.push_back(CoalescedSegmentSize(m));
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  EXPECT_EQ(got, all);
  if (GetParam().enabled) {
    EXPECT_EQ(sizes, std::vector<size_t>{208});
  } else {
    EXPECT_EQ(sizes, std::vector<size_t>(run.size(), 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CoalescedReadTest,
                         ::testing::Values(CoalesceCase{"coalesced", true}, CoalesceCase{"one_by_one", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A cloaked message framed as a cloaked peer sends it: short header, then
// the masked message.
Bytes CloakedFrame(const Bytes& msg) {
  auto t = NewXORTransform(kDefaultMaxPad, kCloakingKey);
  Bytes out(kShortHeaderSize + msg.size() + kDefaultMaxPad);
  std::copy(msg.begin(), msg.end(), out.begin() + kShortHeaderSize);
  auto w = t->Wrap(std::span<uint8_t>(out).subspan(kShortHeaderSize), msg.size());
  out.resize(kShortHeaderSize + w->size());
  fillQUICHeader(std::span<uint8_t, kShortHeaderSize>(out.data(), kShortHeaderSize), nullptr);
  return out;
}

struct RunCase {
  const char* name;
  Cloaking mode;
  int count;
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class ReceiveRunTest : public ::testing::TestWithParam<RunCase> {};

// A peer's run of datagrams sent as one segmented send, which the public
// socket reads in one piece, reaches WireGuard as the same datagrams in the
// same order, uncloaked when they were cloaked.
TEST_P(ReceiveRunTest, ReachesWireGuardDatagramByDatagram) {
  const auto& c = GetParam();
  ProxyUnderTest a;
  auto peer = *UdpSocket::Bind(Local(0));
  ASSERT_GT(a.proxy->RegisterPeer(peer->local().String(), c.mode, PeerGUID{"p"}, PeerName{"p"},
                                  EndpointKind::kStatic),
            0);
  auto run = MessageRun(c.count, 1408, 96);
  std::vector<Bytes> frames;
  for (const auto& m : run) frames.push_back(c.mode == Cloaking::kCloaked ? CloakedFrame(m) : m);
  SendSegmented(*peer, frames, frames.front().size(), a.public_addr());
  std::vector<Bytes> got;
  while (got.size() < run.size()) {
    auto g = a.wg.Recv();
    if (!g) break;
    got.push_back(std::move(g->data));
  }
  std::vector<size_t> sizes, want_sizes;
  for (const auto& g : got) sizes.push_back(g.size());
  for (const auto& m : run) want_sizes.push_back(m.size());
  ASSERT_EQ(sizes, want_sizes);
  for (size_t i = 0; i < run.size(); ++i) EXPECT_TRUE(got[i] == run[i]) << "datagram " << i << " changed";
  EXPECT_TRUE(a.wg.Drain(50ms).empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, ReceiveRunTest,
                         ::testing::Values(RunCase{"plain", Cloaking::kPlain, 40},
                                           RunCase{"cloaked", Cloaking::kCloaked, 40},
                                           RunCase{"plain_one", Cloaking::kPlain, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sends burst from the socket fd to `to`: runs of up to 40 datagrams as one
// segmented send each (as WireGuard sends a flow), a burst of one as a plain
// datagram.
void SendBurst(int fd, const std::vector<Bytes>& burst, WireAddr to) {
  sockaddr_in sa = to.ToSockaddr();
  if (burst.size() == 1) {
    ASSERT_EQ(::sendto(fd, burst[0].data(), burst[0].size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              static_cast<ssize_t>(burst[0].size()))
        << ErrnoText(errno);
    return;
  }
  for (size_t at = 0; at < burst.size(); at += 40) {
    Bytes joined;
    const size_t end = std::min(burst.size(), at + 40);
    for (size_t i = at; i < end; ++i) joined.insert(joined.end(), burst[i].begin(), burst[i].end());
    iovec iov{joined.data(), joined.size()};
    mmsghdr m{};
    m.msg_hdr.msg_name = &sa;
    m.msg_hdr.msg_namelen = sizeof sa;
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
    SegmentControl room;
    SetSegmentSize(m, room, static_cast<uint16_t>(burst[at].size()));
    ASSERT_EQ(::sendmmsg(fd, &m, 1, 0), 1) << ErrnoText(errno);
  }
}

// count transport messages of 1408 bytes (the last of a burst 200), each
// numbered at offset 8 from *seq on.
std::vector<Bytes> NumberedBurst(int count, uint32_t* seq) {
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(WGTransport(0xD0, i + 1 == count && count > 1 ? 200 : 1408, static_cast<uint8_t>(*seq)));
    PutLE32(out.back(), 8, ++*seq);
  }
  return out;
}

struct TwoWayCase {
  const char* name;
  Cloaking mode;
  int rounds;
  int a_to_b;  // datagrams A's WireGuard sends towards B in each round
  int b_to_a;  // and B's towards A, at the same moment
};
void PrintTo(const TwoWayCase& c, std::ostream* os) { *os << c.name; }

class TwoWayTest : public ::testing::TestWithParam<TwoWayCase> {};

// Each proxy serves both directions from one task. With both loaded at once
// (its WireGuard's bursts on the entry socket, the other side's on the
// public socket), every datagram of both directions arrives, unchanged and
// in the order sent per direction, also when one direction carries a heavy
// stream and the other a datagram at a time.
TEST_P(TwoWayTest, BurstsBothWaysArriveWholeAndInOrderPerDirection) {
  const TwoWayCase& c = GetParam();
  ProxyUnderTest a, b;
  int la = a.proxy->RegisterPeer(b.public_addr().String(), c.mode, PeerGUID{"b"}, PeerName{"b"},
                                 EndpointKind::kStatic);
  int lb = b.proxy->RegisterPeer(a.public_addr().String(), c.mode, PeerGUID{"a"}, PeerName{"a"},
                                 EndpointKind::kStatic);
  ASSERT_GT(la, 0);
  ASSERT_GT(lb, 0);
  uint32_t seq_ab = 0, seq_ba = 0x10000;
  for (int r = 0; r < c.rounds; ++r) {
    auto ab = NumberedBurst(c.a_to_b, &seq_ab);
    auto ba = NumberedBurst(c.b_to_a, &seq_ba);
    ASSERT_NO_FATAL_FAILURE(SendBurst(a.wg.fd(), ab, Loop(static_cast<uint16_t>(la))));
    ASSERT_NO_FATAL_FAILURE(SendBurst(b.wg.fd(), ba, Loop(static_cast<uint16_t>(lb))));
    for (size_t i = 0; i < ab.size(); ++i) {
      auto got = b.wg.Recv();
      ASSERT_TRUE(got) << "round " << r << ": A to B message " << i << " of " << ab.size() << " missing";
      ASSERT_EQ(got->data, ab[i]) << "round " << r << ": A to B message " << i;
      EXPECT_EQ(got->from, Loop(static_cast<uint16_t>(lb)));
    }
    for (size_t i = 0; i < ba.size(); ++i) {
      auto got = a.wg.Recv();
      ASSERT_TRUE(got) << "round " << r << ": B to A message " << i << " of " << ba.size() << " missing";
      ASSERT_EQ(got->data, ba[i]) << "round " << r << ": B to A message " << i;
      EXPECT_EQ(got->from, Loop(static_cast<uint16_t>(la)));
    }
  }
  EXPECT_TRUE(a.wg.Drain(50ms).empty());
  EXPECT_TRUE(b.wg.Drain(50ms).empty());
}

INSTANTIATE_TEST_SUITE_P(Loads, TwoWayTest,
                         ::testing::Values(TwoWayCase{"plain_even", Cloaking::kPlain, 20, 32, 32},
                                           TwoWayCase{"cloaked_even", Cloaking::kCloaked, 20, 32, 32},
                                           TwoWayCase{"cloaked_heavy_a_single_b", Cloaking::kCloaked, 30, 64, 1},
                                           TwoWayCase{"plain_single_a_heavy_b", Cloaking::kPlain, 30, 1, 64},
                                           TwoWayCase{"cloaked_singles", Cloaking::kCloaked, 50, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// CPU time (user + system, in clock ticks) of this process's threads whose
// name starts with prefix.
long ThreadTicks(std::string_view prefix) {
  long total = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* ent = ::readdir(d)) {
    if (ent->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + ent->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm.rfind(prefix, 0) != 0) continue;
    std::string stat;
    std::getline(std::ifstream(base + "/stat"), stat);
    // Fields after the name in parentheses; utime and stime are fields 14, 15.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    total += utime + stime;
  }
  ::closedir(d);
  return total;
}

// After a burst the tasks sleep in their waiting reads: an idle tunnel keeps
// no core busy.
TEST(DataPath, IdleProxyTasksSleepAfterTraffic) {
  ProxyUnderTest a, b;
  int la = a.proxy->RegisterPeer(b.public_addr().String(), Cloaking::kCloaked, PeerGUID{"b"}, PeerName{"b"},
                                 EndpointKind::kStatic);
  int lb = b.proxy->RegisterPeer(a.public_addr().String(), Cloaking::kCloaked, PeerGUID{"a"}, PeerName{"a"},
                                 EndpointKind::kStatic);
  ASSERT_GT(la, 0);
  ASSERT_GT(lb, 0);
  for (int i = 0; i < 200; ++i) {
    a.wg.Send(WGTransport(0xB1, 1408, static_cast<uint8_t>(i)), Loop(static_cast<uint16_t>(la)));
    b.wg.Send(WGTransport(0xA1, 1408, static_cast<uint8_t>(i)), Loop(static_cast<uint16_t>(lb)));
  }
  ASSERT_TRUE(b.wg.Recv());
  ASSERT_TRUE(a.wg.Recv());
  b.wg.Drain(100ms);
  a.wg.Drain(100ms);
  const long before = ThreadTicks("proxy-");
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(1s);
  const long ticks = ThreadTicks("proxy-") - before;
  // Two proxies, each a data task and a timer task: polling ones would use
  // hundreds of ticks (100 a second each) in that second.
  EXPECT_LE(ticks, 10) << "proxy tasks used " << ticks << " clock ticks while idle";
}

}  // namespace
}  // namespace palvenor::connproxy
