/*
 * Turns outside text into values fit for an nft statement by parsing it and printing the parsed
 * form, so the input text itself is not passed on, except for interface names, which are held to a
 * fixed character set. A refusal comes back as an error that quotes the input. The list function
 * splits at commas, runs each item through the prefix check and turns its errors into warnings;
 * its result is what the match function formats.
 */
#include "intern/firewall/nft_values.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "intern/common/netaddr.h"
#include "intern/firewall/nft.h"
#include "intern/logging/logging.h"

namespace palvenor::firewall {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IfaceChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

}  // namespace

Result<std::string> NftIfaceName(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 15 && std::all_of(name.begin(), name.end(), [](char c) {
              return IfaceChar(static_cast<unsigned char>(c));
            });
  if (!ok) return Failf("invalid interface name {:?}", std::string(name));
  return std::string(name);
}

Result<std::string> NftIPv4Addr(std::string_view text) {
  auto ip = IPAddr::TryParse(text);
  if (!ip || !ip->Is4()) return Failf("invalid IPv4 address {:?}", std::string(text));
  return ip->String();
}

Result<std::string> NftIPv4Prefix(std::string_view text) {
  if (text.find('/') == std::string_view::npos) return NftIPv4Addr(text);
  auto prefix = IPPrefix::Parse(text);
  if (!prefix || !prefix->valid() || !prefix->addr().Is4()) {
    return Failf("invalid IPv4 prefix {:?}", std::string(text));
  }
  // Tested on the parsed length, so any address written with /0 is refused.
  if (prefix->bits() == 0) return Failf("refusing prefix {:?} that covers every address", std::string(text));
  return prefix->Masked().String();
}

Result<int> NftPort(int port) {
  if (port < 1 || port > 65535) return Failf("invalid port {}", port);
  return port;
}

std::vector<std::string> NftPrefixList(std::string_view text, std::string_view what) {
  std::vector<std::string> out;
  // A blank text means no ranges; without this return the loop would see one empty item and warn
  // about it.
  if (Trim(text).empty()) return out;
  size_t pos = 0;
  // `<=` lets a trailing comma yield a last, empty item, which is warned about like other invalid
  // ones.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = Trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    auto canon = NftIPv4Prefix(item);
    if (!canon) {
      logging::Warnf(kArea, "skipping {} item {:?}: {}", what, std::string(item), canon.error());
      continue;
    }
    if (std::find(out.begin(), out.end(), *canon) == out.end()) out.push_back(*canon);
  }
  return out;
}

std::string NftPrefixMatch(const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return {};
  if (prefixes.size() == 1) return prefixes.front();
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format("{{ {} }}", fmt::join(prefixes, ", "));
}

}  // namespace palvenor::firewall
