/*
 * Prints the WireGuard devices with their live peers, joined by public key with what the agent
 * knows about each node. StatusWGView collects the directory, devices, connection states and cloak
 * data into one Run, then calls PrintDevice once per device. That turns the live peers into
 * PeerView records, sorts them and writes either the labelled blocks of WG1 or one of the table
 * layouts. Filter terms hide peers only; the device's own lines are printed regardless.
 */
#include "cmd/palvenor/screens/wg_views.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <ostream>

#include "cmd/palvenor/screens/display.h"
#include "cmd/palvenor/screens/fetchers.h"
#include "cmd/palvenor/screens/text.h"
#include "intern/common/netaddr.h"
#include "intern/common/strings.h"
#include "intern/wireguard/control.h"

namespace palvenor::screens {
namespace {

// The wg1 view's colours, left out where the output is no terminal.
struct Colours {
  std::string_view bold, green, yellow, reset;
};
constexpr Colours kColours{"\x1b[1m", "\x1b[32m", "\x1b[33m", "\x1b[0m"};
// Empty codes let the WG1 output use the same statements with and without colour.
constexpr Colours kPlain{"", "", "", ""};

// Splits at commas and trims blanks, keeping empty terms: "a, ,b" gives "a", "" and "b". Passes
// skips the empty ones.
std::vector<std::string> SplitFilter(const std::string& filter) {
  std::vector<std::string> terms;
  if (filter.empty()) return terms;
  size_t start = 0;
  while (true) {
    size_t comma = filter.find(',', start);
    std::string term = filter.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // For a term of blanks only, the search returns npos and everything is erased. The next line
    // then gets npos + 1, which is 0, and erases nothing more.
    term.erase(0, term.find_first_not_of(" \t\r\n"));
    term.erase(term.find_last_not_of(" \t\r\n") + 1);
    terms.push_back(term);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return terms;
}

// Whole hours, minutes and seconds, leading zero units left out.
std::string HMS(int64_t secs) {
  std::string sign = secs < 0 ? "-" : "";
  // Adding 1 before negating keeps the smallest int64_t from overflowing; the 1 is put back in
  // unsigned arithmetic.
  uint64_t s = secs < 0 ? static_cast<uint64_t>(-(secs + 1)) + 1 : static_cast<uint64_t>(secs);
  // 3725 gives h = 1, m = 62 % 60 = 2 and r = 5, so "1h2m5s". Units after the first stay even when
  // zero: 3600 is "1h0m0s".
  uint64_t h = s / 3600, m = (s / 60) % 60, r = s % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, r);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, r);
  return fmt::format("{}{}s", sign, r);
}

// An unknown type gives "", which the callers replace with their own filler so that the column
// keeps its width.
std::string NodeTypeLetter(const std::string& type) {
  std::string t = Lower(type);
  if (t == "kestrova") return "k";
  if (t == "client") return "c";
  if (t == "server") return "s";
  if (t == "mobile") return "m";
  return "";
}

std::string MethodLetter(stores::ConnectionState s) {
  switch (s) {
    case stores::ConnectionState::Direct: return "d";
    case stores::ConnectionState::Local: return "l";
    case stores::ConnectionState::Relayed: return "r";
    case stores::ConnectionState::RHost: return "h";
    default: return "-";
  }
}

// "%*s" and "%-*s" over characters.
std::string R(std::string_view s, size_t w) { return PadLeft(s, w); }
std::string L(std::string_view s, size_t w) { return PadRight(s, w); }

// One live peer with the texts every view derives from it.
struct PeerView {
  // Points into the device's peer list, so the wireguard::Device must outlive this record and its
  // list must not change meanwhile.
  const wireguard::DevicePeer* live = nullptr;
  models::Peer dir;  // the directory entry, empty when there is none
  std::string name;  // cut to 36 bytes
  std::string endpoint;  // raw live endpoint, "<nil>" without one
  bool loopback = false;
  std::string port;  // of a loopback endpoint
  std::string resolved;
  std::string proxy_column;
  std::string allowed;
  std::string key;
};

struct Run {
  // A reference: the Env passed to StatusWGView has to stay alive as long as the Run.
  const Env& env;
  WGView view;
  models::Config cfg;
  std::map<std::string, models::Peer> directory;
  std::vector<std::string> terms;
  stores::PeerStateMap states;
  CloakInfo cloak;
};

PeerView MakePeer(const Run& run, const wireguard::DevicePeer& p) {
  PeerView v;
  v.live = &p;
  v.key = p.public_key.Base64();
  // A live peer missing from the directory keeps an empty entry. It is still listed, with blank
  // name and address, and only its endpoint can match a filter.
  if (auto it = run.directory.find(v.key); it != run.directory.end()) v.dir = it->second;
  v.name = CutBytes(v.dir.PrivateDNS, 36);
  v.endpoint = p.endpoint.valid() ? p.endpoint.String() : "<nil>";
  v.loopback = v.endpoint.size() >= 4 && v.endpoint.starts_with("127.");
  if (v.loopback) {
    auto split = SplitHostPort(v.endpoint);
    v.port = split ? split->second : "";
    v.proxy_column = "lo:" + v.port;
  }
  v.resolved = ResolveProxyEndpoint(v.endpoint, run.cloak.endpoints);
  for (const auto& a : p.allowed_ips) v.allowed += a.String() + " ";
  return v;
}

// One matching term is enough. The endpoint text is passed in because WGA shows a missing endpoint
// differently. A filter of nothing but empty terms, such as ",", lets no peer through.
bool Passes(const Run& run, const PeerView& v, const std::string& endpoint_text) {
  if (run.terms.empty()) return true;
  for (const auto& t : run.terms) {
    if (t.empty()) continue;
    if (v.dir.SecureIP.find(t) != std::string::npos || v.dir.PrivateDNS.find(t) != std::string::npos ||
        endpoint_text.find(t) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void Sort(WGView view, std::vector<PeerView>& peers) {
  auto by_name = [](const PeerView& a, const PeerView& b) { return a.dir.PrivateDNS < b.dir.PrivateDNS; };
  if (view == WGView::WG1 || view == WGView::WGK) {
    // The first peer keeps the place the device gave it and the others follow by DNS name: c, b, a
    // becomes c, a, b. The size test keeps begin() + 1 inside the list.
    if (peers.size() > 1) std::stable_sort(peers.begin() + 1, peers.end(), by_name);
    return;
  }
  std::ranges::stable_sort(peers, [&](const PeerView& a, const PeerView& b) {
    // Names starting with "hub." go before the others, and each group is ordered by name.
    const bool ha = a.dir.PrivateDNS.starts_with("hub."), hb = b.dir.PrivateDNS.starts_with("hub.");
    if (ha != hb) return ha;
    return by_name(a, b);
  });
}

stores::ConnectionState StateOf(const Run& run, const PeerView& v) {
  auto it = run.states.find(v.dir.NodeID);
  return it != run.states.end() ? it->second.ConnectMethod : stores::ConnectionState::Unknown;
}

void PrintDevice(const Run& run, const wireguard::Device& dev) {
  std::ostream& out = *run.env.out;
  const models::Self* self = run.cfg.Wireguard.Self ? &*run.cfg.Wireguard.Self : nullptr;
  const std::string self_name = CutBytes(run.cfg.Wireguard.PrivateDNS, 36);
  const std::string self_ip = SelfSecureIP(dev.name, run.cfg);
  std::vector<std::string> endpoints;
  // Collected from the device itself, so these endpoints are in its order and not in the sorted
  // one.
  for (const auto& p : dev.peers) endpoints.push_back(p.endpoint.valid() ? p.endpoint.String() : "<nil>");
  const auto [self_ep, self_proxy] = SelfEndpointAndProxy(run.cloak.proxy_port, dev.listen_port, endpoints);
  const Time now = run.env.Now();

  std::vector<PeerView> peers;
  for (const auto& p : dev.peers) peers.push_back(MakePeer(run, p));
  Sort(run.view, peers);

  if (run.view == WGView::WG1) {
    const Colours& c = run.env.colour ? kColours : kPlain;
    const std::string_view kBold = c.bold, kGreen = c.green, kYellow = c.yellow, kReset = c.reset;
    bool fronted = false;
    for (const auto& v : peers) fronted = fronted || v.loopback;
    const int64_t port = run.cloak.proxy_port >= 1 && fronted ? run.cloak.proxy_port : dev.listen_port;
    out << kBold << kGreen << "self:" << kReset << kGreen << " " << dev.name << kReset << "\n";
    out << "  " << kBold << "public key:" << kReset << " " << dev.public_key.Base64() << "\n";
    out << "  " << kBold << "private ip:" << kReset << " " << self_ip << ":\n";
    out << "  " << kBold << "listening port:" << kReset << " " << port << "\n\n";
    for (const auto& v : peers) {
      if (!Passes(run, v, v.endpoint)) continue;
      auto kv = [&](std::string_view key, std::string_view value) {
        out << "  " << kBold << key << ":" << kReset << " " << value << "\n";
      };
      out << kBold << kYellow << "peer:" << kReset << kYellow << " " << v.dir.PrivateDNS << kReset << "\n";
      kv("public key", v.key);
      kv("endpoint", v.resolved);
      if (v.loopback) kv("wireguard", v.endpoint);
      kv("allowed ips", v.allowed);
      kv("latest handshake", HandshakeAge(now, v.live->last_handshake));
      kv("transfer", fmt::format("{} B received, {} B sent", v.live->receive_bytes, v.live->transmit_bytes));
      kv("persistent keepalive", "every " + HMS(v.live->persistent_keepalive.count()));
      out << "\n";
    }
    if (!peers.empty()) out << "\n";
    return;
  }

  // These two views add the key column; a 32-byte WireGuard key takes 44 characters in Base64.
  const bool wide_key = run.view == WGView::WGF || run.view == WGView::WGK;
  if (run.view == WGView::WGA) {
    out << R("Name", 36) << "  " << L("SecureIP", 15) << "  " << L("Endpoint", 22) << "  " << L("WireGuard", 9) << " "
        << R("LastHS", 7) << " " << R("Rec", 7) << " " << R("Sent", 7) << "  " << R("Ok", 2) << " T R G M C  AllowedIPs\n";
    // "-" stands for an unset flag of this computer and for an unknown node type; peer rows use a
    // blank for some of these.
    std::string t = "-", r = "-", g = "-", c = "-";
    if (self != nullptr) {
      t = NodeTypeLetter(self->NodeType);
      if (t.empty()) t = "-";
      r = self->RelayHost ? "R" : "-";
      g = self->NetworkGateway ? "G" : "-";
      c = self->Cloak ? "C" : "-";
    }
    // The 24 columns, with the two blanks before them, span the three counters and their gaps: 2 +
    // 24 = 1 + 7 + 1 + 7 + 1 + 7 + 2. This keeps the Ok column in line.
    out << R(self_name, 36) << "  " << L(self_ip, 15) << "  " << L(self_ep, 22) << "  " << L(self_proxy, 9) << "  "
        << L("(this computer)", 24) << R("-", 2) << " " << t << " " << r << " " << g << " - " << c << "  \n";
  } else {
    out << "\n";
    out << R("Name", 36) << "  " << L("SecureIP", 15) << "  " << L("Endpoint", 22) << "  " << L("WireGuard", 9) << " "
        << R("LastHS", 7) << " " << R("Rec", 7) << " " << R("Sent", 7) << "  " << R("Via", 6);
    if (wide_key) out << "  " << L("PublicKey", 44);
    if (run.view == WGView::WGF) out << "  AllowedIPs";
    out << "\n";
    out << R(self_name, 36) << "  " << L(self_ip, 15) << "  " << L(self_ep, 22) << "  " << L(self_proxy, 9)
        << "  (this computer)\n";
  }

  for (const auto& v : peers) {
    const wireguard::DevicePeer& p = *v.live;
    if (run.view == WGView::WGA) {
      const bool none = !p.endpoint.valid();
      const std::string endpoint = none ? "0.0.0.0:0" : v.endpoint;
      if (!Passes(run, v, endpoint)) continue;
      const std::string resolved = none ? endpoint : v.resolved;
      const auto state = StateOf(run, v);
      // The Ok column depends on the numeric values of ConnectionState: 1 to 4 print "ok".
      // Renumbering the enum changes the column.
      const int m = static_cast<int>(state);
      std::string t = NodeTypeLetter(v.dir.NodeType);
      if (t.empty()) t = " ";
      std::string r = " ";
      if (v.dir.RelayHost) {
        // "r" marks a node that can relay; "R" one whose allowed addresses include the whole
        // network, compared as exact text.
        r = "r";
        for (const auto& a : p.allowed_ips) {
          if (a.String() == run.cfg.Wireguard.Network) r = "R";
        }
      }
      std::string c = "-";
      if (v.loopback) {
        // Cloak data is keyed by the local proxy port, so only peers with a loopback endpoint can
        // get a "C".
        auto it = run.cloak.cloaked.find(v.port);
        if (it != run.cloak.cloaked.end() && it->second) c = "C";
      }
      out << R(v.name, 36) << "  " << L(v.dir.SecureIP, 15) << "  " << L(resolved, 22) << "  " << L(v.proxy_column, 9)
          << " " << R(HandshakeAge(now, p.last_handshake), 7) << " " << R(CountIEC(p.receive_bytes), 7) << " "
          << R(CountIEC(p.transmit_bytes), 7) << "  " << R(m >= 1 && m <= 4 ? "ok" : "-", 2) << " " << t << " " << r
          << " " << (v.dir.NetworkGateway ? "g" : " ") << " " << MethodLetter(state) << " " << c << "  " << v.allowed
          << "\n";
      continue;
    }
    if (!Passes(run, v, v.endpoint)) continue;
    out << R(v.name, 36) << "  " << L(v.dir.SecureIP, 15) << "  " << L(v.resolved, 22) << "  " << L(v.proxy_column, 9)
        << " " << R(HandshakeAge(now, p.last_handshake), 7) << " " << R(CountIEC(p.receive_bytes), 7) << " "
        << R(CountIEC(p.transmit_bytes), 7) << "  " << R(stores::Label(StateOf(run, v)), 6);
    if (wide_key) out << "  " << L(v.key, 44);
    if (run.view == WGView::WGF) out << "  " << v.allowed;
    out << "\n";
  }
  // Depends on the device's peers, not on the rows printed, so the blank line appears even when
  // the filter hid them all.
  if (!peers.empty()) out << "\n";
}

}  // namespace

// All or nothing: the first device that can't be read fails the call, and those already read are
// dropped.
Result<std::vector<wireguard::Device>> HostWireGuardDevices() {
  auto names = wireguard::ListDeviceNames();
  if (!names) return Fail(names.error());
  std::vector<wireguard::Device> out;
  for (const auto& name : *names) {
    auto dev = wireguard::GetControl().GetDevice(name);
    if (!dev) return Fail(dev.error());
    out.push_back(*std::move(dev));
  }
  return out;
}

std::string HandshakeAge(Time now, Time handshake) {
  if (handshake.IsZero()) return "-";
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(handshake)).count();
  // Rounded to the nearest second, halves away from zero.
  const int64_t secs = ms >= 0 ? (ms + 500) / 1000 : -((-ms + 500) / 1000);
  return HMS(secs);
}

std::string WGFatalLine(Time now, const Error& error) {
  // The offset is looked up for this very moment, so the time fits the local zone's rule on that
  // date.
  Time local = now.In(LocalOffset(now.Unix()));
  auto f = local.Fields();
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", f.year, f.month, f.day, f.hour, f.minute, f.second,
                     error.text());
}

Status StatusWGView(WGView view, const Env& env, const std::string& filter) {
  Run run{.env = env, .view = view, .cfg = GetConfigForDisplay(env), .directory = {}, .terms = SplitFilter(filter),
          .states = {}, .cloak = {}};
  for (const auto& p : GetCurrentServers(*env.rpc)) run.directory[p.PublicKey] = p;
  // Runs after the servers, so a key found in both lists ends up with the peer's entry.
  for (const auto& p : GetCurrentPeers(*env.rpc)) run.directory[p.PublicKey] = p;
  auto devices = env.wg_devices ? env.wg_devices() : HostWireGuardDevices();
  if (!devices) return Fail(devices.error());
  if (devices->empty()) {
    *env.out << "No WireGuard interfaces found\n";
    // Having no interfaces is a normal result, not an error, and spares the two calls below.
    return {};
  }
  // WG1 prints no connection method, so its states stay empty and the call is saved.
  if (view != WGView::WG1) run.states = GetPeersStateMap(*env.rpc);
  run.cloak = GetCloakInfo(*env.rpc);
  for (const auto& dev : *devices) PrintDevice(run, dev);
  return {};
}

}  // namespace palvenor::screens
