/*
 * Checks the forwarding switch against a recording runner and a temporary paths root, so no real
 * sysctl runs and the host's own drop-in stays untouched. Each test calls IPForwardingEnable and
 * then compares three traces: the file on disk, the commands the runner recorded and the log lines
 * the sink collected.
 */
#include "intern/firewall/ip_forwarding.h"

#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor::firewall {
namespace {

class IPForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is set before the path is read, so path_ lies inside the temporary directory. The
    // parent directory is created because the write is expected to fail without it, which one test
    // below relies on.
    paths::SetPathsRoot(dir_.path());
    path_ = paths::GetPaths().SysctlDropIn;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    runner_ = std::make_shared<system::RecordingRunner>();
    logging::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is taken out before lines_ is destroyed.
    logging::SetSink(nullptr);
    paths::SetPathsRoot("");
  }
  bool Logged(std::string_view text) {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testutil::TempDir dir_;
  std::string path_;
  std::shared_ptr<system::RecordingRunner> runner_;
  std::vector<std::string> lines_;
};

// The three lines are 73, 62 and 24 bytes long with their newlines, 159 together.
TEST_F(IPForwardingTest, DropInTextIsTheThreeLines) { EXPECT_EQ(kSysctlDropInText.size(), 159u); }

TEST_F(IPForwardingTest, EnableWritesDropInAndSwitchesOn) {
  auto [on, st] = IPForwardingEnable(*runner_, path_, true);
  EXPECT_TRUE(on);
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(testutil::ReadFile(path_), kSysctlDropInText);
  struct stat sb {};
  ASSERT_EQ(::stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  EXPECT_EQ(runner_->call_texts(), std::vector<std::string>{"sysctl -w net.ipv4.ip_forward=1"});
  EXPECT_TRUE(Logged("IP forwarding persisted in " + path_));
}

TEST_F(IPForwardingTest, IdenticalFileIsLeftAloneAndChangedOneRewritten) {
  // The mode 0600 serves as a marker: a rewrite would set it to 0644, so finding it unchanged
  // shows that the file was not replaced.
  testutil::WriteFile(path_, std::string(kSysctlDropInText));
  ::chmod(path_.c_str(), 0600);
  ASSERT_TRUE(IPForwardingEnable(*runner_, path_, true).second);
  struct stat sb {};
  ASSERT_EQ(::stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u) << "an identical file is not touched";
  EXPECT_FALSE(Logged("persisted"));

  std::string changed(kSysctlDropInText);
  // The last byte is the newline, so the one before it is the digit of the setting.
  changed[changed.size() - 2] = '0';  // "= 0"
  testutil::WriteFile(path_, changed);
  ASSERT_TRUE(IPForwardingEnable(*runner_, path_, true).second);
  EXPECT_EQ(testutil::ReadFile(path_), kSysctlDropInText);
  EXPECT_TRUE(Logged("persisted"));
}

TEST_F(IPForwardingTest, PersistFailureStillSwitchesOnAndSysctlErrorIsReturned) {
  // Without its parent directory the drop-in cannot be written, which brings about the persist
  // failure.
  std::filesystem::remove_all(std::filesystem::path(path_).parent_path());
  runner_->OnOutput({"sysctl", "-w"}, "sysctl: permission denied", 255);
  auto [on, st] = IPForwardingEnable(*runner_, path_, true);
  EXPECT_TRUE(on) << "true on the enable path even when the switch failed";
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 255");
  EXPECT_TRUE(Logged("cannot persist IP forwarding in " + path_));
  EXPECT_EQ(runner_->call_texts(), std::vector<std::string>{"sysctl -w net.ipv4.ip_forward=1"});
}

TEST_F(IPForwardingTest, DisableOnlyReports) {
  runner_->OnOutput({"sysctl", "net.ipv4.ip_forward"}, "net.ipv4.ip_forward = 1\n");
  auto [on, st] = IPForwardingEnable(*runner_, path_, false);
  EXPECT_TRUE(on);
  EXPECT_TRUE(st);
  // The new answer for the same command replaces the earlier one, so the next call sees forwarding
  // off.
  runner_->OnOutput({"sysctl", "net.ipv4.ip_forward"}, "net.ipv4.ip_forward = 0\n");
  EXPECT_FALSE(IPForwardingEnable(*runner_, path_, false).first);
  EXPECT_FALSE(std::filesystem::exists(path_));
  for (const auto& c : runner_->call_texts()) EXPECT_EQ(c, "sysctl net.ipv4.ip_forward");
  runner_->OnOutput({"sysctl", "net.ipv4.ip_forward"}, "", 1);
  auto [off, err] = IPForwardingEnable(*runner_, path_, false);
  EXPECT_FALSE(off);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace palvenor::firewall
