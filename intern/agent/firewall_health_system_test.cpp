// The sync pass's firewall health check with the daemon's real firewall
// services, in throw-away namespaces: after another program flushed the
// ruleset the check finds the missing table, rebuilds the tables with the
// proxy's ports, and an idle check afterwards reads nft once and writes
// nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "intern/agent/connectivity_service.h"
#include "intern/agent/firewall_health.h"
#include "intern/agent/sync_services.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::agent {
namespace {

// Runs nft through a ProcessRunner of its own, so the spy installed further down never records
// these calls. Error output is joined to normal output, which makes a complaint from nft fail the
// exact comparisons below instead of vanishing.
std::string Nft(std::vector<std::string> args) {
  args.insert(args.begin(), "nft");
  auto r = system::ProcessRunner().Run(system::Command{.argv = args});
  return r ? r->out + r->err : std::string();
}

TEST(FirewallHealthSystemTest, FlushedRulesetIsFoundAndRebuiltThenIdleChecksOnlyRead) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    // The root is set before the stores and services are built, so paths they look up from here on
    // resolve below /tmp/root.
    paths::SetPathsRoot("/tmp/root");
    std::filesystem::create_directories("/tmp/root/etc/palvenor");
    std::filesystem::create_directories("/tmp/root/etc/sysctl.d");
    system::ProcessRunner run;
    for (std::vector<std::string> argv : {std::vector<std::string>{"ip", "link", "add", "up0", "type", "veth", "peer",
                                                                   "name", "up0p"},
                                          {"ip", "addr", "add", "198.51.100.2/24", "dev", "up0"},
                                          {"ip", "link", "set", "up0", "up"},
                                          {"ip", "link", "set", "up0p", "up"},
                                          {"ip", "route", "add", "default", "via", "198.51.100.1", "dev", "up0"}}) {
      ASSERT_TRUE(run.RunChecked(system::Command{.argv = argv})) << system::CommandText(argv);
    }
    models::Config c;
    c.Wireguard.Network = "100.64.0.0/10";
    c.Wireguard.Self = models::Self{};
    const AgentStores stores = CompleteStores({});
    auto& mgr = *stores.config;
    {
      // The braces release the config lock before SyncInstanceCopy is called.
      std::unique_lock lock(mgr.Mutex());
      mgr.Instance() = c;
    }
    mgr.SyncInstanceCopy();

    // Guards lines, which the sink appends to and logged reads, so a service logging from another
    // thread cannot race with the test. The sink goes in before the services start, to catch their
    // first messages too.
    std::mutex mu;
    std::vector<std::string> lines;
    logging::UpdateSettings("debug", {"daemon", "firewall"});
    logging::SetSink([&](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
    // Matches any part of a line, so an expected text may stop before the end of the message.
    auto logged = [&](std::string_view text) {
      std::lock_guard lock(mu);
      for (const auto& l : lines) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    };

    // One health record is passed to every check below. What an earlier check left in it is what
    // lets a later one do less work.
    FirewallHealth health;
    const ConnectivityServices services =
        StartConnectivityServices(connectivity::DefaultConnOps(), AbsentConnectivityOps(), NewDaemonFirewall(stores),
                                  stores);
    const auto& fw = services.firewall;
    ASSERT_TRUE(fw->SetupFirewallLinux(true));
    ASSERT_NE(Nft({"list", "tables"}).find("palvenor_filter"), std::string::npos);

    // Empties nftables for this network namespace, the tables set up just above included.
    ASSERT_TRUE(run.RunChecked(system::Command{.argv = {"nft", "flush", "ruleset"}}));
    CheckAndRepairFirewall(health, fw, *services.connectivity, mgr, *stores.devices);
    EXPECT_TRUE(logged("[W] daemon - sync - firewall verification failed: critical table 'palvenor_filter' is "
                       "missing, attempting repair"));
    EXPECT_TRUE(logged("[I] daemon - sync - firewall repaired successfully"));
    // Compares the whole listing, so a missing table, an extra one or a different order fails. The
    // filter table appears twice, once for ip and once for ip6.
    EXPECT_EQ(Nft({"list", "tables"}),
              "table ip palvenor_filter\ntable ip palvenor_nat\ntable ip palvenor_forward\ntable ip6 palvenor_filter\n");
    // No proxy has bound a port in this process: the public rule opens 51820.
    EXPECT_NE(Nft({"list", "chain", "ip", "palvenor_filter", "input"}).find("udp dport 51820 accept"),
              std::string::npos);

    // Installed only now, after the rebuild, so that it records just what the idle checks run.
    auto spy = std::make_shared<system::SpyRunner>();
    system::SetRunner(spy);
    CheckAndRepairFirewall(health, fw, *services.connectivity, mgr, *stores.devices);
    std::vector<std::string> nft_runs;
    for (auto& t : spy->Take()) {
      // Other programs the check may run do not matter here; only nft calls are counted.
      if (t.starts_with("nft ")) nft_runs.push_back(t);
    }
    EXPECT_EQ(nft_runs, std::vector<std::string>{"nft list chains"});
    // Verified, and nftables unchanged since: the tables are not listed again.
    CheckAndRepairFirewall(health, fw, *services.connectivity, mgr, *stores.devices);
    // The second count must start from nothing, or the call recorded for the previous check would
    // still be in the list.
    nft_runs.clear();
    for (auto& t : spy->Take()) {
      if (t.starts_with("nft ")) nft_runs.push_back(t);
    }
    EXPECT_EQ(nft_runs, std::vector<std::string>{});
    // Takes the spy out before the next check, which has to repair real tables.
    system::SetRunner(nullptr);
    // Another program removes a table: the next check finds it and rebuilds.
    ASSERT_TRUE(run.RunChecked(system::Command{.argv = {"nft", "delete", "table", "ip", "palvenor_nat"}}));
    {
      // Earlier warnings are dropped, so a match below can only come from the coming check.
      std::lock_guard lock(mu);
      lines.clear();
    }
    CheckAndRepairFirewall(health, fw, *services.connectivity, mgr, *stores.devices);
    EXPECT_TRUE(logged("[W] daemon - sync - firewall verification failed: critical table 'palvenor_nat' is missing"));
    EXPECT_NE(Nft({"list", "tables"}).find("palvenor_nat"), std::string::npos);

    // Shutdown's removal.
    ASSERT_TRUE(fw->SetupFirewallLinux(false));
    // An empty listing means that no table of any family is left in the namespace.
    EXPECT_EQ(Nft({"list", "tables"}), "");
    StopConnectivityServices(*stores.proxy_owner);
    // The sink holds references to mu and lines, so it has to be removed before they go out of
    // scope at the end of this lambda.
    logging::SetSink(nullptr);
  });
}

}  // namespace
}  // namespace palvenor::agent
