/*
 * Runs sync passes and firewall checks against recording fakes and compares the resulting
 * configuration, log lines and order of calls. The hub half drives a whole pass through the
 * signalling exchange, then calls ApplyHubReady directly to pin down how partly filled answers
 * merge into a configuration. The firewall half calls CheckAndRepairFirewall repeatedly on one
 * health_ object, because what is checked or reported depends on what earlier calls remembered
 * there. The call recorder is cleared between steps where a count must cover one step, while the
 * log keeps growing, so log counts are totals for the test.
 */
#include <gtest/gtest.h>

#include "intern/agent/firewall_health.h"
#include "intern/agent/hub_connect.h"
#include "intern/agent/sync_test_support.h"

namespace palvenor::agent {
namespace {

using testing::SyncPassTest;

// The values are chosen to tell sources apart: the answer's network is a /16 while the hub already
// configured in the pass test allows a /24, so a value copied from the wrong place shows up.
signal::HubReadyResponse FullAnswer() {
  return {.Success = true,
          .NodeID = "alpha.acme",
          .SecureIP = "10.77.0.9",
          .HubEndpoint = "198.51.100.2:51820",
          .HubPublicKey = "newhubkey",
          .HubSecureIP = "10.77.0.2",
          .Network = "10.77.0.0/16"};
}

using HubConnectTest = SyncPassTest;

// The hub already in the configuration is updated in place: the list still holds one server, now
// with the answer's address, endpoint and key. Compare NoHubServerCreatesExactlyOne, where a new
// entry is made.
TEST_F(HubConnectTest, SuccessStoresTheAnswerAndTheSyncRegistersEndpoints) {
  host_.tunnel_up = true;
  host_.hub_ready = FullAnswer();
  ASSERT_TRUE(Pass());
  auto c = Cfg();
  EXPECT_EQ(c.NodeID, "alpha.acme");
  EXPECT_EQ(c.Wireguard.SecureIP, "10.77.0.9");
  EXPECT_EQ(c.Wireguard.Network, "10.77.0.0/16");
  // Must stop the test on a mismatch, since front() on an empty list is undefined.
  ASSERT_EQ(c.Wireguard.Servers->size(), 1u);
  const auto& hub = c.Wireguard.Servers->front();
  EXPECT_EQ(hub.SecureIP, "10.77.0.2");
  EXPECT_EQ(hub.Endpoint, "198.51.100.2:51820");
  EXPECT_EQ(hub.PublicKey, "newhubkey");
  // A hub that has allowed IPs keeps them.
  EXPECT_EQ(hub.AllowedIPs, "10.77.0.0/24");
  EXPECT_TRUE(log_.Has("hub doesn't have our endpoint, using signal hub_connect"));
  EXPECT_TRUE(log_.Has("[D] hubconnect - signal hub_connect succeeded")) << log_.All();
  // Endpoints registered right after the answer, and again by the peers'
  // step.
  EXPECT_EQ(calls_.Count("conn.ApplyProxyEndpoints"), 2);
  // Saved to the file.
  auto& mgr = (*stores_.config);
  // Loading again replaces the values in memory with those of the file, so the next check fails if
  // the answer was stored but not saved.
  ASSERT_TRUE(mgr.Load());
  EXPECT_EQ(mgr.GetConfigCopy().Wireguard.SecureIP, "10.77.0.9");
}

// One way for the hub exchange to fail: setup breaks the fake host, line is the log text expected,
// and calls lists the exchange steps reached, in order. An empty list means the failure came
// before anything was sent.
struct HubFailure {
  std::string name;
  std::function<void(testing::FakeHost&)> setup;
  std::string line;
  std::vector<std::string> calls;
};

class HubFailureTest : public SyncPassTest, public ::testing::WithParamInterface<HubFailure> {};

// A failed exchange must not fail the pass. Pass() still returns true and hub_connected still
// becomes true, because that flag records the signalling set-up and not the hub's answer.
TEST_P(HubFailureTest, LeavesTheConfigurationAndGoesOn) {
  host_.tunnel_up = true;
  GetParam().setup(host_);
  // Taken after setup and before the pass, and compared as a whole, so even a partly stored answer
  // is noticed.
  const models::Config before = Cfg();
  ASSERT_TRUE(Pass());
  EXPECT_TRUE(log_.Has(GetParam().line)) << log_.All();
  EXPECT_EQ(Cfg(), before);
  // Only the peers' step registers endpoints.
  EXPECT_EQ(calls_.Count("conn.ApplyProxyEndpoints"), 1);
  auto calls = calls_.Calls();
  std::vector<std::string> hub_calls;
  for (const auto& c : calls) {
    // Other recorded calls are dropped so that the comparison covers just the exchange. It is
    // exact: after a failed send, a wait for the answer would make it fail.
    if (c == "signal.send_hub_connect" || c == "signal.wait_hub_ready") hub_calls.push_back(c);
  }
  EXPECT_EQ(hub_calls, GetParam().calls);
  // The signalling set-up still happens.
  EXPECT_TRUE(calls_.Has("signal.start_client"));
  EXPECT_TRUE(flags_.hub_connected.load());
}

// The last argument turns the name field into the test's suffix, as in
// Variants/HubFailureTest.LeavesTheConfigurationAndGoesOn/HubError. GoogleTest needs these names
// to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Variants, HubFailureTest,
    ::testing::Values(
        HubFailure{"HubError", [](auto& h) { h.hub_ready = Fail("hub error: try later (HUB_BUSY)"); },
                   "[W] hubconnect - wait for hub_ready failed: hub error: try later (HUB_BUSY)",
                   {"signal.send_hub_connect", "signal.wait_hub_ready"}},
        HubFailure{"TimeOut", [](auto& h) { h.hub_ready = Fail(signal::kHubReadyTimeout); },
                   "[W] hubconnect - wait for hub_ready failed: hub_ready timeout",
                   {"signal.send_hub_connect", "signal.wait_hub_ready"}},
        HubFailure{"NoSuccess", [](auto& h) { h.hub_ready = signal::HubReadyResponse{.Success = false}; },
                   "[W] hubconnect - hub_ready success=false", {"signal.send_hub_connect", "signal.wait_hub_ready"}},
        HubFailure{"SendFails", [](auto& h) { h.send_hub_connect = Fail(signal::kNotConnected); },
                   "[W] hubconnect - send hub_connect failed: signal channel not connected",
                   {"signal.send_hub_connect"}},
        HubFailure{"NoConnection", [](auto& h) { h.connect_once = false; }, "signal connection failed", {}}),
    [](const auto& info) { return info.param.name; });

// The hub's tunnel address decides whether the server list is touched. Without it the node's own
// identity and network are still stored, but the answer's endpoint and key are dropped and the old
// hub entry stays equal to what it was.
TEST(ApplyHubReadyTest, WithoutHubSecureIPNoServerChanges) {
  models::Config c;
  models::Peer hub;
  hub.SecureIP = "10.77.0.1";
  hub.PublicKey = "old";
  c.Wireguard.Servers = std::vector<models::Peer>{hub};
  auto r = FullAnswer();
  r.HubSecureIP.clear();
  ApplyHubReady(r, c);
  EXPECT_EQ(c.NodeID, "alpha.acme");
  EXPECT_EQ(c.Wireguard.SecureIP, "10.77.0.9");
  EXPECT_EQ(c.Wireguard.Network, "10.77.0.0/16");
  EXPECT_EQ(c.Wireguard.Servers->front(), hub);
}

TEST(ApplyHubReadyTest, NoHubServerCreatesExactlyOne) {
  for (bool absent : {true, false}) {
    models::Config c;
    if (!absent) c.Wireguard.Servers = std::vector<models::Peer>{};
    ApplyHubReady(FullAnswer(), c);
    ASSERT_TRUE(c.Wireguard.Servers);
    ASSERT_EQ(c.Wireguard.Servers->size(), 1u);
    models::Peer want;
    want.SecureIP = "10.77.0.2";
    want.Endpoint = "198.51.100.2:51820";
    want.PublicKey = "newhubkey";
    want.AllowedIPs = "10.77.0.2/32";
    EXPECT_EQ(c.Wireguard.Servers->front(), want);
  }
}

// Success alone is a valid answer. Empty strings mean "not told" and erase nothing, and the server
// list stays absent rather than becoming an empty one.
TEST(ApplyHubReadyTest, EmptyFieldsKeepStoredValues) {
  models::Config c;
  c.NodeID = "keep.acme";
  c.Wireguard.SecureIP = "10.77.0.5";
  c.Wireguard.Network = "10.77.0.0/24";
  ApplyHubReady({.Success = true}, c);
  EXPECT_EQ(c.NodeID, "keep.acme");
  EXPECT_EQ(c.Wireguard.SecureIP, "10.77.0.5");
  EXPECT_EQ(c.Wireguard.Network, "10.77.0.0/24");
  EXPECT_FALSE(c.Wireguard.Servers);
}

// An IPv6 address needs brackets to keep its own colons apart from the port. Of the four peers
// below, the one with an empty address is skipped, hence 3 in the log line.
TEST_F(HubConnectTest, HandshakeNudgesGoToEveryTunnelAddress) {
  EXPECT_EQ(HandshakeTarget("10.77.0.6"), "10.77.0.6:1");
  EXPECT_EQ(HandshakeTarget("fd00::6"), "[fd00::6]:1");
  models::Config c;
  // Loopback only: the nudges never leave the host.
  c.Wireguard.Peers = std::vector<models::Peer>(4);
  (*c.Wireguard.Peers)[0].SecureIP = "127.0.0.1";
  (*c.Wireguard.Peers)[1].SecureIP = "";
  (*c.Wireguard.Peers)[2].SecureIP = "::1";
  (*c.Wireguard.Peers)[3].SecureIP = "127.0.0.2";
  triggerAllHandshakes(c);
  EXPECT_TRUE(log_.Has("[D] sync - triggered handshakes for 3 peers")) << log_.All();
}

using FirewallHealthTest = SyncPassTest;

// The first pass has nothing to compare with, so it records the settings as a baseline without
// rebuilding. The second sees false become true and rebuilds once, and the third compares true
// with true and does nothing.
TEST_F(FirewallHealthTest, AccessControlSwitchRebuildsOnceInTheFollowingPass) {
  host_.tunnel_up = true;
  flags_.hub_connected = true;
  ASSERT_TRUE(Pass());
  EXPECT_TRUE(log_.Has("config cache initialized: RelayHost=false, NetworkGateway=false, AccessControl=false"));
  EXPECT_EQ(calls_.Count("fw.SetupFirewallLinux(true)"), 0);

  EditConfig([](models::Config& c) { c.Wireguard.Self->AccessControl = true; });
  calls_.Clear();
  ASSERT_TRUE(Pass());
  EXPECT_EQ(log_.Count("[I] firewall - AccessControl changed: false -> true"), 1) << log_.All();
  EXPECT_FALSE(log_.Has("RelayHost changed"));
  EXPECT_TRUE(log_.Has("firewall-affecting settings changed, reconfiguring"));
  EXPECT_EQ(calls_.Count("fw.SetupFirewallLinux(true)"), 1);
  // The reconfiguration loaded the sets; the pass does not load them again.
  EXPECT_EQ(calls_.Count("fw.UpdateACLs"), 1);

  calls_.Clear();
  ASSERT_TRUE(Pass());
  EXPECT_EQ(calls_.Count("fw.SetupFirewallLinux(true)"), 0);
  // The log was not cleared, so 1 here means that the third pass added no line of its own.
  EXPECT_EQ(log_.Count("AccessControl changed"), 1);
}

// Without a Self entry there are no settings to compare. The call reports no change and also logs
// no baseline, so absent settings are not taken for three false ones.
TEST_F(FirewallHealthTest, NoSelfReportsNoChange) {
  models::Config c;
  EXPECT_FALSE(checkFirewallConfigChanged(*health_, c, *fw_));
  EXPECT_FALSE(log_.Has("config cache initialized"));
}

TEST_F(FirewallHealthTest, BlockingFirewallIsReportedOncePerChange) {
  conn_->proxy_port = 40123;
  fw_->repair_actions = {"opened udp 40123 in ufw"};
  // An open port is not enough: with Trusted false, firewalld still appears in the warning.
  fw_->firewalld = {.Running = true, .Finding = {.Trusted = false, .PortOK = true, .Text = "firewalld: zone public"}};
  fw_->inbound = {{.Text = "ip filter INPUT"}};
  fw_->forward = {{.Text = "ip filter FORWARD"}};
  // The fake reports a repair each time, which makes the next call look at the other firewalls
  // again. The repair line therefore appears 10 times, while the warning, whose text stays the
  // same, appears once.
  for (int i = 0; i < 10; ++i) CheckAndRepairFirewall(*health_, fw_, *conn_, *stores_.config, *stores_.devices);
  const std::string warning =
      "[W] firewall - another firewall on this computer is blocking Palvenor traffic and could not be fixed "
      "automatically; run 'sudo palvenor doctor' for the fix (firewalld: zone public; inbound ip filter INPUT)";
  EXPECT_EQ(log_.Count(warning), 1) << log_.All();
  EXPECT_EQ(log_.Count("[I] firewall - opened udp 40123 in ufw"), 10);
  EXPECT_EQ(fw_->repair_port, 40123);
  // Forwarding does not matter here: the forward chains were not asked.
  EXPECT_FALSE(calls_.Has("fw.CheckForwardFirewall"));

  // With forwarding the forward chain joins the report: a new line.
  EditConfig([](models::Config& c) { c.Wireguard.Self->NetworkGateway = true; });
  CheckAndRepairFirewall(*health_, fw_, *conn_, *stores_.config, *stores_.devices);
  EXPECT_TRUE(log_.Has("(firewalld: zone public; inbound ip filter INPUT; forward ip filter FORWARD)"));

  // Cleared: one info line, then silence.
  fw_->firewalld = {.Running = true, .Finding = {.Trusted = true, .PortOK = true, .Text = "fine"}};
  fw_->inbound.clear();
  fw_->forward.clear();
  CheckAndRepairFirewall(*health_, fw_, *conn_, *stores_.config, *stores_.devices);
  // The second call shows that the all-clear is logged on the change from blocked to clear and is
  // not repeated while things stay clear.
  CheckAndRepairFirewall(*health_, fw_, *conn_, *stores_.config, *stores_.devices);
  EXPECT_EQ(log_.Count("[I] firewall - no other firewall is blocking Palvenor"), 1);
}

// The exact list fixes the order: the loopback path, then other firewalls, then our own tables.
// Access control is loaded after the rebuild.
TEST_F(FirewallHealthTest, FailedVerificationRebuildsAndReloadsAccessControl) {
  fw_->verify_result = Fail("critical table 'palvenor_filter' is missing");
  CheckAndRepairFirewall(*health_, fw_, *conn_, *stores_.config, *stores_.devices);
  EXPECT_EQ(calls_.Calls(),
            (std::vector<std::string>{"fw.EnsureLoopbackPath", "fw.RepairForeignFirewalls", "fw.CheckFirewalld",
                                      "fw.CheckInboundFirewall", "fw.VerifyFirewallSetup",
                                      "fw.SetupFirewallLinux(true)", "fw.UpdateACLs"}));
  EXPECT_TRUE(log_.Has("sync - firewall verification failed: critical table 'palvenor_filter' is missing, "
                       "attempting repair"));
  EXPECT_TRUE(log_.Has("[I] daemon - sync - firewall repaired successfully"));
  // Nothing blocked, nothing was ever reported: no "cleared" line.
  EXPECT_FALSE(log_.Has("no other firewall is blocking"));

  calls_.Clear();
  // Verification still fails, so a rebuild is tried again. When it fails too, access control is
  // not reloaded.
  fw_->setup_result = Fail("nft: permission denied");
  CheckAndRepairFirewall(*health_, fw_, *conn_, *stores_.config, *stores_.devices);
  EXPECT_TRUE(log_.Has("[E] daemon - sync - firewall repair failed: nft: permission denied"));
  EXPECT_FALSE(calls_.Has("fw.UpdateACLs"));
}

// A verification that passed holds while the ruleset generation stays the
// same; another generation, a failed verification or an unreadable
// generation make the next check list the tables again. The loopback path is
// checked every time.
TEST_F(FirewallHealthTest, TablesAreVerifiedAgainOnlyAfterARulesetChange) {
  using G = firewall::RulesetGeneration;
  struct Step {
    const char* name;
    std::optional<G> generation;
    bool verify_fails;
    bool verified;
  };
  // The steps share one health_ object, so their order matters. {1, 6} to {2, 6} shows that the
  // first number alone forces a new check. The failure at {2, 7} is not remembered as a pass
  // although the repair worked, so {2, 7} is verified once more and holds from then on.
  const Step steps[] = {
      {"first check", G{1, 5}, false, true},
      {"same generation", G{1, 5}, false, false},
      {"again", G{1, 5}, false, false},
      {"nftables changed", G{1, 6}, false, true},
      {"unchanged after that", G{1, 6}, false, false},
      {"another network namespace", G{2, 6}, false, true},
      {"failed verification (repaired)", G{2, 7}, true, true},
      {"after a failure the same generation is verified again", G{2, 7}, false, true},
      {"and then trusted", G{2, 7}, false, false},
      {"unreadable", std::nullopt, false, true},
      {"still unreadable", std::nullopt, false, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    fw_->generation = step.generation;
    // Both branches are spelled as Status so that the conditional has one type.
    fw_->verify_result = step.verify_fails ? Status(Fail("critical table 'palvenor_filter' is missing")) : Status{};
    calls_.Clear();
    CheckAndRepairFirewall(*health_, fw_, *conn_, *stores_.config, *stores_.devices);
    EXPECT_EQ(calls_.Has("fw.VerifyFirewallSetup"), step.verified);
    EXPECT_EQ(calls_.Has("fw.SetupFirewallLinux(true)"), step.verify_fails);
    EXPECT_TRUE(calls_.Has("fw.EnsureLoopbackPath"));
  }
}

// Other firewalls are looked at again only when the ruleset generation, the
// proxy port or whether forwarding matters changed, or when the last look
// repaired something, found firewalld running or could not read a finding.
TEST_F(FirewallHealthTest, OtherFirewallsAreLookedAtAgainOnlyAfterAChange) {
  using G = firewall::RulesetGeneration;
  // Fields with defaults can be left out of a step, so each row names what matters to it.
  // Designated initialisers must follow the order of declaration.
  struct Step {
    const char* name;
    std::optional<G> generation;
    int port = 40123;
    bool gateway = false;
    std::vector<std::string> repairs = {};
    bool firewalld = false;
    bool looked;
  };
  // The "a repair" row also returns the port to 40123 and forwarding to off, so several reasons to
  // look coincide. The row after it changes none of these, which leaves the earlier repair as the
  // reason. Likewise the second firewalld row and the second unreadable row repeat their
  // predecessor's inputs, so each isolates its own reason.
  const Step steps[] = {
      {.name = "first look", .generation = G{1, 5}, .looked = true},
      {.name = "nothing changed", .generation = G{1, 5}, .looked = false},
      {.name = "nftables changed", .generation = G{1, 6}, .looked = true},
      {.name = "unchanged after that", .generation = G{1, 6}, .looked = false},
      {.name = "another proxy port", .generation = G{1, 6}, .port = 40124, .looked = true},
      {.name = "forwarding matters now", .generation = G{1, 6}, .port = 40124, .gateway = true, .looked = true},
      {.name = "settled again", .generation = G{1, 6}, .port = 40124, .gateway = true, .looked = false},
      {.name = "a repair", .generation = G{1, 7}, .repairs = {"opened udp 40123 in ufw"}, .looked = true},
      {.name = "after a repair: looked at again", .generation = G{1, 7}, .looked = true},
      {.name = "then settled", .generation = G{1, 7}, .looked = false},
      {.name = "firewalld runs", .generation = G{1, 8}, .firewalld = true, .looked = true},
      {.name = "firewalld: looked at every time", .generation = G{1, 8}, .firewalld = true, .looked = true},
      {.name = "unreadable generation", .generation = std::nullopt, .looked = true},
      {.name = "unreadable again", .generation = std::nullopt, .looked = true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    fw_->generation = step.generation;
    conn_->proxy_port = step.port;
    fw_->repair_actions = step.repairs;
    fw_->firewalld = {.Running = step.firewalld, .Finding = {.Trusted = true, .PortOK = true, .Text = "fine"}};
    EditConfig([&](models::Config& c) { c.Wireguard.Self->NetworkGateway = step.gateway; });
    calls_.Clear();
    CheckAndRepairFirewall(*health_, fw_, *conn_, *stores_.config, *stores_.devices);
    EXPECT_EQ(calls_.Has("fw.RepairForeignFirewalls"), step.looked);
    EXPECT_EQ(calls_.Has("fw.CheckInboundFirewall"), step.looked);
    // Forward chains need both conditions. Of the two rows with forwarding on, "settled again" is
    // not looked at, so one row expects this call.
    EXPECT_EQ(calls_.Has("fw.CheckForwardFirewall"), step.looked && step.gateway);
  }
  // Nothing blocked throughout: no report line, and the repair was logged.
  EXPECT_FALSE(log_.Has("another firewall on this computer is blocking"));
  EXPECT_EQ(log_.Count("[I] firewall - opened udp 40123 in ufw"), 1);
}

}  // namespace
}  // namespace palvenor::agent
