// The nft primitives against a recording runner: which commands they run,
// how they read the answers, and the wait for a slow nft.
#include "intern/firewall/nft.h"

#include <gtest/gtest.h>

#include "intern/common/clock.h"
#include "intern/logging/logging.h"
#include "intern/system/runner.h"

namespace palvenor::firewall {
namespace {

using Texts = std::vector<std::string>;

// One inet table stands among the ip tables, and one name extends "palvenor_forward" by a letter,
// so both the family and the whole name must be compared.
constexpr std::string_view kTables =
    "table ip palvenor_forwards\n"
    "table inet palvenor_filter\n"
    "table ip other\n";

// "input" appears here as the hook and as the start of "inputs", but no chain bears that name, so
// a plain text search would find a chain that is not there.
constexpr std::string_view kOtherTable =
    "table ip other {\n"
    "\tchain inputs {\n"
    "\t\ttype filter hook input priority filter; policy accept;\n"
    "\t}\n"
    "}\n";

// The runner answers by leading arguments and records each command. Commands without a scripted
// answer, such as `nft add rule`, are expected to succeed, and a later script for the same
// arguments replaces the one from SetUp.
class NftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::make_shared<system::RecordingRunner>();
    runner_->OnOutput({"nft", "list", "tables"}, std::string(kTables));
    runner_->OnOutput({"nft", "list", "table", "ip", "other"}, std::string(kOtherTable));
    logging::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The sink captures this fixture, and sink and clock are process-wide, so both are taken out
  // before the fixture is destroyed.
  void TearDown() override {
    logging::SetSink(nullptr);
    SetClock(nullptr);
  }
  // The primitives over this test's runner (and sleep).
  Nft nft() const { return Nft({.runner = runner_, .sleep = sleep_}); }
  std::shared_ptr<system::RecordingRunner> runner_;
  // Copied into each Nft that nft() builds, so a test must set it before calling nft().
  std::function<void(std::chrono::milliseconds)> sleep_;
  std::vector<std::string> lines_;
};

TEST_F(NftTest, ExistenceTestsMatchWholeNamesOfFamilyIp) {
  // "palvenor_forwards" is not "palvenor_forward"; an inet table is not ours.
  EXPECT_FALSE(nft().TableExists("palvenor_forward"));
  EXPECT_FALSE(nft().TableExists("palvenor_filter"));
  EXPECT_TRUE(nft().TableExists("palvenor_forwards"));
  EXPECT_TRUE(nft().TableExists("other"));
  EXPECT_FALSE(nft().ChainExists("other", "input"));
  EXPECT_TRUE(nft().ChainExists("other", "inputs"));
  EXPECT_FALSE(nft().ChainExists("palvenor_filter", "input"));
}

TEST_F(NftTest, ChangesOnMissingObjectsRunOnlyTheListings) {
  auto st = nft().AddRule("other", "input", R"(iif "lo" accept)");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "chain other.input does not exist");
  EXPECT_TRUE(nft().FlushChain("palvenor_nat", "forwards"));
  EXPECT_TRUE(nft().DeleteTable("palvenor_forward"));
  // AddRule needs two listings, the tables and then the chains of "other". FlushChain stops after
  // the first because "palvenor_nat" is missing, and DeleteTable needs just that one, which makes
  // four runs and no change command.
  EXPECT_EQ(runner_->call_texts(), (Texts{"nft list tables", "nft list table ip other", "nft list tables",
                                          "nft list tables"}));
}

TEST_F(NftTest, ChangesRunPlainNftArgumentVectors) {
  ASSERT_TRUE(nft().AddRule("other", "inputs", R"(iifname "pwg0" accept)"));
  ASSERT_TRUE(nft().FlushChain("other", "inputs"));
  ASSERT_TRUE(nft().DeleteTable("other"));
  nft().CreateChain("other", "forwards", "");
  auto calls = runner_->calls();
  // Looks for a whole argument vector at any position, since the existence listings are recorded
  // between the changes.
  auto has = [&](const Texts& argv) { return std::find(calls.begin(), calls.end(), argv) != calls.end(); };
  // The rule is one argument with its quotes kept, because no shell stands between to strip them.
  EXPECT_TRUE(has({"nft", "add", "rule", "ip", "other", "inputs", R"(iifname "pwg0" accept)"}));
  EXPECT_TRUE(has({"nft", "flush", "chain", "ip", "other", "inputs"}));
  EXPECT_TRUE(has({"nft", "delete", "table", "ip", "other"}));
  EXPECT_TRUE(has({"nft", "add", "chain", "ip", "other", "forwards", "{  }"}));
}

TEST_F(NftTest, FailuresCarryTheRunErrorAndOutput) {
  // The listings from SetUp still succeed, so both primitives get past their existence test and
  // fail at the change itself.
  runner_->OnOutput({"nft", "flush"}, "", 1);
  runner_->OnOutput({"nft", "delete"}, "", 1);
  runner_->On({"nft", "add", "set"}, [](const system::Command& c) -> Result<system::CommandResult> {
    system::CommandResult r;
    r.exit_code = 1;
    // argv[5] is the set name in `nft add set ip other old`. The exit status is 1 for both sets,
    // so the "File exists" text is what tells an existing set from a real failure.
    r.err = c.argv[5] == "old" ? "Error: Could not process rule: File exists" : "Error: No such file or directory";
    return r;
  });
  EXPECT_EQ(nft().FlushChain("other", "inputs").error().text(), "failed to flush chain other.inputs: exit status 1");
  EXPECT_EQ(nft().DeleteTable("other").error().text(), "failed to delete table other: exit status 1");
  EXPECT_TRUE(nft().CreateSet("other", "old", "ipv4_addr"));
  EXPECT_EQ(nft().CreateSet("other", "new", "ipv4_addr").error().text(),
            "failed to create set new in table other: exit status 1: Error: No such file or directory");
  EXPECT_EQ(runner_->calls().back(), (Texts{"nft", "add", "set", "ip", "other", "new", "{ type ipv4_addr; }"}));
}

TEST_F(NftTest, AtomicBatchIsOneRunFedOnStandardInput) {
  std::vector<std::optional<std::string>> inputs;
  runner_->On({"nft", "-f", "-"}, [&](const system::Command& c) -> Result<system::CommandResult> {
    inputs.push_back(c.input);
    return system::CommandResult{};
  });
  // Has to come before the other batches, because the check for an empty call record holds only
  // while nothing has run.
  EXPECT_TRUE(nft().InstallNFTRulesAtomic({}));
  EXPECT_TRUE(runner_->calls().empty());
  ASSERT_TRUE(nft().InstallNFTRulesAtomic(ReplaceSetStatements("palvenor_nat", "vdev_targets", {"10.1.0.5", "10.1.0.6"})));
  ASSERT_TRUE(nft().InstallNFTRulesAtomic(ReplaceSetStatements("palvenor_nat", "vdev_targets", {})));
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(*inputs[0],
            "flush set ip palvenor_nat vdev_targets\n"
            "add element ip palvenor_nat vdev_targets { 10.1.0.5,10.1.0.6 }\n");
  // Without members the batch is the flush alone, which leaves the set empty.
  EXPECT_EQ(*inputs[1], "flush set ip palvenor_nat vdev_targets\n");

  // A member that could end the statement never reaches nft.
  EXPECT_EQ(ReplaceSetStatements("palvenor_filter", "acl_device_ips",
                                 {"100.64.0.5", "100.64.0.6\nadd table ip evil", "100.64.0.7 } ; add table ip evil",
                                  "100.64.0.8/32", "0.0.0.0/0", "40001", "-1", ""}),
            (Texts{"flush set ip palvenor_filter acl_device_ips",
                   "add element ip palvenor_filter acl_device_ips { 100.64.0.5,100.64.0.8,40001 }"}));
  ASSERT_GE(lines_.size(), 5u);
  EXPECT_NE(lines_[0].find("[W] firewall - skipping member \"100.64.0.6\\nadd table ip evil\" of set acl_device_ips"),
            std::string::npos)
      << lines_[0];
  lines_.clear();

  runner_->OnOutput({"nft", "-f", "-"}, "Error: syntax error", 1);
  EXPECT_FALSE(nft().InstallNFTRulesAtomic({"add table ip x"}));
  ASSERT_FALSE(lines_.empty());
  EXPECT_NE(lines_.back().find("[E] firewall - Atomic nft failed: exit status 1, output: Error: syntax error"),
            std::string::npos)
      << lines_.back();
}

// nft that answers only from a given time on; the sleep seam moves a fake
// clock, so the wait costs no real time.
struct WaitCase {
  const char* name;
  bool installed;
  int ready_after_ms;  // -1: never
  const char* error;   // "" for success
  int list_runs;
};

// NftTest already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class NftWaitTest : public NftTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(NftWaitTest, WaitsOnTheProcessClock) {
  const WaitCase& c = GetParam();
  auto clock = std::make_shared<FakeClock>(Time::FromUnix(1'800'000'000));
  SetClock(clock);
  // Each pause moves the fake time on. Without this the clock would stand still and the "never"
  // case would not reach its limit.
  sleep_ = [clock](std::chrono::milliseconds d) { clock->Advance(d); };
  const Time start = clock->Now();
  runner_->OnOutput({"nft", "--version"}, "nftables v1.0.6", c.installed ? 0 : 127);
  runner_->On({"nft", "list", "tables"}, [&](const system::Command&) -> Result<system::CommandResult> {
    system::CommandResult r;
    bool ready = c.ready_after_ms >= 0 && clock->Now().Sub(start) >= std::chrono::milliseconds(c.ready_after_ms);
    r.exit_code = ready ? 0 : 1;
    if (!ready) r.err = "netlink: Error: cache initialization failed";
    return r;
  });
  auto st = nft().WaitForNftablesReady();
  if (std::string(c.error).empty()) {
    EXPECT_TRUE(st) << st.error().text();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
  int runs = 0;
  for (const auto& t : runner_->call_texts()) runs += t == "nft list tables";
  EXPECT_EQ(runs, c.list_runs);
}

// Tries fall at 0, 200, 400 ms and so on. Ready at 3000 ms means 3000 / 200 + 1 = 16 runs; never
// ready means 5000 / 200 + 1 = 26, as the try at 5000 ms still counts. Without nft the wait ends
// before the first listing.
INSTANTIATE_TEST_SUITE_P(
    Cases, NftWaitTest,
    ::testing::Values(WaitCase{"at_once", true, 0, "", 1}, WaitCase{"after_3s", true, 3000, "", 16},
                      WaitCase{"never", true, -1,
                               "nftables not responsive after 5 seconds: exit status 1 - netlink: Error: cache "
                               "initialization failed",
                               26},
                      WaitCase{"not_installed", false, 0, "nftables is not installed", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palvenor::firewall
