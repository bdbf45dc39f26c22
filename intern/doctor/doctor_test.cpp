// The doctor's verdicts, the diagnosis steps and the repair's parsing and
// command choices, against a recording runner (no host tool runs).
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "intern/doctor/deps.h"
#include "intern/doctor/diagnosis.h"
#include "intern/doctor/repair.h"
#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor::doctor {
namespace {

using system::RecordingRunner;

// Puts a recording runner in place and PATH on an empty directory, so no
// real tool is found or run.
class DoctorTest : public ::testing::Test {
 protected:
  // The runner is shared by the whole process, so the fixture keeps its own pointer to set answers
  // and read the recorded calls. The old PATH is copied into a string before setenv, which may
  // invalidate the pointer from getenv.
  void SetUp() override {
    runner_ = std::make_shared<RecordingRunner>();
    system::SetRunner(runner_);
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    setenv("PATH", bin_.path().c_str(), 1);
  }
  // Both settings outlive the test object. Left in place, they would give later tests canned
  // answers and a PATH directory that belonged to this test.
  void TearDown() override {
    system::SetRunner(nullptr);
    setenv("PATH", old_path_.c_str(), 1);
  }
  // An executable file named `name` in the PATH directory.
  void Install(const std::string& name) {
    // The content does not matter, since commands go to the recording runner. The file only has to
    // exist and be executable for a PATH search to find it.
    testutil::WriteFile(bin_.file(name), "#!/bin/sh\nexit 0\n");
    chmod(bin_.file(name).c_str(), 0755);
  }
  // Makes commands that begin with these words return an error, as when a program cannot be
  // started. That differs from OnOutput with exit code 1, where the program ran and reported a
  // failure. The prefix {"nmap"} covers `nmap -V`, for instance.
  void Fails(std::vector<std::string> prefix) {
    runner_->On(std::move(prefix), [](const system::Command&) -> Result<system::CommandResult> {
      return Fail("exec: not found");
    });
  }

  // A command with no answer set succeeds, and several tests lean on that. A later answer for the
  // same words replaces the earlier one, and clear() drops the answers as well as the recorded
  // calls.
  std::shared_ptr<RecordingRunner> runner_;
  testutil::TempDir bin_;
  std::string old_path_;
};

// Either source is enough on its own. The steps go from module loaded, to neither, to program
// without module, and last to lsmod not starting at all, which must not hide the program.
TEST_F(DoctorTest, WireguardCountsWithTheModuleOrTheUserSpaceProgram) {
  runner_->OnOutput({"lsmod"}, "Module Size Used by\nwireguard 94208 0\n");
  EXPECT_TRUE(checkWireguardKernelPlatform());
  runner_->OnOutput({"lsmod"}, "Module Size Used by\nnf_tables 1 0\n");
  EXPECT_FALSE(checkWireguardKernelPlatform());
  Install("wireguard-go");
  EXPECT_TRUE(checkWireguardKernelPlatform());
  Fails({"lsmod"});
  EXPECT_TRUE(checkWireguardKernelPlatform()) << "lsmod missing, wireguard-go present";
}

// The two checks work differently: wg only has to be found on PATH, while nmap is judged by
// running `nmap -V`. That is why nmap passes here without being installed, on the runner's default
// success, and fails both on a non-zero exit and when it cannot start.
TEST_F(DoctorTest, ToolsAndNmap) {
  EXPECT_FALSE(checkWireguardToolsPlatform());
  Install("wg");
  EXPECT_TRUE(checkWireguardToolsPlatform());
  EXPECT_TRUE(checkNmapPlatform());
  runner_->OnOutput({"nmap", "-V"}, "", 1);
  EXPECT_FALSE(checkNmapPlatform());
  Fails({"nmap"});
  EXPECT_FALSE(checkNmapPlatform());
}

TEST_F(DoctorTest, NftIsLookedForOnPathThenAtTheFixedPlaces) {
  testutil::TempDir fixed;
  // Something that exists under the right name but is a directory must be passed over, so a plain
  // existence test would not do.
  const std::string dir_as_nft = fixed.file("a/nft");
  const std::string program = fixed.file("b/nft");
  std::filesystem::create_directories(dir_as_nft);  // a directory named nft
  std::filesystem::create_directories(fixed.file("b"));
  testutil::WriteFile(program, "");
  const std::string missing = fixed.file("c/nft");
  // The array holds pointers into the strings above, so those must stay alive and unchanged while
  // it is used.
  const char* places[] = {missing.c_str(), dir_as_nft.c_str(), program.c_str()};
  EXPECT_EQ(NftPathIn(places), program);
  const char* none[] = {missing.c_str(), dir_as_nft.c_str()};
  // With nothing found, the bare name comes back, and the failure then appears when the command is
  // run.
  EXPECT_EQ(NftPathIn(none), "nft");
  Install("nft");
  // The same list gave the fixed place a moment ago; a program on PATH comes before it.
  EXPECT_EQ(NftPathIn(places), bin_.file("nft"));
  EXPECT_TRUE(checkNftablesPlatform());
}

// Goes through the verdicts for a kernel whose release names tegra, and checks that other kernels
// pass without a look at their modules.
TEST_F(DoctorTest, TegraModules) {
  struct Case {
    const char* name;
    std::string uname;
    int uname_exit;
    std::string lsmod;
    int lsmod_exit;
    bool ok;
    const char* advice;
  };
  // A case's place among the verdicts matters. The amd64 kernel passes although its lsmod would
  // fail, because that is not asked. With nf_tables loaded, xt_conntrack gives the "Conflicting"
  // advice and x_tables alone the milder "Both" one. ip_tables without nf_tables does not count as
  // "legacy only" but as nftables missing.
  const Case cases[] = {
      {"other kernel", "6.1.0-13-amd64\n", 0, "", 1, true, ""},
      {"uname fails", "", 1, "", 0, false, "Unable to check kernel version"},
      {"lsmod fails", "5.10.120-tegra\n", 0, "", 1, false, "Unable to check kernel modules"},
      {"legacy only", "5.10.120-tegra\n", 0, "x_tables 1 0\nxt_conntrack 1 0\n", 0, false,
       "Legacy iptables modules loaded - nftables recommended for Tegra devices"},
      {"both, conntrack", "5.10.120-tegra\n", 0, "xt_conntrack 1 0\nnf_tables 1 0\n", 0, false,
       "Conflicting kernel modules detected - investigate nftables/iptables compatibility"},
      {"both, neither", "5.10.120-tegra\n", 0, "x_tables 1 0\nnf_tables 1 0\n", 0, false,
       "Both iptables and nftables modules loaded - may cause conflicts on Tegra"},
      {"no nftables", "5.10.120-tegra\n", 0, "ip_tables 1 0\n", 0, false,
       "nftables kernel modules not loaded - may need to load nf_tables module"},
      {"nftables only", "5.10.120-tegra\n", 0, "nf_tables 1 0\n", 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the answers and calls of the case before, so that no case is judged by leftovers.
    runner_->clear();
    runner_->OnOutput({"uname", "-r"}, c.uname, c.uname_exit);
    runner_->OnOutput({"lsmod"}, c.lsmod, c.lsmod_exit);
    const auto v = CheckTegraModules();
    EXPECT_EQ(v.ok, c.ok);
    EXPECT_EQ(v.advice, c.advice);
  }
  runner_->clear();
  runner_->OnOutput({"uname", "-r"}, "6.1.0\n");
  (void)CheckTegraModules();
  // The full list of calls is compared, so any extra command on another kernel would fail the
  // test.
  EXPECT_EQ(runner_->call_texts(), std::vector<std::string>{"uname -r"}) << "no lsmod on other kernels";
}

TEST(DiagnosisSteps, PortsCover) {
  struct Case {
    const char* list;
    int port;
    bool covered;
  };
  // An entry counts only with the exact ending "/udp": a bare "51820" and "51820/UDP" do not. In
  // 51000-51819 the upper end falls one short of 51820. A range with an end that is not a number
  // covers nothing, and extra spaces or a final newline between entries do no harm.
  const Case cases[] = {
      {"51820/udp", 51820, true},      {"22/tcp 51820/tcp", 51820, false}, {"51000-52000/udp", 51820, true},
      {"51000-51819/udp", 51820, false}, {"51820-x/udp", 51820, false},    {"x-51830/udp", 51820, false},
      {"", 51820, false},              {"51820", 51820, false},           {"51820/UDP", 51820, false},
      {"22/tcp  51820/udp\n", 51820, true},
  };
  for (const auto& c : cases) EXPECT_EQ(portsCover(c.list, c.port), c.covered) << c.list;
}

// Chains a and b lead to each other, b also jumps to a chain that does not exist, and nothing
// leads to "unused". A walk that did not remember the chains it had visited would never end here.
constexpr std::string_view kCycleTable = R"(table inet t {
	chain input {
		type filter hook input priority filter; policy drop;
		tcp dport 22 accept
		jump a
		counter
	}
	chain a {
		jump b
		udp dport { 22, 51820 } accept
	}
	chain b {
		goto a
		iifname "pwg0" accept
		jump missing
	}
	chain unused {
		udp dport 9 accept
	}
})";

// A chain's lines are placed directly after the line that jumps to it. From "jump a" the text goes
// into a, at "jump b" into b, where "goto a" adds nothing because a was already visited. Then come
// the rest of b, the port rule of a, and last "counter" from input. The indentation is gone, and
// "jump missing" stays as a line without adding anything.
TEST(DiagnosisSteps, ReachableTextFollowsJumpsOnceEach) {
  EXPECT_EQ(reachableText(kCycleTable, "input"),
            "type filter hook input priority filter; policy drop;\ntcp dport 22 accept\njump a\njump b\ngoto a\n"
            "iifname \"pwg0\" accept\njump missing\nudp dport { 22, 51820 } accept\ncounter");
  // An unknown starting chain gives an empty text instead of an error, and an empty text accepts
  // nothing.
  EXPECT_EQ(reachableText(kCycleTable, "nosuch"), "");
  const std::string text = reachableText(kCycleTable, "input");
  EXPECT_TRUE(acceptsPort(text, 51820));
  EXPECT_TRUE(acceptsPort(text, 22));
  EXPECT_FALSE(acceptsPort(text, 9)) << "the unused chain is not reached";
  EXPECT_TRUE(acceptsIface(text, "pwg0"));
  // "pwg" is only the beginning of "pwg0"; the name has to match as a whole.
  EXPECT_FALSE(acceptsIface(text, "pwg"));
}

// Each refused line differs from an accepted one in a single point: the number, the verdict, the
// direction or the interface.
TEST(DiagnosisSteps, PortAndInterfaceMatches) {
  EXPECT_FALSE(acceptsPort("udp dport 518200 accept", 51820)) << "a longer number";
  // Together with the reverse case further down, this shows that the number is compared whole:
  // 1820 is not 51820, and 51820 does not contain a match for 1820.
  EXPECT_FALSE(acceptsPort("udp dport 1820 accept", 51820));
  EXPECT_FALSE(acceptsPort("udp dport 51820 drop", 51820));
  EXPECT_FALSE(acceptsPort("udp sport 51820 accept", 51820));
  // Other words may stand between the port and the verdict, as nft prints them when a rule has a
  // counter.
  EXPECT_TRUE(acceptsPort("udp dport 51820 counter accept", 51820));
  EXPECT_FALSE(acceptsPort("udp dport 51820 accept", 1820));
  EXPECT_TRUE(acceptsIfaceDir("iifname \"pwg0\" accept", "iifname", "pwg0"));
  EXPECT_FALSE(acceptsIfaceDir("oifname \"pwg0\" accept", "iifname", "pwg0"));
  EXPECT_TRUE(acceptsAnyEstablished("ct state established,related accept"));
  // An established rule tied to eth0 lets no replies through for the tunnel, so only one without
  // an interface counts for all.
  EXPECT_FALSE(acceptsAnyEstablished("iifname \"eth0\" ct state established,related accept"));
  EXPECT_TRUE(isUFW("chain ufw-user-input {"));
  EXPECT_TRUE(isUFW("chain ufw6-user-input {"));
  EXPECT_FALSE(isUFW("chain input {"));
}

TEST(DiagnosisSteps, NamesPassedToNft) {
  for (const char* ok : {"filter", "DOCKER-USER", "ufw-user-input", "k8s.io", "a_b/c"}) EXPECT_TRUE(NftPlainName(ok)) << ok;
  // Each of these would change how nft reads its command line: a leading dash looks like an
  // option, and a semicolon, space, quote, brace or newline ends or splits the word.
  for (const char* bad : {"", "-x", "x;flush ruleset", "x y", "x\"", "x{", "x\n"}) EXPECT_FALSE(NftPlainName(bad)) << bad;
  for (const char* f : {"ip", "ip6", "inet", "arp", "bridge", "netdev"}) EXPECT_TRUE(NftFamily(f)) << f;
  EXPECT_FALSE(NftFamily("ip;"));
  EXPECT_FALSE(NftFamily(""));
}

TEST(DiagnosisSteps, LegacyForward) {
  struct Case {
    const char* name;
    const char* rules;
    bool block;
    bool in_ok, reply_ok, docker, ufw;
  };
  // Flags left out at the end of a row are false. The accept rules count in whatever chain they
  // stand, such as X, and no jump to it is needed. When both directions are accepted there is no
  // block in spite of the DROP policy, and "pwg01" must not pass for "pwg0".
  const Case cases[] = {
      {"accept policy", "-P FORWARD ACCEPT\n", false},
      {"drop, nothing", "-P FORWARD DROP\n", true, false, false},
      {"drop, docker",
       "-P FORWARD DROP\n-N DOCKER-USER\n-A FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n", true,
       false, true, true},
      {"drop, ufw, in", "-P FORWARD DROP\n-N ufw-user-forward\n-A ufw-user-forward -i pwg0 -j ACCEPT\n", true, true,
       false, false, true},
      {"drop, both", "-P FORWARD DROP\n-A X -i pwg0 -j ACCEPT\n-A X -o pwg0 -j ACCEPT\n", false},
      {"other interface", "-P FORWARD DROP\n-A X -i pwg01 -j ACCEPT\n", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardBlock b;
    // The result has to be right before the fields are read, because `b` describes a block only
    // when the function returns true.
    ASSERT_EQ(analyzeLegacyForward(c.rules, "pwg0", b), c.block);
    if (!c.block) continue;
    EXPECT_TRUE(b.Legacy);
    EXPECT_EQ(b.Table, "filter");
    EXPECT_EQ(b.Chain, "FORWARD");
    EXPECT_EQ(b.InOK, c.in_ok);
    EXPECT_EQ(b.ReplyOK, c.reply_ok);
    EXPECT_EQ(b.Docker, c.docker);
    EXPECT_EQ(b.UFW, c.ufw);
  }
}

TEST(DiagnosisSteps, RulesetChains) {
  // Each array element is an object with one key, and only those with "chain" are taken, so four
  // elements and more give two chains here. The second is a regular chain without hook or policy,
  // which is valid and leaves those strings empty.
  auto chains = ParseRulesetChains(
      R"({"nftables": [{"metainfo": {"version": "1"}}, {"table": {"family": "ip", "name": "t"}},
         {"chain": {"family": "ip", "table": "t", "name": "input", "hook": "input", "policy": "drop"}},
         {"chain": {"family": "inet", "table": "u", "name": "plain"}},
         {"rule": {"chain": "input"}}]})");
  ASSERT_TRUE(chains);
  ASSERT_EQ(chains->size(), 2u);
  EXPECT_EQ((*chains)[0].policy, "drop");
  EXPECT_EQ((*chains)[1].hook, "");
  // Cut-off JSON and a valid document of the wrong shape are both errors, so neither can be
  // mistaken for a host without chains.
  EXPECT_FALSE(ParseRulesetChains("{"));
  EXPECT_FALSE(ParseRulesetChains("[]"));
}

// The structs are filled by position, so a new or moved field in the middle would silently shift
// the flags. Names come first, then the flags in the order the header declares them.
TEST(DiagnosisSteps, Descriptions) {
  // With nothing to complain about, only the prefix remains.
  EXPECT_EQ((Firewalld{"trusted", "public", true, true}).String(), "firewalld: ");
  EXPECT_EQ((Firewalld{"public", "home", false, false}).String(),
            "firewalld: the wg interface is in zone public, not trusted; zone home does not open the udp port");
  EXPECT_EQ((InputBlock{"inet", "filter", "input", false, true, true}).String(),
            "inet filter input (ufw): policy drop, no accept for udp port");
  EXPECT_EQ((InputBlock{"ip", "t", "c", false, false, false}).String(),
            "ip t c: policy drop, no accept for udp port or wg interface");
  EXPECT_EQ((ForwardBlock{"ip", "filter", "FORWARD", false, true, true, false, false}).String(),
            "ip filter FORWARD (Docker): policy drop, no accept for traffic from the wg interface");
  // A legacy block has no family, and "iptables-legacy" takes its place in the text.
  EXPECT_EQ((ForwardBlock{"", "filter", "FORWARD", false, false, true, true, true}).String(),
            "iptables-legacy filter FORWARD (ufw): policy drop, no accept for traffic from the wg interface or "
            "replies to it");
}

TEST_F(DoctorTest, Firewalld) {
  // Describes a host where the two zones differ: pwg0 is in trusted, while the default route
  // leaves through eth0 in home. The port is therefore looked up in home. Starting with clear()
  // removes the special answers of earlier steps.
  const auto setup = [&](std::string target, std::string ports) {
    runner_->clear();
    runner_->OnOutput({"firewall-cmd", "--state"}, "running\n");
    runner_->OnOutput({"firewall-cmd", "--get-default-zone"}, "public\n");
    runner_->OnOutput({"firewall-cmd", "--get-zone-of-interface=pwg0"}, "trusted\n");
    runner_->OnOutput({"firewall-cmd", "--get-zone-of-interface=eth0"}, "home\n");
    runner_->OnOutput({"ip", "-4", "route", "show", "default"}, "default via 10.0.0.1 dev eth0 proto dhcp\n");
    runner_->OnOutput({"firewall-cmd", "--zone=home", "--get-target"}, target);
    runner_->OnOutput({"firewall-cmd", "--zone=home", "--list-ports"}, ports);
  };
  setup("default\n", "22/tcp 51820/udp\n");
  auto c = CheckFirewalld(51820, "pwg0");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Running);
  EXPECT_EQ(c->Finding.IfaceZone, "trusted");
  EXPECT_EQ(c->Finding.PortZone, "home");
  EXPECT_TRUE(c->Finding.Trusted);
  EXPECT_TRUE(c->Finding.PortOK);
  EXPECT_EQ(c->Finding.String(), "firewalld: ");

  setup("AcCePt\n", "");
  // A zone whose target is ACCEPT lets the port in even with an empty port list.
  EXPECT_TRUE(CheckFirewalld(51820, "pwg0")->Finding.PortOK) << "target ACCEPT in any case";
  setup("default\n", "51820/tcp\n");
  EXPECT_FALSE(CheckFirewalld(51820, "pwg0")->Finding.PortOK);
  EXPECT_TRUE(CheckFirewalld(0, "pwg0")->Finding.PortOK) << "port 0";

  // An interface without a zone, and no default route: the default zone.
  setup("default\n", "");
  // This answer is "no zone" with exit status 2, and the default route is empty, so both lookups
  // fall back on the default zone. Port 51820 is then found in the range listed for public.
  runner_->OnOutput({"firewall-cmd", "--get-zone-of-interface=pwg0"}, "no zone\n", 2);
  runner_->OnOutput({"ip", "-4", "route", "show", "default"}, "");
  runner_->OnOutput({"firewall-cmd", "--zone=public", "--list-ports"}, "51000-52000/udp");
  c = CheckFirewalld(51820, "pwg0");
  EXPECT_EQ(c->Finding.IfaceZone, "public");
  EXPECT_EQ(c->Finding.PortZone, "public");
  EXPECT_TRUE(c->Finding.PortOK);

  setup("", "");
  runner_->OnOutput({"firewall-cmd", "--get-default-zone"}, "", 1);
  // The state is still "running" here, so a missing default zone must be an error and must not
  // look like a stopped firewalld.
  EXPECT_FALSE(CheckFirewalld(51820, "pwg0")) << "a running firewalld without a default zone";

  runner_->OnOutput({"firewall-cmd", "--state"}, "not running\n", 252);
  c = CheckFirewalld(51820, "pwg0");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Running);
  // Not being able to start firewall-cmd counts the same as a stopped firewalld.
  Fails({"firewall-cmd"});
  EXPECT_FALSE(CheckFirewalld(51820, "pwg0")->Running);
}

TEST(RepairSteps, StaleUFWRules) {
  const std::string status = R"(Status: active

     To                         Action      From
     --                         ------      ----
[ 1] 22/tcp                     ALLOW IN    Anywhere
[ 2] 41000/udp                  ALLOW IN    Anywhere                   # palvenor
[ 3] 51820/udp                  ALLOW IN    Anywhere                   # palvenor
[ 4] 42000/udp                  ALLOW IN    Anywhere                   # other program
[ 5] Anywhere on pwg0           ALLOW IN    Anywhere                   # palvenor
[10] 43000/udp (v6)             ALLOW IN    Anywhere (v6)              # palvenor
[11] 44000/udp                  ALLOW IN    Anywhere                   # palvenorx
)";
  // For 51820 only 2 and 10 are stale: 1 has no comment, 3 is the port in use, 4 has another
  // program's comment, 5 names an interface and not a port, and the comment of 11 is longer than
  // "palvenor". The 10 is read from the brackets and is not the row's position, since ufw deletes
  // by that number. With 41000 in use, rules 2 and 3 change places.
  EXPECT_EQ(staleUFWRules(status, 51820), (std::vector<int>{2, 10}));
  EXPECT_EQ(staleUFWRules(status, 41000), (std::vector<int>{3, 10}));
}

TEST(RepairSteps, StaleNftRules) {
  const std::string listing = R"(table inet filter { # handle 4
	chain input { # handle 1
		type filter hook input priority filter; policy drop;
		udp dport 41000 accept comment "palvenor" # handle 7
		udp dport 51820 accept comment "palvenor" # handle 8
		udp dport 42000 accept # handle 9
	}
	chain other { # handle 2
		udp dport 43000 accept comment "palvenor" # handle 11
	}
}
table ip t2 { # handle 5
	chain c { # handle 1
		udp dport 44000 accept comment "palvenor" # handle 3
	}
}
)";
  // The family, table and chain come from the enclosing lines, since a handle is unique only
  // within its table. Handle 8 is the port in use and 9 lacks the comment. The handles on the
  // table and chain lines are not taken for rules.
  EXPECT_EQ(staleNftRules(listing, 51820), (std::vector<nftRuleRef>{{"inet", "filter", "input", "7"},
                                                                     {"inet", "filter", "other", "11"},
                                                                     {"ip", "t2", "c", "3"}}));
}

TEST_F(DoctorTest, IptablesEnsureTestsBeforeInserting) {
  ForwardBlock b{.InOK = false, .ReplyOK = false};
  // Neither rule present: the reply rule first, so the -i rule ends on top.
  runner_->OnOutput({"iptables", "-w", "5", "-C"}, "", 1);
  // Each rule is first looked for with -C, whose exit status 1 means absent here, and only then
  // inserted. As -I puts a rule at the top, the one inserted last stands first. The -w 5 lets
  // iptables wait up to five seconds for its lock when another program holds it.
  ASSERT_TRUE(iptablesEnsure("iptables", "DOCKER-USER", "pwg0", b));
  const std::vector<std::string> want = {
      "iptables -w 5 -C DOCKER-USER -o pwg0 -m conntrack --ctstate RELATED,ESTABLISHED -m comment --comment "
      "palvenor -j ACCEPT",
      "iptables -w 5 -I DOCKER-USER -o pwg0 -m conntrack --ctstate RELATED,ESTABLISHED -m comment --comment "
      "palvenor -j ACCEPT",
      "iptables -w 5 -C DOCKER-USER -i pwg0 -m comment --comment palvenor -j ACCEPT",
      "iptables -w 5 -I DOCKER-USER -i pwg0 -m comment --comment palvenor -j ACCEPT"};
  EXPECT_EQ(runner_->call_texts(), want);

  // Present: nothing inserted.
  runner_->clear();
  ASSERT_TRUE(iptablesEnsure("iptables", "DOCKER-USER", "pwg0", b));
  // With the answers cleared, -C succeeds by default, so both rules count as present and the two
  // calls are the two tests.
  EXPECT_EQ(runner_->call_texts().size(), 2u);

  // A failed insertion stops the block.
  runner_->clear();
  runner_->OnOutput({"iptables-legacy", "-w", "5", "-C"}, "", 1);
  runner_->OnOutput({"iptables-legacy", "-w", "5", "-I"}, "iptables: No chain/target/match by that name.\n", 1);
  auto st = iptablesEnsure("iptables-legacy", "FORWARD", "pwg0", ForwardBlock{.InOK = false, .ReplyOK = false});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 1: iptables: No chain/target/match by that name.");
  // The calls are the test and the failed insertion of the reply rule; the -i rule is not tried
  // any more. The error text carries the tool's message without its final newline.
  EXPECT_EQ(runner_->call_texts().size(), 2u);
}

TEST_F(DoctorTest, RepairRefusesAnInterfaceNameThatIsNotOne) {
  FirewalldMemory firewalld;
  // The name contains a space, and 70000 is above 65535, the highest port. Both must be refused
  // before any command runs, even a question, which the empty call list shows.
  EXPECT_TRUE(RepairForeignFirewalls(51820, "pwg0 --flush", true, firewalld).empty());
  EXPECT_TRUE(RepairForeignFirewalls(70000, "pwg0", true, firewalld).empty());
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(DoctorTest, NftInsertRefusesUnusualNamesAndSkipsAPresentRule) {
  // The semicolon in the table name would start a second nft command, so the name is refused
  // before nft is called.
  auto st = nftInsert("inet", "filter; flush ruleset", "input", {"udp", "dport", "1", "accept"});
  EXPECT_FALSE(st);
  EXPECT_TRUE(runner_->calls().empty());
  Install("nft");
  const std::string nft = bin_.file("nft");
  runner_->OnOutput({nft, "list", "chain"},
                    "table inet filter {\n\tchain input {\n\t\tudp dport 51820 accept comment \"palvenor\"\n\t}\n}\n");
  // The rule is given without a comment, but the search finds it in the listing with the
  // "palvenor" comment, so the listing stays the only call.
  ASSERT_TRUE(nftInsert("inet", "filter", "input", {"udp", "dport", "51820", "accept"}));
  EXPECT_EQ(runner_->call_texts(), std::vector<std::string>{nft + " list chain inet filter input"});
  ASSERT_TRUE(nftInsert("inet", "filter", "input", {"iifname", "pwg0", "accept"}));
  // `insert` puts the rule at the start of the chain, ahead of any drop already there. The comment
  // is added by nftInsert itself, and it is the mark staleNftRules later goes by.
  EXPECT_EQ(runner_->call_texts().back(), nft + " insert rule inet filter input iifname pwg0 accept comment \"palvenor\"");
}

}  // namespace
}  // namespace palvenor::doctor
