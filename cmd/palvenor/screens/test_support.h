// Test helpers for the screens and their commands: a real RPC server with
// a canned "Daemon" method table on a socket in a temporary directory, a
// screen environment that reads it with a fixed clock and internet answer,
// and golden files (PALVENOR_UPDATE_GOLDENS=1 rewrites them).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/palvenor/screens/env.h"
#include "intern/paths/paths.h"
#include "intern/rpc/server.h"
#include "intern/rpcclient/rpcclient.h"
#include "intern/rpctypes/register.h"
#include "cmd/palvenor/screens/canned_daemon.h"
#include "intern/testutil/testutil.h"

namespace palvenor::screens::testing {


// The fixed "now" of every screen test: 2026-03-14 12:00:00 UTC.
inline Time FixedNow() { return Time::FromCivil(2026, 3, 14, 12, 0, 0); }

// A temporary root with a daemon socket path, a config.json and a
// vdevices.json, and an Env that reads them.
class ScreenFixture {
 public:
  ScreenFixture() {
    EXPECT_TRUE(rpctypes::RegisterTypes());
    paths::SetPathsRoot(dir.path());
    std::filesystem::create_directories(dir.path() + "/tmp");
    std::filesystem::create_directories(dir.path() + "/etc/palvenor");
    socket_path = dir.path() + "/tmp/palvenor-agent.sock";
  }

  void StartDaemon(std::map<std::string, rpc::Method> methods) {
    daemon = std::make_unique<CannedDaemon>(socket_path, std::move(methods));
    EXPECT_TRUE(daemon->ok()) << socket_path << ": " << std::strerror(errno);
  }

  Env MakeEnv() {
    rpcclient::ClientOptions opts;
    opts.agent_server_uid = ::getuid();  // the test server runs as us
    opts.caller_is_root = false;
    opts.agent_socket = socket_path;
    Env env;
    env.rpc = std::make_shared<rpcclient::RPCClient>(opts);
    env.out = &out;
    env.clock = std::make_shared<FakeClock>(FixedNow());
    bool up = internet;
    env.internet_up = [up] { return up; };
    env.config_path = dir.path() + "/etc/palvenor/config.json";
    env.vdevices_path = dir.path() + "/etc/palvenor/vdevices.json";
    env.program = "palvenor";
    env.build = BuildInfo{"Client", "1.3.3", "261003.1043"};
    return env;
  }

  std::string Take() {
    std::string s = out.str();
    out.str("");
    return s;
  }

  testutil::TempDir dir;
  std::string socket_path;
  std::ostringstream out;
  bool internet = true;
  std::unique_ptr<CannedDaemon> daemon;
};

// Compares text with the golden file; PALVENOR_UPDATE_GOLDENS=1 writes it.
inline void ExpectGolden(const std::string& path, const std::string& text) {
  const char* update = std::getenv("PALVENOR_UPDATE_GOLDENS");
  if (update != nullptr && std::string(update) == "1") {
    testutil::WriteFile(path, text);
    return;
  }
  ASSERT_TRUE(testutil::Exists(path)) << path << " is missing; run with PALVENOR_UPDATE_GOLDENS=1";
  EXPECT_EQ(text, testutil::ReadFile(path)) << "golden " << path;
}

}  // namespace palvenor::screens::testing
