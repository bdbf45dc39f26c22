// The nftables ruleset generation of the calling thread's network namespace:
// a number the kernel advances with every committed change of any table, by
// any program. Two equal readings mean nothing in nftables changed between
// them, which lets a writer skip reloading what it loaded before without
// listing the tables. Read over netlink (no child process); needs
// CAP_NET_ADMIN.
#pragma once

#include <cstdint>
#include <optional>

namespace palvenor::firewall {

// The generation together with the namespace it was read in.
struct RulesetGeneration {
  uint64_t netns = 0;  // inode of the network namespace
  uint32_t id = 0;
  bool operator==(const RulesetGeneration&) const = default;
};

// The current generation; nothing when it cannot be read (no rights, no
// nftables in the kernel), and the caller then assumes a change.
std::optional<RulesetGeneration> CurrentRulesetGeneration();

}  // namespace palvenor::firewall
