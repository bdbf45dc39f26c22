// A whole local RPC call over the daemon's socket: "Daemon.GetAppState"
// through the real client (one connection per call, as the command line and
// the desktop program make them) to the real server, alone and with 64
// clients at once. Reports p50 and p99 of the call time.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "intern/agent/agent.h"
#include "intern/agentrpc/rpc_methods.h"
#include "intern/agentrpc/rpc_server.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/rpcclient/rpcclient.h"
#include "intern/rpctypes/register.h"

namespace {

using namespace palvenor;

// One server for the whole run, in a throw-away root.
struct Fixture {
  std::string root;
  std::string socket;
  std::unique_ptr<agentrpc::AgentRpcServer> server;

  Fixture() {
    char tmpl[] = "/tmp/palvenor-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::mkdir((root + "/etc").c_str(), 0755);
    ::mkdir((root + "/tmp").c_str(), 0755);
    paths::SetPathsRoot(root);
    (void)rpctypes::RegisterTypes();
    logging::SetSink([](std::string_view) {});
    // The server makes its agent, and the agent its configuration, at Start.
    socket = root + "/tmp/palvenor-agent.sock";
    server = std::make_unique<agentrpc::AgentRpcServer>();
    agentrpc::RegisterDaemonMethods(*server, std::make_shared<agent::Agent>(agent::AgentParts{.tunnel_id_port = 0}),
                                    {});
    server->SetChangeGroups({::getgid()});
    if (auto st = server->Start(socket); !st) std::abort();
  }
  ~Fixture() {
    server.reset();
    std::filesystem::remove_all(root);
  }
};

Fixture& Get() {
  static Fixture f;
  return f;
}

std::mutex samples_mu;
std::vector<double> samples;

void Report(benchmark::State& state) {
  std::lock_guard lock(samples_mu);
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  samples.clear();
}

void BM_GetAppStateOverSocket(benchmark::State& state) {
  Fixture& f = Get();
  rpcclient::ClientOptions o;
  o.agent_server_uid = ::getuid();
  o.caller_is_root = false;
  o.agent_socket = f.socket;
  rpcclient::RPCClient client(o);
  std::vector<double> mine;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = client.ElevateCallAgent("Daemon.GetAppState", {});
    auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (!r) {
      state.SkipWithError(r.text().c_str());
      break;
    }
    mine.push_back(us);
  }
  {
    std::lock_guard lock(samples_mu);
    samples.insert(samples.end(), mine.begin(), mine.end());
  }
  state.SetItemsProcessed(state.iterations());
}

// Reports the percentiles of the samples the benchmark before it left.
void BM_Report(benchmark::State& state) {
  for (auto _ : state) {
  }
  Report(state);
}

BENCHMARK(BM_GetAppStateOverSocket)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Report)->Iterations(1);
BENCHMARK(BM_GetAppStateOverSocket)->Threads(64)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Report)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
