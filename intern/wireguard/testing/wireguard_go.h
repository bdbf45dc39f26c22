// For system tests that run the userspace WireGuard program: they need root
// (namespaces) and wireguard-go where the agent itself looks for it.
#pragma once

#include <gtest/gtest.h>

#include "intern/testutil/testutil.h"
#include "intern/wireguard/lifecycle.h"

#define REQUIRE_WIREGUARD_GO()                                                                          \
  do {                                                                                                  \
    PALVENOR_REQUIRE_ROOT();                                                                            \
    if (::palvenor::wireguard::WireguardGoPath().empty()) GTEST_SKIP() << "wireguard-go is not installed"; \
  } while (0)
