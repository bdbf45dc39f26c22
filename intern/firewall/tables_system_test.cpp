// The managed tables against the real nft, each test in throw-away network,
// mount and pid namespaces (testns): the rulesets of the main scenarios
// against checked-in files, repeat and concurrent builds, verification and
// repair after another program flushed the ruleset, hostile configuration
// values, packets from a peer through the tables, and the loopback repair.
//
// PALVENOR_UPDATE_GOLDEN=1 rewrites the ruleset files from what nft lists.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "intern/hostnet/dial.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/firewall/nft.h"
#include "intern/firewall/testing/node.h"
#include "intern/firewall/tables.h"
#include "intern/firewall/verify.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/testing/netns.h"
#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::firewall {
namespace {

using namespace std::chrono_literals;
using hostnet::UniqueFd;
using testing::Arrived;
using testing::Bound;
using testing::Connects;
using testing::Must;
using testing::Nft;
using testing::SendTo;
using testing::TestFirewall;
using testing::WaitLinksUp;
using testing::WaitLinksUpIn;

// The three tables as nft lists them.
std::string Ruleset() {
  return Nft({"list", "table", "ip", "palvenor_filter"}) + Nft({"list", "table", "ip", "palvenor_nat"}) +
         Nft({"list", "table", "ip", "palvenor_forward"});
}

// Self has to be set, or CollectTableInputs would leave all three flags false whatever is passed
// here. The network stays raw text, so lists and malformed values reach the firewall's own
// parsing.
models::Config Cfg(std::string network, bool relay, bool gateway, bool ac) {
  models::Config c;
  c.Wireguard.Network = std::move(network);
  c.Wireguard.Self = models::Self{};
  c.Wireguard.Self->RelayHost = relay;
  c.Wireguard.Self->NetworkGateway = gateway;
  c.Wireguard.Self->AccessControl = ac;
  return c;
}

// A node namespace: an uplink "up0" (a veth pair within the namespace)
// with the default route, files under a
// private root, and the given proxy ports for node's builds.
void PrepareNode(TestFirewall& node, ProxyPorts ports) {
  paths::SetPathsRoot("/tmp/root");
  // NodeOptions names a drop-in file in this directory, so the directory has to exist before the
  // first build.
  std::filesystem::create_directories("/tmp/root/etc/sysctl.d");
  // Both ends are brought up below, because a veth has no carrier while its other end is down.
  Must({"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up0p"});
  Must({"ip", "addr", "add", "198.51.100.2/24", "dev", "up0"});
  Must({"ip", "link", "set", "up0", "up"});
  Must({"ip", "link", "set", "up0p", "up"});
  // A build that finds no default interface fails before it touches nft. The gateway is only
  // reachable through the address given to up0 above, so the route must come after it.
  Must({"ip", "route", "add", "default", "via", "198.51.100.1", "dev", "up0"});
  node.SetPorts(ports);
}

// The options of a node's firewall: the drop-in under the private root.
FirewallOptions NodeOptions() {
  return {.sysctl_drop_in = "/tmp/root/etc/sysctl.d/90-palvenor.conf"};
}

// The ports {} stand for two zeros: the public port then falls back to kDefaultPublicPort and
// wg_internal_ports stays empty.
struct Scenario {
  const char* name;
  const char* network;
  bool relay, gateway, ac;
  ProxyPorts ports;
};

const Scenario kScenarios[] = {
    {"plain", "100.64.0.0/10", false, false, false, {}},
    {"plain_no_network", "", false, false, false, {}},
    {"relay_host", "100.64.0.0/10", true, false, false, {.public_port = 41641, .wg_internal_port = 40001}},
    {"gateway", "100.64.0.0/10", false, true, false, {.public_port = 41641, .wg_internal_port = 40001}},
    {"relay_gateway", "100.64.0.0/10", true, true, false, {}},
    {"access_control", "100.64.0.0/10", false, false, true, {.public_port = 41641, .wg_internal_port = 40001}},
    {"access_control_relay_no_network", "", true, false, true, {}},
    {"gateway_network_list", "100.64.0.0/10, 10.10.0.0/16", false, true, true, {.public_port = 41641}},
};

// A scenario's name is also the name of its file, so renaming a row means renaming the file with
// it.
std::string GoldenPath(const char* name) {
  return std::string(PALVENOR_FIREWALL_TESTDATA) + "/rulesets/" + name + ".nft";
}

TEST(FirewallTablesSystemTest, RulesetsMatchTheCheckedInFiles) {
  PALVENOR_REQUIRE_ROOT();
  const bool update = std::getenv("PALVENOR_UPDATE_GOLDEN") != nullptr;
  testns::RunIsolated([update] {
    // PrepareNode makes no tunnel device, and none is needed: the tunnel rules use iifname, which
    // compares names when a packet arrives, whereas iif needs an existing interface when the rule
    // is loaded.
    TestFirewall node(NodeOptions());
    PrepareNode(node, {});
    // The scenarios share one node, so each build also has to clear what the scenario before it
    // left in the tables.
    for (const auto& sc : kScenarios) {
      SCOPED_TRACE(sc.name);
      node.SetConfig(Cfg(sc.network, sc.relay, sc.gateway, sc.ac));
      node.SetPorts(sc.ports);
      auto st = node.fw.SetupFirewallLinux(true);
      ASSERT_TRUE(st) << st.error().text();
      const std::string first = Ruleset();
      ASSERT_TRUE(node.fw.SetupFirewallLinux(true));
      EXPECT_EQ(Ruleset(), first) << "a second build gives the same ruleset";
      // In update mode the file is written just before it is read back, so the comparison below
      // cannot fail on a changed ruleset; the new files have to be read by a person.
      if (update) {
        std::filesystem::create_directories(std::filesystem::path(GoldenPath(sc.name)).parent_path());
        testutil::WriteFile(GoldenPath(sc.name), first);
      }
      EXPECT_EQ(first, testutil::ReadFile(GoldenPath(sc.name)));
    }

    // Two builds at once: the lock keeps them apart, the result is the same.
    node.SetConfig(Cfg(kScenarios[5].network, false, false, true));
    // Index 5 is the access_control row. Its flags are spelled out in the Cfg call above and its
    // file is compared below, so a row inserted before it would break this part.
    node.SetPorts(kScenarios[5].ports);
    std::vector<std::jthread> builders;
    std::atomic<int> failures{0};
    for (int i = 0; i < 2; ++i) {
      builders.emplace_back([&] {
        for (int n = 0; n < 3; ++n) failures += node.fw.SetupFirewallLinux(true) ? 0 : 1;
      });
    }
    // Destroying a jthread joins it. This has to happen before failures is read, and also before
    // the scope ends, since failures is declared after builders and would be destroyed while they
    // still ran.
    builders.clear();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Ruleset(), testutil::ReadFile(GoldenPath(kScenarios[5].name)));

    // Removal takes every table, and works with none there.
    Must({"nft", "add", "table", "ip", "palvenor_raw"});
    // The palvenor_raw table was added by hand because a build only ever deletes it.
    ASSERT_TRUE(node.fw.SetupFirewallLinux(false));
    // The listing covers every family, so an empty answer also proves that the ip6 table is gone.
    EXPECT_EQ(Nft({"list", "tables"}), "");
    // With no tables left, each removal entry first adds its table and then deletes it, so the
    // transaction does not fail on a missing one.
    ASSERT_TRUE(node.fw.SetupFirewallLinux(false));
  });
}

TEST(FirewallTablesSystemTest, VerificationFindsWhatAnotherProgramRemoved) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    TestFirewall node(NodeOptions());
    PrepareNode(node, {.public_port = 41641, .wg_internal_port = 40001});
    node.SetConfig(Cfg("100.64.0.0/10", false, false, false));
    // The chain of an old version in the host's nat table is emptied, kept.
    Must({"nft", "add", "table", "ip", "nat"});
    Must({"nft", "add", "chain", "ip", "nat", "palvenor_rules"});
    // The counter rule is only a marker: its absence from the listing after the build shows that
    // the chain was flushed.
    Must({"nft", "add", "rule", "ip", "nat", "palvenor_rules", "counter"});
    ASSERT_TRUE(node.fw.SetupFirewallLinux(true));
    EXPECT_EQ(Nft({"list", "chain", "ip", "nat", "palvenor_rules"}).find("counter"), std::string::npos);
    EXPECT_TRUE(node.fw.nft().ChainExists("nat", "palvenor_rules"));
    ASSERT_TRUE(node.fw.VerifyFirewallSetup());

    // This happens behind the Firewall's back: its remembered port is still 40001 while the set
    // holding it no longer exists. Only a new build brings the two together again.
    Must({"nft", "flush", "ruleset"});
    auto flushed = node.fw.VerifyFirewallSetup();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().text(), "critical table 'palvenor_filter' is missing");
    ASSERT_TRUE(node.fw.SetupFirewallLinux(true));
    EXPECT_NE(Nft({"list", "set", "ip", "palvenor_filter", "wg_internal_ports"}).find("elements = { 40001 }"),
              std::string::npos)
        << "the rebuild refills the port set";

    // The table itself stays, so verification has to look past the tables and name the missing
    // chain.
    Must({"nft", "delete", "chain", "ip", "palvenor_forward", "forward"});
    EXPECT_EQ(node.fw.VerifyFirewallSetup().error().text(), "critical chain 'palvenor_forward.forward' is missing");

    // The port set follows WireGuard's internal port; an unchanged port
    // costs no nft run.
    ASSERT_TRUE(node.fw.SetupFirewallLinux(true));
    // The spy goes in after the rebuild, so that the runs counted below come from the port changes
    // alone.
    auto spy = std::make_shared<system::SpyRunner>();
    system::SetRunner(spy);
    // The successful build stored 40001 as the written port, so the call returns before it asks
    // nft anything.
    ASSERT_TRUE(node.fw.SetWireGuardInternalPort(40001));
    EXPECT_TRUE(spy->Take().empty());
    ASSERT_TRUE(node.fw.SetWireGuardInternalPort(40002));
    // The listing is the check that the set exists. The transaction then carries the flush and the
    // new element for the ip set and, if the ip6 table was built, for its set too.
    EXPECT_EQ(spy->Take().size(), 2u) << "one listing, one transaction";
    EXPECT_NE(Nft({"list", "set", "ip", "palvenor_filter", "wg_internal_ports"}).find("elements = { 40002 }"),
              std::string::npos);
    // Port 0 skips the port check and gives an empty member list, so the sets are flushed and
    // nothing is added.
    ASSERT_TRUE(node.fw.SetWireGuardInternalPort(0));
    EXPECT_EQ(spy->Take().size(), 2u);
    EXPECT_EQ(Nft({"list", "set", "ip", "palvenor_filter", "wg_internal_ports"}).find("elements"), std::string::npos);
    // The idle health check's verification is a single read.
    ASSERT_TRUE(node.fw.VerifyFirewallSetup());
    EXPECT_EQ(spy->Take(), std::vector<std::string>{"nft list chains"});

    // Without nft nothing is touched, and the build says why.
    auto no_nft = std::make_shared<system::RecordingRunner>();
    // Exit status 127 is what a shell reports for a command it cannot find.
    no_nft->OnOutput({"nft"}, "", 127);
    // The build looks up the default interface before it waits for nft, so ip commands still run
    // for real; otherwise the build could stop earlier with another error.
    no_nft->On({"ip"}, [](const system::Command& c) { return system::ProcessRunner().Run(c); });
    system::SetRunner(no_nft);
    auto st = node.fw.SetupFirewallLinux(true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "firewall setup failed - nftables not ready: nftables is not installed");
    std::vector<std::string> nft_calls;
    for (auto& t : no_nft->call_texts()) {
      if (t.starts_with("nft")) nft_calls.push_back(t);
    }
    // Flushing the legacy chain, enabling forwarding and installing the tables all come after the
    // readiness check, so the version probe is the only nft call.
    EXPECT_EQ(nft_calls, std::vector<std::string>{"nft --version"});
    EXPECT_EQ(node.fw.VerifyFirewallSetup().error().text(), "nftables not responsive: exit status 127 - ");
    system::SetRunner(nullptr);
  });
}

// nft that refuses the build as one transaction (as an old or odd nft
// might) and every masquerade statement: the rest is built one statement at
// a time, and the build reports what is missing.
TEST(FirewallTablesSystemTest, RefusedTransactionIsBuiltStatementByStatement) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    TestFirewall node(NodeOptions());
    PrepareNode(node, {});
    node.SetConfig(Cfg("100.64.0.0/10", false, false, false));
    ASSERT_TRUE(node.fw.SetupFirewallLinux(true));
    // The ruleset of an ordinary build is the reference for the statement-by-statement one.
    const std::string whole = Ruleset();

    for (bool refuse_masquerade : {false, true}) {
      SCOPED_TRACE(refuse_masquerade);
      auto picky = std::make_shared<system::RecordingRunner>();
      picky->On({}, [refuse_masquerade](const system::Command& c) -> Result<system::CommandResult> {
        const std::string in = c.input.value_or("");
        // ApplyOneByOne ends each statement with one newline, and a removal entry holds two lines,
        // so a single statement counts 2 at most. A whole build has far more. The ip6 build is
        // refused as well, which only logs a warning and does not fail the setup.
        const bool batch = std::count(in.begin(), in.end(), '\n') > 2;
        if (batch || (refuse_masquerade && in.find("masquerade") != std::string::npos)) {
          system::CommandResult r;
          r.exit_code = 1;
          r.err = "Error: refused";
          return r;
        }
        return system::ProcessRunner().Run(c);
      });
      system::SetRunner(picky);
      auto st = node.fw.SetupFirewallLinux(true);
      // The runner is put back before the assertions, because a failing ASSERT leaves the lambda
      // at once and would skip it.
      system::SetRunner(nullptr);
      if (!refuse_masquerade) {
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_EQ(Ruleset(), whole);
      } else {
        ASSERT_FALSE(st);
        // The three are the tunnel's masquerade, the one for the network range and the one for
        // vdev_targets. Missing rules do not fail the verification, so this error is reached only
        // after it has passed.
        EXPECT_TRUE(st.error().text().starts_with("firewall build incomplete: nft refused 3 of ")) << st.error().text();
        EXPECT_EQ(Ruleset().find("masquerade"), std::string::npos);
        EXPECT_NE(Ruleset().find("udp dport 51820 accept"), std::string::npos);
      }
    }
  });
}

TEST(FirewallTablesSystemTest, HostileNetworkValuesAddNoTables) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    TestFirewall node(NodeOptions());
    PrepareNode(node, {});
    std::vector<std::string> lines;
    logging::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    for (const char* network : {"10.0.0.0/8 accept; add table ip evil", "10.0.0.0/8\nadd table ip evil",
                                "100.64.0.0/10,10.1.0.0/16 } ; add table ip evil ; {", "\"; add table ip evil"}) {
      SCOPED_TRACE(network);
      lines.clear();
      // Relay and gateway are on so that a network value that got through would land in the
      // gateway's forward rule as well as in the masquerade and uplink rules.
      node.SetConfig(Cfg(network, true, true, false));
      ASSERT_TRUE(node.fw.SetupFirewallLinux(true));
      EXPECT_EQ(Nft({"list", "tables"}),
                "table ip palvenor_filter\ntable ip palvenor_nat\ntable ip palvenor_forward\ntable ip6 palvenor_filter\n");
      bool warned = false;
      // One warning per value is enough here, since lines is cleared before each build.
      for (const auto& l : lines) warned |= l.find("[W] firewall - skipping Network item") != std::string::npos;
      EXPECT_TRUE(warned);
    }
    // Set members go through the same checks.
    ASSERT_TRUE(node.fw.nft().InstallNFTRulesAtomic(ReplaceSetStatements(
        kFilterTable, kACLDeviceSet, {"100.64.0.5", "100.64.0.6\nadd table ip evil", "100.64.0.7 } ; add table ip evil {"})));
    EXPECT_EQ(Nft({"list", "tables"}),
              "table ip palvenor_filter\ntable ip palvenor_nat\ntable ip palvenor_forward\ntable ip6 palvenor_filter\n");
    // The closing brace right after the first address shows that the other two members were left
    // out whole, not cut down to the valid address they begin with.
    EXPECT_NE(Nft({"list", "set", "ip", "palvenor_filter", "acl_device_ips"}).find("elements = { 100.64.0.5 }"),
              std::string::npos);
    // The sink holds a reference to lines, so it has to go before lines does.
    logging::SetSink(nullptr);
  });
}

// ---- packets through the tables ----

TEST(FirewallTablesSystemTest, PeerPacketsThroughTheTables) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    constexpr int kProxy = 41641, kWG = 41000;
    TestFirewall node(NodeOptions());
    PrepareNode(node, {.public_port = kProxy, .wg_internal_port = kWG});
    palvenor::testing::NetNS peer("peer");
    ASSERT_TRUE(peer.ok()) << peer.error();
    // The node's uplink goes to the peer's underlay; "pwg0" stands in for
    // the tunnel.
    Must({"ip", "link", "del", "up0"});
    // Deleting the old up0 also took its peer, address and default route, so all of them are set
    // up again here, now with the far end in the peer's namespace.
    Must({"ip", "link", "add", "up0", "type", "veth", "peer", "name", "u0", "netns", peer.name()});
    Must({"ip", "link", "add", "pwg0", "type", "veth", "peer", "name", "t0", "netns", peer.name()});
    Must({"ip", "addr", "add", "198.51.100.2/24", "dev", "up0"});
    Must({"ip", "addr", "add", "100.64.0.2/24", "dev", "pwg0"});
    Must({"ip", "link", "set", "up0", "up"});
    Must({"ip", "link", "set", "pwg0", "up"});
    Must({"ip", "route", "add", "default", "via", "198.51.100.1", "dev", "up0"});
    ASSERT_TRUE(peer.RunAll({{"ip", "addr", "add", "198.51.100.1/24", "dev", "u0"},
                             {"ip", "addr", "add", "100.64.0.1/24", "dev", "t0"},
                             {"ip", "link", "set", "u0", "up"},
                             {"ip", "link", "set", "t0", "up"}}));
    WaitLinksUp({"up0", "pwg0"});
    WaitLinksUpIn(peer.name(), {"u0", "t0"});
    node.SetConfig(Cfg("100.64.0.0/24", false, false, true));

    // Every port gets a real socket, so a failed connection or a missing datagram points to the
    // tables and not to an absent listener. No rule accepts 8080.
    UniqueFd api = Bound(SOCK_STREAM, "0.0.0.0", kHostAPIPort);
    UniqueFd other_tcp = Bound(SOCK_STREAM, "0.0.0.0", 8080);
    UniqueFd tunnel_id = Bound(SOCK_DGRAM, "0.0.0.0", kTunnelIDPort);
    UniqueFd proxy = Bound(SOCK_DGRAM, "0.0.0.0", kProxy);
    UniqueFd wg = Bound(SOCK_DGRAM, "0.0.0.0", kWG);
    UniqueFd local = Bound(SOCK_DGRAM, "127.0.0.1", 0);
    ASSERT_TRUE(api.valid() && other_tcp.valid() && tunnel_id.valid() && proxy.valid() && wg.valid() && local.valid());

    // A socket stays in the namespace it was created in. Keeping these two outside the lambda lets
    // both rounds reuse them, and lets peer_wg be read later from the node's side.
    UniqueFd from_peer, peer_wg;
    bool api_ok = false, other_ok = false;
    auto from_the_peer = [&] {
      palvenor::testing::EnterNetNS in(peer.name());
      ASSERT_TRUE(in.ok());
      if (!from_peer.valid()) from_peer = Bound(SOCK_DGRAM, "0.0.0.0", 0);
      if (!peer_wg.valid()) peer_wg = Bound(SOCK_DGRAM, "198.51.100.1", 5555);
      api_ok = Connects("100.64.0.2", kHostAPIPort);
      other_ok = Connects("100.64.0.2", 8080);
      SendTo(from_peer.get(), "100.64.0.2", kTunnelIDPort);
      SendTo(from_peer.get(), "198.51.100.2", kProxy);
      // The node never answers this socket, so conntrack still counts the flow as new in the
      // second round, and the drop rule applies.
      SendTo(from_peer.get(), "198.51.100.2", kWG);
    };

    // Without the tables everything is open, WireGuard's port included.
    from_the_peer();
    EXPECT_TRUE(api_ok);
    EXPECT_TRUE(other_ok);
    EXPECT_TRUE(Arrived(tunnel_id.get()));
    EXPECT_TRUE(Arrived(proxy.get()));
    // This round proves that every path works before the build. It also has to be read to the end,
    // or a leftover datagram would spoil the check that nothing arrives on WireGuard's port.
    EXPECT_TRUE(Arrived(wg.get()));

    auto st = node.fw.SetupFirewallLinux(true);
    ASSERT_TRUE(st) << st.error().text();
    from_the_peer();
    EXPECT_TRUE(api_ok) << "the host API stays open over the tunnel";
    // The build leaves acl_device_ips empty, so the peer's address matches no accept rule and
    // reaches the tunnel's final drop.
    EXPECT_FALSE(other_ok) << "access control closes the rest of the tunnel";
    EXPECT_TRUE(Arrived(tunnel_id.get())) << "tunnel identity probes";
    EXPECT_TRUE(Arrived(proxy.get())) << "the proxy's public port";
    EXPECT_FALSE(Arrived(wg.get())) << "WireGuard's internal port from the underlay";

    // The proxy reaches WireGuard over loopback, and answers to WireGuard's
    // own sends come back.
    SendTo(local.get(), "127.0.0.1", kWG);
    // The accept for lo stands before the drop on the port set; with the two swapped, the proxy
    // would be cut off too.
    EXPECT_TRUE(Arrived(wg.get()));
    SendTo(wg.get(), "198.51.100.1", 5555);
    ASSERT_TRUE(Arrived(peer_wg.get()));
    {
      palvenor::testing::EnterNetNS in(peer.name());
      SendTo(peer_wg.get(), "198.51.100.2", kWG);
    }
    EXPECT_TRUE(Arrived(wg.get())) << "a reply to WireGuard's own datagram";
  });
}

// ---- the loopback repair ----

TEST(FirewallTablesSystemTest, LoopbackRepairAddsOneException) {
  PALVENOR_REQUIRE_ROOT();
  if (!system::LookPath("iptables")) GTEST_SKIP() << "iptables is not installed";
  testns::RunIsolated([] {
    TestFirewall node(NodeOptions());
    PrepareNode(node, {});
    // A Kubernetes node firewall: loopback destinations from other sources
    // are dropped.
    Must({"iptables", "-N", "KUBE-FIREWALL"});
    Must({"iptables", "-A", "KUBE-FIREWALL", "!", "-s", "127.0.0.0/8", "-d", "127.0.0.0/8", "-j", "DROP"});
    Must({"iptables", "-A", "INPUT", "-j", "KUBE-FIREWALL"});
    std::vector<std::string> lines;
    logging::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    // The second call must find the path working and change nothing.
    node.fw.EnsureLoopbackPath();
    node.fw.EnsureLoopbackPath();
    logging::SetSink(nullptr);
    auto r = system::ProcessRunner().Run(system::Command{.argv = {"iptables", "-S", "INPUT"}});
    ASSERT_TRUE(r);
    // iptables -S prints the rules in the order they are tried. The first match decides, so the
    // exception only helps if it stands before the jump to KUBE-FIREWALL.
    EXPECT_EQ(r->out,
              "-P INPUT ACCEPT\n"
              "-A INPUT -d 127.0.0.0/8 -i lo -p udp -m comment --comment palvenor -j ACCEPT\n"
              "-A INPUT -j KUBE-FIREWALL\n")
        << "exactly one exception, first, and only for packets on lo";
    size_t repaired = 0;
    for (const auto& l : lines) repaired += l.find("[I] firewall - loopback path repaired") != std::string::npos;
    EXPECT_EQ(repaired, 1u);
  });
}

}  // namespace
}  // namespace palvenor::firewall
