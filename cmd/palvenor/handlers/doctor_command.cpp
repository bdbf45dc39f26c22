/*
 * Checks the host for what the agent needs and prints one table row per finding as it goes, while
 * required actions and warnings are gathered in two lists and printed after the table. Host facts
 * come through the probes in CommandParts::doctor, which Real() binds to the system, and the
 * configuration and public port come through the command's environment. The port and the firewalld
 * result are fetched once before the firewall sections, because several of them depend on both.
 * Two helpers turn a blocking chain or firewalld finding into commands the user can paste.
 */
#include "cmd/palvenor/handlers/doctor_command.h"
#include "cmd/palvenor/handlers/parts.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "intern/client/methods.h"
#include "intern/paths/paths.h"
#include "intern/hostnet/loopback_probe.h"
#include "intern/system/runner.h"
#include "intern/wireguard/lifecycle.h"

namespace palvenor::handlers {
namespace {

// An empty list gives an empty string; "a" and "b" give "a, b".
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Splits on runs of whitespace, so there are no empty fields and callers can pick a word by its
// position after checking the size.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A decimal number at the start of s, 0 when there is none.
int LeadingNumber(std::string_view s) {
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    // Stops soon after passing 100000, so a long run of digits cannot overflow the int; the
    // largest possible result is 1000009.
    if (n > 100000) break;
  }
  return n;
}

// Asks the agent for its public port. A failed call, a missing field or a non-numeric value gives
// 0, which firewalldFix takes as "port not known".
int PublicUDPPort(const screens::Env& env) {
  auto r = client::Call(*env.rpc, client::Method::GetLocalEndpoint, {});
  if (!r) return 0;
  const rpc::Value* v = rpc::Find(r.reply, "PublicPort");
  if (v == nullptr) return 0;
  // The reply's number may arrive as a signed, unsigned or floating value, so each form is tried
  // in turn.
  if (auto i = v->AsInt64()) return static_cast<int>(*i);
  if (auto u = v->AsUint64()) return static_cast<int>(*u);
  if (auto d = v->As<double>()) return static_cast<int>(*d);
  return 0;
}

// Decides whether the forward firewall matters on this host. The configuration and node type are
// tried first; the local virtual devices are looked up only when neither settles it.
bool NodeForwards(const screens::Env& env, const models::Config& cfg) {
  const auto& self = cfg.Wireguard.Self;
  if (self && (self->RelayHost || self->NetworkGateway)) return true;
  if (env.build.node_type == "Kestrova") return true;
  return !screens::LocalDevices(env).empty();
}

// firewalld blocks inbound (forward false) or forwarded (true) traffic.
bool firewalldBlocks(const Result<doctor::FirewalldCheck>& fw, bool forward) {
  // A failed check or a stopped firewalld counts as not blocking, so it does not hold back an OK
  // row.
  if (!fw || !fw->Running) return false;
  // Forwarded traffic depends only on the tunnel's zone being trusted, while inbound traffic also
  // needs the UDP port open.
  if (forward) return !fw->Finding.Trusted;
  return !fw->Finding.Trusted || !fw->Finding.PortOK;
}

}  // namespace

DoctorProbes DoctorProbes::Real() {
  DoctorProbes p;
  p.wireguard_kernel = doctor::checkWireguardKernelPlatform;
  p.wireguard_tools = doctor::checkWireguardToolsPlatform;
  p.nftables = doctor::checkNftablesPlatform;
  p.nmap = doctor::checkNmapPlatform;
  p.tegra = doctor::CheckTegraModules;
  p.inbound = doctor::CheckInboundFirewall;
  p.forward = doctor::CheckForwardFirewall;
  p.firewalld = doctor::CheckFirewalld;
  p.loopback = hostnet::ProbeLoopbackPath;
  p.ipv6 = routes::IPv6StopgapStatus;
  p.tool = [](const std::vector<std::string>& argv) -> std::optional<std::string> {
    auto r = system::GetRunner().Run({.argv = argv, .timeout = std::chrono::seconds(10)});
    // A tool that cannot start, runs over ten seconds or exits with failure looks the same to
    // callers: no output.
    if (!r || !r->ok()) return std::nullopt;
    return r->out;
  };
  p.on_path = [](const std::string& name) { return system::LookPath(name).has_value(); };
  p.ip_forward = []() -> std::optional<std::string> {
    std::ifstream in("/proc/sys/net/ipv4/ip_forward");
    // When the file cannot be opened, nullopt makes the doctor leave out the forwarding row
    // instead of calling it disabled.
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  p.live_mtu = [] { return wireguard::LiveInterfaceMTU(); };
  p.open_files_limit = []() -> std::optional<long> {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::nullopt;
    return static_cast<long>(rl.rlim_cur);
  };
  // Uses the effective user, so a run under sudo counts as root.
  p.is_root = [] { return ::geteuid() == 0; };
  return p;
}

// Picks one remedy per blocking chain. The order of the tests matters: ufw comes first because it
// drops nft rules on reload, then Docker, whose own chain is the place for user rules, then legacy
// iptables, and plain nft is what remains. Continuation lines are indented by four spaces to line
// up under the "  - " that HandleDoctor puts before each action.
std::string forwardFix(std::string_view iface, const doctor::ForwardBlock& b) {
  // A legacy chain has its family replaced by the tool's name: table filter and chain FORWARD give
  // "iptables-legacy filter FORWARD", where an nft chain of family ip gives "ip filter FORWARD".
  const std::string name = b.Legacy ? fmt::format("iptables-legacy {} {}", b.Table, b.Chain)
                                    : fmt::format("{} {} {}", b.Family, b.Table, b.Chain);
  const std::string head =
      fmt::format("{} drops forwarded mesh traffic: Virtual Devices and routes through this node do not answer.\n", name);
  if (b.UFW) {
    return fmt::format(
        "ufw drops forwarded mesh traffic: Virtual Devices and routes through this node do not answer.\n"
        "    ufw manages these chains (rules added with nft are lost on its next reload).\n"
        "    Allow routing to and from the tunnel through ufw:\n"
        "      sudo ufw route allow in on {}\n"
        "      sudo ufw route allow out on {}",
        iface, iface);
  }
  if (b.Docker) {
    // The first rule accepts whatever comes from the tunnel; the second lets only replies to known
    // connections go back into it. The legacy and nft remedies follow the same pattern.
    return head + fmt::format(
                      "    Docker sets FORWARD to drop; DOCKER-USER is the chain it leaves for your rules:\n"
                      "      sudo iptables -I DOCKER-USER -i {} -j ACCEPT\n"
                      "      sudo iptables -I DOCKER-USER -o {} -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
                      "    They do not survive a reboot on their own: save them (iptables-persistent:\n"
                      "    sudo netfilter-persistent save) or add them to a script that runs after Docker starts.",
                      iface, iface);
  }
  if (b.Legacy) {
    return head + fmt::format(
                      "    Add these rules (iptables-legacy, not managed by palvenor):\n"
                      "      sudo iptables-legacy -I FORWARD -i {} -j ACCEPT\n"
                      "      sudo iptables-legacy -I FORWARD -o {} -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
                      iface, iface);
  }
  // Uses "insert", which puts a rule at the head of the chain, because a rule appended after a
  // drop would not be reached. Family, table, chain and interface are passed twice, once for each
  // rule.
  return head + fmt::format(
                    "    Add these rules at the top of the chain, and to the file that loads it\n"
                    "    (it is not managed by palvenor):\n"
                    "      sudo nft insert rule {} {} {} iifname \"{}\" accept\n"
                    "      sudo nft insert rule {} {} {} oifname \"{}\" ct state established,related accept",
                    b.Family, b.Table, b.Chain, iface, b.Family, b.Table, b.Chain, iface);
}

std::string firewalldFix(const doctor::Firewalld& f, int port, std::string_view iface) {
  std::string t =
      "firewalld blocks Palvenor traffic: other devices cannot connect, and Virtual Devices and routes\n"
      "    through this computer do not answer. Palvenor fixes this itself each minute; if it persists:\n";
  if (!f.Trusted) {
    // The permanent form survives a reload but does not touch the running firewall, so the same
    // change is given again without the flag to take effect at once.
    t += fmt::format("      sudo firewall-cmd --permanent --zone=trusted --change-interface={}\n", iface);
    t += fmt::format("      sudo firewall-cmd --zone=trusted --change-interface={}\n", iface);
  }
  // Without a known port there is no usable command, so the line is left out. With zone public and
  // port 5000 it reads "--zone=public --add-port=5000/udp".
  if (!f.PortOK && port != 0) t += fmt::format("      sudo firewall-cmd --zone={} --add-port={}/udp\n", f.PortZone, port);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

// Runs the checks in a fixed order and returns success whatever they find; problems show only in
// the printed text. Sections that do not apply to this host print no row.
Status HandleDoctor(const CommandParts& parts, const std::vector<std::string>&) {
  const DoctorProbes& p = parts.doctor;
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  const models::Config cfg = screens::LocalConfig(env);
  const bool kestrova = env.build.node_type == "Kestrova";
  const std::string iface = paths::WgInterface();
  std::vector<std::string> actions, warnings;
  auto row = [&](std::string_view label, std::string_view result) { out << fmt::format("{:>20}: {}\n", label, result); };

  // The two fields are 45 and 35 wide, so the title line fills 80 columns when both texts fit.
  out << fmt::format("{:<45}{:>35}\n", fmt::format("Palvenor {} v{}  b{}", env.build.node_type, env.build.version,
                                                    env.build.build),
                     "System Prerequisites Doctor");
  out << "\n";

  // 1. WireGuard.
  if (p.wireguard_kernel()) {
    std::string kind;
    // The configured legacy mode decides before the module list is read. Without lsmod output the
    // kind falls through to "userspace".
    if (cfg.LegacyWireGuard) {
      kind = "userspace (legacy mode)";
    } else if (p.tool({"lsmod"}).value_or("").find("wireguard") != std::string::npos) {
      kind = "kernel module";
    } else {
      kind = "userspace";
    }
    row("WireGuard", "OK (" + kind + ")");
  } else {
    row("WireGuard", "MISSING");
    actions.push_back("Install WireGuard: sudo apt-get install wireguard");
  }
  // 2. WireGuard tools.
  if (p.on_path("wg")) {
    std::string version;
    if (auto v = p.tool({"wg", "--version"})) {
      std::string t = paths::TrimSpace(*v);
      auto f = Fields(t);
      // The version is the second word of the tool's output; a single-word answer is shown whole.
      version = f.size() >= 2 ? f[1] : t;
    }
    row("WireGuard tools", "OK (" + version + ")");
  } else {
    row("WireGuard tools", "MISSING");
    actions.push_back("Install tools: sudo apt-get install wireguard-tools");
  }
  // 3. IPv4 forwarding.
  if (auto fwd = p.ip_forward()) {
    // The kernel's text ends with a newline, so it must be trimmed before the comparison.
    if (paths::TrimSpace(*fwd) == "1") {
      row("IPv4 forwarding", "OK (enabled)");
    } else if (kestrova) {
      row("IPv4 forwarding", "CRITICAL (disabled)");
      actions.push_back("Enable IPv4 forwarding: sudo sysctl -w net.ipv4.ip_forward=1");
      actions.push_back("Make permanent: echo 'net.ipv4.ip_forward=1' | sudo tee -a /etc/sysctl.conf");
    } else {
      row("IPv4 forwarding", "OK (disabled - not needed)");
    }
  }
  // 4. Firewall tool.
  const bool nft = p.nftables();
  // A Kestrova node has to have a firewall tool, so a missing one is an action; on other nodes the
  // row appears only when nftables is there.
  if (kestrova) {
    if (cfg.LegacyFirewall) {
      row("Firewall", "OK (iptables legacy)");
    } else if (nft) {
      row("Firewall", "OK (nftables)");
    } else {
      row("Firewall", "MISSING");
      actions.push_back("Install nftables: sudo apt-get install nftables");
      actions.push_back("OR enable legacy mode: palvenor legacyfirewall on");
    }
  } else if (nft) {
    row("Firewall", "OK (nftables)");
  }
  // 5. Loopback path to the connection proxy.
  if (p.loopback()) {
    row("Loopback path", "OK");
  } else {
    row("Loopback path", "BLOCKED");
    actions.push_back(
        "UDP from the physical IP to 127.0.0.0/8 is dropped by a host firewall - WG cannot reach the palvenor proxy. "
        "The daemon repairs the Kubernetes case automatically; other firewalls need a manual exception.");
  }
  // 6. IPv6 stop-gap.
  {
    auto st = p.ipv6(cfg);
    // The tests run from nothing to block, through a known leak, to a doubtful case. A domain that
    // is certainly not blocked therefore hides the "cannot confirm" result, and only the leak
    // gives a warning.
    if (st.with_aaaa.empty()) {
      row("Route IPv6 block", "n/a (no routed domain has IPv6)");
    } else if (!st.not_blocked.empty()) {
      row("Route IPv6 block", "NOT BLOCKED for " + Join(st.not_blocked));
      warnings.push_back(fmt::format(
          "IPv6 to {} is not blocked, so it can bypass the gateway - check the daemon log", Join(st.not_blocked)));
    } else if (!st.no_path.empty()) {
      row("Route IPv6 block", "cannot confirm (no IPv6 path to " + Join(st.no_path) + ")");
    } else {
      row("Route IPv6 block", fmt::format("OK ({} domains)", st.with_aaaa.size()));
    }
  }
  // 7. Tunnel MTU.
  {
    const int64_t configured = cfg.Wireguard.MTU;
    // A value outside 1280 to 1420 falls back to 1280: 1400 stays 1400, while 0 and 9000 both
    // become 1280.
    const int64_t want = configured >= 1280 && configured <= 1420 ? configured : 1280;
    const std::string source = configured != 0 ? "config" : "default";
    const int live = p.live_mtu();
    // With the interface down there is nothing to compare, so the expected value is shown and no
    // warning is raised.
    if (live == 0) {
      row("Tunnel MTU", fmt::format("{} ({}), interface not up", want, source));
    } else if (live == want) {
      row("Tunnel MTU", fmt::format("{} ({})", live, source));
    } else {
      row("Tunnel MTU", fmt::format("{} on {}, config asks {} ({})", live, iface, want, source));
      warnings.push_back(fmt::format("Tunnel MTU on {} is {}, config asks for {} - restart the tunnel or run: palvenor mtu {}",
                                     iface, live, want, configured != 0 ? std::to_string(configured) : "default"));
    }
  }

  const int port = PublicUDPPort(env);
  // Fetched ahead of its own row in section 11 because the inbound and forward sections must know
  // whether firewalld blocks before they may print OK.
  const auto fw = p.firewalld(port, iface);
  const std::string not_checked = "not checked (run: sudo palvenor doctor)";
  // 8. Inbound firewall.
  if (nft) {
    auto in = p.inbound(port, iface);
    if (!in) {
      // Listing the ruleset needs root, so a failure without it is expected and the row just says
      // how to run the check. A failure as root is unexpected and also becomes a warning.
      if (!p.is_root()) {
        row("Inbound firewall", not_checked);
      } else {
        row("Inbound firewall", "not checked (" + in.error().text() + ")");
        warnings.push_back("Inbound firewall not checked - nft could not list the ruleset");
      }
    } else if (in->empty()) {
      // nft found no blocking chain, but firewalld may still block. In that case no OK is printed
      // here and the firewalld row carries the bad news.
      if (!firewalldBlocks(fw, false)) row("Inbound firewall", "OK");
    } else {
      // The ufw commands cover all of ufw's chains at once, so they are given a single time, while
      // each chain still gets its row. Two ufw chains and one other chain give three rows and two
      // actions.
      bool ufw_told = false;
      for (const auto& b : *in) {
        row("Inbound firewall", "BLOCKED (" + b.String() + ")");
        if (b.UFW) {
          if (ufw_told) continue;
          ufw_told = true;
          actions.push_back(fmt::format(
              "ufw drops inbound mesh traffic (ufw manages these chains; rules added with nft\n"
              "    are lost on its next reload). Allow it through ufw:\n"
              "      sudo ufw allow {}/udp\n"
              "      sudo ufw allow in on {}",
              port, iface));
        } else {
          actions.push_back(fmt::format(
              "{} {} {} drops inbound mesh traffic. Add these rules at the top of the chain,\n"
              "    and to the file that loads it (it is not managed by palvenor):\n"
              "      sudo nft insert rule {} {} {} udp dport {} accept\n"
              "      sudo nft insert rule {} {} {} iifname \"{}\" accept",
              b.Family, b.Table, b.Chain, b.Family, b.Table, b.Chain, port, b.Family, b.Table, b.Chain, iface));
        }
      }
    }
  }
  // 9. Forward firewall.
  if (nft && NodeForwards(env, cfg)) {
    auto fwd = p.forward(iface);
    if (!fwd) {
      if (!p.is_root()) {
        row("Forward firewall", not_checked);
      } else {
        row("Forward firewall", "not checked (" + fwd.error().text() + ")");
        warnings.push_back("Forward firewall not checked - nft could not list the ruleset");
      }
    } else if (fwd->empty()) {
      // Asks about forwarding only, so a closed port in firewalld does not hold back this OK.
      if (!firewalldBlocks(fw, true)) row("Forward firewall", "OK");
    } else {
      bool ufw_told = false;
      for (const auto& b : *fwd) {
        row("Forward firewall", "BLOCKED (" + b.String() + ")");
        if (b.UFW) {
          // Leaves out the repeated remedy for further ufw chains, as in the inbound section;
          // forwardFix writes the text for the rest.
          if (ufw_told) continue;
          ufw_told = true;
        }
        actions.push_back(forwardFix(iface, b));
      }
    }
  }
  // 10. nmap (Kestrova).
  if (kestrova) {
    if (p.nmap()) {
      std::string first = p.tool({"nmap", "--version"}).value_or("");
      // Only the first line matters. If there is no newline, find gives npos and substr keeps the
      // whole text.
      first = first.substr(0, first.find('\n'));
      auto f = Fields(first);
      // In a line starting "Nmap version 7.0" the third word is the version; with fewer words the
      // row says plain OK.
      row("nmap", f.size() >= 3 ? "OK (" + f[2] + ")" : "OK");
    } else {
      row("nmap", "MISSING");
      actions.push_back("Install nmap: sudo apt-get install nmap");
    }
  }
  // 11. firewalld.
  if (!fw) {
    row("firewalld", "OK (tunnel in zone )");
  } else if (fw->Running) {
    // A stopped firewalld prints no row. A running one must pass both tests, since either failure
    // blocks some traffic.
    if (fw->Finding.Trusted && fw->Finding.PortOK) {
      row("firewalld", "OK (tunnel in zone " + fw->Finding.IfaceZone + ")");
    } else {
      row("firewalld", "BLOCKED (" + fw->Finding.String() + ")");
      actions.push_back(firewalldFix(fw->Finding, port, iface));
    }
  }

  // 12-16: checks without a row.
  if (p.on_path("ufw") && !nft) {
    if (auto s = p.tool({"ufw", "status"}); s && s->find("Status: active") != std::string::npos) {
      warnings.push_back("ufw is active and nft is not installed, so doctor cannot check whether it blocks Palvenor");
    }
  }
  // In legacy firewall mode the iptables modules are expected, so their presence is worth a
  // warning only with nftables in use.
  if (kestrova && !cfg.LegacyFirewall) {
    if (auto mods = p.tool({"lsmod"});
        mods && (mods->find("iptable_") != std::string::npos || mods->find("ip_tables") != std::string::npos)) {
      warnings.push_back("iptables kernel modules detected - may interfere with port forwarding");
    }
  }
  const std::string release = paths::TrimSpace(p.tool({"uname", "-r"}).value_or(""));
  {
    auto dot = release.find('.');
    // Without a dot, as when uname failed and release is empty, the version test is skipped.
    if (dot != std::string::npos) {
      const int major = LeadingNumber(release.substr(0, dot));
      const int minor = LeadingNumber(release.substr(dot + 1));
      const bool from_4_19 = major > 4 || (major == 4 && minor >= 19);
      const bool before_5_6 = major < 5 || (major == 5 && minor < 6);
      // Warns from 4.19 up to but not including 5.6, the first kernel with WireGuard built in.
      // Release "5.4.0-42" gives 5 and 4 and warns; "5.10.0" gives 5 and 10 and does not, because
      // the parts are compared as numbers.
      if (from_4_19 && before_5_6) warnings.push_back("Kernel requires WireGuard DKMS module");
    }
  }
  if (kestrova && !cfg.LegacyFirewall && release.find("tegra") != std::string::npos) {
    auto t = p.tegra();
    if (!t.ok) {
      std::string w = t.advice;
      // Matches on the wording of the advice, so a change to that phrase in the module check must
      // be made here too or the hint disappears.
      if (w.find("Legacy iptables modules loaded") != std::string::npos) w += " - consider: palvenor legacyfirewall on";
      warnings.push_back(w);
    }
  }
  // An unreadable limit is passed over, and exactly 1024 is accepted.
  if (auto limit = p.open_files_limit(); limit && *limit < 1024) {
    actions.push_back(fmt::format("File descriptors too low ({}) - increase with: ulimit -n 4096", *limit));
  }

  out << "\n";
  // Only the actions decide this message, so a host with nothing but warnings is still told that
  // its dependencies are installed, and the warnings follow.
  if (!actions.empty()) {
    out << "Required Actions:\n";
    for (const auto& a : actions) out << "  - " << a << "\n";
  } else {
    out << "All required dependencies installed!\n";
  }
  if (!warnings.empty()) {
    out << "\nWarnings:\n";
    for (const auto& w : warnings) out << "  - " << w << "\n";
  }
  out << "\n";
  return {};
}

}  // namespace palvenor::handlers
