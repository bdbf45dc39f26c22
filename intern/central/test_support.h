// Shared set-up of this package's tests: a temporary root for every file,
// the process's configuration manager with a logged-in node, captured log
// lines and fake host hooks to pass.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "intern/central/host.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/vdevices.h"
#include "intern/testutil/log_capture.h"
#include "intern/testutil/testutil.h"

namespace palvenor::central::testing {

// The sync pass's areas at trace level, captured from Start on.
class Captured : public testutil::LogCapture {
 public:
  void Start() { testutil::LogCapture::Start("trace", {"sync", "daemon", "remote-cli", "conn"}); }
};

// A temporary root with a saved configuration of a logged-in node.
class CentralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::SetPathsRoot(dir_.path());
    log_.Start();
    Host h;
    h.outbound_ip = [] { return IPAddr::V4(192, 168, 1, 20); };
    h.hostname = [] { return std::string("testhost"); };
    h.default_gateway = [] { return std::string("192.168.1.1"); };
    h.scan_ports = [](const std::string&, const std::vector<int>&) { return std::string(); };
    h.ping = [](const std::string&) { return true; };
    host_ = WithHostDefaults(std::move(h));
    auto& mgr = config::GetConfigManager();
    // Process-wide stores outlive a test when the whole binary runs in one
    // process; start each test from a clean state.
    stores::GetPeerStateManager().Clear();
    (void)stores::GetDevicesManager().SetDevices({});
    std::unique_lock lock(config::ConfigLock);
    mgr.Instance() = config::NewConfig();
    auto& c = mgr.Instance();
    c.Username = "alice@example.com";
    c.AuthToken = "tok-1";
    c.Authenticated = true;
    c.GUID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    c.ConfigServer = "http://127.0.0.1:1";
    ASSERT_TRUE(mgr.SaveWhileLocked());
  }
  void TearDown() override { logging::SetOutputForTesting(nullptr); }

  models::Config Cfg() { return config::GetConfigManager().GetConfigCopyClient(); }
  template <typename F>
  void Edit(F f) {
    auto& mgr = config::GetConfigManager();
    std::unique_lock lock(config::ConfigLock);
    f(mgr.Instance());
    ASSERT_TRUE(mgr.SaveWhileLocked());
  }

  testutil::TempDir dir_;
  Captured log_;
  // The host hooks the tests pass to the download: fixed addresses and
  // names, no open ports, every ping answered; tests change members.
  Host host_;
};

}  // namespace palvenor::central::testing
