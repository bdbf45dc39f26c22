// A settled mesh with nothing to change: the agents' sync passes go on, and
// none of them writes to its WireGuard device.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e_testing.h"

namespace palvenor::e2e {
namespace {

constexpr std::string_view kPassDone = "sync - complete - ";
// The line the agent's device layer writes for every device write.
constexpr std::string_view kDeviceWrite = "device write ";

std::string AgentLog(const Node& node) {
  return testutil::ReadFile(node.box->HostPath("/var/log/palvenor/palvenor.log"));
}

// Where each finished pass's line begins in the log.
std::vector<size_t> PassEnds(const std::string& log) {
  std::vector<size_t> out;
  for (size_t at = log.find(kPassDone); at != std::string::npos; at = log.find(kPassDone, at + 1)) out.push_back(at);
  return out;
}

// The device-write lines of log[from, to).
std::vector<std::string> DeviceWrites(const std::string& log, size_t from, size_t to) {
  std::vector<std::string> out;
  for (size_t at = log.find(kDeviceWrite, from); at != std::string::npos && at < to;
       at = log.find(kDeviceWrite, at + 1)) {
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    out.push_back(log.substr(begin, log.find('\n', at) - begin));
  }
  return out;
}

TEST(IdleTest, FiveIdlePassesOfAThreeNodeMeshWriteNothingToWireGuard) {
  PALVENOR_REQUIRE_ROOT();
  auto mesh = StartMesh("idle");
  if (!mesh) return;
  for (const char* name : {"alpha", "bravo", "charlie"}) {
    auto node = mesh->AddNode(name);
    ASSERT_TRUE(node) << node.error().text();
    ASSERT_TRUE(mesh->StartAgent(**node));
  }
  auto complete = [&] {
    for (const auto& n : mesh->nodes()) {
      if (!mesh->Missing(*n, mesh->Inspect(*n)).empty()) return false;
    }
    return true;
  };
  ASSERT_TRUE(Mesh::WaitFor(complete, 30s)) << AllLogs(*mesh);
  // The first passes set everything up; from the third on nothing changes.
  constexpr size_t kSettled = 3, kIdle = 5;
  auto passes_at_least = [&](size_t n) {
    for (const auto& node : mesh->nodes()) {
      if (PassEnds(AgentLog(*node)).size() < n) return false;
    }
    return true;
  };
  ASSERT_TRUE(Mesh::WaitFor([&] { return passes_at_least(kSettled + kIdle); }, 120s)) << AllLogs(*mesh);
  for (const auto& node : mesh->nodes()) {
    SCOPED_TRACE(node->name);
    const std::string log = AgentLog(*node);
    const auto ends = PassEnds(log);
    ASSERT_GE(ends.size(), kSettled + kIdle);
    // From the end of the settled pass to the end of the fifth idle one.
    const auto writes = DeviceWrites(log, ends[kSettled - 1], ends[kSettled + kIdle - 1]);
    EXPECT_TRUE(writes.empty()) << writes.size() << " device writes over " << kIdle << " idle passes:\n"
                                << fmt::format("{}", fmt::join(writes, "\n"));
    std::printf("idle mesh: %s wrote to its device %zu times over %zu idle passes\n", node->name.c_str(),
                writes.size(), kIdle);
  }
}

}  // namespace
}  // namespace palvenor::e2e
