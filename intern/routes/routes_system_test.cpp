// Routes against the real `ip` tool, netlink and wireguard-go, and the
// stop-gap's probes over real IPv6 sockets, each test in its own
// throw-away namespaces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "intern/firewall/ipv6_blocks.h"
#include "intern/routes/ipv6_stopgap.h"
#include "intern/routes/relay_routes.h"
#include "intern/routes/test_support.h"
#include "intern/routes/wg_routes.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/lifecycle.h"

namespace palvenor::routes {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// "dest [via gw]" of each IPv4 route on the device, sorted.
std::vector<std::string> RoutesOn(const std::string& dev) {
  // Runs ip through its own ProcessRunner and not the shared runner, so these look-ups do not
  // appear among the commands the spy records. A failed run gives an empty list.
  auto r = system::ProcessRunner().Run(system::Command{.argv = {"ip", "-4", "route", "show", "dev", dev}});
  std::vector<std::string> out;
  if (!r) return out;
  std::istringstream lines(r->out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string dest, word, via;
    words >> dest;
    while (words >> word) {
      if (word == "via") words >> via;
    }
    out.push_back(via.empty() ? dest : dest + " via " + via);
  }
  std::sort(out.begin(), out.end());
  return out;
}

models::Peer PeerOf(std::string id, std::string ip, std::string allowed) {
  models::Peer p;
  p.NodeID = std::move(id);
  p.SecureIP = std::move(ip);
  p.AllowedIPs = std::move(allowed);
  p.NetworkGateway = true;
  return p;
}

TEST(RoutesSystemTest, WireGuardAndGatewayRoutesOnARealInterface) {
  PALVENOR_REQUIRE_ROOT();
  if (::palvenor::wireguard::WireguardGoPath().empty()) GTEST_SKIP() << "wireguard-go is not installed";
  testns::RunIsolated([] {
    testing::LogCapture log;
    // The spy is installed before the tunnel starts and stays the shared runner until the end of
    // the test, so each check has to empty it with Take first.
    auto spy = std::make_shared<system::SpyRunner>();
    system::SetRunner(spy);
    paths::SetWgInterfaceName("pwg0");
    wireguard::SetImplementation(wireguard::kImplUserspace);

    models::Config cfg;
    cfg.Wireguard.SecureIP = "10.99.0.2";
    cfg.Wireguard.Network = "10.99.0.0/16";
    // The stray blanks in this list and in the "direct" peer's are part of the test: both still
    // have to end up as routes. "greedy" asks for the default route, which must not be installed
    // for it.
    cfg.Wireguard.Servers = std::vector<models::Peer>{PeerOf("hub", "10.99.0.1", "10.99.0.1, 10.98.0.0/24 ")};
    cfg.Wireguard.Peers = std::vector<models::Peer>{PeerOf("direct", "10.99.0.5", " 10.99.0.5"),
                                                    PeerOf("relayed", "10.99.0.6", "10.99.0.6/32"),
                                                    PeerOf("greedy", "10.99.0.8", "0.0.0.0/0")};
    cfg.Routes.Enabled = true;
    cfg.Routes.Routes = std::vector<models::Route>{
        {.Dest = "example.com", .Gateway = "direct", .ResolvedIPs = std::vector<std::string>{"203.0.113.7"},
         .Enabled = true},
        {.Dest = "10.1.2.3/16", .Gateway = "direct", .ResolvedIPs = std::vector<std::string>{"10.1.2.3/16"},
         .Enabled = true}};
    // The tunnel captures a copy of the configuration, so later edits to cfg do not reach it.
    const wireguard::Lifecycle tunnel(wireguard::Deps{.config_copy = [cfg] { return cfg; }});
    tunnel.WireguardTunnelStart();
    ASSERT_TRUE(wireguard::GetTunnelState());
    // This one captures by reference and copies cfg at each call, so it hands out the state at
    // that moment. cfg has to outlive src.
    const Sources src{.config_snapshot = [&cfg] { return std::make_shared<const models::Config>(cfg); }};

    // The device routes the direct peer and, as a gateway, the user route.
    wireguard::DeviceConfig dev;
    // The empty string stands for a peer that is on the device but has no allowed addresses, so
    // the device carries nothing for "relayed".
    for (const char* allowed : {"10.99.0.5/32", ""}) {
      wireguard::PeerConfig p;
      p.public_key = *wireguard::Key::GeneratePrivate().PublicKey();
      p.replace_allowed_ips = true;
      if (*allowed) p.allowed_ips = {*IPPrefix::Parse(allowed), *IPPrefix::Parse("203.0.113.7/32")};
      dev.peers.push_back(p);
    }
    ASSERT_TRUE(wireguard::GetControl().ConfigureDevice("pwg0", dev));

    auto& run = system::GetRunner();
    ASSERT_TRUE(run.RunChecked({.argv = {"ip", "route", "add", "172.16.5.0/24", "dev", "pwg0"}}));
    ASSERT_TRUE(run.RunChecked({.argv = {"ip", "route", "add", "default", "dev", "pwg0"}}));
    ASSERT_TRUE(run.RunChecked({.argv = {"ip", "route", "add", "10.99.0.6", "dev", "pwg0"}}));
    spy->Take();

    // The notice about the default route goes to standard output and not to the log, so it is
    // captured here.
    CaptureStdout();
    WGRoutesUpdate(cfg, src);
    UpdateRelayRoutes(cfg, src);
    EXPECT_EQ(GetCapturedStdout(), "Skipping default route\n");
    EXPECT_EQ(RoutesOn("pwg0"), (std::vector<std::string>{"10.1.0.0/16 via 10.99.0.5", "10.98.0.0/24", "10.99.0.0/16",
                                                           "10.99.0.1", "10.99.0.5", "203.0.113.7 via 10.99.0.5",
                                                           "default"}));
    EXPECT_EQ(log.With("skipping deletion of default route '0.0.0.0/0'").size(), 1u);

    // A second pass finds everything in place: not one command.
    spy->Take();
    CaptureStdout();
    WGRoutesUpdate(cfg, src);
    UpdateRelayRoutes(cfg, src);
    // Ends the capture; the text itself is not checked for this pass.
    GetCapturedStdout();
    EXPECT_TRUE(spy->Take().empty());
    // The log has been collecting since the start of the test, so two means one line from each
    // pass.
    EXPECT_EQ(log.With("skipping deletion of default route").size(), 2u);

    // Shutdown clean-up removes a disabled route's entry and nothing else.
    (*cfg.Routes.Routes)[1].Enabled = false;
    CleanupRoutes(cfg, src);
    EXPECT_EQ(spy->Take(), std::vector<std::string>{"ip route delete 10.1.0.0/16 dev pwg0"});
    EXPECT_EQ(RoutesOn("pwg0"), (std::vector<std::string>{"10.98.0.0/24", "10.99.0.0/16", "10.99.0.1", "10.99.0.5",
                                                           "203.0.113.7 via 10.99.0.5", "default"}));

    tunnel.WireguardTunnelStop();
    system::SetRunner(nullptr);
  });
}

// Listens on [addr]:443 and accepts in the background until closed.
class Listener6 {
 public:
  explicit Listener6(const std::string& addr) {
    // A failed socket call leaves fd_ at -1, which makes bind fail too, so ok() covers every step
    // and has to be checked before the listener is relied on.
    fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(443);
    inet_pton(AF_INET6, addr.c_str(), &sa.sin6_addr);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // No accept call is needed: after listen the kernel completes handshakes by itself and queues
    // them, up to the backlog, and a completed handshake is all a probe looks for.
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && listen(fd_, 8) == 0;
  }
  ~Listener6() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(StopgapSystemTest, ProbeOutcomesAndARealUpdate) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    auto& run = system::GetRunner();
    if (access("/proc/sys/net/ipv6/conf/all/disable_ipv6", R_OK) != 0) GTEST_SKIP() << "no IPv6 on this host";
    // IPv6 may be switched off in the new namespace, and the addresses and probes below need it.
    ASSERT_TRUE(run.RunChecked({.argv = {"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=0"}}));
    // A veth pair whose far end holds no address of the /64: a packet to
    // 2001:db8:1::99 (with a fixed neighbour entry) leaves and is dropped.
    ASSERT_TRUE(run.RunChecked({.argv = {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}}));
    // Both ends have to be up, since a veth device has no carrier while its peer is down.
    ASSERT_TRUE(run.RunChecked({.argv = {"ip", "link", "set", "v1", "up"}}));
    ASSERT_TRUE(run.RunChecked({.argv = {"ip", "link", "set", "v0", "up"}}));
    // Without nodad the address would stay tentative during duplicate address detection and could
    // not be used at once.
    ASSERT_TRUE(run.RunChecked({.argv = {"ip", "-6", "addr", "add", "2001:db8:1::1/64", "dev", "v0", "nodad"}}));
    // The permanent entry keeps the kernel from looking for the neighbour. That search would fail
    // and end the probe with an unreachable error, where this case needs silence.
    ASSERT_TRUE(run.RunChecked({.argv = {"ip", "-6", "neigh", "add", "2001:db8:1::99", "lladdr", "02:00:00:00:00:99",
                                         "dev", "v0", "nud", "permanent"}}));
    Listener6 listener("::1");
    ASSERT_TRUE(listener.ok());

    // Connected: a listener answers.
    EXPECT_EQ(probeDetail("::1").code, kProbeConnected);
    // Refused: a local address without a listener resets the connection.
    auto refused = probeDetail("2001:db8:1::1");
    EXPECT_EQ(refused.code, kProbeRefused);
    // err has to hold an error here, because the next line reads it.
    ASSERT_FALSE(refused.err);
    EXPECT_EQ(probeReason(refused.err.error()), "connection refused");
    // Blocked by an unreachable route: refused at once.
    ASSERT_TRUE(firewall::SetIPv6Blocks({"2001:db8:2::/48"}));
    auto blocked = probeDetail("2001:db8:2::5");
    EXPECT_EQ(blocked.code, kProbeRefused);
    // A reset and an unreachable route share one code, so the time shows that the probe failed at
    // once and did not wait for an answer.
    EXPECT_LT(blocked.millis, 1000);
    // Dropped: nobody takes the SYN, but a path exists.
    auto dropped = probeDetail("2001:db8:1::99");
    EXPECT_EQ(dropped.code, kProbeDropped);
    // The lower bound shows the opposite: the probe waited for an answer before giving up.
    EXPECT_GE(dropped.millis, 1900);

    // A whole update with the real blocks and probes; only the names are
    // answered from a table. "::1" is outside 2000::/3, so its /128 is
    // blocked, but the local table still delivers it: a leak.
    testing::LogCapture log;
    // Any name but leaky.example gets the same global address. The operations are shared state, so
    // the test sets them back at the end.
    SetStopgapOps(StopgapOps{.lookup = [](const std::string& name) -> Result<std::vector<std::string>> {
      if (name == "leaky.example") return std::vector<std::string>{"::1"};
      return std::vector<std::string>{"2001:db8:3::1"};
    }});
    models::Config cfg;
    cfg.Routes.Enabled = true;
    // The first destination is a whole URL, so the update has to cope with a scheme and a path
    // around the host name.
    cfg.Routes.Routes = std::vector<models::Route>{{.Dest = "https://safe.example/x", .Gateway = "gw", .Enabled = true},
                                                   {.Dest = "leaky.example", .Gateway = "gw", .Enabled = true}};
    UpdateIPv6Blocks(cfg);
    auto held = firewall::ListIPv6Blocks();
    ASSERT_TRUE(held);
    // Sorting makes the comparison independent of the listing order; "2001" sorts before "::1"
    // because a digit precedes a colon.
    std::sort(held->begin(), held->end());
    // The global address 2001:db8:3::1 is blocked as its whole /48. The 2001:db8:2::/48 block set
    // earlier is gone, so an update replaces the blocks and does not add to them.
    EXPECT_EQ(*held, (std::vector<std::string>{"2001:db8:3::/48", "::1"}));
    // Comparing the full list of warnings also proves that safe.example, whose probe meets the
    // block, causes none.
    EXPECT_EQ(log.Messages("W"),
              std::vector<std::string>{
                  "routes - IPv6 to leaky.example is NOT blocked (::1 connected); traffic may bypass the gateway"});
    // The status has to agree with the warning: the same name is listed as not blocked.
    auto status = IPv6StopgapStatus(cfg);
    EXPECT_EQ(status.not_blocked, std::vector<std::string>{"leaky.example"});

    CleanupIPv6Blocks();
    // Clean-up has to remove both blocks, including the one that did not stop the leak.
    EXPECT_TRUE(firewall::ListIPv6Blocks()->empty());
    SetStopgapOps(StopgapOps{});
  });
}

}  // namespace
}  // namespace palvenor::routes
