/*
 * Checks within one process that a claimed port cannot be claimed again until its socket is
 * closed. Claiming port 0 makes the kernel pick a free port, which getsockname then reveals.
 */
#include "cmd/palvenor/daemon/instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace palvenor::daemon {
namespace {

TEST(InstanceTest, SecondClaimOfThePortFails) {
  // Find a free port, claim it, then claim it again.
  auto probe = ClaimInstancePort(0);
  ASSERT_TRUE(probe) << probe.error().text();
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(*probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  uint16_t port = ntohs(addr.sin_port);
  auto second = ClaimInstancePort(port);
  ASSERT_FALSE(second);
  // The holder is this process's own user, which counts as an agent, so the text is the same with
  // or without root.
  EXPECT_EQ(second.error().text(), "another Palvenor agent is already running (port " + std::to_string(port) +
                                       " in use) - stop it with 'palvenor agent stop'");
  ::close(*probe);
  auto again = ClaimInstancePort(port);
  ASSERT_TRUE(again) << again.error().text();
  ::close(*again);
}

}  // namespace
}  // namespace palvenor::daemon
