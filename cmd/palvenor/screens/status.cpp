/*
 * Builds the whole status page in one pass: StatusImpl first collects the tunnel state, the
 * configuration and the internet answer, then writes the page from top to bottom. The
 * configuration comes from the agent when it answers, else from the local one. Without a running
 * agent and tunnel the page ends after this device's rows, so peers and routes are left out.
 * Search words hide this device and filter the peers, but leave the routes as they are.
 */
#include "cmd/palvenor/screens/status.h"

#include <ostream>

#include "cmd/palvenor/screens/fetchers.h"
#include "cmd/palvenor/screens/text.h"
#include "intern/config/manager.h"
#include "intern/logging/logging.h"
#include "intern/console/console.h"

#ifndef PALVENOR_PROD_APP_HOST
// The build can define other hosts. ServerMark looks for them inside the server text, so a scheme
// or port around the host makes no difference.
#define PALVENOR_PROD_APP_HOST "app.palvenor.net"
#endif
#ifndef PALVENOR_PROD_API_HOST
#define PALVENOR_PROD_API_HOST "api.palvenor.net"
#endif

namespace palvenor::screens {
namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// One 80-column row: name, DNS name, mark.
std::string Row(std::string_view name, std::string_view dns, std::string_view mark) {
  // 32 + 41 + 7 = 80. Padding doesn't cut, so callers shorten the name first; a DNS name over 41
  // characters pushes the mark to the right.
  return PadRight(name, 32) + PadLeft(dns, 41) + PadLeft(mark, 7) + "\n";
}
// The indent is taken from the name column, 2 + 30 + 41 + 7 = 80, which keeps the marks in line
// with those of Row.
std::string DeviceRow(std::string_view name, std::string_view dns, std::string_view mark) {
  return "  " + PadRight(name, 30) + PadLeft(dns, 41) + PadLeft(mark, 7) + "\n";
}

// Case-sensitive, and one matching word is enough. An empty list matches nothing, so the caller
// must test for "no search" itself.
bool MatchesSearch(const models::Peer& p, const std::vector<std::string>& search) {
  for (const auto& w : search) {
    if (Contains(p.SecureIP, w) || Contains(p.PrivateDNS, w) || Contains(p.Name, w) || Contains(p.Description, w)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string ServerMark(const std::string& server) {
  if (server.empty() || Contains(server, PALVENOR_PROD_APP_HOST) || Contains(server, PALVENOR_PROD_API_HOST)) {
    return "";
  }
  // "staging" doesn't contain "stg", hence two tests. They run before "dev", so a server with both
  // gets " (stg)".
  if (Contains(server, "stg") || Contains(server, "staging")) return " (stg)";
  if (Contains(server, "dev")) return " (dev)";
  return " (alt)";
}

void StatusImpl(const Env& env, const std::vector<std::string>& search) {
  std::ostream& out = *env.out;
  auto [state, reachable] = GetAppState(*env.rpc);

  models::Config cfg;
  if (reachable) {
    auto from_daemon = GetConfigFromDaemon(*env.rpc);
    if (from_daemon) {
      cfg = *std::move(from_daemon);
    } else {
      logging::Debugf("cli", "Failed to get config from daemon: {}", from_daemon.error());
      // An agent that answers but can't give its configuration leads to a new default one, not to
      // the local configuration.
      cfg = config::NewConfig();
    }
  } else {
    cfg = LocalConfig(env);
  }
  const bool online = env.internet_up ? env.internet_up() : false;
  const bool tunnel_running = state.Tunnel == "Running";

  std::string left = fmt::format("Palvenor {} Status v{}  b{}", env.build.node_type, env.build.version, env.build.build);
  std::string account = !cfg.Username.empty() && cfg.Authenticated ? cfg.Username : "not authenticated";
  std::string right = fmt::format("Account: {}{}", account, ServerMark(cfg.ConfigServer));
  out << PadRight(left, 45) << PadLeft(right, 35) << "\n\n";

  out << " " << PadLeft("Agent: ", 13) << PadRight(console::RunningLabel(reachable), 13) << PadLeft("Tunnels: ", 13)
      << PadRight(console::RunningLabel(tunnel_running), 13) << PadLeft("Internet: ", 13)
      << PadRight(console::OnlineLabel(online), 13) << "\n\n";

  // At most one notice is shown, the most basic cause first: without an agent, neither the account
  // nor the connection is mentioned.
  if (!reachable) {
    out << "*** Palvenor Agent is not running\n\n";
  } else if (!cfg.Authenticated) {
    out << "*** No account information provided\n"
        << "    usage: " << env.program << " login [username]\n\n";
  } else if (!online) {
    out << "*** Internet connection lost\n\n";
  }

  const auto& wg = cfg.Wireguard;
  if (search.empty()) {
    std::string name = wg.Self && !wg.Self->Description.empty() ? wg.Self->Description : cfg.NodeName;
    bool has_hub = wg.Servers && !wg.Servers->empty();
    out << Row(console::Ellipsis(name + " (this device)", 32), wg.PrivateDNS, has_hub && tunnel_running ? "ok" : "-");
    for (const auto& d : LocalDevices(env)) {
      out << DeviceRow(console::Ellipsis(d.Description.empty() ? d.Name : d.Description, 30),
                       d.Name + "." + wg.PrivateDNS, d.Enabled ? "ok" : "-");
    }
  }

  if (!reachable || !tunnel_running) return;

  auto peers = GetCurrentPeers(*env.rpc);
  auto states = GetPeersStateMap(*env.rpc);
  const Time now = env.Now();
  for (const auto& p : peers) {
    if (!search.empty() && !MatchesSearch(p, search)) continue;
    stores::PeerState ps;
    if (auto it = states.find(p.NodeID); it != states.end()) ps = it->second;
    std::string label = p.Description.empty() ? p.Name : p.Description;
    if (ps.ConnectMethod == stores::ConnectionState::RHost) {
      // 19 characters plus the 13 of the suffix fill the 32 of the name column, so the suffix
      // isn't cut off.
      label = console::Ellipsis(label, 19) + " (relay host)";
    } else {
      label = console::Ellipsis(label, 32);
    }
    // An offline peer gets "-" even when a connection method is still stored for it. Its virtual
    // devices repeat this mark.
    std::string mark = p.IsOnline(now) ? std::string(stores::Label(ps.ConnectMethod)) : "-";
    out << Row(label, p.PrivateDNS, mark);
    if (p.VirtualDevices) {
      for (const auto& v : *p.VirtualDevices) {
        std::string vname = !v.Description.empty() ? v.Description : !v.Name.empty() ? v.Name : v.SecureIP;
        out << DeviceRow(console::Ellipsis(vname, 30), v.Name + "." + p.PrivateDNS, mark);
      }
    }
  }

  const auto& routes = cfg.Routes;
  if (routes.Enabled && routes.Routes && !routes.Routes->empty()) {
    out << "\nRoutes:\n";
    for (const auto& r : *routes.Routes) {
      // A route without a gateway of its own shows the common one. 34 + 4 + 35 + 7 = 80.
      out << PadRight(r.Dest, 34) << " -> " << PadLeft(r.Gateway.empty() ? routes.Gateway : r.Gateway, 35)
          << PadLeft(r.Enabled ? "on" : "-", 7) << "\n";
    }
  }
}

}  // namespace palvenor::screens
