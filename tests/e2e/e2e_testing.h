// Shared bits of the end-to-end tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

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

// Sync passes the node's agent has completed so far, by its log.
inline int Passes(const Node& node) {
  constexpr std::string_view kPassDone = "sync - complete - ";
  const std::string log = testutil::ReadFile(node.box->HostPath("/var/log/palvenor/palvenor.log"));
  int n = 0;
  for (size_t at = log.find(kPassDone); at != std::string::npos; at = log.find(kPassDone, at + 1)) ++n;
  return n;
}

// The node's tunnel address, as the stand-in gave it ("" before it has one).
inline std::string TunnelIP(const Mesh& mesh, const Node& node) {
  auto nodes = mesh.Control("GET", "/sim/nodes");
  if (!nodes) return "";
  for (const auto& n : *nodes) {
    if (n.value("GUID", "") == node.guid) return n.value("SecureIP", "");
  }
  return "";
}

// One ping from inside the node, answered within a second.
inline bool Pings(const Node& from, const std::string& ip) {
  auto r = from.box->Run({"ping", "-n", "-c", "1", "-W", "1", ip}, std::chrono::seconds(5));
  return r && r->ok();
}

}  // namespace palvenor::e2e
