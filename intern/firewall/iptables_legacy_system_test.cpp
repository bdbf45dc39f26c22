// The legacy iptables back end against the real iptables in throw-away
// namespaces (testns): a build adds each rule once however often it runs,
// the translation of nft rule texts, and the removal of the agent's chain.
#include <filesystem>

#include <gtest/gtest.h>

#include "intern/paths/paths.h"
#include "intern/firewall/iptables_legacy.h"
#include "intern/firewall/testing/node.h"
#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::firewall {
namespace {

// Returns standard output alone, so a command that iptables rejects shows up as text that does not
// match. If the tool cannot start, the fixed message fails the comparison and names the cause.
std::string Iptables(std::vector<std::string> args) {
  args.insert(args.begin(), "iptables");
  auto r = system::ProcessRunner().Run(system::Command{.argv = args});
  return r ? r->out : std::string("cannot run iptables");
}

// ASSERT_TRUE returns from this function only: the test is marked as failed, but the caller goes
// on to its next step.
void Must(std::vector<std::string> argv) {
  auto r = system::ProcessRunner().RunChecked(system::Command{.argv = argv});
  ASSERT_TRUE(r) << system::CommandText(argv) << ": " << r.error().text();
}

// The filter table comes first, then nat. For each table iptables prints the policies, then its
// own chains, then the rules chain by chain.
std::string Rules() { return Iptables({"-S"}) + Iptables({"-t", "nat", "-S"}); }

models::Config Cfg(std::string network, bool relay) {
  models::Config c;
  c.Wireguard.Network = std::move(network);
  c.Wireguard.Self = models::Self{};
  // Self is set just before, since RelayHost is reached through it.
  c.Wireguard.Self->RelayHost = relay;
  return c;
}

// A firewall with the legacy form in force.
FirewallOptions LegacyOptions() {
  // The callback answers true outright, so the configurations built by Cfg need not set
  // LegacyFirewall.
  return {.legacy_firewall = [] { return true; }, .sysctl_drop_in = paths::GetPaths().SysctlDropIn};
}

// An uplink "up0" with the default route, files under a private root.
void PrepareNode() {
  // Must run before LegacyOptions, which reads the drop-in path from the current root. The
  // directory is created so that the write of the drop-in finds its parent.
  paths::SetPathsRoot("/tmp/root");
  std::filesystem::create_directories("/tmp/root/etc/sysctl.d");
  Must({"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up0p"});
  Must({"ip", "addr", "add", "198.51.100.2/24", "dev", "up0"});
  Must({"ip", "link", "set", "up0", "up"});
  // The far end of a veth pair has to be up as well, or up0 would have no carrier.
  Must({"ip", "link", "set", "up0p", "up"});
  // This route is what makes up0 the default interface that the build looks for.
  Must({"ip", "route", "add", "default", "via", "198.51.100.1", "dev", "up0"});
}

// The rules as iptables prints them, not as they were given: "echo-request" appears as type 8, the
// states are reordered and the protocol match is spelled out. UDP 41641 is the port the test sets,
// TCP 51820 is kHostAPIPort and UDP 51810 is kTunnelIDPort. The pwg0 accept heads FORWARD although
// the build adds it late, because it is inserted and not appended.
constexpr std::string_view kPlainRules =
    "-P INPUT ACCEPT\n"
    "-P FORWARD ACCEPT\n"
    "-P OUTPUT ACCEPT\n"
    "-A INPUT -i pwg0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
    "-A INPUT -i up0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
    "-A INPUT -p udp -m udp --dport 41641 -j ACCEPT\n"
    "-A INPUT -p tcp -m tcp --dport 51820 -j ACCEPT\n"
    "-A INPUT -i pwg0 -p udp -m udp --dport 51810 -j ACCEPT\n"
    "-A INPUT -i pwg0 -p icmp -m icmp --icmp-type 8 -j ACCEPT\n"
    "-A INPUT -i pwg0 -j ACCEPT\n"
    "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n"
    "-A INPUT -p tcp -m tcp --dport 88 -j ACCEPT\n"
    "-A INPUT -i pwg0 -m conntrack --ctstate DNAT -j ACCEPT\n"
    "-A FORWARD -i pwg0 -j ACCEPT\n"
    "-A FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
    "-A FORWARD -i pwg0 -o up0 -j ACCEPT\n"
    "-A FORWARD -d 100.64.0.0/10 -i up0 -o pwg0 -j ACCEPT\n"
    "-A FORWARD -i up0 -o pwg0 -j ACCEPT\n"
    "-P PREROUTING ACCEPT\n"
    "-P INPUT ACCEPT\n"
    "-P OUTPUT ACCEPT\n"
    "-P POSTROUTING ACCEPT\n"
    "-N forwards\n"
    "-A PREROUTING -j forwards\n"
    "-A OUTPUT -j forwards\n"
    "-A POSTROUTING ! -o lo -j MASQUERADE\n";

TEST(IptablesLegacySystemTest, BuildAddsEachRuleOnce) {
  PALVENOR_REQUIRE_ROOT();
  if (!system::LookPath("iptables")) GTEST_SKIP() << "iptables is not installed";
  testns::RunIsolated([] {
    PrepareNode();
    firewall::testing::TestFirewall node(LegacyOptions());
    node.SetConfig(Cfg("100.64.0.0/10", false));
    node.SetPorts({.public_port = 41641});
    ASSERT_TRUE(node.fw.SetupFirewallLinux(true));
    EXPECT_EQ(Rules(), kPlainRules);
    // The second build meets its own rules, so a check that missed one would show as a repeated
    // line.
    ASSERT_TRUE(node.fw.SetupFirewallLinux(true));
    EXPECT_EQ(Rules(), kPlainRules) << "a rebuild adds no duplicate";
    ASSERT_TRUE(verifyFirewallSetupIPTables());

    // The removal takes the chain and its jumps, and leaves the other rules.
    ASSERT_TRUE(node.fw.SetupFirewallLinux(false));
    // The nft table name is passed on purpose: it contains "nat" and so leads to iptables' nat
    // table.
    EXPECT_FALSE(ChainExistsIPTables("palvenor_nat", "forwards"));
    const std::string after = Rules();
    EXPECT_EQ(after.find("forwards"), std::string::npos) << after;
    EXPECT_NE(after.find("-A INPUT -p udp -m udp --dport 41641 -j ACCEPT"), std::string::npos);
    EXPECT_NE(after.find("-A POSTROUTING ! -o lo -j MASQUERADE"), std::string::npos);
    ASSERT_TRUE(node.fw.SetupFirewallLinux(false)) << "removing twice is fine";
  });
}

TEST(IptablesLegacySystemTest, RelayHostMasqueradesTheMeshOnly) {
  PALVENOR_REQUIRE_ROOT();
  if (!system::LookPath("iptables")) GTEST_SKIP() << "iptables is not installed";
  testns::RunIsolated([] {
    PrepareNode();
    firewall::testing::TestFirewall node(LegacyOptions());
    node.SetConfig(Cfg("100.64.0.0/10", true));
    // SetPorts is not called, so the public port stays 0 and the default applies. Two builds show
    // that the relay form repeats cleanly as well.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(node.fw.SetupFirewallLinux(true));
    const std::string rules = Rules();
    EXPECT_NE(rules.find("-A INPUT -p udp -m udp --dport 51820 -j ACCEPT\n"), std::string::npos) << "port 0 is 51820";
    EXPECT_NE(rules.find("-A FORWARD -i up0 -o pwg0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"),
              std::string::npos);
    EXPECT_NE(rules.find("-A POSTROUTING -s 100.64.0.0/10 ! -o lo -j MASQUERADE\n"), std::string::npos);
    // Neither the masquerade of every source nor the open path from the uplink into the tunnel may
    // appear, since these belong to nodes that are not relay hosts.
    EXPECT_EQ(rules.find("-A POSTROUTING ! -o lo -j MASQUERADE"), std::string::npos);
    EXPECT_EQ(rules.find("-A FORWARD -i up0 -o pwg0 -j ACCEPT"), std::string::npos);
  });
}

constexpr std::string_view kMesh = "100.64.0.0/10";

TEST(IptablesLegacySystemTest, NftRuleTextsTranslated) {
  PALVENOR_REQUIRE_ROOT();
  if (!system::LookPath("iptables")) GTEST_SKIP() << "iptables is not installed";
  testns::RunIsolated([] {
    PrepareNode();
    // The translation does not create chains, so the one that the DNAT rule and the jump need is
    // made beforehand.
    createIPTablesChain("nat", "forwards");
    // The second round repeats every text, so a rule added without the check would be listed twice
    // below.
    for (int i = 0; i < 2; ++i) {
      // This one text gives four rules: the DNAT in forwards, two accepts in FORWARD and a
      // masquerade for the mesh prefix in POSTROUTING.
      ASSERT_TRUE(AddRuleIPTables("palvenor_nat", "forwards", "tcp dport { 8080 } dnat to 192.168.1.20:80", kMesh));
      // A set is no source prefix, so the text matches none of the forms and is skipped with
      // success. The missing lowercase chain therefore does no harm.
      ASSERT_TRUE(AddRuleIPTables("palvenor_nat", "postrouting", "ip saddr @vdev_targets masquerade", kMesh));
      // The oifname condition is not carried over; the expected rule has "! -o lo" in its place.
      ASSERT_TRUE(AddRuleIPTables("palvenor_nat", "POSTROUTING", "ip saddr 10.1.0.0/16 oifname != \"pwg0\" masquerade", kMesh));
      ASSERT_TRUE(AddRuleIPTables("palvenor_nat", "PREROUTING", "jump forwards", kMesh));
      // Words that are no address or port never reach iptables.
      ASSERT_TRUE(AddRuleIPTables("palvenor_nat", "forwards", "tcp dport { 8081 } dnat to -F:80", kMesh));
      // 99999 has five digits and passes the length check, so it is the range check that refuses
      // it.
      ASSERT_TRUE(AddRuleIPTables("palvenor_nat", "forwards", "udp dport { 99999 } dnat to 10.0.0.1:80", kMesh));
      // There is no dport, masquerade or jump in this text, so it is skipped and still counts as
      // done.
      ASSERT_TRUE(AddRuleIPTables("palvenor_filter", "input", "iifname \"pwg0\" accept", kMesh));
    }
    EXPECT_EQ(Iptables({"-t", "nat", "-S"}),
              "-P PREROUTING ACCEPT\n"
              "-P INPUT ACCEPT\n"
              "-P OUTPUT ACCEPT\n"
              "-P POSTROUTING ACCEPT\n"
              "-N forwards\n"
              "-A PREROUTING -j forwards\n"
              "-A POSTROUTING -s 100.64.0.0/10 -d 192.168.1.20/32 -p tcp -m tcp --dport 80 -j MASQUERADE\n"
              "-A POSTROUTING -s 10.1.0.0/16 ! -o lo -j MASQUERADE\n"
              "-A forwards -p tcp -m tcp --dport 8080 -j DNAT --to-destination 192.168.1.20:80\n");
    // Each accept is inserted at position 1, so the one for replies, added second, stands above
    // the one for the way in.
    EXPECT_EQ(Iptables({"-S", "FORWARD"}),
              "-P FORWARD ACCEPT\n"
              "-A FORWARD -s 192.168.1.20/32 -p tcp -m tcp --sport 80 -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
              "-A FORWARD -d 192.168.1.20/32 -p tcp -m tcp --dport 80 -m state --state NEW,RELATED,ESTABLISHED -j "
              "ACCEPT\n");
    // Only the name is judged: "forward" is among the known words and "raw" is not, whatever
    // tables the kernel has.
    EXPECT_TRUE(TableExistsIPTables("palvenor_forward"));
    EXPECT_FALSE(TableExistsIPTables("palvenor_raw"));
  });
}

}  // namespace
}  // namespace palvenor::firewall
