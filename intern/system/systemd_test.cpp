#include "intern/system/systemd.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "intern/testutil/testutil.h"

namespace palvenor::system {
namespace {

TEST(SystemdTest, UnitFromCgroupTakesTheFirstComponentThatIsNotASlice) {
  struct Case {
    const char* text;
    const char* unit;
  };
  const Case cases[] = {
      {"0::/system.slice/palvenor.service\n", "palvenor.service"},
      {"0::/system.slice/palvenor.service/payload\n", "palvenor.service"},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", "session-2.scope"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.scope\n", "user@1000.service"},
      {"0::/init.scope\n", "init.scope"},
      // Escaped by systemd because the bare name would clash with the kernel's.
      {"0::/system.slice/_cpu.service\n", "cpu.service"},
      // A legacy or hybrid hierarchy: the name=systemd line decides.
      {"12:cpu,cpuacct:/other.slice/other.service\n1:name=systemd:/system.slice/palvenor.service\n0::/\n",
       "palvenor.service"},
      // No unit: the root, only slices, a container's own path, nothing.
      {"0::/\n", ""},
      {"0::/system.slice\n", ""},
      {"0::/docker/4f2a9c\n", ""},
      {"", ""},
      {"garbage without colons\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnitFromCgroup(c.text), c.unit) << c.text;
}

TEST(SystemdTest, BootedWhenTheRunDirectoryExists) {
  testutil::TempDir root;
  EXPECT_FALSE(SystemdBooted(root.path()));
  std::filesystem::create_directories(root.file("run/systemd/system"));
  EXPECT_TRUE(SystemdBooted(root.path()));
}

}  // namespace
}  // namespace palvenor::system
