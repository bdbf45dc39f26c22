#include "intern/firewall/tables.h"

#include <fmt/format.h>

#include "intern/firewall/firewall.h"
#include "intern/paths/paths.h"
#include "intern/firewall/ip_forwarding.h"
#include "intern/firewall/iptables_legacy.h"
#include "intern/firewall/nft.h"
#include "intern/firewall/nft_values.h"
#include "intern/firewall/verify.h"
#include "intern/firewall/vdev_nat.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/hostaddr.h"

namespace palvenor::firewall {
namespace {

constexpr std::string_view kInputDef = "type filter hook input priority 0; policy accept;";
constexpr std::string_view kPreroutingDef = "type nat hook prerouting priority -100; policy accept;";
constexpr std::string_view kPostroutingDef = "type nat hook postrouting priority 100; policy accept;";
constexpr std::string_view kOutputDef = "type nat hook output priority 0; policy accept;";
constexpr std::string_view kForwardDef = "type filter hook forward priority 0; policy accept;";

// Collects the statements of one build.
class Script {
 public:
  void Table(std::string_view t) { out_.push_back(fmt::format("add table ip {}", t)); }
  void Chain(std::string_view t, std::string_view c, std::string_view definition) {
    out_.push_back(fmt::format("add chain ip {} {} {{ {} }}", t, c, definition));
  }
  void Set(std::string_view t, std::string_view s, std::string_view type) {
    out_.push_back(fmt::format("add set ip {} {} {{ type {}; }}", t, s, type));
  }
  void Rule(std::string_view t, std::string_view c, std::string_view rule) {
    out_.push_back(fmt::format("add rule ip {} {} {}", t, c, rule));
  }
  void Raw(std::string line) { out_.push_back(std::move(line)); }
  std::vector<std::string> Take() { return std::move(out_); }

 private:
  std::vector<std::string> out_;
};

std::string RemoveTableStatement(std::string_view table) {
  return fmt::format("add table ip {0}\ndelete table ip {0}", table);
}

}  // namespace


TableInputs CollectTableInputs(const models::Config& cfg, std::string_view tunnel, std::string_view uplink,
                               ProxyPorts ports) {
  TableInputs in;
  if (auto t = NftIfaceName(tunnel)) {
    in.tunnel = *t;
  } else {
    logging::Warnf(kArea, "tunnel interface left out of the firewall: {}", t.error());
  }
  if (auto u = NftIfaceName(uplink)) {
    in.uplink = *u;
  } else {
    logging::Warnf(kArea, "default interface left out of the firewall: {}", u.error());
  }
  in.network = NftPrefixList(cfg.Wireguard.Network, "Network");
  if (const auto& self = cfg.Wireguard.Self) {
    in.relay_host = self->RelayHost;
    in.network_gateway = self->NetworkGateway;
    in.access_control = self->AccessControl;
  }
  in.kestrova = paths::IsKestrova();
  in.public_port = kDefaultPublicPort;
  if (ports.public_port != 0) {
    if (auto p = NftPort(ports.public_port)) {
      in.public_port = *p;
    } else {
      logging::Warnf(kArea, "public UDP port left out of the firewall: {}", p.error());
    }
  }
  if (ports.wg_internal_port != 0) {
    if (auto p = NftPort(ports.wg_internal_port)) {
      in.wg_internal_port = *p;
    } else {
      logging::Warnf(kArea, "WireGuard internal port left out of the firewall: {}", p.error());
    }
  }
  return in;
}

std::vector<std::string> TableRemovalStatements() {
  return {RemoveTableStatement(kFilterTable), RemoveTableStatement(kNatTable), RemoveTableStatement(kForwardTable),
          RemoveTableStatement(kRawTable)};
}

std::vector<std::string> IPv6GuardRemovalStatements() {
  return {fmt::format("add table ip6 {0}\ndelete table ip6 {0}", kFilterTable)};
}

std::vector<std::string> IPv6GuardBuildStatements(const TableInputs& in) {
  std::vector<std::string> out = IPv6GuardRemovalStatements();
  out.push_back(fmt::format("add table ip6 {}", kFilterTable));
  out.push_back(fmt::format("add chain ip6 {} input {{ {} }}", kFilterTable, kInputDef));
  out.push_back(fmt::format("add set ip6 {} {} {{ type inet_service; }}", kFilterTable, kWGInternalPortsSet));
  if (in.wg_internal_port != 0) {
    out.push_back(fmt::format("add element ip6 {} {} {{ {} }}", kFilterTable, kWGInternalPortsSet, in.wg_internal_port));
  }
  out.push_back(fmt::format(R"(add rule ip6 {} input iif "lo" accept)", kFilterTable));
  out.push_back(fmt::format("add rule ip6 {} input udp dport @{} ct state invalid,new,untracked drop", kFilterTable,
                            kWGInternalPortsSet));
  return out;
}

std::vector<std::string> TableBuildStatements(const TableInputs& in) {
  Script s;
  for (auto& r : TableRemovalStatements()) s.Raw(std::move(r));
  const bool tun = !in.tunnel.empty();
  const bool up = !in.uplink.empty();
  const std::string net = NftPrefixMatch(in.network);
  const std::string& T = in.tunnel;
  const std::string& U = in.uplink;

  // palvenor_filter: what may reach this node.
  s.Table(kFilterTable);
  s.Chain(kFilterTable, "input", kInputDef);
  s.Set(kFilterTable, kACLDeviceSet, "ipv4_addr");
  s.Set(kFilterTable, kWGInternalPortsSet, "inet_service");
  if (in.wg_internal_port != 0) {
    s.Raw(fmt::format("add element ip {} {} {{ {} }}", kFilterTable, kWGInternalPortsSet, in.wg_internal_port));
  }
  const auto input = [&](const std::string& rule) { s.Rule(kFilterTable, "input", rule); };
  input(R"(iif "lo" accept)");
  // WireGuard listens on every address, but behind the proxy only the
  // proxy (over loopback) may reach it; answers to its own sends stay open.
  input(fmt::format("udp dport @{} ct state invalid,new,untracked drop", kWGInternalPortsSet));
  if (tun) input(fmt::format(R"(iifname "{}" ct state established,related accept)", T));
  if (up) input(fmt::format(R"(iifname "{}" ct state established,related accept)", U));
  input(fmt::format("udp dport {} accept", in.public_port));
  input(fmt::format("tcp dport {} accept", kHostAPIPort));
  if (tun) {
    input(fmt::format(R"(iifname "{}" udp dport {} accept)", T, kTunnelIDPort));
    input(fmt::format(R"(iifname "{}" icmp type echo-request icmp code 0 accept)", T));
    if (!in.access_control) input(fmt::format(R"(iifname "{}" accept)", T));
  }
  if (in.kestrova) {
    input("tcp dport 22 accept");
    input("tcp dport 88 accept");
  }

  // palvenor_nat: address translation; forwards holds the device DNAT rules.
  s.Table(kNatTable);
  s.Chain(kNatTable, "prerouting", kPreroutingDef);
  s.Chain(kNatTable, "postrouting", kPostroutingDef);
  s.Chain(kNatTable, "output", kOutputDef);
  s.Chain(kNatTable, "forwards", "");
  s.Rule(kNatTable, "prerouting", "jump forwards");
  s.Rule(kNatTable, "output", "jump forwards");

  // palvenor_forward: what this node forwards.
  s.Table(kForwardTable);
  s.Chain(kForwardTable, "forward", kForwardDef);
  s.Set(kForwardTable, kACLNetworkSet, "ipv4_addr");
  const auto forward = [&](const std::string& rule) { s.Rule(kForwardTable, "forward", rule); };
  if (in.access_control && tun) {
    forward(fmt::format(R"(iifname "{0}" oifname != "{0}" ip saddr != @{1} counter drop)", T, kACLNetworkSet));
    logging::Debug(kArea, "Installed FORWARD drop-first rule for Network ACL");
  } else if (!in.access_control) {
    logging::Trace("acl", "Network ACL not enforced; skipping FORWARD drop rule");
  }
  forward("ct state established,related accept");
  if (tun) forward(fmt::format(R"(iifname "{0}" oifname != "{0}" accept)", T));
  if (tun && in.network_gateway && !net.empty()) forward(fmt::format(R"(iifname "{}" ip saddr {} accept)", T, net));
  if (tun && up && !net.empty()) forward(fmt::format(R"(iifname "{}" oifname "{}" ip daddr {} accept)", U, T, net));
  if (tun && up) forward(fmt::format(R"(iifname "{}" oifname "{}" ct state established,related accept)", U, T));
  if (tun && in.relay_host) forward(fmt::format(R"(iifname "{0}" oifname "{0}" accept)", T));
  if (tun && !in.relay_host && !in.network_gateway) forward(fmt::format(R"(iifname "{0}" oifname "{0}" drop)", T));

  // With access control on, the tunnel reaches this node only through the
  // rules above (established, fixed ports, ping) and the device set.
  if (in.access_control) {
    input(fmt::format("ip saddr @{} accept", kACLDeviceSet));
    if (tun) input(fmt::format(R"(iifname "{}" drop)", T));
  }

  logging::Debug(kArea, "setting up pwg0-scoped masquerade");
  if (tun) s.Rule(kNatTable, "postrouting", fmt::format(R"(iifname "{0}" oifname != "{0}" masquerade)", T));

  // The virtual devices' set (filled by their NAT sync) and masquerades.
  s.Set(kNatTable, kVDevTargetsSet, "ipv4_addr");
  if (tun && !net.empty()) s.Rule(kNatTable, "postrouting", fmt::format(R"(ip saddr {} oifname != "{}" masquerade)", net, T));
  if (tun && up) {
    s.Rule(kNatTable, "postrouting",
           fmt::format(R"(iifname "{}" oifname "{}" ip saddr @{} masquerade)", U, T, kVDevTargetsSet));
    logging::Debugf(kArea, "VDev outbound masquerade added: {} -> {}", U, T);
  }
  logging::Debug(kArea, "VDev masquerade setup complete");
  return s.Take();
}

// Each statement on its own, for a host where the whole transaction failed:
// what nft takes is built, the rest is left out with a debug line.
// Answers how many were refused.
size_t Firewall::ApplyOneByOne(const std::vector<std::string>& statements) {
  size_t refused = 0;
  for (const auto& s : statements) {
    auto run = nft_.Run({"-f", "-"}, s + "\n");
    if (run.ok()) continue;
    ++refused;
    logging::Debugf(kArea, "Failed to apply {:?}: {}\n{}", s, run.ErrorText(), run.result.combined());
  }
  return refused;
}

// Builds the ip6 table; a refusal (a kernel without IPv6) is logged, and
// the table is then not verified. Called with the firewall lock held.
void Firewall::BuildIPv6Guard(const TableInputs& in) {
  std::string input;
  for (const auto& st : IPv6GuardBuildStatements(in)) input += st + "\n";
  auto run = nft_.Run({"-f", "-"}, std::move(input));
  built6_ = run.ok();
  if (!built6_) {
    logging::Warnf(kArea, "IPv6 guard of the WireGuard internal port not built: {} {}", run.ErrorText(),
                   run.result.combined());
  }
}

// The rule of 1.2.3 in the host's own nat table is emptied, never deleted.
void Firewall::FlushLegacyChain() {
  if (!nft_.ChainExists("nat", "palvenor_rules")) return;
  logging::Infof(kArea, "found legacy v1.2.3 palvenor_rules chain, flushing rules...");
  (void)nft_.FlushChain("nat", "palvenor_rules");
  logging::Infof(kArea, "legacy rules flushed, empty chain will be removed on next reboot");
}

Status Firewall::SetupFirewallLinux(bool enable) {
  auto lock = Lock();
  if (nft_.Legacy()) return SetupFirewallIPTables(enable);
  // Read under the lock, so that of two builds the later one builds from
  // the later configuration.
  const std::shared_ptr<const models::Config> snap = ReadConfig();
  const models::Config& cfg = *snap;
  if (!enable) {
    // The ip6 table goes in the same transaction, also one an earlier run
    // left; a kernel without IPv6 refuses that transaction as a whole, and
    // the ip tables are then removed on their own.
    std::vector<std::string> removal = TableRemovalStatements();
    for (auto& st : IPv6GuardRemovalStatements()) removal.push_back(std::move(st));
    if (!nft_.InstallNFTRulesAtomic(removal)) (void)nft_.InstallNFTRulesAtomic(TableRemovalStatements());
    built6_ = false;
    remembered_targets_.clear();
    built_ = false;
    written_wg_port_ = -1;
    return {};
  }

  auto uplink = DefaultInterface();
  if (!uplink) return Fail(Wrap("failed to get default interface", uplink.error()));
  const std::string& tunnel = options_.tunnel;
  const ProxyPorts ports = ReadPorts();

  logging::Debug(kArea, "waiting for nftables to be ready");
  if (auto st = nft_.WaitForNftablesReady(); !st) return Fail(Wrap("firewall setup failed - nftables not ready", st.error()));

  FlushLegacyChain();
  (void)EnableForwarding(true);

  const TableInputs in = CollectTableInputs(cfg, tunnel, *uplink, ports);
  const auto statements = TableBuildStatements(in);
  size_t refused = 0;
  if (auto st = nft_.InstallNFTRulesAtomic(statements); !st) {
    logging::Warnf(kArea, "firewall build refused as a whole ({}), building it statement by statement", st.error());
    refused = ApplyOneByOne(statements);
    written_wg_port_ = -1;
  } else {
    written_wg_port_ = in.wg_internal_port;
  }
  built_ = true;
  BuildIPv6Guard(in);
  // The build made vdev_targets afresh and empty.
  remembered_targets_.clear();

  EnsureLoopbackPath();
  logging::Debug(kArea, "verifying setup");
  if (auto st = VerifyFirewallSetup(); !st) return Fail(Wrap("firewall verification failed", st.error()));
  // The tables stand but lack what nft refused: a failure, not a success.
  if (refused != 0) return Failf("firewall build incomplete: nft refused {} of {} statements", refused, statements.size());
  logging::Debug(kArea, "setup completed and verified");
  return {};
}

bool Firewall::IPv6GuardBuilt() {
  auto lock = Lock();
  return built6_;
}

Status Firewall::SetWireGuardInternalPort(int port) {
  auto lock = Lock();
  if (port == written_wg_port_) return {};
  std::vector<std::string> members;
  if (port != 0) {
    auto p = NftPort(port);
    if (!p) return Fail(p.error());
    members.push_back(std::to_string(*p));
  }
  // Without the tables (or before this process built them) the next build
  // reads the port from its source.
  if (!built_ || !nft_.SetExists(kFilterTable, kWGInternalPortsSet)) return {};
  std::vector<std::string> statements = ReplaceSetStatements(kFilterTable, kWGInternalPortsSet, members);
  if (built6_) {
    // The same members in the ip6 table, in the same transaction.
    statements.push_back(fmt::format("flush set ip6 {} {}", kFilterTable, kWGInternalPortsSet));
    if (!members.empty()) {
      statements.push_back(fmt::format("add element ip6 {} {} {{ {} }}", kFilterTable, kWGInternalPortsSet, members[0]));
    }
  }
  if (auto st = nft_.InstallNFTRulesAtomic(statements); !st) {
    return Fail(Wrap("updating the WireGuard internal port set", st.error()));
  }
  written_wg_port_ = port;
  logging::Debugf(kArea, "WireGuard internal port set to {}", port);
  return {};
}

}  // namespace palvenor::firewall
