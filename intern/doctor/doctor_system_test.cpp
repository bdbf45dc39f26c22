// The diagnosis and repair of other firewalls against real nft and iptables
// in throw-away namespaces (testns). ufw and firewall-cmd are stand-in
// scripts on a PATH the test makes (the real tools change /etc): they record
// their arguments and print canned output; the ufw stand-in keeps a rule
// list that it numbers, deletes from and appends to like ufw.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "intern/doctor/diagnosis.h"
#include "intern/doctor/repair.h"
#include "intern/firewall/verify.h"
#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::doctor {
namespace {

using Lines = std::vector<std::string>;

// The scripts below spell this directory out for their logs and for ufw.rules, so a change here
// alone would part the tools from the files the tests read.
constexpr const char* kBin = "/tmp/standin";

// Returns what the program printed and leaves its exit status unchecked. A program that cannot be
// run gives a text such as "cannot run nft", which then shows up in the failed comparison. The
// command takes a copy of argv, so argv[0] is still there for that message.
std::string Tool(std::vector<std::string> argv) {
  auto r = system::ProcessRunner().Run(system::Command{.argv = argv});
  return r ? r->out : std::string("cannot run ") + argv[0];
}

// For preparation steps that have to succeed. ASSERT_TRUE returns from this helper only: the
// failure is recorded, but the calling test goes on with its next line.
void Must(std::vector<std::string> argv) {
  auto r = system::ProcessRunner().RunChecked(system::Command{.argv = argv});
  ASSERT_TRUE(r) << system::CommandText(argv) << ": " << r.error().text();
}

// Replaces the nftables state instead of adding to it, because `nft -f` leaves existing tables in
// place. The flush also removes the tables iptables-nft made, but not the legacy iptables tables,
// which live outside nftables. An empty text leaves an empty ruleset.
void LoadRuleset(const std::string& text) {
  Must({"nft", "flush", "ruleset"});
  testutil::WriteFile("/tmp/ruleset.nft", text);
  Must({"nft", "-f", "/tmp/ruleset.nft"});
}

// firewall-cmd: firewalld runs, every zone question has a canned answer,
// every change answers "success".
constexpr std::string_view kFirewallCmdRunning = R"(#!/bin/bash
printf '%s\n' "$*" >> /tmp/standin/firewall-cmd.log
case "$*" in
  --state) echo running ;;
  --get-default-zone) echo public ;;
  --get-zone-of-interface=*) echo "no zone"; exit 2 ;;
  "--zone=public --get-target") echo default ;;
  "--zone=public --list-ports") echo "22/tcp 51000-51010/udp" ;;
  *) echo success ;;
esac
)";

// Gives the same answer to every question, so a check that asks for the state finds firewalld
// installed but not running.
constexpr std::string_view kFirewallCmdStopped = R"(#!/bin/bash
printf '%s\n' "$*" >> /tmp/standin/firewall-cmd.log
echo "not running"
exit 252
)";

// ufw with its rules in /tmp/standin/ufw.rules, one a line.
constexpr std::string_view kUfw = R"(#!/bin/bash
printf '%s\n' "$*" >> /tmp/standin/ufw.log
rules=/tmp/standin/ufw.rules
touch "$rules"
add() {
  if grep -qxF -- "$1" "$rules"; then echo "Skipping adding existing rule"; else echo "$1" >> "$rules"; echo "Rule added"; fi
}
case "$1" in
  status)
    printf 'Status: active\n\n     To                         Action      From\n     --                         ------      ----\n'
    n=0
    while IFS= read -r line; do n=$((n+1)); printf '[%2d] %s\n' "$n" "$line"; done < "$rules" ;;
  --force)
    total=$(wc -l < "$rules")
    if [ "$3" -lt 1 ] || [ "$3" -gt "$total" ]; then echo "ERROR: Could not find rule '$3'"; exit 1; fi
    sed -i "$3d" "$rules"; echo "Rule deleted" ;;
  allow)
    if [ "$2" = in ]; then add "Anywhere on $4               ALLOW IN    Anywhere                   # $6"
    else add "$2                  ALLOW IN    Anywhere                   # $4"; fi ;;
  route)
    add "Anywhere on $5               ALLOW FWD $3  Anywhere                   # $7" ;;
  *) echo "ERROR: Invalid syntax"; exit 1 ;;
esac
)";

// Stand-ins first on PATH; the real nft and iptables after them.
void InstallStandIns(std::string_view firewall_cmd) {
  // Has to run before the code under test looks for its tools. PATH stays changed for the rest of
  // the process, and a second call would put the directory in front once more.
  std::filesystem::create_directories(kBin);
  // Both pairs must have the same type for the braced list to work: each is a const char* name
  // with a string_view text.
  for (auto [name, text] : {std::pair{"firewall-cmd", firewall_cmd}, std::pair{"ufw", kUfw}}) {
    const std::string path = std::string(kBin) + "/" + name;
    testutil::WriteFile(path, text);
    // Without the execute bit a PATH search would pass the script over.
    chmod(path.c_str(), 0755);
  }
  // The new value is put together as a separate string before setenv runs, because `old` points
  // into the environment that setenv changes.
  const char* old = std::getenv("PATH");
  setenv("PATH", (std::string(kBin) + ":" + (old ? old : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);
}

// Turns blocks of either kind into their one-line descriptions, in the order reported. Comparing
// these lists therefore checks the number of blocks, their order and the flags that show in the
// text.
Lines Strings(const auto& blocks) {
  Lines out;
  for (const auto& b : blocks) out.push_back(b.String());
  return out;
}

// A missing file reads as no lines, so a test may delete a log and treat its absence as "the tool
// was not called". A newline at the end adds no empty last line, but an empty line in the middle
// is kept.
Lines FileLines(const std::string& path) {
  Lines out;
  std::string text = testutil::Exists(path) ? testutil::ReadFile(path) : "";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline still counts. For "a\nb" the second search finds nothing, nl
    // becomes 3, "b" is added, and pos becomes 4, which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// One host state and the exact block descriptions it must give. An empty list means that nothing
// may be reported, so a fixture also guards against false alarms.
struct Fixture {
  const char* name;
  const char* ruleset;
  std::vector<std::vector<std::string>> commands;  // run after the ruleset
  int port;
  Lines inbound, forward;
};

// Some cases turn on one detail. In the first, port 1820 must not pass for 51820, and the
// established rule covers replies, so the forward text leaves out "or replies to it". With port 0
// only the interface is missed. A rule with the named set shows just "@ports", so the port inside
// it does not count, while the numbers of an anonymous set stand in the rule itself. The Docker
// and legacy cases start from an empty ruleset and build their chains by commands.
const Fixture kFixtures[] = {
    {"inet filter with drop policies", R"(table inet filter {
  chain input { type filter hook input priority filter; policy drop; ct state established,related accept; tcp dport 22 accept; udp dport 1820 accept; }
  chain forward { type filter hook forward priority filter; policy drop; ct state established,related accept; }
  chain output { type filter hook output priority filter; policy accept; }
})",
     {}, 51820, {"inet filter input: policy drop, no accept for udp port or wg interface"},
     {"inet filter forward: policy drop, no accept for traffic from the wg interface"}},
    {"port 0 passes every port test", R"(table inet filter {
  chain input { type filter hook input priority filter; policy drop; }
})",
     {}, 0, {"inet filter input: policy drop, no accept for wg interface"}, {}},
    {"accepts behind jumps, a chain reached twice", R"(table ip jumps {
  chain c { udp dport { 22, 51820 } accept; }
  chain a { jump c; }
  chain b { goto c; }
  chain d { iifname "pwg0" accept; oifname "pwg0" accept; }
  chain input { type filter hook input priority 0; policy drop; jump a; jump b; jump d; }
  chain forward { type filter hook forward priority 0; policy drop; jump d; }
})",
     {}, 51820, {}, {}},
    {"ufw-style chains", R"(table ip filter {
  chain ufw-user-input { }
  chain ufw-before-input { jump ufw-user-input; }
  chain ufw-user-forward { }
  chain INPUT { type filter hook input priority filter; policy drop; jump ufw-before-input; }
  chain FORWARD { type filter hook forward priority filter; policy drop; jump ufw-user-forward; }
}
table inet second {
  chain ufw-user-input { }
  chain input { type filter hook input priority 10; policy drop; jump ufw-user-input; }
})",
     {}, 51820,
     {"ip filter INPUT (ufw): policy drop, no accept for udp port or wg interface",
      "inet second input (ufw): policy drop, no accept for udp port or wg interface"},
     {"ip filter FORWARD (ufw): policy drop, no accept for traffic from the wg interface or replies to it"}},
    {"port sets: an anonymous one is read, a named one is not", R"(table ip named {
  set ports { type inet_service; elements = { 22, 51820 }; }
  chain input { type filter hook input priority 0; policy drop; udp dport @ports accept; iifname "pwg0" accept; }
}
table ip anonymous {
  chain input { type filter hook input priority 0; policy drop; udp dport { 22, 51820 } accept; iifname "pwg0" accept; }
})",
     {}, 51820, {"ip named input: policy drop, no accept for udp port"}, {}},
    {"never reported: ip6, the agent's own, policy accept", R"(table ip6 six {
  chain input { type filter hook input priority 0; policy drop; }
  chain forward { type filter hook forward priority 0; policy drop; }
}
table ip palvenor_filter {
  chain input { type filter hook input priority 0; policy drop; }
}
table inet open {
  chain input { type filter hook input priority 0; policy accept; }
})",
     {}, 51820, {}, {}},
    {"Docker in iptables-nft", "",
     {{"iptables", "-N", "DOCKER-USER"}, {"iptables", "-P", "FORWARD", "DROP"}, {"iptables", "-A", "FORWARD", "-j", "DOCKER-USER"}},
     51820, {}, {"ip filter FORWARD (Docker): policy drop, no accept for traffic from the wg interface or replies to it"}},
    {"legacy FORWARD with Docker's chain", "",
     {{"iptables-legacy", "-P", "FORWARD", "DROP"},
      {"iptables-legacy", "-N", "DOCKER-USER"},
      {"iptables-legacy", "-A", "FORWARD", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", "ACCEPT"}},
     51820, {}, {"iptables-legacy filter FORWARD (Docker): policy drop, no accept for traffic from the wg interface"}},
};

// Runs the fixtures one after another in a single namespace, so each round first has to undo what
// the last one left. The rules name pwg0 through iifname and oifname, which compare names, so they
// load without such a device.
TEST(DoctorSystemTest, FixtureRulesetsGiveTheirBlocksAndNoOthers) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    InstallStandIns(kFirewallCmdStopped);
    for (const auto& f : kFixtures) {
      SCOPED_TRACE(f.name);
      // Flushing nftables does not reach the legacy tables, so they are reset here. Rules go
      // before chains because -X cannot delete a chain that a rule still jumps to, and neither -F
      // nor -X resets the policy.
      Must({"iptables-legacy", "-P", "FORWARD", "ACCEPT"});
      Must({"iptables-legacy", "-F"});
      Must({"iptables-legacy", "-X"});
      LoadRuleset(f.ruleset);
      // These come after the ruleset is loaded, since that load would flush the chains the
      // iptables commands make.
      for (const auto& c : f.commands) Must(c);
      auto in = CheckInboundFirewall(f.port, "pwg0");
      // A check that returns an error ends the lambda, so later fixtures do not run. A wrong list,
      // by contrast, is recorded and the next fixture still runs.
      ASSERT_TRUE(in) << in.error().text();
      EXPECT_EQ(Strings(*in), f.inbound);
      auto fwd = CheckForwardFirewall("pwg0");
      ASSERT_TRUE(fwd) << fwd.error().text();
      EXPECT_EQ(Strings(*fwd), f.forward);
    }
    // A stopped firewalld must come back as a success with Running false, not as an error.
    auto fd = CheckFirewalld(51820, "pwg0");
    ASSERT_TRUE(fd);
    EXPECT_FALSE(fd->Running);
  });
}

// The whole ruleset, iptables-nft's and the legacy tables included.
std::string Snapshot() {
  // Rules are listed in order, so a rule that is added twice or moved changes the text as well as
  // one that is lost.
  return Tool({"nft", "list", "ruleset"}) + Tool({"iptables-legacy", "-S"}) + Tool({"iptables", "-S"});
}

// Four separate obstacles are set up together: an nft table, Docker's chain, a legacy policy and a
// loopback drop. One repair must clear them all, and the next must find nothing to do.
TEST(DoctorSystemTest, NftDockerLegacyAndKubeRepairedOnceThenLeftAlone) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    InstallStandIns(kFirewallCmdStopped);
    // The input chain holds two rules for ports other than 51820. Only 41000 has the "palvenor"
    // comment, so it counts as the agent's own leftover, while 42000 belongs to some other
    // program.
    LoadRuleset(R"(table inet filter {
  chain input { type filter hook input priority filter; policy drop; ct state established,related accept; udp dport 41000 accept comment "palvenor"; udp dport 42000 accept; }
  chain forward { type filter hook forward priority filter; policy drop; ct state established,related accept; }
})");
    Must({"iptables", "-N", "DOCKER-USER"});
    Must({"iptables", "-P", "FORWARD", "DROP"});
    Must({"iptables", "-A", "FORWARD", "-j", "DOCKER-USER"});
    Must({"iptables", "-N", "KUBE-FIREWALL"});
    Must({"iptables", "-A", "KUBE-FIREWALL", "!", "-s", "127.0.0.0/8", "-d", "127.0.0.0/8", "-j", "DROP"});
    Must({"iptables", "-A", "INPUT", "-j", "KUBE-FIREWALL"});
    Must({"iptables-legacy", "-P", "FORWARD", "DROP"});

    FirewalldMemory firewalld;
    // The third argument says that this node forwards traffic, which is what allows the forward
    // exceptions. The lines come back in the order of the work: inbound exceptions, stale ones
    // removed, then forward chains with the legacy one last.
    Lines lines = RepairForeignFirewalls(51820, "pwg0", true, firewalld);
    firewall::fixCalicoLoopbackDrop();
    const std::string in = "This computer's firewall was blocking connections from other Palvenor devices; "
                           "added an exception for Palvenor ";
    const std::string fwd = " was blocking Virtual Devices and routes through this computer; added an exception "
                            "for the Palvenor tunnel ";
    // Has to stop the test on a mismatch, because the lines are indexed up to 5 below.
    ASSERT_EQ(lines.size(), 6u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], in + "(nft inet filter input: accept udp 51820)");
    EXPECT_EQ(lines[1], in + "(nft inet filter input: accept iif pwg0)");
    // The kernel hands out the handle, so its number is matched by a pattern instead of being
    // fixed.
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(removed an old Palvenor exception for a port no longer in use \(nft inet filter input handle \d+, err=<nil>\))")))
        << lines[2];
    EXPECT_EQ(lines[3], "This computer's firewall" + fwd + "(nft inet filter forward: accept iif pwg0)");
    EXPECT_EQ(lines[4], "Docker's firewall" + fwd + "(iptables DOCKER-USER: accept pwg0)");
    EXPECT_EQ(lines[5], "This computer's firewall" + fwd + "(iptables-legacy FORWARD: accept pwg0)");

    const std::string input = Tool({"nft", "list", "chain", "inet", "filter", "input"});
    EXPECT_EQ(input.find("dport 41000"), std::string::npos) << "the stale exception is gone";
    EXPECT_NE(input.find("udp dport 42000 accept"), std::string::npos) << "another program's rule stays";
    // The whole chain is compared, which shows that there is one rule for each direction, with the
    // -i rule above the reply rule.
    EXPECT_EQ(Tool({"iptables", "-S", "DOCKER-USER"}),
              "-N DOCKER-USER\n"
              "-A DOCKER-USER -i pwg0 -m comment --comment palvenor -j ACCEPT\n"
              "-A DOCKER-USER -o pwg0 -m conntrack --ctstate RELATED,ESTABLISHED -m comment --comment palvenor -j ACCEPT\n");
    EXPECT_NE(Tool({"iptables", "-S", "INPUT"}).find("-A INPUT -d 127.0.0.0/8 -i lo -p udp -m comment --comment palvenor -j ACCEPT"),
              std::string::npos);
    // The drop policies are still in place. The lists are empty because the diagnosis now finds
    // the accept rules, so repair and diagnosis agree on what counts as open.
    auto in_blocks = CheckInboundFirewall(51820, "pwg0");
    ASSERT_TRUE(in_blocks);
    EXPECT_EQ(Strings(*in_blocks), Lines{});
    auto fwd_blocks = CheckForwardFirewall("pwg0");
    ASSERT_TRUE(fwd_blocks);
    EXPECT_EQ(Strings(*fwd_blocks), Lines{});

    // The diagnosis reporting nothing is what makes the second run quiet; the snapshot shows that
    // no rule was written without a line being reported.
    const std::string before = Snapshot();
    EXPECT_EQ(RepairForeignFirewalls(51820, "pwg0", true, firewalld), Lines{});
    firewall::fixCalicoLoopbackDrop();
    EXPECT_EQ(Snapshot(), before) << "a second repair changes nothing";

    // A node that forwards nothing gets no forward exception.
    Must({"iptables-legacy", "-F", "FORWARD"});
    // The flush above removed the exception but left the policy at DROP, so the legacy block
    // exists again. With false it must stay as it is, and the listing shows the policy line alone.
    EXPECT_EQ(RepairForeignFirewalls(51820, "pwg0", false, firewalld), Lines{});
    EXPECT_EQ(Tool({"iptables-legacy", "-S", "FORWARD"}), "-P FORWARD DROP\n");
  });
}

// Three repairs run in a row against the same rule list and the same firewalld memory, so each one
// starts from what the last one left.
TEST(DoctorSystemTest, UfwAndFirewalldThroughTheirOwnTools) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    InstallStandIns(kFirewallCmdRunning);
    // Must be shared by the three calls. The canned port list never mentions 41000, so the second
    // call can only know from this object which port to close.
    FirewalldMemory firewalld;
    LoadRuleset(R"(table ip filter {
  chain ufw-user-input { }
  chain ufw-user-forward { }
  chain INPUT { type filter hook input priority filter; policy drop; jump ufw-user-input; }
  chain FORWARD { type filter hook forward priority filter; policy drop; jump ufw-user-forward; }
}
table inet second {
  chain ufw-user-input { }
  chain input { type filter hook input priority 10; policy drop; jump ufw-user-input; }
})");
    // Rules 3 and 4 carry the agent's comment for ports not in use. The first repair adds 41000 as
    // number 5 and the interface rule as 6, deletes 4 and then 3, and adds two route rules. That
    // leaves six: 22, 42000, 41000, the interface, and the two routes.
    testutil::WriteFile("/tmp/standin/ufw.rules",
                        "22/tcp                     ALLOW IN    Anywhere\n"
                        "42000/udp                  ALLOW IN    Anywhere                   # other\n"
                        "43000/udp                  ALLOW IN    Anywhere                   # palvenor\n"
                        "44000/udp                  ALLOW IN    Anywhere                   # palvenor\n");

    const std::string ufw_in = "The ufw firewall was blocking connections from other Palvenor devices; added an "
                               "exception for Palvenor ";
    const std::string ufw_fwd = "The ufw firewall was blocking Virtual Devices and routes through this computer; "
                                "added an exception for the Palvenor tunnel ";
    const std::string trusted = "firewalld was blocking Palvenor traffic on the tunnel; moved it to the trusted zone "
                                "(firewall-cmd --zone=trusted --change-interface=pwg0)";
    // The port is opened in the running configuration only, while the zone change is also made
    // with --permanent. Neither 41000 nor 51820 lies in the canned range 51000-51010, so both need
    // opening.
    const auto opened = [](int port) {
      return "firewalld was blocking connections from other Palvenor devices; opened the Palvenor port "
             "(firewall-cmd --zone=public --add-port=" +
             std::to_string(port) + "/udp, until the next reload)";
    };

    EXPECT_EQ(RepairForeignFirewalls(41000, "pwg0", true, firewalld),
              (Lines{trusted, opened(41000), ufw_in + "(ufw allow 41000/udp)", ufw_in + "(ufw allow in on pwg0)",
                     "removed an old Palvenor exception for a port no longer in use (ufw delete 4, err=<nil>)",
                     "removed an old Palvenor exception for a port no longer in use (ufw delete 3, err=<nil>)",
                     ufw_fwd + "(ufw route allow in on pwg0)", ufw_fwd + "(ufw route allow out on pwg0)"}));
    // Only the first of the two ufw blocks was acted on; the list was read
    // again before each deletion, the highest number first.
    EXPECT_EQ(FileLines("/tmp/standin/ufw.log"),
              (Lines{"allow 41000/udp comment palvenor", "allow in on pwg0 comment palvenor", "status numbered",
                     "--force delete 4", "status numbered", "--force delete 3", "status numbered",
                     "route allow in on pwg0 comment palvenor", "route allow out on pwg0 comment palvenor"}));

    // The port changes: the old firewalld port is closed before the new one
    // opens; the old ufw exception goes, other programs' rules stay.
    std::filesystem::remove("/tmp/standin/firewall-cmd.log");
    EXPECT_EQ(RepairForeignFirewalls(51820, "pwg0", false, firewalld),
              (Lines{trusted, opened(51820), ufw_in + "(ufw allow 51820/udp)", ufw_in + "(ufw allow in on pwg0)",
                     "removed an old Palvenor exception for a port no longer in use (ufw delete 3, err=<nil>)"}));
    // The order is part of the check: the questions come first, then the zone change, and the old
    // port is closed before the new one opens.
    EXPECT_EQ(FileLines("/tmp/standin/firewall-cmd.log"),
              (Lines{"--state", "--get-default-zone", "--get-zone-of-interface=pwg0", "--zone=public --get-target",
                     "--zone=public --list-ports", "--zone=trusted --change-interface=pwg0",
                     "--permanent --zone=trusted --change-interface=pwg0", "--zone=public --remove-port=41000/udp",
                     "--zone=public --add-port=51820/udp"}));
    const Lines rules = FileLines("/tmp/standin/ufw.rules");
    // Seven rules less the deleted 41000 leave six. The interface rule and the two route rules
    // fill places 2 to 4, so 51820 stands last.
    ASSERT_EQ(rules.size(), 6u) << testing::PrintToString(rules);
    EXPECT_EQ(rules[0].substr(0, 6), "22/tcp");
    EXPECT_EQ(rules[1].substr(0, 9), "42000/udp");
    EXPECT_EQ(rules[5].substr(0, 9), "51820/udp");

    // Port 0: no port is opened or closed anywhere.
    std::filesystem::remove("/tmp/standin/firewall-cmd.log");
    std::filesystem::remove("/tmp/standin/ufw.log");
    EXPECT_EQ(RepairForeignFirewalls(0, "pwg0", false, firewalld), (Lines{trusted, ufw_in + "(ufw allow in on pwg0)"}));
    // There is no "status numbered" here, so with port 0 the search for stale exceptions does not
    // run either, and the existing 51820 rule is left alone.
    EXPECT_EQ(FileLines("/tmp/standin/ufw.log"), Lines{"allow in on pwg0 comment palvenor"});
    // The text "-port=" occurs in both --add-port= and --remove-port=, but not in the harmless
    // question --list-ports.
    for (const auto& l : FileLines("/tmp/standin/firewall-cmd.log")) EXPECT_EQ(l.find("-port="), std::string::npos) << l;
  });
}

}  // namespace
}  // namespace palvenor::doctor
