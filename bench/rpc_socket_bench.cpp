// A whole local RPC call over the daemon's socket: "Daemon.GetAppState"
// through the real client (one connection per call, as the command line and
// the desktop program make them) to the real server, alone and with 64
// clients at once. Reports p50 and p99 of the call time.
//
// BM_BareSocketRoundTrip is the floor on the same machine in the same run:
// one connection per round trip of a small message to a server thread that
// accepts, reads the caller's credentials, echoes and closes, with none of
// the server's work. The gap between the two is what the RPC path costs.
//
// Each benchmark also reports the process's CPU time per call (cpu_us) and
// counts the context switches (a thread going to sleep
// and being woken, or being preempted) per call: cs_client those of the
// calling thread, cs_server those of every other thread of the process
// (the server's), cs_total all of them.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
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

// Context switches so far, of this thread or of the whole process.
double Switches(int who) {
  rusage ru{};
  (void)::getrusage(who, &ru);
  return static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
}

// CPU time (user and system) of the whole process so far, in microseconds.
double ProcessCpuUs() {
  rusage ru{};
  (void)::getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

// Measures the switches and the process's CPU time around the benchmark
// loop. The loop's start and end are barriers for all of a benchmark's
// threads, so thread 0's reading of the process's counts covers every call
// of the run; cpu_us is the CPU time of client and server together per
// call (a client's answer spin and the server's included).
struct SwitchCount {
  double self0 = Switches(RUSAGE_SELF);
  double thread0 = Switches(RUSAGE_THREAD);
  double cpu0 = ProcessCpuUs();
  void Report(benchmark::State& state) const {
    const double calls = static_cast<double>(state.iterations()) * state.threads();
    if (state.thread_index() != 0 || calls == 0) return;
    const double total = Switches(RUSAGE_SELF) - self0;
    state.counters["cpu_us"] = (ProcessCpuUs() - cpu0) / calls;
    state.counters["cs_total"] = total / calls;
    if (state.threads() == 1) {
      const double client = Switches(RUSAGE_THREAD) - thread0;
      state.counters["cs_client"] = client / calls;
      state.counters["cs_server"] = (total - client) / calls;
    }
  }
};

void BM_GetAppStateOverSocket(benchmark::State& state) {
  Fixture& f = Get();
  rpcclient::ClientOptions o;
  o.agent_server_uid = ::getuid();
  o.caller_is_root = false;
  o.agent_socket = f.socket;
  rpcclient::RPCClient client(o);
  std::vector<double> mine;
  mine.reserve(1 << 16);
  SwitchCount switches;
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
  switches.Report(state);
  {
    std::lock_guard lock(samples_mu);
    samples.insert(samples.end(), mine.begin(), mine.end());
  }
  state.SetItemsProcessed(state.iterations());
}

// A server thread that echoes one message per connection, for the floor.
struct BareServer {
  std::string root;
  sockaddr_un addr{};
  int listener = -1;
  std::thread thread;

  BareServer() {
    char tmpl[] = "/tmp/palvenor-bench-bare-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::string path = root + "/bare.sock";
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 256) != 0) {
      std::abort();
    }
    // Detached: it serves until the process ends.
    thread = std::thread([fd = listener] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        (void)::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len);
        char buf[256];
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) (void)!::write(c, buf, static_cast<size_t>(n));
        ::close(c);
      }
    });
    thread.detach();
  }
  // At exit: the socket's directory goes with the process (the detached
  // thread only holds the listening descriptor).
  ~BareServer() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

BareServer& GetBare() {
  static BareServer s;
  return s;
}

void BM_BareSocketRoundTrip(benchmark::State& state) {
  BareServer& s = GetBare();
  std::vector<double> mine;
  char msg[48] = "Daemon.GetAppState";
  mine.reserve(1 << 16);
  SwitchCount switches;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = c >= 0 && ::connect(c, reinterpret_cast<const sockaddr*>(&s.addr), sizeof s.addr) == 0;
    ucred cred{};
    socklen_t len = sizeof cred;
    ok = ok && ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    ok = ok && ::write(c, msg, sizeof msg) == static_cast<ssize_t>(sizeof msg);
    ok = ok && ::read(c, msg, sizeof msg) > 0;
    if (c >= 0) ::close(c);
    auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("bare round trip failed");
      break;
    }
    mine.push_back(us);
  }
  switches.Report(state);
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
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Report)->Iterations(1);
BENCHMARK(BM_BareSocketRoundTrip)->Threads(64)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Report)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
