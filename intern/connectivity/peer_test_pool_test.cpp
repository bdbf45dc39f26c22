// Repeated connection runs reuse the peer-test workers: runs start no
// thread beyond the workers they use, however many peers they test.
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
  // The shared pool starts a worker only when none is idle, so how many of
  // the four a run uses start in the first run depends on timing; all six
  // runs together start at most those four, never a thread per run or peer.
  const uint64_t before = testutil::ThreadCreations();
  for (int pass = 0; pass < 6; ++pass) ConnectionOrchestrator(deps).TestAllPeers(peers);
  EXPECT_EQ(tested.load(), 36);
  EXPECT_LE(testutil::ThreadCreations() - before, 4u) << "connection runs started threads of their own";
}

}  // namespace
}  // namespace palvenor::connectivity
