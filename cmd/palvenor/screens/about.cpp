/*
 * Prints the about screen to env.out. Config first gathers its data from the local configuration
 * and from calls over env.rpc, then matches the section word and prints the wanted blocks in a
 * fixed order. Two lambdas steer the printing: wants lets a block through for the full screen or
 * for its own section, and title adds headings to the full screen only. Because gathering comes
 * first, a word that matches no section still makes the daemon calls.
 */
#include "cmd/palvenor/screens/about.h"

#include <array>
#include <ostream>
#include <sstream>

#include "cmd/palvenor/screens/fetchers.h"
#include "cmd/palvenor/screens/text.h"
#include "intern/client/client.h"
#include "intern/hostnet/hostaddr.h"
#include "intern/console/console.h"

namespace palvenor::screens {
namespace {

// An empty label still fills its column, which lets later routes line up under the first.
std::string Line(std::string_view label, std::string_view value) {
  return PadLeft(label, 15) + ": " + std::string(value) + "\n";
}

}  // namespace

void Config(const Env& env, const std::string& section) {
  std::ostream& out = *env.out;

  // Everything is gathered first; the last-contact call prints its own
  // error before the screen.
  const models::Config cfg = LocalConfig(env);
  const bool online = env.internet_up ? env.internet_up() : false;
  // The flag alone is not enough: with an empty token or user name the account row reads "not
  // authenticated".
  const bool logged_in = cfg.Authenticated && !cfg.AuthToken.empty() && !cfg.Username.empty();
  const auto [state, reachable] = GetAppState(*env.rpc);
  // A daemon that cannot be reached counts as a tunnel that is down.
  const bool tunnel_up = reachable && state.Tunnel == "Running";
  std::string telemetry_host, last_contact;
  const auto& wg = cfg.Wireguard;
  if (wg.Servers && !wg.Servers->empty()) {
    const auto& hub = wg.Servers->front();
    telemetry_host = hub.PrivateDNS;
    const Time now = env.Now();
    last_contact = console::Timeago(client::CheckLastContact(*env.rpc, hub.PublicKey, out, now), now);
  }
  const models::Self self = wg.Self.value_or(models::Self{});
  const bool kestrova = env.build.node_type == "Kestrova";
  const auto& label = console::EnabledLabel;

  const std::array<std::string_view, 5> kSections = {"account", "network", "connection", "features", "software"};
  std::string chosen;
  if (!section.empty()) {
    // The five names start with different letters, so one letter is enough: "n" picks network.
    // Case counts, so "N" picks nothing.
    for (auto s : kSections) {
      if (s.starts_with(section)) {
        chosen = s;
        break;
      }
    }
    if (chosen.empty()) return;
  }
  const bool full = chosen.empty();
  auto wants = [&](std::string_view s) { return full || chosen == s; };
  auto title = [&](std::string_view t) {
    if (full) out << "\n" << t << "\n";
  };

  if (full) out << "Palvenor Network Control v" << env.build.version << "  b" << env.build.build << "\n";

  if (wants("account")) {
    title("Account:");
    out << Line("Username", logged_in ? cfg.Username : "not authenticated") << Line("Web Portal", cfg.PortalServer)
        << Line("API Server", cfg.ConfigServer) << Line("Device ID", cfg.GUID);
  }

  if (wants("network")) {
    title("Network Identity:");
    out << Line("Device Name", wg.PrivateDNS) << Line("VPN Address", wg.SecureIP) << Line("VPN Network", wg.Network)
        << Line("Public Key", wg.PublicKey) << Line("Local Endpoint", wg.LocalEndpoint);
    if (kestrova) {
      std::string addr = hostnet::GetDefaultInterface().AddrText();
      // Cuts the address text at its slash; with no slash, find returns npos and substr keeps the
      // whole text.
      if (!addr.empty()) out << Line("Admin Portal", "http://" + addr.substr(0, addr.find('/')) + ":88");
    }
    const auto& routes = cfg.Routes.Routes;
    // Asking for the network section alone leaves this block out, as does a node that neither
    // hosts a relay nor has routes.
    if (full && (self.RelayHost || (routes && !routes->empty()))) {
      title("Relay/Routes Configuration:");
      out << Line("Relay Hosting", label(self.RelayHost));
      if (wg.Peers) {
        for (const auto& p : *wg.Peers) {
          // The gateway flag comes from this node's own entry in the peer list; without such an
          // entry the row is left out.
          if (p.NodeID == cfg.NodeID) {
            out << Line("Network Gateway", label(p.NetworkGateway));
            break;
          }
        }
      }
      if (routes) {
        bool first = true;
        for (const auto& r : *routes) {
          // A route without a gateway of its own shows the one set for all routes.
          out << Line(first ? "Routes" : "", r.Dest + " -> " + (r.Gateway.empty() ? cfg.Routes.Gateway : r.Gateway));
          first = false;
        }
      }
    }
  }

  if (wants("connection")) {
    title("Connection Status:");
    out << Line("Tunnel", tunnel_up ? "up" : "down") << Line("Internet", console::ConnectedLabel(online))
        << Line("Node Type", env.build.node_type)
        << Line("Active Peers", std::to_string(wg.Peers ? wg.Peers->size() : 0));
    // Both rows hang on the hub's name: if it is empty, the last contact is not shown either.
    if (!telemetry_host.empty()) out << Line("Telemetry Host", telemetry_host) << Line("Last Sync", last_contact);
    out << Line("AutoStart", label(cfg.AutoStart));
    if (cfg.SyncInterval != 60) out << Line("Sync Interval", std::to_string(cfg.SyncInterval) + "s");
    // 1300 prints as 1300, while 1200 and 1500 both print as 1280; zero prints no row.
    if (wg.MTU != 0) out << Line("Tunnel MTU", std::to_string(wg.MTU >= 1280 && wg.MTU <= 1420 ? wg.MTU : 1280));
    if (cfg.LegacyFirewall) out << Line("Firewall", "iptables (legacy)");
    if (cfg.LegacyWireGuard) out << Line("WireGuard", "userspace (legacy)");
  }

  if (wants("features")) {
    title("Features:");
    size_t devices = LocalDevices(env).size();
    out << Line("Network Gateway", label(self.NetworkGateway)) << Line("Access Control", label(self.AccessControl))
        << Line("Relay Host", label(self.RelayHost))
        << Line("Virtual Devices", devices == 0 ? std::string("None") : std::to_string(devices) + " active");
  }

  if (wants("software")) {
    title("Software Information:");
    out << Line("Version", env.build.version) << Line("Build", env.build.build)
        << Line("Platform", env.build.os + "/" + env.build.arch);
  }
}

}  // namespace palvenor::screens
