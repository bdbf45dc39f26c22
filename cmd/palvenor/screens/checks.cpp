/*
 * Prints three tables about the node's peers: ID checks, probe checks and an inventory of
 * versions. Each function fetches its data over env.rpc, drops the rows that the comma-separated
 * filter does not match, and writes the rest through a line helper that fixes the column widths.
 * The two check tables return a failure when they get no results, while the inventory returns
 * nothing and takes its first row from the local configuration.
 */
#include "cmd/palvenor/screens/checks.h"

#include <algorithm>
#include <cctype>
#include <ostream>

#include "cmd/palvenor/screens/fetchers.h"
#include "cmd/palvenor/screens/text.h"
#include "intern/common/strings.h"
#include "intern/paths/paths.h"
#include "intern/console/console.h"

namespace palvenor::screens {
namespace {

// The terms of a filter text; none for the empty text (no filter).
std::vector<std::string> SplitFilter(const std::string& filter, bool lower) {
  // With lower set, "Ab, c" gives "ab" and "c". Callers that set it must lower the searched texts
  // too, since AnyTermIn compares bytes as they are.
  std::vector<std::string> terms;
  if (filter.empty()) return terms;
  size_t start = 0;
  while (true) {
    size_t comma = filter.find(',', start);
    // For the last term comma is npos, and substr clamps the huge length to the end of the text.
    // After a trailing comma start equals the size, which substr accepts and answers with an empty
    // term.
    std::string term = paths::TrimSpace(std::string_view(filter).substr(start, comma - start));
    terms.push_back(lower ? Lower(term) : term);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return terms;
}

// Any non-empty term occurs in one of the texts.
bool AnyTermIn(const std::vector<std::string>& terms, std::initializer_list<std::string_view> texts) {
  for (const auto& t : terms) {
    // An empty term would be found in every text and so undo the filter. As a result "a," filters
    // like "a", and a lone "," matches no row at all.
    if (t.empty()) continue;
    for (auto text : texts) {
      if (text.find(t) != std::string_view::npos) return true;
    }
  }
  return false;
}

// The header goes through the same helper as the rows, so a width changed here moves both. The
// name width of 36 must agree with the cut in StatusID.
std::string IDLine(std::string_view name, std::string_view ip, std::string_view time, std::string_view mode,
                   std::string_view via, std::string_view response) {
  return PadLeft(name, 36) + "  " + PadRight(ip, 15) + "  " + PadLeft(time, 7) + "  " + PadRight(mode, 5) + "  " +
         PadRight(via, 4) + " " + std::string(response) + "\n";
}

// The name width of 40 must agree with the cut in StatusIDP; rtt belongs to the probe and trtt to
// the tunnel check.
std::string IDPLine(std::string_view name, std::string_view probe, std::string_view rtt, std::string_view tunid,
                    std::string_view trtt, std::string_view ep, std::string_view mode, std::string_view version,
                    std::string_view caps) {
  return PadLeft(name, 40) + "  " + PadLeft(probe, 6) + " " + PadLeft(rtt, 7) + "  " + PadLeft(tunid, 6) + " " +
         PadLeft(trtt, 7) + "  " + PadRight(ep, 24) + " " + PadRight(mode, 6) + " " + PadRight(version, 20) + " " +
         std::string(caps) + "\n";
}

std::string InventoryLine(std::string_view name, std::string_view type, std::string_view ver, std::string_view build,
                          std::string_view status, std::string_view contacted) {
  return PadLeft(name, 40) + "  " + PadRight(type, 8) + "  " + PadRight(ver, 5) + "  " + PadRight(build, 11) + "  " +
         PadRight(status, 6) + "  " + std::string(contacted) + "\n";
}

// Sort key for the inventory: lower ranks come first, and a type not named here ranks with the
// ordinary clients.
int TypeRank(const std::string& t) {
  if (t == "Mobile") return 2;
  if (t == "Kestrova") return 3;
  if (t == "Server") return 4;
  return 1;
}

std::string_view StatusMark(stores::ConnectionState s) {
  switch (s) {
    case stores::ConnectionState::Direct: return "ok";
    case stores::ConnectionState::Local: return "loc";
    case stores::ConnectionState::Relayed: return "rly";
    case stores::ConnectionState::RHost: return "rh-ok";
    default: return "-";
  }
}

// Whole units, rounded down: 59 seconds gives "59s ago", 150 gives "2m ago" and 7300 gives "2h
// ago". A zero time means no contact is known.
std::string ContactedAgo(Time last, Time now) {
  if (last.IsZero()) return "-";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(last)).count();
  if (secs < 60) return fmt::format("{}s ago", secs);
  if (secs >= 3600) return fmt::format("{}h ago", secs / 3600);
  return fmt::format("{}m ago", secs / 60);
}

}  // namespace

Status StatusID(const Env& env, const std::string& filter, bool all) {
  std::ostream& out = *env.out;
  auto terms = SplitFilter(filter, true);
  auto [list, reason] = RunIDChecks(*env.rpc);
  // A missing list and an empty one are reported alike, before anything is printed.
  if (!list || list->empty()) return Fail("could not reach daemon");
  if (!reason.empty()) out << "*** " << reason << "\n\n";
  out << IDLine("Name", "SecureIP", "Time", "Mode", "Via", "Response");
  for (const auto& r : *list) {
    // No terms means no filter, so the empty case must be tested first: AnyTermIn returns false
    // for it. The lowered name is a temporary that outlives the call, and AnyTermIn keeps no view
    // of it.
    if (!terms.empty() && !AnyTermIn(terms, {Lower(r.Name)})) continue;
    std::string name = CutBytes(r.Name, 36);
    // A negative time marks a check without a measured answer; such rows appear only when all is
    // set. Zero is a valid time. Five digits plus "ms" fill the 7-column field, so 42 prints as "
    // 42ms".
    if (r.ElapsedMs >= 0) {
      out << IDLine(name, r.SecureIP, fmt::format("{:5d}ms", r.ElapsedMs), r.ConnMode, r.TestType, r.Response);
    } else if (all) {
      out << IDLine(name, r.SecureIP, "-", "-", "-", r.Response);
    }
  }
  return {};
}

Status StatusIDP(const Env& env, const std::string& filter) {
  std::ostream& out = *env.out;
  auto terms = SplitFilter(filter, true);
  auto result = RunProbeChecks(*env.rpc);
  if (!result) return Fail(result.error());
  const auto& [list, reason] = *result;
  if (list.empty()) return Fail("no results");
  if (!reason.empty()) out << "*** " << reason << "\n\n";
  out << IDPLine("Name", "Probe", "RTT", "TunID", "RTT", "Endpoint", "Mode", "Version", "Caps");
  for (const auto& r : list) {
    if (!terms.empty() && !AnyTermIn(terms, {Lower(r.Name)})) continue;
    std::string probe, rtt, tunid, trtt;
    // A skipped peer shows dashes in all four result columns, and its reason takes the place of
    // the endpoint further down.
    if (!r.Skip.empty()) {
      probe = rtt = tunid = trtt = "-";
    } else {
      // The probe and the tunnel check are judged separately, so a row can show FAIL for one and
      // ok for the other.
      if (!r.ProbeSkip.empty()) {
        probe = r.ProbeSkip;
        rtt = "-";
      } else if (r.ProbeOk) {
        probe = "ok";
        rtt = fmt::format("{}ms", r.ProbeRTT);
      } else {
        probe = "FAIL";
        // Compared with the exact placeholder text, so this must change along with whatever fills
        // Endpoint.
        rtt = r.Endpoint == "(no endpoint)" ? "no ep" : "time";
      }
      if (r.TunnelOk) {
        tunid = "ok";
        trtt = fmt::format("{}ms", r.TunnelRTT);
      } else {
        tunid = "FAIL";
        trtt = "time";
      }
    }
    std::string version = r.Build.empty() ? r.Version : r.Version + " " + r.Build;
    out << IDPLine(CutBytes(r.Name, 40), probe, rtt, tunid, trtt, r.Skip.empty() ? r.Endpoint : r.Skip, r.ConnMode,
                   version, r.Caps);
  }
  return {};
}

void StatusInventory(const Env& env, const std::string& filter) {
  std::ostream& out = *env.out;
  const models::Config cfg = LocalConfig(env);
  // Case is kept here, unlike in the two check tables, because the texts below are searched
  // without lowering them.
  auto terms = SplitFilter(filter, false);
  // The title shares the name column: 30 and 10 make up the 40 that InventoryLine gives to names.
  out << PadRight("Palvenor Versions", 30) << PadLeft("Name", 10) << "  " << PadRight("Type", 8) << "  "
      << PadRight("Ver", 5) << "  " << PadRight("Build", 11) << "  " << PadRight("Status", 6) << "  "
      << "Contacted\n";

  auto states = GetPeersStateMap(*env.rpc);
  auto [state, reachable] = GetAppState(*env.rpc);
  const bool tunnel_running = reachable && state.Tunnel == "Running";

  std::string self_name = cfg.Wireguard.PrivateDNS.empty() ? cfg.NodeName : cfg.Wireguard.PrivateDNS;
  if (terms.empty() || AnyTermIn(terms, {self_name, cfg.NodeName, cfg.Version})) {
    out << InventoryLine(console::Ellipsis(self_name, 40), "Client", cfg.Version, cfg.Build.empty() ? "-" : cfg.Build,
                         "ok", "local");
  }

  auto peers = GetCurrentPeers(*env.rpc);
  // Orders by type rank, then by version and build with the greater text first, then by name.
  // Peers equal in all four keep the order in which they arrived.
  std::stable_sort(peers.begin(), peers.end(), [](const models::Peer& a, const models::Peer& b) {
    int ra = TypeRank(a.NodeType), rb = TypeRank(b.NodeType);
    if (ra != rb) return ra < rb;
    if (a.Version != b.Version) return a.Version > b.Version;
    if (a.Build != b.Build) return a.Build > b.Build;
    return a.Name < b.Name;
  });
  const Time now = env.Now();
  for (const auto& p : peers) {
    // The terms are matched against Name, even where the row shows PrivateDNS instead.
    if (!terms.empty() && !AnyTermIn(terms, {p.Name, p.Version, p.NodeID})) continue;
    std::string type = p.NodeType == "Mobile" || p.NodeType == "Server" || p.NodeType == "Kestrova" ? p.NodeType
                                                                                                      : "Client";
    std::string status = "-", contacted = "-";
    // Both dashes stay when the peer has no state entry or the tunnel is not running, so a state
    // held from earlier is not shown as current.
    if (auto it = states.find(p.NodeID); it != states.end() && tunnel_running) {
      status = StatusMark(it->second.ConnectMethod);
      contacted = ContactedAgo(it->second.LastContact, now);
    }
    out << InventoryLine(console::Ellipsis(p.PrivateDNS.empty() ? p.Name : p.PrivateDNS, 40), type,
                         p.Version.empty() ? "unknown" : p.Version, p.Build.empty() ? "-" : p.Build, status,
                         contacted);
  }
}

}  // namespace palvenor::screens
