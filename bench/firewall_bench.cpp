// The agent's firewall on a 1000-peer node: one full build of the tables,
// the idle health check of a steady sync pass (target: one nft read and
// no write), and loading the access-control sets (target: one verification
// read and one batch per set, under 50 ms with nft). With root the program moves itself into a network namespace of
// its own at start and runs the real nft there (nothing touches the host's
// firewall); without root those two benchmarks are skipped and only the
// build's own work (rendering the statements) is measured.
//
// Counters: nft_runs and nft_writes per iteration.
#include <sched.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "intern/accessctl/accessctl.h"
#include "intern/paths/paths.h"
#include "intern/firewall/nft.h"
#include "intern/firewall/tables.h"
#include "intern/firewall/verify.h"
#include "intern/logging/logging.h"
#include "intern/system/runner.h"

namespace {

using namespace palvenor;

constexpr int kPeers = 1000;
bool g_isolated = false;
// Files the build writes (the sysctl drop-in) go under this root.
const std::string g_root =
    (std::filesystem::temp_directory_path() / fmt::format("palvenor-fwbench-{}", ::getpid())).string();

// The real tools, counted; "writes" are nft runs that change something.
class CountingRunner final : public system::Runner {
 public:
  Result<system::CommandResult> Run(const system::Command& c) override {
    if (!c.argv.empty() && c.argv[0] == "nft") {
      ++nft_runs;
      if (c.argv.size() > 1 && c.argv[1] != "list" && c.argv[1] != "--version") ++nft_writes;
    }
    return real_.Run(c);
  }
  std::atomic<int64_t> nft_runs{0}, nft_writes{0};

 private:
  system::ProcessRunner real_;
};

models::Config NodeConfig() {
  models::Config c;
  c.Wireguard.Network = "100.96.0.0/12";
  c.Wireguard.Self = models::Self{};
  c.Wireguard.Self->AccessControl = true;
  c.Wireguard.Self->RelayHost = true;
  c.Wireguard.Peers.emplace();
  for (int i = 0; i < kPeers; ++i) {
    models::Peer p;
    // Two user groups, so the access list below has work to expand.
    p.NodeID = fmt::format("acme.{}.node-{}", i % 2 == 0 ? "ops" : "dev", i);
    p.SecureIP = fmt::format("100.97.{}.{}", i / 250, i % 250 + 1);
    p.AllowedIPs = p.SecureIP + "/32";
    c.Wireguard.Peers->push_back(p);
  }
  return c;
}

std::vector<std::string> PeerAddresses() {
  std::vector<std::string> out;
  for (int i = 0; i < kPeers; ++i) out.push_back(fmt::format("100.97.{}.{}", i / 250, i % 250 + 1));
  return out;
}

void Prepare() {
  static bool done = false;
  if (done) return;
  done = true;
  std::filesystem::create_directories(g_root + "/etc/sysctl.d");
  paths::SetPathsRoot(g_root);
}

// The benchmarks' firewall: the node's configuration and ports, the process
// runner (which a benchmark swaps for its counting one).
firewall::Firewall& Fw() {
  static firewall::Firewall fw({
      .config = [] { return std::make_shared<const models::Config>(NodeConfig()); },
      .proxy_ports = [] { return firewall::ProxyPorts{.public_port = 41641, .wg_internal_port = 40001}; },
      .sysctl_drop_in = g_root + "/etc/sysctl.d/90-palvenor.conf",
      .loopback_probe = [] { return true; },
      .acl_members = accessctl::ACLSetMembers,
  });
  return fw;
}

void BM_RenderBuild(benchmark::State& state) {
  Prepare();
  const models::Config cfg = NodeConfig();
  for (auto _ : state) {
    auto in = firewall::CollectTableInputs(cfg, "pwg0", "eth0", {.public_port = 41641, .wg_internal_port = 40001});
    benchmark::DoNotOptimize(firewall::TableBuildStatements(in));
  }
}
BENCHMARK(BM_RenderBuild);

void BM_FullBuild(benchmark::State& state) {
  if (!g_isolated) {
    state.SkipWithError("needs root (runs nft in a namespace of its own)");
    return;
  }
  Prepare();
  auto runner = std::make_shared<CountingRunner>();
  system::SetRunner(runner);
  for (auto _ : state) {
    if (auto st = Fw().SetupFirewallLinux(true); !st) state.SkipWithError(st.error().text().c_str());
  }
  state.counters["nft_runs"] = benchmark::Counter(runner->nft_runs, benchmark::Counter::kAvgIterations);
  state.counters["nft_writes"] = benchmark::Counter(runner->nft_writes, benchmark::Counter::kAvgIterations);
  system::SetRunner(nullptr);
}
BENCHMARK(BM_FullBuild)->Unit(benchmark::kMillisecond);

// What the sync pass's health check asks of the firewall when nothing
// changed: the loopback path, the tables' verification and WireGuard's
// unchanged internal port, with the device set holding every peer.
void BM_IdleHealthCheck(benchmark::State& state) {
  if (!g_isolated) {
    state.SkipWithError("needs root (runs nft in a namespace of its own)");
    return;
  }
  Prepare();
  if (!Fw().SetupFirewallLinux(true) ||
      !Fw().nft().InstallNFTRulesAtomic(firewall::ReplaceSetStatements(firewall::kFilterTable, firewall::kACLDeviceSet,
                                                                       PeerAddresses()))) {
    state.SkipWithError("cannot build the tables");
    return;
  }
  auto runner = std::make_shared<CountingRunner>();
  system::SetRunner(runner);
  for (auto _ : state) {
    Fw().EnsureLoopbackPath();
    if (!Fw().VerifyFirewallSetup()) state.SkipWithError("verification failed");
    (void)Fw().SetWireGuardInternalPort(40001);
  }
  state.counters["nft_runs"] = benchmark::Counter(runner->nft_runs, benchmark::Counter::kAvgIterations);
  state.counters["nft_writes"] = benchmark::Counter(runner->nft_writes, benchmark::Counter::kAvgIterations);
  system::SetRunner(nullptr);
}
BENCHMARK(BM_IdleHealthCheck)->Unit(benchmark::kMillisecond);

// The access list of BM_UpdateACLs.
models::Config ACLConfig(bool access_control) {
  models::Config cfg = NodeConfig();
  cfg.NodeID = "acme.ops.self";
  cfg.AccountID = "acme";
  cfg.Wireguard.Self->AccessControl = access_control;
  cfg.Wireguard.Self->ACL = {{.ID = "all.acme", .Device = true}, {.ID = "acme.ops", .Device = true, .Network = true}};
  return cfg;
}

// UpdateACLs' own work without nft: both lists and both batches' texts.
void BM_ComputeACLSets(benchmark::State& state) {
  const models::Config cfg = ACLConfig(true);
  for (auto _ : state) {
    auto ips = accessctl::CalculateACLIPs(cfg);
    benchmark::DoNotOptimize(
        firewall::ReplaceSetStatements(firewall::kFilterTable, firewall::kACLDeviceSet, ips.device.value_or(std::vector<std::string>{})));
    benchmark::DoNotOptimize(
        firewall::ReplaceSetStatements(firewall::kForwardTable, firewall::kACLNetworkSet, ips.network.value_or(std::vector<std::string>{})));
  }
}
BENCHMARK(BM_ComputeACLSets)->Unit(benchmark::kMillisecond);

// UpdateACLs for 1000 peers, access control on (every peer may reach the
// node, one group may reach its networks) or off (every peer in both).
void BM_UpdateACLs(benchmark::State& state) {
  if (!g_isolated) {
    state.SkipWithError("needs root (runs nft in a namespace of its own)");
    return;
  }
  Prepare();
  if (!Fw().SetupFirewallLinux(true)) {
    state.SkipWithError("cannot build the tables");
    return;
  }
  const models::Config cfg = ACLConfig(state.range(0) != 0);
  auto runner = std::make_shared<CountingRunner>();
  system::SetRunner(runner);
  for (auto _ : state) Fw().UpdateACLs(cfg);
  state.counters["nft_runs"] = benchmark::Counter(runner->nft_runs, benchmark::Counter::kAvgIterations);
  state.counters["nft_writes"] = benchmark::Counter(runner->nft_writes, benchmark::Counter::kAvgIterations);
  system::SetRunner(nullptr);
}
BENCHMARK(BM_UpdateACLs)->ArgName("access_control")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// A namespace with loopback and an uplink holding the default route.
bool Isolate() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  system::ProcessRunner run;
  for (std::vector<std::string> argv :
       {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up0p"},
        {"ip", "addr", "add", "198.51.100.2/24", "dev", "up0"},
        {"ip", "link", "set", "up0", "up"},
        {"ip", "link", "set", "up0p", "up"},
        {"ip", "route", "add", "default", "via", "198.51.100.1", "dev", "up0"}}) {
    auto r = run.RunChecked(system::Command{.argv = argv});
    if (!r) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_isolated = Isolate();
  logging::UpdateSettings("warn", {"none"});
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  return 0;
}
