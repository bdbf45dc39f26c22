// Route destinations in canonical form, for comparisons and commands.
//
// Configuration texts carry destinations loosely: blank-padded, bare
// addresses, prefixes with host bits. Two texts name the same route when
// their canonical networks are equal; only canonical texts reach a command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "intern/common/netaddr.h"

namespace palvenor::routes {

// The IPv4 network a destination text names: trimmed, a bare address as
// /32, host bits cleared. None for empty text, IPv6 and anything that does
// not parse.
std::optional<IPPrefix> CanonicalV4(std::string_view text);

// True for the forms that mean "everything": "default", "0/0", and any
// address or prefix whose network address is 0.0.0.0 (0.0.0.0, 0.0.0.0/0).
bool IsDefaultForm(std::string_view text);

// True when the destinations, alone or together, route everything of
// either address family: one of them is a default form (as above, or an
// IPv6 network whose address is ::), or the union of their networks
// covers all IPv4 or all IPv6 addresses (0.0.0.0/1 with 128.0.0.0/1,
// ::/1 with 8000::/1). Texts that do not parse are left out.
bool RoutesEverything(const std::vector<std::string>& destinations);

// The items of a comma-separated list as they stand between the commas;
// empty items are skipped.
std::vector<std::string_view> SplitItems(std::string_view list);

// A set of IPv4 networks.
class NetSet {
 public:
  // Adds the network; false when it was there already.
  bool Insert(const IPPrefix& net) { return keys_.insert(Key(net)).second; }
  bool Contains(const IPPrefix& net) const { return keys_.contains(Key(net)); }
  size_t size() const { return keys_.size(); }

 private:
  static uint64_t Key(const IPPrefix& net) {
    return (static_cast<uint64_t>(net.addr().V4Uint()) << 8) | static_cast<uint64_t>(net.bits());
  }
  std::unordered_set<uint64_t> keys_;
};

}  // namespace palvenor::routes
