// The configuration download's steps with many peers: decoding the answer,
// applying it (the merge by public key, the save of config.json) once onto a
// fresh store and again and again onto its own result as an idle sync pass
// does without the download's memo, and the save of the local facts before
// each request. Run from a
// RelWithDebInfo build:
//   build/rel/bench/central_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "intern/central/download.h"
#include "intern/central/host.h"
#include "intern/central/records.h"
#include "intern/common/clock.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/stores/peer_state.h"
#include "tools/central-sim/gzip.h"

namespace {

using palvenor::jsonfields::Json;
namespace central = palvenor::central;
namespace config = palvenor::config;
namespace paths = palvenor::paths;

Json Answer(int peers) {
  Json a = {{"AuthToken", "t"}, {"Error", ""}, {"AccountID", "acme"}, {"SyncInterval", 60},
            {"Wireguard.Network", "10.64.0.0/10"}};
  a["Wireguard.Self"] = {{"NodeID", "self.acme"}, {"Name", "self"}, {"SecureIP", "10.64.0.1"}};
  a["Wireguard.Servers"] = Json::array({{{"Name", "hub"}, {"NodeID", "hub.acme"}, {"RelayHost", true},
                                         {"Endpoint", "198.51.100.1:51820"}, {"PublicKey", "hubkey"}}});
  Json list = Json::array();
  for (int i = 0; i < peers; ++i) {
    list.push_back({{"NodeID", fmt::format("node-{}.acme", i)},
                    {"Name", fmt::format("node-{}", i)},
                    {"PublicKey", fmt::format("key-{:08}", i)},
                    {"SecureIP", fmt::format("10.64.{}.{}", 1 + i / 250, 1 + i % 250)},
                    {"Endpoint", fmt::format("198.51.100.{}:{}", 1 + i % 250, 40000 + i)},
                    {"LocalEndpoint", fmt::format("192.168.1.{}:51820", 1 + i % 250)},
                    {"PublicEndpoint", fmt::format("198.51.100.{}:{}", 1 + i % 250, 40000 + i)},
                    {"LastHandshake", "2026-01-05 09:03:07.045 +0000 UTC"},
                    {"ConnectedHub", "2026-01-05 09:03:07.045 +0000 UTC"},
                    {"Version", "1.3.3"},
                    {"Capabilities", "cloak,probe"},
                    {"VirtualDevices", Json::array({{{"SecureIP", fmt::format("10.65.{}.{}", i / 250, i % 250)}}})}});
  }
  a["Wireguard.Peers"] = std::move(list);
  return a;
}

// The host hooks the applies see: a fixed name and gateway.
central::Host BenchHost() {
  central::Host h;
  h.default_gateway = [] { return std::string("192.168.1.1"); };
  h.hostname = [] { return std::string("bench"); };
  h.outbound_ip = [] { return palvenor::IPAddr::V4(192, 168, 1, 20); };
  h.proxy_port = [] { return 51821; };
  return central::WithHostDefaults(std::move(h));
}

// A private root and the benchmark's own stores in it, made once.
const central::Stores& Setup() {
  static const central::Stores* parts = [] {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("central-bench-{}", ::getpid());
    std::filesystem::create_directories(dir / "etc");
    paths::SetPathsRoot(dir.string());
    palvenor::logging::SetThreshold(palvenor::logging::Level::Warning);
    auto* config = config::ConfigManager::Create({.role = config::ConfigManager::Role::Daemon}).release();
    auto* states = new palvenor::stores::PeerStateManager(paths::GetPaths().PeerStateFile);
    auto* modes = new palvenor::stores::TestModeManager();
    auto* devices = new palvenor::stores::DevicesManager(paths::GetPaths().VDevicesFile);
    return new central::Stores{*config, *states, *modes, *devices};
  }();
  return *parts;
}

void BM_ApplyAnswer(benchmark::State& state) {
  const central::Stores& parts = Setup();
  int n = static_cast<int>(state.range(0));
  Json a = Answer(n);
  const central::Host host = BenchHost();
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh store: the stored peers are gone.
    {
      std::unique_lock lock(parts.config.Mutex());
      parts.config.Instance().Wireguard.Peers.reset();
    }
    state.ResumeTiming();
    auto st = central::ApplyAnswer(a, host, parts);
    if (!st) state.SkipWithError(st.error().text().c_str());
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["peers"] = n;
}
BENCHMARK(BM_ApplyAnswer)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// An idle pass without the memo: the same answer applied onto the record it
// produced, every peer stored already.
void BM_ApplyAnswerSteady(benchmark::State& state) {
  const central::Stores& parts = Setup();
  int n = static_cast<int>(state.range(0));
  Json a = Answer(n);
  const central::Host host = BenchHost();
  if (auto st = central::ApplyAnswer(a, host, parts); !st) state.SkipWithError(st.error().text().c_str());
  for (auto _ : state) {
    auto st = central::ApplyAnswer(a, host, parts);
    if (!st) state.SkipWithError(st.error().text().c_str());
  }
  state.counters["peers"] = n;
}
BENCHMARK(BM_ApplyAnswerSteady)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The merge alone, as an idle pass runs it: every peer stored already; each
// iteration merges onto a fresh copy of the stored list, as ApplyAnswer
// takes one.
void BM_MergePeers(benchmark::State& state) {
  Setup();
  int n = static_cast<int>(state.range(0));
  Json a = Answer(n);
  const Json* list = central::Member(a, "Wireguard.Peers");
  std::vector<palvenor::models::Peer> stored = central::MergePeers(list, {});
  for (auto _ : state) {
    std::vector<palvenor::models::Peer> copy = stored;
    auto merged = central::MergePeers(list, std::move(copy));
    benchmark::DoNotOptimize(merged);
  }
  state.counters["peers"] = n;
}
BENCHMARK(BM_MergePeers)->Arg(1000)->Unit(benchmark::kMillisecond);

// Decoding the answer's body into the request map, as the central service
// sends it (arg 1: gzip) or plain (arg 0).
void BM_DecodeAnswer(benchmark::State& state) {
  const central::Stores& parts = Setup();
  int n = static_cast<int>(state.range(0));
  bool gzip = state.range(1) != 0;
  std::string body = Answer(n).dump();
  state.counters["body_kB"] = static_cast<double>(body.size()) / 1000.0;
  if (gzip) body = palvenor::centralsim::GzipCompress(body);
  const central::Host host = BenchHost();
  for (auto _ : state) {
    Json map = central::BuildRequestBase(host, parts.config);
    auto st = central::DecodeAnswer(body, gzip ? "gzip" : "", map);
    if (!st) state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_DecodeAnswer)->Args({1000, 0})->Args({1000, 1})->Unit(benchmark::kMillisecond);

// The local facts saved before every request, with a configuration of n
// peers whose facts are already stored.
void BM_SaveLocalFacts(benchmark::State& state) {
  const central::Stores& parts = Setup();
  int n = static_cast<int>(state.range(0));
  const central::Host host = BenchHost();
  if (auto st = central::ApplyAnswer(Answer(n), host, parts); !st) state.SkipWithError(st.error().text().c_str());
  central::SaveLocalFacts(host, parts.config);
  for (auto _ : state) central::SaveLocalFacts(host, parts.config);
}
BENCHMARK(BM_SaveLocalFacts)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
