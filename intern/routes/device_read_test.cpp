// The routes update's read of the device against the in-memory device: it
// takes the device write step's read of the same pass while no write of
// ours followed it, and reads the device itself otherwise, so that what
// another program changes on the device is seen by the next pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>

#include "intern/common/clock.h"
#include "intern/paths/paths.h"
#include "intern/routes/sources.h"
#include "intern/stores/peer_state.h"
#include "intern/testutil/testutil.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/peer_cache.h"
#include "intern/wireguard/sync.h"
#include "intern/wireguard/testing/memory_device.h"
#include "intern/wireguard/testing/mesh.h"

namespace palvenor::routes {
namespace {

using wireguard::Device;
using wireguard::Key;

constexpr uint8_t kKeyTag = 0x29;
Key K(int n) { return wireguard::testing::TestKey(n, kKeyTag); }
models::Config Mesh(int peers) { return wireguard::testing::MeshConfig(peers, Now(), kKeyTag); }

// The prefixes as texts, sorted: what the device holds, in any order.
std::multiset<std::string> Texts(const std::vector<IPPrefix>& prefixes) {
  std::multiset<std::string> out;
  for (const auto& p : prefixes) out.insert(p.String());
  return out;
}

class DeviceReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::SetPathsRoot(dir_.path());
    paths::SetWgInterfaceName("pwg0");
    std::filesystem::create_directories(std::filesystem::path(paths::GetPaths().PeerStateFile).parent_path());
    dev_ = std::make_shared<wireguard::testing::MemoryDevice>("pwg0");
    wireguard::SetControl(dev_);
    states_ = std::make_unique<stores::PeerStateManager>(paths::GetPaths().PeerStateFile);
    for (int i = 0; i < 4; ++i) {
      states_->UpdatePeerState(fmt::format("node{}", i), {.ConnectMethod = stores::ConnectionState::Direct});
    }
    read_ = CompleteSources({}).device_allowed_ips;
  }
  void TearDown() override {
    wireguard::SetControl(nullptr);
    SetClock(nullptr);
  }
  // What the device holds now, read past every seam.
  std::multiset<std::string> DeviceHolds() {
    std::vector<IPPrefix> all;
    for (const auto& p : dev_->Snapshot().peers) all.insert(all.end(), p.allowed_ips.begin(), p.allowed_ips.end());
    return Texts(all);
  }
  std::multiset<std::string> ReadNow() {
    auto got = read_("pwg0");
    EXPECT_TRUE(got) << got.error().text();
    return got ? Texts(*got) : std::multiset<std::string>{};
  }

  testutil::TempDir dir_;
  std::shared_ptr<wireguard::testing::MemoryDevice> dev_;
  std::unique_ptr<stores::PeerStateManager> states_;
  std::function<Result<std::vector<IPPrefix>>(const std::string&)> read_;
};

TEST_F(DeviceReadTest, SharesTheWriteStepsReadUntilAWriteAndSeesOtherProgramsNextPass) {
  const models::Config cfg = Mesh(4);
  // First pass: the write step writes, so its read is not shared.
  ASSERT_TRUE(wireguard::WGConfigUpdate(cfg, *states_));
  ASSERT_EQ(dev_->writes, 1);
  int reads = dev_->reads;
  EXPECT_EQ(ReadNow(), DeviceHolds());
  EXPECT_EQ(dev_->reads, reads + 1) << "a write followed the write step's read";
  ASSERT_FALSE(DeviceHolds().empty());

  // Steady pass: nothing to write, and the routes read takes that read.
  ASSERT_TRUE(wireguard::WGConfigUpdate(cfg, *states_));
  ASSERT_EQ(dev_->writes, 1);
  reads = dev_->reads;
  EXPECT_EQ(ReadNow(), DeviceHolds());
  EXPECT_EQ(dev_->reads, reads) << "the pass's own read is shared";

  // A write of ours after the read (a per-peer write) moves the count: the
  // next routes read is the device's own.
  ASSERT_TRUE(wireguard::WGConfigUpdate(cfg, *states_));
  wireguard::InvalidateWgPeerCache();
  reads = dev_->reads;
  EXPECT_EQ(ReadNow(), DeviceHolds());
  EXPECT_EQ(dev_->reads, reads + 1);

  // Another program adds a peer with its own prefix; the write step of the
  // next pass reads the device again, and the routes read then holds what
  // the device holds after that step, the other program's change included
  // where the step left it.
  ASSERT_TRUE(wireguard::WGConfigUpdate(cfg, *states_));
  Device d = dev_->Snapshot();
  d.peers.push_back({.public_key = K(77), .allowed_ips = {*IPPrefix::Parse("10.77.0.0/24")}});
  dev_->Set(d);
  ASSERT_TRUE(wireguard::WGConfigUpdate(cfg, *states_));
  EXPECT_EQ(ReadNow(), DeviceHolds());

  // Another program changes a prefix the write step does not own: still
  // seen on the next pass.
  d = dev_->Snapshot();
  for (auto& p : d.peers) {
    if (p.public_key == K(2)) p.allowed_ips.push_back(*IPPrefix::Parse("10.66.0.0/24"));
  }
  dev_->Set(d);
  ASSERT_TRUE(wireguard::WGConfigUpdate(cfg, *states_));
  EXPECT_EQ(ReadNow(), DeviceHolds());
}

TEST_F(DeviceReadTest, OldOrForeignReadIsNotShared) {
  auto clock = std::make_shared<FakeClock>(Time::FromUnix(1'700'000'000), FakeClock::Drive::kAll);
  SetClock(clock);
  const models::Config cfg = Mesh(2);
  ASSERT_TRUE(wireguard::WGConfigUpdate(cfg, *states_));
  ASSERT_TRUE(wireguard::WGConfigUpdate(cfg, *states_));
  EXPECT_EQ(wireguard::SharedDeviceRead("pwg1", std::chrono::seconds(2)), nullptr) << "another interface";
  ASSERT_NE(wireguard::SharedDeviceRead("pwg0", std::chrono::seconds(2)), nullptr);
  EXPECT_EQ(wireguard::SharedDeviceRead("pwg0", std::chrono::seconds(2)), nullptr) << "handed over once";
  ASSERT_TRUE(wireguard::WGConfigUpdate(cfg, *states_));
  clock->Advance(std::chrono::seconds(3));
  EXPECT_EQ(wireguard::SharedDeviceRead("pwg0", std::chrono::seconds(2)), nullptr) << "older than allowed";
  const int reads = dev_->reads;
  EXPECT_EQ(ReadNow(), DeviceHolds());
  EXPECT_EQ(dev_->reads, reads + 1);
  // Replacing the device (the control interface) forgets the read as well.
  ASSERT_TRUE(wireguard::WGConfigUpdate(cfg, *states_));
  auto other = std::make_shared<wireguard::testing::MemoryDevice>("pwg0");
  wireguard::SetControl(other);
  EXPECT_EQ(wireguard::SharedDeviceRead("pwg0", std::chrono::seconds(2)), nullptr);
  auto got = read_("pwg0");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(other->reads, 1);
}

}  // namespace
}  // namespace palvenor::routes
