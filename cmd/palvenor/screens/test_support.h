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
#include "intern/config/paths.h"
#include "intern/rpc/server.h"
#include "intern/rpcclient/rpcclient.h"
#include "intern/rpctypes/register.h"
#include "intern/testutil/testutil.h"

namespace palvenor::screens::testing {

// A reply that is always the same.
inline rpc::Method Answer(rpc::Map reply) {
  return [reply](const rpc::Map&, rpc::Map& out) -> Status {
    out = reply;
    return {};
  };
}

class CannedDaemon {
 public:
  CannedDaemon(const std::string& path, std::map<std::string, rpc::Method> methods) : path_(path) {
    EXPECT_TRUE(server_.Register("Daemon", std::move(methods)));
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 64), 0);
    acceptor_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns_.emplace_back([this, c] { server_.ServeConn(c); });
      }
    });
  }
  ~CannedDaemon() {
    acceptor_.request_stop();
    acceptor_.join();
    conns_.clear();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  rpc::Server server_;
  int fd_ = -1;
  std::vector<std::jthread> conns_;
  std::jthread acceptor_;
};

// The fixed "now" of every screen test: 2026-03-14 12:00:00 UTC.
inline Time FixedNow() { return Time::FromCivil(2026, 3, 14, 12, 0, 0); }

// A temporary root with a daemon socket path, a config.json and a
// vdevices.json, and an Env that reads them.
class ScreenFixture {
 public:
  ScreenFixture() {
    EXPECT_TRUE(rpctypes::RegisterTypes());
    config::SetPathsRoot(dir.path());
    std::filesystem::create_directories(dir.path() + "/tmp");
    std::filesystem::create_directories(dir.path() + "/etc/palvenor");
    socket_path = dir.path() + "/tmp/palvenor-agent.sock";
  }

  void StartDaemon(std::map<std::string, rpc::Method> methods) {
    daemon = std::make_unique<CannedDaemon>(socket_path, std::move(methods));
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
