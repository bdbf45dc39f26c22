// The legacy back end's commands, against a recording runner: which nft rule
// texts become which iptables commands, and that a rule found with -C is
// not added again.
#include "intern/firewall/iptables_legacy.h"

#include <gtest/gtest.h>

#include "intern/system/runner.h"

namespace palvenor::firewall {
namespace {

// The configuration's Wireguard.Network, handed to each rule.
constexpr std::string_view kMesh = "100.64.0.0/10";

// Each test starts with a fresh recorder installed as the process-wide runner, so the functions
// under test need no extra argument and start no real iptables.
class IptablesLegacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::make_shared<system::RecordingRunner>();
    system::SetRunner(runner_);
  }
  // The runner is global state: without this reset, the next test in the process would still talk
  // to this fixture's recorder.
  void TearDown() override { system::SetRunner(nullptr); }
  // Every -C answers "absent".
  void NothingPresent() {
    // Answers are matched by the leading arguments, so one entry covers every -C in that table.
    // iptables -C exits with 1 when the rule is absent, which is what makes the code go on to add
    // it.
    runner_->OnOutput({"iptables", "-w", "5", "-t", "nat", "-C"}, "", 1);
    runner_->OnOutput({"iptables", "-w", "5", "-t", "filter", "-C"}, "", 1);
  }

  std::shared_ptr<system::RecordingRunner> runner_;
};

TEST_F(IptablesLegacyTest, TableNamesAnsweredWithoutACommand) {
  // "nat" and "my_forwarder" lack the palvenor_ prefix and still count as existing, so the answer
  // is not a plain comparison with the agent's own table names.
  for (const char* yes : {"palvenor_nat", "palvenor_filter", "palvenor_forward", "nat", "my_forwarder"}) {
    EXPECT_TRUE(TableExistsIPTables(yes)) << yes;
  }
  EXPECT_FALSE(TableExistsIPTables("palvenor_raw"));
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(IptablesLegacyTest, PortForwardBecomesDNATAcceptsAndMasquerade) {
  NothingPresent();
  ASSERT_TRUE(AddRuleIPTables("palvenor_nat", "forwards", "tcp dport { 8080 } counter dnat to 192.168.1.20:80", kMesh));
  std::vector<std::string> adds;
  // Keeps the changing commands. The blanks around -C make it match the flag and not part of
  // another word.
  for (const auto& c : runner_->call_texts()) {
    if (c.find(" -C ") == std::string::npos) adds.push_back(c);
  }
  // The DNAT matches the outside port 8080, while the other rules use port 80, because FORWARD and
  // POSTROUTING see the packet after its destination was rewritten. Replies are matched by --sport
  // 80 and without NEW, so the target cannot open connections through that rule. The masquerade
  // source is kMesh. "counter" leaves no trace in the commands.
  EXPECT_EQ(adds, (std::vector<std::string>{
                      "iptables -w 5 -t nat -A forwards -p tcp --dport 8080 -j DNAT --to-destination 192.168.1.20:80",
                      "iptables -w 5 -t filter -I FORWARD 1 -d 192.168.1.20 -p tcp --dport 80 -m state --state "
                      "NEW,ESTABLISHED,RELATED -j ACCEPT",
                      "iptables -w 5 -t filter -I FORWARD 1 -s 192.168.1.20 -p tcp --sport 80 -m state --state "
                      "ESTABLISHED,RELATED -j ACCEPT",
                      "iptables -w 5 -t nat -A POSTROUTING -s 100.64.0.0/10 -d 192.168.1.20 -p tcp --dport 80 -j "
                      "MASQUERADE"}));

  // All present: only the tests run.
  runner_->clear();
  // clear() also dropped the "absent" answers, so each -C now succeeds, which means the rule is
  // there.
  ASSERT_TRUE(AddRuleIPTables("palvenor_nat", "forwards", "tcp dport { 8080 } dnat to 192.168.1.20:80", kMesh));
  for (const auto& c : runner_->call_texts()) EXPECT_NE(c.find(" -C "), std::string::npos) << c;
}

TEST_F(IptablesLegacyTest, FailedDNATIsReturnedAndEndsTheForward) {
  NothingPresent();
  // The nat -C still reports "absent", so the DNAT is attempted and this answer makes it fail; the
  // accepts and the masquerade must then not be tried.
  runner_->OnOutput({"iptables", "-w", "5", "-t", "nat", "-A"}, "iptables: No chain/target/match by that name.\n", 1);
  auto st = AddRuleIPTables("palvenor_nat", "forwards", "udp dport { 5000 } dnat to 10.0.0.9:5001", kMesh);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 1");
  EXPECT_EQ(runner_->call_texts().size(), 2u) << "the test and the DNAT only";
}

TEST_F(IptablesLegacyTest, OtherRuleTexts) {
  NothingPresent();
  struct Case {
    const char* rule;
    std::vector<std::string> adds;
  };
  // An empty adds list means that the text is skipped without a command, yet the call still
  // reports success: a set reference, text after the jump target, an octet of 300 or a protocol
  // word other than tcp or udp all end that way.
  const Case cases[] = {
      {"ip saddr 10.1.0.0/16 oifname != \"pwg0\" masquerade",
       {"iptables -w 5 -t nat -A postrouting -s 10.1.0.0/16 ! -o lo -j MASQUERADE"}},
      {"ip saddr @vdev_targets masquerade", {}},
      {"jump forwards", {"iptables -w 5 -t nat -A prerouting -j forwards"}},
      {"jump forwards; flush ruleset", {}},
      {"iifname \"pwg0\" accept", {}},
      {"tcp dport { 8080 } dnat to 192.168.1.300:80", {}},
      {"meta dport { 8080 } dnat to 192.168.1.3:80", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    runner_->clear();
    // clear() removed the canned answers along with the calls, so they are registered again for
    // each case.
    NothingPresent();
    const std::string chain = std::string(c.rule).find("jump") != std::string::npos ? "prerouting" : "postrouting";
    ASSERT_TRUE(AddRuleIPTables("palvenor_nat", chain, c.rule, kMesh));
    std::vector<std::string> adds;
    for (const auto& t : runner_->call_texts()) {
      if (t.find(" -C ") == std::string::npos) adds.push_back(t);
    }
    EXPECT_EQ(adds, c.adds);
  }
}

}  // namespace
}  // namespace palvenor::firewall
