// A peer behind a real NAT whose mapping is lost: a router namespace
// masquerades a client namespace (private addresses) towards a server
// namespace (198.51.100.0/24). Two proxies carry WireGuard-shaped traffic
// between sockets standing in for WireGuard; then the router's connection
// tracking is flushed, so the client's datagrams leave from another outer
// port. The server's proxy follows the client to the new port because its
// datagrams carry the receiver index of the entry's own session, traffic
// flows again both ways, and datagrams sent from the NAT's address on other
// ports do not move the entry.
//
// Everything runs in throw-away namespaces (RunIsolated): the server side is
// the isolated namespace itself, the router and the client are namespaces
// made inside it, and all of them vanish with the test's child process.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "intern/hostnet/testing/netns.h"
#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"
#include "pkg/connproxy/proxy_testing.h"

namespace palvenor::connproxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr uint32_t kServerIP = 0xC6336401;  // 198.51.100.1
constexpr uint32_t kNatIP = 0xC6336402;     // 198.51.100.2, the router's outer address
constexpr uint32_t kClientSession = 0x0C11E471;  // the client WireGuard's sender index
constexpr uint32_t kServerSession = 0x05E7E701;  // the server WireGuard's sender index
constexpr std::string_view kClientGUID = "c1c1c1c1-0000-4000-8000-000000000001";
constexpr std::string_view kServerGUID = "5e5e5e5e-0000-4000-8000-000000000002";

void Run(std::vector<std::string> argv) {
  auto r = system::GetRunner().RunChecked(system::Command{.argv = argv});
  ASSERT_TRUE(r) << system::CommandText(argv) << ": " << (r ? "" : r.error().text());
}

void InRouter(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", "router"});
  Run(std::move(argv));
}

void InClient(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", "client"});
  Run(std::move(argv));
}

// Runs fn on a task that lives in the named namespace; sockets it binds
// stay there.
void InNetns(const std::string& name, const std::function<void()>& fn) {
  std::thread t([&] {
    ::palvenor::testing::EnterNetNS ns(name);
    ASSERT_TRUE(ns.ok()) << "enter namespace " << name;
    fn();
  });
  t.join();
}

// server (this namespace) 198.51.100.1 -- 198.51.100.2 router 192.168.77.1 -- 192.168.77.2 client
void BuildTopology() {
  Run({"ip", "netns", "add", "router"});
  Run({"ip", "netns", "add", "client"});
  Run({"ip", "link", "add", "vs", "type", "veth", "peer", "name", "vr0"});
  Run({"ip", "link", "set", "vr0", "netns", "router"});
  Run({"ip", "addr", "add", "198.51.100.1/24", "dev", "vs"});
  Run({"ip", "link", "set", "vs", "up"});
  InRouter({"ip", "link", "add", "vr1", "type", "veth", "peer", "name", "vc"});
  InRouter({"ip", "link", "set", "vc", "netns", "client"});
  InRouter({"ip", "link", "set", "lo", "up"});
  InRouter({"ip", "addr", "add", "198.51.100.2/24", "dev", "vr0"});
  InRouter({"ip", "addr", "add", "192.168.77.1/24", "dev", "vr1"});
  InRouter({"ip", "link", "set", "vr0", "up"});
  InRouter({"ip", "link", "set", "vr1", "up"});
  InRouter({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  // fully-random: a new mapping takes a random outer port instead of
  // reusing the client's own port number.
  auto rules = testutil::TempDir();
  std::string nft = rules.path() + "/nat.nft";
  testutil::WriteFile(nft,
                      "table ip pvnat {\n"
                      "  chain post {\n"
                      "    type nat hook postrouting priority srcnat; policy accept;\n"
                      "    ip saddr 192.168.77.0/24 oifname \"vr0\" masquerade fully-random\n"
                      "  }\n"
                      "}\n");
  InRouter({"nft", "-f", nft});
  InClient({"ip", "link", "set", "lo", "up"});
  InClient({"ip", "addr", "add", "192.168.77.2/24", "dev", "vc"});
  InClient({"ip", "link", "set", "vc", "up"});
  InClient({"ip", "route", "add", "default", "via", "192.168.77.1"});
}

// The server's entry for the client (by GUID).
std::optional<EntrySnapshot> ClientEntry(Proxy& server) {
  for (auto& e : server.Entries()) {
    if (e.registered && e.guid == kClientGUID) return e;
  }
  return std::nullopt;
}

// Sends msg from one WireGuard stand-in through its proxy entry and expects
// it unchanged at the other stand-in, arriving from `via` (the receiving
// proxy's entry socket for the sender).
void ExpectCarried(TestSocket& from_wg, uint16_t entry_port, TestSocket& to_wg, uint16_t via, const Bytes& msg) {
  from_wg.Send(msg, Loop(entry_port));
  auto got = to_wg.Recv(3000ms);
  ASSERT_TRUE(got) << "message type " << int(msg[0]) << " was not carried";
  EXPECT_EQ(got->data, msg);
  EXPECT_EQ(got->from, Loop(via));
}

class NatRebind : public ::testing::TestWithParam<Cloaking> {};

TEST_P(NatRebind, LostMappingRecoversAndSpoofsDoNotMoveTheEntry) {
  PALVENOR_REQUIRE_ROOT();
  for (const char* tool : {"nft", "conntrack", "sysctl"}) {
    if (!system::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const Cloaking mode = GetParam();
  testns::RunIsolated([mode] {
    BuildTopology();
    if (::testing::Test::HasFatalFailure()) return;

    ProxyUnderTest server;
    const WireAddr server_pub(kServerIP, server.port());
    std::unique_ptr<ProxyUnderTest> client;
    int client_entry = 0;
    InNetns("client", [&] {
      client = std::make_unique<ProxyUnderTest>();
      client_entry = client->proxy->RegisterPeer(server_pub.String(), mode, PeerGUID{std::string(kServerGUID)},
                                                 PeerName{"server"}, EndpointKind::kStatic);
    });
    ASSERT_TRUE(client);
    ASSERT_GT(client_entry, 0);
    const auto lp_c = static_cast<uint16_t>(client_entry);

    // The client's first initiation reaches the server through the NAT and
    // makes an automatic entry there; the server then registers the client
    // at the address it was seen from (the NAT's mapping).
    Bytes init = WGInitiation(kClientSession);
    client->wg.Send(init, Loop(lp_c));
    auto first = server.wg.Recv(3000ms);
    ASSERT_TRUE(first) << "the initiation did not cross the NAT";
    EXPECT_EQ(first->data, init);
    auto entries = server.proxy->Entries();
    ASSERT_EQ(entries.size(), 1u);
    const WireAddr mapped = *WireAddr::Parse(entries[0].key);
    ASSERT_EQ(mapped.ip(), kNatIP) << entries[0].key;
    const auto lp_s = static_cast<uint16_t>(server.proxy->RegisterPeer(
        mapped.String(), mode, PeerGUID{std::string(kClientGUID)}, PeerName{"client"}, EndpointKind::kRoaming));
    ASSERT_EQ(Loop(lp_s), first->from);

    // The handshake completes and data flows both ways; the server's proxy
    // learns the server WireGuard's session index from its response.
    ASSERT_NO_FATAL_FAILURE(
        ExpectCarried(server.wg, lp_s, client->wg, lp_c, WGResponse(kServerSession, kClientSession)));
    ASSERT_NO_FATAL_FAILURE(ExpectCarried(client->wg, lp_c, server.wg, lp_s, WGTransport(kServerSession, 160)));
    ASSERT_NO_FATAL_FAILURE(ExpectCarried(server.wg, lp_s, client->wg, lp_c, WGTransport(kClientSession, 96)));

    // The NAT forgets the mapping. What the server sends to the old one is
    // lost (and the router now tracks that flow, so the client's next
    // datagram is sure to get another outer port).
    InRouter({"conntrack", "-D", "-p", "udp"});
    server.wg.Send(WGTransport(kClientSession, 64), Loop(lp_s));
    EXPECT_FALSE(client->wg.Recv(300ms)) << "the old mapping still carried traffic";

    // The client's next datagram leaves from a new outer port; it carries
    // the server session's index, so the entry follows it.
    ASSERT_NO_FATAL_FAILURE(ExpectCarried(client->wg, lp_c, server.wg, lp_s, WGTransport(kServerSession, 128)));
    auto moved = ClientEntry(*server.proxy);
    ASSERT_TRUE(moved);
    const WireAddr remapped = moved->remote;
    EXPECT_EQ(remapped.ip(), kNatIP);
    EXPECT_NE(remapped.port(), mapped.port()) << "the outer port did not change";
    EXPECT_EQ(moved->key, remapped.String());
    EXPECT_EQ(moved->loop_port, lp_s);
    EXPECT_TRUE(server.logs.Has(fmt::format("D NAT: IP roam {} -> {} (guid={})", mapped.String(), remapped.String(),
                                            kClientGUID)));
    ASSERT_NO_FATAL_FAILURE(ExpectCarried(server.wg, lp_s, client->wg, lp_c, WGTransport(kClientSession, 256)));

    // Datagrams from the NAT's address on other ports: an unknown receiver
    // index, an initiation (no receiver index) and junk. None moves the
    // entry; the WireGuard-shaped ones reach WireGuard through automatic
    // entries of their own, where WireGuard authenticates them.
    std::unique_ptr<TestSocket> spoofer;
    InNetns("router", [&] { spoofer = std::make_unique<TestSocket>(kNatIP, 0); });
    ASSERT_TRUE(spoofer);
    for (const Bytes& d : {WGTransport(0x0BADBAD0, 128), WGInitiation(0x0BAD0001), Bytes(120, 0x5a)}) {
      spoofer->Send(d, server_pub);
      if (auto got = server.wg.Recv(300ms)) {
        EXPECT_NE(got->from, Loop(lp_s)) << "a spoofed datagram came through the client's entry";
      }
      auto now = ClientEntry(*server.proxy);
      ASSERT_TRUE(now);
      EXPECT_EQ(now->key, remapped.String());
      EXPECT_EQ(now->loop_port, lp_s);
    }
    EXPECT_FALSE(server.proxy->Entry(spoofer->addr().String()) &&
                 server.proxy->Entry(spoofer->addr().String())->registered);
    // The client's traffic still goes to the client.
    ASSERT_NO_FATAL_FAILURE(ExpectCarried(server.wg, lp_s, client->wg, lp_c, WGTransport(kClientSession, 80)));
    ASSERT_NO_FATAL_FAILURE(ExpectCarried(client->wg, lp_c, server.wg, lp_s, WGTransport(kServerSession, 80)));

    client->proxy->Stop();
    server.proxy->Stop();
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, NatRebind, ::testing::Values(Cloaking::kPlain, Cloaking::kCloaked),
                         [](const auto& info) { return info.param == Cloaking::kPlain ? "plain" : "cloaked"; });

}  // namespace
}  // namespace palvenor::connproxy
