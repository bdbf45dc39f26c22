// Two real connection proxies with their probe code on 127.0.0.1: this
// node's tester probes the peer's proxy through a real dispatcher, and the
// peer's dispatcher treats the same exchange as an inbound probe.
#include <gtest/gtest.h>

#include "intern/connectivity/conn_test_fixture.h"
#include "intern/connectivity/connectivity_tester.h"
#include "intern/connectivity/probe_dispatcher.h"
#include "pkg/connproxy/path_probes.h"
#include "pkg/connproxy/proxy_testing.h"

namespace palvenor::connectivity {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// One node's proxy, its probe code and its dispatcher.
struct Node {
  Node(const std::string& guid, ConnFixture& f, std::function<void(const models::Peer&)> counter = nullptr)
      : p(guid, false) {
    results = std::make_shared<connproxy::ProbeResultQueue>(64);
    probes = connproxy::PathProbes::Make(*p.proxy, results);
    p.proxy->SetProbeHandler(probes);
    EXPECT_TRUE(p.proxy->Start());
    probes->Start();
    dispatcher = std::make_unique<ProbeDispatcher>(ProbeDispatcherOptions{.ops = &f.ops, .counter_probe = counter});
    dispatcher->Start(results);
    // The proxy is owned here; the operations only borrow it.
    ops = ProxyProbeOps(std::shared_ptr<connproxy::Proxy>(p.proxy.get(), [](connproxy::Proxy*) {}), probes);
  }
  ~Node() {
    dispatcher.reset();  // closes the queue and ends the delivery loop
    probes->Stop();
    p.proxy->Stop();
  }
  std::string addr() const { return p.public_addr().String(); }

  connproxy::testing::ProxyUnderTest p;
  std::shared_ptr<connproxy::ProbeResultQueue> results;
  std::shared_ptr<connproxy::PathProbes> probes;
  std::unique_ptr<ProbeDispatcher> dispatcher;
  ProbeProxyOps ops;
};

TEST(ProbeLoopback, DirectPathProvenAndAnsweredOnBothSides) {
  // The peer's side: it knows this node as a peer and records counter-probes.
  ConnFixture peer_side;
  auto self_as_peer = ConnFixture::Peer("self");
  self_as_peer.GUID = kSelfGUID;
  self_as_peer.SecureIP = "100.64.0.1";
  peer_side.AddPeer(self_as_peer);
  std::mutex mu;
  std::vector<std::string> counter;
  Node remote(kPeerGUID, peer_side, [&](const models::Peer& p) {
    std::lock_guard lk(mu);
    counter.push_back(p.Name);
  });

  // This node's side.
  ConnFixture f;
  Node local(kSelfGUID, f);
  f.ops.proxy = [&]() -> std::optional<ProbeProxyOps> { return local.ops; };
  f.ops.probe_waiters = [&] { return local.dispatcher->Waiters(); };
  f.ops.wait_probe = [](connproxy::ProbeWaiter& w, Duration d) { return w.Wait(d); };
  auto peer = ConnFixture::Peer();
  peer.Capabilities = "probe,peerid";
  f.AddPeer(peer);
  f.candidates.clear();
  f.tunnel_ok.insert(peer.SecureIP);
  // The candidate comes from the real proxy: register the remote there.
  ASSERT_NE(local.p.proxy->RegisterPeer(remote.addr(), connproxy::Cloaking::kPlain, connproxy::PeerGUID{kPeerGUID},
                                        connproxy::PeerName{"alpha"}, connproxy::EndpointKind::kRoaming),
            0);
  // The remote's proxy knows this node at its address too (its owner
  // registers every peer): only there does this node's okay count.
  ASSERT_NE(remote.p.proxy->RegisterPeer(local.addr(), connproxy::Cloaking::kPlain, connproxy::PeerGUID{kSelfGUID},
                                         connproxy::PeerName{"self"}, connproxy::EndpointKind::kRoaming),
            0);

  ConnectivityTester t(f.ops);
  EXPECT_TRUE(t.TestDirectWithProbe(peer, DirectList(peer)));
  EXPECT_EQ(f.writes, (std::vector<Write>{{kPeerKey, {"100.64.0.2/32"}, true}}));

  // The remote saw an exchange it did not start: this node gets its /32
  // there, with keepalive as the full sync would set it, and one
  // counter-probe.
  ASSERT_TRUE(connproxy::testing::Eventually([&] {
    std::lock_guard lk(mu);
    return counter.size() == 1;
  }));
  remote.dispatcher->WaitIdle();
  EXPECT_EQ(peer_side.writes, (std::vector<Write>{{kPeerKey, {"100.64.0.1/32"}, true}}));
  EXPECT_EQ(counter, std::vector<std::string>{"self"});
}

TEST(ProbeLoopback, AnotherNodeBehindTheAddressCommitsNothing) {
  ConnFixture other_side;
  Node other(kOtherGUID, other_side);
  ConnFixture f;
  Node local(kSelfGUID, f);
  f.ops.proxy = [&]() -> std::optional<ProbeProxyOps> { return local.ops; };
  f.ops.probe_waiters = [&] { return local.dispatcher->Waiters(); };
  f.ops.wait_probe = [](connproxy::ProbeWaiter& w, Duration d) { return w.Wait(d); };
  auto peer = ConnFixture::Peer();
  f.candidates.clear();
  f.registered[kPeerGUID] = other.addr();
  // The fake candidates are empty, so the registered entry's address is used.
  f.ops.proxy = [&]() -> std::optional<ProbeProxyOps> {
    auto ops = local.ops;
    ops.GetPeerCandidates = [](std::string_view) { return std::pair<std::string, std::vector<std::string>>{}; };
    ops.GetEndpointByGUID = [&](std::string_view) { return other.addr(); };
    return ops;
  };
  LogCapture log;
  ConnectivityTester t(f.ops);
  EXPECT_FALSE(t.TestDirectWithProbe(peer, DirectList(peer)));
  EXPECT_TRUE(f.writes.empty());
  EXPECT_TRUE(log.Has("likely shared NAT")) << log.All();
}

}  // namespace
}  // namespace palvenor::connectivity
