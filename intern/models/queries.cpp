/*
 * Answers what a peer supports, whether it is online, and which MTU and port definitions to use. A
 * capability counts when the peer announces it or when something stronger implies it: a version
 * from 1.3.1 on implies cloak, and cloak implies probe and tunnel identity. The settings functions
 * turn unusable input into a default, an error or no value.
 */
#include "intern/models/queries.h"

#include <charconv>
#include <string>

#include "intern/common/clock.h"
#include "intern/models/config.h"
#include "pkg/conntest/conntest.h"

namespace palvenor::models {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The decimal number at the start of s; 0 when s does not start with a digit.
int64_t LeadingNumber(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for int64_t also gives 0; text after the digits is ignored, so "1-rc" gives
  // 1.
  if (ec != std::errc() || p == s.data()) return 0;
  return v;
}

}  // namespace

bool VersionAtLeast131(std::string_view version) {
  if (version.empty()) return false;
  std::vector<std::string_view> parts;
  size_t start = 0;
  // At most four parts: the fourth keeps any further dots.
  while (parts.size() < 3) {
    size_t dot = version.find('.', start);
    if (dot == std::string_view::npos) break;
    parts.push_back(version.substr(start, dot - start));
    start = dot + 1;
  }
  // "1.3.1.7.9" becomes "1", "3" and "1.7.9", whose leading number is 1.
  parts.push_back(version.substr(start));
  if (parts.size() < 3) return false;
  auto num = [&](size_t i) {
    // from_chars accepts a leading '-', which is not "a number at the start".
    if (parts[i].empty() || parts[i][0] < '0' || parts[i][0] > '9') return int64_t{0};
    return LeadingNumber(parts[i]);
  };
  int64_t major = num(0), minor = num(1), patch = num(2);
  // Parts are compared as numbers from the left, so "1.3.10" passes with patch 10 and "2.0.0" is
  // decided by the major alone.
  if (major != 1) return major > 1;
  if (minor != 3) return minor > 3;
  return patch >= 1;
}

bool Self::HasCapability(std::string_view word) const { return conntest::Has(Capabilities, word); }

bool Peer::HasCapability(std::string_view word) const { return conntest::Has(Capabilities, word); }
bool Peer::HasCloak() const { return HasCapability("cloak") || VersionAtLeast131(Version); }
bool Peer::HasProbe() const { return HasCapability("probe") || HasCloak(); }
bool Peer::HasTunnelID() const { return HasCapability("peerid") || HasCloak(); }
bool Peer::IsOnline() const { return IsOnline(Now()); }
bool Peer::IsOnline(Time now) const {
  // A peer without a time counts as online.
  if (ConnectedHub.IsZero()) return true;
  // Exactly 300 seconds still counts, and a time ahead of now gives a negative difference, which
  // counts too.
  return now.Sub(ConnectedHub) <= std::chrono::seconds(kOnlineWindowSeconds);
}

int64_t EffectiveTunnelMTU(int64_t configured) {
  // Not clamped to the nearer bound: 1421 gives 1280, not 1420.
  return configured >= kMinTunnelMTU && configured <= kMaxTunnelMTU ? configured : kMinTunnelMTU;
}

Result<int64_t> ParseTunnelMTU(std::string_view text) {
  std::string s;
  for (char c : text) s += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string_view t = s;
  while (!t.empty() && IsSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsSpace(t.back())) t.remove_suffix(1);
  if (t == "default" || t == "auto") return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Reaching the end of the text rejects "1300x"; from_chars itself rejects a leading '+'.
  if (!t.empty() && ec == std::errc() && p == t.data() + t.size() && v >= kMinTunnelMTU && v <= kMaxTunnelMTU) {
    return v;
  }
  return Failf("mtu must be {} to {}, or 'default'", kMinTunnelMTU, kMaxTunnelMTU);
}

std::optional<std::vector<services::Def>> ParsePortDefs(const jsonfields::Json* value) {
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<services::Def> all;
  // A list that fails to decode is refused as a whole, while a decoded but invalid definition is
  // just dropped below.
  if (!jsonfields::FromJson(*value, all)) return std::nullopt;
  std::vector<services::Def> out;
  for (auto& d : all) {
    if (services::Valid(d)) out.push_back(std::move(d));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace palvenor::models
