// Virtual-device NAT against a recording runner that answers as nft with
// the managed tables in place (the real nft runs in the system test).
#include "intern/firewall/vdev_nat.h"

#include "intern/firewall/firewall.h"

#include <gtest/gtest.h>

#include "intern/logging/logging.h"
#include "intern/system/runner.h"

namespace palvenor::firewall {
namespace {

// The nft form of the firewall (not the legacy iptables one).

using Strings = std::vector<std::string>;

TEST(VDevNATHandleTest, ExtractHandle) {
  const std::pair<const char*, const char*> cases[] = {
      {"\t\tip daddr 100.64.0.50 dnat to 192.168.1.50 # handle 17", "17"},
      {"ip daddr 100.64.0.50 dnat to 192.168.1.50 # handle 17\r", "17"},
      {"chain forwards { # handle 3", "3"},
      {"ip daddr 100.64.0.50 dnat to 192.168.1.50", ""},
      {"# handle ", ""},
      {"# handle x12", ""},
      {"# handle 8 # handle 9", "8"},
      {"", ""},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(extractHandle(line), want) << line;
}

// nft with palvenor_nat, its chain forwards holding two DNAT rules of an
// earlier call and one other rule; every write succeeds unless told.
class VDevNATTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_->OnOutput({"nft", "list", "tables"}, "table ip palvenor_nat\n");
    runner_->OnOutput({"nft", "list", "table", "ip", "palvenor_nat"},
                      "table ip palvenor_nat {\n\tset vdev_targets {\n\t\ttype ipv4_addr\n\t}\n\n"
                      "\tchain forwards {\n\t}\n}\n");
    runner_->OnOutput({"nft", "-a", "list", "chain", "ip", "palvenor_nat", "forwards"},
                      "table ip palvenor_nat {\n\tchain forwards { # handle 4\n"
                      "\t\tip daddr 100.64.0.50 dnat to 192.168.1.50 # handle 17\n"
                      "\t\tcounter packets 0 bytes 0 # handle 18\n"
                      "\t\tip daddr 100.64.0.51 dnat to 192.168.1.51 # handle 21");
    runner_->On({"nft", "-f", "-"}, [this](const system::Command& c) {
      batches_.push_back(c.input.value_or(""));
      return Result<system::CommandResult>(system::CommandResult{.exit_code = batch_exit_});
    });
    logging::UpdateSettings("trace", {"firewall"});
    logging::SetSink([this](std::string_view l) {
      std::string s(l.substr(l.find('[')));
      while (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(std::move(s));
    });
  }
  void TearDown() override {
    logging::SetSink(nullptr);
  }
  // The writes among the calls: additions and deletions of rules.
  Strings Writes() const {
    Strings out;
    for (const auto& t : runner_->call_texts()) {
      if (t.starts_with("nft add rule") || t.starts_with("nft delete rule")) out.push_back(t);
    }
    return out;
  }
  bool Logged(std::string_view want) const { return std::find(lines_.begin(), lines_.end(), want) != lines_.end(); }

  std::shared_ptr<system::RecordingRunner> runner_ = std::make_shared<system::RecordingRunner>();
  Firewall fw_{{.runner = runner_}};
  Strings batches_;
  Strings lines_;
  int batch_exit_ = 0;
};

TEST_F(VDevNATTest, SetIsWrittenOnlyWhenItsMembersChange) {
  EXPECT_TRUE(fw_.UpdateVDevTargetsSet({}));
  EXPECT_TRUE(batches_.empty()) << "a first call with no targets runs no batch";
  EXPECT_TRUE(fw_.UpdateVDevTargetsSet({"192.168.1.50", "192.168.1.51"}));
  EXPECT_TRUE(fw_.UpdateVDevTargetsSet({"192.168.1.51", "192.168.1.50"}));
  EXPECT_EQ(batches_, (Strings{"flush set ip palvenor_nat vdev_targets\n"
                               "add element ip palvenor_nat vdev_targets { 192.168.1.50,192.168.1.51 }\n"}))
      << "the same targets in another order are unchanged";
  EXPECT_TRUE(Logged("[T] firewall - vdev_targets unchanged (2 IPs), skipping update"));
  EXPECT_TRUE(fw_.UpdateVDevTargetsSet({}));
  EXPECT_EQ(batches_.back(), "flush set ip palvenor_nat vdev_targets\n") << "shrinking to none flushes";

  // A failed batch keeps the remembered list, so the next call tries again.
  batch_exit_ = 1;
  EXPECT_FALSE(fw_.UpdateVDevTargetsSet({"192.168.1.9"}));
  EXPECT_TRUE(Logged("[E] firewall - Failed to update vdev_targets atomically: exit status 1"));
  batch_exit_ = 0;
  EXPECT_TRUE(fw_.UpdateVDevTargetsSet({"192.168.1.9"}));
  EXPECT_EQ(batches_.size(), 4u);

  // A build makes the set afresh: the same list is written again.
  fw_.ForgetVDevTargets();
  EXPECT_TRUE(fw_.UpdateVDevTargetsSet({"192.168.1.9"}));
  EXPECT_EQ(batches_.size(), 5u);

  // Without the set (no firewall) nothing is written.
  runner_->OnOutput({"nft", "list", "set"}, "Error: No such file or directory", 1);
  EXPECT_FALSE(fw_.UpdateVDevTargetsSet({"192.168.1.10"}));
  EXPECT_EQ(batches_.size(), 5u);
}

TEST_F(VDevNATTest, SyncReplacesEveryDNATRuleAndReportsWhatIsInPlace) {
  const std::vector<VDevNAT> devices = {
      {"cam", "100.64.0.50", "192.168.1.50"},
      {"no-target", "100.64.0.52", ""},
      {"hostile", "100.64.0.53", "192.168.1.53 ; add table ip evil"},
      {"nas", "100.64.0.054", "192.168.1.54"},
      {"twin", "100.64.0.55", "192.168.1.50"},
  };
  VDevNATReport report;
  ASSERT_TRUE(fw_.SyncVDevNAT(devices, &report));
  EXPECT_EQ(report.in_place, (std::vector<bool>{true, false, false, false, true}));
  EXPECT_EQ(batches_, (Strings{"flush set ip palvenor_nat vdev_targets\n"
                               "add element ip palvenor_nat vdev_targets { 192.168.1.50 }\n"}));
  EXPECT_EQ(Writes(), (Strings{"nft delete rule ip palvenor_nat forwards handle 17",
                               "nft delete rule ip palvenor_nat forwards handle 21",
                               "nft add rule ip palvenor_nat forwards ip daddr 100.64.0.50 dnat to 192.168.1.50",
                               "nft add rule ip palvenor_nat forwards ip daddr 100.64.0.55 dnat to 192.168.1.50"}))
      << "deleted by handle, the other rule kept; invalid addresses never reach nft";
  EXPECT_TRUE(Logged("[W] firewall - skipping virtual device \"no-target\": invalid IPv4 address \"\""));
  EXPECT_TRUE(Logged("[W] firewall - skipping virtual device \"nas\": invalid IPv4 address \"100.64.0.054\""));
  EXPECT_TRUE(Logged("[D] firewall - VDev NAT synced: 5 devices"));

  // A rule nft refuses leaves its device out of the report.
  runner_->OnOutput({"nft", "add", "rule", "ip", "palvenor_nat", "forwards", "ip daddr 100.64.0.55 dnat to 192.168.1.50"},
                    "Error: refused", 1);
  ASSERT_TRUE(fw_.SyncVDevNAT({devices[0], devices[4]}, &report));
  EXPECT_EQ(report.in_place, (std::vector<bool>{true, false}));
  EXPECT_TRUE(Logged("[D] firewall - Failed to add VDev DNAT for twin: adding DNAT rule: exit status 1"));

  // A failed set write leaves every device out: their LAN addresses are
  // not in the set the masquerade reads.
  batch_exit_ = 1;
  ASSERT_TRUE(fw_.SyncVDevNAT({{"printer", "100.64.0.60", "192.168.1.60"}}, &report));
  EXPECT_EQ(report.in_place, (std::vector<bool>{false}));
}

TEST_F(VDevNATTest, WithoutTheFirewallNothingIsInPlace) {
  runner_->OnOutput({"nft", "list"}, "Error: No such file or directory", 1);
  runner_->OnOutput({"nft", "-a", "list"}, "Error: No such file or directory", 1);
  VDevNATReport report;
  ASSERT_TRUE(fw_.SyncVDevNAT({{"cam", "100.64.0.50", "192.168.1.50"}}, &report)) << "the call never fails";
  EXPECT_EQ(report.in_place, (std::vector<bool>{false}));
  EXPECT_TRUE(batches_.empty());
  EXPECT_TRUE(Logged(
      "[D] firewall - Failed to add VDev DNAT for cam: adding DNAT rule: chain palvenor_nat.forwards does not exist"));
}

// With the legacy iptables firewall in force there is no NAT for virtual
// devices: nothing runs and no device is in place.
TEST_F(VDevNATTest, LegacyFirewallRunsNothing) {
  Firewall legacy({.runner = runner_, .legacy_firewall = [] { return true; }});
  VDevNATReport report;
  ASSERT_TRUE(legacy.SyncVDevNAT({{"cam", "100.64.0.50", "192.168.1.50"}}, &report));
  EXPECT_EQ(report.in_place, (std::vector<bool>{false}));
  EXPECT_TRUE(runner_->calls().empty());
  EXPECT_TRUE(Logged("[D] firewall - VDev IPTables not implemented"));
}

}  // namespace
}  // namespace palvenor::firewall
