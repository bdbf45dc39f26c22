// The settings methods: log level and areas, the log file, the
#include "intern/agentrpc/rpc_access.h"
#include "intern/agent/agent.h"
// configuration server, listen port, tunnel MTU, service ports, the legacy
// switches and the upgrade channel.
#include <algorithm>
#include <cctype>
#include <mutex>

#include "intern/agent/events.h"
#include "intern/common/strings.h"
#include "intern/proxyowner/proxy_owner.h"
#include "intern/agentrpc/rpc_handlers.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/queries.h"
#include "intern/hostnet/reach.h"
#include "intern/wireguard/lifecycle.h"

namespace palvenor::agentrpc {

using agent::NotifyUIofChange;
using agent::RequestSync;

namespace {

// Only GetTunnelMTU uses this, to report "Default". The effective value comes from
// models::EffectiveTunnelMTU, so editing this number alone does not alter what SetTunnelMTU
// applies.
constexpr int64_t kDefaultMTU = 1280;

// The logger's names of its levels.
std::string_view LevelName(logging::Level l) {
  switch (l) {
    case logging::Level::Panic: return "panic";
    case logging::Level::Fatal: return "fatal";
    case logging::Level::Error: return "error";
    case logging::Level::Warning: return "warning";
    case logging::Level::Info: return "info";
    case logging::Level::Debug: return "debug";
    case logging::Level::Trace: return "trace";
  }
  // Reached only by a value outside the listed enumerators. The switch has no default, so a
  // compiler can warn when a new level is added without a name here.
  return "info";
}

// A level word in any letter case; nullopt for a text that names none.
std::optional<logging::Level> ParseLevelStrict(std::string_view text) {
  std::string w = Lower(text);
  if (w == "panic") return logging::Level::Panic;
  if (w == "fatal") return logging::Level::Fatal;
  if (w == "error") return logging::Level::Error;
  // Both spellings give the same level, but LevelName answers "warning" for it.
  if (w == "warn" || w == "warning") return logging::Level::Warning;
  if (w == "info") return logging::Level::Info;
  if (w == "debug") return logging::Level::Debug;
  if (w == "trace") return logging::Level::Trace;
  return std::nullopt;
}

bool Contains(const std::vector<std::string>& l, const std::string& s) { return std::ranges::find(l, s) != l.end(); }

// An empty list counts as every area, as does a list that names each canonical area in any order.
// The equal size check rules out a list that has the canonical areas plus extras.
bool MeansAll(const std::vector<std::string>& l) {
  const auto& canon = logging::CanonicalAreas();
  if (l.empty()) return true;
  if (l.size() != canon.size()) return false;
  return std::ranges::all_of(canon, [&](const std::string& a) { return Contains(l, a); });
}

// "none" has this meaning only when it stands alone; next to another entry it is treated as an
// ordinary name.
bool MeansNone(const std::vector<std::string>& l) { return l.size() == 1 && l[0] == "none"; }

std::string Join(const std::vector<std::string>& l, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < l.size(); ++i) {
    if (i > 0) out += sep;
    out += l[i];
  }
  return out;
}

}  // namespace

// Describes the step from one area list to another, or returns an empty string when there is
// nothing to report. Moves to or from "all" or "none" are worded as the complete new setting, and
// only a step between two partial lists is worded as a difference. For example, {a, b} to {b, c}
// gives "Log areas: +c -a".
std::string LogAreasChangeMessage(const std::vector<std::string>& old_list, const std::vector<std::string>& new_list) {
  bool oa = MeansAll(old_list), on = MeansNone(old_list);
  bool na = MeansAll(new_list), nn = MeansNone(new_list);
  if ((oa && na) || (on && nn)) return "";
  // Reordering is not a change: {a, b} and {b, a} have equal sizes and the same members, so no
  // message results.
  if (!oa && !on && !na && !nn && old_list.size() == new_list.size() &&
      std::ranges::all_of(new_list, [&](const std::string& a) { return Contains(old_list, a); })) {
    return "";
  }
  if (nn) return "Log areas set to none";
  // Joins the canonical names rather than new_list, because an empty new_list also means all and
  // would print nothing.
  if (na) return "Log areas set to " + Join(logging::CanonicalAreas(), ", ");
  if (oa || on) return "Log areas set to " + Join(new_list, ", ");
  std::vector<std::string> added, removed;
  for (const auto& a : new_list) {
    if (!Contains(old_list, a)) added.push_back(a);
  }
  for (const auto& a : old_list) {
    if (!Contains(new_list, a)) removed.push_back(a);
  }
  if (!added.empty() && !removed.empty()) return "Log areas: +" + Join(added, ",") + " -" + Join(removed, ",");
  if (!added.empty()) return "Log areas: +" + Join(added, ",");
  if (!removed.empty()) return "Log areas: -" + Join(removed, ",");
  // Lists of different length can still hold the same names, for example {a, a} and {a}; nothing
  // was added or removed, so there is no message.
  return "";
}

// Accepts latest, daily, beta or three dot-separated numbers, each with an optional "-cli" ending.
// "1.20.3-cli" loses its ending and then yields the parts 1, 20 and 3. Only one ending is removed,
// so "beta-cli-cli" is refused.
bool ValidUpgradeChannel(std::string_view channel) {
  std::string_view c = channel;
  if (c.ends_with("-cli")) c.remove_suffix(4);
  if (c == "latest" || c == "daily" || c == "beta") return true;
  int parts = 0;
  size_t i = 0;
  // The bound includes c.size() so that the empty part after a trailing dot is still examined. In
  // "1.2.3." the fourth pass starts at 6, the size, finds an empty part and refuses the text; with
  // a plain less-than it would pass as three parts. Empty input is refused on the first pass the
  // same way.
  while (i <= c.size()) {
    size_t end = c.find('.', i);
    if (end == std::string_view::npos) end = c.size();
    std::string_view num = c.substr(i, end - i);
    // Nine digits at most keeps each part within a 32-bit integer, the largest being 999999999.
    if (num.empty() || num.size() > 9 || !std::ranges::all_of(num, [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return false;
    }
    ++parts;
    i = end + 1;
  }
  return parts == 3;
}

// Requires an http or https scheme in any letter case, a non-empty host, and no blanks or control
// characters anywhere in the URL. The lower-case copy serves only the scheme test; the rest is cut
// from the original text.
bool ValidConfigServer(std::string_view url) {
  std::string lower = Lower(url);
  std::string_view rest;
  if (lower.starts_with("http://")) {
    rest = url.substr(7);
  } else if (lower.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return false;
  return std::ranges::none_of(url, [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and the
    // comparison with 0x20 would refuse them as control characters.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

namespace methods {

Status SetLogLevel(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  const std::string* text = TextArg(args, "LogLevel");
  if (text == nullptr) return Fail("error settings log level");
  auto level = ParseLevelStrict(*text);
  if (!level) return Failf("error setting log level: not a valid level: {:?}", *text);
  // Read before the threshold changes, since the log line at the end needs the previous name.
  std::string old_name(LevelName(logging::Threshold()));
  logging::SetThreshold(*level);
  // Stored as the lower-case word, which every later reader of the setting
  // understands.
  std::string stored = Lower(*text);
  {
    auto& mgr = agent.config();
    // One hold of the lock covers the load, the edit and the save, so no other holder of this
    // mutex can change the configuration between them. The inner block releases it before the
    // reply and the logging.
    std::unique_lock lock(mgr.Mutex());
    (void)mgr.LoadWhileLocked();
    mgr.Instance().LogLevel = stored;
    (void)mgr.SaveWhileLocked();
  }
  // Answers with the logger's own name for the level, which can differ from the stored word: a
  // request for "WARN" stores "warn" and replies "warning".
  reply["LogLevel"] = std::string(LevelName(logging::Threshold()));
  logging::Infof("logging", "Log level changed from {} to {}", old_name, stored);
  return {};
}

Status GetLogLevel(agent::Agent&, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  reply["LogLevel"] = std::string(LevelName(logging::Threshold()));
  return {};
}

// Replaces the whole area list; it does not add to the current one. The reply echoes the requested
// list and reports success even when it matches the old setting, and the change message goes only
// to the log.
Status SetLogAreas(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  auto it = args.find("LogAreas");
  if (it == args.end()) return Fail("error setting log areas: invalid type");
  std::vector<std::string> areas;
  // The argument may hold a ready vector of strings or a generic list. The generic list is copied
  // item by item, and a single non-string item fails the call before any setting is touched.
  if (const auto* typed = it->second.As<std::vector<std::string>>()) {
    areas = *typed;
  } else if (const rpc::List* list = it->second.AsList()) {
    for (const auto& v : *list) {
      const std::string* s = v.AsString();
      if (s == nullptr) return Fail("error setting log areas: invalid area type");
      areas.push_back(*s);
    }
  } else {
    return Fail("error setting log areas: invalid type");
  }
  std::string message;
  {
    auto& mgr = agent.config();
    std::unique_lock lock(mgr.Mutex());
    models::Config& c = mgr.Instance();
    // Must run before c.LogAreas is assigned, or the old list would be gone. An unset list is
    // passed as empty, which the message logic reads as all areas.
    message = LogAreasChangeMessage(c.LogAreas.value_or(std::vector<std::string>{}), areas);
    logging::UpdateSettings(c.LogLevel, areas);
    (void)mgr.LoadWhileLocked();
    c.LogAreas = areas;
    (void)mgr.SaveWhileLocked();
  }
  reply["LogAreas"] = rpc::Value::Of(areas);
  reply["Message"] = "Log areas updated successfully";
  if (!message.empty()) logging::Debug("logging", message);
  return {};
}

Status ClearLog(agent::Agent&, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  if (auto st = logging::ClearLogFile(); !st) return Failf("failed to clear log file: {}", st.error().text());
  // Logged after the clearing, so that the entry is not wiped along with the old contents.
  logging::Debug("logging", "Log file started after clear");
  reply["Success"] = true;
  reply["Message"] = "Log cleared successfully";
  return {};
}

Status SetConfigServer(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply) {
  const std::string* server = TextArg(args, "ConfigServer");
  if (server == nullptr) return Fail("error settings configserver");
  if (!ValidConfigServer(*server)) {
    // The URL is redacted here and in the log line below because it may carry a user name and
    // password, which ValidConfigServer allows.
    return Failf("error setting configserver: {:?} is not an absolute http or https URL", RedactURL(*server));
  }
  bool changed = false;
  {
    auto& mgr = agent.config();
    std::unique_lock lock(mgr.Mutex());
    models::Config& c = mgr.Instance();
    changed = c.ConfigServer != *server;
    c.ConfigServer = *server;
    // The node, account and login data belong to the previous server, so a switch drops them.
    // Sending the same URL again keeps the device logged in.
    if (changed) {
      c.NodeID.clear();
      c.Username.clear();
      c.AuthToken.clear();
      c.Authenticated = false;
      c.AccountID.clear();
    }
    (void)mgr.SaveWhileLocked();
    reply["ConfigServer"] = c.ConfigServer;
  }
  if (changed) {
    logging::Infof("daemon", "Config server changed to {}; device logged out", RedactURL(*server));
    agent.flags()->hub_connected = false;
    RequestSync(hooks.control);
    NotifyUIofChange();
  }
  return {};
}

// Stores the port and restarts a running tunnel if it changed. "auto" and empty text are both
// stored as an empty string, which is also what the reply then holds.
Status SetListenPort(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map& reply) {
  const std::string* arg = TextArg(args, "ListenPort");
  if (arg == nullptr) return Fail("error setting listen port: invalid parameter type");
  std::string text = *arg == "auto" ? std::string() : *arg;
  if (!text.empty()) {
    // The length limit keeps std::stoi from overflowing, as five digits reach 99999 at most. Text
    // that is too long or not numeric becomes 0 and is refused by the range check, just like a
    // real 0.
    bool digits = text.size() <= 5 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
    int port = digits ? std::stoi(text) : 0;
    if (port < 1 || port > 65535) return Failf("error setting listen port: invalid port '{}'", text);
    // Canonical decimal form (no leading zeros).
    text = std::to_string(port);
    // The port that ProxyPort() reports skips the in-use probe, so asking for it again is not
    // refused merely because it is taken.
    if (port != agent.proxy_owner().ProxyPort() && hostnet::IsPortInUse("udp", port)) {
      return Failf("error setting listen port: UDP port {} is already in use", port);
    }
  }
  bool changed = false;
  {
    auto& mgr = agent.config();
    std::unique_lock lock(mgr.Mutex());
    models::Config& c = mgr.Instance();
    // The comparison relies on the canonical form above: "08080" has become "8080" by now, so it
    // does not cause a needless restart.
    if (c.Wireguard.ListenPort != text) {
      changed = true;
      c.Wireguard.ListenPort = text;
      (void)mgr.SaveWhileLocked();
    }
  }
  if (changed && wireguard::GetTunnelState()) {
    logging::Infof("daemon", "listen port changed, restarting tunnel");
    agent.tunnel()->WireguardTunnelStop();
    // Set before the sync is requested, so that whatever handles the request already finds it.
    agent.flags()->auto_start_pending = true;
    RequestSync(hooks.control);
  }
  reply["ListenPort"] = text;
  reply["Changed"] = changed;
  return {};
}

// "Configured" is the stored value, "Effective" what EffectiveTunnelMTU makes of it, and "Live"
// what the interface has now. They can differ, for instance after SetTunnelMTU stored a value but
// could not apply it.
Status GetTunnelMTU(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  models::Config c = agent.config().GetConfigCopy();
  reply["Configured"] = c.Wireguard.MTU;
  reply["Default"] = kDefaultMTU;
  reply["Effective"] = models::EffectiveTunnelMTU(c.Wireguard.MTU);
  reply["Interface"] = paths::WgInterface();
  reply["Live"] = static_cast<int64_t>(wireguard::LiveInterfaceMTU());
  return {};
}

Status SetTunnelMTU(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  const std::string* text = TextArg(args, "MTU");
  if (text == nullptr) return Fail("error setting mtu: invalid parameter type");
  auto mtu = models::ParseTunnelMTU(*text);
  if (!mtu) return Fail(Wrap("error setting mtu", mtu.error()));
  bool changed = false;
  {
    auto& mgr = agent.config();
    std::unique_lock lock(mgr.Mutex());
    models::Config& c = mgr.Instance();
    if (c.Wireguard.MTU != *mtu) {
      changed = true;
      c.Wireguard.MTU = *mtu;
      (void)mgr.SaveWhileLocked();
    }
  }
  int64_t effective = models::EffectiveTunnelMTU(*mtu);
  std::string iface = paths::WgInterface();
  bool applied = false;
  // Does not depend on "changed", so sending the same MTU again retries the interface. Unlike a
  // new listen port, this needs no tunnel restart. "Applied" stays false both when the tunnel is
  // down and when the interface refuses; the refusal is logged and the call still succeeds, since
  // the setting is stored.
  if (wireguard::GetTunnelState()) {
    if (auto st = wireguard::SetInterfaceMTU(iface, effective); st) {
      applied = true;
      logging::Infof("daemon", "tunnel MTU {} applied to {}", effective, iface);
    } else {
      logging::Errorf("daemon", "tunnel MTU {} not applied to {}: {}", effective, iface, st.error());
    }
  }
  reply["Configured"] = *mtu;
  reply["Effective"] = effective;
  reply["Changed"] = changed;
  reply["Applied"] = applied;
  reply["Interface"] = iface;
  return {};
}

Status GetServicePorts(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  models::Config c = agent.config().GetConfigCopy();
  reply["Defs"] = rpc::Value::Of(agent.config().ServicePortDefs());
  std::vector<int64_t> account;
  for (const auto& d : c.PortDefs) account.push_back(d.Port);
  reply["Account"] = rpc::Value::Of(account);
  std::string portal = c.PortalServer;
  while (!portal.empty() && portal.back() == '/') portal.pop_back();
  reply["PortalURL"] = c.PortalServer.empty() ? std::string() : portal + "/account/service-ports";
  return {};
}

}  // namespace methods

namespace {

// Exact, case-sensitive match. Every other text, "ON" and "1" included, means off rather than an
// error.
bool OnWord(const std::string& s) { return s == "true" || s == "on" || s == "enable"; }

}  // namespace

namespace methods {

Status SetLegacyFirewall(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  if (paths::NodeType() != "Kestrova") return Fail("legacy firewall only available on Kestrova");
  const std::string* text = TextArg(args, "Enable");
  if (text == nullptr) return Fail("invalid enable value");
  bool on = OnWord(*text);
  {
    auto& mgr = agent.config();
    std::unique_lock lock(mgr.Mutex());
    mgr.Instance().LegacyFirewall = on;
    (void)mgr.SaveWhileLocked();
  }
  reply["LegacyFirewall"] = on;
  reply["Success"] = true;
  logging::Infof("daemon", "Legacy firewall mode {}", on ? "enabled" : "disabled");
  return {};
}

// Only stores the switch and touches no running tunnel, hence the restart message in the reply.
Status SetLegacyWireGuard(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  const std::string* text = TextArg(args, "Enable");
  if (text == nullptr) return Fail("invalid enable value");
  bool on = OnWord(*text);
  {
    auto& mgr = agent.config();
    std::unique_lock lock(mgr.Mutex());
    mgr.Instance().LegacyWireGuard = on;
    (void)mgr.SaveWhileLocked();
  }
  reply["LegacyWireGuard"] = on;
  reply["Success"] = true;
  reply["Message"] = "Restart required for changes to take effect";
  logging::Infof("daemon", "Legacy WireGuard mode {}", on ? "enabled" : "disabled");
  return {};
}

Status GetUpgradeChannel(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  reply["Channel"] = agent.config().GetConfigCopy().UpgradeChannel;
  reply["Success"] = true;
  return {};
}

Status SetUpgradeChannel(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  const std::string* channel = TextArg(args, "Channel");
  // A missing or empty channel leaves the setting as it is and still reports success.
  if (channel != nullptr && !channel->empty()) {
    if (!ValidUpgradeChannel(*channel)) {
      return Failf("invalid channel/version {:?} (use latest, daily, beta, or X.Y.Z)", *channel);
    }
    auto& mgr = agent.config();
    std::unique_lock lock(mgr.Mutex());
    mgr.Instance().UpgradeChannel = *channel;
    // A failed save is reported inside the reply, with an OK status, so a caller has to look at
    // "Success" and not just at the status. An invalid channel, by contrast, fails the call
    // itself.
    if (auto st = mgr.SaveWhileLocked(); !st) {
      reply["Success"] = false;
      reply["Error"] = st.error().text();
      return {};
    }
  }
  reply["Success"] = true;
  return {};
}

}  // namespace methods

}  // namespace palvenor::agentrpc
