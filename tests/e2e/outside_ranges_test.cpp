// Addresses from the central service that are well-formed but point where
// the tunnel must not go: a peer whose tunnel address is the loopback, and
// a relay host without an endpoint whose tunnel address is the
// configuration server's own. The node installs neither as a route or an
// allowed IP, says why once, and keeps downloading its configuration.
#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_testing.h"

namespace palvenor::e2e {
namespace {

using Json = nlohmann::json;

constexpr char kLoopbackPeerKey[] = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
constexpr char kRelayKey[] = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";

// Configuration downloads of the node the stand-in answered with 200.
int Downloads(const Mesh& mesh, const Node& node) {
  auto requests = mesh.Control("GET", "/sim/requests");
  if (!requests) return -1;
  int n = 0;
  for (const auto& r : *requests) {
    if (r.value("GUID", "") == node.guid && r.value("Path", "").starts_with("/api/client/get/config/") &&
        r.value("Status", 0) == 200) {
      ++n;
    }
  }
  return n;
}

// Lines of text that hold both parts.
int Count(const std::string& text, const std::string& first, const std::string& second) {
  int n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.find(first) != std::string_view::npos && line.find(second) != std::string_view::npos) ++n;
    start = end + 1;
  }
  return n;
}

TEST(OutsideRangesTest, LoopbackPeerAndRelayOverTheConfigServerAreNotInstalled) {
  PALVENOR_REQUIRE_ROOT();
  auto mesh = StartMesh("ranges");
  if (!mesh) return;
  auto added = mesh->AddNode("alpha");
  ASSERT_TRUE(added) << added.error().text();
  Node& alpha = **added;
  ASSERT_TRUE(mesh->StartAgent(alpha));
  ASSERT_TRUE(Mesh::WaitFor([&] { return mesh->Missing(alpha, mesh->Inspect(alpha)).empty(); }, 40s))
      << AllLogs(*mesh);

  ASSERT_TRUE(mesh->Control("POST", "/sim/nodes",
                            {{"Name", "loopy"},
                             {"PublicKey", kLoopbackPeerKey},
                             {"SecureIP", "127.0.0.1"},
                             {"Endpoint", "203.0.113.50:51820"}}));
  ASSERT_TRUE(mesh->Control("POST", "/sim/nodes",
                            {{"Name", "relay-x"}, {"PublicKey", kRelayKey}, {"SecureIP", "198.51.100.2"},
                             {"RelayHost", true}}));
  const int before = Downloads(*mesh, alpha);
  ASSERT_GE(before, 1);

  const std::string log_path = alpha.box->HostPath("/var/log/palvenor/palvenor.log");
  // The warning names the value, where it came from and why.
  const std::string loopback_refused = "refusing 127.0.0.1/32 of ";
  const std::string loopback_why = "in the tunnel: loopback range";
  const std::string relay_refused = "refusing 198.51.100.2/32 of ";
  const std::string relay_why = "in the tunnel: covers the underlay address 198.51.100.2";
  const bool refused = Mesh::WaitFor(
      [&] {
        const std::string log = testutil::ReadFile(log_path);
        return Count(log, loopback_refused, loopback_why) > 0 && Count(log, relay_refused, relay_why) > 0;
      },
      40s);
  // Both records reached the device (their keys are peers), so the node did
  // take them in; what it refused is their addresses.
  ASSERT_TRUE(Mesh::WaitFor(
      [&] {
        WgView v = mesh->Inspect(alpha);
        return v.Peer(kLoopbackPeerKey) != nullptr && v.Peer(kRelayKey) != nullptr;
      },
      30s))
      << mesh->LogTail(alpha);
  EXPECT_TRUE(refused) << mesh->LogTail(alpha, 200);

  // Several passes later: still nothing installed, still downloading.
  ASSERT_TRUE(Mesh::WaitFor([&] { return Downloads(*mesh, alpha) >= before + 3; }, 45s))
      << "downloads stopped after the records came: " << Downloads(*mesh, alpha) << " of " << before + 3 << "\n"
      << mesh->LogTail(alpha, 200);

  auto routes = alpha.box->Run({"ip", "-4", "route", "show", "table", "all"});
  ASSERT_TRUE(routes);
  for (const char* dest : {"127.0.0.1 dev pwg0", "198.51.100.2 dev pwg0"}) {
    EXPECT_EQ(routes->out.find(dest), std::string::npos) << dest << " in\n" << routes->out;
  }
  auto via = alpha.box->Run({"ip", "route", "get", "198.51.100.2"});
  ASSERT_TRUE(via);
  EXPECT_EQ(via->out.find("dev pwg0"), std::string::npos) << via->out;

  WgView v = mesh->Inspect(alpha);
  for (const auto& p : v.peers) {
    SCOPED_TRACE(mesh->NameOfKey(p.public_key) + " " + p.public_key);
    EXPECT_EQ(p.allowed_ips.find("127.0.0.1/32"), std::string::npos) << p.allowed_ips;
    EXPECT_EQ(p.allowed_ips.find("198.51.100.2/32"), std::string::npos) << p.allowed_ips;
  }
  const WgPeer* relay = v.Peer(kRelayKey);
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(relay->allowed_ips, "(none)") << "a relay host without an endpoint carries nothing";

  // Each refusal is logged once, however many passes met it.
  const std::string log = testutil::ReadFile(log_path);
  EXPECT_EQ(Count(log, loopback_refused, loopback_why), 1) << mesh->LogTail(alpha, 200);
  EXPECT_EQ(Count(log, relay_refused, relay_why), 1);
  EXPECT_TRUE(mesh->Missing(alpha, mesh->Inspect(alpha)).empty()) << "the node stays in the mesh";
}

}  // namespace
}  // namespace palvenor::e2e
