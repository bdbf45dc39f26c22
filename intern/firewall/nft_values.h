// Values that become part of an nft statement, checked and printed back in
// canonical form first.
//
// nft reads ";" and newlines as statement separators, and a rule text is
// handed to it whole, so a single unchecked text from the configuration (an
// address range, an interface name) could add objects of its own. Every such
// value passes through one of these functions; what fails the check never
// reaches nft.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::firewall {

// An interface name as the firewall writes it: 1 to 15 of A-Z a-z 0-9 _ . -
Result<std::string> NftIfaceName(std::string_view name);
// An IPv4 address, canonical dotted form.
Result<std::string> NftIPv4Addr(std::string_view text);
// An IPv4 prefix ("a.b.c.d/n", host bits cleared) or a bare address. The
// prefix /0 is refused: a rule for "everything" is never what a mesh range
// means.
Result<std::string> NftIPv4Prefix(std::string_view text);
// A UDP or TCP port, 1 to 65535.
Result<int> NftPort(int port);

// A mesh address range as the configuration holds it: one prefix or a comma
// list. The valid items, canonical, in order and without repeats; each
// invalid item is left out with a warning (area firewall) naming `what`.
std::vector<std::string> NftPrefixList(std::string_view text, std::string_view what);
// The nft form of a prefix list: the one item alone, several as an
// anonymous set "{ a, b }"; "" for none.
std::string NftPrefixMatch(const std::vector<std::string>& prefixes);

}  // namespace palvenor::firewall
