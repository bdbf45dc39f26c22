// The Firewall object against a recording runner: a build reads only what
// its options give it (configuration, ports, interfaces, drop-in path), two
// firewalls keep their own state, and the stand-in notes once per instance.
#include "intern/firewall/firewall.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "intern/firewall/ip_forwarding.h"
#include "intern/logging/logging.h"
#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor::firewall {
namespace {

using Texts = std::vector<std::string>;

// The ip6 table stands last so that a test can cut the text before it and get a host that lacks
// only that table.
constexpr std::string_view kChains =
    "table ip palvenor_filter {\n\tchain input {\n\t}\n}\n"
    "table ip palvenor_nat {\n\tchain prerouting {\n\t}\n\tchain postrouting {\n\t}\n\tchain forwards {\n\t}\n}\n"
    "table ip palvenor_forward {\n\tchain forward {\n\t}\n}\n"
    "table ip6 palvenor_filter {\n\tchain input {\n\t}\n}\n";

// nft and sysctl as a host with nftables answers them; the batches fed to
// `nft -f -` are kept.
std::shared_ptr<system::RecordingRunner> HostRunner(Texts& batches) {
  // The `nft -f -` handler holds a reference to batches, so the vector must outlive every use of
  // the runner. Each batch is recorded and answered with a default result, which lets builds run
  // through without touching the host.
  auto runner = std::make_shared<system::RecordingRunner>();
  runner->OnOutput({"nft", "list", "chains"}, std::string(kChains));
  runner->On({"nft", "-f", "-"}, [&batches](const system::Command& c) {
    batches.push_back(c.input.value_or(""));
    return Result<system::CommandResult>(system::CommandResult{});
  });
  return runner;
}

models::Config MeshConfig() {
  models::Config c;
  c.Wireguard.Network = "100.64.0.0/24";
  c.Wireguard.Self = models::Self{};
  return c;
}

// The tunnel and default interface names are unlike the usual ones (the tunnel default is pwg0),
// so finding pwg7 or eth9 in a batch proves that the build took it from here. The probe answers
// true without sending anything.
FirewallOptions Options(std::shared_ptr<system::Runner> runner, const std::string& drop_in) {
  return {.runner = std::move(runner),
          .config = [] { return std::make_shared<const models::Config>(MeshConfig()); },
          .proxy_ports = [] { return ProxyPorts{.public_port = 41641, .wg_internal_port = 40001}; },
          .tunnel = "pwg7",
          .default_interface = [] { return Result<std::string>("eth9"); },
          .sysctl_drop_in = drop_in,
          .loopback_probe = [] { return true; }};
}

bool Has(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

TEST(FirewallTest, BuildReadsOnlyItsOptions) {
  testutil::TempDir dir;
  Texts batches;
  auto runner = HostRunner(batches);
  Firewall fw(Options(runner, dir.path() + "/90-palvenor.conf"));

  auto st = fw.SetupFirewallLinux(true);
  ASSERT_TRUE(st) << st.error().text();
  // Fatal on failure, because batches[0] is read next.
  ASSERT_GE(batches.size(), 2u) << "the ip tables and the ip6 guard";
  const std::string& build = batches[0];
  EXPECT_TRUE(Has(build, "udp dport 41641 accept")) << build;
  EXPECT_TRUE(Has(build, R"(iifname "pwg7")")) << build;
  EXPECT_TRUE(Has(build, R"(iifname "eth9")")) << build;
  EXPECT_TRUE(Has(build, "ip saddr 100.64.0.0/24")) << build;
  EXPECT_TRUE(Has(build, "add element ip palvenor_filter wg_internal_ports { 40001 }")) << build;
  // The drop-in goes into the temporary directory, which shows that the path comes from the
  // options and keeps the test off the host's sysctl files.
  EXPECT_EQ(testutil::ReadFile(dir.path() + "/90-palvenor.conf"), kSysctlDropInText);
  const Texts calls = runner->call_texts();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "sysctl -w net.ipv4.ip_forward=1"), calls.end());

  // The port the build wrote costs nothing; another one is written at once.
  const size_t before = runner->calls().size();
  // The build already put 40001 into the set, so the call count must stay where it was.
  ASSERT_TRUE(fw.SetWireGuardInternalPort(40001));
  EXPECT_EQ(runner->calls().size(), before);
  ASSERT_TRUE(fw.SetWireGuardInternalPort(40002));
  const Texts after = runner->call_texts();
  // Compares only the calls made since `before`: the set is listed first, then a single batch is
  // fed in.
  EXPECT_EQ(Texts(after.begin() + before, after.end()),
            (Texts{"nft list set ip palvenor_filter wg_internal_ports", "nft -f -"}));
  EXPECT_TRUE(Has(batches.back(), "add element ip palvenor_filter wg_internal_ports { 40002 }")) << batches.back();
  // Both families are looked for in the same last batch, so the ip and ip6 sets change together.
  EXPECT_TRUE(Has(batches.back(), "add element ip6 palvenor_filter wg_internal_ports { 40002 }")) << batches.back();
}

// What one firewall built and remembered is its own: a second one, over
// the same host, has built nothing and so writes no port set, and its
// verification does not look for an ip6 table it never built.
TEST(FirewallTest, TwoFirewallsKeepTheirOwnState) {
  testutil::TempDir dir;
  Texts batches;
  auto runner = HostRunner(batches);
  // Both objects share one runner and one recorded call list; a difference in behaviour can
  // therefore come only from what each object remembers.
  Firewall built(Options(runner, dir.path() + "/a.conf"));
  Firewall other(Options(runner, dir.path() + "/b.conf"));
  ASSERT_TRUE(built.SetupFirewallLinux(true));
  EXPECT_TRUE(built.IPv6GuardBuilt());
  EXPECT_FALSE(other.IPv6GuardBuilt());

  const size_t before = runner->calls().size();
  ASSERT_TRUE(other.SetWireGuardInternalPort(40002));
  EXPECT_EQ(runner->calls().size(), before) << "the next build of `other` writes the port";
  ASSERT_TRUE(built.SetWireGuardInternalPort(40002));
  // Two calls, the listing of the set and the batch, because this object did build the tables.
  EXPECT_EQ(runner->calls().size(), before + 2);

  // From here on the listing ends just before the ip6 table. The ip tables are still complete, so
  // `other` passes, while `built` also expects the ip6 input chain and reports it missing.
  runner->OnOutput({"nft", "list", "chains"}, std::string(kChains.substr(0, kChains.find("table ip6"))));
  EXPECT_TRUE(other.VerifyFirewallSetup());
  EXPECT_EQ(built.VerifyFirewallSetup().error().text(), "critical chain 'ip6 palvenor_filter.input' is missing");
}

TEST(FirewallTest, LegacyChoiceIsAskedOnEveryCall) {
  Texts batches;
  auto runner = HostRunner(batches);
  bool legacy = true;
  FirewallOptions o = Options(runner, "");
  // Captures the local by reference, so assigning to it later changes the answer the same object
  // gets on its next call.
  o.legacy_firewall = [&legacy] { return legacy; };
  Firewall fw(std::move(o));
  const std::vector<VDevNAT> cam{{"cam", "100.64.0.50", "192.168.1.50"}};
  VDevNATReport report;
  ASSERT_TRUE(fw.SyncVDevNAT(cam, &report));
  // One device gives one entry, false because no rule was put in place, even though the call
  // itself succeeds.
  EXPECT_EQ(report.in_place, (std::vector<bool>{false}));
  EXPECT_TRUE(runner->calls().empty()) << "no NAT for virtual devices in the iptables form";
  legacy = false;
  ASSERT_TRUE(fw.SyncVDevNAT(cam, &report));
  EXPECT_FALSE(runner->calls().empty()) << "the nft form again";
}

TEST(FirewallTest, AbsentStandInNotesOncePerInstance) {
  std::vector<std::string> lines;
  logging::UpdateSettings("debug", {"daemon"});
  logging::SetSink([&](std::string_view l) {
    if (l.find("not available in this build") != std::string_view::npos) lines.emplace_back(l);
  });
  auto a = NewAbsentFirewallOps();
  auto b = NewAbsentFirewallOps();
  EXPECT_TRUE(a->SetupFirewallLinux(true));
  a->EnsureLoopbackPath();
  std::vector<bool> in_place;
  EXPECT_TRUE(a->SyncVDevNAT({stores::VirtualDevice{}}, in_place));
  // The list starts empty and comes back with one false for the one device passed in.
  EXPECT_EQ(in_place, (std::vector<bool>{false}));
  // Three different methods were used on `a`, yet only the first use wrote a line.
  EXPECT_EQ(lines.size(), 1u);
  // The first use of `b` adds its own line whichever method it is, bringing the total from 1 to 2;
  // a note shared by the whole process would leave it at 1.
  b->UpdateForwards();
  EXPECT_EQ(lines.size(), 2u);
  // The sink refers to the local `lines`, so it must be removed before the test returns. The
  // checks above are EXPECT, which carry on after a failure, so this line is still reached.
  logging::SetSink(nullptr);
}

}  // namespace
}  // namespace palvenor::firewall
