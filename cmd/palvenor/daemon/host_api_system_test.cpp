// The daemon's host API on the real port 51820, inside throw-away
// namespaces: the listener that the single-instance check claimed is the
// one that answers, it stays claimed while the daemon runs and is free
// after the stop.
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "cmd/palvenor/daemon/instance.h"
#include "cmd/palvenor/daemon/program.h"
#include "intern/apiserver/host_greeting.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/httpclient/http.h"
#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::daemon {
namespace {

using namespace std::chrono_literals;

TEST(HostAPISystemTest, DaemonServesItsClaimedPort) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    testutil::TempDir tmp;
    ::mkdir((tmp.path() + "/etc").c_str(), 0755);
    ::mkdir((tmp.path() + "/tmp").c_str(), 0755);
    paths::SetPathsRoot(tmp.path());
    system::SetRunner(std::make_shared<system::RecordingRunner>());

    ProgramOptions o;
    ASSERT_EQ(o.host_api_port, 51820);
    o.agent = std::make_shared<agent::Agent>(agent::AgentParts{.tunnel_id_port = 0});
    o.agent_socket = tmp.path() + "/tmp/palvenor-agent.sock";
    o.limits.get = [](rlimit* r) {
      *r = rlimit{65536, 65536};
      return 0;
    };
    o.wait_for_network = [](int) { return true; };
    std::promise<void> first;
    std::atomic<bool> once{false};
    o.sync_pass = [&]() -> Status {
      if (!once.exchange(true)) first.set_value();
      return {};
    };
    Program program(o);
    ASSERT_TRUE(program.Start());
    ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);

    std::string guid = o.agent->config().GetConfigCopy().GUID;
    ASSERT_FALSE(guid.empty());
    auto body = httpclient::HTTPGetWithTimeout("http://127.0.0.1:51820/", 2s);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(*body, guid + " " + std::string(apiserver::kHostGreeting) + "\n");
    EXPECT_FALSE(ClaimInstancePort(51820));  // still held by the daemon

    ASSERT_TRUE(program.Stop());
    EXPECT_FALSE(httpclient::HTTPGetWithTimeout("http://127.0.0.1:51820/", 1s));
    auto again = ClaimInstancePort(51820);
    ASSERT_TRUE(again) << again.error().text();
    ::close(*again);
    system::SetRunner(nullptr);
  });
}

}  // namespace
}  // namespace palvenor::daemon
