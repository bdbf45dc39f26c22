// Repeated connection runs reuse the peer-test workers: after the first run
// a run starts no thread, however many peers it tests at once.
#include <atomic>

#include "intern/connectivity/orchestrator_test_support.h"
#include "intern/testutil/thread_count.h"

namespace palvenor::connectivity {
namespace {

class PeerTestPoolTest : public testing::OrchestratorFixture {};

TEST_F(PeerTestPoolTest, RunsAfterTheFirstStartNoThread) {
  if (!testutil::ThreadCountingWorks()) GTEST_SKIP() << "thread creations cannot be counted in this build";
  std::vector<models::Peer> peers;
  for (int i = 0; i < 6; ++i) {
    peers.push_back({.NodeID = fmt::format("acme.t{}", i), .Name = fmt::format("t{}", i),
                     .GUID = fmt::format("guid-t{}", i), .PublicKey = fmt::format("key-t{}", i),
                     .SecureIP = fmt::format("10.78.0.{}", 1 + i)});
  }
  std::atomic<int> tested{0};
  auto deps = Deps();
  deps.workers = [](int) { return 4; };
  deps.run_tests = [&](const models::Peer&) {
    ++tested;
    return TestResult{.relay = true};
  };
  ConnectionOrchestrator(deps).TestAllPeers(peers);
  ASSERT_EQ(tested.load(), 6);
  const uint64_t warmed = testutil::ThreadCreations();
  for (int pass = 0; pass < 5; ++pass) ConnectionOrchestrator(deps).TestAllPeers(peers);
  EXPECT_EQ(tested.load(), 36);
  EXPECT_EQ(testutil::ThreadCreations(), warmed) << "a connection run started threads of its own";
}

}  // namespace
}  // namespace palvenor::connectivity
