// The userspace client against a real wireguard-go, each test in its own
// throw-away namespaces (the program's socket directory is private there).
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/uapi.h"
#include "intern/wireguard/testing/wireguard_go.h"
#include "intern/wireguard/userspace_start.h"

namespace palvenor::wireguard {
namespace {

// The count includes the descriptor the directory iterator itself holds. It is there on every
// call, so two counts can still be compared.
int CountFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// 64 hex digits make a 32-byte key. c must be a hex digit, since the result is dereferenced
// without a check.
Key K(char c) { return *Key::FromHex(std::string(64, c)); }

// A failing command is recorded as a test failure and gives an empty string, so the test runs on
// and the caller's comparison shows what was missing.
std::string Wg(std::vector<std::string> args) {
  args.insert(args.begin(), "wg");
  auto r = system::GetRunner().RunChecked(system::Command{.argv = args});
  EXPECT_TRUE(r) << system::CommandText(args) << ": " << (r ? "" : r.error().text());
  return r ? r->out : "";
}

// Takes one device through a sequence of writes and reads it back after each. The steps build on
// each other: the peers left by one write are the starting point of the next.
TEST(UserspaceSystemTest, RoundTripAgainstWireguardGo) {
  REQUIRE_WIREGUARD_GO();
  testns::RunIsolated([] {
    // The call returns once the program's foreground half has exited successfully, and the control
    // socket exists by then, so the client can connect without polling.
    ASSERT_TRUE(StartUserspaceProgram(WireguardGoPath(), "wgt0"));
    UserspaceClient client("/var/run/wireguard");

    Key priv = Key::GeneratePrivate();
    DeviceConfig cfg;
    cfg.private_key = priv;
    cfg.listen_port = 51999;
    PeerConfig a;
    a.public_key = K('a');
    a.preshared_key = K('2');
    a.endpoint = *AddrPort::Parse("198.51.100.7:51820");
    a.persistent_keepalive = std::chrono::seconds(25);
    a.allowed_ips = {*IPPrefix::Parse("10.8.0.2/32"), *IPPrefix::Parse("10.9.0.0/16")};
    PeerConfig b;
    b.public_key = K('b');
    b.allowed_ips = {*IPPrefix::Parse("fd00::/64")};
    cfg.peers = {a, b};
    auto set = client.ConfigureDevice("wgt0", cfg);
    ASSERT_TRUE(set) << set.error().text();

    auto dev = client.GetDevice("wgt0");
    ASSERT_TRUE(dev) << dev.error().text();
    EXPECT_EQ(dev->name, "wgt0");
    EXPECT_EQ(dev->private_key, priv);
    EXPECT_EQ(dev->public_key, *priv.PublicKey());
    EXPECT_EQ(dev->listen_port, 51999);
    ASSERT_EQ(dev->peers.size(), 2u);
    // The order of peers in the reply is not assumed, so the peer is looked up by its key.
    const DevicePeer* pa = nullptr;
    for (const auto& p : dev->peers) {
      if (p.public_key == K('a')) pa = &p;
    }
    ASSERT_NE(pa, nullptr);
    EXPECT_EQ(pa->preshared_key, K('2'));
    EXPECT_EQ(pa->endpoint.String(), "198.51.100.7:51820");
    EXPECT_EQ(pa->persistent_keepalive, std::chrono::seconds(25));
    ASSERT_EQ(pa->allowed_ips.size(), 2u);

    // The reference tool sees the same device.
    std::string pub = Wg({"show", "wgt0", "public-key"});
    // The tool ends its output with a newline, hence the one added here.
    EXPECT_EQ(pub, priv.PublicKey()->Base64() + "\n");
    std::string ips = Wg({"show", "wgt0", "allowed-ips"});
    // Each line is the key, a tab and the addresses separated by spaces. find is used because the
    // output also lists the other peer.
    EXPECT_NE(ips.find(K('a').Base64() + "\t10.8.0.2/32 10.9.0.0/16"), std::string::npos) << ips;

    // Update-only on an absent key adds nothing.
    DeviceConfig upd;
    upd.peers.push_back(PeerConfig{.public_key = K('c'), .update_only = true,
                                   .allowed_ips = {*IPPrefix::Parse("10.7.0.1/32")}});
    ASSERT_TRUE(client.ConfigureDevice("wgt0", upd));
    EXPECT_EQ(client.GetDevice("wgt0")->peers.size(), 2u);

    // Replace one peer's allowed IPs, remove the other.
    DeviceConfig change;
    // Peer a had two prefixes. With replace_allowed_ips the single new one must be all that is
    // left; without it the write would add to the list.
    change.peers.push_back(PeerConfig{.public_key = K('a'), .update_only = true, .replace_allowed_ips = true,
                                      .allowed_ips = {*IPPrefix::Parse("10.8.0.9/32")}});
    change.peers.push_back(PeerConfig{.public_key = K('b'), .remove = true});
    ASSERT_TRUE(client.ConfigureDevice("wgt0", change));
    dev = client.GetDevice("wgt0");
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->peers.size(), 1u);
    EXPECT_EQ(dev->peers[0].public_key, K('a'));
    ASSERT_EQ(dev->peers[0].allowed_ips.size(), 1u);
    EXPECT_EQ(dev->peers[0].allowed_ips[0].String(), "10.8.0.9/32");

    // Replace every peer with a new one.
    DeviceConfig repl;
    repl.replace_peers = true;
    // The new peer has a key and nothing else, which is enough to create it, and replace_peers
    // drops peer a although the request does not name it.
    repl.peers.push_back(PeerConfig{.public_key = K('d')});
    ASSERT_TRUE(client.ConfigureDevice("wgt0", repl));
    dev = client.GetDevice("wgt0");
    ASSERT_EQ(dev->peers.size(), 1u);
    EXPECT_EQ(dev->peers[0].public_key, K('d'));

    // The dispatcher finds the userspace device by its socket.
    auto via_control = Control().GetDevice("wgt0");
    ASSERT_TRUE(via_control) << via_control.error().text();
    EXPECT_EQ(via_control->type, "userspace");
  });
}

// Checks that two kinds of failure keep their errno up to the caller: one the program reports in
// its reply, and one from connecting to a socket that does not exist.
TEST(UserspaceSystemTest, ErrnoAndMissingDevice) {
  REQUIRE_WIREGUARD_GO();
  testns::RunIsolated([] {
    ASSERT_TRUE(StartUserspaceProgram(WireguardGoPath(), "wgt1"));
    UserspaceClient client("/var/run/wireguard");
    // The program binds its port only while the interface is up; wait until
    // it has, so the clash below is seen whatever the start-up timing.
    ASSERT_TRUE(system::GetRunner().RunChecked({.argv = {"ip", "link", "set", "wgt1", "up"}}));
    bool bound = false;
    // Up to 250 tries with 20 ms between them, so about five seconds. A failed read counts as not
    // bound yet.
    for (int i = 0; i < 250 && !bound; ++i) {
      auto dev = client.GetDevice("wgt1");
      bound = dev && dev->listen_port != 0;
      if (!bound) usleep(20'000);
    }
    ASSERT_TRUE(bound) << "wireguard-go never bound a port";
    // A port held by another socket: the program answers with EADDRINUSE.
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int off = 0;
    // With IPV6_V6ONLY off the socket holds the port for IPv4 as well as IPv6, so the clash does
    // not depend on which family the program binds first.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(52000);
    // The port must be taken before the write below asks for it.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    DeviceConfig cfg;
    cfg.listen_port = 52000;
    auto st = client.ConfigureDevice("wgt1", cfg);
    // Closed ahead of the assertions, because a failing ASSERT returns at once and would leave the
    // socket open.
    close(fd);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().IsErrno(EADDRINUSE)) << st.error().text();

    // No program serves wgt9, so there is no socket file and connect fails with ENOENT.
    auto missing = client.GetDevice("wgt9");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().IsErrno(ENOENT)) << missing.error().text();
  });
}

TEST(UserspaceSystemTest, NoDescriptorLeakOverManyOperations) {
  REQUIRE_WIREGUARD_GO();
  testns::RunIsolated([] {
    ASSERT_TRUE(StartUserspaceProgram(WireguardGoPath(), "wgt2"));
    UserspaceClient client("/var/run/wireguard");
    DeviceConfig cfg;
    cfg.peers.push_back(PeerConfig{.public_key = K('a'), .allowed_ips = {*IPPrefix::Parse("10.8.0.2/32")}});
    ASSERT_TRUE(client.ConfigureDevice("wgt2", cfg));
    // One write and one read run before the count, so a descriptor that is opened once and then
    // kept does not look like a leak.
    ASSERT_TRUE(client.GetDevice("wgt2"));
    int before = CountFds();
    for (int i = 0; i < 1000; ++i) {
      // Even rounds read and odd rounds write. The keepalive i % 60 changes from one write to the
      // next, running through the odd values 1 to 59.
      if (i % 2 == 0) {
        ASSERT_TRUE(client.GetDevice("wgt2")) << i;
      } else {
        DeviceConfig c;
        c.peers.push_back(PeerConfig{.public_key = K('a'), .update_only = true,
                                     .persistent_keepalive = std::chrono::seconds(i % 60)});
        ASSERT_TRUE(client.ConfigureDevice("wgt2", c)) << i;
      }
      // The failing path matters too: the name is valid, so the client creates its socket before
      // connect fails and has to close it on the way out.
      ASSERT_FALSE(client.GetDevice("nope0")) << i;
      // Through the dispatcher: the userspace device, then a name that
      // only the kernel could serve (its netlink socket must close too).
      ASSERT_TRUE(Control().GetDevice("wgt2")) << i;
      ASSERT_FALSE(Control().GetDevice("nope0")) << i;
    }
    // An exact match is possible because a leak of even one descriptor per round would add 1000.
    EXPECT_EQ(CountFds(), before);
  });
}

}  // namespace
}  // namespace palvenor::wireguard
