// Single-peer probes with retries, on a FakeClock.
#include "intern/connectivity/single_peer_probe.h"

#include "intern/connectivity/orchestrator_test_support.h"

namespace palvenor::connectivity {
namespace {

using CS = stores::ConnectionState;

// peer_ is the record handed to the probe, while cfg_ holds its own copy, so a test can change one
// without the other.
class SinglePeerProbeTest : public testing::OrchestratorFixture {
 public:
  void SetUp() override {
    OrchestratorFixture::SetUp();
    peer_ = {.NodeID = "acme.web", .Name = "web", .GUID = "guid-web", .PublicKey = "key-web", .SecureIP = "10.77.0.5"};
    cfg_.Wireguard.Peers = std::vector<models::Peer>{peer_};
  }
  std::function<void(Duration)> Sleep() {
    // The wait is recorded as an event and moves the fake clock, so no real time passes.
    return [this](Duration d) {
      Event(fmt::format("sleep {}", d));
      clock_->Advance(d);
    };
  }
  models::Peer peer_;
};

TEST_F(SinglePeerProbeTest, RetriesUntilDirect) {
  auto deps = Deps();
  int calls = 0;
  deps.run_tests = [&](const models::Peer& p) {
    Event("test " + p.SecureIP);
    // Calls 1 and 2 report a relay and call 3 a direct path: the first test plus two retries,
    // hence two sleeps.
    return ++calls < 3 ? TestResult{.relay = true} : TestResult{.direct = true};
  };
  // The retries use the peer's current configured record.
  (*cfg_.Wireguard.Peers)[0].SecureIP = "10.77.0.6";
  ProbeSinglePeerFromSignal(peer_, deps, Sleep());
  EXPECT_EQ(EventsStarting("test"), (std::vector<std::string>{"test 10.77.0.5", "test 10.77.0.6", "test 10.77.0.6"}));
  EXPECT_EQ(EventsStarting("sleep"), (std::vector<std::string>{"sleep 10s", "sleep 10s"}));
  EXPECT_EQ(State("acme.web").ConnectMethod, CS::Direct);
  EXPECT_TRUE(Logged("peer_update: web direct on retry 2"));
  // The file is looked for after a flush, so the check does not depend on when a save reaches the
  // disk.
  store_->Flush();
  EXPECT_TRUE(std::filesystem::exists(store_->path())) << "the states are saved";
}

TEST_F(SinglePeerProbeTest, GivesUpAfterThreeRetriesOrWhenThePeerIsGone) {
  results_["web"] = TestResult{.relay = true};
  ProbeSinglePeerFromSignal(peer_, Deps(), Sleep());
  // One first test plus three retries.
  EXPECT_EQ(EventsStarting("test").size(), 4u);
  EXPECT_TRUE(Logged("peer_update: web probe complete"));

  ClearEvents();
  cfg_.Wireguard.Peers->clear();
  ProbeSinglePeerFromSignal(peer_, Deps(), Sleep());
  // The first test still runs on the record passed in; the lookup after the first wait finds
  // nothing and ends the loop.
  EXPECT_EQ(EventsStarting("test").size(), 1u);
  EXPECT_EQ(EventsStarting("sleep").size(), 1u);

  // Direct at once: no retry. The once-only probe never retries.
  ClearEvents();
  results_["web"] = TestResult{.direct = true};
  ProbeSinglePeerFromSignal(peer_, Deps(), Sleep());
  EXPECT_TRUE(EventsStarting("sleep").empty());
  ClearEvents();
  // With no path found the state becomes Dead, which would make the signal form retry, so a single
  // test here shows that this form does not.
  results_["web"] = TestResult{};
  ProbeSinglePeerOnce(peer_, Deps());
  EXPECT_EQ(EventsStarting("test").size(), 1u);
  EXPECT_EQ(State("acme.web").ConnectMethod, CS::Dead);
}

}  // namespace
}  // namespace palvenor::connectivity
