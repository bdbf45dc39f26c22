/*
 * Tests the stop-gap without network or system routes: an in-memory world supplies the look-ups,
 * local addresses, probe outcomes, held blocks and time, and records what was applied and probed.
 * Most tests set the world, run one operation, then compare the returned lists, the captured log
 * or the report text. Time moves only when a test changes it, which lets the 24-hour memory be
 * checked at once. The pure prefix and reason functions are tested directly, and the last test
 * goes through the process-wide functions.
 */
#include "intern/routes/ipv6_stopgap.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "intern/routes/test_support.h"

namespace palvenor::routes {
namespace {

using Routed = std::map<std::string, std::vector<std::string>>;

// The defaults describe a route that qualifies for blocking, so a test spells out only what makes
// its route different.
models::Route R(std::string dest, std::string gw = "node-a", bool enabled = true) {
  return models::Route{.Dest = std::move(dest), .Gateway = std::move(gw), .Enabled = enabled};
}

models::Config WithRoutes(std::vector<models::Route> routes) {
  models::Config c;
  c.Routes.Enabled = true;
  c.Routes.Routes = std::move(routes);
  return c;
}

// The outside world of the stop-gap, all in memory.
struct World {
  // Needed for the look-ups alone, which run on pool threads at the same time. The other hooks run
  // on the test's thread. Tests may change the answers between calls without it, as a pass returns
  // only after all its look-ups have answered.
  std::mutex mu;
  // Keyed by host name, so for a URL route the entry is the host and not the whole destination. A
  // missing name answers with an empty list, not an error.
  std::map<std::string, Result<std::vector<std::string>>> aaaa;
  // Counts the look-ups for each name, to show both which names were asked for and that none was
  // asked twice.
  std::map<std::string, int> lookups;
  std::vector<std::string> local;
  std::map<std::string, ProbeResult> probes;  // default: refused
  std::vector<std::string> probed;
  // One entry for each apply call, failed ones included. An empty outer list means nothing was
  // applied, while an empty last entry means all blocks were removed.
  std::vector<std::vector<std::string>> applied;
  Status apply_result;
  Result<std::vector<std::string>> blocks = std::vector<std::string>{};
  Time now = Time::FromUnix(1'700'000'000);

  StopgapOps Ops() {
    return StopgapOps{
        .apply =
            [this](const std::vector<std::string>& p) {
              applied.push_back(p);
              return apply_result;
            },
        .list_blocks = [this] { return blocks; },
        .lookup =
            [this](const std::string& name) -> Result<std::vector<std::string>> {
              std::lock_guard lock(mu);
              ++lookups[name];
              auto it = aaaa.find(name);
              if (it == aaaa.end()) return std::vector<std::string>{};
              return it->second;
            },
        .local_addrs = [this] { return local; },
        .probe =
            [this](const std::string& a) {
              probed.push_back(a);
              auto it = probes.find(a);
              if (it != probes.end()) return it->second;
              // Has the same shape as a real refusal, so the report test also runs the shortening
              // done by probeReason.
              return ProbeResult{kProbeRefused, 1, Fail(fmt::format("dial tcp [{}]:443: connect: connection refused", a))};
            },
        .now = [this] { return now; },
    };
  }
};

class StopgapTest : public ::testing::Test {
 protected:
  World world_;
  // Declared after world_, so it is built from a finished world and destroyed before it.
  IPv6Stopgap stopgap_{world_.Ops()};
  testing::LogCapture log_;
};

TEST(BlockPrefixesTest, Rules) {
  struct Case {
    Routed routed;
    std::vector<std::string> local;
    std::vector<std::string> want;
  };
  // In order: a global address widens to its /48 when the local ones lie elsewhere; a local
  // address inside that /48 narrows it to a /128; a unique local address stays a /128; three
  // addresses of two names fall into one /48; and unparsable, IPv4 and mapped texts are skipped,
  // with 3fff::1 showing the upper end of 2000::/3 and the result sorted as text.
  std::vector<Case> cases = {
      {{{"a", {"2606:4700::6810:85e5"}}}, {"fe80::1", "2001:db8::1"}, {"2606:4700::/48"}},
      {{{"a", {"2606:4700::6810:85e5"}}}, {"2606:4700:0:1::99"}, {"2606:4700::6810:85e5/128"}},
      {{{"a", {"fd12:3456::1"}}}, {}, {"fd12:3456::1/128"}},
      {{{"a", {"2606:4700::1", "2606:4700::2"}}, {"b", {"2606:4700:0:ff::3"}}}, {}, {"2606:4700::/48"}},
      {{{"a", {"not-an-address", "192.0.2.1", "::ffff:192.0.2.1", "2a00:1450:4001:80b::200e"}},
        {"b", {"fd00::5", "3fff::1"}},
        {"c", {}}},
       {},
       {"2a00:1450:4001::/48", "3fff::/48", "fd00::5/128"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(blockPrefixes(cases[i].routed, cases[i].local), cases[i].want) << "case " << i;
  }
}

TEST(ProbeReasonTest, Texts) {
  // The address itself is full of colons, but only a colon followed by a space separates the
  // parts, and the last of these is the one that counts.
  EXPECT_EQ(probeReason(Error("dial tcp [2001:db8::1]:443: connect: connection refused")), "connection refused");
  EXPECT_EQ(probeReason(Error("dial tcp: An attempt was made to access a socket in a way forbidden by its access "
                              "permissions.")),
            "access forbidden");
  // With no separator the whole text is the reason, less its final dot.
  EXPECT_EQ(probeReason(Error("no route to host.")), "no route to host");
}

TEST_F(StopgapTest, OnlyNamedEnabledGatewayRoutesAreLookedUp) {
  world_.aaaa["www.example.com"] = std::vector<std::string>{"2606:4700::2", "2606:4700::1"};
  // One route that qualifies and four that do not: a CIDR, a bare address, a disabled route and
  // one without a gateway.
  models::Config c = WithRoutes({R("https://www.example.com:8443/x"), R("10.1.0.0/16"), R("192.0.2.7"),
                                 R("off.example", "node-a", false), R("nogw.example", "")});
  auto routed = stopgap_.resolveRouted(c);
  // The result is keyed by the full URL while the look-up below saw only the host. The addresses
  // come back sorted, not in the order of the answer.
  EXPECT_EQ(routed, (Routed{{"https://www.example.com:8443/x", {"2606:4700::1", "2606:4700::2"}}}));
  EXPECT_EQ(world_.lookups, (std::map<std::string, int>{{"www.example.com", 1}}));

  // The switch for all routes overrides the enabled flag of each single one.
  c.Routes.Enabled = false;
  EXPECT_TRUE(stopgap_.resolveRouted(c).empty());
}

TEST_F(StopgapTest, AddressesAreRememberedForADay) {
  const models::Config c = WithRoutes({R("a.example")});
  world_.aaaa["a.example"] = std::vector<std::string>{"2606:4700::1"};
  stopgap_.UpdateIPv6Blocks(c);
  ASSERT_EQ(world_.applied.back(), std::vector<std::string>{"2606:4700::/48"});

  // 23 hours later the name answers another address and then fails: the
  // old one stays blocked, fresh addresses first.
  world_.now = world_.now.Add(std::chrono::hours(23));
  world_.aaaa["a.example"] = std::vector<std::string>{"fd00::9"};
  // Plain sorting would put 2606:4700::1 first; the newer address leads because it was seen in
  // this pass.
  EXPECT_EQ(stopgap_.resolveRouted(c), (Routed{{"a.example", {"fd00::9", "2606:4700::1"}}}));
  // The clock has not moved since fd00::9 was seen, so both addresses survive the failed look-up,
  // one of them 23 hours old.
  world_.aaaa["a.example"] = Fail("lookup a.example: server misbehaving");
  stopgap_.UpdateIPv6Blocks(c);
  EXPECT_EQ(world_.applied.back(), (std::vector<std::string>{"2606:4700::/48", "fd00::9/128"}));
  // The name appears twice because the log line adds it in front of an error text that already
  // holds it.
  EXPECT_EQ(log_.With("routes - IPv6 lookup a.example: lookup a.example: server misbehaving").size(), 1u);

  // Past 24 hours since it was last seen the first address is dropped.
  world_.now = world_.now.Add(std::chrono::hours(1) + std::chrono::seconds(1));
  stopgap_.UpdateIPv6Blocks(c);
  EXPECT_EQ(world_.applied.back(), std::vector<std::string>{"fd00::9/128"});

  // A destination that is no longer routed is forgotten at once.
  stopgap_.UpdateIPv6Blocks(WithRoutes({}));
  EXPECT_TRUE(world_.applied.back().empty());
  // The empty answer makes the check meaningful: had the entry survived the pass without routes,
  // fd00::9 would still be young enough to be returned here.
  world_.aaaa["a.example"] = std::vector<std::string>{};
  EXPECT_EQ(stopgap_.resolveRouted(c), (Routed{{"a.example", {}}}));
}

TEST_F(StopgapTest, AppliedListIsLoggedWhenItChanges) {
  const std::string line = "routes - IPv6 blocked for gateway routes (falls back to IPv4 via the gateway): ";
  stopgap_.UpdateIPv6Blocks(WithRoutes({}));
  EXPECT_TRUE(log_.Messages("I").empty()) << "the empty list equals the empty last text";

  world_.aaaa["a.example"] = std::vector<std::string>{"2606:4700::1", "fd00::1"};
  const models::Config c = WithRoutes({R("a.example")});
  stopgap_.UpdateIPv6Blocks(c);
  // Repeats the pass with the same outcome; the single line expected below shows that an unchanged
  // list is not logged again.
  stopgap_.UpdateIPv6Blocks(c);
  EXPECT_EQ(log_.Messages("I"), std::vector<std::string>{line + "[2606:4700::/48,fd00::1/128]"});

  // An apply failure logs a warning and stops before probing.
  world_.apply_result = Fail("add 2606:4700::/48: RTNETLINK answers: Permission denied");
  world_.probed.clear();
  world_.aaaa["a.example"] = std::vector<std::string>{"2606:4700::1"};
  // Lets fd00::1 expire, so the list to apply differs from the last one. Only the failed apply
  // keeps it from being logged.
  world_.now = world_.now.Add(std::chrono::hours(25));
  stopgap_.UpdateIPv6Blocks(c);
  EXPECT_TRUE(world_.probed.empty());
  EXPECT_EQ(log_.Messages("W"), std::vector<std::string>{
                                    "routes - IPv6 blocks: add 2606:4700::/48: RTNETLINK answers: Permission denied"});

  world_.apply_result = {};
  // The last text is still the list from before the failure, so the empty list is a change and is
  // logged as [].
  stopgap_.UpdateIPv6Blocks(WithRoutes({}));
  EXPECT_EQ(log_.Messages("I").back(), line + "[]");

  // Cleanup applies the empty list and forgets the last text.
  log_.Clear();
  stopgap_.UpdateIPv6Blocks(c);
  stopgap_.CleanupIPv6Blocks();
  EXPECT_TRUE(world_.applied.back().empty());
  // The same list as before the cleanup. It is logged a second time only because the cleanup
  // cleared the last text, which gives the two lines expected below.
  stopgap_.UpdateIPv6Blocks(c);
  EXPECT_EQ(log_.Messages("I").size(), 2u);
  world_.apply_result = Fail("del 2606:4700::/48: boom");
  stopgap_.CleanupIPv6Blocks();
  EXPECT_EQ(log_.Messages("W").back(), "routes - IPv6 blocks cleanup: del 2606:4700::/48: boom");
}

TEST_F(StopgapTest, LeakIsLoggedOnceAndItsEndOnce) {
  // Given in reverse order: sorting puts ::1 in front, and that is the address probed and named in
  // the warning.
  world_.aaaa["leaky.example"] = std::vector<std::string>{"2001:db8:7::2", "2001:db8:7::1"};
  world_.probes["2001:db8:7::1"] = ProbeResult{kProbeConnected, 12, {}};
  const models::Config c = WithRoutes({R("leaky.example"), R("empty.example")});
  stopgap_.UpdateIPv6Blocks(c);
  stopgap_.UpdateIPv6Blocks(c);
  // One probe for each of the two passes. The second address is not tried, and empty.example has
  // none to probe.
  EXPECT_EQ(world_.probed, (std::vector<std::string>{"2001:db8:7::1", "2001:db8:7::1"}));
  EXPECT_EQ(log_.Messages("W"),
            std::vector<std::string>{"routes - IPv6 to leaky.example is NOT blocked (2001:db8:7::1 connected); traffic "
                                     "may bypass the gateway"});
  // A timed-out probe counts as blocked just as a refused one does, so it ends the leak.
  world_.probes["2001:db8:7::1"] = ProbeResult{kProbeDropped, 2000, Fail("i/o timeout")};
  stopgap_.UpdateIPv6Blocks(c);
  stopgap_.UpdateIPv6Blocks(c);
  EXPECT_EQ(log_.With("IPv6 to leaky.example is blocked again").size(), 1u);
  // Still the one warning from the start; the end of a leak is logged at info level.
  EXPECT_EQ(log_.Messages("W").size(), 1u);
}

TEST_F(StopgapTest, StatusLists) {
  world_.aaaa["b.example"] = std::vector<std::string>{"2001:db8:b::1"};
  world_.aaaa["a.example"] = std::vector<std::string>{"2001:db8:a::1"};
  world_.aaaa["c.example"] = std::vector<std::string>{"2001:db8:c::1"};
  world_.probes["2001:db8:a::1"] = ProbeResult{kProbeNoPath, 2000, Fail("network is unreachable")};
  world_.probes["2001:db8:b::1"] = ProbeResult{kProbeConnected, 5, {}};
  // The routes are given out of order to show that the lists are sorted. c.example gets the
  // default refusal and so appears in with_aaaa alone, and none.example has no addresses and
  // appears nowhere.
  auto st = stopgap_.IPv6StopgapStatus(WithRoutes({R("c.example"), R("b.example"), R("a.example"), R("none.example")}));
  EXPECT_EQ(st.with_aaaa, (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  EXPECT_EQ(st.not_blocked, std::vector<std::string>{"b.example"});
  EXPECT_EQ(st.no_path, std::vector<std::string>{"a.example"});
  EXPECT_TRUE(world_.applied.empty());
}

TEST_F(StopgapTest, ReportGolden) {
  // The first block matches cdn.example. The other two belong to no current name and must end up
  // in the last line, fd00::77 in its listed form without /128.
  world_.blocks = std::vector<std::string>{"2606:4700::/48", "2001:db8:9::/48", "fd00::77"};
  // The second address lies in 2a00:1450:4001::/48, so mail.example is expected with a /128
  // instead of the /48.
  world_.local = {"fe80::1", "2a00:1450:4001:1::5"};
  // Two addresses in one /48: the report shows both but a single prefix line, and it probes 84e5,
  // which sorts first.
  world_.aaaa["cdn.example"] = std::vector<std::string>{"2606:4700::6810:85e5", "2606:4700::6810:84e5"};
  world_.aaaa["mail.example"] = std::vector<std::string>{"2a00:1450:4001:80b::200e"};
  world_.aaaa["ula.example"] = std::vector<std::string>{"fd12:3456::1"};
  world_.aaaa["far.example"] = std::vector<std::string>{"2001:db8:f::1"};
  world_.probes["2606:4700::6810:84e5"] = ProbeResult{kProbeDropped, 2001, Fail("i/o timeout")};
  world_.probes["fd12:3456::1"] = ProbeResult{kProbeConnected, 4, {}};
  world_.probes["2001:db8:f::1"] = ProbeResult{kProbeNoPath, 2002, Fail("network is unreachable")};
  const models::Config c = WithRoutes({R("ula.example"), R("mail.example"), R("cdn.example"), R("v4only.example"),
                                       R("far.example"), R("10.0.0.0/8")});
  std::ostringstream out;
  stopgap_.IPv6StopgapReport(c, out);
  // Names come in alphabetical order, not in route order, and the CIDR route is absent. Prefixes
  // are padded to 24 characters; the 28 characters of the mail.example prefix run past the column
  // and push the rest of the line along.
  EXPECT_EQ(out.str(),
            "Block: unreachable routes, proto 78 (ip -6 route show proto 78)\n"
            "\ncdn.example\n"
            "  AAAA    2606:4700::6810:84e5, 2606:4700::6810:85e5\n"
            "  prefix  2606:4700::/48           held by the OS\n"
            "  probe   [2606:4700::6810:84e5]:443 blocked (dropped, no answer in 2001 ms)\n"
            "\nfar.example\n"
            "  AAAA    2001:db8:f::1\n"
            "  prefix  2001:db8:f::/48          NOT held by the OS\n"
            "  probe   [2001:db8:f::1]:443 no answer in 2002 ms: no IPv6 path, so the block cannot be confirmed\n"
            "\nmail.example\n"
            "  AAAA    2a00:1450:4001:80b::200e\n"
            "  prefix  2a00:1450:4001:80b::200e/128 NOT held by the OS\n"
            "  probe   [2a00:1450:4001:80b::200e]:443 blocked (refused in 1 ms: connection refused)\n"
            "\nula.example\n"
            "  AAAA    fd12:3456::1\n"
            "  prefix  fd12:3456::1/128         NOT held by the OS\n"
            "  probe   [fd12:3456::1]:443 CONNECTED in 4 ms: IPv6 is not blocked\n"
            "\nv4only.example\n"
            "  AAAA    none (nothing to block)\n"
            "\nAlso held (earlier answers, kept 24h0m0s): 2001:db8:9::/48, fd00::77\n");
  EXPECT_TRUE(world_.applied.empty()) << "a report applies nothing";
}

TEST_F(StopgapTest, ReportWithoutRoutesOrBlocks) {
  // An unreadable block list costs one line and the report goes on. With nothing known to be held,
  // the closing "Also held" line is left out.
  world_.blocks = Fail("list IPv6 blocks: exit status 1");
  std::ostringstream out;
  stopgap_.IPv6StopgapReport(WithRoutes({}), out);
  EXPECT_EQ(out.str(),
            "Block: unreachable routes, proto 78 (ip -6 route show proto 78)\n"
            "Cannot read the blocks from the OS: list IPv6 blocks: exit status 1\n"
            "\nNo enabled domain route has a gateway.\n");

  // With no routes each held block is an earlier one, so it is listed even though no name is
  // shown.
  world_.blocks = std::vector<std::string>{"fd00::77"};
  std::ostringstream again;
  stopgap_.IPv6StopgapReport(WithRoutes({}), again);
  EXPECT_EQ(again.str(),
            "Block: unreachable routes, proto 78 (ip -6 route show proto 78)\n"
            "\nNo enabled domain route has a gateway.\n"
            "\nAlso held (earlier answers, kept 24h0m0s): fd00::77\n");
}

// The process's stop-gap, which the daemon's callers share: new operations
// give a fresh one, so nothing remembered through the old ones is kept.
TEST(ProcessStopgapTest, NewOperationsStartAfresh) {
  World world;
  world.aaaa["a.example"] = std::vector<std::string>{"2606:4700::1"};
  const auto c = WithRoutes({R("a.example")});
  SetStopgapOps(world.Ops());
  UpdateIPv6Blocks(c);
  ASSERT_EQ(world.applied.back(), std::vector<std::string>{"2606:4700::/48"});
  // The name now answers with nothing, so the address expected next can come only from the memory
  // of the first update.
  world.aaaa["a.example"] = std::vector<std::string>{};
  EXPECT_EQ(resolveRouted(c), (Routed{{"a.example", {"2606:4700::1"}}})) << "remembered for a day";

  World other;
  // The new world knows no addresses, so anything returned for a.example after this would have
  // leaked over from the replaced stop-gap.
  SetStopgapOps(other.Ops());
  EXPECT_EQ(resolveRouted(c), (Routed{{"a.example", {}}}));
  UpdateIPv6Blocks(c);
  // Just the update counts here; the resolveRouted call before it applied nothing.
  ASSERT_EQ(other.applied.size(), 1u);
  EXPECT_TRUE(other.applied.back().empty());
  EXPECT_TRUE(world.applied.size() == 1) << "the old operations are not used again";
  // Puts the real operations back before both worlds go out of scope, as the process-wide stop-gap
  // would otherwise keep hooks that point to destroyed objects.
  SetStopgapOps({});
}

}  // namespace
}  // namespace palvenor::routes
