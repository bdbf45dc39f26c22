// The WireGuard route update of a 1000-peer mesh in steady state: every
// route is already in place, so a pass must cost one listing of the table
// and no command at all. The listing, the device and the snapshot are
// served from memory and the process runner only counts, so the figure is
// the update's own work (parsing, canonical sets, the difference).
#include <benchmark/benchmark.h>

#include <ifaddrs.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "intern/hostnet/addrlist.h"
#include "intern/hostnet/hostaddr.h"
#include "intern/paths/paths.h"
#include "intern/routes/sources.h"
#include "intern/routes/wg_routes.h"
#include "intern/system/runner.h"

namespace {

using namespace palvenor;

class CountingRunner final : public system::Runner {
 public:
  Result<system::CommandResult> Run(const system::Command&) override {
    ++runs;
    return system::CommandResult{};
  }
  std::atomic<int64_t> runs{0};
};

models::Config Mesh(int peers, std::vector<IPPrefix>& device, std::vector<std::string>& table) {
  models::Config c;
  c.Wireguard.Network = "100.96.0.0/12";
  models::Peer hub;
  hub.NodeID = "hub";
  hub.AllowedIPs = "100.96.0.1/32";
  c.Wireguard.Servers = std::vector<models::Peer>{hub};
  c.Wireguard.Peers.emplace();
  table = {"100.96.0.0/12", "100.96.0.1/32"};
  for (int i = 0; i < peers; ++i) {
    models::Peer p;
    p.NodeID = fmt::format("node-{}", i);
    std::string ip = fmt::format("100.97.{}.{}", i / 250, i % 250 + 1);
    // Most peers are reached directly (the device routes them), every
    // tenth is relayed (the device carries nothing for it).
    p.AllowedIPs = ip + "/32";
    if (i % 10 != 0) {
      device.push_back(*IPPrefix::Parse(ip + "/32"));
      table.push_back(ip + "/32");
    }
    c.Wireguard.Peers->push_back(std::move(p));
  }
  return c;
}

void BM_WGRoutesUpdateSteady(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  std::vector<IPPrefix> device;
  std::vector<std::string> table;
  const models::Config cfg = Mesh(peers, device, table);
  auto listings = std::make_shared<std::atomic<int64_t>>(0);
  const routes::Sources sources{
      .config_snapshot = [snap = std::make_shared<const models::Config>(cfg)] { return snap; },
      .device_allowed_ips = [device](const std::string&) -> Result<std::vector<IPPrefix>> { return device; },
      .list_routes = [table, listings](const std::string&) -> Result<std::vector<std::string>> {
        ++*listings;
        return table;
      },
      .own_address = [](const std::string&) -> Result<std::string> { return std::string("100.96.0.2"); },
  };
  auto runner = std::make_shared<CountingRunner>();
  system::SetRunner(runner);
  paths::SetWgInterfaceName("pwg0");

  for (auto _ : state) routes::WGRoutesUpdate(cfg, sources);

  state.counters["listings_per_pass"] =
      benchmark::Counter(static_cast<double>(listings->load()) / static_cast<double>(state.iterations()));
  state.counters["commands"] = benchmark::Counter(static_cast<double>(runner->runs.load()));
  if (runner->runs.load() != 0) state.SkipWithError("a steady-state pass ran a command");
  system::SetRunner(nullptr);
}
BENCHMARK(BM_WGRoutesUpdateSteady)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// One interface's own address, as the routes update and the address check
// read it each pass (the host's loopback; a read only): one netlink address
// dump.
void BM_OwnAddressRead(benchmark::State& state) {
  for (auto _ : state) {
    auto addr = hostnet::GetAddress("lo");
    if (!addr) state.SkipWithError(addr.error().text().c_str());
    benchmark::DoNotOptimize(addr);
  }
}
BENCHMARK(BM_OwnAddressRead)->Unit(benchmark::kMicrosecond);

// For comparison: the same question through getifaddrs, which dumps every
// link with its statistics as well as the addresses.
void BM_OwnAddressReadGetifaddrs(benchmark::State& state) {
  for (auto _ : state) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) state.SkipWithError("getifaddrs failed");
    int n = 0;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
      if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET && std::string_view(ifa->ifa_name) == "lo") ++n;
    }
    freeifaddrs(list);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_OwnAddressReadGetifaddrs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
