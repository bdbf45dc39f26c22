// The start's removal of what a killed agent left behind, with recorded
// operations.
#include "cmd/palvenor/daemon/leftovers.h"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intern/logging/logging.h"

namespace palvenor::daemon {
namespace {

using ::testing::ElementsAreArray;

// One state of the host, the results the removals give, and what CleanLeftovers must then do and
// log. Both calls and lines are compared in order.
struct Case {
  const char* name;
  bool tunnel;
  std::vector<std::string> tables;
  Result<std::vector<std::string>> blocks;
  Status remove_fw;
  Status remove_blocks;
  std::vector<std::string> calls;  // removals made
  std::vector<std::string> lines;  // log lines (after the time stamp)
};

TEST(CleanLeftoversTest, RemovesWhatAKilledAgentLeftWhenNoTunnelRuns) {
  const std::vector<std::string> none;
  // In the tunnel row tables and blocks both exist, yet no removal may be made. In the last row
  // the firewall removal fails and the blocks are still tried, which gives two calls and two
  // warnings.
  const Case cases[] = {
      {"tables and blocks", false, {"palvenor_filter", "palvenor_nat"}, std::vector<std::string>{"2001:db8:77::/48"}, {},
       {}, {"firewall", "blocks"},
       {" [I] startup - removed firewall tables left by an earlier run: palvenor_filter, palvenor_nat\n",
        " [I] startup - removed IPv6 blocks left by an earlier run: 2001:db8:77::/48\n"}},
      {"nothing left", false, {}, none, {}, {}, {}, {}},
      {"tunnel still up", true, {"palvenor_filter"}, std::vector<std::string>{"fd00::5"}, {}, {}, {},
       {" [D] startup - tunnel of an earlier run still up - the first sync takes over its firewall and routes\n"}},
      {"blocks cannot be listed", false, {"palvenor_raw"}, Fail("list IPv6 blocks: exit status 1"), {}, {},
       {"firewall"},
       {" [I] startup - removed firewall tables left by an earlier run: palvenor_raw\n",
        " [D] startup - listing IPv6 blocks: list IPv6 blocks: exit status 1\n"}},
      {"removals fail", false, {"palvenor_forward"}, std::vector<std::string>{"fd00::5"}, Fail("nft: exit status 1"),
       Fail("del fd00::5/128: busy"), {"firewall", "blocks"},
       {" [W] startup - removing firewall tables left by an earlier run: nft: exit status 1\n",
        " [W] startup - removing IPv6 blocks left by an earlier run: del fd00::5/128: busy\n"}},
  };
  // Two of the rows expect debug lines, which a higher level would drop before they reach the
  // sink.
  logging::UpdateSettings("debug", {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls, lines;
    // The first 24 characters are the time stamp, which changes from run to run; the expected
    // lines start at the space after it.
    logging::SetSink([&](std::string_view l) { lines.emplace_back(l.substr(24)); });
    LeftoverOps ops;
    ops.tunnel_running = [&] { return c.tunnel; };
    ops.firewall_tables = [&] { return c.tables; };
    ops.remove_firewall = [&] {
      // Recorded before the result is returned, so a removal that fails still counts as made.
      calls.push_back("firewall");
      return c.remove_fw;
    };
    ops.ipv6_blocks = [&] { return c.blocks; };
    ops.remove_ipv6_blocks = [&] {
      calls.push_back("blocks");
      return c.remove_blocks;
    };
    CleanLeftovers(ops);
    // The sink holds a reference to this round's lines and must be gone before they are destroyed.
    logging::SetSink(nullptr);
    EXPECT_THAT(calls, ElementsAreArray(c.calls));
    EXPECT_THAT(lines, ElementsAreArray(c.lines));
  }
}

}  // namespace
}  // namespace palvenor::daemon
