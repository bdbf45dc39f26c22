// Shared set-up of the state-application tests: a temporary root, the
// test's own configuration manager (holding a given record) and peer-state
// store, an in-memory
// WireGuard device, a recording command runner and captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "intern/common/netaddr.h"
#include "intern/connectivity/parts.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/stores/peer_state.h"
#include "intern/system/runner.h"
#include "intern/testutil/log_capture.h"
#include "intern/testutil/testutil.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/device.h"
#include "intern/wireguard/peer_cache.h"
#include "intern/wireguard/testing/memory_device.h"

namespace palvenor::connectivity::testing {

inline wireguard::Key TestKey(int n) {
  std::array<uint8_t, 32> b{};
  b[0] = static_cast<uint8_t>(n);
  b[31] = 0x42;
  return wireguard::Key(b);
}
inline std::string KeyText(int n) { return TestKey(n).Base64(); }

inline std::vector<std::string> Texts(const std::vector<IPPrefix>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.valid() ? n.String() : "");
  return out;
}
inline std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The areas a WireGuard write logs in, at trace level, captured from Start on.
class LogLines : public testutil::LogCapture {
 public:
  void Start() { testutil::LogCapture::Start("trace", {"conn", "routes", "wireguard"}); }
};

class WgApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::SetPathsRoot(dir_.path());
    std::filesystem::create_directories(std::filesystem::path(paths::GetPaths().PeerStateFile).parent_path());
    paths::SetWgInterfaceName("pwg0");
    log_.Start();
    dev_ = std::make_shared<wireguard::testing::MemoryDevice>("pwg0");
    wireguard::SetControl(dev_);
    runner_ = std::make_shared<system::RecordingRunner>();
    system::SetRunner(runner_);
    config_ = config::ConfigManager::Create({.role = config::ConfigManager::Role::Daemon, .as_root = false});
    states_ = std::make_unique<stores::PeerStateManager>(paths::GetPaths().PeerStateFile);
  }
  void TearDown() override {
    states_->Flush();
    wireguard::SetControl(nullptr);
    system::SetRunner(nullptr);
    wireguard::InvalidateWgPeerCache();
  }

  // Makes cfg the live record and the snapshot.
  void UseConfig(const models::Config& cfg) {
    auto& mgr = *config_;
    {
      std::unique_lock lock(mgr.Mutex());
      mgr.Instance() = cfg;
    }
    mgr.SyncInstanceCopy();
  }
  models::Config Live() { return config_->GetConfigCopyClient(); }
  // The test's configuration and store, as the real operations take them.
  Parts TestParts() { return {.config = config_.get(), .peer_states = states_.get()}; }

  // Puts a peer with these allowed IPs on the device.
  void AddDevicePeer(int key, const std::vector<std::string>& allowed, int keepalive = 25) {
    wireguard::Device d = dev_->Snapshot();
    wireguard::DevicePeer p{.public_key = TestKey(key), .persistent_keepalive = std::chrono::seconds(keepalive)};
    for (const auto& a : allowed) p.allowed_ips.push_back(*IPPrefix::Parse(a));
    d.peers.push_back(std::move(p));
    dev_->Set(std::move(d));
    wireguard::InvalidateWgPeerCache();
  }
  const wireguard::DevicePeer* DevicePeer(int key) {
    snapshot_ = dev_->Snapshot();
    for (const auto& p : snapshot_.peers)
      if (p.public_key == TestKey(key)) return &p;
    return nullptr;
  }
  std::vector<std::string> DeviceIPs(int key) {
    const auto* p = DevicePeer(key);
    return p == nullptr ? std::vector<std::string>{"<no peer>"} : Sorted(Texts(p->allowed_ips));
  }
  void SetState(const std::string& node_id, stores::ConnectionState s) {
    stores::PeerState st;
    st.ConnectMethod = s;
    states_->UpdatePeerState(node_id, st);
  }

  testutil::TempDir dir_;
  LogLines log_;
  std::unique_ptr<config::ConfigManager> config_;
  std::unique_ptr<stores::PeerStateManager> states_;
  std::shared_ptr<wireguard::testing::MemoryDevice> dev_;
  std::shared_ptr<system::RecordingRunner> runner_;
  wireguard::Device snapshot_;
};

}  // namespace palvenor::connectivity::testing
