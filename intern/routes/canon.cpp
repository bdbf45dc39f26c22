#include "intern/routes/canon.h"

#include <algorithm>
#include <utility>

#include "intern/paths/paths.h"

namespace palvenor::routes {

std::optional<IPPrefix> CanonicalV4(std::string_view text) {
  std::string t = paths::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  if (t.find('/') == std::string::npos) t += "/32";
  auto prefix = IPPrefix::Parse(t);
  if (!prefix || !prefix->addr().Is4()) return std::nullopt;
  return prefix->Masked();
}

namespace {

__extension__ typedef unsigned __int128 U128;  // a whole IPv6 address as one number

// A destination text as a network of its own family: a bare address is its
// single-address network, host bits are cleared.
std::optional<IPPrefix> AnyFamilyNet(std::string_view text) {
  std::string t = paths::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  if (t.find('/') == std::string::npos) {
    auto ip = IPAddr::TryParse(t);
    if (!ip) return std::nullopt;
    t += ip->Is4() ? "/32" : "/128";
  }
  auto prefix = IPPrefix::Parse(t);
  if (!prefix) return std::nullopt;
  return prefix->Masked();
}

// The first and last address of a network, as numbers within its family.
std::pair<U128, U128> Span(const IPPrefix& net) {
  const IPAddr addr = net.addr();
  const int len = addr.BitLen();
  U128 first = 0;
  const auto& b = addr.bytes();
  for (int i = 0; i < len / 8; ++i) first = (first << 8) | b[static_cast<size_t>(i)];
  const int host_bits = len - net.bits();
  const U128 size_minus_one = host_bits >= 128 ? ~U128{0} : ((U128{1} << host_bits) - 1);
  return {first, first + size_minus_one};
}

// Whether the spans together cover 0 .. last.
bool CoversAll(std::vector<std::pair<U128, U128>> spans, U128 last) {
  std::sort(spans.begin(), spans.end());
  U128 next = 0;  // the lowest address not covered yet
  for (const auto& [first, end] : spans) {
    if (first > next) return false;
    if (end >= last) return true;
    next = std::max(next, end + 1);
  }
  return false;
}

}  // namespace

bool IsDefaultForm(std::string_view text) {
  std::string t = paths::TrimSpace(text);
  if (t == "default" || t == "0/0") return true;
  auto net = CanonicalV4(t);
  return net && net->addr().V4Uint() == 0;
}


bool RoutesEverything(const std::vector<std::string>& destinations) {
  std::vector<std::pair<U128, U128>> v4, v6;
  for (const auto& d : destinations) {
    if (IsDefaultForm(d)) return true;
    auto net = AnyFamilyNet(d);
    if (!net) continue;
    if (net->addr().Is6() && net->addr().IsUnspecified()) return true;  // ::/0, ::/1, ...
    (net->addr().Is4() ? v4 : v6).push_back(Span(*net));
  }
  return CoversAll(std::move(v4), U128{0xffffffffu}) || CoversAll(std::move(v6), ~U128{0});
}

std::vector<std::string_view> SplitItems(std::string_view list) {
  std::vector<std::string_view> items;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (comma > start) items.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

}  // namespace palvenor::routes
