#include "intern/firewall/ipv6_blocks.h"

#include <gtest/gtest.h>

#include <memory>

#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor::firewall {
namespace {

const std::vector<std::string> kList = {"ip", "-6", "route", "show", "table", "main", "proto", "78", "type",
                                        "unreachable"};

class IPv6BlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::make_shared<system::RecordingRunner>();
    system::SetRunner(runner_);
    SetIPv6DisableFileForTesting(dir_.path() + "/disable_ipv6");
    testutil::WriteFile(dir_.path() + "/disable_ipv6", "0\n");
  }
  void TearDown() override {
    system::SetRunner(nullptr);
    SetIPv6DisableFileForTesting("");
  }
  void Fail(std::vector<std::string> prefix, std::string err) {
    runner_->On(std::move(prefix), [err](const system::Command&) -> Result<system::CommandResult> {
      system::CommandResult r;
      r.exit_code = 2;
      r.err = err;
      return r;
    });
  }
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    for (const auto& c : runner_->call_texts()) {
      if (!c.starts_with("ip -6 route show")) out.push_back(c);
    }
    return out;
  }

  testutil::TempDir dir_;
  std::shared_ptr<system::RecordingRunner> runner_;
};

TEST_F(IPv6BlocksTest, ListTakesThePrefixField) {
  runner_->OnOutput(kList,
                    "unreachable 2606:4700::/48 dev lo proto 78 metric 1024 pref medium\n"
                    "\n"
                    "unreachable fd00::5 dev lo proto 78 metric 1024 pref medium\n"
                    "2001:db8::/64 dev lo proto 78\n");
  auto got = ListIPv6Blocks();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"2606:4700::/48", "fd00::5", "2001:db8::/64"}));
}

TEST_F(IPv6BlocksTest, ListFailureIsWrapped) {
  Fail(kList, "RTNETLINK answers: Operation not permitted");
  auto got = ListIPv6Blocks();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "list IPv6 blocks: exit status 2");
  // The failed listing stops a reconciliation before any change.
  auto st = SetIPv6Blocks({"2001:db8::/48"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "list IPv6 blocks: exit status 2");
  EXPECT_TRUE(Changes().empty());
}

TEST_F(IPv6BlocksTest, ReconcilesAsNetworks) {
  runner_->OnOutput(kList,
                    "unreachable 2606:4700::/48 dev lo proto 78 metric 1024 pref medium\n"
                    "unreachable fd00::5 dev lo proto 78 metric 1024 pref medium\n");
  // fd00::5/128 is the listed "fd00::5"; 2a00:1450:4001:1::/48 is written
  // with host bits and goes to the command masked.
  ASSERT_TRUE(SetIPv6Blocks({"fd00::5/128", "2a00:1450:4001:1::/48", "2a00:1450:4001::/48"}));
  EXPECT_EQ(Changes(), (std::vector<std::string>{"ip -6 route replace unreachable 2a00:1450:4001::/48 proto 78",
                                                 "ip -6 route del unreachable 2606:4700::/48 proto 78"}));
}

TEST_F(IPv6BlocksTest, EmptyListRemovesEveryBlock) {
  runner_->OnOutput(kList, "unreachable 2606:4700::/48 dev lo proto 78\nunreachable fd00::5 dev lo proto 78\n");
  ASSERT_TRUE(SetIPv6Blocks({}));
  EXPECT_EQ(Changes(), (std::vector<std::string>{"ip -6 route del unreachable 2606:4700::/48 proto 78",
                                                 "ip -6 route del unreachable fd00::5/128 proto 78"}));
}

TEST_F(IPv6BlocksTest, IPv6OffOrMissingDoesNothing) {
  runner_->OnOutput(kList, "unreachable 2606:4700::/48 dev lo proto 78\n");
  for (const char* content : {" 1\n", ""}) {
    runner_->clear();
    if (*content != '\0') {
      testutil::WriteFile(dir_.path() + "/disable_ipv6", content);
    } else {
      SetIPv6DisableFileForTesting(dir_.path() + "/missing");
    }
    EXPECT_TRUE(SetIPv6Blocks({}));
    EXPECT_TRUE(runner_->call_texts().empty());
  }
}

TEST_F(IPv6BlocksTest, FailuresAreJoinedAndEveryChangeIsTried) {
  runner_->OnOutput(kList, "unreachable 2606:4700::/48 dev lo proto 78\n");
  Fail({"ip", "-6", "route", "replace"}, "Error: Nexthop has invalid gateway.\n");
  Fail({"ip", "-6", "route", "del"}, "RTNETLINK answers: No such process\n");
  auto st = SetIPv6Blocks({"2001:db8:1::/48", "not-a-prefix", "10.0.0.0/8", "2001:db8:2::/48"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "add 2001:db8:1::/48: Error: Nexthop has invalid gateway.; add not-a-prefix: invalid IPv6 prefix; "
            "add 10.0.0.0/8: invalid IPv6 prefix; add 2001:db8:2::/48: Error: Nexthop has invalid gateway.; "
            "del 2606:4700::/48: RTNETLINK answers: No such process");
  EXPECT_EQ(Changes().size(), 3u);
}

}  // namespace
}  // namespace palvenor::firewall
