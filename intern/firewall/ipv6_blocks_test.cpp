/*
 * Checks how the IPv6 blocks are listed and reconciled, without touching the kernel. A fake lister
 * supplies the routes that netlink would return, a temporary file stands in for the kernel's IPv6
 * switch, and a recording runner collects the `ip` commands. A test fills routes_ or list_error_
 * first, then calls the code with lister_ and compares the recorded commands or the error text.
 */
#include "intern/firewall/ipv6_blocks.h"

#include <gtest/gtest.h>

#include <memory>

#include <sys/socket.h>

#include "intern/hostnet/route_list.h"
#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor::firewall {
namespace {

// A main-table IPv6 route as the netlink listing returns it.
hostnet::KernelRoute Route(std::string_view dest, uint8_t proto, uint8_t type = hostnet::kRouteUnreachable) {
  hostnet::KernelRoute r;
  // The parse result is dereferenced unchecked, so dest has to be a valid prefix with its length.
  r.dest = *IPPrefix::Parse(dest);
  r.dev = "lo";
  r.table = hostnet::kMainTable;
  r.protocol = proto;
  r.type = type;
  return r;
}

class IPv6BlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::make_shared<system::RecordingRunner>();
    system::SetRunner(runner_);
    disable_file_ = dir_.path() + "/disable_ipv6";
    // "0" means IPv6 is on. The file has to exist, since a missing one counts as a host without
    // IPv6 and SetIPv6Blocks would return before doing anything.
    testutil::WriteFile(dir_.path() + "/disable_ipv6", "0\n");
  }
  void TearDown() override { system::SetRunner(nullptr); }
  // Makes commands that start with prefix exit with 2 and err as their error output. Inside the
  // fixture this name hides palvenor::Fail, which is why lister_ spells out the namespace.
  void Fail(std::vector<std::string> prefix, std::string err) {
    runner_->On(std::move(prefix), [err](const system::Command&) -> Result<system::CommandResult> {
      system::CommandResult r;
      r.exit_code = 2;
      r.err = err;
      return r;
    });
  }
  std::vector<std::string> Changes() { return runner_->call_texts(); }

  testutil::TempDir dir_;
  std::string disable_file_;
  std::shared_ptr<system::RecordingRunner> runner_;
  std::vector<hostnet::KernelRoute> routes_;
  std::string list_error_;
  int listings_ = 0;
  // Reads the fixture's fields when called, not when built, so tests may set routes_ and
  // list_error_ afterwards. A request for another address family comes back as an error, and
  // listings_ shows whether the listing was reached at all.
  const hostnet::RouteLister lister_ = [this](int family) -> Result<std::vector<hostnet::KernelRoute>> {
    ++listings_;
    if (family != AF_INET6) return palvenor::Fail("asked for family " + std::to_string(family));
    if (!list_error_.empty()) return palvenor::Fail(list_error_);
    return routes_;
  };
};

// A route needs both protocol 78 and type unreachable to be listed. The three that pass keep their
// order and take the form `ip` prints: fd00::5/128 loses its length and ::/0 becomes "default".
TEST_F(IPv6BlocksTest, ListKeepsOnlyOurUnreachableRoutes) {
  routes_ = {Route("2606:4700::/48", 78), Route("fd00::5/128", 78),
             Route("2001:db8::/64", 78, hostnet::kRouteUnicast),  // ours by protocol, but not a block
             Route("2001:db8:9::/48", 4),                       // someone else's unreachable route
             Route("::/0", 78)};
  auto got = ListIPv6Blocks(lister_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"2606:4700::/48", "fd00::5", "default"}));
  EXPECT_TRUE(runner_->call_texts().empty()) << "the listing starts no process";
}

TEST_F(IPv6BlocksTest, ListFailureIsWrapped) {
  list_error_ = "netlink dump: Operation not permitted";
  auto got = ListIPv6Blocks(lister_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "list IPv6 blocks: netlink dump: Operation not permitted");
  // The failed listing stops a reconciliation before any change.
  auto st = SetIPv6Blocks({"2001:db8::/48"}, disable_file_, lister_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "list IPv6 blocks: netlink dump: Operation not permitted");
  EXPECT_TRUE(Changes().empty());
}

// The second and third prefixes are the same network once masked, so one replace is expected, not
// two. fd00::5 is already present and needs no command. Additions come before removals.
TEST_F(IPv6BlocksTest, ReconcilesAsNetworks) {
  routes_ = {Route("2606:4700::/48", 78), Route("fd00::5/128", 78)};
  // fd00::5/128 is the listed "fd00::5"; 2a00:1450:4001:1::/48 is written
  // with host bits and goes to the command masked.
  ASSERT_TRUE(SetIPv6Blocks({"fd00::5/128", "2a00:1450:4001:1::/48", "2a00:1450:4001::/48"}, disable_file_, lister_));
  EXPECT_EQ(Changes(), (std::vector<std::string>{"ip -6 route replace unreachable 2a00:1450:4001::/48 proto 78",
                                                 "ip -6 route del unreachable 2606:4700::/48 proto 78"}));
}

TEST_F(IPv6BlocksTest, EmptyListRemovesEveryBlock) {
  routes_ = {Route("2606:4700::/48", 78), Route("fd00::5/128", 78)};
  ASSERT_TRUE(SetIPv6Blocks({}, disable_file_, lister_));
  // Removals follow the text order of a sorted set, not the listing order, and use the canonical
  // form, so the single address carries its /128 here although the listing omits it.
  EXPECT_EQ(Changes(), (std::vector<std::string>{"ip -6 route del unreachable 2606:4700::/48 proto 78",
                                                 "ip -6 route del unreachable fd00::5/128 proto 78"}));
}

// routes_ holds a block that an empty wanted list would normally delete, so zero commands shows
// that the switch was obeyed.
TEST_F(IPv6BlocksTest, IPv6OffOrMissingDoesNothing) {
  routes_ = {Route("2606:4700::/48", 78)};
  // " 1\n" checks that blanks around the value are ignored; the empty string selects the missing
  // file. That case has to come last, because it leaves disable_file_ pointing at a path that does
  // not exist.
  for (const char* content : {" 1\n", ""}) {
    runner_->clear();
    if (*content != '\0') {
      testutil::WriteFile(dir_.path() + "/disable_ipv6", content);
    } else {
      disable_file_ = dir_.path() + "/missing";
    }
    EXPECT_TRUE(SetIPv6Blocks({}, disable_file_, lister_));
    EXPECT_TRUE(runner_->call_texts().empty());
  }
  // The switch is read before the routes, so the lister is not even asked.
  EXPECT_EQ(listings_, 0);
}

TEST_F(IPv6BlocksTest, FailuresAreJoinedAndEveryChangeIsTried) {
  routes_ = {Route("2606:4700::/48", 78)};
  Fail({"ip", "-6", "route", "replace"}, "Error: Nexthop has invalid gateway.\n");
  Fail({"ip", "-6", "route", "del"}, "RTNETLINK answers: No such process\n");
  // The word and the IPv4 prefix are rejected before any command, but each still adds its
  // complaint in the caller's order. Their failure does not stop the later prefix or the removal.
  auto st = SetIPv6Blocks({"2001:db8:1::/48", "not-a-prefix", "10.0.0.0/8", "2001:db8:2::/48"}, disable_file_, lister_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "add 2001:db8:1::/48: Error: Nexthop has invalid gateway.; add not-a-prefix: invalid IPv6 prefix; "
            "add 10.0.0.0/8: invalid IPv6 prefix; add 2001:db8:2::/48: Error: Nexthop has invalid gateway.; "
            "del 2606:4700::/48: RTNETLINK answers: No such process");
  // Two replaces and one del; the two rejected prefixes start nothing.
  EXPECT_EQ(Changes().size(), 3u);
}

}  // namespace
}  // namespace palvenor::firewall
