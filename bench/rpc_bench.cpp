// Cost of one local RPC answer in the wire form: the agent state that the
// desktop program pulls after every change, for a small and a large mesh.
#include <benchmark/benchmark.h>

#include "intern/rpc/codec.h"
#include "intern/rpctypes/records.h"
#include "intern/rpctypes/register.h"

namespace {

using namespace palvenor;

// Each peer goes into the reply four times: in the peer list, in the status map under its NodeID,
// in the device map under its key, and in the copy of the list inside Config, so the frame grows
// with all four.
rpc::Map AgentStateReply(int peers) {
  rpctypes::AgentState s;
  s.Authenticated = true;
  for (int i = 0; i < peers; ++i) {
    models::Peer p;
    p.NodeID = "acme.ops.node-" + std::to_string(i);
    p.Name = "node-" + std::to_string(i);
    // The last octet stays within 1 to 250 and the third counts blocks of 250: peer 499 gets
    // 10.1.1.250. Addresses are distinct and valid below 64000 peers.
    p.SecureIP = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    p.PublicKey = "dGhpcyBpcyBub3QgYSByZWFsIGtleSBidXQgNDQ=";
    p.Endpoint = "198.51.100." + std::to_string(i % 250 + 1) + ":51820";
    p.LastHandshakeHub = Time::FromUnix(1700000000 + i, 123456789);
    s.Peers.push_back(p);
    stores::PeerState ps;
    ps.NodeID = p.NodeID;
    ps.ConnectMethod = stores::ConnectionState::Direct;
    ps.LastContact = Time::FromUnix(1700000000 + i);
    s.PeersStatus[p.NodeID] = ps;
    rpctypes::DevicePeer dp;
    // Every peer has the same PublicKey, so the index is appended; without it WgPeers would
    // collapse to one entry.
    dp.PublicKey = p.PublicKey + std::to_string(i);
    dp.AllowedIPs = {*IPPrefix::Parse(p.SecureIP + "/32")};
    s.WgPeers[dp.PublicKey] = dp;
  }
  s.Config.Wireguard.Peers = s.Peers;
  return rpc::Map{{"AgentState", rpc::Value::Of(s)}};
}

void BM_AgentStateRoundTrip(benchmark::State& state) {
  (void)rpctypes::RegisterTypes();
  // Built once outside the loop, so only encoding and decoding are timed.
  rpc::Map reply = AgentStateReply(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = rpc::EncodeResponse(rpc::Response{1, "Daemon.GetAgentState", "", reply});
    auto back = rpc::DecodeResponse(*body);
    benchmark::DoNotOptimize(back);
    bytes = body->size();
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AgentStateRoundTrip)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
