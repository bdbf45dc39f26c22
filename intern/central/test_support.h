// Shared set-up of this package's tests: a temporary root for every file,
// the test's own configuration manager (with a logged-in node) and stores in
// it, captured log lines and fake host hooks to pass.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "intern/central/host.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/central/download.h"
#include "intern/stores/conn_test_modes.h"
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
    config_ = config::ConfigManager::Create({.role = config::ConfigManager::Role::Daemon, .as_root = false});
    peer_states_ = std::make_unique<stores::PeerStateManager>(paths::GetPaths().PeerStateFile);
    devices_ = std::make_unique<stores::DevicesManager>(paths::GetPaths().VDevicesFile);
    auto& mgr = *config_;
    std::unique_lock lock(mgr.Mutex());
    mgr.Instance() = config::NewConfig();
    auto& c = mgr.Instance();
    c.Username = "alice@example.com";
    c.AuthToken = "tok-1";
    c.Authenticated = true;
    c.GUID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    c.ConfigServer = "http://127.0.0.1:1";
    ASSERT_TRUE(mgr.SaveWhileLocked());
  }
  void TearDown() override {
    if (peer_states_) peer_states_->Flush();
    logging::SetSink(nullptr);
  }

  models::Config Cfg() { return config_->GetConfigCopyClient(); }
  // The stores a download works on.
  Stores Parts() { return {*config_, *peer_states_, test_modes_, *devices_}; }
  template <typename F>
  void Edit(F f) {
    auto& mgr = *config_;
    std::unique_lock lock(mgr.Mutex());
    f(mgr.Instance());
    ASSERT_TRUE(mgr.SaveWhileLocked());
  }

  testutil::TempDir dir_;
  Captured log_;
  std::unique_ptr<config::ConfigManager> config_;
  std::unique_ptr<stores::PeerStateManager> peer_states_;
  stores::TestModeManager test_modes_;
  std::unique_ptr<stores::DevicesManager> devices_;
  // The host hooks the tests pass to the download: fixed addresses and
  // names, no open ports, every ping answered; tests change members.
  Host host_;
};

}  // namespace palvenor::central::testing
