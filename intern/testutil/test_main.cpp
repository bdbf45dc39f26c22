// The main of every test binary: GoogleTest and GoogleMock, plus the guard
// that fails any test touching the host's own agent files (host_guard.h).
//
// PALVENOR_HOST_GUARD=off leaves the guard out, for a machine where a real
// agent runs beside the tests and writes its own files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "intern/testutil/host_guard.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  const char* guard_env = std::getenv("PALVENOR_HOST_GUARD");
  bool guard_on = guard_env == nullptr || std::string_view(guard_env) != "off";
  palvenor::testutil::HostGuard* guard = nullptr;
  if (guard_on) {
    guard = new palvenor::testutil::HostGuard(palvenor::testutil::HostGuardedPaths());
    ::testing::UnitTest::GetInstance()->listeners().Append(guard);  // owned by GoogleTest from here
  }
  int rc = RUN_ALL_TESTS();
  if (guard != nullptr) {
    // A background writer of the last test, or a suite's tear-down.
    for (const auto& change : guard->Check("after the last test")) {
      std::fprintf(stderr, "[  GUARD   ] the host's own files were touched after the last test: %s\n",
                   change.c_str());
      rc = 1;
    }
  }
  return rc;
}
