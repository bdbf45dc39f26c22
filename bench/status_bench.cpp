// The status screen of a node with 1000 peers: the daemon's four answers
// over a real Unix socket (a canned method table) and the rendering, with
// the internet check answered at once. The target is under 50 ms a screen.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "cmd/palvenor/screens/canned_daemon.h"
#include "cmd/palvenor/screens/status.h"
#include "intern/paths/paths.h"
#include "intern/rpcclient/rpcclient.h"
#include "intern/rpctypes/register.h"
#include "intern/stores/app_state.h"
#include "intern/stores/peer_state.h"

namespace palvenor::screens {
namespace {

// The peer count does not change the result: the configuration has one hub and twenty routes at
// any size, and the peers themselves travel in a separate reply.
models::Config MeshConfig(int peers) {
  models::Config c;
  c.NodeName = "bench";
  c.Username = "bench@example.com";
  c.Authenticated = true;
  c.ConfigServer = "https://api.palvenor.net";
  c.Wireguard.PrivateDNS = "bench.acme.pvn";
  c.Wireguard.Self = models::Self{};
  c.Wireguard.Servers = std::vector<models::Peer>{models::Peer{.NodeID = "hub"}};
  c.Routes.Enabled = true;
  // The list needs a value before the loop below can append through the arrow.
  c.Routes.Routes = std::vector<models::Route>{};
  for (int i = 0; i < 20; ++i) {
    c.Routes.Routes->push_back({.Dest = fmt::format("10.{}.0.0/16", i), .Gateway = "acme.gw", .Enabled = true});
  }
  (void)peers;
  return c;
}

// Everything derives from the index, so repeated calls with the same n agree on the node ids. The
// state map relies on this, as its keys must match the peers in the reply.
std::vector<models::Peer> Peers(int n) {
  std::vector<models::Peer> out;
  for (int i = 0; i < n; ++i) {
    models::Peer p;
    // Peers are spread over 50 users: index 123 becomes acme.user23.node123.
    p.NodeID = fmt::format("acme.user{}.node{}", i % 50, i);
    p.Name = fmt::format("node{}", i);
    // Every seventh peer gets a description with a letter that takes two bytes in UTF-8 but one
    // column, so byte length and printed width differ.
    p.Description = i % 7 == 0 ? fmt::format("Überwachungskamera im Keller Nummer {}", i) : "";
    p.SecureIP = fmt::format("100.64.{}.{}", i / 250, i % 250 + 1);
    p.PrivateDNS = fmt::format("node{}.user{}.acme.pvn", i, i % 50);
    if (i % 10 == 0) p.VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "100.65.0.1", .Name = "cam"}};
    out.push_back(std::move(p));
  }
  return out;
}

// All set-up, including the encoding of the canned answers, happens before the timed loop. The
// loop then covers the calls over the socket and the rendering.
void BM_StatusScreen(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  (void)rpctypes::RegisterTypes();
  // The process id in the name keeps runs at the same time out of each other's directory.
  std::string dir = std::filesystem::temp_directory_path() / fmt::format("palvenor-status-bench-{}", ::getpid());
  std::filesystem::create_directories(dir + "/etc/palvenor");
  paths::SetPathsRoot(dir);
  stores::PeerStateMap states;
  for (const auto& p : Peers(n)) states[p.NodeID].ConnectMethod = stores::ConnectionState::Direct;
  stores::AppState app;
  app.Tunnel = "Running";
  auto cfg = MeshConfig(n);
  const std::string sock = dir + "/agent.sock";
  {
    // The inner block ends the client and then the daemon before the directory that holds their
    // socket is removed. Env is declared after the daemon, so it is destroyed first.
    testing::CannedDaemon daemon(sock, {
        {"GetAppState", testing::Answer({{"AppState", rpc::Value::Of(app)}})},
        {"GetConfig", testing::Answer({{"config", models::EncodeConfigCompact(cfg)}})},
        {"GetCurrentPeers", testing::Answer({{"Peers", rpc::Value::Of(Peers(n))}})},
        {"GetPeersStateMap", testing::Answer({{"PeerStateMap", rpc::Value::Of(states)}})},
    });
    rpcclient::ClientOptions opts;
    // The answering end lives in this same process, so the expected server uid is the current one.
    opts.agent_server_uid = ::getuid();
    opts.caller_is_root = false;
    opts.agent_socket = sock;
    Env env;
    env.rpc = std::make_shared<rpcclient::RPCClient>(opts);
    env.clock = std::make_shared<FakeClock>(Time::FromUnix(1'770'000'000));
    env.internet_up = [] { return true; };
    env.config_path = dir + "/etc/palvenor/config.json";
    env.vdevices_path = dir + "/etc/palvenor/vdevices.json";
    env.build = BuildInfo{"Client", "1.3.3", "261003.1043"};
    // Declared outside the loop so that the size from the last iteration is still there for the
    // counter.
    size_t bytes = 0;
    for (auto _ : state) {
      std::ostringstream out;
      // The stream lasts for one iteration, so the pointer has to be set again before each
      // StatusImpl call. A fresh stream also makes the size that of one screen, not a running
      // total.
      env.out = &out;
      StatusImpl(env, {});
      bytes = out.str().size();
      benchmark::DoNotOptimize(bytes);
    }
    state.counters["screen_bytes"] = static_cast<double>(bytes);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StatusScreen)->Arg(1000)->Unit(benchmark::kMillisecond);

// The same replies handed over in the process (no socket, no encoding):
// what the screen itself costs.
class InProcessDaemon final : public rpcclient::ClientInterface {
 public:
  explicit InProcessDaemon(std::map<std::string, rpc::Map> replies) : replies_(std::move(replies)) {}
  rpcclient::CallResult ElevateCall(const std::string& m, const rpc::Map& a, const std::string& s) override {
    return ElevateCallWithTimeout(m, a, s, {});
  }
  rpcclient::CallResult ElevateCallAgent(const std::string& m, const rpc::Map& a) override {
    return ElevateCallWithTimeout(m, a, "", {});
  }
  rpcclient::CallResult ElevateCallAgentWithTimeout(const std::string& m, const rpc::Map& a,
                                                          Duration t) override {
    return ElevateCallWithTimeout(m, a, "", t);
  }
  rpcclient::CallResult ElevateCallApp(const std::string& m, const rpc::Map& a) override {
    return ElevateCallWithTimeout(m, a, "", {});
  }
  // The other call methods all end here. Arguments and timeout are ignored, and the method name
  // alone selects the reply.
  rpcclient::CallResult ElevateCallWithTimeout(const std::string& method, const rpc::Map&, const std::string&,
                                                     Duration) override {
    rpcclient::CallResult r;
    auto it = replies_.find(method);
    if (it == replies_.end()) {
      r.kind = rpcclient::CallErrorKind::Remote;
      // An unknown method comes back as a remote error, the kind a caller would get from a daemon
      // that answers but lacks the method.
      r.error = Error("rpc: can't find method " + method);
    } else {
      // Copies the reply and leaves the table intact for the next iteration; the cost of the copy
      // is part of the measured time.
      r.reply = it->second;
    }
    return r;
  }

 private:
  std::map<std::string, rpc::Map> replies_;
};

// Uses the same peers, states and configuration as BM_StatusScreen, so the difference between the
// two results is roughly the cost of the socket and its encoding.
void BM_StatusRenderOnly(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  (void)rpctypes::RegisterTypes();
  stores::PeerStateMap states;
  for (const auto& p : Peers(n)) states[p.NodeID].ConnectMethod = stores::ConnectionState::Direct;
  stores::AppState app;
  app.Tunnel = "Running";
  Env env;
  // The keys carry the "Daemon." prefix because the lookup compares the full method string, unlike
  // the bare names in the CannedDaemon table.
  env.rpc = std::make_shared<InProcessDaemon>(std::map<std::string, rpc::Map>{
      {"Daemon.GetAppState", {{"AppState", rpc::Value::Of(app)}}},
      {"Daemon.GetConfig", {{"config", models::EncodeConfigCompact(MeshConfig(n))}}},
      {"Daemon.GetCurrentPeers", {{"Peers", rpc::Value::Of(Peers(n))}}},
      {"Daemon.GetPeersStateMap", {{"PeerStateMap", rpc::Value::Of(states)}}},
  });
  env.clock = std::make_shared<FakeClock>(Time::FromUnix(1'770'000'000));
  env.internet_up = [] { return true; };
  env.vdevices_path = "/nonexistent/vdevices.json";
  env.build = BuildInfo{"Client", "1.3.3", "261003.1043"};
  for (auto _ : state) {
    std::ostringstream out;
    env.out = &out;
    StatusImpl(env, {});
    benchmark::DoNotOptimize(out.str().size());
  }
}
BENCHMARK(BM_StatusRenderOnly)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palvenor::screens

BENCHMARK_MAIN();
