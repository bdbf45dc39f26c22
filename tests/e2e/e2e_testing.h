// Shared bits of the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include "intern/testutil/testutil.h"
#include "tests/e2e/harness.h"

namespace palvenor::e2e {

// Each test has its own tag, so tests run side by side and a run that was
// killed leaves names the next run of the same test refuses to reuse.
inline HarnessOptions TestOptions(const std::string& tag) {
  return {.tag = tag, .palvenor_exe = PALVENOR_EXE, .central_sim_exe = CENTRAL_SIM_EXE, .sync_interval = 5};
}

// Starts a harness or fails the test (the caller returns on nullptr).
inline std::unique_ptr<Mesh> StartMesh(const std::string& tag) {
  auto mesh = Mesh::Start(TestOptions(tag));
  EXPECT_TRUE(mesh) << (mesh ? "" : mesh.error().text());
  return mesh ? std::move(*mesh) : nullptr;
}

// Every node's logs, for a failing test's output.
inline std::string AllLogs(const Mesh& mesh) {
  std::string out;
  for (const auto& n : mesh.nodes()) out += mesh.LogTail(*n);
  return out;
}

}  // namespace palvenor::e2e
