// Hardware vendor names from the first three bytes of a MAC address.
//
// The table holds the IEEE MA-L (OUI) assignments, generated at build time
// from the registry that the ieee-data package ships, and is loaded into a
// hash map on first use. Locally administered addresses have no registered
// vendor: they are told apart as this host's own interfaces or unregistered
// devices.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace palvenor::oui {

// This host's interface hardware addresses ("aa:bb:..", lower case), read
// once on first use.
const std::set<std::string>& OwnAddresses();

// The vendor of mac ("aa:bb:cc:dd:ee:ff", either case), or one of the fixed
// texts "Unknown", "Unknown Vendor", "Palvenor Gateway", "Unregistered Device".
// A locally administered address is "Palvenor Gateway" when it is one of
// own (lower case; this host's interfaces unless told).
std::string LookupVendor(std::string_view mac, const std::set<std::string>& own = OwnAddresses());

// Number of prefixes in the compiled table.
std::size_t VendorCount();

}  // namespace palvenor::oui
