// Hardware vendor names from the first three bytes of a MAC address.
//
// The table holds the IEEE MA-L (OUI) assignments, generated at build time
// from the registry that the ieee-data package ships, and is loaded into a
// hash map on first use. Locally administered addresses have no registered
// vendor: they are told apart as this host's own interfaces or unregistered
// devices.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace palvenor::oui {

// The vendor of mac ("aa:bb:cc:dd:ee:ff", either case), or one of the fixed
// texts "Unknown", "Unknown Vendor", "Palvenor Gateway", "Unregistered Device".
std::string LookupVendor(std::string_view mac);

// Number of prefixes in the compiled table.
std::size_t VendorCount();

// This host's interface hardware addresses ("aa:bb:..", lower case), read
// once on first use.
const std::set<std::string>& OwnAddresses();

// Replaces the own-address set (tests); nullopt goes back to the host's.
void SetOwnAddressesForTesting(std::optional<std::set<std::string>> addrs);

}  // namespace palvenor::oui
