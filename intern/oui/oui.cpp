/*
 * Turns a MAC address into a vendor name by binary search over constant rows sorted by prefix,
 * once empty, zero, wrong-length and locally administered addresses have had their fixed answers.
 * The host's own addresses come from the kernel on first use and are then kept, so an interface
 * added later is not among them. That set decides only which text a locally administered address
 * gets.
 */
#include "intern/oui/oui.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "intern/common/strings.h"
#include "intern/oui/vendor_rows.h"

namespace palvenor::oui {
namespace {

std::set<std::string> ReadOwnAddresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    // sll_addr has a fixed size, so a longer reported length would make the loop below read past
    // the array.
    if (ll->sll_halen == 0 || ll->sll_halen > sizeof(ll->sll_addr)) continue;
    std::string mac;
    for (int i = 0; i < ll->sll_halen; ++i) {
      if (i > 0) mac += ':';
      mac += fmt::format("{:02x}", ll->sll_addr[i]);
    }
    out.insert(std::move(mac));
  }
  ::freeifaddrs(list);
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const std::set<std::string>& OwnAddresses() {
  static const std::set<std::string> own = ReadOwnAddresses();
  return own;
}

std::size_t VendorCount() { return internal::kVendorRowCount; }

std::string LookupVendor(std::string_view mac, const std::set<std::string>& own) {
  if (mac.empty() || mac == "00:00:00:00:00:00") return "Unknown";
  if (mac.size() != 17) return "Unknown Vendor";
  int hi = HexDigit(mac[0]), lo = HexDigit(mac[1]);
  // Bit 0x02 of the first byte marks a locally administered address: 02 has it, b8 (184) does not.
  // This comes before any separator is read, so 0a-00-00-00-00-01 still counts as one.
  if (hi >= 0 && lo >= 0 && ((hi * 16 + lo) & 0x02) != 0) {
    return own.contains(Lower(mac)) ? "Palvenor Gateway" : "Unregistered Device";
  }
  // The registry's key: the first three bytes as six hexadecimal digits
  // (the colons between them dropped); anything else has no vendor.
  std::uint32_t prefix = 0;
  int digits = 0;
  for (char c : mac.substr(0, 8)) {
    if (c == ':') continue;
    const int d = HexDigit(c);
    if (d < 0) return "Unknown Vendor";
    prefix = prefix << 4 | static_cast<std::uint32_t>(d);
    ++digits;
  }
  // With one colon instead of two, the eight characters give seven digits, which is no three-byte
  // prefix.
  if (digits != 6) return "Unknown Vendor";
  const internal::VendorRow* end = internal::kVendorRows + internal::kVendorRowCount;
  const auto* row = std::lower_bound(internal::kVendorRows, end, prefix,
                                     [](const internal::VendorRow& r, std::uint32_t p) { return r.prefix < p; });
  // lower_bound stops at the first row not below prefix, which for an unassigned prefix is the
  // next vendor's row or the end.
  if (row == end || row->prefix != prefix) return "Unknown Vendor";
  return std::string(internal::kVendorNames + row->name);
}

}  // namespace palvenor::oui
