// What outsiders cannot do to the proxy, with real parts: a handshake that
// wireguard-go really sent opens an entry only for the key it was made for,
// and an unprivileged local process gets nothing through an entry's
// loopback socket.
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"
#include "intern/wgkey/wgkey.h"
#include "intern/wireguard/testing/wireguard_go.h"
#include "pkg/connproxy/proxy_testing.h"

namespace palvenor::connproxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr uint32_t kNobody = 65534;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Sh(std::vector<std::string> argv, std::string input = "") {
  auto r = system::GetRunner().RunChecked(system::Command{.argv = argv, .input = std::move(input)});
  EXPECT_TRUE(r) << system::CommandText(argv) << ": " << (r ? "" : r.error().text());
  return r ? Trim(r->out) : "";
}

WGPublicKey KeyBytes(const std::string& b64) {
  auto k = wgkey::Key::FromCanonicalBase64(b64);
  EXPECT_TRUE(k);
  WGPublicKey out{};
  if (k) std::copy(k->bytes().begin(), k->bytes().end(), out.begin());
  return out;
}

// A proxy whose stand-in for WireGuard listens on every address, as
// WireGuard does.
struct GuardedProxy {
  GuardedProxy() : wg(0) {
    Config c;
    c.wg_port = wg.port();
    c.log = logs.Info();
    c.log_debug = logs.Debug();
    proxy = *Proxy::NewProxy(std::move(c));
    EXPECT_TRUE(proxy->Start());
  }
  LogCapture logs;
  TestSocket wg;
  std::unique_ptr<Proxy> proxy;
};

TEST(ProxyGuardSystemTest, RealHandshakeOpensAnEntryOnlyForTheKeyItWasMadeFor) {
  REQUIRE_WIREGUARD_GO();
  testns::RunIsolated([] {
    const std::string ka = Sh({"wg", "genkey"}), kb = Sh({"wg", "genkey"});
    const std::string pb = Sh({"wg", "pubkey"}, kb + "\n"), pa = Sh({"wg", "pubkey"}, ka + "\n");
    testutil::WriteFile("/tmp/ka", ka + "\n");
    GuardedProxy mine, theirs;  // the node with key B, and one with key A
    mine.proxy->SetWGPublicKey(KeyBytes(pb));
    theirs.proxy->SetWGPublicKey(KeyBytes(pa));

    // wireguard-go with key A initiates towards B at each proxy's public port.
    Sh({"wireguard-go", "wgm"});
    Sh({"wg", "set", "wgm", "private-key", "/tmp/ka", "peer", pb, "endpoint",
         Local(mine.proxy->Addr()->port()).String(), "allowed-ips", "10.98.0.2/32"});
    Sh({"ip", "addr", "add", "10.98.0.1/24", "dev", "wgm"});
    Sh({"ip", "link", "set", "wgm", "up"});
    (void)system::GetRunner().Run(system::Command{.argv = {"ping", "-c", "1", "-W", "1", "10.98.0.2"}});
    auto init = mine.wg.Recv(5000ms);
    ASSERT_TRUE(init) << "no initiation reached WireGuard through the proxy";
    ASSERT_EQ(init->data.size(), kWGInitiationSize);
    EXPECT_EQ(init->data[0], kWGHandshakeInitiation);
    EXPECT_EQ(mine.proxy->EntryCount(), 1u);

    // The captured message: right for B, wrong for A or when altered.
    EXPECT_TRUE(Mac1Check(KeyBytes(pb)).Valid(init->data));
    EXPECT_FALSE(Mac1Check(KeyBytes(pa)).Valid(init->data));
    Bytes altered = init->data;
    altered[20] ^= 1;
    EXPECT_FALSE(Mac1Check(KeyBytes(pb)).Valid(altered));

    // The same message at the proxy of a node with another key opens nothing.
    TestSocket replay;
    replay.Send(init->data, Local(theirs.proxy->Addr()->port()));
    EXPECT_FALSE(theirs.wg.Recv(300ms));
    EXPECT_EQ(theirs.proxy->EntryCount(), 0u);
    Sh({"ip", "link", "del", "wgm"});
  });
}

// Sends each message from a fresh socket of a child running as nobody to
// 127.0.0.128:port; the child first checks that it cannot take WireGuard's
// port. Returns the child's exit status (0: all sent, WireGuard's port
// refused).
int SendAsNobody(uint16_t port, uint16_t wg_port, const std::vector<Bytes>& msgs) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    for (uint32_t ip : {0x7f000001u, kLoopbackIP}) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = WireAddr(ip, wg_port).ToSockaddr();
      if (fd < 0) ::_exit(11);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::_exit(12);
      ::close(fd);
    }
    for (const auto& m : msgs) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = WireAddr(kLoopbackIP, port).ToSockaddr();
      if (fd < 0 || ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) ::_exit(13);
      ::close(fd);
    }
    ::_exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ProxyGuardSystemTest, UnprivilegedLocalProcessGetsNothingThroughAnEntry) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    GuardedProxy p;
    TestSocket peer;
    int lp = p.proxy->RegisterPeer(peer.addr().String(), Cloaking::kPlain, PeerGUID{"g"}, PeerName{"peer"},
                                   EndpointKind::kRoaming);
    ASSERT_GT(lp, 0);
    ASSERT_EQ(SendAsNobody(static_cast<uint16_t>(lp), p.wg.port(),
                           {WGInitiation(0x1111), WGResponse(0x2222, 0x3333), WGTransport(0x4444, 64)}),
              0);
    EXPECT_TRUE(peer.Drain(200ms).empty());
    EXPECT_EQ(ProxyTestPeer::SessionIndexCount(*p.proxy), 0u);
    EXPECT_TRUE(p.logs.Has("not from WireGuard"));
    // WireGuard's own datagrams still go out (listening on every address,
    // it sends from 127.0.0.1 here).
    Bytes init = WGInitiation(0x5555);
    p.wg.Send(init, Loop(static_cast<uint16_t>(lp)));
    auto got = peer.Recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, init);
    EXPECT_EQ(ProxyTestPeer::SessionIndexCount(*p.proxy), 1u);
  });
}

}  // namespace
}  // namespace palvenor::connproxy
