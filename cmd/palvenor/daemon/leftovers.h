// What an agent that ended without its shutdown (SIGKILL, a crash, the
// out-of-memory killer) left on the host: its firewall tables and its IPv6
// blocks. The start removes them when no tunnel runs; a tunnel that outlived
// the killed agent keeps them, and the first sync pass takes them over
// (verifies and repairs the tables, applies the blocks it wants).
//
// Gateway kernel routes live on the tunnel interface and go with it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "intern/common/error.h"
#include "intern/firewall/firewall_ops.h"

namespace palvenor::daemon {

struct LeftoverOps {
  // Whether the tunnel interface exists.
  std::function<bool()> tunnel_running;
  // The agent's tables that exist now.
  std::function<std::vector<std::string>()> firewall_tables;
  std::function<Status()> remove_firewall;
  // The IPv6 blocks the kernel holds.
  std::function<Result<std::vector<std::string>>()> ipv6_blocks;
  std::function<Status()> remove_ipv6_blocks;
};

// The real operations (the firewall and routes packages); the tables are
// removed through fw.
LeftoverOps RealLeftoverOps(std::shared_ptr<firewall::FirewallOps> fw);

// Removes the leftovers when no tunnel runs; logs what it removed (area
// startup). Runs before any server of this run starts.
void CleanLeftovers(const LeftoverOps& ops);

}  // namespace palvenor::daemon
