/*
 * Builds predictable keys and a hub-and-peers configuration, so a test can work out a peer's key
 * and addresses from its index.
 */
#include "intern/wireguard/testing/mesh.h"

#include <array>
#include <vector>

#include <fmt/format.h>

namespace palvenor::wireguard::testing {

Key TestKey(int n, uint8_t tag) {
  std::array<uint8_t, 32> b{};
  b[0] = static_cast<uint8_t>(n);
  // n = 1000 gives b[0] = 0xE8 and b[1] = 0x03.
  b[1] = static_cast<uint8_t>(n >> 8);
  b[31] = tag;
  return Key(b);
}

models::Config MeshConfig(int peers, Time connected, uint8_t tag) {
  models::Config c;
  c.Wireguard.PrivateKey = TestKey(999, tag).Base64();
  c.Wireguard.Network = "10.8.0.0/18";
  c.Wireguard.Servers = std::vector<models::Peer>{{.Name = "hub",
                                                   .PublicKey = TestKey(1000, tag).Base64(),
                                                   .SecureIP = "10.8.0.1",
                                                   .Endpoint = "198.51.100.1:51820"}};
  c.Wireguard.Peers = std::vector<models::Peer>{};
  for (int i = 0; i < peers; ++i) {
    c.Wireguard.Peers->push_back(models::Peer{
        .NodeID = fmt::format("node{}", i), .Name = fmt::format("peer{}", i), .PublicKey = TestKey(i + 1, tag).Base64(),
        .SecureIP = fmt::format("10.8.{}.{}", 1 + i / 250, 1 + i % 250),
        .Endpoint = fmt::format("198.51.100.{}:{}", 10 + i % 200, 40000 + i), .PersistentKeepalive = "25",
        .ConnectedHub = connected});
  }
  return c;
}

}  // namespace palvenor::wireguard::testing
