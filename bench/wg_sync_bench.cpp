// The full WireGuard update on large meshes, against the in-memory device:
// the device reads and writes per update (counters) and the agent's own
// planning time as the mesh grows.
//
//   wg_sync_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "intern/common/clock.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/stores/peer_state.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/sync.h"
#include "intern/wireguard/sync_plan.h"
#include "intern/wireguard/testing/memory_device.h"

namespace {

using namespace palvenor;
using namespace palvenor::wireguard;

// Spreads n over the first three bytes, low byte first, so keys are distinct for n below 2^24. For
// n = 5000 the bytes are 136, 19 and 0, as 19 * 256 + 136 = 5000.
Key K(int n) {
  std::array<uint8_t, 32> b{};
  b[0] = static_cast<uint8_t>(n);
  b[1] = static_cast<uint8_t>(n >> 8);
  b[2] = static_cast<uint8_t>(n >> 16);
  b[31] = 0x77;
  return Key(b);
}

// Generated once per process, so configurations built by separate Mesh calls share the same
// private key.
const Key kPriv = Key::GeneratePrivate();

// A mesh of n peers, a third of them known to be reachable.
models::Config Mesh(int n, Time now) {
  models::Config c;
  c.Wireguard.PrivateKey = kPriv.Base64();
  c.Wireguard.Network = "10.64.0.0/10";
  c.Wireguard.Servers = std::vector<models::Peer>{
      {.Name = "hub", .PublicKey = K(0).Base64(), .SecureIP = "10.64.0.1", .Endpoint = "198.51.100.1:51820"}};
  c.Wireguard.Peers = std::vector<models::Peer>{};
  c.Wireguard.Peers->reserve(n);
  // Counts from 1 because K(0) is the hub's key.
  for (int i = 1; i <= n; ++i) {
    c.Wireguard.Peers->push_back(models::Peer{
        .NodeID = fmt::format("node{}", i), .Name = fmt::format("peer{}", i), .PublicKey = K(i).Base64(),
        .SecureIP = fmt::format("10.{}.{}.{}", 64 + i / 65536, (i / 256) % 256, i % 256),
        .Endpoint = fmt::format("198.51.100.{}:{}", 1 + i % 250, 20000 + i % 40000), .PersistentKeepalive = "25",
        .ConnectedHub = now});
  }
  return c;
}

// Takes peers 1, 4, 7 and so on, which is 334 of 1000. The ids must be spelled as in Mesh; the
// peers in between get no entry at all.
PeerMethods Methods(int n) {
  PeerMethods m;
  for (int i = 1; i <= n; i += 3) m[fmt::format("node{}", i)] = stores::ConnectionState::Direct;
  return m;
}

// A private root for the peer-state store, and the store with n peers'
// states.
stores::PeerStateManager& SetUpProcess(int n) {
  // Runs once per process, however many benchmarks call in. It has to come before the store below,
  // whose file path is derived from the root set here.
  static bool once = [] {
    // A writable array, because mkdtemp puts the final name in place of the X characters.
    char tmpl[] = "/tmp/wg-sync-bench-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    paths::SetPathsRoot(dir ? dir : "/nonexistent");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(paths::GetPaths().PeerStateFile).parent_path(), ec);
    logging::UpdateSettings("error", {});
    return true;
  }();
  (void)once;
  static stores::PeerStateManager store(paths::GetPaths().PeerStateFile);
  // The store is shared by all benchmarks that call this function, so entries of an earlier,
  // larger run must go before those for n peers are added.
  store.Clear();
  for (const auto& [id, method] : Methods(n)) store.UpdatePeerState(id, {.ConnectMethod = method.state});
  return store;
}

void BM_FullUpdateUnchanged(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto& states = SetUpProcess(n);
  auto dev = std::make_shared<testing::MemoryDevice>("pwg0");
  SetControl(dev);
  models::Config cfg = Mesh(n, Now());
  // This untimed update brings the device in line with the configuration, so the loop measures
  // updates that find nothing new. After SkipWithError the loop body does not run.
  if (!WGConfigUpdate(cfg, states)) state.SkipWithError("first update failed");
  // Drops the accesses of the first update, leaving only those of the loop in the counters.
  dev->reads = 0;
  dev->writes = 0;
  for (auto _ : state) {
    auto st = WGConfigUpdate(cfg, states);
    benchmark::DoNotOptimize(st);
  }
  // kAvgIterations divides the total by the number of iterations: 20 reads over 10 iterations
  // print as 2.
  state.counters["reads/op"] = benchmark::Counter(dev->reads, benchmark::Counter::kAvgIterations);
  state.counters["writes/op"] = benchmark::Counter(dev->writes, benchmark::Counter::kAvgIterations);
  // The control is process-wide state, so it is cleared before the next benchmark installs its own
  // device.
  SetControl(nullptr);
}
BENCHMARK(BM_FullUpdateUnchanged)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The same through the configuration snapshot: the plan is skipped while
// its inputs stay the same, only the device is read.
void BM_FullUpdateQuiet(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto& states = SetUpProcess(n);
  auto dev = std::make_shared<testing::MemoryDevice>("pwg0");
  SetControl(dev);
  // The same shared pointer goes into each call, so the configuration keeps its identity as well
  // as its content.
  auto cfg = std::make_shared<const models::Config>(Mesh(n, Now()));
  // Must outlive the single calls, since it carries what one update learned to the next.
  DeviceWriteMemo memo;
  // Two untimed updates come first, so the loop starts once the memo has seen a repeated call.
  if (!WGConfigUpdate(cfg, states, {}, memo) || !WGConfigUpdate(cfg, states, {}, memo)) {
    state.SkipWithError("first update failed");
  }
  dev->reads = 0;
  dev->writes = 0;
  // Skips counted during the warm-up are subtracted below: a count of 1 here and 101 after 100
  // iterations gives 1 per update.
  const uint64_t skipped = memo.Skipped();
  for (auto _ : state) {
    auto st = WGConfigUpdate(cfg, states, {}, memo);
    benchmark::DoNotOptimize(st);
  }
  state.counters["reads/op"] = benchmark::Counter(dev->reads, benchmark::Counter::kAvgIterations);
  state.counters["writes/op"] = benchmark::Counter(dev->writes, benchmark::Counter::kAvgIterations);
  state.counters["skipped/op"] =
      benchmark::Counter(static_cast<double>(memo.Skipped() - skipped), benchmark::Counter::kAvgIterations);
  SetControl(nullptr);
}
BENCHMARK(BM_FullUpdateQuiet)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_FullUpdateFirst(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto& states = SetUpProcess(n);
  auto dev = std::make_shared<testing::MemoryDevice>("pwg0");
  SetControl(dev);
  models::Config cfg = Mesh(n, Now());
  size_t peers_after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Puts back a device without peers while the clock is stopped, so each timed update has to
    // write the whole mesh again.
    dev->Set(Device{.name = "pwg0", .type = "userspace"});
    state.ResumeTiming();
    auto st = WGConfigUpdate(cfg, states);
    benchmark::DoNotOptimize(st);
    state.PauseTiming();
    // The snapshot is taken with the clock stopped, as its cost grows with the mesh and is no part
    // of an update.
    peers_after = dev->Snapshot().peers.size();
    state.ResumeTiming();
  }
  state.counters["writes/op"] = benchmark::Counter(dev->writes, benchmark::Counter::kAvgIterations);
  state.counters["peers"] = static_cast<double>(peers_after);
  SetControl(nullptr);
}
BENCHMARK(BM_FullUpdateFirst)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The planner alone: the agent's own work per update.
void BM_PlanFirst(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  Time now = Now();
  models::Config cfg = Mesh(n, now);
  PeerMethods methods = Methods(n);
  ResolvedEndpoints eps;
  // Endpoints are resolved ahead of the loop, so no lookup is timed. The dereference needs text
  // that parses, which the numeric endpoints from Mesh are.
  for (const auto& p : *cfg.Wireguard.Peers) eps[p.Endpoint] = *AddrPort::Parse(p.Endpoint);
  // Planning only reads this device and nothing applies the plan, so each iteration plans a first
  // write.
  Device empty{.name = "pwg0"};
  for (auto _ : state) {
    auto plan = PlanDeviceWrite(cfg, empty, methods, eps, now);
    benchmark::DoNotOptimize(plan);
  }
  state.SetComplexityN(n);
}
// The sizes are 625, the powers of two from 1024 to 8192, and 10000. The times are fitted against
// a linear cost in n.
BENCHMARK(BM_PlanFirst)->RangeMultiplier(2)->Range(625, 10000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

void BM_PlanUnchanged(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  Time now = Now();
  models::Config cfg = Mesh(n, now);
  PeerMethods methods = Methods(n);
  ResolvedEndpoints eps;
  for (const auto& p : *cfg.Wireguard.Peers) eps[p.Endpoint] = *AddrPort::Parse(p.Endpoint);
  testing::MemoryDevice dev("pwg0");
  // Plans a full write and applies it to a local device, which is never installed through
  // SetControl. The snapshot taken afterwards is what the loop plans against.
  auto first = PlanDeviceWrite(cfg, Device{.name = "pwg0"}, methods, eps, now);
  (void)dev.ConfigureDevice("pwg0", first->write);
  Device synced = dev.Snapshot();
  size_t entries = 0;
  for (auto _ : state) {
    auto plan = PlanDeviceWrite(cfg, synced, methods, eps, now);
    // Peer entries the plan would still write to a device that is already in step; the last
    // iteration's value is reported.
    entries = plan->write.peers.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.SetComplexityN(n);
}
BENCHMARK(BM_PlanUnchanged)->RangeMultiplier(2)->Range(625, 10000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
